// Test support for the SQLite extension: a connection with the extension
// registered, a statement runner, and a model of a table's rows that
// answers searches by brute force in float64.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern "C" int sqlite3_zvsqlite_init(sqlite3*, char**, const sqlite3_api_routines*);

namespace zvtest {

inline void register_extension() {
  static const bool once = [] {
    return sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(sqlite3_zvsqlite_init)) == SQLITE_OK;
  }();
  ASSERT_TRUE(once);
}

// A fresh path under the test's temporary directory.
inline std::string temp_db(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  std::string p =
      std::string(dir ? dir : "/tmp") + "/zv_sqlite_" + std::to_string(getpid()) + "_" + name + ".db";
  for (const char* s : {"", "-wal", "-shm", "-journal"}) std::remove((p + s).c_str());
  return p;
}

inline std::string blob_of(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

class Db {
 public:
  explicit Db(const std::string& path = ":memory:") {
    register_extension();
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
    // A killed process loses nothing the OS has; only power loss would.
    sqlite3_exec(db_, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    if (std::getenv("ZV_TRACE"))
      sqlite3_trace_v2(
          db_, SQLITE_TRACE_STMT,
          [](unsigned, void*, void* p, void*) -> int {
            char* s = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
            if (s && std::strncmp(s, "--", 2)) fprintf(stderr, "SQL: %s;\n", s);
            sqlite3_free(s);
            return 0;
          },
          nullptr);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return db_; }

  // Runs SQL with positional parameters (int64, double, text; blobs as
  // std::string marked by a leading call to blob()). Returns the error
  // message, empty on success; rows go to `rows` as text or NULL.
  struct Param {
    enum { Int, Real, Text, Blob, Null } kind;
    int64_t i = 0;
    double d = 0;
    std::string s;
  };
  static Param I(int64_t v) { return {Param::Int, v, 0, {}}; }
  static Param R(double v) { return {Param::Real, 0, v, {}}; }
  static Param T(std::string v) { return {Param::Text, 0, 0, std::move(v)}; }
  static Param B(const std::vector<float>& v) { return {Param::Blob, 0, 0, blob_of(v)}; }
  static Param B(std::string bytes) { return {Param::Blob, 0, 0, std::move(bytes)}; }
  static Param N() { return {Param::Null, 0, 0, {}}; }

  using Row = std::vector<std::optional<std::string>>;

  std::string run(const std::string& sql, const std::vector<Param>& params = {},
                  std::vector<Row>* rows = nullptr) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      const int at = static_cast<int>(i) + 1;
      switch (p.kind) {
        case Param::Int:
          sqlite3_bind_int64(s, at, p.i);
          break;
        case Param::Real:
          sqlite3_bind_double(s, at, p.d);
          break;
        case Param::Text:
          sqlite3_bind_text(s, at, p.s.c_str(), -1, SQLITE_TRANSIENT);
          break;
        case Param::Blob:
          sqlite3_bind_blob(s, at, p.s.data(), static_cast<int>(p.s.size()), SQLITE_TRANSIENT);
          break;
        case Param::Null:
          sqlite3_bind_null(s, at);
          break;
      }
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (!rows) continue;
      Row r;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_NULL)
          r.emplace_back();
        else if (sqlite3_column_type(s, c) == SQLITE_BLOB)
          r.emplace_back(std::string(static_cast<const char*>(sqlite3_column_blob(s, c)),
                                     static_cast<size_t>(sqlite3_column_bytes(s, c))));
        else
          r.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, c)));
      }
      rows->push_back(std::move(r));
    }
    std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    return err;
  }

  // Runs SQL that must succeed.
  void ok(const std::string& sql, const std::vector<Param>& params = {}) {
    const std::string e = run(sql, params);
    ASSERT_EQ(e, "") << sql;
  }
  std::vector<Row> rows(const std::string& sql, const std::vector<Param>& params = {}) {
    std::vector<Row> out;
    const std::string e = run(sql, params, &out);
    EXPECT_EQ(e, "") << sql;
    return out;
  }
  int64_t scalar(const std::string& sql, const std::vector<Param>& params = {}) {
    const auto r = rows(sql, params);
    return r.empty() || !r[0][0] ? -1 : std::stoll(*r[0][0]);
  }

 private:
  sqlite3* db_ = nullptr;
};

enum class Metric { ip, l2, cosine };

inline const char* metric_sql(Metric m) { return m == Metric::ip ? "ip" : m == Metric::l2 ? "l2" : "cosine"; }

inline double distance(Metric m, const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0, l2 = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
    l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  }
  if (m == Metric::ip) return -dot;
  if (m == Metric::l2) return l2;
  return aa > 0 && bb > 0 ? 1 - dot / std::sqrt(aa * bb) : 1;
}

// A table's rows as the test believes them: rowid -> vector and integer
// columns (nullopt for NULL).
struct Model {
  struct Row {
    std::vector<float> v;
    std::vector<std::optional<int64_t>> cols;
  };
  std::map<int64_t, Row> rows;
};

// A search's answer: rowids and distances, best first.
struct Answer {
  std::vector<int64_t> ids;
  std::vector<double> dist;
};

inline Answer parse_answer(const std::vector<Db::Row>& rows) {
  Answer a;
  for (const auto& r : rows) {
    a.ids.push_back(std::stoll(*r[0]));
    a.dist.push_back(std::stod(*r[1]));
  }
  return a;
}

// float32 rounding of a distance between `q` and the model's rows.
inline double knn_tolerance(const Model& model, Metric m, const std::vector<float>& q) {
  double scale = 0, qn = 0;
  for (const auto& [id, row] : model.rows) {
    double n = 0;
    for (float x : row.v) n += double(x) * x;
    scale = std::max(scale, n);
  }
  for (float x : q) qn += double(x) * x;
  return 1e-4 * (m == Metric::cosine ? 1.0 : std::max(scale, qn) + 1.0);
}

// Checks `got` against `ref`, every row that passes with its distance: k
// rows (or all that pass), each one of them, distances agreeing within `tol`
// and ascending, and no row left out that is nearer than the last one
// returned by more than `tol`.
inline void expect_knn(std::vector<std::pair<double, int64_t>> ref, double tol, int k, const Answer& got,
                       const std::string& what) {
  std::sort(ref.begin(), ref.end());
  const size_t want = std::min<size_t>(static_cast<size_t>(k), ref.size());
  ASSERT_EQ(got.ids.size(), want) << what << [&] {
    std::string s = ": got";
    for (int64_t id : got.ids) s += " " + std::to_string(id);
    s += "; passing";
    for (const auto& [d, id] : ref) s += " " + std::to_string(id);
    return s;
  }();
  std::map<int64_t, double> exact;
  for (const auto& [d, id] : ref) exact[id] = d;
  for (size_t i = 0; i < got.ids.size(); ++i) {
    ASSERT_TRUE(exact.count(got.ids[i])) << what << ": row " << got.ids[i] << " should not be a hit";
    EXPECT_NEAR(got.dist[i], exact[got.ids[i]], tol) << what << ": distance of " << got.ids[i];
    if (i) EXPECT_LE(got.dist[i - 1], got.dist[i]) << what << ": not ascending";
  }
  if (want == 0) return;
  const double last = exact[got.ids.back()];
  std::vector<int64_t> sorted_got = got.ids;
  std::sort(sorted_got.begin(), sorted_got.end());
  EXPECT_EQ(std::adjacent_find(sorted_got.begin(), sorted_got.end()), sorted_got.end())
      << what << ": repeated row";
  for (const auto& [d, id] : ref) {
    if (d >= last - tol) break;
    EXPECT_TRUE(std::binary_search(sorted_got.begin(), sorted_got.end(), id))
        << what << ": row " << id << " at " << d << " missing (last hit at " << last << ")";
  }
}

// The same against the model's brute force in float64.
inline void expect_knn(const Model& model, Metric m, const std::vector<float>& q, int k,
                       const std::vector<std::pair<int, int64_t>>& filters, const Answer& got,
                       const std::string& what) {
  std::vector<std::pair<double, int64_t>> ref;
  for (const auto& [id, row] : model.rows) {
    bool pass = true;
    for (const auto& [c, v] : filters) pass = pass && row.cols[static_cast<size_t>(c)] == v;
    if (pass) ref.emplace_back(distance(m, q, row.v), id);
  }
  expect_knn(std::move(ref), knn_tolerance(model, m, q), k, got, what);
}

}  // namespace zvtest
