// One connection's in-memory index of a `zv` table: derived state, loaded
// from the shadow tables and kept in step with them.
//
// The index knows rows by label. A load lays the chunks' vectors end to end
// (read straight into one array), then the stored delta's rows, as the
// index's base, tombstones the dead slots and, when the table is trained,
// puts every row without an IVF list (the delta's) in its nearest list.
// Writes after the load go to the index's delta. Every row carries its
// rowid as the metadata primary value and its integer columns as metadata
// columns, so a search hit's label turns into a rowid with one lookup.
#pragma once

#include <cstdint>
#include <vector>

#include "storage.h"
#include "vector_value.h"
#include "zv_runtime.h"

namespace zvsql {

// The IVF entry's key in the index.
constexpr uint64_t kIvfKey = 1;

struct Filter {
  int column;
  int64_t value;
};

struct Hit {
  int64_t rowid;
  int64_t label;
  float score;
};

class LiveIndex {
 public:
  LiveIndex(int stored_dim, int columns);
  ~LiveIndex();
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;

  // Loads what `s` holds as this connection sees it, stored in `form`.
  // `centroids` (nlist * stored_dim floats, possibly none) is the table's
  // trained IVF entry.
  void load(Storage& s, const std::vector<float>& centroids, const Form& form);
  // The l2 scale of the rows this index holds.
  int scale_log2() const { return scale_log2_; }

  // Writes, n rows each: vectors in stored form, meta `columns` per row.
  void upsert(const int64_t* labels, const int64_t* rowids, const float* vectors, const int64_t* meta,
              int64_t n);
  void remove(const int64_t* labels, int64_t n);
  void set_meta(const int64_t* labels, const int64_t* rowids, const int64_t* meta, int64_t n);

  int64_t base_rows() const { return base_rows_; }
  int64_t delta_rows() const { return zv_index_delta_count(index_); }
  int64_t visible_rows() const { return zv_index_visible_count(index_); }
  bool has_ivf() const { return nlist_ > 0; }
  int nlist() const { return nlist_; }
  // Bytes the index holds, as the header's memory notes count them (an
  // estimate: the maps' slack is not counted).
  int64_t memory_estimate() const;

  // The k nearest rows to `query` (stored form) that pass every filter,
  // best first. nprobe > 0 with an IVF entry: the approximate search over
  // what is visible now; otherwise exact.
  std::vector<Hit> search(const float* query, int k, int nprobe, const std::vector<Filter>& filters) const;

 private:
  std::vector<Hit> finish(const int64_t* labels, const float* scores, int m) const;

  zv_index* index_ = nullptr;
  int stored_dim_, columns_;
  int64_t base_rows_ = 0;
  int nlist_ = 0;
  int scale_log2_ = 0;
};

}  // namespace zvsql
