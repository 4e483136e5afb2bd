// The SQLite interface as the extension uses it: every call goes through the
// routine table the host hands to the entry point, so one build loads into
// any SQLite of a compatible version. Errors travel as exceptions inside the
// extension and become an SQLite result code and message at the module's
// boundary (vtab.cpp); nothing throws out of it.
#pragma once

#include <sqlite3ext.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

SQLITE_EXTENSION_INIT3

namespace zvsql {

// An error to report to the statement that called into the extension.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int code = SQLITE_ERROR)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// `name` as an SQL identifier in double quotes, quotes doubled.
std::string quote_id(std::string_view name);

// A prepared statement, finalised with its owner. Every run ends with a
// reset (Run's destructor), so no statement keeps a read lock or holds the
// connection's transaction open between calls.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, const std::string& sql) { prepare(db, sql); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_) {}
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(stmt_, o.stmt_);
    db_ = o.db_;
    return *this;
  }

  void prepare(sqlite3* db, const std::string& sql);
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// One run of a statement: binds (1-based, as SQLite numbers them), steps,
// reads columns, and resets the statement when it goes out of scope.
class Run {
 public:
  explicit Run(Stmt& s) : s_(s.get()) {}
  ~Run() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Run& bind(int i, int64_t v) {
    check(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  Run& bind_null(int i) {
    check(sqlite3_bind_null(s_, i));
    return *this;
  }
  // The bytes must stay valid until the run ends.
  Run& bind_blob(int i, const void* p, int64_t n) {
    check(sqlite3_bind_blob64(s_, i, p, static_cast<sqlite3_uint64>(n), SQLITE_STATIC));
    return *this;
  }
  Run& bind_zeroblob(int i, int64_t n) {
    check(sqlite3_bind_zeroblob64(s_, i, static_cast<sqlite3_uint64>(n)));
    return *this;
  }
  // A null pointer binds NULL.
  Run& bind_value(int i, sqlite3_value* v) {
    check(v ? sqlite3_bind_value(s_, i, v) : sqlite3_bind_null(s_, i));
    return *this;
  }
  Run& bind_text(int i, std::string_view t) {
    check(sqlite3_bind_text64(s_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }

  // True while a row is ready; false when done. Throws on an error.
  bool step();
  // Runs to the end, for statements that return nothing.
  void exec() {
    while (step()) {
    }
  }

  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  const void* blob(int col) const { return sqlite3_column_blob(s_, col); }
  int bytes(int col) const { return sqlite3_column_bytes(s_, col); }
  sqlite3_value* value(int col) const { return sqlite3_column_value(s_, col); }
  std::string text(int col) const {
    const unsigned char* t = sqlite3_column_text(s_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(bytes(col))) : std::string();
  }

 private:
  void check(int rc);
  sqlite3_stmt* s_;
};

// Runs SQL without results (several statements allowed).
void exec(sqlite3* db, const std::string& sql);

// An incremental-BLOB handle, closed with its owner. Handles are opened and
// closed within one call into the extension: an open handle is a running
// statement, which would keep a read transaction open.
class Blob {
 public:
  Blob() = default;
  ~Blob() { close(); }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;

  // Opens column `column` of row `rowid` in `schema`.`table`, or moves an
  // open handle on that column to another row.
  void open(sqlite3* db, const std::string& schema, const std::string& table, const char* column,
            int64_t rowid, bool write);
  void close();
  bool is_open() const { return blob_ != nullptr; }
  int64_t rowid() const { return rowid_; }
  int64_t size() const { return sqlite3_blob_bytes(blob_); }
  void read(void* out, int64_t n, int64_t offset) const;
  void write(const void* in, int64_t n, int64_t offset) const;

 private:
  sqlite3_blob* blob_ = nullptr;
  sqlite3* db_ = nullptr;
  int64_t rowid_ = -1;
  bool write_ = false;
  std::string table_;
  const char* column_ = nullptr;
};

}  // namespace zvsql
