// Sinks: where a walk (walks.h) feeds its rows, and where the kernel is
// chosen. OneSink holds one query's top-k and scores rows with the
// single-query kernels; GroupSink holds the top-k of a group of queries and
// scores each block of rows once for all of them with the multi-query
// register tile. Either gives every query the same result bits, since every
// kernel gives score_row's bits and each query meets its rows in offer order.
//
// A walk calls, in its offer order:
//   add(row, id, pos)                        one row anywhere in memory
//   add_run(rows, ids, n, base_row, pos)     n consecutive rows, row i at
//                                            rows + i * dim
//   add_masked_run(rows, ids, n, bits, base_row)
//                                            the same, offering only rows
//                                            whose bit (base_row + i) is set
// base_row names the base row of the run's first row (-1 for rows outside
// the base), so that data derived per base row can be found. pos is a row's
// position in the offer order, for a walk that feeds several streams (IVF
// lists) whose order a sink may restore; positions of a run go up by one
// per row. threshold(q) is the score a row must beat for query q to take it
// (or reach, for a sink that ranks ties by position).
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>

#include "alloc.h"
#include "grow_list.h"
#include "prefetch.h"
#include "prescore.h"
#include "probe_select.h"
#include "score_kernel.h"
#include "topk.h"
#include "tuning.h"

namespace zv {

// An owned array released with the call.
template <class T>
class Scratch {
 public:
  explicit Scratch(int64_t count = 0) : p_(count > 0 ? alloc_array<T>(count) : nullptr) {}
  ~Scratch() { free_bytes(p_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  operator T*() const { return p_; }

 private:
  T* p_;
};

inline bool bit_set(const uint64_t* words, int64_t b) { return (words[b >> 6] >> (b & 63)) & 1u; }

// Probing on past the first `chosen` centroids of the probe order (every
// one chosen that was asked for): take(c, rank) for the next centroids in
// that order, one at a time, while more(). The order is selected in windows
// that double (kProbeWindowMin first); order and order_scores have room for
// nlist entries.
template <class More, class Take>
void probe_on(const float* scores, int32_t nlist, int32_t chosen, int64_t* order,
              float* order_scores, More&& more, Take&& take) {
  for (int64_t window = chosen; more() && window < nlist;) {
    const int64_t from = window;
    window = std::min<int64_t>(nlist, std::max<int64_t>(2 * window, kProbeWindowMin));
    const int32_t got =
        select_probes(scores, nlist, static_cast<int32_t>(window), order, order_scores);
    for (int64_t r = from; r < got && more(); ++r) take(static_cast<int32_t>(order[r]), r);
    if (got < window) return;
  }
}

// ---------------------------------------------------------------------------
// One query.

// Listed rows are collected in offer order and scored a batch at a time,
// one batch behind the one being collected (see kFeedBatch); each row is
// prefetched as it joins. Stretches of consecutive rows of at least
// kMinBlockRun go through the block kernel, the rest through the gather
// kernel. Call finish() before the top-k is read.
//
// With the base's pre-scoring codes, long runs of base rows go through the
// prescored scan (prescore.h), which offers exactly what the plain scan
// would; the query's int8 form is made once, at the first such run.
class OneSink {
 public:
  // m slots in the caller's arrays, m > 0; `codes` those of the base, or
  // null (the pass is off); `centroid_codes` those of the centroids that
  // for_each_probe will be given, or null.
  OneSink(const float* query, int32_t dim, int64_t* ids, float* scores, int32_t m,
          const PrescoreCodes* codes = nullptr, const PrescoreCodes* centroid_codes = nullptr)
      : query_(query), dim_(dim), stride_(dim > 0 ? dim : 0), top_(ids, scores, m),
        codes_(codes), centroid_codes_(centroid_codes) {}
  ~OneSink() { free_bytes(u_); }
  OneSink(const OneSink&) = delete;
  OneSink& operator=(const OneSink&) = delete;

  float threshold(int64_t = 0) const { return top_.threshold(); }

  void add(const float* row, int64_t id, int64_t = 0) {
    fed_ = true;
    Batch& b = batches_[filling_];
    // A row that continues the previous one is in the hardware's stream.
    if (b.n == 0 || row != b.rows[b.n - 1] + stride_) prefetch(row);
    b.rows[b.n] = row;
    b.ids[b.n] = id;
    if (++b.n == kFeedBatch) {
      score(batches_[filling_ ^ 1]);
      filling_ ^= 1;
    }
  }

  void add_run(const float* rows, const int64_t* ids, int64_t count, int64_t base_row = -1,
               int64_t = 0) {
    // A short run joins the gathered rows, unless it is the first thing
    // fed: then it is likely all there is (a small base or partition).
    const bool first = !fed_;
    fed_ = true;
    if (stride_ == 0 || (count < kMinBlockRun && !first)) {
      for (int64_t i = 0; i < count; ++i) add(rows + i * stride_, ids[i]);
      return;
    }
    flush();
    if (prescored(rows, ids, count, base_row, nullptr)) return;
    offer_rows(rows, ids, count, query_, dim_, top_);
  }

  void add_masked_run(const float* rows, const int64_t* ids, int64_t count, const uint64_t* bits,
                      int64_t base_row) {
    flush();
    if (prescored(rows, ids, count, base_row, bits)) return;
    offer_rows(rows, ids, count, query_, dim_, top_, bits, base_row);
  }

  // IVF: scores the centroids, then calls visit(list) for each list the
  // query probes, in probe order.
  template <class Visit>
  void for_each_probe(const float* centroids, int32_t nlist, int32_t nprobe, Visit&& visit) {
    const int64_t cap = std::max(0, std::min(nprobe, nlist));
    // One block: the probe slots, then the centroid scores and the slots'
    // scores.
    Scratch<int64_t> order(cap + (int64_t{nlist} + cap + 1) / 2);
    float* scores = reinterpret_cast<float*>(order + cap);
    const PrescoreCodes* cc = centroid_codes_;
    if (codes_ != nullptr && cc != nullptr && cc->rows() == nlist && cc->dim() == dim_) {
      score_best_rows(centroids, *cc, static_cast<int32_t>(cap), query_,
                      active_prescore_kernels(), scores);
    } else {
      active_kernels().score_block(centroids, nlist, query_, dim_, scores);
    }
    const int32_t count = select_probes(scores, nlist, nprobe, order, scores + nlist);
    for (int64_t r = 0; r < count; ++r) visit(static_cast<int32_t>(order[r]));
  }

  // IVF over what is visible: as for_each_probe, then the next lists in the
  // same order, one at a time, while the rows offered(list) sums over the
  // lists visited stay below `want`. The rank argument matters only to a
  // sink that restores probe order.
  template <class Offered, class Visit>
  void for_each_probe_until(const float* centroids, int32_t nlist, int32_t nprobe, int64_t want,
                            int64_t, Offered&& offered, Visit&& visit) {
    const int64_t cap = std::max(0, std::min(nprobe, nlist));
    if (nlist < 1 || (cap == 0 && want <= 0)) return;
    Scratch<int64_t> order(cap + (int64_t{nlist} + cap + 1) / 2);
    float* scores = reinterpret_cast<float*>(order + cap);
    active_kernels().score_block(centroids, nlist, query_, dim_, scores);
    const int32_t count = select_probes(scores, nlist, nprobe, order, scores + nlist);
    int64_t total = 0;
    for (int64_t r = 0; r < count; ++r) {
      visit(static_cast<int32_t>(order[r]));
      total += offered(static_cast<int32_t>(order[r]));
    }
    // Fewer chosen than asked means no centroid is left to choose.
    if (total >= want || count < cap) return;
    Scratch<int64_t> more(nlist + (int64_t{nlist} + 1) / 2);
    probe_on(scores, nlist, count, more, reinterpret_cast<float*>(more + nlist),
             [&] { return total < want; },
             [&](int32_t c, int64_t) {
               visit(c);
               total += offered(c);
             });
  }

  // Scores and offers every row added so far.
  void finish() { flush(); }

 private:
  struct Batch {
    const float* rows[kFeedBatch];
    int64_t ids[kFeedBatch];
    int64_t n = 0;
  };

  void flush() {
    if (batches_[filling_ ^ 1].n > 0) score(batches_[filling_ ^ 1]);
    if (batches_[filling_].n > 0) score(batches_[filling_]);
  }
  void prefetch(const float* row) const {
    const char* p = reinterpret_cast<const char*>(row);
    const int64_t lines = (stride_ * 4 + 63) / 64;
    const int64_t n = lines < kFeedPrefetchLines ? lines : kFeedPrefetchLines;
    for (int64_t l = 0; l < n; ++l) prefetch_line<kIntoL2>(p + l * 64);
  }
  // Scores and offers the rows of `b`, then empties it.
  void score(Batch& b);
  // Offers a run of base rows (from base_row on; with `bits`, only rows
  // whose bit base_row + i is set) through the prescored scan; false, doing
  // nothing, where that does not apply or would not pay.
  bool prescored(const float* rows, const int64_t* ids, int64_t count, int64_t base_row,
                 const uint64_t* bits);

  const float* query_;
  int32_t dim_;
  int64_t stride_;
  TopK top_;
  Batch batches_[2];
  int filling_ = 0;  // the other batch, when not empty, is older
  bool fed_ = false;
  const PrescoreCodes* codes_;
  const PrescoreCodes* centroid_codes_;
  int8_t* u_ = nullptr;  // the query's int8 form, once made
  int prepared_ = 0;     // 1 once made, -1 when the codes cannot bound the query
  PrescoreQuery pq_;
};

// ---------------------------------------------------------------------------
// A group of queries.

// How a batch call cuts its queries and rows (tuning.h): groups of queries
// whose top-k are open together, each group fed every row once; within a
// group, slices transposed on their own; rows scored a block at a time
// against every slice before the next block. Blocks never exceed the rows
// the walk can feed (`max_rows`), so a small base sets up small scratch;
// groups never exceed `group_limit` queries.
struct GroupShape {
  int64_t group;
  int32_t slice;
  int64_t block_rows;
};

GroupShape group_shape(int32_t dim, int32_t m, int64_t nq, int64_t max_rows,
                       int64_t group_limit = INT64_MAX);

// Calls each(first, n) for the groups of at most `group` queries that cover
// queries [0, nq) in order. 64-bit counts: nq may lie near INT32_MAX.
template <class Each>
void for_each_group(int64_t nq, int64_t group, Each&& each) {
  for (int64_t first = 0; first < nq; first += group) each(first, std::min(group, nq - first));
}

// How a group sink offers to its top-k: TopK takes rows in offer order (a
// row enters by beating the bar); RankedTopK takes them in any order with
// their positions (a row that reaches the bar may enter by position).
template <class Top>
struct OfferRule;

template <>
struct OfferRule<TopK> {
  static float bar(const TopK& t) { return t.threshold(); }
  static bool passes(float s, float bar) { return s > bar; }
  static void offer(TopK& t, float s, int64_t id, int64_t) { t.offer(s, id); }
  static auto scan(const ScoreKernels& k) { return k.next_beat; }
};

template <>
struct OfferRule<RankedTopK> {
  static float bar(const RankedTopK& t) { return t.floor(); }
  static bool passes(float s, float bar) { return s >= bar; }
  static void offer(RankedTopK& t, float s, int64_t id, int64_t p) { t.offer(s, id, p); }
  static auto scan(const ScoreKernels& k) { return k.next_reach; }
};

// The top-k of a group's queries, each over its query's slots in the
// caller's arrays. Rows are scored for the active queries: the whole group,
// or (IVF) the queries probing the list being fed. TopK for the walks that
// feed one stream, RankedTopK for the IVF walk's lists, which a group meets
// in list order and whose offer positions restore each query's probe order.
template <class Top>
class GroupSink {
  using Rule = OfferRule<Top>;

 public:
  GroupSink(int32_t dim, const GroupShape& shape)
      : kernels_(active_kernels()), dim_(dim), stride_(dim > 0 ? dim : 0),
        block_rows_(shape.block_rows), slice_(shape.slice), group_(shape.group) {
    // One block for all scratch, carved in 64-byte pieces: a call over a
    // small base allocates once.
    const int64_t rows = block_rows_, group = group_;
    Layout lay;
    lay.add<float>(qt_, stride_ * group);
    lay.add<float>(scores_, rows * slice_);
    lay.add<float>(col_, rows);
    lay.add<const float*>(rows_, rows);
    lay.add<int64_t>(ids_, rows);
    lay.add<int64_t>(pos_, rows);
    lay.add<float>(bars_, slice_);
    lay.add<const float*>(group_q_, group);
    lay.add<const float*>(act_q_, group);
    lay.add<int32_t>(act_top_, group);
    lay.add<int64_t>(act_rank_, group);
    lay.add<Top>(tops_, group);
    block_ = static_cast<char*>(alloc_bytes(static_cast<std::size_t>(lay.bytes)));
    lay.place(block_);
  }
  ~GroupSink() {
    close();
    free_bytes(block_);
  }
  GroupSink(const GroupSink&) = delete;
  GroupSink& operator=(const GroupSink&) = delete;

  // Opens the top-k of queries first .. first + n - 1 of the call (at
  // `queries`, end to end; m slots at stride k in the arrays), all active.
  void start(const float* queries, int64_t first, int64_t n, int32_t k, int32_t m,
             int64_t* out_ids, float* out_scores) {
    for (int64_t q = 0; q < n; ++q) {
      const int64_t at = (first + q) * k;
      new (tops_ + q) Top(out_ids + at, out_scores + at, m);
      group_q_[q] = queries + q * stride_;
    }
    open_ = n;
    activate_all();
  }

  // Scores what is pending and writes the group's results.
  void finish() {
    flush();
    close();
  }

  float threshold(int64_t q) const { return Rule::bar(tops_[q]); }

  void add(const float* row, int64_t id, int64_t pos = 0) {
    rows_[pending_] = row;
    ids_[pending_] = id;
    pos_[pending_] = pos;
    if (++pending_ == block_rows_) flush();
  }

  // Short stretches join the gathered block; long ones go to the block
  // kernel as they lie.
  void add_run(const float* rows, const int64_t* ids, int64_t count, int64_t = -1,
               int64_t pos = 0) {
    if (count < block_rows_ / 2) {
      for (int64_t i = 0; i < count; ++i) add(rows + i * stride_, ids[i], pos + i);
      return;
    }
    flush();
    for (int64_t done = 0; done < count; done += block_rows_) {
      const int64_t c = std::min(block_rows_, count - done);
      score_rows(rows + done * stride_, nullptr, c, ids + done, nullptr, pos + done, nullptr, 0);
    }
  }

  void add_masked_run(const float* rows, const int64_t* ids, int64_t count, const uint64_t* bits,
                      int64_t base_row) {
    flush();
    for (int64_t done = 0; done < count; done += block_rows_) {
      const int64_t c = std::min(block_rows_, count - done);
      score_rows(rows + done * stride_, nullptr, c, ids + done, nullptr, 0, bits, base_row + done);
    }
  }

  // IVF: every query of the group chooses its probes; then each list probed
  // by any of them is visited once, in list number order, with exactly its
  // queries active, each row's position being (probe rank, list position).
  template <class Visit>
  void for_each_probe(const float* centroids, int32_t nlist, int32_t nprobe, Visit&& visit) {
    for_each_probe_until(centroids, nlist, nprobe, 0, 0, [](int32_t) { return int64_t{0}; },
                         visit);
  }

  // IVF over what is visible: as for_each_probe, but each query then takes
  // the next lists in its order, one at a time, while the rows offered(list)
  // sums over its lists stay below `want`. Probe ranks start at first_rank,
  // so rows fed before at rank 0 rank ahead of every list.
  template <class Offered, class Visit>
  void for_each_probe_until(const float* centroids, int32_t nlist, int32_t nprobe, int64_t want,
                            int64_t first_rank, Offered&& offered, Visit&& visit);

 private:
  void close() {
    for (int64_t q = 0; q < open_; ++q) tops_[q].~Top();
    open_ = 0;
  }

  void activate_all() {
    for (int64_t q = 0; q < open_; ++q) {
      act_q_[q] = group_q_[q];
      act_top_[q] = static_cast<int32_t>(q);
      act_rank_[q] = 0;
    }
    active_ = open_;
    stale_ = true;
  }

  // Each slice of the active queries transposed on its own, as the
  // multi-query kernel wants: the slice from active query s at qt + s * dim.
  void transpose_active() {
    stale_ = false;
    if (stride_ == 0) return;
    for (int64_t s0 = 0; s0 < active_; s0 += slice_) {
      const int64_t cs = std::min<int64_t>(slice_, active_ - s0);
      if (cs < kBatchMinMulti) continue;
      float* dst = qt_ + s0 * stride_;
      for (int64_t s = 0; s < cs; ++s) {
        const float* src = act_q_[s0 + s];
        for (int64_t j = 0; j < stride_; ++j) dst[j * cs + s] = src[j];
      }
    }
  }

  void flush() {
    if (pending_ == 0) return;
    const float* const* rows = rows_;
    // Rows that follow one another are read as one block.
    bool run = stride_ > 0;
    for (int64_t i = 1; run && i < pending_; ++i) run = rows[i] == rows[0] + i * stride_;
    score_rows(run ? rows[0] : nullptr, rows, pending_, ids_, pos_, 0, nullptr, 0);
    pending_ = 0;
  }

  // One block of c rows (contiguous from `block`, else by pointer) against
  // every active query, slice by slice while the block stays in L2. Row i's
  // position is pos[i], or pos0 + i without `pos`; with `mask`, row i is
  // offered only while bit (mask_first + i) is set. Fewer than
  // kBatchMinMulti queries would leave the register tile mostly empty: those
  // go one by one through the single-query kernel over the same rows.
  void score_rows(const float* block, const float* const* ptrs, int64_t c, const int64_t* ids,
                  const int64_t* pos, int64_t pos0, const uint64_t* mask, int64_t mask_first) {
    if (stale_) transpose_active();
    for (int64_t s = 0; s < active_; s += slice_) {
      const int32_t ns = static_cast<int32_t>(std::min<int64_t>(slice_, active_ - s));
      if (ns < kBatchMinMulti) {
        for (int64_t q = s; q < s + ns; ++q) {
          if (block != nullptr) kernels_.score_block(block, c, act_q_[q], dim_, col_);
          else kernels_.score_gather(ptrs, c, act_q_[q], dim_, col_);
          offer_one(q, c, ids, pos, pos0, mask, mask_first);
        }
        continue;
      }
      const float* qt = qt_ + s * stride_;
      if (block != nullptr) kernels_.score_block_multi(block, c, qt, ns, dim_, scores_);
      else kernels_.score_gather_multi(ptrs, c, qt, ns, dim_, scores_);
      offer_slice(s, ns, c, ids, pos, pos0, mask, mask_first);
    }
  }

  // Row by row, so each query meets its rows in offer order; a score pays
  // for the insertion only when it passes its query's bar.
  void offer_slice(int64_t s, int32_t ns, int64_t c, const int64_t* ids, const int64_t* pos,
                   int64_t pos0, const uint64_t* mask, int64_t mask_first) {
    float* bar = bars_;
    for (int64_t q = 0; q < ns; ++q) bar[q] = Rule::bar(tops_[act_top_[s + q]]);
    const float* scores = scores_;
    const auto next = Rule::scan(kernels_);
    for (int64_t i = next(scores, 0, c, ns, bar); i < c; i = next(scores, i + 1, c, ns, bar)) {
      if (mask != nullptr && !bit_set(mask, mask_first + i)) continue;
      const float* sc = scores + i * ns;
      const int64_t p = pos != nullptr ? pos[i] : pos0 + i;
      for (int64_t q = 0; q < ns; ++q) {
        if (Rule::passes(sc[q], bar[q])) {
          Top& top = tops_[act_top_[s + q]];
          Rule::offer(top, sc[q], ids[i], act_rank_[s + q] | p);
          bar[q] = Rule::bar(top);
        }
      }
    }
  }

  void offer_one(int64_t q, int64_t c, const int64_t* ids, const int64_t* pos, int64_t pos0,
                 const uint64_t* mask, int64_t mask_first) {
    Top& top = tops_[act_top_[q]];
    const float* col = col_;
    if constexpr (std::is_same_v<Top, TopK>) {
      if (mask == nullptr) {
        top.offer_batch(col, ids, c);
        return;
      }
    }
    float bar = Rule::bar(top);
    for (int64_t i = 0; i < c; ++i) {
      if (!Rule::passes(col[i], bar)) continue;
      if (mask != nullptr && !bit_set(mask, mask_first + i)) continue;
      Rule::offer(top, col[i], ids[i], act_rank_[q] | (pos != nullptr ? pos[i] : pos0 + i));
      bar = Rule::bar(top);
    }
  }

  // Offsets of the scratch arrays in one block, then their addresses.
  class Layout {
   public:
    template <class T>
    void add(T*& p, int64_t count) {
      at_[n_] = bytes;
      ptr_[n_++] = reinterpret_cast<void**>(&p);
      bytes += (static_cast<int64_t>(checked_bytes(count, sizeof(T))) + 63) / 64 * 64;
    }
    void place(char* block) const {
      for (int i = 0; i < n_; ++i) *ptr_[i] = block + at_[i];
    }
    int64_t bytes = 64;  // never empty

   private:
    int64_t at_[16];
    void** ptr_[16];
    int n_ = 0;
  };

  const ScoreKernels& kernels_;
  int32_t dim_;
  int64_t stride_;
  int64_t block_rows_;
  int32_t slice_;
  int64_t group_;
  char* block_ = nullptr;
  float* qt_;
  float* scores_;
  float* col_;
  const float** rows_;
  int64_t* ids_;
  int64_t* pos_;
  float* bars_;
  const float** group_q_;  // the group's queries
  const float** act_q_;    // the active queries ...
  int32_t* act_top_;       // ... their top-k in the group
  int64_t* act_rank_;      // ... and their probe rank << 32
  Top* tops_;
  int64_t open_ = 0;
  int64_t active_ = 0;
  bool stale_ = false;  // qt_ does not hold the active queries yet
  int64_t pending_ = 0;
};

template <class Top>
template <class Offered, class Visit>
void GroupSink<Top>::for_each_probe_until(const float* centroids, int32_t nlist, int32_t nprobe,
                                          int64_t want, int64_t first_rank, Offered&& offered,
                                          Visit&& visit) {
  static_assert(std::is_same_v<Top, RankedTopK>, "lists arrive out of probe order");
  flush();  // rows fed before go to every query of the group
  const int64_t cap = std::max(0, std::min(nprobe, nlist));
  if (nlist < 1 || (cap == 0 && want <= 0) || open_ == 0) return;
  // The lists a query takes beyond its first cap, in query order.
  struct Extra {
    int32_t query, rank, list;
  };
  GrowList<Extra> extras;
  const int64_t all_count = want > 0 ? nlist : 0;
  int64_t* all;
  float* all_scores;
  const int64_t n = open_;
  // The centroid scores of a slice stay within the budget.
  const int64_t cslice = std::min<int64_t>(slice_, std::max<int64_t>(1, kBatchCentroidBudget / nlist));
  Layout lay;
  float *cqt, *cscores, *column, *probe_scores;
  int64_t *probes, *probe_count, *list_end;
  lay.add<float>(cqt, stride_ * cslice);
  lay.add<float>(cscores, int64_t{nlist} * cslice);
  lay.add<float>(column, nlist);
  lay.add<int64_t>(probes, cap * n);
  lay.add<float>(probe_scores, cap);
  lay.add<int64_t>(probe_count, n);
  lay.add<int64_t>(list_end, int64_t{nlist} + 1);
  lay.add<int64_t>(all, all_count);
  lay.add<float>(all_scores, all_count);
  Scratch<char> block(lay.bytes);
  lay.place(block);
  for (int64_t s0 = 0; s0 < n; s0 += cslice) {
    const int64_t ns = std::min(cslice, n - s0);
    const bool multi = ns >= kBatchMinMulti;
    if (multi) {
      if (stride_ > 0) transpose_queries(group_q_[s0], static_cast<int32_t>(ns), dim_, cqt);
      kernels_.score_block_multi(centroids, nlist, cqt, static_cast<int32_t>(ns), dim_,
                                 cscores);
    }
    for (int64_t q = 0; q < ns; ++q) {
      if (multi) {
        for (int64_t c = 0; c < nlist; ++c) column[c] = cscores[c * ns + q];
      } else {
        kernels_.score_block(centroids, nlist, group_q_[s0 + q], dim_, column);
      }
      int64_t* mine = probes + (s0 + q) * cap;
      const int32_t count = select_probes(column, nlist, nprobe, mine, probe_scores);
      probe_count[s0 + q] = count;
      if (want <= 0) continue;
      int64_t total = 0;
      for (int64_t r = 0; r < count; ++r) total += offered(static_cast<int32_t>(mine[r]));
      // Fewer chosen than asked means no centroid is left to choose.
      if (total >= want || count < cap) continue;
      probe_on(column, nlist, count, all, all_scores, [&] { return total < want; },
               [&](int32_t c, int64_t r) {
                 extras.push_back({static_cast<int32_t>(s0 + q), static_cast<int32_t>(r), c});
                 total += offered(c);
               });
    }
  }
  // The (query, probe rank) pairs grouped by list: a counting sort, queries
  // ascending within each list. list_end[c] ends up as the end of list c's
  // pairs; its start is the previous list's end.
  std::fill(list_end, list_end + nlist + 1, int64_t{0});
  for (int64_t q = 0; q < n; ++q) {
    for (int64_t r = 0; r < probe_count[q]; ++r) ++list_end[probes[q * cap + r] + 1];
  }
  for (int64_t x = 0; x < extras.size(); ++x) ++list_end[extras[x].list + 1];
  for (int64_t c = 0; c < nlist; ++c) list_end[c + 1] += list_end[c];
  Scratch<int32_t> by_list(2 * list_end[nlist]);
  int32_t* by_list_rank = by_list + list_end[nlist];
  int64_t x = 0;
  for (int64_t q = 0; q < n; ++q) {
    for (int64_t r = 0; r < probe_count[q]; ++r) {
      const int64_t at = list_end[probes[q * cap + r]]++;
      by_list[at] = static_cast<int32_t>(q);
      by_list_rank[at] = static_cast<int32_t>(r);
    }
    for (; x < extras.size() && extras[x].query == q; ++x) {
      const int64_t at = list_end[extras[x].list]++;
      by_list[at] = static_cast<int32_t>(q);
      by_list_rank[at] = extras[x].rank;
    }
  }
  int64_t begin = 0;
  for (int64_t c = 0; c < nlist; ++c) {
    const int64_t end = list_end[c];
    active_ = end - begin;
    for (int64_t s = 0; s < active_; ++s) {
      const int32_t q = by_list[begin + s];
      act_q_[s] = group_q_[q];
      act_top_[s] = q;
      act_rank_[s] = (first_rank + by_list_rank[begin + s]) << 32;
    }
    begin = end;
    if (active_ == 0) continue;
    stale_ = true;
    visit(static_cast<int32_t>(c));
    flush();
  }
  activate_all();
}

}  // namespace zv
