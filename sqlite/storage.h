// The shadow tables of one `zv` table: the truth from which every
// connection's in-memory index is derived.
//
//   <t>_rows   (id INTEGER PRIMARY KEY, label, chunk, slot, s0, s1, ...)
//              one row per row of the table: its label (the id the index
//              knows it by), where its vector lives (chunk and slot, or NULL
//              for the delta) and its stored-only columns;
//   <t>_delta  (label INTEGER PRIMARY KEY, rowid, meta, vector)
//              rows written since the last compaction, a B-tree row each;
//   <t>_chunks (id INTEGER PRIMARY KEY, n, head, vectors)
//              the base: rows in large blobs, `vectors` holding n rows of
//              stored_dim float32 end to end, `head` their labels, rowids,
//              IVF lists, live flags and integer columns (see ChunkHead);
//   <t>_log    (seq INTEGER PRIMARY KEY, rowid, old_label, new_label)
//              one entry per write, which lets other connections catch up
//              from what changed; an entry with a NULL rowid tells them to
//              reload (labels or IVF lists changed);
//   <t>_config (key TEXT PRIMARY KEY, value)
//              the label offset, the default nprobe, IVF centroids, counters.
//
// Labels: a write that creates a row version takes label = seq +
// label_offset, so labels only grow and are never reused by committed
// writes; compaction moves rows between the delta and the chunks without
// changing their labels, so other connections need not know.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql.h"
#include "table_spec.h"

namespace zvsql {

// An integer column's NULL, as stored in the index: that value is refused
// as data.
constexpr int64_t kNullInteger = INT64_MIN;
// A row's list before it has one.
constexpr int32_t kNoList = -1;

// Byte layout of a chunk's head blob for n rows and c integer columns:
// labels (int64), rowids (int64), lists (int32), live flags (1 byte) and
// integer columns (int64, row-major), each array end to end.
struct ChunkHead {
  int64_t n, columns;
  int64_t labels() const { return 0; }
  int64_t rowids() const { return 8 * n; }
  int64_t lists() const { return 16 * n; }
  int64_t live() const { return 20 * n; }
  int64_t meta() const { return 21 * n; }
  int64_t bytes() const { return 21 * n + 8 * n * columns; }
};

// A copy of an SQL value, freed with its owner.
struct ValueFree {
  void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};
using OwnedValue = std::unique_ptr<sqlite3_value, ValueFree>;

// Where a row's vector lives.
struct RowLocation {
  int64_t label;
  int64_t chunk;  // -1: in the delta
  int64_t slot;
};

struct LogEntry {
  int64_t seq, rowid, old_label, new_label;  // -1 where NULL
  bool reload;
};

// A row as compaction and loading move it.
struct RowImage {
  int64_t label, rowid;
  int32_t list;
};

class Storage {
 public:
  Storage(sqlite3* db, std::string schema, std::string table, const TableSpec& spec);

  // Creates, drops or renames the shadow tables.
  static void create(sqlite3* db, const std::string& schema, const std::string& table, const TableSpec& spec);
  static void drop(sqlite3* db, const std::string& schema, const std::string& table);
  static void rename(sqlite3* db, const std::string& schema, const std::string& from, const std::string& to);
  // The shadow-table suffixes, for xShadowName.
  static bool is_shadow_suffix(const char* suffix);

  sqlite3* db() const { return db_; }
  // A shadow table's name, schema-qualified and quoted for SQL.
  std::string qualified(const char* suffix) const { return name(suffix); }
  const std::string& schema() const { return schema_; }
  const std::string& table() const { return table_; }
  // Rows per chunk for this table's row width.
  int64_t chunk_rows() const { return chunk_rows_; }

  // Configuration values.
  std::optional<int64_t> config_int(const char* key);
  void set_config_int(const char* key, int64_t v);
  std::vector<float> config_floats(const char* key);
  void set_config_floats(const char* key, const std::vector<float>& v);
  void delete_config(const char* key);

  // Rows.
  std::optional<RowLocation> find(int64_t rowid);
  std::optional<int64_t> max_rowid();
  // `stored` holds one value per stored-only column (may be NULL values).
  void insert_row(int64_t rowid, int64_t label, sqlite3_value* const* stored);
  void set_row_label(int64_t rowid, int64_t label);
  void set_row_location(int64_t rowid, int64_t label, int64_t chunk, int64_t slot);
  // Stored-only column `i` of a row: set, or a copy of its value (NULL
  // when there is no such row).
  void set_stored(int64_t rowid, int i, sqlite3_value* v);
  OwnedValue copy_stored(int64_t rowid, int i);
  void delete_row(int64_t rowid);
  // Stored-only column `i` of a row into the statement result `ctx`.
  void result_stored(int64_t rowid, int i, sqlite3_context* ctx);

  // The delta.
  void delta_insert(int64_t label, int64_t rowid, const int64_t* meta, const float* vector);
  void delta_delete(int64_t label);
  void delta_set_meta(int64_t label, const int64_t* meta);
  bool delta_read(int64_t label, float* vector, int64_t* meta);
  int64_t delta_count();
  void delta_clear();
  // Every delta row in label order: fn(label, rowid, meta, vector).
  template <class Fn>
  void for_each_delta(Fn&& fn);

  // The chunks.
  void chunk_read_vector(int64_t chunk, int64_t slot, float* out);
  void chunk_read_meta(int64_t chunk, int64_t slot, int64_t* meta);
  void chunk_set_meta(int64_t chunk, int64_t slot, const int64_t* meta);
  void chunk_set_dead(int64_t chunk, int64_t slot);
  // Appends a chunk of n rows; the arrays are those of ChunkHead, `vectors`
  // n * stored_dim floats. Returns its id.
  int64_t chunk_append(int64_t n, const int64_t* labels, const int64_t* rowids, const int32_t* lists,
                       const int64_t* meta, const float* vectors);
  void chunks_clear();
  int64_t chunk_total_rows();
  // Every chunk in id order: fn(id, n, head bytes, head size).
  template <class Fn>
  void for_each_chunk(Fn&& fn);
  // Reads chunk `id`'s vectors (n rows) to `out`.
  void chunk_read_vectors(int64_t id, int64_t n, float* out);

  // The log.
  int64_t log_max();
  int64_t log_min();
  int64_t log_count_since(int64_t seq);
  void log_append(int64_t seq, int64_t rowid, int64_t old_label, int64_t new_label);
  void log_append_reload(int64_t seq);
  std::vector<LogEntry> log_since(int64_t seq);
  void log_trim(int64_t below);

  // The database's data version (changes with any commit, own or other).
  uint32_t data_version();
  // The connection's memory-map limit for this table's database.
  int64_t mmap_size();
  void set_mmap_size(int64_t bytes);

  // Closes the blob handles (before a call into the extension returns).
  void close_blobs() {
    head_blob_.close();
    vector_blob_.close();
  }

 private:
  std::string name(const char* suffix) const;
  // `s`, prepared from make_sql() on first use.
  template <class F>
  Stmt& stmt(Stmt& s, F&& make_sql) {
    if (!s) s.prepare(db_, make_sql());
    return s;
  }

  sqlite3* db_;
  std::string schema_, table_;
  int stored_dim_, columns_, stored_columns_;
  int64_t chunk_rows_;
  Blob head_blob_, vector_blob_;
  Stmt config_get_, config_set_, config_del_;
  Stmt find_, max_rowid_, insert_row_, set_label_, set_location_, delete_row_;
  std::vector<Stmt> get_stored_, set_stored_;
  Stmt delta_insert_, delta_delete_, delta_set_meta_, delta_read_, delta_count_, delta_all_;
  Stmt chunk_append_, chunk_head_n_, chunk_total_, chunk_all_;
  Stmt log_max_, log_min_, log_count_, log_append_, log_since_;
};

template <class Fn>
void Storage::for_each_delta(Fn&& fn) {
  Run r(stmt(delta_all_,
             [&] { return "SELECT label, rowid, meta, vector FROM " + name("delta") + " ORDER BY label"; }));
  std::vector<int64_t> meta(static_cast<size_t>(columns_));
  while (r.step()) {
    if (r.bytes(3) != stored_dim_ * 4 || r.bytes(2) != columns_ * 8)
      throw Error("zv: " + table_ + "_delta: a row of the wrong size", SQLITE_CORRUPT);
    if (columns_) std::memcpy(meta.data(), r.blob(2), sizeof(int64_t) * meta.size());
    fn(r.int64(0), r.int64(1), meta.data(), static_cast<const float*>(r.blob(3)));
  }
}

template <class Fn>
void Storage::for_each_chunk(Fn&& fn) {
  Run r(stmt(chunk_all_, [&] { return "SELECT id, n, head FROM " + name("chunks") + " ORDER BY id"; }));
  while (r.step()) {
    const int64_t n = r.int64(1);
    const ChunkHead h{n, columns_};
    if (n < 0 || n > chunk_rows_ || r.bytes(2) != h.bytes())
      throw Error("zv: " + table_ + "_chunks: a chunk of the wrong size", SQLITE_CORRUPT);
    fn(r.int64(0), n, static_cast<const unsigned char*>(r.blob(2)));
  }
}

}  // namespace zvsql
