/*
 * Wraps the SQLite calls the extension makes so that each failure becomes an Error with SQLite's
 * result code and the connection's message. Stmt owns a prepared statement, Run binds, steps and
 * reads it, and exec runs a script. Blob keeps one incremental-BLOB handle and moves it between
 * rows of one table and column instead of opening a new one.
 */
#include "sql.h"

#include <climits>

namespace zvsql {

// Each embedded quote is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string quote_id(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// With a null connection or no message, the text after `what` is unknown error.
static std::string db_message(sqlite3* db, const char* what) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return std::string(what) + (m ? m : "unknown error");
}

void Stmt::prepare(sqlite3* db, const std::string& sql) {
  // Finalising first lets a Stmt be prepared again without leaking the old statement.
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  db_ = db;
  const int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt_, nullptr);
  if (rc != SQLITE_OK) throw Error(db_message(db, ""), rc);
}

void Run::check(int rc) {
  // Run keeps no connection, so the message comes from the statement's own handle.
  if (rc != SQLITE_OK) throw Error(db_message(sqlite3_db_handle(s_), ""), rc);
}

bool Run::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own error code and message (prepare_v3 statements
  // report them from step).
  throw Error(db_message(sqlite3_db_handle(s_), ""), rc);
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string m = err ? err : db_message(db, "");
    sqlite3_free(err);
    throw Error(m, rc);
  }
}

void Blob::open(sqlite3* db, const std::string& schema, const std::string& table, const char* column,
                int64_t rowid, bool write) {
  // A handle is reused only when connection, mode, table text and the column pointer all match.
  if (blob_ && db == db_ && write == write_ && column == column_ && table == table_) {
    if (rowid == rowid_) return;
    if (sqlite3_blob_reopen(blob_, rowid) == SQLITE_OK) {
      rowid_ = rowid;
      return;
    }
    // A failed reopen leaves the handle aborted: close it and report.
    close();
    throw Error(db_message(db, "blob: "), SQLITE_CORRUPT);
  }
  close();
  const int rc = sqlite3_blob_open(db, schema.c_str(), table.c_str(), column, rowid, write ? 1 : 0, &blob_);
  if (rc != SQLITE_OK) {
    std::string m = db_message(db, "blob: ");
    sqlite3_blob_close(blob_);
    blob_ = nullptr;
    // A plain SQLITE_ERROR, which blob_open gives for example for a missing row, is raised as
    // SQLITE_CORRUPT; other codes pass through.
    throw Error(m, rc == SQLITE_ERROR ? SQLITE_CORRUPT : rc);
  }
  // These are set only after a successful open, so later calls match only a live handle.
  db_ = db;
  rowid_ = rowid;
  write_ = write;
  table_ = table;
  column_ = column;
}

void Blob::close() {
  if (blob_) sqlite3_blob_close(blob_);
  blob_ = nullptr;
  rowid_ = -1;
}

void Blob::read(void* out, int64_t n, int64_t offset) const {
  // sqlite3_blob_read takes int sizes, so negative or larger values are refused before the
  // narrowing cast.
  if (n < 0 || n > INT_MAX || offset < 0 || offset > INT_MAX)
    throw Error("blob read out of range", SQLITE_CORRUPT);
  const int rc = sqlite3_blob_read(blob_, out, static_cast<int>(n), static_cast<int>(offset));
  if (rc != SQLITE_OK) throw Error(db_message(db_, "blob read: "), rc == SQLITE_ERROR ? SQLITE_CORRUPT : rc);
}

void Blob::write(const void* in, int64_t n, int64_t offset) const {
  if (n < 0 || n > INT_MAX || offset < 0 || offset > INT_MAX)
    throw Error("blob write out of range", SQLITE_CORRUPT);
  const int rc = sqlite3_blob_write(blob_, in, static_cast<int>(n), static_cast<int>(offset));
  if (rc != SQLITE_OK) throw Error(db_message(db_, "blob write: "), rc == SQLITE_ERROR ? SQLITE_CORRUPT : rc);
}

}  // namespace zvsql
