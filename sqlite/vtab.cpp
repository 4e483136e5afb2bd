// The `zv` virtual-table module: SQLite's callbacks, each a thin guard
// around Table (errors become a result code and message; blob handles are
// closed before the callback returns).
#include "vtab.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "scan.h"
#include "sql.h"
#include "table.h"
#include "vector_value.h"

namespace zvsql {

namespace {

// One per table per connection. It owns the Table and is freed in x_disconnect, which also
// destroys the Table.
struct VTab {
  sqlite3_vtab base;  // first: SQLite hands this pointer back
  std::unique_ptr<Table> table;
};

// x_best_index passes the chosen plan to x_filter as idxNum.
enum Plan { kScan = 0, kKnn = 1, kPoint = 2 };

// The plan decides which state is live: hits and `at` for a search, `scan` for a full scan, and
// `rowid` alone for a point lookup.
struct Cursor {
  sqlite3_vtab_cursor base;  // first
  Table* table = nullptr;
  int plan = kScan;
  std::vector<Hit> hits;
  size_t at = 0;
  double query_norm2 = 0;
  std::unique_ptr<TableScan> scan;  // the full scan
  int64_t rowid = 0;
  bool eof = true;
  // The current row's integer columns, read once per row.
  int64_t meta_rowid = 0;
  // The cache is valid only while meta_rowid equals the cursor's rowid; x_next and reset clear it.
  bool meta_valid = false;
  std::vector<int64_t> meta;

  // Called on each xFilter, so a reused cursor carries nothing from its previous plan. It leaves
  // eof true until a plan finds a row.
  void reset() {
    scan.reset();
    hits.clear();
    at = 0;
    eof = true;
    meta_valid = false;
  }
};

Table& table_of(sqlite3_vtab* vt) { return *reinterpret_cast<VTab*>(vt)->table; }

// Frees any earlier message first. "%s" keeps a '%' in the message from being read as a format.
void set_error(sqlite3_vtab* vt, const char* message) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", message);
}

// Runs `f`, turning exceptions into a result code and the vtab's message.
template <class F>
int guard(sqlite3_vtab* vt, F&& f) {
  // Error supplies its own result code. bad_alloc maps to SQLITE_NOMEM with no message, and any
  // other exception maps to SQLITE_ERROR.
  VTab* v = reinterpret_cast<VTab*>(vt);
  int rc = SQLITE_OK;
  try {
    f();
  } catch (const Error& e) {
    set_error(vt, e.what());
    rc = e.code();
  } catch (const std::bad_alloc&) {
    rc = SQLITE_NOMEM;
  } catch (const std::exception& e) {
    set_error(vt, e.what());
    rc = SQLITE_ERROR;
  }
  // Blob handles are closed after every callback, whether it succeeded or failed.
  if (v->table) v->table->storage().close_blobs();
  return rc;
}

// xCreate and xConnect.
int open_table(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err,
               bool create) {
  *out = nullptr;
  try {
    // By SQLite's convention argv[0] is the module name, [1] the schema and [2] the table name;
    // the column arguments follow.
    if (argc < 3) throw Error("zv: missing table name");
    const std::string schema = argv[1], name = argv[2];
    TableSpec spec = parse_table_spec(name, argc - 3, argv + 3);
    // Runs on both create and connect, since every connection must declare the table's shape.
    if (int rc = sqlite3_declare_vtab(db, spec.declaration(name).c_str()); rc != SQLITE_OK)
      throw Error(std::string("zv: ") + sqlite3_errmsg(db), rc);
    // Constraint support lets x_update read the statement's ON CONFLICT mode.
    sqlite3_vtab_config(db, SQLITE_VTAB_CONSTRAINT_SUPPORT, 1);
    // Only xCreate makes the shadow tables; xConnect uses existing ones.
    if (create) Storage::create(db, schema, name, spec);
    auto v = std::make_unique<VTab>();
    // Zeroing the base makes zErrMsg start null, which set_error and x_disconnect free.
    std::memset(&v->base, 0, sizeof(v->base));
    // The VTab is released to SQLite only after the Table is built, so a throw from the
    // constructor frees it through the unique_ptr.
    v->table = std::make_unique<Table>(db, schema, name, std::move(spec), static_cast<Registry*>(aux));
    *out = &v.release()->base;
    return SQLITE_OK;
  } catch (const Error& e) {
    *err = sqlite3_mprintf("%s", e.what());
    return e.code();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (const std::exception& e) {
    *err = sqlite3_mprintf("%s", e.what());
    return SQLITE_ERROR;
  }
}

int x_create(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err) {
  return open_table(db, aux, argc, argv, out, err, true);
}

int x_connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err) {
  return open_table(db, aux, argc, argv, out, err, false);
}

int x_disconnect(sqlite3_vtab* vt) {
  VTab* v = reinterpret_cast<VTab*>(vt);
  sqlite3_free(vt->zErrMsg);
  delete v;
  return SQLITE_OK;
}

// Parked state is forgotten before the shadow tables are dropped. On failure the vtab is left
// connected so SQLite can still use it.
int x_destroy(sqlite3_vtab* vt) {
  const int rc = guard(vt, [&] {
    Table& t = table_of(vt);
    t.forget();
    Storage::drop(t.storage().db(), t.storage().schema(), t.name());
  });
  if (rc == SQLITE_OK) x_disconnect(vt);
  return rc;
}

// ---------------------------------------------------------------------------
// Planning

int x_best_index(sqlite3_vtab* vt, sqlite3_index_info* info) {
  const TableSpec& s = table_of(vt).spec();
  // Each holds the index of the constraint it names, or -1 when there is none.
  int match = -1, k = -1, nprobe = -1, limit = -1, offset = -1, rowid = -1;
  bool match_unusable = false;
  std::vector<std::pair<int, int>> filters;  // constraint, integer column
  const int user = static_cast<int>(s.columns.size());
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    // LIMIT and OFFSET are tracked apart from the others and matter only when a search has no k.
    if (c.op == SQLITE_INDEX_CONSTRAINT_LIMIT) {
      if (c.usable) limit = i;
      continue;
    }
    if (c.op == SQLITE_INDEX_CONSTRAINT_OFFSET) {
      if (c.usable) offset = i;
      continue;
    }
    // A MATCH on the vector column is what turns a query into a nearest-neighbour search.
    const bool is_match = c.iColumn >= 0 && c.iColumn < user && c.op == SQLITE_INDEX_CONSTRAINT_MATCH &&
                          s.columns[static_cast<size_t>(c.iColumn)].kind == TableSpec::Column::Vector;
    // An unusable MATCH is remembered so this plan can be refused below.
    if (!c.usable) {
      match_unusable = match_unusable || is_match;
      continue;
    }
    if (is_match) {
      match = i;
    } else if (c.op != SQLITE_INDEX_CONSTRAINT_EQ) {
      continue;
    } else if (c.iColumn == -1) {
      rowid = i;
    } else if (c.iColumn == s.col_k()) {
      k = i;
    } else if (c.iColumn == s.col_nprobe()) {
      nprobe = i;
    } else if (c.iColumn >= 0 && c.iColumn < user &&
               s.columns[static_cast<size_t>(c.iColumn)].kind == TableSpec::Column::Integer) {
      // Only equality on an integer column becomes a search filter. Other operators are left to
      // SQLite.
      filters.emplace_back(i, s.columns[static_cast<size_t>(c.iColumn)].index);
    }
  }
  // argvIndex follows the order of the `use` calls, and the plan string lists tokens in the same
  // order, so x_filter can match argv back to meaning. MATCH, k and a filter on the second integer
  // column give "m,k,f1", with argv[0] the query, argv[1] k and argv[2] the filter value.
  if (match >= 0) {
    std::string plan;
    int arg = 0;
    auto use = [&](int i, const std::string& token) {
      info->aConstraintUsage[i].argvIndex = ++arg;
      info->aConstraintUsage[i].omit = 1;
      if (!plan.empty()) plan += ',';
      plan += token;
    };
    use(match, "m");
    if (k >= 0) use(k, "k");
    if (nprobe >= 0) use(nprobe, "p");
    // LIMIT (plus OFFSET) stands in for k only when no k = N was given.
    if (k < 0 && limit >= 0) {
      use(limit, "l");
      if (offset >= 0) use(offset, "o");
    }
    for (const auto& [i, col] : filters) use(i, std::string(1, 'f').append(std::to_string(col)));
    info->idxNum = kKnn;
    info->idxStr = sqlite3_mprintf("%s", plan.c_str());
    if (!info->idxStr) return SQLITE_NOMEM;
    info->needToFreeIdxStr = 1;
    // An ascending ORDER BY distance alone is marked consumed, so SQLite adds no sort of its own.
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == s.col_distance() && !info->aOrderBy[0].desc)
      info->orderByConsumed = 1;
    info->estimatedCost = 10.0;
    info->estimatedRows = 10;
    return SQLITE_OK;
  }
  // Returning SQLITE_CONSTRAINT tells SQLite this plan cannot be used. SQLite then looks for a
  // join order in which the MATCH value is available.
  if (match_unusable) return SQLITE_CONSTRAINT;
  // A rowid equality becomes a unique single-row lookup.
  if (rowid >= 0) {
    info->aConstraintUsage[rowid].argvIndex = 1;
    info->aConstraintUsage[rowid].omit = 1;
    info->idxNum = kPoint;
    info->estimatedCost = 1.0;
    info->estimatedRows = 1;
    info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
    return SQLITE_OK;
  }
  // The high cost makes SQLite prefer any other usable plan over a full scan.
  info->idxNum = kScan;
  info->estimatedCost = 1e7;
  info->estimatedRows = 1000000;
  return SQLITE_OK;
}

// ---------------------------------------------------------------------------
// Cursors

int x_open(sqlite3_vtab* vt, sqlite3_vtab_cursor** out) {
  // nothrow new lets an allocation failure return SQLITE_NOMEM instead of throwing through
  // SQLite's C frames.
  Cursor* c = new (std::nothrow) Cursor();
  if (!c) return SQLITE_NOMEM;
  c->table = &table_of(vt);
  *out = &c->base;
  return SQLITE_OK;
}

int x_close(sqlite3_vtab_cursor* cur) {
  Cursor* c = reinterpret_cast<Cursor*>(cur);
  c->reset();
  delete c;
  return SQLITE_OK;
}

// An integer from a search argument; throws naming it otherwise.
int64_t integer_arg(sqlite3_value* v, const Table& t, const char* what) {
  // The numeric type applies numeric affinity, so the text '5' counts as 5 while 5.5 and 'abc'
  // throw.
  if (sqlite3_value_numeric_type(v) != SQLITE_INTEGER)
    throw Error("zv: " + t.name() + ": " + what + " must be an integer", SQLITE_MISMATCH);
  return sqlite3_value_int64(v);
}

// The integer an equality filter compares with; false when no integer
// equals the value (NULL, a fraction, text that is not a number).
bool filter_value(sqlite3_value* v, int64_t* out) {
  switch (sqlite3_value_numeric_type(v)) {
    case SQLITE_INTEGER:
      *out = sqlite3_value_int64(v);
      // kNullInteger is never returned as a value (x_column yields NULL for it), so equality with
      // it matches nothing.
      return *out != kNullInteger;
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      // The range test also rejects NaN and keeps the cast within int64. 3.0 gives 3, while 3.5
      // matches nothing.
      if (!(d >= -9.2e18 && d <= 9.2e18) || d != std::floor(d)) return false;
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

int x_filter(sqlite3_vtab_cursor* cur, int idx_num, const char* idx_str, int argc, sqlite3_value** argv) {
  Cursor* c = reinterpret_cast<Cursor*>(cur);
  return guard(cur->pVtab, [&] {
    c->reset();
    Table& t = *c->table;
    c->plan = idx_num;
    if (idx_num == kKnn) {
      SearchRequest r;
      std::optional<int64_t> k, limit, offset;
      std::string plan = idx_str ? idx_str : "";
      int arg = 0;
      // Each token in the plan consumes the next argv value in order.
      for (size_t p = 0; p < plan.size();) {
        size_t e = plan.find(',', p);
        if (e == std::string::npos) e = plan.size();
        const std::string tok = plan.substr(p, e - p);
        p = e + 1;
        // More tokens than arguments means the plan and the arguments disagree.
        if (arg >= argc) throw Error("zv: bad plan", SQLITE_INTERNAL);
        sqlite3_value* v = argv[arg++];
        if (tok == "m")
          r.query = v;
        else if (tok == "k")
          k = integer_arg(v, t, "k");
        else if (tok == "p")
          r.nprobe = integer_arg(v, t, "nprobe");
        else if (tok == "l")
          limit = integer_arg(v, t, "LIMIT");
        else if (tok == "o")
          offset = integer_arg(v, t, "OFFSET");
        else if (tok[0] == 'f') {
          int64_t value = 0;
          // A filter that no integer can pass is still recorded, and no_match tells the search it
          // can match nothing.
          if (!filter_value(v, &value)) r.no_match = true;
          r.filters.push_back({std::stoi(tok.substr(1)), value});
        }
      }
      if (!k && !limit)
        throw Error("zv: a search of " + t.name() + " needs k = N (or LIMIT N where SQLite passes it)");
      if (k)
        r.k = *k;
      else
        r.k = std::max<int64_t>(*limit, 0) + std::max<int64_t>(offset.value_or(0), 0);
      c->hits = t.search(r, &c->query_norm2);
      c->at = 0;
      c->eof = c->hits.empty();
      if (!c->eof) c->rowid = c->hits[0].rowid;
    } else if (idx_num == kPoint) {
      int64_t rowid = 0;
      // A rowid that is not an integer, such as text, leaves eof true from reset, so no row is
      // returned.
      if (sqlite3_value_numeric_type(argv[0]) == SQLITE_INTEGER) {
        rowid = sqlite3_value_int64(argv[0]);
        c->eof = !t.storage().find(rowid);
        c->rowid = rowid;
      }
    } else {
      c->scan = std::make_unique<TableScan>(t.storage(), t.spec());
      c->eof = c->scan->eof();
      c->rowid = c->eof ? 0 : c->scan->rowid();
    }
  });
}

int x_next(sqlite3_vtab_cursor* cur) {
  Cursor* c = reinterpret_cast<Cursor*>(cur);
  return guard(cur->pVtab, [&] {
    // The cached integer columns belong to the previous row.
    c->meta_valid = false;
    if (c->plan == kKnn) {
      c->eof = ++c->at >= c->hits.size();
      if (!c->eof) c->rowid = c->hits[c->at].rowid;
    } else if (c->plan == kPoint) {
      // A point lookup yields at most one row.
      c->eof = true;
    } else {
      c->scan->next();
      c->eof = c->scan->eof();
      if (!c->eof) c->rowid = c->scan->rowid();
    }
  });
}

int x_eof(sqlite3_vtab_cursor* cur) { return reinterpret_cast<Cursor*>(cur)->eof; }

int x_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = reinterpret_cast<Cursor*>(cur)->rowid;
  return SQLITE_OK;
}

int x_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  Cursor* c = reinterpret_cast<Cursor*>(cur);
  const int rc = guard(cur->pVtab, [&] {
    Table& t = *c->table;
    const TableSpec& s = t.spec();
    // Distance exists only for a search, and otherwise reads as NULL.
    if (col == s.col_distance()) {
      if (c->plan == kKnn)
        sqlite3_result_double(ctx, distance_from_score(s.metric, c->hits[c->at].score, c->query_norm2));
      return;
    }
    // The hidden k, nprobe and command columns always read as NULL.
    if (col >= static_cast<int>(s.columns.size())) return;  // k, nprobe, the command column
    if (sqlite3_vtab_nochange(ctx)) return;                 // an UPDATE that keeps it
    const TableSpec::Column& k = s.columns[static_cast<size_t>(col)];
    if (k.kind == TableSpec::Column::Vector) {
      // During a full scan the vector comes from the scan's current row, dim * 4 bytes, copied by
      // SQLite.
      if (c->scan) {
        sqlite3_result_blob64(ctx, c->scan->vector(), static_cast<sqlite3_uint64>(s.dim) * 4,
                              SQLITE_TRANSIENT);
        return;
      }
      std::vector<float> v;
      // Other plans read the row by rowid, and a missing row gives NULL.
      if (t.read_vector(c->rowid, v)) sqlite3_result_blob64(ctx, v.data(), v.size() * 4, SQLITE_TRANSIENT);
    } else if (k.kind == TableSpec::Column::Integer) {
      if (c->scan) {
        const int64_t v = c->scan->meta()[k.index];
        if (v != kNullInteger) sqlite3_result_int64(ctx, v);
        return;
      }
      // Integer columns are read once per row and cached, so several integer columns of one row
      // cost one read.
      if (!c->meta_valid || c->meta_rowid != c->rowid) {
        c->meta_valid = t.read_meta(c->rowid, c->meta);
        c->meta_rowid = c->rowid;
      }
      if (c->meta_valid && c->meta[static_cast<size_t>(k.index)] != kNullInteger)
        sqlite3_result_int64(ctx, c->meta[static_cast<size_t>(k.index)]);
    } else {
      t.storage().result_stored(c->rowid, k.index, ctx);
    }
  });
  // The error is also set on the context, so the message reaches the statement.
  if (rc != SQLITE_OK && cur->pVtab->zErrMsg) sqlite3_result_error(ctx, cur->pVtab->zErrMsg, -1);
  return rc;
}

// ---------------------------------------------------------------------------
// Writes and transactions

int x_update(sqlite3_vtab* vt, int argc, sqlite3_value** argv, sqlite3_int64* out_rowid) {
  return guard(vt, [&] {
    Table& t = table_of(vt);
    // The statement's conflict mode; REPLACE lets an insert or update overwrite a row with the
    // same rowid.
    const bool replace = sqlite3_vtab_on_conflict(t.storage().db()) == SQLITE_REPLACE;
    // A single argument means DELETE. A rowid that is not an integer deletes nothing.
    if (argc == 1) {
      if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER) t.remove(sqlite3_value_int64(argv[0]));
      return;
    }
    const WriteValues values{argv + 2};
    // A NULL argv[0] means INSERT. A non-NULL value in the command column makes it a command
    // instead, as in INSERT INTO t(t) VALUES('compact').
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
      sqlite3_value* command = argv[2 + t.spec().col_command()];
      if (sqlite3_value_type(command) != SQLITE_NULL) {
        if (sqlite3_value_type(command) != SQLITE_TEXT)
          throw Error("zv: " + t.name() + ": a command is text, such as 'compact'");
        t.command(reinterpret_cast<const char*>(sqlite3_value_text(command)));
        return;
      }
      *out_rowid = t.insert(argv[1], values, replace);
      return;
    }
    // UPDATE: argv[1] holds the new rowid, which may differ from the old one.
    t.update(sqlite3_value_int64(argv[0]), argv[1], values, replace);
  });
}

int x_begin(sqlite3_vtab* vt) {
  return guard(vt, [&] { table_of(vt).begin(); });
}
// xSync comes before xCommit, while the transaction can still write.
int x_sync(sqlite3_vtab* vt) {
  return guard(vt, [&] { table_of(vt).before_commit(); });
}
int x_commit(sqlite3_vtab* vt) {
  return guard(vt, [&] { table_of(vt).commit(); });
}
int x_rollback(sqlite3_vtab* vt) {
  return guard(vt, [&] { table_of(vt).rollback(); });
}
int x_savepoint(sqlite3_vtab* vt, int level) {
  return guard(vt, [&] { table_of(vt).savepoint(level); });
}
int x_release(sqlite3_vtab* vt, int level) {
  return guard(vt, [&] { table_of(vt).release(level); });
}
int x_rollback_to(sqlite3_vtab* vt, int level) {
  return guard(vt, [&] { table_of(vt).rollback_to(level); });
}

int x_rename(sqlite3_vtab* vt, const char* name) {
  return guard(vt, [&] {
    Table& t = table_of(vt);
    Storage::rename(t.storage().db(), t.storage().schema(), t.name(), name);
  });
}

// Lets SQLite tell this module's shadow tables apart from ordinary tables, for instance to keep
// them read-only in defensive mode.
int x_shadow_name(const char* suffix) { return Storage::is_shadow_suffix(suffix) ? 1 : 0; }

}  // namespace

// Built once as a function-local static. iVersion 3 makes SQLite read the savepoint callbacks and
// xShadowName.
const sqlite3_module* module() {
  static const sqlite3_module m = [] {
    sqlite3_module x{};
    x.iVersion = 3;
    x.xCreate = x_create;
    x.xConnect = x_connect;
    x.xBestIndex = x_best_index;
    x.xDisconnect = x_disconnect;
    x.xDestroy = x_destroy;
    x.xOpen = x_open;
    x.xClose = x_close;
    x.xFilter = x_filter;
    x.xNext = x_next;
    x.xEof = x_eof;
    x.xColumn = x_column;
    x.xRowid = x_rowid;
    x.xUpdate = x_update;
    x.xBegin = x_begin;
    x.xSync = x_sync;
    x.xCommit = x_commit;
    x.xRollback = x_rollback;
    x.xRename = x_rename;
    x.xSavepoint = x_savepoint;
    x.xRelease = x_release;
    x.xRollbackTo = x_rollback_to;
    x.xShadowName = x_shadow_name;
    return x;
  }();
  return &m;
}

}  // namespace zvsql
