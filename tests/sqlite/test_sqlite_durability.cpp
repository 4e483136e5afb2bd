// Several connections and processes, processes killed during writes, and
// the table through DROP, VACUUM, ATTACH and RENAME.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sqlite_test_support.h"

namespace {

using zvtest::Answer;
using zvtest::Db;
using zvtest::Metric;
using zvtest::Model;

constexpr int kDim = 6;

// Row r's vector in write generation g: deterministic, so a test can
// rebuild any state from the writes alone.
std::vector<float> vector_of(int64_t r, int g = 0) {
  std::vector<float> v(kDim);
  for (int i = 0; i < kDim; ++i)
    v[static_cast<size_t>(i)] = static_cast<float>(std::sin(0.7 * r + 1.3 * i + 0.11 * g));
  return v;
}

// The model from a plain SQL scan of the table.
Model scan(Db& db, int cols) {
  Model m;
  std::string sql = "SELECT rowid, embedding";
  for (int j = 0; j < cols; ++j) sql += ", c" + std::to_string(j);
  for (const auto& r : db.rows(sql + " FROM items")) {
    Model::Row row;
    row.v.resize(r[1]->size() / 4);
    std::memcpy(row.v.data(), r[1]->data(), r[1]->size());
    for (int j = 0; j < cols; ++j)
      row.cols.push_back(r[static_cast<size_t>(2 + j)]
                             ? std::optional<int64_t>(std::stoll(*r[static_cast<size_t>(2 + j)]))
                             : std::nullopt);
    m.rows[std::stoll(*r[0])] = row;
  }
  return m;
}

// Searches `db` and checks each against the brute force over `model`.
void expect_searches(Db& db, const Model& model, Metric m, int cols, int count, const std::string& what,
                     const std::string& table = "items") {
  std::mt19937 rng(static_cast<unsigned>(model.rows.size()));
  for (int i = 0; i < count; ++i) {
    const std::vector<float> q = vector_of(static_cast<int64_t>(rng() % 100000), 5);
    std::vector<std::pair<int, int64_t>> filters;
    std::string sql = "SELECT rowid, distance FROM " + table + " WHERE embedding MATCH ? AND k = 7";
    if (cols && i % 2) {
      filters.emplace_back(0, static_cast<int64_t>(rng() % 5));
      sql += " AND c0 = " + std::to_string(filters[0].second);
    }
    zvtest::expect_knn(model, m, q, 7, filters, zvtest::parse_answer(db.rows(sql, {Db::B(q)})), what);
  }
}

void create_items(Db& db, Metric m = Metric::l2) {
  db.ok(std::string("CREATE VIRTUAL TABLE items USING zv(embedding float[6], metric=") +
        zvtest::metric_sql(m) + ", c0 integer)");
}

// Inserts rows [from, to) with c0 = r % 5.
void insert_rows(Db& db, int64_t from, int64_t to, int g = 0) {
  db.ok("BEGIN");
  for (int64_t r = from; r < to; ++r)
    db.ok("INSERT OR REPLACE INTO items(rowid, embedding, c0) VALUES (?, ?, ?)",
          {Db::I(r), Db::B(vector_of(r, g)), Db::I(r % 5)});
  db.ok("COMMIT");
}

// How many times this connection has loaded the table's index.
int64_t loads(Db& db) {
  const auto r = db.rows("SELECT zv_info('items')");
  const std::string& json = r.at(0).at(0).value();
  return std::stoll(json.substr(json.find("\"loads\":") + 8));
}

TEST(SqliteDurability, AnotherConnectionsCommitsAreSeen) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    const std::string path = zvtest::temp_db(std::string("conn_") + mode);
    Db a(path), b(path);
    a.ok(std::string("PRAGMA journal_mode = ") + mode);
    create_items(a);
    insert_rows(a, 0, 300);
    expect_searches(a, scan(a, 1), Metric::l2, 1, 3, "a, loaded");
    expect_searches(b, scan(b, 1), Metric::l2, 1, 3, "b, loaded");
    // Small changes by b: a catches up from the log.
    b.ok("DELETE FROM items WHERE rowid % 7 = 0");
    b.ok("UPDATE items SET c0 = 4 WHERE rowid % 11 = 1");
    b.ok("UPDATE items SET embedding = ? WHERE rowid = 5", {Db::B(vector_of(5, 9))});
    insert_rows(b, 1000, 1010);
    b.ok("CREATE TABLE other(x)");  // a schema change: SQLite reconnects a's table
    expect_searches(a, scan(a, 1), Metric::l2, 1, 6, "a after b's writes");
    EXPECT_EQ(loads(a), 1) << "caught up from the log, not reloaded";
    // b writes past the compaction threshold and trains: a reloads.
    insert_rows(b, 2000, 7000);
    expect_searches(a, scan(a, 1), Metric::l2, 1, 4, "a after b's bulk load");
    EXPECT_EQ(loads(a), 2) << "a change that large reloads";
    b.ok("INSERT INTO items(items) VALUES ('train nlist=8 iterations=3')");
    b.ok("DELETE FROM items WHERE rowid BETWEEN 2000 AND 2100");
    const Model after = scan(a, 1);
    expect_searches(a, after, Metric::l2, 1, 4, "a after b trained");
    const Answer all = zvtest::parse_answer(
        a.rows("SELECT rowid, distance FROM items WHERE embedding MATCH ? AND k = 7 AND nprobe = 8",
               {Db::B(vector_of(1))}));
    zvtest::expect_knn(after, Metric::l2, vector_of(1), 7, {}, all, "a, every list probed");
    if (std::string(mode) == "WAL") {
      // A reader inside a transaction keeps its snapshot while b commits.
      a.ok("BEGIN");
      const Model snapshot = scan(a, 1);
      b.ok("DELETE FROM items WHERE rowid < 150");
      expect_searches(a, snapshot, Metric::l2, 1, 3, "a's snapshot");
      a.ok("COMMIT");
      expect_searches(a, scan(a, 1), Metric::l2, 1, 3, "a after its snapshot");
    }
  }
}

// Runs `child` in a forked process, which exits with its result.
template <class F>
pid_t spawn(F&& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = child();
    } catch (...) {
    }
    _exit(rc);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SqliteDurability, AnotherProcessesCommitsAreSeen) {
  const std::string path = zvtest::temp_db("process");
  Db a(path);
  a.ok("PRAGMA journal_mode = WAL");
  create_items(a, Metric::cosine);
  insert_rows(a, 0, 200);
  expect_searches(a, scan(a, 1), Metric::cosine, 1, 2, "before");
  const pid_t pid = spawn([&] {
    Db b(path);
    insert_rows(b, 500, 520);
    b.ok("DELETE FROM items WHERE rowid < 50");
    b.ok("UPDATE items SET c0 = 0 WHERE rowid BETWEEN 100 AND 120");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_EQ(wait_for(pid), 0);
  const Model m = scan(a, 1);
  EXPECT_EQ(m.rows.size(), 170u);
  expect_searches(a, m, Metric::cosine, 1, 6, "after the other process");
}

// The state after `t` transactions of the killed writer: transaction t
// inserts rows t*60 .. t*60+59, deletes row (t-1)*60+7 and moves row
// (t-1)*60+3 to generation t.
Model writer_state(int t) {
  Model m;
  for (int i = 0; i < t; ++i) {
    for (int j = 0; j < 60; ++j) {
      const int64_t r = int64_t{i} * 60 + j;
      m.rows[r] = {vector_of(r), {r % 5}};
    }
    if (i > 0) {
      m.rows.erase(int64_t{i - 1} * 60 + 7);
      const int64_t moved = int64_t{i - 1} * 60 + 3;
      m.rows[moved].v = vector_of(moved, i);
    }
  }
  return m;
}

TEST(SqliteDurability, KilledWritersLeaveExactlyTheCommittedRows) {
  std::mt19937 rng(3);
  for (const char* mode : {"DELETE", "WAL"}) {
    const std::string path = zvtest::temp_db(std::string("kill_") + mode);
    {
      Db db(path);
      db.ok(std::string("PRAGMA journal_mode = ") + mode);
      create_items(db);
    }
    int done = 0;  // transactions known committed
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(mode) + " round " + std::to_string(round));
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const pid_t pid = spawn([&, start = done] {
        close(fds[0]);
        Db w(path);
        for (int t = start;; ++t) {
          w.ok("BEGIN");
          for (int j = 0; j < 60; ++j) {
            const int64_t r = int64_t{t} * 60 + j;
            w.ok("INSERT INTO items(rowid, embedding, c0) VALUES (?, ?, ?)",
                 {Db::I(r), Db::B(vector_of(r)), Db::I(r % 5)});
          }
          if (t > 0) {
            w.ok("DELETE FROM items WHERE rowid = ?", {Db::I(int64_t{t - 1} * 60 + 7)});
            w.ok("UPDATE items SET embedding = ? WHERE rowid = ?",
                 {Db::B(vector_of(int64_t{t - 1} * 60 + 3, t)), Db::I(int64_t{t - 1} * 60 + 3)});
          }
          w.ok("COMMIT");
          const int n = t + 1;
          if (write(fds[1], &n, sizeof n) != sizeof n) return 1;
        }
      });
      close(fds[1]);
      // Killed a random time after it has committed some more, so every
      // speed of machine (and sanitizer) sees kills inside transactions.
      const int target = done + 15 + static_cast<int>(rng() % 15);
      int n = done;
      while (n < target && read(fds[0], &n, sizeof n) == sizeof n) {
      }
      usleep(static_cast<useconds_t>(rng() % 20000));
      kill(pid, SIGKILL);
      wait_for(pid);
      done = std::max(done, n);
      while (read(fds[0], &n, sizeof n) == sizeof n) done = std::max(done, n);
      close(fds[0]);
      Db db(path);
      EXPECT_EQ(db.rows("PRAGMA integrity_check")[0][0].value_or(""), "ok");
      const Model m = scan(db, 1);
      // The kill may land between a COMMIT and its report.
      if (m.rows.size() != writer_state(done).rows.size()) ++done;
      const Model want = writer_state(done);
      ASSERT_EQ(m.rows.size(), want.rows.size()) << done << " transactions";
      for (const auto& [r, row] : want.rows) {
        ASSERT_TRUE(m.rows.count(r)) << r;
        ASSERT_EQ(m.rows.at(r).v, row.v) << r;
      }
      expect_searches(db, want, Metric::l2, 1, 4, "after the kill");
    }
    EXPECT_GT(done, 70) << "the writer never reached the compaction threshold";
  }
}

TEST(SqliteDurability, DropVacuumAttachRename) {
  const std::string path = zvtest::temp_db("ddl"), other = zvtest::temp_db("ddl_attached");
  Db a(path), b(path);
  create_items(a);
  insert_rows(a, 0, 100);
  expect_searches(b, scan(b, 1), Metric::l2, 1, 2, "b before the drop");
  // Dropped and recreated under the same name, another width and metric.
  a.ok("DROP TABLE items");
  EXPECT_EQ(a.scalar("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'items%'"), 0);
  a.ok("CREATE VIRTUAL TABLE items USING zv(embedding float[2], metric=ip)");
  a.ok("INSERT INTO items(rowid, embedding) VALUES (1, '[1,0]'), (2, '[0,1]')");
  EXPECT_EQ(b.rows("SELECT rowid FROM items WHERE embedding MATCH '[0,1]' AND k = 1")[0][0], "2");
  a.ok("DROP TABLE items");
  create_items(a);
  insert_rows(a, 0, 20000);  // compacted into chunks
  // Deleting most of the base: its commit reclaims the dead slots.
  a.ok("DELETE FROM items WHERE rowid >= 5000");
  EXPECT_EQ(a.scalar("SELECT value FROM items_config WHERE key = 'dead'"), 0);
  EXPECT_EQ(a.scalar("SELECT sum(n) FROM items_chunks") + a.scalar("SELECT count(*) FROM items_delta"), 5000);
  a.ok("DELETE FROM items WHERE rowid % 3 = 0");
  a.ok("VACUUM");
  expect_searches(a, scan(a, 1), Metric::l2, 1, 3, "after VACUUM");
  expect_searches(b, scan(b, 1), Metric::l2, 1, 3, "b after VACUUM");
  // A table in an attached database, written in a transaction with both.
  a.ok("ATTACH DATABASE '" + other + "' AS aux");
  a.ok("CREATE VIRTUAL TABLE aux.items USING zv(embedding float[6], metric=l2, c0 integer)");
  a.ok("BEGIN");
  a.ok(
      "INSERT INTO aux.items(rowid, embedding, c0) SELECT rowid, embedding, c0 FROM main.items WHERE rowid < "
      "500");
  a.ok("DELETE FROM main.items WHERE rowid < 500");
  a.ok("ROLLBACK");
  EXPECT_EQ(a.scalar("SELECT count(*) FROM aux.items"), 0);
  a.ok(
      "INSERT INTO aux.items(rowid, embedding, c0) SELECT rowid, embedding, c0 FROM main.items WHERE rowid < "
      "500");
  Model attached;
  for (const auto& r : a.rows("SELECT rowid FROM aux.items")) {
    const int64_t id = std::stoll(*r[0]);
    attached.rows[id] = {vector_of(id), {id % 5}};
  }
  expect_searches(a, attached, Metric::l2, 1, 3, "attached", "aux.items");
  expect_searches(a, scan(a, 1), Metric::l2, 1, 2, "main beside it");
  // Renamed: the shadow tables follow.
  a.ok("ALTER TABLE main.items RENAME TO things");
  EXPECT_EQ(a.scalar("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'things_%'"), 5);
  EXPECT_EQ(a.scalar("SELECT count(*) FROM things WHERE rowid < 3000"), 2000);
  a.ok("ALTER TABLE things RENAME TO items");
  expect_searches(a, scan(a, 1), Metric::l2, 1, 2, "renamed back");
}

}  // namespace
