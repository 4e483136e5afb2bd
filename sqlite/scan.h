// A full scan of a `zv` table in storage order: chunk by chunk (each read
// whole, once), then the delta; rowid order is not promised. Reading row by
// row would walk a chunk's overflow pages for every row.
#pragma once

#include <cstdint>
#include <vector>

#include "storage.h"
#include "table_spec.h"

namespace zvsql {

class TableScan {
 public:
  TableScan(Storage& s, const TableSpec& spec);
  ~TableScan();
  TableScan(const TableScan&) = delete;
  TableScan& operator=(const TableScan&) = delete;

  // Moves to the next live row; eof() once there is none.
  void next();
  bool eof() const { return phase_ == kDone; }
  int64_t rowid() const { return rowid_; }
  // The row's stored form (its first dim floats are the user's vector) and
  // integer columns.
  const float* vector() const { return vector_; }
  const int64_t* meta() const { return meta_; }

 private:
  enum Phase { kChunks, kDelta, kDone };
  bool next_chunk();

  Storage& s_;
  int sdim_, cols_;
  sqlite3_stmt* chunks_ = nullptr;
  sqlite3_stmt* delta_ = nullptr;
  Phase phase_ = kChunks;
  int64_t n_ = 0, at_ = 0;  // the current chunk's rows, and the next slot
  std::vector<unsigned char> head_;
  std::vector<float> vectors_;
  std::vector<int64_t> row_meta_;
  int64_t rowid_ = 0;
  const float* vector_ = nullptr;
  const int64_t* meta_ = nullptr;
};

}  // namespace zvsql
