/*
 * Implements a vector table over SQLite storage: rows live either in a delta or in fixed-size
 * chunks, each writes a log entry, and an optional in-memory LiveIndex answers searches. Table
 * objects for one schema, name and uid share a TableState through the Registry, so connections
 * reuse one index. Before reading or writing, sync() replays the log entries written since the
 * state's last sequence number, or drops the index so the next live() call reloads it. Each write
 * updates storage, appends to the log and the transaction's touched list, and patches any loaded
 * index; rollbacks hand the undone touches back to sync(). after_write(), before_commit() and the
 * text commands move rows into chunks, reclaim dead slots, train centroids and renumber labels.
 */
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "kmeans.h"
#include "vector_value.h"

namespace zvsql {

namespace {

// Automatic compaction moves the delta into new chunks once it holds more
// than max(kCompactMinRows, chunk_rows, base rows * kCompactFraction) rows.
// Every row is moved once, so the fraction only sets how large the delta a
// search scores in full may grow (see docs/sqlite.md for the measurement).
constexpr int64_t kCompactMinRows = 4096;
// For example, a base of 1,000,000 rows gives 31,250, so with 4,096-row chunks the delta is
// compacted once it passes 31,250 rows.
constexpr double kCompactFraction = 1.0 / 32;
// The in-memory index is reloaded (every row into its base) once its delta,
// the rows written since the load by this and other connections, holds
// more than kFoldFactor times the compaction threshold; with an IVF entry,
// whose search scores the whole delta for every query beside a few lists
// of the base, more than max(kIvfFoldMinRows, base rows / kIvfFoldShare).
constexpr int64_t kFoldFactor = 2;
// For example, an IVF entry with a 2,000,000-row base reloads past max(4096, 7812) = 7,812 delta
// rows.
constexpr int64_t kIvfFoldMinRows = 4096;
constexpr int64_t kIvfFoldShare = 256;
// Dead slots (deleted or rewritten base rows) past this share of the base
// make the transaction's commit rewrite every chunk.
constexpr double kDeadFraction = 1.0 / 4;
// A catch-up from more log entries than max(kCatchUpMin, rows /
// kCatchUpShare) reloads instead.
constexpr int64_t kCatchUpMin = 4096;
// For example, 1,000,000 visible rows allow a catch-up of up to 62,500 entries; below 65,536 rows
// the floor of 4,096 applies.
constexpr int64_t kCatchUpShare = 16;
// The log keeps the last kLogKeep entries (or a quarter of the rows, if
// more), trimmed at each compaction and every kLogKeep writes: a
// connection further behind reloads.
constexpr int64_t kLogKeep = 65536;
// Labels are renumbered by a full compaction once the largest is more than
// twice the rows plus this.
constexpr int64_t kRelabelSlack = 65536;
// A load of at least this many bytes of vectors maps the database file (up
// to kMapLoadLimit bytes, which SQLite may cap lower).
constexpr int64_t kMapLoadBytes = int64_t{64} << 20;
// Set only while a load runs; live() puts the limit back to zero afterwards.
constexpr int64_t kMapLoadLimit = int64_t{1} << 40;
// The largest k of a search.
constexpr int64_t kMaxK = int64_t{1} << 20;

// Gives "table.column" for error messages, e.g. "items.embedding".
std::string column_ref(const std::string& table, const std::string& column) { return table + "." + column; }

// Article-led phrase used after "got" in type errors. Integer and NULL fall to "a value", but
// parse_row only calls this for types other than those two.
const char* type_name(int t) {
  switch (t) {
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "a value";
  }
}

}  // namespace

// operator[] creates the entry if it is missing. A stored uid that differs from the one asked for
// replaces the entry with fresh state, so a table under a new uid never inherits an old index or
// counters.
std::shared_ptr<TableState> Registry::state(const std::string& schema, const std::string& name, int64_t uid) {
  Entry& e = states_[{schema, name}];
  if (!e.state || e.uid != uid) e = Entry{uid, std::make_shared<TableState>()};
  return e.state;
}

// Tables that already hold the state keep their shared_ptr; only later lookups start fresh.
void Registry::forget(const std::string& schema, const std::string& name) { states_.erase({schema, name}); }

// Builds a JSON object for the entry. It returns an empty string when the table has no state, and
// gives only "loaded" and "loads" when no index is held.
std::string Registry::info(const std::string& schema, const std::string& name) const {
  auto it = states_.find({schema, name});
  if (it == states_.end()) return {};
  const TableState& t = *it->second.state;
  auto l = loads_.find({schema, name});
  std::string s = "{\"loaded\":" + std::string(t.live ? "true" : "false") +
                  ",\"loads\":" + std::to_string(l == loads_.end() ? 0 : l->second);
  if (t.live)
    s += ",\"base_rows\":" + std::to_string(t.live->base_rows()) +
         ",\"delta_rows\":" + std::to_string(t.live->delta_rows()) +
         ",\"visible_rows\":" + std::to_string(t.live->visible_rows()) +
         ",\"nlist\":" + std::to_string(t.live->nlist()) +
         ",\"bytes\":" + std::to_string(t.live->memory_estimate());
  return s + "}";
}

// uid comes from the table's config and defaults to 0. A zero uid or a null registry gives this
// Table a private state that no other connection shares.
Table::Table(sqlite3* db, std::string schema, std::string name, TableSpec spec, Registry* registry)
    : db_(db),
      schema_(std::move(schema)),
      name_(std::move(name)),
      spec_(std::move(spec)),
      storage_(db_, schema_, name_, spec_),
      registry_(registry),
      uid_(storage_.config_int("uid").value_or(0)) {
  // One reference per column, in column order, so parse_row can name a column in errors without
  // building strings per row.
  for (int i = 0; i < static_cast<int>(spec_.columns.size()); ++i)
    column_refs_.push_back(column_ref(name_, spec_.column_name(i)));
  if (registry_ && uid_) {
    st_ = registry_->state(schema_, name_, uid_);
    // Whatever changed since the state was last used shows in the data
    // version and the log.
    st_->data_version_known = false;
    // Cached counters may be stale from another connection's writes; they are read again on first
    // use.
    st_->counters.reset();
  } else {
    st_ = std::make_shared<TableState>();
  }
}

Table::~Table() = default;

void Table::forget() {
  if (registry_) registry_->forget(schema_, name_);
  uid_ = 0;
}

// ---------------------------------------------------------------------------
// Keeping in step

Table::Counters& Table::counters() {
  // Filled lazily from storage and reset wherever storage changes more than the write paths adjust
  // by hand (compaction, rewrite, commands, catch-up).
  if (!st_->counters) {
    Counters c{};
    c.label_offset = storage_.config_int("label_offset").value_or(0);
    c.base_rows = storage_.chunk_total_rows();
    c.delta_rows = storage_.delta_count();
    c.dead_rows = storage_.config_int("dead").value_or(0);
    c.nprobe = storage_.config_int("nprobe").value_or(0);
    // Left empty when no l2 scale is fixed yet; fix_l2_scale tests this.
    c.scale_log2 = storage_.config_int("l2_scale_log2");
    st_->counters = c;
  }
  return *st_->counters;
}

// A flat array of nlist centroids, each stored_dim floats; empty when the table is untrained. A
// length that is not a multiple of stored_dim is reported as corruption.
std::vector<float> Table::centroids() {
  std::vector<float> c = storage_.config_floats("centroids");
  if (c.size() % static_cast<size_t>(spec_.stored_dim()))
    throw Error("zv: " + name_ + "_config: centroids of the wrong width", SQLITE_CORRUPT);
  return c;
}

// Run first by each read and write. It first restores the index after a rollback, then catches up
// with log entries written by other connections.
void Table::sync() {
  // Storage has undone the writes, but the index may still hold them. The pending touches are read
  // back from storage to put those rows as they now stand.
  if (st_->rolled_back) {
    st_->rolled_back = false;
    st_->counters.reset();
    st_->data_version_known = false;
    if (st_->live) {
      // Too many undone rows make a patch costlier than a reload. For example, 10,000 visible rows
      // give a limit of max(4096, 625) = 4,096.
      const int64_t limit = std::max(kCatchUpMin, st_->live->visible_rows() / kCatchUpShare);
      if (static_cast<int64_t>(st_->pending.size()) > limit)
        st_->live.reset();
      else
        resync(st_->pending);
    }
    st_->pending.clear();
  }
  const uint32_t dv = storage_.data_version();
  // An unchanged data version means nothing was written since the last check, so the log is not
  // queried.
  if (st_->data_version_known && dv == st_->data_version) return;
  const int64_t max = storage_.log_max();
  st_->data_version = dv;
  st_->data_version_known = true;
  if (max == st_->seq) return;
  st_->counters.reset();
  if (st_->live) {
    const int64_t limit = std::max(kCatchUpMin, st_->live->visible_rows() / kCatchUpShare);
    // A reload is needed when the position is unknown (seq < 0), the log went backwards, the gap
    // is over the limit, or the entries just after seq were already trimmed (log_min > seq + 1).
    if (st_->seq < 0 || max < st_->seq || max - st_->seq > limit || storage_.log_min() > st_->seq + 1) {
      st_->live.reset();
    } else {
      std::vector<Touch> touches;
      for (const LogEntry& e : storage_.log_since(st_->seq)) {
        // Reload entries come from scale fixes, training, relabelling and untrain. Those change
        // every row, so the index cannot be patched.
        if (e.reload) {
          st_->live.reset();
          break;
        }
        touches.push_back({e.rowid, e.old_label, e.new_label});
      }
      if (st_->live) resync(touches);
    }
  }
  // Also set when the index was dropped: the next load reads storage as of this point.
  st_->seq = max;
}

// A negative chunk marks a delta row, which is found by label; chunk rows are read by chunk and
// slot. Either output pointer may be null for chunk rows.
void Table::read_location(const RowLocation& loc, float* vector, int64_t* meta) {
  if (loc.chunk < 0) {
    if (!storage_.delta_read(loc.label, vector, meta))
      throw Error("zv: " + name_ + "_rows names a delta row that does not exist", SQLITE_CORRUPT);
    return;
  }
  if (vector) storage_.chunk_read_vector(loc.chunk, loc.slot, vector);
  if (meta) storage_.chunk_read_meta(loc.chunk, loc.slot, meta);
}

// Merges touches per rowid, then reads each row as storage now holds it. Labels the touches named
// that no row now carries are removed. For example, rowid 7 moved from label 100 to 205 and then
// deleted gives labels {100, 205}; find(7) fails, so both are removed.
void Table::resync(const std::vector<Touch>& touches) {
  // Per rowid: whether any write changed its vector (else only metadata).
  std::unordered_map<int64_t, bool> rows;
  std::unordered_set<int64_t> labels;
  for (const Touch& t : touches) {
    bool& vector_changed = rows[t.rowid];
    // An update that gives a vector assigns a new label, and an insert or delete changes the
    // label. Equal labels mean only integer columns changed.
    vector_changed = vector_changed || t.old_label != t.new_label;
    if (t.old_label >= 0) labels.insert(t.old_label);
    if (t.new_label >= 0) labels.insert(t.new_label);
  }
  const int sdim = spec_.stored_dim(), cols = spec_.integer_count();
  std::vector<int64_t> up_labels, up_rowids, up_meta, meta_labels, meta_rowids, meta_meta;
  std::vector<float> up_vectors;
  std::vector<int64_t> meta(static_cast<size_t>(cols));
  for (const auto& [rowid, vector_changed] : rows) {
    const std::optional<RowLocation> loc = storage_.find(rowid);
    if (!loc) continue;
    // The row's current label is still live, so it must not be removed below.
    labels.erase(loc->label);
    if (vector_changed) {
      up_vectors.resize(up_vectors.size() + static_cast<size_t>(sdim));
      read_location(*loc, up_vectors.data() + up_vectors.size() - static_cast<size_t>(sdim), meta.data());
      up_labels.push_back(loc->label);
      up_rowids.push_back(rowid);
      up_meta.insert(up_meta.end(), meta.begin(), meta.end());
    } else {
      read_location(*loc, nullptr, meta.data());
      meta_labels.push_back(loc->label);
      meta_rowids.push_back(rowid);
      meta_meta.insert(meta_meta.end(), meta.begin(), meta.end());
    }
  }
  std::vector<int64_t> dead(labels.begin(), labels.end());
  // Removals go first; the current labels were already taken out of the dead set, so no upsert
  // below is undone.
  st_->live->remove(dead.data(), static_cast<int64_t>(dead.size()));
  st_->live->upsert(up_labels.data(), up_rowids.data(), up_vectors.data(), up_meta.data(),
                    static_cast<int64_t>(up_labels.size()));
  st_->live->set_meta(meta_labels.data(), meta_rowids.data(), meta_meta.data(),
                      static_cast<int64_t>(meta_labels.size()));
}

LiveIndex& Table::live() {
  const Counters& c = counters();
  // Example: without IVF, a 1,000,000-row base and 4,096-row chunks fold past 2 × 31,250 = 62,500
  // delta rows. With IVF, the same base folds past max(4096, 3906) = 4,096.
  const int64_t fold = st_->live && st_->live->has_ivf()
                           ? std::max(kIvfFoldMinRows, st_->live->base_rows() / kIvfFoldShare)
                           : kFoldFactor * std::max({kCompactMinRows, storage_.chunk_rows(),
                                                     static_cast<int64_t>(c.base_rows * kCompactFraction)});
  if (st_->live && st_->live->delta_rows() > fold) st_->live.reset();
  if (!st_->live) {
    st_->live = std::make_unique<LiveIndex>(spec_.stored_dim(), spec_.integer_count());
    if (registry_) registry_->loaded(schema_, name_);
    // A load reads every chunk. Through a memory map SQLite copies the
    // pages straight from the page cache instead of making a read() call
    // per page, which halves the open time of a large table; unless the
    // connection chose a limit itself, one is set for the load only.
    const bool map = storage_.mmap_size() == 0 && c.base_rows * spec_.stored_dim() * 4 >= kMapLoadBytes;
    if (map) storage_.set_mmap_size(kMapLoadLimit);
    try {
      st_->live->load(storage_, centroids(), form());
    } catch (...) {
      st_->live.reset();
      if (map) storage_.set_mmap_size(0);
      throw;
    }
    if (map) storage_.set_mmap_size(0);
  }
  return *st_->live;
}

// ---------------------------------------------------------------------------
// Transactions

void Table::begin() {
  // touched collects this transaction's writes for rollback; txn_seq is the log position to return
  // to.
  st_->touched.clear();
  st_->markers.clear();
  st_->txn_seq = st_->seq;
}

void Table::commit() {
  st_->touched.clear();
  st_->markers.clear();
}

void Table::rollback() {
  // The undone writes are queued for resync at the next sync(). seq goes back to where the log
  // stood before the transaction, since the log entries were rolled back too.
  st_->pending.insert(st_->pending.end(), st_->touched.begin(), st_->touched.end());
  st_->touched.clear();
  st_->markers.clear();
  st_->seq = st_->txn_seq;
  st_->rolled_back = true;
}

void Table::savepoint(int level) {
  while (!st_->markers.empty() && st_->markers.back().level >= level) st_->markers.pop_back();
  // The marker stores how many touches came before it and the log position at that point.
  st_->markers.push_back({level, st_->touched.size(), st_->seq});
}

void Table::release(int level) {
  while (!st_->markers.empty() && st_->markers.back().level >= level) st_->markers.pop_back();
}

void Table::rollback_to(int level) {
  // Level -1 is the savepoint that opened the transaction. A savepoint set
  // before this table joined the transaction has no marker: every write
  // this table saw came after it.
  auto it = std::find_if(st_->markers.begin(), st_->markers.end(),
                         [&](const TableState::Marker& m) { return m.level >= level; });
  const size_t at = it == st_->markers.end() ? 0 : it->at;
  st_->pending.insert(st_->pending.end(), st_->touched.begin() + static_cast<std::ptrdiff_t>(at),
                      st_->touched.end());
  st_->touched.resize(at);
  // Without a marker, everything since begin() is undone, so the start-of-transaction position
  // applies.
  st_->seq = it == st_->markers.end() ? st_->txn_seq : it->seq;
  st_->rolled_back = true;
  // The savepoint itself stays open; the ones after it are gone.
  if (it != st_->markers.end()) {
    st_->markers.erase(it + 1, st_->markers.end());
    it->level = level;
  }
}

// ---------------------------------------------------------------------------
// Writes

void Table::logged(int64_t seq, int64_t rowid, int64_t old_label, int64_t new_label) {
  // Each logged write does all three steps in this order: the entry goes to the log, the touch
  // goes to the rollback record, and seq moves to the entry's number.
  storage_.log_append(seq, rowid, old_label, new_label);
  st_->touched.push_back({rowid, old_label, new_label});
  st_->seq = seq;
}

// On insert every integer and stored column counts as given, so missing ones end up NULL
// (kNullInteger). On update only columns the statement assigned are marked, which update() uses to
// complete the row.
void Table::parse_row(const WriteValues& v, bool insert, std::vector<float>& stored, bool& vector_given,
                      std::vector<int64_t>& meta, std::vector<char>& meta_given,
                      std::vector<char>& stored_given) {
  const int cols = static_cast<int>(spec_.columns.size());
  stored.assign(static_cast<size_t>(spec_.stored_dim()), 0.0f);
  meta.assign(static_cast<size_t>(spec_.integer_count()), kNullInteger);
  meta_given.assign(meta.size(), insert ? 1 : 0);
  stored_given.assign(spec_.stored.size(), insert ? 1 : 0);
  vector_given = false;
  for (int i = 0; i < cols; ++i) {
    sqlite3_value* x = v.columns[i];
    const TableSpec::Column& c = spec_.columns[static_cast<size_t>(i)];
    // sqlite3_value_nochange is true only during an UPDATE, for columns the statement did not
    // assign.
    const bool unchanged = !insert && sqlite3_value_nochange(x);
    const std::string& what = column_refs_[static_cast<size_t>(i)];
    if (c.kind == TableSpec::Column::Vector) {
      if (unchanged) continue;
      zvsql::read_vector(x, spec_.dim, what, stored.data());
      // Converts in place to the stored form, which may be wider than dim; the buffer was sized to
      // stored_dim.
      to_stored_row(form(), stored.data(), what, stored.data());
      vector_given = true;
    } else if (c.kind == TableSpec::Column::Integer) {
      if (unchanged) continue;
      const int t = sqlite3_value_type(x);
      int64_t value = kNullInteger;
      if (t == SQLITE_INTEGER) {
        value = sqlite3_value_int64(x);
        // kNullInteger marks NULL in the meta arrays, so a real value equal to it could not be
        // told apart.
        if (value == kNullInteger)
          throw Error("zv: " + what + ": the value -9223372036854775808 is reserved (it stands for NULL)",
                      SQLITE_MISMATCH);
      } else if (t != SQLITE_NULL) {
        throw Error("zv: " + what + ": expected an integer, got " + type_name(t), SQLITE_MISMATCH);
      }
      meta[static_cast<size_t>(c.index)] = value;
      meta_given[static_cast<size_t>(c.index)] = 1;
    } else {
      // Stored-only columns are not parsed here; only whether the statement gave them is recorded.
      stored_given[static_cast<size_t>(c.index)] = unchanged ? 0 : 1;
    }
  }
  if (insert) {
    // The hidden search columns must be NULL on insert; this is checked only for inserts.
    for (int h : {spec_.col_distance(), spec_.col_k(), spec_.col_nprobe()})
      if (sqlite3_value_type(v.columns[h]) != SQLITE_NULL)
        throw Error("zv: " + name_ + ": distance, k and nprobe are search columns and cannot be written");
    if (!vector_given)
      throw Error("zv: " + column_ref(name_, spec_.vector_name) + ": a vector may not be NULL",
                  SQLITE_MISMATCH);
  }
}

void Table::insert_row(int64_t rowid, const float* stored, const int64_t* meta,
                       sqlite3_value* const* stored_cols) {
  const int64_t seq = next_seq();
  Counters& c = counters();
  // Labels follow the log sequence shifted by label_offset, so every new label is larger than any
  // earlier one.
  const int64_t label = seq + c.label_offset;
  storage_.insert_row(rowid, label, stored_cols);
  storage_.delta_insert(label, rowid, meta, stored);
  logged(seq, rowid, -1, label);
  ++c.delta_rows;
  // The index is patched only if loaded; otherwise the next load reads the row from storage.
  if (st_->live) st_->live->upsert(&label, &rowid, stored, meta, 1);
}

void Table::remove_row(int64_t rowid, const RowLocation& loc) {
  Counters& c = counters();
  // Delta rows are deleted outright. Chunk slots are only marked dead and counted, and
  // before_commit reclaims them once enough pile up.
  if (loc.chunk < 0) {
    storage_.delta_delete(loc.label);
    --c.delta_rows;
  } else {
    storage_.chunk_set_dead(loc.chunk, loc.slot);
    storage_.set_config_int("dead", ++c.dead_rows);
  }
  storage_.delete_row(rowid);
  logged(next_seq(), rowid, loc.label, -1);
  if (st_->live) st_->live->remove(&loc.label, 1);
}

static int64_t rowid_value(sqlite3_value* v, const std::string& table) {
  // Numeric affinity is applied first, so only values that end up integer are accepted.
  if (sqlite3_value_numeric_type(v) != SQLITE_INTEGER)
    throw Error("zv: " + table + ": a rowid must be an integer", SQLITE_MISMATCH);
  return sqlite3_value_int64(v);
}

int64_t Table::insert(sqlite3_value* rowid_arg, const WriteValues& v, bool replace) {
  // Syncing first lets the new log entry follow the latest sequence and keeps the index patch
  // below consistent.
  sync();
  std::vector<float> stored;
  std::vector<int64_t> meta;
  std::vector<char> meta_given, stored_given;
  bool vector_given = false;
  parse_row(v, true, stored, vector_given, meta, meta_given, stored_given);
  int64_t rowid;
  if (!rowid_arg || sqlite3_value_type(rowid_arg) == SQLITE_NULL) {
    const std::optional<int64_t> max = storage_.max_rowid();
    if (max && *max == INT64_MAX)
      throw Error("zv: " + name_ + ": no rowid left above the largest", SQLITE_FULL);
    // The largest rowid plus one, and never below 1. For example, max -5 gives 1, and an empty
    // table gives 1.
    rowid = max ? std::max<int64_t>(*max + 1, 1) : 1;
  } else {
    rowid = rowid_value(rowid_arg, name_);
    if (const std::optional<RowLocation> old = storage_.find(rowid)) {
      if (!replace) throw Error("UNIQUE constraint failed: " + name_ + ".rowid", SQLITE_CONSTRAINT);
      // REPLACE removes the old row as its own logged write before the new row is inserted.
      remove_row(rowid, *old);
    }
  }
  // Indexed by stored-column index; the pointers refer to the statement's argument values.
  std::vector<sqlite3_value*> stored_cols(spec_.stored.size());
  for (size_t i = 0; i < spec_.columns.size(); ++i)
    if (spec_.columns[i].kind == TableSpec::Column::Stored)
      stored_cols[static_cast<size_t>(spec_.columns[i].index)] = v.columns[i];
  insert_row(rowid, stored.data(), meta.data(), stored_cols.data());
  after_write();
  return rowid;
}

void Table::update(int64_t old_rowid, sqlite3_value* new_rowid_arg, const WriteValues& v, bool replace) {
  sync();
  const std::optional<RowLocation> loc = storage_.find(old_rowid);
  // A row that is already gone is left as it is.
  if (!loc) return;
  std::vector<float> stored;
  std::vector<int64_t> meta;
  std::vector<char> meta_given, stored_given;
  bool vector_given = false;
  parse_row(v, false, stored, vector_given, meta, meta_given, stored_given);
  const int64_t new_rowid = rowid_value(new_rowid_arg, name_);
  const bool any_meta = std::find(meta_given.begin(), meta_given.end(), 1) != meta_given.end();
  // A table with no integer columns has all_meta true and any_meta false.
  const bool all_meta = std::find(meta_given.begin(), meta_given.end(), 0) == meta_given.end();

  // Complete the row from what is stored: the vector and the integer
  // columns the statement left unchanged.
  if (!vector_given || !all_meta) {
    std::vector<float> old_vector(static_cast<size_t>(spec_.stored_dim()));
    std::vector<int64_t> old_meta(meta.size());
    // Only the parts the statement left out are read; the old vector is skipped when a new one was
    // given.
    read_location(*loc, vector_given ? nullptr : old_vector.data(), old_meta.data());
    if (!vector_given) stored = old_vector;
    for (size_t j = 0; j < meta.size(); ++j)
      if (!meta_given[j]) meta[j] = old_meta[j];
  }
  std::vector<sqlite3_value*> stored_cols(spec_.stored.size());
  for (size_t i = 0; i < spec_.columns.size(); ++i)
    if (spec_.columns[i].kind == TableSpec::Column::Stored)
      stored_cols[static_cast<size_t>(spec_.columns[i].index)] = v.columns[i];

  if (new_rowid != old_rowid) {
    // A new rowid: delete and insert, stored-only columns carried over.
    const std::optional<RowLocation> taken = storage_.find(new_rowid);
    if (taken && !replace) throw Error("UNIQUE constraint failed: " + name_ + ".rowid", SQLITE_CONSTRAINT);
    // remove_row deletes the old row, so stored columns the statement did not give are copied out
    // first. kept owns the copies until insert_row has written them.
    std::vector<OwnedValue> kept;
    for (size_t j = 0; j < stored_cols.size(); ++j) {
      if (stored_given[j]) continue;
      kept.push_back(storage_.copy_stored(old_rowid, static_cast<int>(j)));
      stored_cols[j] = kept.back().get();
    }
    // The row holding the new rowid is removed under REPLACE before the old one, both as logged
    // writes.
    if (taken) remove_row(new_rowid, *taken);
    remove_row(old_rowid, *loc);
    insert_row(new_rowid, stored.data(), meta.data(), stored_cols.data());
    after_write();
    return;
  }

  Counters& c = counters();
  // A new vector always moves the row to the delta under a new label. A chunk row leaves a dead
  // slot and adds a delta row; a delta row is deleted and reinserted, so the delta count is
  // unchanged.
  if (vector_given) {
    const int64_t seq = next_seq();
    const int64_t label = seq + c.label_offset;
    if (loc->chunk < 0) {
      storage_.delta_delete(loc->label);
    } else {
      storage_.chunk_set_dead(loc->chunk, loc->slot);
      storage_.set_config_int("dead", ++c.dead_rows);
      ++c.delta_rows;
    }
    storage_.set_row_label(old_rowid, label);
    storage_.delta_insert(label, old_rowid, meta.data(), stored.data());
    logged(seq, old_rowid, loc->label, label);
    if (st_->live) {
      st_->live->remove(&loc->label, 1);
      st_->live->upsert(&label, &old_rowid, stored.data(), meta.data(), 1);
    }
  } else if (any_meta) {
    if (loc->chunk < 0)
      storage_.delta_set_meta(loc->label, meta.data());
    else
      storage_.chunk_set_meta(loc->chunk, loc->slot, meta.data());
    logged(next_seq(), old_rowid, loc->label, loc->label);
    if (st_->live) st_->live->set_meta(&loc->label, &old_rowid, meta.data(), 1);
  }
  for (size_t j = 0; j < stored_cols.size(); ++j)
    if (stored_given[j]) storage_.set_stored(old_rowid, static_cast<int>(j), stored_cols[j]);
  after_write();
}

void Table::remove(int64_t rowid) {
  sync();
  if (const std::optional<RowLocation> loc = storage_.find(rowid)) remove_row(rowid, *loc);
  after_write();
}

// ---------------------------------------------------------------------------
// Compaction

void Table::after_write() {
  const Counters& c = counters();
  // Example: a 1,000,000-row base with 4,096-row chunks compacts once the delta passes 31,250
  // rows.
  const int64_t threshold = std::max(
      {kCompactMinRows, storage_.chunk_rows(), static_cast<int64_t>(c.base_rows * kCompactFraction)});
  if (c.delta_rows > threshold) compact_delta();
  // Writes that leave the delta as it is (deletes, integer columns) still
  // add log entries: the log is trimmed every kLogKeep of them.
  if (st_->seq % kLogKeep == 0) trim_log();
}

void Table::trim_log() {
  // Example: a 1,000,000-row base keeps 250,000 entries, so at seq 300,000 the log is trimmed up
  // to 50,000.
  const int64_t keep = std::max(kLogKeep, counters().base_rows / 4);
  if (st_->seq - keep > 0) storage_.log_trim(st_->seq - keep);
}

void Table::before_commit() {
  // Dead slots are reclaimed once per transaction, at its end, however
  // many rows it deleted.
  const Counters& c = counters();
  // Example: a 1,000,000-row base rewrites once more than 250,000 slots are dead, or more than
  // chunk_rows when the base is small.
  if (c.dead_rows >
      std::max<int64_t>(storage_.chunk_rows(), static_cast<int64_t>(c.base_rows * kDeadFraction)))
    rewrite(false, 0, 0, 0, 0);
}

// Rows as compaction moves them, in the order they were read.
struct Table::RowSet {
  int sdim, cols;
  std::vector<int64_t> labels, rowids, meta;
  std::vector<int32_t> lists;
  std::vector<float> vectors;

  int64_t size() const { return static_cast<int64_t>(labels.size()); }
  void add(int64_t label, int64_t rowid, int32_t list, const int64_t* m, const float* v) {
    labels.push_back(label);
    rowids.push_back(rowid);
    lists.push_back(list);
    meta.insert(meta.end(), m, m + cols);
    vectors.insert(vectors.end(), v, v + sdim);
  }
};

void Table::read_delta(RowSet& rows) {
  storage_.for_each_delta([&](int64_t label, int64_t rowid, const int64_t* m, const float* v) {
    // Delta rows have no list yet; kNoList lets complete_lists assign them one.
    rows.add(label, rowid, kNoList, m, v);
  });
}

// One stable sort by list runs over all rows, and the sorted order is then cut into chunks of
// chunk_rows. Example: 10,000 rows with 4,096 per chunk give chunks of 4,096, 4,096 and 1,808.
// Each row's location is then pointed at its new chunk and slot.
void Table::write_chunks(const RowSet& rows, const std::vector<int32_t>& lists) {
  const int64_t n = rows.size();
  std::vector<int64_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // Each batch's rows grouped by list, so a list's rows lie together.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return lists[static_cast<size_t>(a)] < lists[static_cast<size_t>(b)];
  });
  const int64_t per = storage_.chunk_rows();
  const size_t sdim = static_cast<size_t>(rows.sdim), cols = static_cast<size_t>(rows.cols);
  std::vector<int64_t> cl, cr, cm;
  std::vector<int32_t> cli;
  std::vector<float> cv;
  for (int64_t at = 0; at < n; at += per) {
    const int64_t m = std::min(per, n - at);
    cl.clear(), cr.clear(), cm.clear(), cli.clear(), cv.clear();
    for (int64_t i = at; i < at + m; ++i) {
      const size_t r = static_cast<size_t>(order[static_cast<size_t>(i)]);
      cl.push_back(rows.labels[r]);
      cr.push_back(rows.rowids[r]);
      cli.push_back(lists[r]);
      cm.insert(cm.end(), rows.meta.begin() + static_cast<std::ptrdiff_t>(r * cols),
                rows.meta.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
      cv.insert(cv.end(), rows.vectors.begin() + static_cast<std::ptrdiff_t>(r * sdim),
                rows.vectors.begin() + static_cast<std::ptrdiff_t>((r + 1) * sdim));
    }
    const int64_t chunk = storage_.chunk_append(m, cl.data(), cr.data(), cli.data(), cm.data(), cv.data());
    for (int64_t i = 0; i < m; ++i)
      storage_.set_row_location(cr[static_cast<size_t>(i)], cl[static_cast<size_t>(i)], chunk, i);
  }
}

// The lists of the rows that have none (all of them when `all`), by the
// table's centroids; no lists without centroids.
std::vector<int32_t> Table::complete_lists(const RowSet& rows, const std::vector<float>& c, bool all) {
  std::vector<int32_t> lists = rows.lists;
  if (c.empty()) {
    std::fill(lists.begin(), lists.end(), kNoList);
    return lists;
  }
  // Lists outside [0, nlist), such as ids from other centroids, are reassigned as well.
  const int64_t nlist = static_cast<int64_t>(c.size()) / rows.sdim;
  std::vector<int64_t> todo;
  for (int64_t i = 0; i < rows.size(); ++i)
    if (all || lists[static_cast<size_t>(i)] < 0 || lists[static_cast<size_t>(i)] >= nlist) todo.push_back(i);
  // When every row needs a list, the vectors are assigned in place with no copy; otherwise only
  // the rows that need one are gathered.
  if (static_cast<int64_t>(todo.size()) == rows.size())
    return assign_lists(form(), c, rows.vectors.data(), rows.size());
  const size_t sdim = static_cast<size_t>(rows.sdim);
  std::vector<float> v(todo.size() * sdim);
  for (size_t j = 0; j < todo.size(); ++j)
    std::memcpy(&v[j * sdim], &rows.vectors[static_cast<size_t>(todo[j]) * sdim], 4 * sdim);
  const std::vector<int32_t> a = assign_lists(form(), c, v.data(), static_cast<int64_t>(todo.size()));
  for (size_t j = 0; j < todo.size(); ++j) lists[static_cast<size_t>(todo[j])] = a[j];
  return lists;
}

// Under l2, fixes the table's scale from `rows` (every row it holds) when
// none is fixed yet, and brings the rows to it. Other connections reload.
bool Table::fix_l2_scale(RowSet& rows) {
  // The short-circuit calls counters() whenever the metric is l2, which guarantees st_->counters
  // is set when it is written below.
  if (spec_.metric != Metric::l2 || counters().scale_log2) return false;
  Form f = form();
  // The scale is computed from every row, then each vector is converted to it in place.
  f.scale_log2 = l2_scale_log2(f, rows.vectors.data(), rows.size());
  for (int64_t i = 0; i < rows.size(); ++i) {
    float* v = &rows.vectors[static_cast<size_t>(i * rows.sdim)];
    to_stored_row(f, v, name_, v);
  }
  storage_.set_config_int("l2_scale_log2", f.scale_log2);
  st_->counters->scale_log2 = f.scale_log2;
  return true;
}

void Table::compact_delta() {
  RowSet rows{spec_.stored_dim(), spec_.integer_count(), {}, {}, {}, {}, {}};
  read_delta(rows);
  // The first compaction of an l2 table (every row still in the delta)
  // fixes its scale.
  if (counters().base_rows == 0 && fix_l2_scale(rows)) {
    const int64_t seq = next_seq();
    storage_.log_append_reload(seq);
    st_->seq = seq;
    st_->live.reset();
  }
  // Delta rows all carry kNoList, so every one is assigned by the current centroids, or given no
  // list if the table is untrained.
  write_chunks(rows, complete_lists(rows, centroids(), true));
  storage_.delta_clear();
  trim_log();
  // Base and delta counts changed; they are read back from storage on next use.
  st_->counters.reset();
}

// Reads every live row into memory, optionally trains new centroids, renumbers labels when needed,
// and writes all rows into fresh chunks. A reload entry is logged whenever the scale, the
// centroids or the labels changed.
void Table::rewrite(bool train, int64_t nlist, int iterations, int64_t sample, uint64_t seed) {
  const int sdim = spec_.stored_dim(), cols = spec_.integer_count();
  // The rows are about to be held in full here: the index goes first (it
  // is reloaded at the next search), so memory peaks at one copy.
  st_->live.reset();
  // Every live row: the chunks' live slots, then the delta.
  RowSet rows{sdim, cols, {}, {}, {}, {}, {}};
  std::vector<float> chunk;
  storage_.for_each_chunk([&](int64_t id, int64_t n, const unsigned char* head) {
    const ChunkHead h{n, cols};
    chunk.resize(static_cast<size_t>(n * sdim));
    storage_.chunk_read_vectors(id, n, chunk.data());
    std::vector<int64_t> m(static_cast<size_t>(cols));
    for (int64_t i = 0; i < n; ++i) {
      // The live byte of each slot marks the slots that are not dead; dead slots are dropped here.
      if (!head[h.live() + i]) continue;
      int64_t label, rowid;
      int32_t list;
      // The head stores labels and rowids as 8-byte values, lists as 4-byte values and meta as
      // cols 8-byte values per slot, at offsets given by ChunkHead.
      std::memcpy(&label, head + h.labels() + 8 * i, 8);
      std::memcpy(&rowid, head + h.rowids() + 8 * i, 8);
      std::memcpy(&list, head + h.lists() + 4 * i, 4);
      if (cols) std::memcpy(m.data(), head + h.meta() + 8 * i * cols, 8 * static_cast<size_t>(cols));
      rows.add(label, rowid, list, m.data(), &chunk[static_cast<size_t>(i * sdim)]);
    }
  });
  read_delta(rows);
  // Open blob handles are released before the chunks they read are cleared.
  storage_.close_blobs();
  const int64_t n = rows.size();

  std::vector<float> c = centroids();
  bool reload = fix_l2_scale(rows);
  // When training, the old centroids are replaced anyway, so they are converted only when they are
  // kept.
  if (reload && !c.empty() && !train) {
    // Centroids stored under the old scale: their extra value follows.
    Form f = form();
    for (size_t j = 0; j + static_cast<size_t>(sdim) <= c.size(); j += static_cast<size_t>(sdim))
      to_stored_row(f, &c[j], name_, &c[j]);
    storage_.set_config_floats("centroids", c);
  }
  if (train) {
    // n counts live rows, so for example nlist 100 on 50 rows is rejected.
    if (nlist < 1 || nlist > n)
      throw Error("zv: " + name_ + ": train needs 1 <= nlist <= rows (" + std::to_string(n) + "), got " +
                  std::to_string(nlist));
    KMeansOptions o;
    o.nlist = nlist;
    o.iterations = iterations;
    o.points_per_list = sample;
    o.seed = seed;
    c = train_centroids(form(), rows.vectors.data(), n, o);
    storage_.set_config_floats("centroids", c);
    reload = true;
  }
  // Training reassigns every row to the new centroids; otherwise only rows without a valid list
  // get one.
  const std::vector<int32_t> lists = complete_lists(rows, c, train);

  // Renumber labels when they have spread far beyond the rows.
  const int64_t max_label = n ? *std::max_element(rows.labels.begin(), rows.labels.end()) : 0;
  // Example: 1,000 rows with a largest label of 70,000 exceed 2,000 + 65,536, so labels become
  // 0..999 in list order.
  const bool relabel = max_label > 2 * n + kRelabelSlack;
  if (relabel) {
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
      return lists[static_cast<size_t>(a)] < lists[static_cast<size_t>(b)];
    });
    for (int64_t i = 0; i < n; ++i) rows.labels[static_cast<size_t>(order[static_cast<size_t>(i)])] = i;
    reload = true;
  }
  storage_.chunks_clear();
  storage_.delta_clear();
  write_chunks(rows, lists);
  storage_.set_config_int("dead", 0);
  if (reload) {
    const int64_t seq = next_seq();
    storage_.log_append_reload(seq);
    st_->seq = seq;
    // The next insert uses seq + 1, so its label is (seq + 1) + n − (seq + 1) = n, continuing just
    // after the renumbered labels 0..n−1.
    if (relabel) storage_.set_config_int("label_offset", n - (seq + 1));
    st_->live.reset();
  }
  st_->counters.reset();
}

// ---------------------------------------------------------------------------
// Commands

namespace {

struct Options {
  std::string verb;
  std::vector<std::pair<std::string, int64_t>> values;
};

// Reads a verb followed by key=integer pairs. "train nlist=100 seed=7" gives verb "train" with
// (nlist, 100) and (seed, 7); "nprobe=8" on its own becomes verb "set".
Options parse_command(const std::string& text, const std::string& table) {
  Options o;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  auto word = [&] {
    const size_t s = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    return text.substr(s, i - s);
  };
  skip();
  const size_t save = i;
  o.verb = word();
  skip();
  if (i < text.size() && text[i] == '=') {  // a bare option sets a default
    i = save;
    o.verb = "set";
  }
  for (;;) {
    skip();
    if (i >= text.size()) break;
    const std::string key = word();
    skip();
    if (key.empty() || i >= text.size() || text[i] != '=')
      throw Error("zv: " + table + ": cannot read the command '" + text + "'");
    ++i;
    skip();
    const size_t s = i;
    if (i < text.size() && text[i] == '-') ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    const std::string num = text.substr(s, i - s);
    // At most 18 characters (a sign and 17 digits, or 18 digits) stays below 9.22e18, so stoll
    // cannot overflow.
    if (num.empty() || num == "-" || num.size() > 18)
      throw Error("zv: " + table + ": option '" + key + "' needs a whole number");
    o.values.emplace_back(key, std::stoll(num));
  }
  return o;
}

}  // namespace

void Table::command(const std::string& text) {
  sync();
  const Options o = parse_command(text, name_);
  // The last occurrence of a key wins; a missing key takes the default, which must also lie in
  // range.
  auto take = [&](const char* key, int64_t def, int64_t lo, int64_t hi) {
    int64_t v = def;
    for (const auto& [k, x] : o.values)
      if (k == key) v = x;
    if (v < lo || v > hi)
      throw Error("zv: " + name_ + ": " + key + " must lie in [" + std::to_string(lo) + ", " +
                  std::to_string(hi) + "]");
    return v;
  };
  // Rejects any key not listed; only({}) allows no options at all.
  auto only = [&](std::initializer_list<const char*> keys) {
    for (const auto& [k, x] : o.values) {
      bool ok = false;
      for (const char* key : keys) ok = ok || k == key;
      if (!ok) throw Error("zv: " + name_ + ": '" + o.verb + "' takes no option '" + k + "'");
    }
  };
  if (o.verb == "compact") {
    only({});
    rewrite(false, 0, 0, 0, 0);
  } else if (o.verb == "train") {
    only({"nlist", "nprobe", "iterations", "sample", "seed"});
    const int64_t rows = counters().base_rows + counters().delta_rows;
    // The default nlist is the rounded square root of the rows, e.g. 1,000,000 rows give 1,000,
    // capped at 65,536. An empty table still gets 1, which rewrite then rejects.
    const int64_t def =
        std::max<int64_t>(1, static_cast<int64_t>(std::lround(std::sqrt(static_cast<double>(rows)))));
    const int64_t nlist = take("nlist", std::min<int64_t>(def, 65536), 1, 1 << 20);
    const int64_t iterations = take("iterations", 10, 0, 1000);
    const int64_t sample = take("sample", 64, 1, 1 << 20);
    const int64_t seed = take("seed", 0, 0, INT64_MAX);
    // -1 means nprobe was not given, so the stored value stays as it is.
    const int64_t nprobe = take("nprobe", -1, -1, 1 << 20);
    rewrite(true, nlist, static_cast<int>(iterations), sample, static_cast<uint64_t>(seed));
    if (nprobe >= 0) storage_.set_config_int("nprobe", nprobe);
  } else if (o.verb == "untrain") {
    only({});
    storage_.delete_config("centroids");
    storage_.set_config_int("nprobe", 0);
    // Rows lose their lists, so every connection reloads rather than patching its index.
    const int64_t seq = next_seq();
    storage_.log_append_reload(seq);
    st_->seq = seq;
    st_->live.reset();
  } else if (o.verb == "set") {
    only({"nprobe"});
    storage_.set_config_int("nprobe", take("nprobe", 0, 0, 1 << 20));
  } else {
    throw Error(
        "zv: " + name_ + ": unknown command '" + text +
        "' (known: compact, train [nlist=N nprobe=N iterations=N sample=N seed=N], untrain, nprobe=N)");
  }
  // nprobe and the row counts may have changed; counters are read again on next use.
  st_->counters.reset();
}

// ---------------------------------------------------------------------------
// Reads

std::vector<Hit> Table::search(const SearchRequest& r, double* query_norm2) {
  const std::string what = "query for " + column_ref(name_, spec_.vector_name);
  std::vector<float> q(static_cast<size_t>(spec_.stored_dim()));
  zvsql::read_vector(r.query, spec_.dim, what, q.data());
  // The query and limits are checked before sync() and the index load, so bad arguments cost
  // nothing.
  if (r.k < 0 || r.k > kMaxK)
    throw Error("zv: " + name_ + ": k must lie in [0, " + std::to_string(kMaxK) + "]");
  if (r.nprobe && *r.nprobe < 0) throw Error("zv: " + name_ + ": nprobe may not be negative");
  sync();
  LiveIndex& index = live();
  Form f = form();
  // The loaded index may predate a scale change in counters, so the query follows the scale of the
  // rows it is compared with.
  f.scale_log2 = index.scale_log2();  // the scale the loaded rows were stored with
  *query_norm2 = to_query(f, q.data(), what, q.data());
  // query_norm2 is set even when no search runs.
  if (r.k == 0 || r.no_match) return {};
  const int64_t nprobe = r.nprobe ? *r.nprobe : counters().nprobe;
  // nprobe is clamped to fit the int the index takes.
  return index.search(q.data(), static_cast<int>(r.k), static_cast<int>(std::min<int64_t>(nprobe, INT32_MAX)),
                      r.filters);
}

// The stored form may be wider than dim; the extra values are cut off, leaving the dim values
// after storage conversion.
bool Table::read_vector(int64_t rowid, std::vector<float>& out) {
  const std::optional<RowLocation> loc = storage_.find(rowid);
  if (!loc) return false;
  out.resize(static_cast<size_t>(spec_.stored_dim()));
  read_location(*loc, out.data(), nullptr);
  out.resize(static_cast<size_t>(spec_.dim));
  return true;
}

bool Table::read_meta(int64_t rowid, std::vector<int64_t>& out) {
  const std::optional<RowLocation> loc = storage_.find(rowid);
  if (!loc) return false;
  // One value per integer column, in index order, with kNullInteger standing for NULL.
  out.resize(static_cast<size_t>(spec_.integer_count()));
  read_location(*loc, nullptr, out.data());
  return true;
}

}  // namespace zvsql
