// Searches against a brute-force model through random writes, transactions
// and savepoints, bulk loads, compaction, training and a reopen.
#include "sqlite_test_support.h"

namespace {

using zvtest::Answer;
using zvtest::Db;
using zvtest::Metric;
using zvtest::Model;

// One configuration of the walk: the metric, the vector dimension, how many integer filter columns
// (c0, c1, …) the table gets, and whether an IVF train is issued halfway through.
struct Case {
  const char* name;
  Metric metric;
  int dim;
  int cols;
  bool train;
};

// Runs random operations against a `zv` virtual table and mirrors each one in `model_`, a map from
// rowid to row. Searches are then compared with a brute-force answer over that map. `stack_` holds
// a copy of the model for every open transaction or savepoint, so a rollback can restore it.
class Walk {
 public:
  // The fixed seed makes each case replay the same sequence of operations. For dim 8 with two
  // columns the statement reads `zv(embedding float[8], metric=..., c0 integer, c1 integer, +note
  // text)`.
  Walk(const Case& c, const std::string& path) : c_(c), path_(path), db_(new Db(path)), rng_(7) {
    std::string sql = "CREATE VIRTUAL TABLE items USING zv(embedding float[" + std::to_string(c.dim) +
                      "], metric=" + zvtest::metric_sql(c.metric);
    for (int j = 0; j < c.cols; ++j) sql += ", c" + std::to_string(j) + " integer";
    db_->ok(sql + ", +note text)");
  }

  std::vector<float> vec() {
    std::vector<float> v(static_cast<size_t>(c_.dim));
    std::normal_distribution<float> g;
    for (float& x : v) x = std::round(g(rng_) * 8) / 8;  // coarse: exact ties happen
    return v;
  }
  // Returns 0 to 3, or null one time in five. `check` filters on values 0 to 3, so a null column
  // never passes an equality filter.
  std::optional<int64_t> col() {
    const int r = static_cast<int>(rng_() % 5);
    return r == 4 ? std::nullopt : std::optional<int64_t>(r);
  }
  // When the model has rows, three draws in four pick an existing rowid. Otherwise it draws any
  // rowid in 1..9000, which may or may not exist, so writes also hit missing rows and duplicates.
  int64_t some_rowid() {
    if (model_.rows.empty() || rng_() % 4 == 0) return 1 + static_cast<int64_t>(rng_() % 9000);
    auto it = model_.rows.begin();
    std::advance(it, static_cast<long>(rng_() % model_.rows.size()));
    return it->first;
  }
  Db::Param p(const std::optional<int64_t>& v) { return v ? Db::I(*v) : Db::N(); }

  // The note column is never bound here. It is left unset on every insert.
  void insert(bool replace) {
    const int64_t id = some_rowid();
    Model::Row r{vec(), {}};
    std::string names, marks;
    std::vector<Db::Param> ps{Db::I(id), Db::B(r.v)};
    for (int j = 0; j < c_.cols; ++j) {
      r.cols.push_back(col());
      names += ", c" + std::to_string(j);
      marks += ", ?";
      ps.push_back(p(r.cols.back()));
    }
    const std::string err =
        db_->run(std::string("INSERT ") + (replace ? "OR REPLACE " : "") + "INTO items(rowid, embedding" +
                     names + ") VALUES (?, ?" + marks + ")",
                 ps);
    // Existence is tested against the model before it changes, so the model still describes the
    // table as it was before this statement.
    if (model_.rows.count(id) && !replace) {
      ASSERT_NE(err.find("UNIQUE constraint failed"), std::string::npos);
      return;
    }
    ASSERT_EQ(err, "");
    model_.rows[id] = r;
  }

  // Each branch runs its statement whether or not the rowid exists. On a missing row the UPDATE
  // matches nothing, and the model is left alone to match.
  void update() {
    const int64_t id = some_rowid();
    auto it = model_.rows.find(id);
    switch (rng_() % 4) {
      case 0: {
        const std::vector<float> v = vec();
        db_->ok("UPDATE items SET embedding = ? WHERE rowid = ?", {Db::B(v), Db::I(id)});
        if (it != model_.rows.end()) it->second.v = v;
        break;
      }
      case 1:
        if (c_.cols) {
          const auto v = col();
          db_->ok("UPDATE items SET c0 = ? WHERE rowid = ?", {p(v), Db::I(id)});
          if (it != model_.rows.end()) it->second.cols[0] = v;
        }
        break;
      // The error is not checked when the source row is missing or the rowid is unchanged, because
      // neither case has a defined outcome to compare against.
      case 2: {  // a new rowid, keeping the rest
        const int64_t to = 1 + static_cast<int64_t>(rng_() % 9000);
        const std::string err =
            db_->run("UPDATE items SET rowid = ? WHERE rowid = ?", {Db::I(to), Db::I(id)});
        if (it == model_.rows.end() || to == id) break;
        if (model_.rows.count(to)) {
          ASSERT_NE(err, "");
          break;
        }
        ASSERT_EQ(err, "");
        // The row is copied under the new key before the old key is erased, since `it` points at
        // the entry being erased.
        model_.rows[to] = it->second;
        model_.rows.erase(id);
        break;
      }
      // `vec()` yields multiples of 1/8, and `std::to_string` prints six decimals, so for example
      // -0.625 becomes "-0.625000" and the JSON parses back to exactly `v`. `json.back()`
      // overwrites the trailing comma, which exists because every case has dim ≥ 1.
      default: {  // vector and column together, as JSON
        const std::vector<float> v = vec();
        std::string json = "[";
        for (float x : v) json += std::to_string(x) + ",";
        json.back() = ']';
        const std::string set = c_.cols ? ", c" + std::to_string(c_.cols - 1) + " = 3" : "";
        db_->ok("UPDATE items SET embedding = ?" + set + " WHERE rowid = ?", {Db::T(json), Db::I(id)});
        if (it != model_.rows.end()) {
          it->second.v = v;
          if (c_.cols) it->second.cols.back() = 3;
        }
      }
    }
  }

  void remove() {
    const int64_t id = some_rowid();
    db_->ok("DELETE FROM items WHERE rowid = ?", {Db::I(id)});
    model_.rows.erase(id);
  }

  // A write that must fail and change nothing: a bad row in the middle of
  // a multi-row statement.
  void bad_write() {
    // The first row is valid and the second is one float short. The statement must fail as a
    // whole, and the model is not touched. If row 100000 leaked in, the later count and search
    // checks would see it.
    std::vector<float> shorter(static_cast<size_t>(c_.dim - 1), 1.0f);
    const std::string err = db_->run("INSERT INTO items(rowid, embedding) VALUES (?, ?), (?, ?)",
                                     {Db::I(100000), Db::B(vec()), Db::I(100001), Db::B(shorter)});
    ASSERT_NE(err.find("items.embedding"), std::string::npos) << err;
  }

  // Savepoint names repeat (s0 to s2), so a name can appear more than once on the stack. The
  // newest entry with that name is the one found.
  void transaction() {
    const std::string sp = "s" + std::to_string(rng_() % 3);
    switch (rng_() % 6) {
      case 0:
        // BEGIN is only issued when nothing is open. The entry's empty name can then never match a
        // savepoint name.
        if (stack_.empty()) {
          db_->ok("BEGIN");
          stack_.push_back({"", model_});
        }
        break;
      case 1:
        db_->ok("SAVEPOINT " + sp);
        stack_.push_back({sp, model_});
        break;
      case 2:
      case 3: {
        auto it = std::find_if(stack_.rbegin(), stack_.rend(), [&](const auto& e) { return e.first == sp; });
        if (it == stack_.rend()) break;
        // This converts the reverse iterator to an index from the front. For example, with three
        // entries and a match one below the top, rend minus it is 2, so `at` is 1.
        const size_t at = static_cast<size_t>(stack_.rend() - it) - 1;
        if (rng_() % 2) {
          // ROLLBACK TO keeps that savepoint open, so its entry stays on the stack. RELEASE drops
          // the entry and every entry after it.
          db_->ok("ROLLBACK TO " + sp);
          model_ = stack_[at].second;
          stack_.resize(at + 1);
        } else {
          db_->ok("RELEASE " + sp);
          stack_.resize(at);
        }
        break;
      }
      // COMMIT ends every open level at once. ROLLBACK restores the copy of the model taken at the
      // outermost entry, which is the state before the transaction began.
      case 4:
        if (!stack_.empty()) {
          db_->ok("COMMIT");
          stack_.clear();
        }
        break;
      default:
        if (!stack_.empty()) {
          db_->ok("ROLLBACK");
          model_ = stack_[0].second;
          stack_.clear();
        }
    }
  }

  // Rows from a plain table through INSERT ... SELECT.
  void bulk(int n) {
    // Source rows get rowids from 20000 up, clear of the 1..9000 range used elsewhere. c0 is set
    // to i % 7, so values 4 to 6 exist but no filter asks for them.
    db_->ok("CREATE TEMP TABLE IF NOT EXISTS src(id INTEGER PRIMARY KEY, v BLOB, c INTEGER)");
    db_->ok("DELETE FROM src");
    db_->ok("BEGIN");
    std::vector<std::pair<int64_t, Model::Row>> add;
    for (int i = 0; i < n; ++i) {
      const int64_t id = 20000 + next_bulk_++;
      Model::Row r{vec(), std::vector<std::optional<int64_t>>(static_cast<size_t>(c_.cols))};
      if (c_.cols) r.cols[0] = i % 7;
      db_->ok("INSERT INTO src VALUES (?, ?, ?)", {Db::I(id), Db::B(r.v), Db::I(i % 7)});
      add.emplace_back(id, r);
    }
    db_->ok("COMMIT");
    // With columns, this reads `INSERT INTO items(rowid, embedding, c0) SELECT id, v, c FROM src`.
    db_->ok(std::string("INSERT INTO items(rowid, embedding") + (c_.cols ? ", c0" : "") + ") SELECT id, v" +
            (c_.cols ? ", c" : "") + " FROM src");
    for (auto& [id, r] : add) model_.rows[id] = r;
  }

  // An `nprobe` below zero leaves the constraint out. `k` ranges over 1 to 12, and each column is
  // filtered with probability one half.
  void check(int nprobe, bool exact) {
    const std::vector<float> q = vec();
    const int k = 1 + static_cast<int>(rng_() % 12);
    std::vector<std::pair<int, int64_t>> filters;
    std::string sql = "SELECT rowid, distance FROM items WHERE embedding MATCH ? AND k = ?";
    std::vector<Db::Param> ps{Db::B(q), Db::I(k)};
    for (int j = 0; j < c_.cols; ++j) {
      if (rng_() % 2) continue;
      filters.emplace_back(j, static_cast<int64_t>(rng_() % 4));
      sql += " AND c" + std::to_string(j) + " = ?";
      ps.push_back(Db::I(filters.back().second));
    }
    if (nprobe >= 0) {
      sql += " AND nprobe = ?";
      ps.push_back(Db::I(nprobe));
    }
    const Answer a = zvtest::parse_answer(db_->rows(sql + " ORDER BY distance", ps));
    const std::string what =
        std::string(c_.name) + " op " + std::to_string(ops_) + " nprobe " + std::to_string(nprobe);
    if (exact) {
      zvtest::expect_knn(model_, c_.metric, q, k, filters, a, what);
      // `checks_` counts exact checks. Only every eighth one also runs the slower SQL scan.
      if (++checks_ % 8) return;
      // And against a plain scan in SQL computing the same distances.
      std::string scan = std::string("SELECT rowid, zv_distance(embedding, ?, '") +
                         zvtest::metric_sql(c_.metric) + "') FROM items WHERE 1";
      std::vector<Db::Param> sp{Db::B(q)};
      for (const auto& [j, v] : filters) {
        scan += " AND c" + std::to_string(j) + " = ?";
        sp.push_back(Db::I(v));
      }
      std::vector<std::pair<double, int64_t>> ref;
      for (const auto& r : db_->rows(scan, sp)) ref.emplace_back(std::stod(*r[1]), std::stoll(*r[0]));
      zvtest::expect_knn(std::move(ref), zvtest::knn_tolerance(model_, c_.metric, q), k, a,
                         what + " (SQL scan)");
      return;
    }
    // Approximate: k rows while k pass, each passing, no repeats.
    size_t pass = 0;
    for (const auto& [id, row] : model_.rows) {
      bool ok = true;
      // A null column compares unequal to any value, so rows with null in a filtered column never
      // count as passing.
      for (const auto& [c, v] : filters) ok = ok && row.cols[static_cast<size_t>(c)] == v;
      pass += ok;
    }
    ASSERT_EQ(a.ids.size(), std::min<size_t>(static_cast<size_t>(k), pass)) << what;
    for (int64_t id : a.ids) ASSERT_TRUE(model_.rows.count(id)) << what;
  }

  // The split per operation is 30% insert, 5% replace, 15% update, 10% delete, 2% bad write, 10%
  // transaction control and 28% search.
  void run(int ops) {
    int nlist = 0;
    for (ops_ = 0; ops_ < ops; ++ops_) {
      const unsigned r = static_cast<unsigned>(rng_() % 100);
      if (r < 30)
        insert(false);
      else if (r < 35)
        insert(true);
      else if (r < 50)
        update();
      else if (r < 60)
        remove();
      else if (r < 62)
        bad_write();
      else if (r < 72)
        transaction();
      else
        check(-1, true);
      // An ASSERT inside a helper only returns from that helper, so the loop stops here instead of
      // running on with a broken model.
      if (::testing::Test::HasFatalFailure()) return;
      if (ops_ == ops / 3) bulk(5000);  // past the compaction threshold
      // With 1500 operations, training happens at operation 750. `nlist` then enables the probing
      // checks that follow.
      if (ops_ == ops / 2 && c_.train) {
        nlist = 16;
        db_->ok("INSERT INTO items(items) VALUES ('train nlist=16 iterations=4')");
      }
      // Roughly one operation in twenty triggers the probed checks after training.
      if (nlist && r >= 95) {
        check(nlist, true);  // every list probed: exact
        check(1, false);
      }
    }
    // Any transaction still open is committed, so that the counts below and the new connection see
    // the final state that the model describes.
    if (!stack_.empty()) db_->ok("COMMIT");
    stack_.clear();
    // `items_chunks` must hold rows, which shows the bulk load pushed the table through
    // compaction.
    EXPECT_GT(db_->scalar("SELECT count(*) FROM items_chunks"), 0) << "no compaction ran";
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM items"), static_cast<int64_t>(model_.rows.size()));
    db_->ok("INSERT INTO items(items) VALUES ('compact')");
    for (int i = 0; i < 5; ++i) check(-1, true);
    // A new connection loads from the shadow tables alone.
    db_.reset(new Db(path_));
    for (int i = 0; i < 20; ++i) check(-1, true);
    if (nlist) check(nlist, true);
    EXPECT_EQ(db_->rows("PRAGMA integrity_check")[0][0].value_or(""), "ok");
  }

 private:
  Case c_;
  std::string path_;
  std::unique_ptr<Db> db_;
  std::mt19937_64 rng_;
  Model model_;
  // Each entry pairs a savepoint name ("" for BEGIN) with the model as it stood when that level
  // opened.
  std::vector<std::pair<std::string, Model>> stack_;
  int ops_ = 0;
  int next_bulk_ = 0;
  int checks_ = 0;
};

TEST(SqliteSearch, MatchesBruteForceThroughWritesAndTransactions) {
  // Each case gets its own temporary file named after its metric and runs 1500 operations.
  const Case cases[] = {
      {"l2, two columns, trained", Metric::l2, 8, 2, true},
      {"cosine, one column", Metric::cosine, 16, 1, false},
      {"ip, no column, trained", Metric::ip, 5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = zvtest::temp_db(std::string("walk_") + zvtest::metric_sql(c.metric));
    Walk(c, path).run(1500);
  }
}

// Columns and vectors read back as written, by scan and by rowid, through
// updates of each part of a row and of its rowid, in the base and the delta.
TEST(SqliteSearch, RowsReadBackAsWritten) {
  Db db;
  // `c` is a filter column. `+note` and `+n` are auxiliary columns, and `n`, declared without a
  // type, receives a real, a blob and text below.
  db.ok("CREATE VIRTUAL TABLE items USING zv(embedding float[2], metric=ip, c integer, +note text, +n)");
  db.ok(
      "INSERT INTO items(rowid, embedding, c, note, n) VALUES (1, '[1,2]', 5, 'one', 1.5), (2, '[3,4]', "
      "NULL, 'two', x'ff')");
  db.ok("INSERT INTO items(items) VALUES ('compact')");  // rows 1 and 2 into the base
  // With rowids 1 and 2 already taken, this row gets rowid 3, the rowid the later statements use.
  db.ok("INSERT INTO items(embedding, c, note) VALUES ('[5,6]', 7, 'three')");
  db.ok("UPDATE items SET rowid = 10, note = 'ten' WHERE rowid = 1");
  db.ok("UPDATE items SET embedding = '[0,1]' WHERE rowid = 2");
  db.ok("UPDATE items SET c = 8 WHERE rowid = 3");
  db.ok("UPDATE items SET n = 'x' WHERE rowid = 10");
  db.ok("INSERT OR REPLACE INTO items(rowid, embedding, note) VALUES (3, '[9,9]', 'again')");
  // Row 10 carries row 1's vector and c with the new note and `n`. The REPLACE of row 3 sets c and
  // `n` to NULL because neither is given. Row 2 keeps its blob `n`, shown as hex.
  const std::string want =
      "2|000000000000803F|NULL|two|FF\n3|0000104100001041|NULL|again|NULL\n"
      "10|0000803F00000040|5|ten|x\n";
  // The same rows must come back from a full scan and from a rowid lookup.
  for (const char* plan : {"", " WHERE rowid IN (2, 3, 10)"}) {
    std::string got;
    for (const auto& r : db.rows(std::string("SELECT rowid, hex(embedding), c, note, "
                                             "CASE typeof(n) WHEN 'blob' THEN hex(n) ELSE n END FROM items") +
                                 plan + " ORDER BY rowid")) {
      for (size_t i = 0; i < r.size(); ++i) got += (i ? "|" : "") + r[i].value_or("NULL");
      got += "\n";
    }
    EXPECT_EQ(got, want) << plan;
  }
  // Under ip, the query [1,0] scores row 3 at 9, row 10 at 1 and row 2 at 0, so row 3 wins.
  EXPECT_EQ(db.scalar("SELECT rowid FROM items WHERE embedding MATCH '[1,0]' AND k = 1"), 3);
  // Only row 10 has c = 5, since the REPLACE cleared row 3's c, so the filter alone decides the
  // answer.
  EXPECT_EQ(db.scalar("SELECT rowid FROM items WHERE embedding MATCH '[0,1]' AND k = 1 AND c = 5"), 10);
}

}  // namespace
