// The metadata store: per-id integer metadata (a primary value and any
// number of columns), one map per column keyed by id, plus copies of the
// metadata by base row, so that filters test base rows without hashing.
// The copies are this part's derived state: refresh() rebuilds them after a
// build, set() keeps them current. Values are never removed.
//
// A copy costs what it holds (see RowCopy): nothing while no base row of the
// map has a value other than -1, sorted row/value pairs while few have one,
// one value per base row past kRowMetaSparseShare. A write that gives one
// base id values in many columns thus adds a pair per column, not a base's
// worth of -1 per column.
//
// This part reads the base (to place values by row) and never changes it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base.h"
#include "grow_list.h"
#include "id_map.h"
#include "owned_array.h"

namespace zv {

struct RowValue {
  int64_t row;
  int64_t value;
};

// One map's copy by base row, in one of three layouts:
//   empty   every row reads -1;
//   sparse  entries(): rows ascending, each with its value (-1 included,
//           once a stored row is written -1); rows not listed read -1;
//   dense   dense(): one value per base row.
// Once dense, a copy stays dense until the next build.
class RowCopy {
 public:
  RowCopy() = default;
  RowCopy(RowCopy&&) noexcept = default;

  const int64_t* dense() const { return dense_.data(); }  // nullptr unless dense
  const RowValue* entries() const { return entries_.data(); }
  int64_t entry_count() const { return count_; }
  // The value of base row `row`, -1 where absent.
  int64_t read(int64_t row) const {
    if (!dense_.empty()) return dense_[row];
    const RowValue* e = std::lower_bound(entries_.data(), entries_.data() + count_, row,
                                         [](const RowValue& a, int64_t r) { return a.row < r; });
    return e != entries_.data() + count_ && e->row == row ? e->value : -1;
  }
  // Bytes of storage held.
  int64_t bytes() const {
    return dense_.size() * int64_t{sizeof(int64_t)} + entries_.size() * int64_t{sizeof(RowValue)};
  }

 private:
  friend class RowMeta;
  void release();
  // Rows allowed in the sparse layout for a base of `rows` rows.
  static int64_t sparse_limit(int64_t rows);
  void make_dense(int64_t rows);
  // Ensures room for `count` entries, keeping those held.
  void reserve_entries(int64_t count);
  // Stores the values of one write (values[i * stride] for the id whose
  // last base row is rows[i], -1 for none), after the map took them.
  struct Update {
    int64_t row;
    int64_t order;
    int64_t value;
  };
  void write(const Base& base, const int64_t* rows, const int64_t* values, int64_t stride,
             int32_t n, OwnedArray<Update>& scratch);
  void rebuild(const Base& base, const IdMap& map);

  OwnedArray<int64_t> dense_;
  OwnedArray<RowValue> entries_;  // the first count_ are held
  int64_t count_ = 0;
};

class RowMeta {
 public:
  // `seed` is the id hash seed of the record (see id_map.h).
  explicit RowMeta(uint64_t seed) : seed_(seed) { primary_.set_seed(seed); }

  // Widens to column_count columns, then stores n ids' values (column j of
  // ids[i] at column_values[i * column_count + j]). -1, changing nothing,
  // when column_count is below the current count.
  int32_t set(const Base& base, const int64_t* ids, const int64_t* primary_values,
              const int64_t* column_values, int32_t column_count, int32_t n);
  // Reads n ids' values (-1 where absent); returns the column count.
  int32_t export_values(const Base& base, const int64_t* ids, int32_t n, int64_t* out_primary,
                        int64_t* out_columns) const;

  // Rebuilds the copies by base row against a base just loaded.
  void refresh(const Base& base);

  int32_t column_count() const { return static_cast<int32_t>(columns_.size()); }
  // The maps by id: primary() and column(j) for 0 <= j < column_count().
  const IdMap& primary() const { return primary_; }
  const IdMap& column(int32_t j) const { return columns_[j]; }
  // The copies by base row.
  const RowCopy& primary_copy() const { return primary_by_row_; }
  const RowCopy& column_copy(int32_t j) const { return columns_by_row_[j]; }
  // Bytes held by all copies by base row.
  int64_t copy_bytes() const;

 private:
  uint64_t seed_;
  IdMap primary_;
  GrowList<IdMap> columns_;
  RowCopy primary_by_row_;
  GrowList<RowCopy> columns_by_row_;  // one per column
};

}  // namespace zv
