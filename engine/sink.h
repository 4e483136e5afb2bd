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
//   add_list(vectors, rows, ids, n, pos, bits)
//                                            n listed rows (an IVF list's),
//                                            row i at vectors + rows[i] * dim,
//                                            none where rows[i] < 0 or, with
//                                            bits, where bit i is clear
// base_row names the base row of the run's first row (-1 for rows outside
// the base), so that data derived per base row can be found; the codes of a
// sink given codes by list position (an IVF entry's) hold listed row i at
// row pos + i of them. pos is a row's
// position in the offer order, for a walk that feeds several streams (IVF
// lists) whose order a sink may restore; positions of a run go up by one
// per row. threshold(q) is the score a row must beat for query q to take it
// (or reach, for a sink that ranks ties by position).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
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

inline constexpr float kInfScore = std::numeric_limits<float>::infinity();

// Set bits of a 16-bit mask, without the call the baseline target makes of
// __builtin_popcount.
inline int popcount16(uint32_t m) {
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0f0fu;
  return static_cast<int>((m + (m >> 8)) & 0x1fu);
}

inline bool bit_set(const uint64_t* words, int64_t b) { return (words[b >> 6] >> (b & 63)) & 1u; }

// Listed rows as add_list takes them, fed without codes: runs of rows that
// follow one another in the base through add_run, the others one by one.
template <class Sink>
void feed_listed(Sink& sink, const float* vectors, int64_t stride, const int64_t* rows,
                 const int64_t* ids, int64_t n, int64_t pos, const uint64_t* bits) {
  auto shown = [&](int64_t i) { return rows[i] >= 0 && (bits == nullptr || bit_set(bits, i)); };
  for (int64_t i = 0; i < n;) {
    if (!shown(i)) {
      ++i;
      continue;
    }
    int64_t j = i + 1;
    while (j < n && rows[j] == rows[j - 1] + 1 && shown(j)) ++j;
    sink.add_run(vectors + rows[i] * stride, ids + i, j - i, -1, pos + i);
    i = j;
  }
}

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
// would; with an IVF entry's codes by list position, long lists do; the
// query's int8 form is made once, at the first such run.
class OneSink {
 public:
  // m slots in the caller's arrays, m > 0; `codes` those of the base, or,
  // for a walk that feeds lists, those by list position, or null (the pass
  // is off); `centroid_codes` those of the centroids that for_each_probe
  // will be given, or null.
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

  void add_list(const float* vectors, const int64_t* rows, const int64_t* ids, int64_t count,
                int64_t pos, const uint64_t* bits = nullptr) {
    if (listed_prescored(vectors, rows, ids, count, pos, bits)) return;
    feed_listed(*this, vectors, stride_, rows, ids, count, pos, bits);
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
  // lists visited stay below `want` and done(that sum) is false. The rank
  // argument matters only to a sink that restores probe order.
  template <class Offered, class Visit, class Done>
  void for_each_probe_until(const float* centroids, int32_t nlist, int32_t nprobe, int64_t want,
                            int64_t, Offered&& offered, Visit&& visit, Done&& done) {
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
    if (total >= want || count < cap || done(total)) return;
    Scratch<int64_t> more(nlist + (int64_t{nlist} + 1) / 2);
    probe_on(scores, nlist, count, more, reinterpret_cast<float*>(more + nlist),
             [&] { return total < want && !done(total); },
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
  void prefetch(const float* row) const { request_row(row, stride_ * 4, kFeedPrefetchLines); }
  // Scores and offers the rows of `b`, then empties it.
  void score(Batch& b);
  // Offers a run of base rows (from base_row on; with `bits`, only rows
  // whose bit base_row + i is set) through the prescored scan; false, doing
  // nothing, where that does not apply or would not pay.
  bool prescored(const float* rows, const int64_t* ids, int64_t count, int64_t base_row,
                 const uint64_t* bits);
  // The same for listed rows (add_list), the codes being by list position.
  bool listed_prescored(const float* vectors, const int64_t* rows, const int64_t* ids,
                        int64_t count, int64_t pos, const uint64_t* bits);
  // Whether the codes hold `count` rows from `first` and can bound the
  // query, its int8 form made at the first call.
  bool codes_cover(int64_t first, int64_t count);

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
//
// With the base's pre-scoring codes, runs of at least kBatchMinRun base
// rows (with an IVF entry's codes by list position, lists of at least
// kBatchListMinRun rows) are prescored a chunk at a time for each slice: the many-query
// kernel bounds every (row, query) pair from the codes against the query's
// bar at the chunk's start, and only the pairs it cannot rule out are
// scored exactly. Few such pairs wait per query (kBatchDeferRows of them)
// and are then scored together with the single-query kernel; many go as
// their rows, scored for the whole slice. Either way each query meets its
// rows in offer order, every earlier row offered before a later one, and a
// skipped pair's exact score cannot pass its bar (bars never fall, and one
// read before waiting rows are offered is only lower), so every query sees
// what scoring every row would show it. A slice holding a query the codes
// cannot bound, and chunks where nearly every row is scored for the whole
// slice (back-off, as the single scan), are scored exactly.
template <class Top>
class GroupSink {
  using Rule = OfferRule<Top>;

 public:
  // `codes` those of the base, or, for a walk that feeds lists, those by
  // list position, or null; `pk` the pre-scoring kernels (the active ones
  // when null); `min_run` the shortest run prescored (0: the tuned one for
  // Top).
  GroupSink(int32_t dim, const GroupShape& shape, const PrescoreCodes* codes = nullptr,
            const PrescoreKernels* pk = nullptr, int64_t min_run = 0)
      : kernels_(active_kernels()), pk_(pk != nullptr ? *pk : active_prescore_kernels()),
        codes_(codes != nullptr && codes->usable() && codes->dim() == dim ? codes : nullptr),
        min_run_(min_run > 0                       ? min_run
                 : std::is_same_v<Top, TopK> ? kBatchMinRun
                                             : kBatchListMinRun),
        dim_(dim), stride_(dim > 0 ? dim : 0), block_rows_(shape.block_rows),
        slice_(shape.slice), group_(shape.group) {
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
    free_bytes(pre_block_);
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
    prepared_ = false;
    activate_all();
  }

  // Scores what is pending and writes the group's results.
  void finish() {
    flush();
    if (prepared_) {
      for (int64_t q = 0; q < open_; ++q) score_waiting(q);
    }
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
  // kernel as they lie, or through the pass.
  void add_run(const float* rows, const int64_t* ids, int64_t count, int64_t base_row = -1,
               int64_t pos = 0) {
    const bool pre = prescorable(base_row, count);
    if (count < block_rows_ / 2 && !pre) {
      for (int64_t i = 0; i < count; ++i) add(rows + i * stride_, ids[i], pos + i);
      return;
    }
    flush();
    for (int64_t done = 0; done < count; done += block_rows_) {
      const int64_t c = std::min(block_rows_, count - done);
      if (pre) {
        score_rows_prescored({rows + done * stride_, nullptr, c}, ids + done, pos + done, nullptr, 0,
                             base_row + done);
      } else {
        score_rows(rows + done * stride_, nullptr, c, ids + done, nullptr, pos + done, nullptr, 0);
      }
    }
  }

  void add_masked_run(const float* rows, const int64_t* ids, int64_t count, const uint64_t* bits,
                      int64_t base_row) {
    flush();
    const bool pre = prescorable(base_row, count);
    for (int64_t done = 0; done < count; done += block_rows_) {
      const int64_t c = std::min(block_rows_, count - done);
      if (pre) {
        score_rows_prescored({rows + done * stride_, nullptr, c}, ids + done, 0, bits,
                             base_row + done, base_row + done);
      } else {
        score_rows(rows + done * stride_, nullptr, c, ids + done, nullptr, 0, bits,
                   base_row + done);
      }
    }
  }

  void add_list(const float* vectors, const int64_t* rows, const int64_t* ids, int64_t count,
                int64_t pos, const uint64_t* bits = nullptr) {
    // A list laid out in the base streams through the register tile fast
    // enough that only long ones repay the pass (min_run_); a list spread
    // over the base is read row by row, and the pass repays shorter ones.
    const bool spread = count > 0 && rows[count - 1] - rows[0] != count - 1;
    const int64_t min_run = spread ? std::min(min_run_, kBatchSpreadListMinRun) : min_run_;
    if (stride_ == 0 || !prescorable(pos, count, min_run)) {
      feed_listed(*this, vectors, stride_, rows, ids, count, pos, bits);
      return;
    }
    flush();
    for (int64_t done = 0; done < count; done += block_rows_) {
      score_rows_prescored({vectors, rows + done, std::min(block_rows_, count - done)}, ids + done,
                           pos + done, bits, done, pos + done);
    }
  }

  // IVF: every query of the group chooses its probes; then each list probed
  // by any of them is visited once, in list number order, with exactly its
  // queries active, each row's position being (probe rank, list position).
  template <class Visit>
  void for_each_probe(const float* centroids, int32_t nlist, int32_t nprobe, Visit&& visit) {
    for_each_probe_until(centroids, nlist, nprobe, 0, 0, [](int32_t) { return int64_t{0}; },
                         visit, [](int64_t) { return false; });
  }

  // IVF over what is visible: as for_each_probe, but each query then takes
  // the next lists in its order, one at a time, while the rows offered(list)
  // sums over its lists stay below `want` and done(that sum) is false.
  // Probe ranks start at first_rank, so rows fed before at rank 0 rank
  // ahead of every list.
  template <class Offered, class Visit, class Done>
  void for_each_probe_until(const float* centroids, int32_t nlist, int32_t nprobe, int64_t want,
                            int64_t first_rank, Offered&& offered, Visit&& visit, Done&& done);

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
    pre_stale_ = prepared_;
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

  // The pass's side of the slice from active query s0 (cs queries), made
  // when a prescored run first meets the active queries: its int8 words
  // transposed (word g of its query q at ut + s0 * groups + g * cs + q) and
  // row-major (slice_ur()), its constants, whether every query is bounded
  // (each query prepared the first time); its back-off starts afresh. Out
  // of line: inlined into transpose_active, it slowed small batches that
  // never use the pass by 10-15 %.
  [[gnu::noinline]] void transpose_prescore(int64_t s0, int64_t cs) {
    const int64_t groups = codes_->groups();
    const int64_t slice = s0 / slice_;
    int32_t* ut = ut_ + s0 * groups;
    int8_t* ur = slice_ur(slice);
    const int64_t row = prescore_query_row_bytes(static_cast<int32_t>(groups));
    std::memset(ur, 0, static_cast<std::size_t>(prescore_padded_queries(cs) * row));
    bool all = true;
    for (int64_t q = 0; q < cs; ++q) {
      const int32_t top = act_top_[s0 + q];
      if (bounded_[top] == 0) {
        const bool ok = prepare_prescore_query(*codes_, group_q_[top], u_ + top * 4 * groups, pq_[top]);
        bounded_[top] = ok ? 1 : -1;
      }
      all = all && bounded_[top] > 0;
      act_pq_[s0 + q] = pq_[top];
      const int8_t* u = u_ + top * 4 * groups;
      for (int64_t g = 0; g < groups; ++g) std::memcpy(ut + g * cs + q, u + 4 * g, 4);
      std::memcpy(ur + q * row, u, static_cast<std::size_t>(4 * groups));
    }
    slice_bounded_[slice] = all;
    skip_[slice] = 0;
    backoff_[slice] = kPrescoreBackoffChunks;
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
      score_slice(s, ns, block, ptrs, c, ids, pos, pos0, mask, mask_first);
    }
  }

  // score_rows for the slice of ns active queries from s, after the pairs
  // its queries hold back.
  void score_slice(int64_t s, int32_t ns, const float* block, const float* const* ptrs, int64_t c,
                   const int64_t* ids, const int64_t* pos, int64_t pos0, const uint64_t* mask,
                   int64_t mask_first) {
    if (prepared_) {
      for (int64_t q = s; q < s + ns; ++q) score_waiting(act_top_[q]);
    }
    if (ns < kBatchMinMulti) {
      for (int64_t q = s; q < s + ns; ++q) {
        if (block != nullptr) kernels_.score_block(block, c, act_q_[q], dim_, col_);
        else kernels_.score_gather(ptrs, c, act_q_[q], dim_, col_);
        offer_one(q, c, ids, pos, pos0, mask, mask_first);
      }
      return;
    }
    const float* qt = qt_ + s * stride_;
    if (block != nullptr) kernels_.score_block_multi(block, c, qt, ns, dim_, scores_);
    else kernels_.score_gather_multi(ptrs, c, qt, ns, dim_, scores_);
    offer_slice(s, ns, c, ids, pos, pos0, mask, mask_first);
  }

  void request_row(const float* row) const { zv::request_row(row, stride_ * 4, kFeedPrefetchLines); }

  // Whether a run of `count` rows from row `code_row` of the codes goes
  // through the pass (at least `min_run` rows; 0: min_run_); the first
  // such run of a group prepares its queries.
  bool prescorable(int64_t code_row, int64_t count, int64_t min_run = 0) {
    if (codes_ == nullptr || code_row < 0 || count < (min_run > 0 ? min_run : min_run_) ||
        code_row > codes_->rows() - count || block_rows_ < kBatchDeferRows) {
      return false;
    }
    if (!prepared_) prepare_prescore();
    return true;
  }

  // The row-major forms of slice `slice` (prescore_query_row_bytes()).
  int64_t slice_ur_bytes() const {
    return prescore_padded_queries(slice_) *
           prescore_query_row_bytes(codes_->groups());
  }
  int8_t* slice_ur(int64_t slice) { return ur_ + slice * slice_ur_bytes(); }

  void prepare_prescore() {
    const int64_t groups = codes_->groups();
    if (pre_block_ == nullptr) {
      const int64_t slices = (group_ + slice_ - 1) / slice_;
      Layout lay;
      lay.add<int8_t>(u_, 4 * groups * group_);
      lay.add<int32_t>(ut_, groups * group_);
      lay.add<int8_t>(ur_, slices * slice_ur_bytes());
      lay.add<PrescoreQuery>(pq_, group_);
      lay.add<PrescoreQuery>(act_pq_, group_);
      lay.add<int32_t>(floor_, group_);
      lay.add<float>(floor_theta_, group_);
      lay.add<int32_t>(slice_floor_, slice_);
      lay.add<int64_t>(query_pairs_, slice_);
      lay.add<int8_t>(bounded_, group_);
      lay.add<bool>(slice_bounded_, slices);
      lay.add<int64_t>(skip_, slices);
      lay.add<int64_t>(backoff_, slices);
      lay.add<float>(theta_, slice_);
      lay.add<uint32_t>(masks_, kPrescoreChunkTiles * slice_);
      lay.add<uint32_t>(rows_any_, kPrescoreChunkTiles);
      lay.add<uint32_t>(rows_in_, kPrescoreChunkTiles);
      lay.add<const float*>(picked_, kPrescoreChunkTiles * kPrescoreTileRows);
      lay.add<int64_t>(picked_ids_, kPrescoreChunkTiles * kPrescoreTileRows);
      lay.add<int64_t>(picked_pos_, kPrescoreChunkTiles * kPrescoreTileRows);
      lay.add<int32_t>(wait_n_, group_);
      lay.add<const float*>(wait_rows_, kBatchDeferRows * group_);
      lay.add<const int64_t*>(wait_ids_, kBatchDeferRows * group_);
      lay.add<int64_t>(wait_pos_, kBatchDeferRows * group_);
      pre_block_ = static_cast<char*>(alloc_bytes(static_cast<std::size_t>(lay.bytes)));
      lay.place(pre_block_);
    }
    for (int64_t q = 0; q < open_; ++q) {
      bounded_[q] = 0;
      floor_theta_[q] = std::numeric_limits<float>::quiet_NaN();  // no floor yet
      wait_n_[q] = 0;
    }
    prepared_ = true;
    stale_ = true;
  }

  // Holds back one pair for the group's query `top`: the row, where its id
  // is, its position. Neither row nor id has been read (the pass reads
  // codes only), so both are requested now, to be there when scored.
  void wait(int64_t top, const float* row, const int64_t* id, int64_t p) {
    const int64_t at = top * kBatchDeferRows + wait_n_[top];
    prefetch_line<kIntoL2>(id);
    request_row(row);
    wait_rows_[at] = row;
    wait_ids_[at] = id;
    wait_pos_[at] = p;
    if (++wait_n_[top] == kBatchDeferRows) score_waiting(top);
  }

  // Scores and offers the pairs the group's query `top` holds back.
  void score_waiting(int64_t top) {
    const int64_t n = wait_n_[top];
    if (n == 0) return;
    wait_n_[top] = 0;
    const int64_t at = top * kBatchDeferRows;
    kernels_.score_gather(wait_rows_ + at, n, group_q_[top], dim_, col_);
    Top& t = tops_[top];
    float bar = Rule::bar(t);
    for (int64_t i = 0; i < n; ++i) {
      if (!Rule::passes(col_[i], bar)) continue;
      Rule::offer(t, col_[i], *wait_ids_[at + i], wait_pos_[at + i]);
      bar = Rule::bar(t);
    }
  }

  // The `count` rows of a prescored run: row i at rows + i * dim, or,
  // listed (with row_of), at rows + row_of[i] * dim, none where that is
  // negative.
  struct RunRows {
    const float* rows;
    const int64_t* row_of;
    int64_t count;
  };
  const float* row_at(const RunRows& run, int64_t i) const {
    return run.rows + (run.row_of != nullptr ? run.row_of[i] : i) * stride_;
  }

  // The rows of a listed run in [i, end) that exist and that the mask shows,
  // up to a chunk of them, into picked_ (ids, positions pos0 + i); returns
  // how many, `i` left at the first row not looked at.
  int64_t pick_listed(const RunRows& run, int64_t& i, int64_t end, const int64_t* ids,
                      int64_t pos0, const uint64_t* mask, int64_t mask_first) {
    int64_t m = 0;
    for (; i < end && m < kPrescoreChunkTiles * kPrescoreTileRows; ++i) {
      if (run.row_of[i] < 0 || (mask != nullptr && !bit_set(mask, mask_first + i))) continue;
      picked_[m] = row_at(run, i);
      // Rows from anywhere: the one kListedAheadRows on is requested now.
      const int64_t ahead = i + kListedAheadRows;
      if (ahead < run.count && run.row_of[ahead] >= 0) request_row(row_at(run, ahead));
      picked_ids_[m] = ids[i];
      picked_pos_[m++] = pos0 + i;
    }
    return m;
  }

  // score_slice over rows [i0, i0 + n) of a run, the mask applied.
  void score_span(int64_t s, int32_t ns, const RunRows& run, int64_t i0, int64_t n,
                  const int64_t* ids, int64_t pos0, const uint64_t* mask, int64_t mask_first) {
    if (run.row_of == nullptr) {
      score_slice(s, ns, run.rows + i0 * stride_, nullptr, n, ids + i0, nullptr, pos0 + i0, mask,
                  mask_first + i0);
      return;
    }
    for (int64_t i = i0; i < i0 + n;) {
      const int64_t m = pick_listed(run, i, i0 + n, ids, pos0, mask, mask_first);
      if (m > 0) score_slice(s, ns, nullptr, picked_, m, picked_ids_, picked_pos_, 0, nullptr, 0);
    }
  }

  // score_rows for the rows of a run whose codes start at row `code_row`,
  // through the pass: for each slice, chunk by chunk of the codes' tiles,
  // the rows that some query may take (and that the mask shows) are scored
  // exactly and offered. Row i's position is pos0 + i.
  void score_rows_prescored(const RunRows& run, const int64_t* ids, int64_t pos0,
                            const uint64_t* mask, int64_t mask_first, int64_t code_row) {
    if (stale_) transpose_active();
    if (pre_stale_) {
      pre_stale_ = false;
      for (int64_t s0 = 0; s0 < active_; s0 += slice_)
        transpose_prescore(s0, std::min<int64_t>(slice_, active_ - s0));
    }
    const int64_t c = run.count;
    const int64_t groups = codes_->groups();
    const int64_t tile_bytes = codes_->tile_bytes();
    const int64_t chunk = std::min<int64_t>(kPrescoreChunkTiles, block_rows_ / kPrescoreTileRows);
    const int64_t end = code_row + c;
    const int64_t tile_end = (end + kPrescoreTileRows - 1) / kPrescoreTileRows;
    for (int64_t s = 0; s < active_; s += slice_) {
      const int32_t ns = static_cast<int32_t>(std::min<int64_t>(slice_, active_ - s));
      const int64_t slice = s / slice_;
      if (!slice_bounded_[slice]) {
        score_span(s, ns, run, 0, c, ids, pos0, mask, mask_first);
        continue;
      }
      const int32_t* ut = ut_ + s * groups;
      for (int64_t tile = code_row / kPrescoreTileRows; tile < tile_end; tile += chunk) {
        const int64_t tiles = std::min(chunk, tile_end - tile);
        const int64_t lo = std::max(code_row, tile * kPrescoreTileRows);
        const int64_t hi = std::min(end, (tile + tiles) * kPrescoreTileRows);
        const int64_t i0 = lo - code_row, n = hi - lo;
        if (skip_[slice] > 0) {
          --skip_[slice];
          score_span(s, ns, run, i0, n, ids, pos0, mask, mask_first);
          continue;
        }
        // A query whose slots are filling keeps every row (its bar is the
        // empty score); a ranked top-k may take a row that reaches its bar,
        // so it skips only below it.
        int32_t filling = 0;
        for (int32_t q = 0; q < ns; ++q) {
          const float bar = Rule::bar(tops_[act_top_[s + q]]);
          theta_[q] = std::is_same_v<Top, TopK> ? bar : std::nextafter(bar, -kInfScore);
          filling += !(theta_[q] > kEmptyScore);
        }
        // Open slots keep every row: that says nothing of the chunks after,
        // so it leaves the backoff alone, and with all slots open the codes
        // would be read for nothing.
        if (filling == ns) {
          score_span(s, ns, run, i0, n, ids, pos0, mask, mask_first);
          continue;
        }
        // A query's floor changes with its bar only.
        for (int32_t q = 0; q < ns; ++q) {
          const int32_t top = act_top_[s + q];
          if (floor_theta_[top] != theta_[q]) {
            floor_[top] = prescore_dot_floor(*codes_, act_pq_[s + q], theta_[q]);
            floor_theta_[top] = theta_[q];
          }
          slice_floor_[q] = floor_[top];
          query_pairs_[q] = 0;
        }
        pk_.survivors_multi(codes_->tiles() + tile * tile_bytes, tile_bytes, tiles,
                            static_cast<int32_t>(groups), ut, slice_ur(slice), ns, act_pq_ + s, theta_,
                            slice_floor_, masks_, nullptr);
        // Per tile, the rows in range (and shown) that some query may take;
        // the pairs, and the rows before the mask, counted. Most tiles have
        // none.
        int64_t rows = 0, kept = 0, pairs = 0;
        for (int64_t t = 0; t < tiles; ++t) {
          const int64_t r0 = (tile + t) * kPrescoreTileRows;
          const int64_t from = std::max<int64_t>(lo - r0, 0);
          const int64_t to = std::min<int64_t>(hi - r0, kPrescoreTileRows);
          uint32_t in = ((uint32_t{1} << to) - 1) & ~((uint32_t{1} << from) - 1);
          const uint32_t* mt = masks_ + t * ns;
          uint32_t any = 0;
          for (int32_t q = 0; q < ns; ++q) any |= mt[q];
          any &= in;
          rows_any_[t] = 0;
          if (any == 0) continue;
          if (run.row_of != nullptr) {
            // Listed positions without a row are neither kept nor offered.
            for (uint32_t b = any; b != 0; b &= b - 1) {
              const int64_t r = r0 + __builtin_ctz(b);
              if (run.row_of[r - code_row] < 0) in &= ~(uint32_t{1} << (r - r0));
            }
            any &= in;
            if (any == 0) continue;
          }
          kept += popcount16(any);
          if (mask != nullptr) {
            for (uint32_t b = any; b != 0; b &= b - 1) {
              const int64_t r = r0 + __builtin_ctz(b);
              if (!bit_set(mask, mask_first + (r - code_row))) in &= ~(uint32_t{1} << (r - r0));
            }
            any &= in;
          }
          rows_any_[t] = any;
          rows_in_[t] = in;
          rows += popcount16(any);
          for (int32_t q = 0; q < ns; ++q) {
            if (const uint32_t b = mt[q] & in) query_pairs_[q] += popcount16(b);
          }
        }
        for (int32_t q = 0; q < ns; ++q) pairs += query_pairs_[q];
        // Below kBatchMinMulti queries each scores on its own anyway: only
        // its own pairs, then. Backing off still follows the pairs' share.
        const bool few_pairs = pairs * kBatchDeferShare <= rows * ns;
        const bool few = few_pairs || ns < kBatchMinMulti;
        if (few) {
          // Few pairs: each waits with its query, in row order; a query
          // that keeps most of the chunk (its slots filling, say) scores
          // the chunk on its own.
          int64_t listed = -1;  // the chunk's listed rows in picked_, once taken
          for (int32_t q = 0; q < ns; ++q) {
            if (query_pairs_[q] * kBatchDeferShare <= n) continue;
            score_waiting(act_top_[s + q]);
            if (run.row_of == nullptr) {
              kernels_.score_block(run.rows + i0 * stride_, n, act_q_[s + q], dim_, col_);
              offer_one(s + q, n, ids + i0, nullptr, pos0 + i0, mask, mask_first + i0);
              continue;
            }
            if (listed < 0) {
              int64_t i = i0;
              listed = pick_listed(run, i, i0 + n, ids, pos0, mask, mask_first);
            }
            kernels_.score_gather(picked_, listed, act_q_[s + q], dim_, col_);
            offer_one(s + q, listed, picked_ids_, picked_pos_, 0, nullptr, 0);
          }
          for (int64_t t = 0; t < tiles; ++t) {
            if (rows_any_[t] == 0) continue;
            const int64_t r0 = (tile + t) * kPrescoreTileRows - code_row;
            const uint32_t* mt = masks_ + t * ns;
            for (int32_t q = 0; q < ns; ++q) {
              if (query_pairs_[q] * kBatchDeferShare > n) continue;
              for (uint32_t b = mt[q] & rows_in_[t]; b != 0; b &= b - 1) {
                const int64_t i = r0 + __builtin_ctz(b);
                wait(act_top_[s + q], row_at(run, i), ids + i, act_rank_[s + q] | (pos0 + i));
              }
            }
          }
        } else if (rows == n) {
          score_span(s, ns, run, i0, n, ids, pos0, nullptr, 0);
        } else {
          int64_t m = 0;
          for (int64_t t = 0; t < tiles; ++t) {
            for (uint32_t b = rows_any_[t]; b != 0; b &= b - 1) {
              const int64_t i = (tile + t) * kPrescoreTileRows + __builtin_ctz(b) - code_row;
              picked_[m] = row_at(run, i);
              picked_ids_[m] = ids[i];
              picked_pos_[m] = pos0 + i;
              ++m;
            }
          }
          score_slice(s, ns, nullptr, picked_, m, picked_ids_, picked_pos_, 0, nullptr, 0);
        }
        // Where nearly every row is scored for the whole slice, the codes
        // are extra reading.
        if (few_pairs || filling > 0 || kept * kPrescoreBackoffDen <= n * kPrescoreBackoffNum) {
          backoff_[slice] = kPrescoreBackoffChunks;
        } else {
          skip_[slice] = backoff_[slice];
          backoff_[slice] = std::min(2 * backoff_[slice], kPrescoreBackoffMaxChunks);
        }
      }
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
      if (n_ == kMaxPieces) std::abort();  // a layout outgrew its table: a bug, not input
      at_[n_] = bytes;
      ptr_[n_++] = reinterpret_cast<void**>(&p);
      bytes += (static_cast<int64_t>(checked_bytes(count, sizeof(T))) + 63) / 64 * 64;
    }
    void place(char* block) const {
      for (int i = 0; i < n_; ++i) *ptr_[i] = block + at_[i];
    }
    int64_t bytes = 64;  // never empty

   private:
    static constexpr int kMaxPieces = 32;
    int64_t at_[kMaxPieces];
    void** ptr_[kMaxPieces];
    int n_ = 0;
  };

  const ScoreKernels& kernels_;
  const PrescoreKernels& pk_;
  const PrescoreCodes* codes_;  // null: no pass
  int64_t min_run_;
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
  bool pre_stale_ = false;  // nor the pass's forms of them
  int64_t pending_ = 0;
  // The pass: one block, allocated at the first prescored run of the call.
  char* pre_block_ = nullptr;
  bool prepared_ = false;    // the scratch below is set up
  int8_t* u_;                // group query q's int8 form at u_ + q * 4 * groups
  PrescoreQuery* pq_;        // ... and constants, made at its first prescored run:
  int8_t* bounded_;          // ... 1 then, -1 where the codes cannot bound it, 0 before
  int32_t* ut_;              // the active slices' words (transpose_prescore)
  int8_t* ur_;               // ... and their forms row-major
  PrescoreQuery* act_pq_;    // the active queries' constants
  int32_t* floor_;           // per group query: its dot floor (prescore_dot_floor)
  float* floor_theta_;       // ... for this skip level
  int32_t* slice_floor_;     // a chunk's floors, per slice query
  int64_t* query_pairs_;     // ... and its pairs kept
  bool* slice_bounded_;      // per slice: every query bounded
  int64_t* skip_;            // per slice: chunks left to score exactly
  int64_t* backoff_;         // per slice: the next such span
  float* theta_;             // a chunk's skip levels
  uint32_t* masks_;          // a chunk's surviving rows, per tile and query
  uint32_t* rows_any_;       // ... per tile, for any query
  uint32_t* rows_in_;        // ... per tile, the rows in range and shown
  const float** picked_;     // ... their rows, ids and positions
  int64_t* picked_ids_;
  int64_t* picked_pos_;
  int32_t* wait_n_;          // per group query: pairs held back
  const float** wait_rows_;  // ... kBatchDeferRows slots each
  const int64_t** wait_ids_;
  int64_t* wait_pos_;
};

template <class Top>
template <class Offered, class Visit, class Done>
void GroupSink<Top>::for_each_probe_until(const float* centroids, int32_t nlist, int32_t nprobe,
                                          int64_t want, int64_t first_rank, Offered&& offered,
                                          Visit&& visit, Done&& done) {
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
      if (total >= want || count < cap || done(total)) continue;
      probe_on(column, nlist, count, all, all_scores, [&] { return total < want && !done(total); },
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
