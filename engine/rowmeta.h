// The equality filter over the metadata store (rowmeta_store.h): the
// predicate, the filter resolved once per call, and the listing of matching
// visible ids. The filtered search is a walk (walks.h).
#pragma once

#include <cstdint>

#include "index_record.h"
#include "walk_ahead.h"

namespace zv {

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
  // No base row needs a test: every one passes.
  bool every_base_row_passes() const {
    return all_pass ||
           (!none_pass && value == -1 && copy->dense() == nullptr && copy->entry_count() == 0);
  }
  // The delta row of `id` passes (a map lookup).
  bool delta_passes(int64_t id) const {
    if (all_pass) return true;
    if (none_pass) return false;
    const int64_t* v = map->find(id);
    return (v ? *v : -1) == value;
  }
  // Calls pass(r) for each delta row r in [first, end) (row r's id at
  // ids[r]) that passes, ascending. Hashed lookups are requested a walk
  // ahead so that their misses overlap.
  template <class Pass>
  void for_each_delta_pass(const int64_t* ids, int64_t first, int64_t end, Pass&& pass) const {
    if (first >= end || none_pass) return;
    if (all_pass || map->is_dense()) {
      // Direct lookups: no hashing, and the hardware prefetches them.
      for (int64_t r = first; r < end; ++r) {
        if (delta_passes(ids[r])) pass(r);
      }
      return;
    }
    const uint64_t seed = map->seed();
    auto start = [&](int64_t i) {
      const uint64_t h = IdMap::hash(ids[first + i], seed);
      map->prefetch(ids[first + i], h);
      return h;
    };
    walk_ahead(end - first, start, [&](int64_t i, uint64_t h) {
      const int64_t* v = map->find(ids[first + i], h);
      if ((v ? *v : -1) == value) pass(first + i);
    });
  }
};

namespace filter_detail {

// Runs of rows whose dense copy equals v, 64 rows a step: the compares of
// a step form a mask whose edges (a passing row after a failing one, and
// the reverse) start and stop the runs, which alternate.
template <class Run>
void dense_runs(const int64_t* by_row, int64_t v, int64_t first, int64_t end, Run& run) {
  int64_t open = -1;  // first row of a run going on past the last step
  int64_t r = first;
  for (; r + 64 <= end; r += 64) {
    uint64_t hits = 0;
    for (int b = 0; b < 64; b += 8) {  // eight short chains, not one long one
      uint32_t h = 0;
      for (int i = 0; i < 8; ++i) h |= static_cast<uint32_t>(by_row[r + b + i] == v) << i;
      hits |= static_cast<uint64_t>(h) << b;
    }
    const uint64_t before = (hits << 1) | static_cast<uint64_t>(open >= 0);  // row i - 1 passes
    uint64_t starts = hits & ~before;
    uint64_t stops = ~hits & before;
    if (open >= 0) {
      if (stops == 0) continue;  // every row passes: the run goes on
      run(open, r + __builtin_ctzll(stops));
      stops &= stops - 1;
      open = -1;
    }
    while (starts != 0) {
      const int64_t start = r + __builtin_ctzll(starts);
      starts &= starts - 1;
      if (stops == 0) {  // passes through the step's last row
        open = start;
        break;
      }
      run(start, r + __builtin_ctzll(stops));
      stops &= stops - 1;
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

// Calls run(r, stop) for runs of base rows that are visible and pass the
// filter, ascending, every such row once. Where most rows are visible, or the
// filter's rows are few (a sparse copy), the filter's runs are cut by the
// visibility bits; otherwise the visible runs are cut by the filter.
template <class Run>
void for_each_passing_base_run(const IndexRecord& rec, const Filter& f, Run&& run) {
  const WriteState& w = rec.writes;
  const Base& base = rec.base;
  const int64_t n = base.count();
  const bool sparse_filter = !f.all_pass && !f.none_pass && f.copy->dense() == nullptr && f.value != -1;
  if (w.base_visible_count() >= n || (w.base_visible_count() * 2 < n && !sparse_filter)) {
    walk_visible_base(w, base, [&](int64_t first, int64_t c) {
      f.for_each_base_run(first, first + c, run);
    });
    return;
  }
  if (w.base_visible_count() <= 0) return;
  const uint64_t* visible = w.base_visible();
  f.for_each_base_run(0, n, [&](int64_t r, int64_t stop) {
    if (stop - r == 1) {
      if (row_bit(visible, r)) run(r, stop);
      return;
    }
    for (r = visibility_detail::next_bit(visible, r, stop, 0); r < stop;) {
      const int64_t end = visibility_detail::next_bit(visible, r, stop, ~UINT64_C(0));
      run(r, end);
      r = visibility_detail::next_bit(visible, end, stop, 0);
    }
  });
}

int64_t match_ids(const IndexRecord& rec, int32_t kind, int32_t column, int64_t value,
                  int64_t* out_ids);

}  // namespace zv
