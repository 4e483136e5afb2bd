/*
 * Stores one table's data in five shadow tables. Static functions create, drop and rename those
 * tables, and a Storage object reads and writes them through statements that it prepares on first
 * use and then keeps. Each Run resets its statement when it goes out of scope. Two Blob members
 * hold incremental handles on a chunk's head and vectors, and chunks_clear closes them before it
 * deletes. A rows entry points by label, chunk and slot either at a delta row or at a slot in a
 * chunk, and the log numbers writes by seq.
 */
#include "storage.h"

#include <algorithm>
#include <cstring>

namespace zvsql {

namespace {

// A chunk's vectors blob is about this large: big enough that a base of a
// million rows is a few thousand blobs read straight into memory, small
// enough that reading one row walks few overflow pages.
constexpr int64_t kChunkTargetBytes = int64_t{1} << 20;

// drop, rename and is_shadow_suffix iterate this list, while create names each table itself, so a
// new table must be added in both places.
const char* const kSuffixes[] = {"rows", "delta", "chunks", "log", "config"};

int64_t default_chunk_rows(int stored_dim) {
  const int64_t row = int64_t{stored_dim} * 4;
  // Doubles from 16 while the next size still fits in the target, up to 4096: for stored_dim 128 a
  // row is 512 bytes, 2048 rows make exactly 1 MiB and 4096 would not fit, so the result is 2048;
  // a very wide row stays at 16 even above the target.
  int64_t n = 16;
  while (n * 2 * row <= kChunkTargetBytes && n < 4096) n *= 2;
  return n;
}

}  // namespace

std::string Storage::name(const char* suffix) const {
  // Schema and suffixed table are quoted separately: schema main, table t, suffix rows gives
  // "main"."t_rows".
  return quote_id(schema_) + "." + quote_id(table_ + "_" + suffix);
}

bool Storage::is_shadow_suffix(const char* suffix) {
  for (const char* s : kSuffixes)
    if (sqlite3_stricmp(s, suffix) == 0) return true;
  return false;
}

void Storage::create(sqlite3* db, const std::string& schema, const std::string& table,
                     const TableSpec& spec) {
  const std::string p = quote_id(schema) + ".";
  auto n = [&](const char* s) { return p + quote_id(table + "_" + s); };
  std::string stored_cols;
  for (size_t i = 0; i < spec.stored.size(); ++i) stored_cols += ", s" + std::to_string(i);
  // The table's identity: a connection keeps its index across reconnects
  // only for the same table, not one recreated under its name.
  int64_t uid = 0;
  while (uid == 0) sqlite3_randomness(sizeof uid, &uid);
  // This column order is what insert_row's positional VALUES relies on: id, label, chunk, slot,
  // then s0, s1 and so on.
  const std::string rows_cols =
      "(id INTEGER PRIMARY KEY, label INTEGER NOT NULL, chunk INTEGER, slot INTEGER";
  // Fixed at creation and stored in config; the constructor reads it back and never recomputes it.
  const std::string chunk_rows = std::to_string(default_chunk_rows(spec.stored_dim()));
  std::string sql;
  sql += "CREATE TABLE " + n("rows") + rows_cols + stored_cols + ");";
  sql += "CREATE TABLE " + n("delta") + "(label INTEGER PRIMARY KEY, rowid INTEGER NOT NULL, ";
  sql += "meta BLOB NOT NULL, vector BLOB NOT NULL);";
  sql += "CREATE TABLE " + n("chunks") + "(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, ";
  sql += "head BLOB NOT NULL, vectors BLOB NOT NULL);";
  sql += "CREATE TABLE " + n("log") + "(seq INTEGER PRIMARY KEY, rowid INTEGER, old_label INTEGER, ";
  sql += "new_label INTEGER);";
  sql += "CREATE TABLE " + n("config") + "(key TEXT PRIMARY KEY, value);";
  sql += "INSERT INTO " + n("config") + " VALUES ('format', 1), ('label_offset', 0), ('chunk_rows', ";
  sql += chunk_rows + "), ('uid', " + std::to_string(uid) + ");";
  // The log's first entry: seq never restarts below it.
  sql += "INSERT INTO " + n("log") + " VALUES (0, NULL, NULL, NULL);";
  // sqlite3_exec runs the statements in order and stops at the first one that fails.
  exec(db, sql);
}

void Storage::drop(sqlite3* db, const std::string& schema, const std::string& table) {
  std::string sql;
  for (const char* s : kSuffixes)
    sql += "DROP TABLE IF EXISTS " + quote_id(schema) + "." + quote_id(table + "_" + s) + ";";
  exec(db, sql);
}

void Storage::rename(sqlite3* db, const std::string& schema, const std::string& from, const std::string& to) {
  std::string sql;
  for (const char* s : kSuffixes)
    sql += "ALTER TABLE " + quote_id(schema) + "." + quote_id(from + "_" + s) + " RENAME TO " +
           quote_id(to + "_" + s) + ";";
  // RENAME TO takes an unqualified name, so the renamed table stays in the same schema.
  exec(db, sql);
}

Storage::Storage(sqlite3* db, std::string schema, std::string table, const TableSpec& spec)
    : db_(db),
      schema_(std::move(schema)),
      table_(std::move(table)),
      stored_dim_(spec.stored_dim()),
      columns_(spec.integer_count()),
      stored_columns_(static_cast<int>(spec.stored.size())),
      get_stored_(spec.stored.size()),
      set_stored_(spec.stored.size()) {
  // A missing key yields nullopt, which also fails the comparison with 1.
  const std::optional<int64_t> format = config_int("format");
  if (format != 1) throw Error("zv: " + table_ + ": shadow tables of an unknown format", SQLITE_CORRUPT);
  // A missing key becomes 0, so it fails the range check below.
  chunk_rows_ = config_int("chunk_rows").value_or(0);
  if (chunk_rows_ < 1 || chunk_rows_ > 65536)
    throw Error("zv: " + table_ + ": bad chunk_rows in " + table_ + "_config", SQLITE_CORRUPT);
}

// ---------------------------------------------------------------------------
// Configuration

std::optional<int64_t> Storage::config_int(const char* key) {
  // config_floats builds the same SQL, so both functions share config_get_, prepared by whichever
  // runs first.
  Run r(stmt(config_get_, [&] { return "SELECT value FROM " + name("config") + " WHERE key = ?"; }));
  r.bind_text(1, key);
  // A missing key and a NULL value both give nullopt.
  if (!r.step() || r.is_null(0)) return std::nullopt;
  return r.int64(0);
}

void Storage::set_config_int(const char* key, int64_t v) {
  // key is the primary key, so OR REPLACE overwrites an existing entry; set_config_floats shares
  // this statement.
  Run r(stmt(config_set_, [&] { return "INSERT OR REPLACE INTO " + name("config") + " VALUES (?, ?)"; }));
  r.bind_text(1, key).bind(2, v).exec();
}

std::vector<float> Storage::config_floats(const char* key) {
  Run r(stmt(config_get_, [&] { return "SELECT value FROM " + name("config") + " WHERE key = ?"; }));
  r.bind_text(1, key);
  std::vector<float> out;
  if (r.step() && !r.is_null(0)) {
    // The value holds float32s end to end: 12 bytes give 3 floats, 10 bytes are refused.
    if (r.bytes(0) % 4) throw Error("zv: " + table_ + "_config: bad " + key, SQLITE_CORRUPT);
    out.resize(static_cast<size_t>(r.bytes(0) / 4));
    // memcpy copies without assuming that the blob is aligned for float.
    if (!out.empty()) std::memcpy(out.data(), r.blob(0), out.size() * 4);
  }
  return out;
}

void Storage::set_config_floats(const char* key, const std::vector<float>& v) {
  Run r(stmt(config_set_, [&] { return "INSERT OR REPLACE INTO " + name("config") + " VALUES (?, ?)"; }));
  r.bind_text(1, key);
  // An empty vector may have a null data pointer, which bind_blob would store as NULL; a
  // zero-length zeroblob stores an empty blob, which config_floats reads back as empty.
  if (v.empty())
    r.bind_zeroblob(2, 0);
  else
    r.bind_blob(2, v.data(), static_cast<int64_t>(v.size() * 4));
  r.exec();
}

void Storage::delete_config(const char* key) {
  Run r(stmt(config_del_, [&] { return "DELETE FROM " + name("config") + " WHERE key = ?"; }));
  r.bind_text(1, key).exec();
}

// ---------------------------------------------------------------------------
// Rows

std::optional<RowLocation> Storage::find(int64_t rowid) {
  Run r(stmt(find_, [&] { return "SELECT label, chunk, slot FROM " + name("rows") + " WHERE id = ?"; }));
  r.bind(1, rowid);
  if (!r.step()) return std::nullopt;
  // NULL chunk and slot become -1, meaning that the vector is in the delta.
  return RowLocation{r.int64(0), r.is_null(1) ? -1 : r.int64(1), r.is_null(2) ? -1 : r.int64(2)};
}

std::optional<int64_t> Storage::max_rowid() {
  Run r(stmt(max_rowid_, [&] { return "SELECT max(id) FROM " + name("rows"); }));
  // max(id) on an empty table returns one NULL row, hence nullopt.
  if (!r.step() || r.is_null(0)) return std::nullopt;
  return r.int64(0);
}

void Storage::insert_row(int64_t rowid, int64_t label, sqlite3_value* const* stored) {
  Run r(stmt(insert_row_, [&] {
    // New rows start with NULL chunk and slot, so find reports them as in the delta.
    std::string sql = "INSERT INTO " + name("rows") + " VALUES (?, ?, NULL, NULL";
    for (int i = 0; i < stored_columns_; ++i) sql += ", ?";
    return sql + ")";
  }));
  r.bind(1, rowid).bind(2, label);
  // A null pointer in `stored` binds NULL through bind_value.
  for (int i = 0; i < stored_columns_; ++i) r.bind_value(3 + i, stored[i]);
  r.exec();
}

// Chunk -1 clears chunk and slot to NULL, which points the row at the delta.
void Storage::set_row_label(int64_t rowid, int64_t label) { set_row_location(rowid, label, -1, -1); }

void Storage::set_row_location(int64_t rowid, int64_t label, int64_t chunk, int64_t slot) {
  Run r(stmt(set_location_,
             [&] { return "UPDATE " + name("rows") + " SET label = ?, chunk = ?, slot = ? WHERE id = ?"; }));
  r.bind(1, label);
  // With no chunk, slot is ignored and both columns become NULL.
  if (chunk < 0)
    r.bind_null(2).bind_null(3);
  else
    r.bind(2, chunk).bind(3, slot);
  r.bind(4, rowid).exec();
}

void Storage::set_stored(int64_t rowid, int i, sqlite3_value* v) {
  // The column name is part of the SQL, so each stored column has its own cached statement; i must
  // be below the stored-column count the vectors were sized to.
  Stmt& s = set_stored_[static_cast<size_t>(i)];
  Run r(
      stmt(s, [&] { return "UPDATE " + name("rows") + " SET s" + std::to_string(i) + " = ? WHERE id = ?"; }));
  r.bind_value(1, v).bind(2, rowid).exec();
}

OwnedValue Storage::copy_stored(int64_t rowid, int i) {
  Stmt& s = get_stored_[static_cast<size_t>(i)];
  Run r(stmt(s, [&] { return "SELECT s" + std::to_string(i) + " FROM " + name("rows") + " WHERE id = ?"; }));
  r.bind(1, rowid);
  if (!r.step()) return nullptr;
  // The copy outlives the Run's reset, which would invalidate r.value(0).
  OwnedValue v(sqlite3_value_dup(r.value(0)));
  if (!v) throw Error("zv: out of memory", SQLITE_NOMEM);
  return v;
}

void Storage::delete_row(int64_t rowid) {
  Run r(stmt(delete_row_, [&] { return "DELETE FROM " + name("rows") + " WHERE id = ?"; }));
  r.bind(1, rowid).exec();
}

void Storage::result_stored(int64_t rowid, int i, sqlite3_context* ctx) {
  Stmt& s = get_stored_[static_cast<size_t>(i)];
  Run r(stmt(s, [&] { return "SELECT s" + std::to_string(i) + " FROM " + name("rows") + " WHERE id = ?"; }));
  r.bind(1, rowid);
  // sqlite3_result_value copies the value into ctx; a missing row leaves ctx untouched.
  if (r.step()) sqlite3_result_value(ctx, r.value(0));
}

// ---------------------------------------------------------------------------
// The delta

void Storage::delta_insert(int64_t label, int64_t rowid, const int64_t* meta, const float* vector) {
  // label is the primary key, so inserting a label already present throws a constraint error.
  Run r(stmt(delta_insert_, [&] { return "INSERT INTO " + name("delta") + " VALUES (?, ?, ?, ?)"; }));
  r.bind(1, label).bind(2, rowid);
  // meta is NOT NULL, so with no integer columns an empty blob is bound rather than NULL.
  if (columns_)
    r.bind_blob(3, meta, int64_t{columns_} * 8);
  else
    r.bind_zeroblob(3, 0);
  // Bound without copying, so `vector` must hold stored_dim floats until exec returns: 512 bytes
  // for stored_dim 128.
  r.bind_blob(4, vector, int64_t{stored_dim_} * 4).exec();
}

void Storage::delta_delete(int64_t label) {
  Run r(stmt(delta_delete_, [&] { return "DELETE FROM " + name("delta") + " WHERE label = ?"; }));
  r.bind(1, label).exec();
}

void Storage::delta_set_meta(int64_t label, const int64_t* meta) {
  // Without integer columns meta is always an empty blob, so there is nothing to update.
  if (!columns_) return;
  Run r(stmt(delta_set_meta_, [&] { return "UPDATE " + name("delta") + " SET meta = ? WHERE label = ?"; }));
  r.bind_blob(1, meta, int64_t{columns_} * 8).bind(2, label).exec();
}

bool Storage::delta_read(int64_t label, float* vector, int64_t* meta) {
  Run r(stmt(delta_read_, [&] { return "SELECT meta, vector FROM " + name("delta") + " WHERE label = ?"; }));
  r.bind(1, label);
  if (!r.step()) return false;
  // Both sizes are checked before copying: stored_dim 3 and 2 columns need a 12-byte vector and
  // 16-byte meta. Either output pointer may be null to skip that part.
  if (r.bytes(1) != stored_dim_ * 4 || r.bytes(0) != columns_ * 8)
    throw Error("zv: " + table_ + "_delta: a row of the wrong size", SQLITE_CORRUPT);
  if (vector) std::memcpy(vector, r.blob(1), static_cast<size_t>(stored_dim_) * 4);
  if (meta && columns_) std::memcpy(meta, r.blob(0), static_cast<size_t>(columns_) * 8);
  return true;
}

int64_t Storage::delta_count() {
  Run r(stmt(delta_count_, [&] { return "SELECT count(*) FROM " + name("delta"); }));
  return r.step() ? r.int64(0) : 0;
}

// Runs uncached through exec, since it runs less often than the cached statements.
void Storage::delta_clear() { exec(db_, "DELETE FROM " + name("delta")); }

// ---------------------------------------------------------------------------
// Chunks

static void check_slot(const std::string& table, int64_t slot, int64_t n) {
  if (slot < 0 || slot >= n)
    throw Error("zv: " + table + "_chunks: a row points outside its chunk", SQLITE_CORRUPT);
}

void Storage::chunk_read_vector(int64_t chunk, int64_t slot, float* out) {
  // The chunk id is the chunks rowid; open moves an existing handle on this table and column to
  // that row instead of opening a new one.
  vector_blob_.open(db_, schema_, table_ + "_chunks", "vectors", chunk, false);
  const int64_t row = int64_t{stored_dim_} * 4;
  // The slot count comes from the blob size: stored_dim 4 gives 16-byte rows, so a 1024-byte blob
  // has slots 0 to 63, and slot 3 is read at offset 48.
  check_slot(table_, slot, vector_blob_.size() / row);
  vector_blob_.read(out, row, slot * row);
}

void Storage::chunk_read_vectors(int64_t id, int64_t n, float* out) {
  vector_blob_.open(db_, schema_, table_ + "_chunks", "vectors", id, false);
  // The blob must hold exactly n rows; n zero skips the read.
  const int64_t bytes = n * stored_dim_ * 4;
  if (vector_blob_.size() != bytes)
    throw Error("zv: " + table_ + "_chunks: a vectors blob of the wrong size", SQLITE_CORRUPT);
  if (bytes) vector_blob_.read(out, bytes, 0);
}

// The head of chunk `chunk`, opened for writing when `write`; returns its
// row count.
static int64_t open_head(Blob& b, sqlite3* db, const std::string& schema, const std::string& table,
                         int64_t chunk, bool write, int columns) {
  b.open(db, schema, table + "_chunks", "head", chunk, write);
  // 8 bytes of label, 8 of rowid, 4 of list, 1 live byte, then 8 per integer column, which is
  // ChunkHead::bytes() divided by n: 2 columns give 37 bytes, so a 370-byte head has 10 rows.
  const int64_t per_row = 21 + 8 * int64_t{columns};
  if (b.size() % per_row)
    throw Error("zv: " + table + "_chunks: a head blob of the wrong size", SQLITE_CORRUPT);
  return b.size() / per_row;
}

void Storage::chunk_read_meta(int64_t chunk, int64_t slot, int64_t* meta) {
  if (!columns_) return;
  const int64_t n = open_head(head_blob_, db_, schema_, table_, chunk, false, columns_);
  check_slot(table_, slot, n);
  // With n 10 and 2 columns the meta array starts at 210, so slot 3's columns begin at 210 + 48 =
  // 258.
  head_blob_.read(meta, int64_t{columns_} * 8, ChunkHead{n, columns_}.meta() + slot * columns_ * 8);
}

void Storage::chunk_set_meta(int64_t chunk, int64_t slot, const int64_t* meta) {
  if (!columns_) return;
  const int64_t n = open_head(head_blob_, db_, schema_, table_, chunk, true, columns_);
  check_slot(table_, slot, n);
  head_blob_.write(meta, int64_t{columns_} * 8, ChunkHead{n, columns_}.meta() + slot * columns_ * 8);
}

void Storage::chunk_set_dead(int64_t chunk, int64_t slot) {
  const int64_t n = open_head(head_blob_, db_, schema_, table_, chunk, true, columns_);
  check_slot(table_, slot, n);
  const unsigned char dead = 0;
  // Sets the live byte to 0; with n 10 the live flags start at 200, so slot 3 is byte 203. The
  // vector and head entries stay in place.
  head_blob_.write(&dead, 1, ChunkHead{n, columns_}.live() + slot);
}

int64_t Storage::chunk_append(int64_t n, const int64_t* labels, const int64_t* rowids, const int32_t* lists,
                              const int64_t* meta, const float* vectors) {
  const ChunkHead h{n, columns_};
  // The head is built in memory in ChunkHead's layout, with every live flag set to 1.
  std::vector<unsigned char> head(static_cast<size_t>(h.bytes()));
  std::memcpy(head.data() + h.labels(), labels, static_cast<size_t>(n) * 8);
  std::memcpy(head.data() + h.rowids(), rowids, static_cast<size_t>(n) * 8);
  std::memcpy(head.data() + h.lists(), lists, static_cast<size_t>(n) * 4);
  std::memset(head.data() + h.live(), 1, static_cast<size_t>(n));
  if (columns_) std::memcpy(head.data() + h.meta(), meta, static_cast<size_t>(n * columns_) * 8);
  Run r(stmt(chunk_append_, [&] { return "INSERT INTO " + name("chunks") + " VALUES (NULL, ?, ?, ?)"; }));
  // The buffers are bound without copying, so they must stay valid until exec below returns.
  r.bind(1, n).bind_blob(2, head.data(), h.bytes());
  // With n zero an empty blob is bound, since `vectors` may then be null.
  if (n)
    r.bind_blob(3, vectors, n * stored_dim_ * 4);
  else
    r.bind_zeroblob(3, 0);
  r.exec();
  // The NULL id took a new rowid, which is the chunk id returned.
  return sqlite3_last_insert_rowid(db_);
}

void Storage::chunks_clear() {
  // Closed first so that no open blob handle is left on a row this deletes.
  close_blobs();
  exec(db_, "DELETE FROM " + name("chunks"));
}

int64_t Storage::chunk_total_rows() {
  // total() returns a float that is 0.0 on an empty table; int64 converts it.
  Run r(stmt(chunk_total_, [&] { return "SELECT total(n) FROM " + name("chunks"); }));
  return r.step() ? r.int64(0) : 0;
}

// ---------------------------------------------------------------------------
// The log

int64_t Storage::log_max() {
  Run r(stmt(log_max_, [&] { return "SELECT max(seq) FROM " + name("log"); }));
  // max(seq) is NULL only when the log is empty, which becomes 0.
  return r.step() && !r.is_null(0) ? r.int64(0) : 0;
}

int64_t Storage::log_min() {
  Run r(stmt(log_min_, [&] { return "SELECT min(seq) FROM " + name("log"); }));
  return r.step() && !r.is_null(0) ? r.int64(0) : 0;
}

int64_t Storage::log_count_since(int64_t seq) {
  Run r(stmt(log_count_, [&] { return "SELECT count(*) FROM " + name("log") + " WHERE seq > ?"; }));
  r.bind(1, seq);
  return r.step() ? r.int64(0) : 0;
}

void Storage::log_append(int64_t seq, int64_t rowid, int64_t old_label, int64_t new_label) {
  Run r(stmt(log_append_, [&] { return "INSERT INTO " + name("log") + " VALUES (?, ?, ?, ?)"; }));
  // A negative label means none and is stored as NULL, which log_since reads back as -1.
  r.bind(1, seq).bind(2, rowid);
  if (old_label < 0)
    r.bind_null(3);
  else
    r.bind(3, old_label);
  if (new_label < 0)
    r.bind_null(4);
  else
    r.bind(4, new_label);
  r.exec();
}

void Storage::log_append_reload(int64_t seq) {
  Run r(stmt(log_append_, [&] { return "INSERT INTO " + name("log") + " VALUES (?, ?, ?, ?)"; }));
  // This shares log_append_. Run's destructor cleared the earlier bindings, so the unbound rowid
  // and labels are NULL, which marks a reload.
  r.bind(1, seq).exec();
}

std::vector<LogEntry> Storage::log_since(int64_t seq) {
  Run r(stmt(log_since_, [&] {
    return "SELECT seq, rowid, old_label, new_label FROM " + name("log") + " WHERE seq > ? ORDER BY seq";
  }));
  r.bind(1, seq);
  std::vector<LogEntry> out;
  while (r.step()) {
    // A NULL rowid reads as 0 from int64; reload records that the rowid was NULL.
    LogEntry e{r.int64(0), r.int64(1), r.is_null(2) ? -1 : r.int64(2), r.is_null(3) ? -1 : r.int64(3),
               r.is_null(1)};
    out.push_back(e);
  }
  return out;
}

void Storage::log_trim(int64_t below) {
  // Keeps seq equal to `below` and above; `below` is written into the SQL as a decimal integer.
  exec(db_, "DELETE FROM " + name("log") + " WHERE seq < " + std::to_string(below));
}

int64_t Storage::mmap_size() {
  Stmt s(db_, "PRAGMA " + quote_id(schema_) + ".mmap_size");
  Run r(s);
  return r.step() ? r.int64(0) : 0;
}

void Storage::set_mmap_size(int64_t bytes) {
  exec(db_, "PRAGMA " + quote_id(schema_) + ".mmap_size = " + std::to_string(bytes));
}

uint32_t Storage::data_version() {
  unsigned int v = 0;
  // The file control reads the counter of the database named by schema_; 0 is returned when it
  // fails.
  if (sqlite3_file_control(db_, schema_.c_str(), SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) return 0;
  return v;
}

}  // namespace zvsql
