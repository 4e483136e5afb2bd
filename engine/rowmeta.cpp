#include "rowmeta.h"

#include <cstring>

namespace zv {

namespace {

int64_t read_or_absent(const IdMap& map, int64_t id, uint64_t h) {
  const int64_t* v = map.find(id, h);
  return v ? *v : -1;
}

// Visible base rows whose copy by row equals `value`, 8 rows a step. With
// `masked` set, the base's visibility bits mask each step, so one pass over
// the whole base replaces many short runs between hidden rows.
int64_t match_base_rows(const IndexRecord& rec, const int64_t* by_row, int64_t value,
                        int64_t first, int64_t end, bool masked, int64_t* out_ids) {
  // Locals: the stores to out_ids could otherwise alias all of these.
  const int64_t* ids = rec.base.ids();
  const uint64_t* visible = rec.writes.base_visible();
  const int64_t v = value;
  int64_t* out = out_ids;
  int64_t r = first;
  for (; r + 8 <= end; r += 8) {
    uint32_t hits = 0;
    for (int i = 0; i < 8; ++i) hits |= static_cast<uint32_t>(by_row[r + i] == v) << i;
    // Steps start at multiples of 8 when masked, so they sit inside one word.
    if (masked) hits &= static_cast<uint32_t>(visible[r >> 6] >> (r & 63));
    for (; hits != 0; hits &= hits - 1) *out++ = ids[r + __builtin_ctz(hits)];
  }
  for (; r < end; ++r) {
    if (by_row[r] == v && (!masked || row_bit(visible, r))) *out++ = ids[r];
  }
  return out - out_ids;
}

}  // namespace

Filter resolve_filter(const IndexRecord& rec, int32_t kind, int64_t column, int64_t value) {
  Filter f;
  f.value = value;
  if (kind == kFilterAll) {
    f.all_pass = true;
  } else if (kind == kFilterPrimary) {
    f.map = &rec.meta.primary();
    f.by_row = rec.meta.primary_by_row();
  } else if (column < 0 || column >= rec.meta.column_count()) {
    f.none_pass = true;
  } else {
    f.map = &rec.meta.column(static_cast<int32_t>(column));
    f.by_row = rec.meta.column_by_row(static_cast<int32_t>(column));
  }
  return f;
}

bool row_matches(const IndexRecord& rec, int64_t id, int32_t kind, int64_t column, int64_t value) {
  if (kind == kFilterAll) return true;
  if (kind == kFilterPrimary) return read_or_absent(rec.meta.primary(), id, id_hash(rec, id)) == value;
  if (column < 0 || column >= rec.meta.column_count()) return false;
  return read_or_absent(rec.meta.column(static_cast<int32_t>(column)), id, id_hash(rec, id)) == value;
}

int64_t match_ids(const IndexRecord& rec, int32_t kind, int32_t column, int64_t value,
                  int64_t* out_ids) {
  const Filter f = resolve_filter(rec, kind, column, value);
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
  if (f.all_pass || (f.by_row == nullptr && f.value == -1)) {
    walk_visible_base(w, base, [&](int64_t first, int64_t c) { copy_ids(base.ids() + first, c); });
    return count;
  }
  if (f.by_row == nullptr) return count;
  const bool hidden_rows = w.base_visible_count() < base.count();
  if (hidden_rows && w.base_visible_count() * 2 >= base.count()) {
    return count + match_base_rows(rec, f.by_row, f.value, 0, base.count(), true, out_ids + count);
  }
  walk_visible_base(w, base, [&](int64_t first, int64_t c) {
    count += match_base_rows(rec, f.by_row, f.value, first, first + c, false, out_ids + count);
  });
  return count;
}

}  // namespace zv
