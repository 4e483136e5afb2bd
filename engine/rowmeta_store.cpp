#include "rowmeta_store.h"

#include <algorithm>
#include <cstring>

#include "tuning.h"
#include "walk_ahead.h"

namespace zv {

namespace {

int64_t read_or_absent(const IdMap& map, int64_t id, uint64_t h) {
  const int64_t* v = map.find(id, h);
  return v ? *v : -1;
}

RowValue* find_entry(RowValue* entries, int64_t count, int64_t row) {
  RowValue* p = std::lower_bound(entries, entries + count, row,
                                 [](const RowValue& e, int64_t r) { return e.row < r; });
  return p != entries + count && p->row == row ? p : nullptr;
}

}  // namespace

void RowCopy::release() {
  dense_.release();
  entries_.release();
  count_ = 0;
}

int64_t RowCopy::sparse_limit(int64_t rows) { return rows / kRowMetaSparseShare; }

void RowCopy::make_dense(int64_t rows) {
  dense_.reset_bytes(rows, 0xff);
  for (int64_t i = 0; i < count_; ++i) dense_[entries_[i].row] = entries_[i].value;
  entries_.release();
  count_ = 0;
}

void RowCopy::reserve_entries(int64_t count) {
  if (count <= entries_.size()) return;
  OwnedArray<RowValue> grown;
  grown.reset(std::max(count, entries_.size() * 2));
  if (count_ > 0) {
    std::memcpy(grown.data(), entries_.data(), static_cast<std::size_t>(count_) * sizeof(RowValue));
  }
  entries_.swap(grown);
}

void RowCopy::write(const Base& base, const int64_t* rows, const int64_t* values, int64_t stride,
                    int32_t n, OwnedArray<Update>& scratch) {
  // The rows this write reaches, and those it gives a value other than -1.
  int64_t reached = 0;
  int64_t with_value = 0;
  for (int32_t i = 0; i < n && dense_.empty(); ++i) {
    const int64_t v = values[i * stride];
    for (int64_t r = rows[i]; r >= 0; r = base.prev_row_of_same_id(r)) {
      ++reached;
      with_value += v != -1;
    }
  }
  const int64_t limit = sparse_limit(base.count());
  // A write that alone passes the limit goes dense without sorting.
  if (with_value > limit) make_dense(base.count());
  if (!dense_.empty()) {
    for (int32_t i = 0; i < n; ++i) {
      const int64_t v = values[i * stride];
      for (int64_t r = rows[i]; r >= 0; r = base.prev_row_of_same_id(r)) dense_[r] = v;
    }
    return;
  }
  // Only -1 over rows not held: nothing changes (absent reads -1).
  if (with_value == 0 && count_ == 0) return;
  if (scratch.size() < reached) scratch.reset(reached);
  Update* up = scratch.data();
  int64_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t v = values[i * stride];
    for (int64_t r = rows[i]; r >= 0; r = base.prev_row_of_same_id(r)) up[m++] = Update{r, i, v};
  }
  std::sort(up, up + m, [](const Update& a, const Update& b) {
    return a.row != b.row ? a.row < b.row : a.order < b.order;
  });
  // The last write of each row wins: held rows take it in place, rows not
  // held are kept (ascending) for the merge when they get a value.
  int64_t fresh = 0;
  for (int64_t k = 0; k < m; ++k) {
    if (k + 1 < m && up[k + 1].row == up[k].row) continue;
    if (RowValue* held = find_entry(entries_.data(), count_, up[k].row)) {
      held->value = up[k].value;
    } else if (up[k].value != -1) {
      up[fresh++] = up[k];
    }
  }
  if (fresh == 0) return;
  if (count_ + fresh > limit) {
    make_dense(base.count());
    for (int64_t k = 0; k < fresh; ++k) dense_[up[k].row] = up[k].value;
    return;
  }
  reserve_entries(count_ + fresh);
  // Merged from the top down, in place: entries below the lowest new row
  // do not move.
  RowValue* e = entries_.data();
  int64_t i = count_ - 1;
  int64_t w = count_ + fresh - 1;
  for (int64_t j = fresh - 1; j >= 0; --w) {
    if (i >= 0 && e[i].row > up[j].row) {
      e[w] = e[i--];
    } else {
      e[w] = RowValue{up[j].row, up[j].value};
      --j;
    }
  }
  count_ += fresh;
}

void RowCopy::rebuild(const Base& base, const IdMap& map) {
  release();
  const int64_t rows = base.count();
  if (rows <= 0 || map.size() == 0) return;
  const int64_t limit = sparse_limit(rows);
  const IdLookup lookup = base.lookup();
  const bool direct = lookup.direct();
  const uint64_t seed = map.seed();
  // Over the map's keys, not the base's rows: the cost follows what the map
  // holds, so many nearly empty columns rebuild in proportion to their values.
  map.for_each([&](int64_t id, int64_t value) {
    if (value == -1) return;
    const int64_t last = lookup.row_of(id, direct ? 0 : IdMap::hash(id, seed));
    for (int64_t r = last; r >= 0; r = base.prev_row_of_same_id(r)) {
      if (dense_.empty() && count_ == limit) make_dense(rows);
      if (!dense_.empty()) {
        dense_[r] = value;
        continue;
      }
      reserve_entries(count_ + 1);
      entries_[count_++] = RowValue{r, value};
    }
  });
  std::sort(entries_.data(), entries_.data() + count_,
            [](const RowValue& a, const RowValue& b) { return a.row < b.row; });
}

int32_t RowMeta::set(const Base& base, const int64_t* ids, const int64_t* primary_values,
                     const int64_t* column_values, int32_t column_count, int32_t n) {
  if (column_count < columns_.size()) return -1;
  const int64_t added = int64_t{column_count} - columns_.size();
  if (added > 0) {
    columns_.reserve_more(added);
    columns_by_row_.reserve_more(added);
    while (columns_.size() < column_count) {
      columns_.emplace_back().set_seed(seed_);
      columns_by_row_.emplace_back();
    }
  }
  if (n <= 0) return 0;
  primary_.reserve_for_batch(n);
  for (int32_t j = 0; j < column_count; ++j) columns_[j].reserve_for_batch(n);
  const IdLookup lookup = base.lookup();
  const bool has_rows = base.count() > 0;
  OwnedArray<int64_t> rows;  // the last base row of each id, -1 for none
  if (has_rows) rows.reset(n);
  auto start = [&](int64_t i) {
    const int64_t id = ids[i];
    const uint64_t h = IdMap::hash(id, seed_);
    primary_.prefetch(id, h);
    for (int32_t j = 0; j < column_count; ++j) columns_[j].prefetch(id, h);
    if (has_rows && lookup.direct()) lookup.prefetch(id, h);
    return h;
  };
  walk_ahead(n, start, [&](int64_t i, uint64_t h) {
    const int64_t id = ids[i];
    const int64_t* values = column_values + i * column_count;
    primary_.assign(id, h, primary_values[i]);
    for (int32_t j = 0; j < column_count; ++j) columns_[j].assign(id, h, values[j]);
    if (has_rows) rows[i] = lookup.row_of(id, h);
  });
  if (!has_rows) return 0;
  OwnedArray<RowCopy::Update> scratch;
  primary_by_row_.write(base, rows.data(), primary_values, 1, n, scratch);
  for (int32_t j = 0; j < column_count; ++j) {
    columns_by_row_[j].write(base, rows.data(), column_values + j, column_count, n, scratch);
  }
  return 0;
}

// A base id's metadata is read from the copies by base row, which hold
// exactly what the maps hold for it: one id table entry replaces the 1 + m
// map lookups. Other ids (and every id when the lookup hashes) use the maps.
int32_t RowMeta::export_values(const Base& base, const int64_t* ids, int32_t n,
                               int64_t* out_primary, int64_t* out_columns) const {
  const int32_t m = column_count();
  // Locals: the stores to the outputs could otherwise alias all of these.
  const IdLookup lookup = base.lookup();
  const bool by_row = lookup.direct();
  const RowCopy* primary_rows = &primary_by_row_;
  const RowCopy* column_rows = columns_by_row_.data();
  auto start = [&](int64_t i) {
    const int64_t id = ids[i];
    const uint64_t h = IdMap::hash(id, seed_);
    if (by_row && id >= 0 && id <= lookup.max_id()) {
      lookup.prefetch(id, h);
      return h;
    }
    primary_.prefetch(id, h);
    for (int32_t j = 0; j < m; ++j) columns_[j].prefetch(id, h);
    return h;
  };
  walk_ahead(n, start, [&](int64_t i, uint64_t h) {
    const int64_t id = ids[i];
    int64_t* columns = out_columns + i * m;
    const int64_t row = by_row ? lookup.row_of(id, h) : -1;
    if (row >= 0) {
      out_primary[i] = primary_rows->read(row);
      for (int32_t j = 0; j < m; ++j) columns[j] = column_rows[j].read(row);
      return;
    }
    out_primary[i] = read_or_absent(primary_, id, h);
    for (int32_t j = 0; j < m; ++j) columns[j] = read_or_absent(columns_[j], id, h);
  });
  return m;
}

void RowMeta::refresh(const Base& base) {
  primary_by_row_.rebuild(base, primary_);
  for (int32_t j = 0; j < column_count(); ++j) columns_by_row_[j].rebuild(base, columns_[j]);
}

int64_t RowMeta::copy_bytes() const {
  int64_t bytes = primary_by_row_.bytes();
  for (int32_t j = 0; j < column_count(); ++j) bytes += columns_by_row_[j].bytes();
  return bytes;
}

}  // namespace zv
