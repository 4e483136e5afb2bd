/*
 * Resolves an equality filter on per-id metadata and lists the visible ids that pass it.
 * resolve_filter picks the id map and its by-row copy once per call. row_matches tests one id
 * through the map alone. match_ids writes the passing delta ids, then the passing base ids, into
 * out_ids. Absent values read -1, so filtering on -1 also matches ids that have nothing stored.
 */
#include "rowmeta.h"

#include <cstring>

namespace zv {

namespace {

int64_t read_or_absent(const IdMap& map, int64_t id, uint64_t h) {
  const int64_t* v = map.find(id, h);
  return v ? *v : -1;
}

}  // namespace

Filter resolve_filter(const IndexRecord& rec, int32_t kind, int64_t column, int64_t value) {
  Filter f;
  f.value = value;
  if (kind == kFilterAll) {
    f.all_pass = true;
  } else if (kind == kFilterPrimary) {
    f.map = &rec.meta.primary();
    f.copy = &rec.meta.primary_copy();
  } else if (column < 0 || column >= rec.meta.column_count()) {
    f.none_pass = true;
  } else {
    f.map = &rec.meta.column(static_cast<int32_t>(column));
    f.copy = &rec.meta.column_copy(static_cast<int32_t>(column));
  }
  return f;
}

bool row_matches(const IndexRecord& rec, int64_t id, int32_t kind, int64_t column, int64_t value) {
  if (kind == kFilterAll) return true;
  if (kind == kFilterPrimary) return read_or_absent(rec.meta.primary(), id, id_hash(rec, id)) == value;
  // Negative or too-large columns fail before column() is indexed, as in the none_pass case of
  // resolve_filter.
  if (column < 0 || column >= rec.meta.column_count()) return false;
  return read_or_absent(rec.meta.column(static_cast<int32_t>(column)), id, id_hash(rec, id)) == value;
}

int64_t match_ids(const IndexRecord& rec, int32_t kind, int32_t column, int64_t value,
                  int64_t* out_ids) {
  const Filter f = resolve_filter(rec, kind, column, value);
  // A missing column passes no row, so nothing is written.
  if (f.none_pass) return 0;
  const WriteState& w = rec.writes;
  const Base& base = rec.base;
  int64_t count = 0;
  auto copy_ids = [&](const int64_t* ids, int64_t c) {
    std::memcpy(out_ids + count, ids, static_cast<std::size_t>(c) * sizeof(int64_t));
    count += c;
  };
  walk_visible_delta(w, [&](int64_t first, int64_t c) {
    if (f.all_pass) {
      copy_ids(w.delta_ids() + first, c);
      return;
    }
    f.for_each_delta_pass(w.delta_ids(), first, first + c,
                          [&](int64_t r) { out_ids[count++] = w.delta_ids()[r]; });
  });
  // Every visible base row passes here: either all_pass, or value -1 with an empty copy where
  // every row reads -1. They are copied in runs without per-row tests.
  if (f.every_base_row_passes()) {
    walk_visible_base(w, base, [&](int64_t first, int64_t c) { copy_ids(base.ids() + first, c); });
    return count;
  }
  const int64_t* ids = base.ids();
  int64_t* out = out_ids + count;  // a local: stores through it cannot alias `ids`
  for_each_passing_base_run(rec, f, [&](int64_t r, int64_t stop) {
    for (; r < stop; ++r) *out++ = ids[r];
  });
  return out - out_ids;
}

}  // namespace zv
