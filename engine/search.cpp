#include "search.h"

#include <algorithm>

#include "rowmeta.h"
#include "sink.h"
#include "walks.h"

namespace zv {

namespace {

// How a search runs its walk: run(m, max_rows, walk) gives every query m
// slots and calls walk(sink) with a sink holding them, then writes the
// results. max_rows bounds the rows the walk can feed.

// One query.
struct RunOne {
  const float* query;
  int32_t dim;
  int64_t* ids;
  float* scores;
  const PrescoreCodes* codes;  // the base's, or null
  const PrescoreCodes* centroid_codes = nullptr;  // an IVF entry's

  template <class Walk>
  void operator()(int64_t m, int64_t, Walk&& walk) const {
    OneSink sink(query, dim, ids, scores, static_cast<int32_t>(m), codes, centroid_codes);
    walk(sink);
    sink.finish();
  }
};

// Many queries, a group at a time, each group fed every row once. Top is
// the top-k kind of the walk (sink.h); group_limit caps a group.
template <class Top>
struct RunGroups {
  const float* queries;
  int64_t nq;
  int32_t dim;
  int32_t k;
  int64_t* ids;
  float* scores;
  const PrescoreCodes* codes;
  int64_t group_limit = INT64_MAX;

  template <class Walk>
  void operator()(int64_t m, int64_t max_rows, Walk&& walk) const {
    // One query is the single call, which sets up nothing.
    if (nq == 1) return RunOne{queries, dim, ids, scores, codes}(m, max_rows, walk);
    const GroupShape shape = group_shape(dim, static_cast<int32_t>(m), nq, max_rows, group_limit);
    const int64_t d = dim > 0 ? dim : 0;
    GroupSink<Top> sink(dim, shape, codes);
    for_each_group(nq, shape.group, [&](int64_t first, int64_t n) {
      sink.start(queries + first * d, first, n, k, static_cast<int32_t>(m), ids, scores);
      walk(sink);
      sink.finish();
    });
  }
};

// The search kinds: which calls find nothing, the slot count, the walk.

template <class Run>
int32_t full(const IndexRecord& rec, int32_t k, const Run& run) {
  const Base& base = rec.base;
  if (!base.sealed()) return 0;
  const int64_t m = std::min<int64_t>(k, base.count());
  if (m <= 0) return 0;
  run(m, base.count(), [&](auto& sink) { walk_base(base, sink); });
  return static_cast<int32_t>(m);
}

template <class Run>
int32_t partition(const IndexRecord& rec, int64_t key, int32_t k, const Run& run) {
  int64_t first = 0, size = 0;
  if (!rec.base.partition_rows(key, first, size)) return 0;
  const int64_t m = std::min<int64_t>(k, size);
  if (m <= 0) return 0;
  run(m, size, [&](auto& sink) { walk_partition(rec.base, first, size, sink); });
  return static_cast<int32_t>(m);
}

template <class Run>
int32_t base_ids(const IndexRecord& rec, const int64_t* ids, int32_t n, int32_t k, const Run& run) {
  const int32_t m = std::min(k, n);
  if (!rec.base.sealed() || m <= 0) return 0;
  run(m, n, [&](auto& sink) { walk_base_ids(rec, ids, n, sink); });
  return m;
}

template <class Run>
int32_t candidates(const IndexRecord& rec, const int64_t* ids, int32_t n, int32_t k, const Run& run) {
  if (k <= 0) return 0;
  run(k, std::max(n, 0), [&](auto& sink) { walk_candidates(rec, ids, n, sink); });
  return k;
}

// The entry under `key` when it can be searched: an entry whose centroids no
// longer cover the current dimension cannot be scored without reading past
// them.
const IvfEntry* searchable_ivf(const IndexRecord& rec, uint64_t key, int32_t k) {
  const IvfEntry* e = rec.ivf.find(key);
  if (e == nullptr || k < 1 || e->nlist < 1) return nullptr;
  const int64_t d = rec.dim > 0 ? rec.dim : 0;
  if (e->centroids.size() < d * e->nlist) return nullptr;
  return e;
}

template <class Run>
int32_t ivf(const IndexRecord& rec, const IvfEntry& e, int32_t k, const Run& run) {
  run(k, e.list_ids.size(), [&](auto& sink) { walk_ivf(rec.base, e, sink); });
  return k;
}

template <class Run>
int32_t filtered(const IndexRecord& rec, int32_t kind, int32_t column, int64_t value, int32_t k,
                 const Run& run) {
  if (k <= 0) return 0;
  const Filter f = resolve_filter(rec, kind, column, value);
  const int64_t visible = rec.writes.delta_visible_count() + rec.writes.base_visible_count();
  run(k, visible, [&](auto& sink) { walk_filtered(rec, f, sink); });
  return k;
}

template <class Run>
int32_t ivf_current(const IndexRecord& rec, const IvfEntry& e, int32_t nprobe, const Filter& f,
                    int32_t k, const Run& run) {
  VisibleLists lists(rec, e, f);
  const int64_t rows = rec.writes.delta_visible_count() + e.list_ids.size();
  run(k, rows, [&](auto& sink) { walk_ivf_current(rec, e, f, nprobe, k, lists, sink); });
  return k;
}

}  // namespace

int32_t search_full(const IndexRecord& rec, const float* query, int32_t k, int64_t* out_ids,
                    float* out_scores) {
  return full(rec, k, RunOne{query, rec.dim, out_ids, out_scores, rec.codes.codes()});
}

int32_t search_partition(const IndexRecord& rec, int64_t partition_key, const float* query,
                         int32_t k, int64_t* out_ids, float* out_scores) {
  return partition(rec, partition_key, k,
                   RunOne{query, rec.dim, out_ids, out_scores, rec.codes.codes()});
}

int32_t scatter_topk(const IndexRecord& rec, const int64_t* ids, int32_t n, const float* query,
                     int32_t k, int64_t* out_ids, float* out_scores) {
  return base_ids(rec, ids, n, k, RunOne{query, rec.dim, out_ids, out_scores, rec.codes.codes()});
}

int32_t search_mvcc(const IndexRecord& rec, const int64_t* ids, int32_t n, const float* query,
                    int32_t k, int64_t* out_ids, float* out_scores) {
  return candidates(rec, ids, n, k, RunOne{query, rec.dim, out_ids, out_scores, rec.codes.codes()});
}

int32_t search_ivf(const IndexRecord& rec, uint64_t key, const float* query, int32_t k,
                   int64_t* out_ids, float* out_scores) {
  const IvfEntry* e = searchable_ivf(rec, key, k);
  if (e == nullptr) return 0;
  return ivf(rec, *e, k,
             RunOne{query, rec.dim, out_ids, out_scores, e->codes_by_position(rec.codes.codes()),
                    &e->centroid_codes});
}

int32_t search_filtered(const IndexRecord& rec, int32_t kind, int32_t column, int64_t value,
                        const float* query, int32_t k, int64_t* out_ids, float* out_scores) {
  return filtered(rec, kind, column, value, k,
                  RunOne{query, rec.dim, out_ids, out_scores, rec.codes.codes()});
}

int32_t search_full_batch(const IndexRecord& rec, const float* queries, int32_t nq, int32_t k,
                          int64_t* out_ids, float* out_scores) {
  if (nq <= 0) return 0;
  return full(rec, k,
              RunGroups<TopK>{queries, nq, rec.dim, k, out_ids, out_scores, rec.codes.codes()});
}

int32_t search_partition_batch(const IndexRecord& rec, int64_t partition_key,
                               const float* queries, int32_t nq, int32_t k, int64_t* out_ids,
                               float* out_scores) {
  if (nq <= 0) return 0;
  return partition(rec, partition_key, k,
                   RunGroups<TopK>{queries, nq, rec.dim, k, out_ids, out_scores, rec.codes.codes()});
}

int32_t search_ivf_batch(const IndexRecord& rec, uint64_t key, const float* queries, int32_t nq,
                         int32_t k, int64_t* out_ids, float* out_scores) {
  if (nq <= 0) return 0;
  const IvfEntry* e = searchable_ivf(rec, key, k);
  if (e == nullptr) return 0;
  // The probe lists of a group stay within the budget.
  const int64_t cap = std::max(0, std::min(e->nprobe, e->nlist));
  const int64_t limit = std::max<int64_t>(1, kBatchCentroidBudget / std::max<int64_t>(cap, 1));
  // Lists too short for the batch's pass, shared by few queries each: the
  // single search, which prescores them, answers each query faster.
  const PrescoreCodes* codes = e->codes_by_position(rec.codes.codes());
  if (codes != nullptr && nq > 1 &&
      static_cast<int64_t>(e->list_ids.size()) < kBatchListMinRun * e->nlist &&
      int64_t{nq} * cap < kBatchIvfSharedProbes * e->nlist) {
    const int64_t d = rec.dim > 0 ? rec.dim : 0;
    for (int64_t q = 0; q < nq; ++q)
      search_ivf(rec, key, queries + q * d, k, out_ids + q * k, out_scores + q * k);
    return k;
  }
  return ivf(rec, *e, k,
             RunGroups<RankedTopK>{queries, nq, rec.dim, k, out_ids, out_scores, codes, limit});
}

int32_t search_filtered_batch(const IndexRecord& rec, int32_t kind, int32_t column,
                              int64_t value, const float* queries, int32_t nq, int32_t k,
                              int64_t* out_ids, float* out_scores) {
  if (nq <= 0) return 0;
  return filtered(rec, kind, column, value, k,
                  RunGroups<TopK>{queries, nq, rec.dim, k, out_ids, out_scores, rec.codes.codes()});
}

int32_t search_ivf_current(const IndexRecord& rec, uint64_t key, int32_t nprobe, int32_t kind,
                           int32_t column, int64_t value, const float* queries, int32_t nq,
                           int32_t k, int64_t* out_ids, float* out_scores) {
  if (nq <= 0) return 0;
  const IvfEntry* e = searchable_ivf(rec, key, k);
  if (e == nullptr) return 0;
  const Filter f = resolve_filter(rec, kind, column, value);
  // A query may take every list: the probe lists of a group stay within the
  // budget whatever its queries take.
  const int64_t limit = std::max<int64_t>(1, kBatchCentroidBudget / e->nlist);
  return ivf_current(rec, *e, nprobe, f, k,
                     RunGroups<RankedTopK>{queries, nq, rec.dim, k, out_ids, out_scores,
                                           e->codes_by_position(rec.codes.codes()), limit});
}

}  // namespace zv
