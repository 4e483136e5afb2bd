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

// The filter resolved once per call: the map that delta rows are tested
// against and the copy by base row that base rows are tested against.
struct Filter {
  bool none_pass = false;          // a missing column
  bool all_pass = false;           // kFilterAll
  const IdMap* map = nullptr;
  const int64_t* by_row = nullptr;  // null: every base row reads -1
  int64_t value = 0;

  // Base row `row` passes.
  bool base_passes(int64_t row) const {
    if (all_pass) return true;
    if (none_pass) return false;
    return (by_row != nullptr ? by_row[row] : -1) == value;
  }
  // Calls run(r, stop) for each maximal run [r, stop) of passing base rows
  // in [first, end), ascending.
  template <class Run>
  void for_each_base_run(int64_t first, int64_t end, Run&& run) const {
    if (first >= end || none_pass) return;
    if (all_pass || by_row == nullptr) {
      if (all_pass || value == -1) run(first, end);
      return;
    }
    const int64_t* v = by_row;
    const int64_t want = value;
    int64_t r = first;
    while (r < end) {
      if (v[r] != want) {
        ++r;
        continue;
      }
      int64_t stop = r + 1;
      while (stop < end && v[stop] == want) ++stop;
      run(r, stop);
      r = stop;
    }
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

Filter resolve_filter(const IndexRecord& rec, int32_t kind, int64_t column, int64_t value);

int64_t match_ids(const IndexRecord& rec, int32_t kind, int32_t column, int64_t value,
                  int64_t* out_ids);

}  // namespace zv
