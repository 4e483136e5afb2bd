// Row metadata as the C interface sees it: writes and reads of the metadata
// store (rowmeta_store.h), the equality filter over it, and the searches
// that use it.
#pragma once

#include <cstdint>

#include "index_record.h"

namespace zv {

int32_t set_rowmeta(IndexRecord& rec, const int64_t* ids, const int64_t* primary_values,
                    const int64_t* column_values, int32_t column_count, int32_t n);
int32_t export_rowmeta(const IndexRecord& rec, const int64_t* ids, int32_t n,
                       int64_t* out_primary, int64_t* out_columns);

// Filter kinds, as ZV_FILTER_ALL and ZV_FILTER_PRIMARY of the C interface;
// every other kind is a column filter.
inline constexpr int32_t kFilterAll = 0;
inline constexpr int32_t kFilterPrimary = 1;

// The filter predicate: kFilterAll passes everything, kFilterPrimary tests
// the primary value, any other kind tests column `column` (a missing column
// fails).
bool row_matches(const IndexRecord& rec, int64_t id, int32_t kind, int64_t column, int64_t value);

// The filter resolved once per call: delta rows are tested by id against
// the map, base rows by row against the map's copy by base row.
struct Filter {
  bool none_pass = false;  // a missing column
  bool all_pass = false;   // kFilterAll
  const IdMap* map = nullptr;
  const RowCopy* copy = nullptr;
  int64_t value = 0;

  // Base row `row` passes.
  bool base_passes(int64_t row) const {
    if (all_pass || none_pass) return all_pass;
    return copy->read(row) == value;
  }
  // Calls run(r, stop) for each maximal run [r, stop) of passing base rows
  // in [first, end), ascending.
  template <class Run>
  void for_each_base_run(int64_t first, int64_t end, Run&& run) const;
  // The delta row holding `id` passes.
  bool delta_passes(int64_t id) const {
    if (all_pass || none_pass) return all_pass;
    const int64_t* v = map->find(id);
    return (v ? *v : -1) == value;
  }
};

namespace filter_detail {

// Runs of rows whose dense copy equals v, 8 rows a step: the compares of a
// step form a mask, and only where it changes is a run opened or closed.
template <class Run>
void dense_runs(const int64_t* by_row, int64_t v, int64_t first, int64_t end, Run& run) {
  int64_t open = -1;  // first row of the run under way
  int64_t r = first;
  for (; r + 8 <= end; r += 8) {
    uint32_t hits = 0;
    for (int i = 0; i < 8; ++i) hits |= static_cast<uint32_t>(by_row[r + i] == v) << i;
    if (hits == (open >= 0 ? 0xffu : 0u)) continue;
    for (int i = 0;;) {
      if (open >= 0) {
        const uint32_t misses = ~hits & (0xffu << i) & 0xffu;
        if (misses == 0) break;
        i = __builtin_ctz(misses);
        run(open, r + i);
        open = -1;
      } else {
        const uint32_t on = hits & (0xffu << i);
        if (on == 0) break;
        i = __builtin_ctz(on);
        open = r + i;
      }
    }
  }
  for (; r < end; ++r) {
    if (by_row[r] == v) {
      if (open < 0) open = r;
    } else if (open >= 0) {
      run(open, r);
      open = -1;
    }
  }
  if (open >= 0) run(open, end);
}

// The same over sorted (row, value) pairs, rows not listed reading -1: for
// v other than -1 only the pairs are walked.
template <class Run>
void sparse_runs(const RowValue* entries, int64_t count, int64_t v, int64_t first, int64_t end,
                 Run& run) {
  const RowValue* e = entries;
  const RowValue* last = entries + count;
  for (int64_t half = count; half > 0;) {  // the first pair at or after `first`
    const int64_t step = half / 2;
    if (e[step].row < first) {
      e += step + 1;
      half -= step + 1;
    } else {
      half = step;
    }
  }
  if (v == -1) {
    int64_t r = first;
    for (; e != last && e->row < end; ++e) {
      if (e->value == -1) continue;
      if (e->row > r) run(r, e->row);
      r = e->row + 1;
    }
    if (r < end) run(r, end);
    return;
  }
  while (e != last && e->row < end) {
    if (e->value != v) {
      ++e;
      continue;
    }
    const int64_t r = e->row;
    int64_t stop = r + 1;
    for (++e; e != last && e->row == stop && stop < end && e->value == v; ++e) ++stop;
    run(r, stop);
  }
}

}  // namespace filter_detail

template <class Run>
void Filter::for_each_base_run(int64_t first, int64_t end, Run&& run) const {
  if (first >= end || none_pass) return;
  if (all_pass) {
    run(first, end);
    return;
  }
  if (const int64_t* dense = copy->dense()) {
    filter_detail::dense_runs(dense, value, first, end, run);
    return;
  }
  filter_detail::sparse_runs(copy->entries(), copy->entry_count(), value, first, end, run);
}

Filter resolve_filter(const IndexRecord& rec, int32_t kind, int64_t column, int64_t value);

int64_t match_ids(const IndexRecord& rec, int32_t kind, int32_t column, int64_t value,
                  int64_t* out_ids);
int32_t search_filtered(const IndexRecord& rec, int32_t kind, int32_t column, int64_t value,
                        const float* query, int32_t k, int64_t* out_ids, float* out_scores);

}  // namespace zv
