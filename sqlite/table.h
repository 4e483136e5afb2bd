// One `zv` table as one connection sees it: the shadow tables, the
// connection's in-memory index, and what keeps the two in step.
//
// Every write goes to the shadow tables and, when the index is loaded, to
// the index as well, so searches see the connection's own uncommitted
// writes. The index is derived state and is kept exact by two catch-ups:
//   - after ROLLBACK or ROLLBACK TO, the rows the rolled-back writes
//     touched are re-read from the shadow tables and re-applied (their
//     committed state, upsert or delete);
//   - when another connection has committed (the database's data version
//     moved and the log has entries past this connection's), the rows its
//     log entries name are re-read the same way, or, past a size, the index
//     is reloaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "live_index.h"
#include "storage.h"
#include "table_spec.h"
#include "vector_value.h"

namespace zvsql {

// A write's values, as xUpdate passes them: argv[2 + column].
struct WriteValues {
  sqlite3_value* const* columns;  // one per declared column, hidden ones included
};

// What a search asks for.
struct SearchRequest {
  sqlite3_value* query = nullptr;
  int64_t k = 0;
  std::optional<int64_t> nprobe;  // unset: the table's default
  std::vector<Filter> filters;
  bool no_match = false;  // a filter no integer can pass
};

// What one connection knows of a table beyond its shadow tables: the
// in-memory index and what keeps it in step. A Registry keeps it across
// the reconnects a schema change causes, so another connection's CREATE
// or DROP of some other table costs no reload.
struct TableState {
  struct Touch {
    int64_t rowid, old_label, new_label;
  };
  struct Marker {
    int level;
    size_t at;
    int64_t seq;
  };
  // Counters read from the shadow tables and kept up to date by this
  // connection's own writes; dropped whenever another connection or a
  // rollback may have changed them.
  struct Counters {
    int64_t label_offset, base_rows, delta_rows, dead_rows, nprobe;
    std::optional<int64_t> scale_log2;  // unset until the first compaction fixes it
  };

  std::unique_ptr<LiveIndex> live;
  std::optional<Counters> counters;
  int64_t seq = -1;  // the last log entry this connection has applied
  uint32_t data_version = 0;
  bool data_version_known = false;
  std::vector<Touch> touched;  // this transaction's writes
  std::vector<Marker> markers;
  int64_t txn_seq = 0;
  std::vector<Touch> pending;  // rolled back, not yet re-read
  bool rolled_back = false;
};

// The table states of one connection, by schema and table name: a table
// reconnected after a schema change (SQLite reconnects every virtual table
// when any connection changes the schema) finds its state here, possibly
// while the object it replaces still exists; both share it, since SQLite
// runs one call of a connection at a time.
class Registry {
 public:
  // The state of this table, new unless one with its identity exists.
  std::shared_ptr<TableState> state(const std::string& schema, const std::string& name, int64_t uid);
  void forget(const std::string& schema, const std::string& name);
  // Counts a full load of the table's index.
  void loaded(const std::string& schema, const std::string& name) { ++loads_[{schema, name}]; }
  // What the connection holds for the table, as a JSON object; empty when
  // it holds nothing.
  std::string info(const std::string& schema, const std::string& name) const;

 private:
  struct Entry {
    int64_t uid;
    std::shared_ptr<TableState> state;
  };
  std::map<std::pair<std::string, std::string>, Entry> states_;
  std::map<std::pair<std::string, std::string>, int64_t> loads_;  // full loads, for zv_info
};

class Table {
 public:
  // `registry` (may be null) holds states parked by earlier connects.
  Table(sqlite3* db, std::string schema, std::string name, TableSpec spec, Registry* registry);
  ~Table();
  // Drops the table's parked state (the table is being dropped).
  void forget();

  const TableSpec& spec() const { return spec_; }
  Storage& storage() { return storage_; }
  const std::string& name() const { return name_; }

  // Writes (xUpdate). insert() returns the new row's rowid.
  int64_t insert(sqlite3_value* rowid, const WriteValues& v, bool replace);
  void update(int64_t old_rowid, sqlite3_value* new_rowid, const WriteValues& v, bool replace);
  void remove(int64_t rowid);
  // A command written to the column named after the table.
  void command(const std::string& text);

  // The k nearest rows; `query_norm2` receives |q|^2 for distances.
  std::vector<Hit> search(const SearchRequest& r, double* query_norm2);

  // Reads one stored row's vector (user's floats) or integer column.
  bool read_vector(int64_t rowid, std::vector<float>& out);
  bool read_meta(int64_t rowid, std::vector<int64_t>& out);

  // Transactions (the module's xBegin ... xRollbackTo); before_commit is
  // xSync, which may still write.
  void begin();
  void before_commit();
  void commit();
  void rollback();
  void savepoint(int level);
  void release(int level);
  void rollback_to(int level);

 private:
  void sync();
  using Touch = TableState::Touch;
  using Counters = TableState::Counters;
  void resync(const std::vector<Touch>& touches);
  LiveIndex& live();
  Counters& counters();
  // How rows are stored now.
  Form form() { return {spec_.metric, spec_.dim, static_cast<int>(counters().scale_log2.value_or(0))}; }
  std::vector<float> centroids();

  // Takes the next log entry (and label).
  int64_t next_seq() { return st_->seq + 1; }
  void logged(int64_t seq, int64_t rowid, int64_t old_label, int64_t new_label);

  void parse_row(const WriteValues& v, bool insert, std::vector<float>& stored, bool& vector_given,
                 std::vector<int64_t>& meta, std::vector<char>& meta_given, std::vector<char>& stored_given);
  void remove_row(int64_t rowid, const RowLocation& loc);
  void insert_row(int64_t rowid, const float* stored, const int64_t* meta, sqlite3_value* const* stored_cols);
  void read_location(const RowLocation& loc, float* vector, int64_t* meta);
  struct RowSet;
  void after_write();
  void trim_log();
  void read_delta(RowSet& rows);
  std::vector<int32_t> complete_lists(const RowSet& rows, const std::vector<float>& c, bool all);
  void write_chunks(const RowSet& rows, const std::vector<int32_t>& lists);
  bool fix_l2_scale(RowSet& rows);
  void compact_delta();
  void rewrite(bool train, int64_t nlist, int iterations, int64_t sample, uint64_t seed);

  sqlite3* db_;
  std::string schema_, name_;
  TableSpec spec_;
  Storage storage_;
  std::vector<std::string> column_refs_;  // "table.column", for messages
  Registry* registry_;
  int64_t uid_;
  std::shared_ptr<TableState> st_;
};

}  // namespace zvsql
