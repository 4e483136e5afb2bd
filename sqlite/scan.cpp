/*
 * Walks a zv table's live rows: two prepared statements read the chunks in id order and the delta
 * in label order, and next advances a three-phase cursor over them. Each chunk is read once into
 * head_ and vectors_; the accessors point into these buffers, or into the delta statement's
 * current row, until the next call.
 */
#include "scan.h"

#include <cstring>

namespace zvsql {

namespace {

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr); rc != SQLITE_OK)
    throw Error(std::string("zv: ") + sqlite3_errmsg(db), rc);
  return s;
}

// Steps `s`: true on a row, false at the end; throws on an error.
bool step(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw Error(std::string("zv: ") + sqlite3_errmsg(sqlite3_db_handle(s)), rc);
}

}  // namespace

TableScan::TableScan(Storage& s, const TableSpec& spec)
    : s_(s), sdim_(spec.stored_dim()), cols_(spec.integer_count()), row_meta_(static_cast<size_t>(cols_)) {
  chunks_ = prepare(s.db(), "SELECT id, n, head FROM " + s.qualified("chunks") + " ORDER BY id");
  delta_ = prepare(s.db(), "SELECT rowid, meta, vector FROM " + s.qualified("delta") + " ORDER BY label");
  // Positions on the first live row, so eof() is meaningful right after construction.
  next();
}

TableScan::~TableScan() {
  sqlite3_finalize(chunks_);
  sqlite3_finalize(delta_);
}

bool TableScan::next_chunk() {
  if (!step(chunks_)) return false;
  n_ = sqlite3_column_int64(chunks_, 1);
  const ChunkHead h{n_, cols_};
  // A row count outside 0..chunk_rows or a head of unexpected size is reported as corruption
  // before anything is copied.
  if (n_ < 0 || n_ > s_.chunk_rows() || sqlite3_column_bytes(chunks_, 2) != h.bytes())
    throw Error("zv: " + s_.table() + "_chunks: a chunk of the wrong size", SQLITE_CORRUPT);
  const auto* head = static_cast<const unsigned char*>(sqlite3_column_blob(chunks_, 2));
  // The head is copied because the blob pointer is only good until the statement steps again.
  head_.assign(head, head + h.bytes());
  vectors_.resize(static_cast<size_t>(n_ * sdim_));
  s_.chunk_read_vectors(sqlite3_column_int64(chunks_, 0), n_, vectors_.data());
  at_ = 0;
  return true;
}

void TableScan::next() {
  while (phase_ == kChunks) {
    const ChunkHead h{n_, cols_};
    for (; at_ < n_; ++at_) {
      if (!head_[static_cast<size_t>(h.live() + at_)]) continue;
      std::memcpy(&rowid_, &head_[static_cast<size_t>(h.rowids() + 8 * at_)], 8);
      vector_ = &vectors_[static_cast<size_t>(at_ * sdim_)];
      if (cols_)
        std::memcpy(row_meta_.data(), &head_[static_cast<size_t>(h.meta() + 8 * at_ * cols_)],
                    8 * static_cast<size_t>(cols_));
      meta_ = row_meta_.data();
      // at_ moves past the row before returning so the next call resumes at the following slot; n_
      // starts at 0, so the first call goes straight to next_chunk.
      ++at_;
      return;
    }
    if (!next_chunk()) phase_ = kDelta;
  }
  if (phase_ == kDelta) {
    if (!step(delta_)) {
      phase_ = kDone;
      return;
    }
    if (sqlite3_column_bytes(delta_, 2) != sdim_ * 4 || sqlite3_column_bytes(delta_, 1) != cols_ * 8)
      throw Error("zv: " + s_.table() + "_delta: a row of the wrong size", SQLITE_CORRUPT);
    rowid_ = sqlite3_column_int64(delta_, 0);
    // vector_ points into the statement's blob and is valid only until the next step.
    vector_ = static_cast<const float*>(sqlite3_column_blob(delta_, 2));
    if (cols_) std::memcpy(row_meta_.data(), sqlite3_column_blob(delta_, 1), 8 * static_cast<size_t>(cols_));
    meta_ = row_meta_.data();
  }
}

}  // namespace zvsql
