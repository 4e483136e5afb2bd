// The IVF search over what is visible: bit-exact agreement with the reference
// model on random write histories, a batch against its single queries, the
// refused calls, and a worked example of what a streaming host sees.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core_test_support.h"
#include "reference/reference_model.h"
#include "zv_runtime.h"

namespace {

constexpr uint64_t kKey = 5;
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// One state held twice: the engine and the model, every write to both.
struct Pair {
  zvtest::Index ix;
  zvref::Model m;
  int32_t dim;
  explicit Pair(int32_t d) : ix(d), m(d, 0), dim(d) {}

  void build(const std::vector<float>& v, const std::vector<int64_t>& ids) {
    ASSERT_EQ(ix.build(v, ids, dim), 0);
    ASSERT_EQ(zvtest::build(m, v, ids, dim), 0);
  }
  void insert(const std::vector<int64_t>& ids, const std::vector<float>& v) {
    ASSERT_EQ(ix.insert(ids, v), m.insert(v.data(), ids.data(), int32_t(ids.size())));
  }
  void remove(const std::vector<int64_t>& ids) {
    ASSERT_EQ(ix.remove(ids), m.remove(ids.data(), int32_t(ids.size())));
  }
  void set_ivf(int32_t nlist, const std::vector<float>& c, const std::vector<int64_t>& ids,
               const std::vector<int32_t>& offs) {
    ASSERT_EQ(ix.set_ivf(kKey, nlist, 1, c, ids, offs), 0);
    m.set_ivf(kKey, nlist, 1, c.data(), ids.data(), offs.data(), int32_t(ids.size()));
  }
  void set_primary(const std::vector<int64_t>& ids, const std::vector<int64_t>& prim) {
    const int32_t n = int32_t(ids.size());
    ASSERT_EQ(zv_index_set_rowmeta(ix, ids.data(), prim.data(), nullptr, 0, n), 0);
    ASSERT_EQ(m.set_rowmeta(ids.data(), prim.data(), nullptr, 0, n), 0);
  }
};

struct Filter {
  int32_t kind, column;
  int64_t value;
};

struct Out {
  int32_t r;
  std::vector<int64_t> ids;
  std::vector<float> scores;
};

// Outputs start as a canary, so slots a call must not touch show.
Out engine(const Pair& p, int32_t nprobe, Filter f, const float* q, int32_t nq, int32_t k) {
  const size_t room = size_t(std::max(nq, 1)) * std::max(k, 1);
  Out o{0, std::vector<int64_t>(room, 777), std::vector<float>(room, 5.5f)};
  o.r = zv_index_search_ivf_current(p.ix, kKey, nprobe, f.kind, f.column, f.value, q, nq, k,
                                    o.ids.data(), o.scores.data());
  return o;
}

Out model(const Pair& p, int32_t nprobe, Filter f, const float* q, int32_t nq, int32_t k) {
  const size_t room = size_t(std::max(nq, 1)) * std::max(k, 1);
  Out o{0, std::vector<int64_t>(room, 777), std::vector<float>(room, 5.5f)};
  o.r = p.m.search_ivf_current(kKey, nprobe, f.kind, f.column, f.value, q, nq, k, o.ids.data(),
                               o.scores.data());
  return o;
}

void expect_bits(const Out& a, const Out& b) {
  ASSERT_EQ(a.r, b.r);
  ASSERT_EQ(a.ids, b.ids);
  ASSERT_EQ(0, std::memcmp(a.scores.data(), b.scores.data(), a.scores.size() * sizeof(float)));
}

// A random history: a base with repeated ids, lists with repeated, missing
// and negative ids and empty lists (or, to `partition` the base, distinct
// ids each listed once, lists in random order), then inserts of new ids,
// upserts of base ids, deletes, revivals of deleted ids, and primary values
// that pass few rows (7) or nearly all (1).
void random_state(Pair& p, std::mt19937_64& rng, int64_t n, int32_t nlist, bool partition) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto floats = [&](int64_t count) {
    std::vector<float> v(size_t(count * std::max(p.dim, 0)));
    for (float& x : v) x = (rng() % 4 == 0) ? 0.5f : unit(rng);  // ties are common
    return v;
  };
  std::vector<int64_t> ids(n);
  for (int64_t r = 0; r < n; ++r) ids[r] = (r % 41 == 5 && !partition) ? r / 2 : r;
  p.build(floats(n), ids);
  std::vector<int64_t> list_ids;
  std::vector<int32_t> offs{0};
  std::vector<int64_t> order(ids);
  std::shuffle(order.begin(), order.end(), rng);
  for (int32_t c = 0; c < nlist; ++c) {
    const int64_t take = (c % 4 == 1) ? 0 : int64_t(rng() % (2 * n / nlist));
    for (int64_t t = 0; t < take; ++t) {
      const uint64_t pick = rng() % 40;
      if (partition) {
        if (list_ids.size() < order.size()) list_ids.push_back(order[list_ids.size()]);
        continue;
      }
      list_ids.push_back(pick == 0 ? -3 : pick == 1 ? n + 1000 : int64_t(rng() % n));
    }
    if (partition && c == nlist - 1) list_ids.assign(order.begin(), order.end());
    offs.push_back(int32_t(list_ids.size()));
  }
  p.set_ivf(nlist, floats(nlist), list_ids, offs);
  for (int round = 0; round < 3; ++round) {
    std::vector<int64_t> fresh, upsert, gone;
    for (int i = 0; i < 8; ++i) fresh.push_back(n + 10 * round + i);
    for (int i = 0; i < 10; ++i) upsert.push_back(int64_t(rng() % n));
    for (int i = 0; i < 15; ++i) gone.push_back(int64_t(rng() % (n + 30)));
    p.insert(fresh, floats(int64_t(fresh.size())));
    p.insert(upsert, floats(int64_t(upsert.size())));
    p.remove(gone);
    std::vector<int64_t> revive(gone.begin(), gone.begin() + 5);
    p.insert(revive, floats(int64_t(revive.size())));
  }
  std::vector<int64_t> meta_ids, prim;
  for (int64_t id = 0; id < n + 40; ++id) {
    meta_ids.push_back(id);
    prim.push_back(id % 23 == 3 ? 7 : 1);
  }
  p.set_primary(meta_ids, prim);
}

// With the pass on, off and on again; wide rows take lists through the
// pass, whole or masked, and lists that partition the base let a search
// stop once every row that passes has been offered.
TEST(IvfCurrent, MatchesTheModelAndBatchesEqualSingleQueries) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const Filter filters[] = {
      {0, 0, 0},    // every row
      {1, 0, 7},    // a few rows
      {1, 0, 1},    // nearly all
      {1, 0, 99},   // none by value
      {2, 4, 1},    // none: no such column
  };
  const int32_t nprobes[] = {kMin, -1, 0, 1, 3, 12, 13, kMax};
  const struct {
    int32_t dim;
    bool partition;
    int pass_states;
  } cases[] = {{0, false, 1}, {3, false, 1}, {16, false, 1}, {33, false, 1},
               {300, false, 1}, {16, true, 1}, {300, true, 3}};
  for (const auto& c : cases) {
    const int32_t dim = c.dim;
    Pair p(dim);
    random_state(p, rng, 600, 12, c.partition);
    if (HasFatalFailure()) return;
    const int32_t nq = 11;  // enough for the group kernel
    std::vector<float> q(size_t(nq) * dim);
    for (float& x : q) x = unit(rng);
    for (int pass = 0; pass < c.pass_states; ++pass) {
      ASSERT_EQ(zv_index_set_prescore(p.ix, pass != 1), 0);
      ASSERT_TRUE(zvtest::entries_follow_base(p.ix.rec())) << "pass " << pass;
      for (const Filter& f : filters) {
        for (int32_t nprobe : nprobes) {
          for (int32_t k : {1, 4, 40, 1000}) {
            SCOPED_TRACE(testing::Message() << "dim " << dim << " partition " << c.partition
                                            << " pass " << pass << " filter " << f.kind << "/"
                                            << f.value << " nprobe " << nprobe << " k " << k);
            const Out batch = engine(p, nprobe, f, q.data(), nq, k);
            expect_bits(batch, model(p, nprobe, f, q.data(), nq, k));
            for (int32_t i = 0; i < nq; ++i) {
              const Out one = engine(p, nprobe, f, q.data() + size_t(i) * dim, 1, k);
              ASSERT_EQ(one.r, batch.r);
              for (int32_t s = 0; s < k; ++s) {
                ASSERT_EQ(one.ids[s], batch.ids[size_t(i) * k + s]);
                ASSERT_EQ(std::memcmp(&one.scores[s], &batch.scores[size_t(i) * k + s], 4), 0);
              }
            }
          }
        }
      }
    }
  }
}

// What a host streaming writes sees, worked by hand: 2-d rows, two lists.
TEST(IvfCurrent, SeesWritesAndProbesOnUntilKRowsAreOffered) {
  Pair p(2);
  // ids 0..5 at x = id; list 0 (centroid x) holds 0..2, list 1 (centroid -x) 3..5.
  p.build({0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0}, {0, 1, 2, 3, 4, 5});
  p.set_ivf(2, {1, 0, -1, 0}, {0, 1, 2, 3, 4, 5}, {0, 3, 6});
  const float q[2] = {1, 0};
  const Filter all{0, 0, 0};
  Out o = engine(p, 1, all, q, 1, 2);
  EXPECT_EQ(o.ids, (std::vector<int64_t>{2, 1}));
  p.remove({2});
  p.insert({1}, {9, 0});  // upsert: the new vector's score
  o = engine(p, 1, all, q, 1, 2);
  EXPECT_EQ(o.ids, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(o.scores, (std::vector<float>{9, 0}));
  // Only ids 4 and 5 pass: list 0 offers nothing, so list 1 is probed too
  // (also with nprobe 0), and k hits come back while k rows pass.
  p.set_primary({4, 5}, {3, 3});
  for (int32_t nprobe : {0, 1}) {
    o = engine(p, nprobe, Filter{1, 0, 3}, q, 1, 2);
    EXPECT_EQ(o.ids, (std::vector<int64_t>{5, 4}));
  }
  // The stored probe count is not used; nprobe 0 with k already offered by
  // the delta probes nothing.
  o = engine(p, 0, all, q, 1, 1);
  EXPECT_EQ(o.ids, (std::vector<int64_t>{1}));
  ASSERT_EQ(zv_index_set_ivf_nprobe(p.ix, kKey, 0), 0);
  o = engine(p, 2, all, q, 1, 3);
  EXPECT_EQ(o.ids, (std::vector<int64_t>{1, 5, 4}));
}

TEST(IvfCurrent, RefusedCallsWriteNothing) {
  Pair p(2);
  p.build({1, 0, 0, 1}, {0, 1});
  p.set_ivf(1, {1, 0}, {0, 1}, {0, 2});
  const float q[4] = {1, 0, 0, 1};
  const int32_t no_lists = 0;
  ASSERT_EQ(zv_index_set_ivf(p.ix, 9, 0, 1, nullptr, nullptr, &no_lists, 0), 0);
  struct Case {
    uint64_t key;
    int32_t nq, k;
  } cases[] = {{kKey, 0, 2}, {kKey, -1, 2}, {kKey, kMin, 2}, {kKey, 2, 0}, {kKey, 2, -3},
               {kKey, 2, kMin}, {kKey + 1, 2, 2}, {9, 2, 2}};
  for (const Case& c : cases) {
    std::vector<int64_t> ids(4, 777);
    std::vector<float> scores(4, 5.5f);
    EXPECT_EQ(zv_index_search_ivf_current(p.ix, c.key, 1, 0, 0, 0, q, c.nq, c.k, ids.data(),
                                          scores.data()),
              0);
    EXPECT_EQ(ids, std::vector<int64_t>(4, 777));
    EXPECT_EQ(scores, std::vector<float>(4, 5.5f));
  }
  // Slots beyond the rows offered are EMPTY; with dim 0 queries are not read.
  Out o = engine(p, 1, Filter{0, 0, 0}, q, 1, 3);
  EXPECT_EQ(o.ids, (std::vector<int64_t>{0, 1, ZV_EMPTY_ID}));
  Pair z(0);
  z.build({}, {4, 5});
  z.set_ivf(1, {}, {5, 4}, {0, 2});
  o = engine(z, 1, Filter{0, 0, 0}, nullptr, 2, 2);
  EXPECT_EQ(o.ids, (std::vector<int64_t>{5, 4, 5, 4}));
  EXPECT_EQ(o.scores, (std::vector<float>{0, 0, 0, 0}));
}

}  // namespace
