// The prescored scan against the plain exact scan on the same rows and
// queries, one query per iteration, 10^6 rows of 128 floats, k = 10; and the
// cost of building the codes (alone or along the copy) against copying the
// floats; and 32 queries in one batch call, the pass on and off, against 32
// plain scans; and, through the C interface,
// the searches and the build with the pass on and off (BM_Search, BM_Ivf
// over a base laid out by list, BM_Build). Ratios are taken between
// benchmarks of one run. BM_Listed asks whether the listed-row searches
// (chosen ids, candidates) would gain from the pass.
//
//   clustered    rows and queries near 1,024 unit centres
//   unit         unit-norm random rows and queries
//   adversarial  every row within 1e-4 of one vector: nothing can be skipped
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "owned_array.h"
#include "prescore.h"
#include "score_kernel.h"
#include "sink.h"
#include "topk.h"
#include "tuning.h"
#include "bench_common.h"
#include "zv_runtime.h"

namespace {

// 10^6 rows, or ZV_PRESCORE_ROWS of them (at least 1,000): the quick report
// runs 10^5.
int64_t rows_wanted() {
  const char* v = std::getenv("ZV_PRESCORE_ROWS");
  const long long n = v != nullptr ? std::atoll(v) : 0;
  return n >= 1000 ? n : 1000000;
}
const int64_t kRows = rows_wanted();
constexpr int32_t kDim = 128;
constexpr int32_t kK = 10;
constexpr int kQueries = 32;

enum Kind { kClustered = 0, kUnit = 1, kAdversarial = 2 };

void normalise(float* v) {
  double s = 0;
  for (int32_t j = 0; j < kDim; ++j) s += double(v[j]) * v[j];
  const double inv = 1.0 / std::sqrt(s);
  for (int32_t j = 0; j < kDim; ++j) v[j] = static_cast<float>(v[j] * inv);
}

struct Set {
  std::vector<float> rows, queries;
  std::vector<int64_t> ids;
  std::vector<int32_t> centre;  // clustered: each row's centre
  std::vector<float> centres;
  zv::PrescoreCodes codes;
  double kept = -1;  // share of rows the prescored scan scores exactly
};

Set& data(int kind) {
  static Set sets[3];
  Set& s = sets[kind];
  if (!s.rows.empty()) return s;
  std::mt19937_64 g(42 + kind);
  std::normal_distribution<float> nd;
  s.rows.resize(kRows * kDim);
  s.queries.resize(kQueries * kDim);
  s.ids.resize(kRows);
  for (int64_t i = 0; i < kRows; ++i) s.ids[i] = i * 3 + 1;
  std::vector<float>& centres = s.centres;
  centres.resize(1024 * kDim);
  s.centre.resize(kRows);
  for (auto& v : centres) v = nd(g);
  for (int c = 0; c < 1024; ++c) normalise(&centres[c * kDim]);
  const float spread = 0.7f / std::sqrt(float(kDim));
  auto make = [&](float* v, int32_t* centre) {
    if (kind == kUnit) {
      for (int32_t j = 0; j < kDim; ++j) v[j] = nd(g);
    } else if (kind == kClustered) {
      const int32_t pick = static_cast<int32_t>(g() % 1024);
      if (centre != nullptr) *centre = pick;
      const float* c = &centres[pick * kDim];
      for (int32_t j = 0; j < kDim; ++j) v[j] = c[j] + spread * nd(g);
    } else {
      for (int32_t j = 0; j < kDim; ++j) v[j] = centres[j] + 1e-4f * nd(g);
    }
    normalise(v);
  };
  for (int64_t i = 0; i < kRows; ++i) make(&s.rows[i * kDim], &s.centre[i]);
  for (int q = 0; q < kQueries; ++q) make(&s.queries[q * kDim], nullptr);
  s.codes.build(s.rows.data(), kRows, kDim);
  return s;
}

void plain(const Set& s, const float* q, zv::TopK& topk) {
  const zv::ScoreKernels& k = zv::active_kernels();
  float scores[zv::kScanBatch];
  for (int64_t done = 0; done < kRows; done += zv::kScanBatch) {
    const int64_t c = std::min(zv::kScanBatch, kRows - done);
    k.score_block_ahead(s.rows.data() + done * kDim, c, kRows - done - c, q, kDim, scores);
    topk.offer_batch(scores, s.ids.data() + done, c);
  }
}

// Rows the scan scores exactly, over every query.
double kept_share(const Set& s) {
  const zv::PrescoreKernels& k = zv::active_prescore_kernels();
  std::vector<int8_t> u(4 * s.codes.groups());
  std::vector<int32_t> found(kRows + 16);
  int64_t kept = 0;
  for (int q = 0; q < kQueries; ++q) {
    const float* query = &s.queries[q * kDim];
    zv::PrescoreQuery pq;
    if (!zv::prepare_prescore_query(s.codes, query, u.data(), pq)) return 1.0;
    // Against the final threshold: a lower bound on what the scan keeps.
    int64_t ids[kK];
    float scores[kK];
    {
      zv::TopK topk(ids, scores, kK);
      plain(s, query, topk);
    }
    kept += k.survivors(s.codes.tiles(), s.codes.tile_bytes(), s.codes.tile_count(),
                        s.codes.groups(), pq, scores[kK - 1], found.data(), nullptr);
  }
  return double(kept) / (double(kRows) * kQueries);
}

// An index over a set's rows (the one kept, one set at a time).
zv_index* index_of(int kind) {
  static zv_index* index = nullptr;
  static int held = -1;
  if (held == kind) return index;
  zv_index_free(index);
  Set& s = data(kind);
  index = zv_index_new(kDim, 0);
  zv_index_build(index, s.rows.data(), kRows, kDim, s.ids.data(), nullptr, nullptr, nullptr, 0);
  held = kind;
  return index;
}

void BM_Scan(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool prescored = state.range(1) != 0;
  Set& s = data(kind);
  if (s.kept < 0) s.kept = kept_share(s);
  const zv::PrescoreKernels& pk = zv::active_prescore_kernels();
  int q = 0;
  int64_t ids[kK];
  float scores[kK];
  for (auto _ : state) {
    const float* query = &s.queries[q * kDim];
    q = (q + 1) % kQueries;
    zv::TopK topk(ids, scores, kK);
    if (prescored) zv::offer_rows_prescored(s.rows.data(), s.ids.data(), s.codes, 0, kRows, query, topk, pk);
    else plain(s, query, topk);
    benchmark::DoNotOptimize(scores);
  }
  state.counters["rows_kept_%"] = 100.0 * s.kept;
  state.SetLabel(prescored ? pk.name : zv::active_kernels().name);
}

// All kQueries queries over the rows: the plain scan once per query (0)
// against the batched full search of the library with the index's pass on
// (2) and off (3).
void BM_ScanMany(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  Set& s = data(kind);
  zv_index* index = mode >= 2 ? index_of(kind) : nullptr;
  if (index != nullptr) zv_index_set_prescore(index, mode == 2 ? 1 : 0);
  std::vector<int64_t> ids(kQueries * kK);
  std::vector<float> scores(kQueries * kK);
  for (auto _ : state) {
    std::vector<std::unique_ptr<zv::TopK>> slots;
    std::vector<zv::TopK*> topks;
    for (int q = 0; q < kQueries; ++q) {
      slots.push_back(std::make_unique<zv::TopK>(&ids[q * kK], &scores[q * kK], kK));
      topks.push_back(slots.back().get());
    }
    if (mode >= 2) {
      slots.clear();
      zv_index_search_full_batch(index, s.queries.data(), kQueries, kK, ids.data(), scores.data());
    } else {
      for (int q = 0; q < kQueries; ++q) plain(s, &s.queries[q * kDim], *topks[q]);
    }
    benchmark::DoNotOptimize(scores.data());
  }
  if (index != nullptr) zv_index_set_prescore(index, 1);
}

void BM_CopyFloats(benchmark::State& state) {
  Set& s = data(kUnit);
  std::vector<float> to(s.rows.size(), 1.0f);
  for (auto _ : state) {
    std::memcpy(to.data(), s.rows.data(), s.rows.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
}

// The codes of the unit rows by one encoder path (range 0: a PrescoreIsa),
// alone (range 1 = 0) or along a copy of the rows into a kept block that
// streams past the cache, as the build makes it (1): against BM_CopyFloats.
void BM_BuildCodes(benchmark::State& state) {
  const auto isa = static_cast<zv::PrescoreIsa>(state.range(0));
  if (!zv::prescore_supported(isa)) {
    state.SkipWithError("path not supported");
    return;
  }
  const zv::PrescoreKernels* path = &zv::prescore_kernels_for(isa);
  const bool copy = state.range(1) != 0;
  Set& s = data(kUnit);
  zv::PrescoreCodes codes;
  zv::OwnedArray<float> to;
  to.reset_bytes(kRows * kDim, 0);
  codes.build(s.rows.data(), kRows, kDim, path);  // the block is then refilled in place
  for (auto _ : state) {
    if (copy) {
      codes.begin(s.rows.data(), kRows, kDim, path);
      codes.copy_rows(to.data(), s.rows.data(), kRows, true);
      codes.finish();
    } else {
      codes.build(s.rows.data(), kRows, kDim, path);
    }
    benchmark::ClobberMemory();
  }
  state.counters["code_bytes_%"] = 100.0 * double(codes.bytes()) / (4.0 * kRows * kDim);
  state.SetLabel(path->name);
}

// zv_index_search_full, one query per iteration, with the pass on or off.
void BM_Search(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Set& s = data(kind);
  zv_index* index = index_of(kind);
  zv_index_set_prescore(index, static_cast<int32_t>(state.range(1)));
  int q = 0;
  int64_t ids[kK];
  float scores[kK];
  for (auto _ : state) {
    zv_index_search_full(index, &s.queries[q * kDim], kK, ids, scores);
    q = (q + 1) % kQueries;
    benchmark::DoNotOptimize(scores);
  }
  zv_index_set_prescore(index, 1);
  state.counters["rows"] = static_cast<double>(kRows);
}

// One IVF entry over two bases of the same rows: in their own order (each
// list's rows spread over the base) and laid out by list (each list's rows
// consecutive); the same ids, lists and centroids, so both give the same
// results (checked once).
//   clustered  the clustered rows, the 1,024 centres as centroids, each row
//              in its centre's list; batches of kBatchQueries queries drawn
//              like the rows
//   fashion    Fashion-MNIST's 60,000 training images (pixels / 255) under
//              L2 as stored: a column -|x|^2/2 beside the pixels, queries
//              (its test images) given a 1 there; 256 lists from a few
//              rounds of k-means, the centroids stored the same way
enum IvfData { kIvfClustered = 0, kIvfFashion = 1 };
constexpr int kBatchQueries = 1024;

struct IvfPair {
  std::string error;
  int32_t dim = 0;
  int32_t nlist = 0;
  const float* rows = nullptr;  // in their own order
  std::vector<float> own_rows;  // ... when not a Set's
  std::vector<int64_t> ids;
  std::vector<float> queries;  // kBatchQueries
  std::vector<float> centroids;
  std::vector<int64_t> list_ids;
  std::vector<int32_t> offsets;
  zv_index* own_order = nullptr;
  zv_index* by_list = nullptr;

  // Lists from each row's list number: ids by list, row order within.
  void lists_from(const std::vector<int32_t>& list_of) {
    offsets.assign(nlist + 1, 0);
    for (int32_t c : list_of) ++offsets[c + 1];
    for (int32_t c = 0; c < nlist; ++c) offsets[c + 1] += offsets[c];
    list_ids.resize(ids.size());
    std::vector<int32_t> at(offsets.begin(), offsets.end() - 1);
    for (size_t i = 0; i < ids.size(); ++i) list_ids[at[list_of[i]]++] = ids[i];
  }

  void build_both() {
    const int64_t n = static_cast<int64_t>(ids.size());
    own_order = zv_index_new(dim, 0);
    zv_index_build(own_order, rows, n, dim, ids.data(), nullptr, nullptr, nullptr, 0);
    std::vector<int64_t> row_of_id(*std::max_element(ids.begin(), ids.end()) + 1);
    for (int64_t i = 0; i < n; ++i) row_of_id[ids[i]] = i;
    std::vector<float> grouped(ids.size() * size_t(dim));
    for (int64_t p = 0; p < n; ++p)
      std::memcpy(&grouped[p * dim], &rows[row_of_id[list_ids[p]] * dim], dim * sizeof(float));
    by_list = zv_index_new(dim, 0);
    zv_index_build(by_list, grouped.data(), n, dim, list_ids.data(), nullptr, nullptr, nullptr, 0);
    for (zv_index* index : {own_order, by_list})
      zv_index_set_ivf(index, 1, nlist, 8, centroids.data(), list_ids.data(), offsets.data(),
                       static_cast<int32_t>(n));
    int64_t a_ids[kK], b_ids[kK];
    float a_scores[kK], b_scores[kK];
    for (int q = 0; q < 16; ++q) {
      zv_index_search_ivf(own_order, 1, &queries[q * dim], kK, a_ids, a_scores);
      zv_index_search_ivf(by_list, 1, &queries[q * dim], kK, b_ids, b_scores);
      if (std::memcmp(a_ids, b_ids, sizeof a_ids) != 0 ||
          std::memcmp(a_scores, b_scores, sizeof a_scores) != 0)
        error = "the two bases gave different results";
    }
  }
};

// Fashion-MNIST images (idx3, gzip) as floats / 255, each followed by an
// extra column; empty when the file cannot be read.
std::vector<float> fashion_images(const char* file, int64_t& n) {
  const std::string cmd = std::string("gzip -dc /usr/share/datasets/fashion-mnist/") + file;
  std::vector<float> out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  unsigned char head[16];
  std::vector<unsigned char> px;
  if (std::fread(head, 1, 16, f) == 16) {
    n = (int64_t{head[4]} << 24) | (head[5] << 16) | (head[6] << 8) | head[7];
    px.resize(n * 784);
    if (std::fread(px.data(), 1, px.size(), f) != px.size()) px.clear();
  }
  pclose(f);
  if (px.empty()) return out;
  out.resize(n * 785);
  for (int64_t i = 0; i < n; ++i)
    for (int j = 0; j < 784; ++j) out[i * 785 + j] = px[i * 784 + j] / 255.0f;
  return out;
}

// Sets each row's last column to -|x|^2/2 over the others (L2 as stored).
void l2_column(std::vector<float>& rows, int32_t dim) {
  for (size_t i = 0; i < rows.size(); i += dim) {
    double s = 0;
    for (int32_t j = 0; j + 1 < dim; ++j) s += double(rows[i + j]) * rows[i + j];
    rows[i + dim - 1] = static_cast<float>(-0.5 * s);
  }
}

void make_fashion(IvfPair& p) {
  int64_t n = 0, nq = 0;
  p.own_rows = fashion_images("train-images-idx3-ubyte.gz", n);
  std::vector<float> tests = fashion_images("t10k-images-idx3-ubyte.gz", nq);
  if (p.own_rows.empty() || nq < kBatchQueries) {
    p.error = "Fashion-MNIST not found (/usr/share/datasets/fashion-mnist)";
    return;
  }
  p.dim = 785;
  p.nlist = 256;
  l2_column(p.own_rows, p.dim);
  p.rows = p.own_rows.data();
  p.queries.assign(tests.begin(), tests.begin() + int64_t{kBatchQueries} * p.dim);
  for (int q = 0; q < kBatchQueries; ++q) p.queries[q * p.dim + 784] = 1.0f;
  p.ids = zvbench::sequential_ids(n);
  // k-means under L2: each row to the centroid whose stored form (its L2
  // column set) scores highest against the row as a query.
  std::vector<float> as_queries(p.own_rows);
  for (int64_t i = 0; i < n; ++i) as_queries[i * p.dim + 784] = 1.0f;
  p.centroids.assign(int64_t{p.nlist} * p.dim, 0.0f);
  for (int32_t c = 0; c < p.nlist; ++c)
    std::memcpy(&p.centroids[c * p.dim], &p.rows[(c * n / p.nlist) * p.dim], p.dim * sizeof(float));
  std::vector<int32_t> list_of(n);
  std::vector<int64_t> best(n);
  std::vector<float> score(n);
  const std::vector<int64_t> cids = zvbench::sequential_ids(p.nlist);
  for (int round = 0; round < 6; ++round) {
    l2_column(p.centroids, p.dim);
    zv_index* c_index = zv_index_new(p.dim, 0);
    zv_index_build(c_index, p.centroids.data(), p.nlist, p.dim, cids.data(), nullptr, nullptr,
                   nullptr, 0);
    zv_index_search_full_batch(c_index, as_queries.data(), static_cast<int32_t>(n), 1, best.data(),
                               score.data());
    zv_index_free(c_index);
    std::vector<double> sum(int64_t{p.nlist} * p.dim, 0.0);
    std::vector<int64_t> count(p.nlist, 0);
    for (int64_t i = 0; i < n; ++i) {
      list_of[i] = static_cast<int32_t>(best[i]);
      ++count[best[i]];
      for (int32_t j = 0; j < 784; ++j) sum[best[i] * p.dim + j] += p.rows[i * p.dim + j];
    }
    for (int32_t c = 0; c < p.nlist; ++c)
      for (int32_t j = 0; count[c] > 0 && j < 784; ++j)
        p.centroids[c * p.dim + j] = static_cast<float>(sum[c * p.dim + j] / count[c]);
  }
  l2_column(p.centroids, p.dim);
  p.lists_from(list_of);
}

void make_clustered(IvfPair& p) {
  Set& s = data(kClustered);
  p.dim = kDim;
  p.nlist = 1024;
  p.rows = s.rows.data();
  p.ids = s.ids;
  p.centroids = s.centres;
  p.lists_from(s.centre);
  // Queries drawn as the set's rows are.
  std::mt19937_64 g(4242);
  std::normal_distribution<float> nd;
  const float spread = 0.7f / std::sqrt(float(kDim));
  p.queries.resize(int64_t{kBatchQueries} * kDim);
  for (int q = 0; q < kBatchQueries; ++q) {
    const float* c = &s.centres[(g() % 1024) * kDim];
    float* v = &p.queries[q * kDim];
    for (int32_t j = 0; j < kDim; ++j) v[j] = c[j] + spread * nd(g);
    normalise(v);
  }
}

IvfPair& ivf_pair(int which) {
  static IvfPair pairs[2];
  IvfPair& p = pairs[which];
  if (p.own_order != nullptr || !p.error.empty()) return p;
  if (which == kIvfClustered) make_clustered(p);
  else make_fashion(p);
  if (p.error.empty()) p.build_both();
  return p;
}

// zv_index_search_ivf over the clustered rows laid out by list (the 1,024
// centres as centroids, each row in its centre's list), nprobe from the
// argument, with the pass on or off.
void BM_Ivf(benchmark::State& state) {
  Set& s = data(kClustered);
  zv_index* index = ivf_pair(kIvfClustered).by_list;
  zv_index_set_ivf_nprobe(index, 1, static_cast<int32_t>(state.range(0)));
  zv_index_set_prescore(index, static_cast<int32_t>(state.range(1)));
  int q = 0;
  int64_t ids[kK];
  float scores[kK];
  for (auto _ : state) {
    zv_index_search_ivf(index, 1, &s.queries[q * kDim], kK, ids, scores);
    q = (q + 1) % kQueries;
    benchmark::DoNotOptimize(scores);
  }
  zv_index_set_prescore(index, 1);
  state.counters["rows"] = static_cast<double>(kRows);
}

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The IVF searches of an IvfPair (range 0) with the pass on, nprobe from
// range 1, over both of its bases, paired: each iteration makes the same
// call on the base in its own order and on the base laid out by list (in
// alternating turns), each timed on this thread's processor clock. One
// query per call (range 2 = 0), zv_index_search_ivf taking the queries in
// turn, or all kBatchQueries in one zv_index_search_ivf_batch (1).
// own_order_us and by_list_us are the calls' medians; speed_own_order the
// median over iterations of by_list's time over own_order's: what the
// base's order costs (1: nothing).
void BM_IvfOrder(benchmark::State& state) {
  IvfPair& p = ivf_pair(static_cast<int>(state.range(0)));
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const int32_t nprobe = static_cast<int32_t>(state.range(1));
  const bool batch = state.range(2) != 0;
  for (zv_index* index : {p.own_order, p.by_list}) zv_index_set_ivf_nprobe(index, 1, nprobe);
  std::vector<int64_t> ids(int64_t{kBatchQueries} * kK);
  std::vector<float> scores(int64_t{kBatchQueries} * kK);
  auto call = [&](zv_index* index, int q) {
    const double t0 = thread_seconds();
    if (batch) {
      zv_index_search_ivf_batch(index, 1, p.queries.data(), kBatchQueries, kK, ids.data(),
                                scores.data());
    } else {
      zv_index_search_ivf(index, 1, &p.queries[q * p.dim], kK, ids.data(), scores.data());
    }
    benchmark::DoNotOptimize(scores.data());
    return thread_seconds() - t0;
  };
  std::vector<double> own, by_list, ratio;
  int q = 0;
  for (auto _ : state) {
    const bool own_first = state.iterations() % 2 == 0;
    double t[2];
    for (int side = 0; side < 2; ++side) {
      const bool own_turn = (side == 0) == own_first;
      t[own_turn ? 0 : 1] = call(own_turn ? p.own_order : p.by_list, q);
    }
    own.push_back(t[0]);
    by_list.push_back(t[1]);
    ratio.push_back(t[1] / t[0]);
    q = (q + 1) % kBatchQueries;
  }
  state.counters["own_order_us"] = 1e6 * median_of(own);
  state.counters["by_list_us"] = 1e6 * median_of(by_list);
  state.counters["speed_own_order"] = median_of(ratio);
  state.counters["base_rows"] = static_cast<double>(p.ids.size());
  state.SetItemsProcessed(state.iterations() * (batch ? kBatchQueries : 1));
}

// What an IvfPair's entry costs to keep over its base in its own order
// (range 0), with the pass off or on (range 2): re-registering it
// (zv_index_set_ivf, range 1 = 0), rebuilding the base under it (1), or
// rebuilding the base with no entry registered (2, then registered again).
void BM_IvfRefresh(benchmark::State& state) {
  IvfPair& p = ivf_pair(static_cast<int>(state.range(0)));
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const int call = static_cast<int>(state.range(1));
  zv_index* index = p.own_order;
  const int64_t n = static_cast<int64_t>(p.ids.size());
  auto set_ivf = [&] {
    zv_index_set_ivf(index, 1, p.nlist, 8, p.centroids.data(), p.list_ids.data(),
                     p.offsets.data(), static_cast<int32_t>(n));
  };
  zv_index_set_prescore(index, static_cast<int32_t>(state.range(2)));
  if (call == 2) zv_index_clear_ivf(index);
  for (auto _ : state) {
    if (call == 0) set_ivf();
    else zv_index_build(index, p.rows, n, p.dim, p.ids.data(), nullptr, nullptr, nullptr, 0);
    benchmark::ClobberMemory();
  }
  zv_index_set_prescore(index, 1);
  if (call == 2) set_ivf();
  state.counters["rows"] = static_cast<double>(n);
}

// zv_index_build of unit rows with the pass on or off (range 0): the
// codes' share of the build; into the kept blocks of the last build (range
// 1 = 0) or into a new index each time (1, a first build: every page
// faulted in); 10^6 rows of 128 floats (range 2 = 128) or 2*10^5 of 768.
void BM_Build(benchmark::State& state) {
  const auto on = static_cast<int32_t>(state.range(0));
  const bool fresh = state.range(1) != 0;
  const auto dim = static_cast<int32_t>(state.range(2));
  const float* rows = data(kUnit).rows.data();
  const int64_t* ids = data(kUnit).ids.data();
  int64_t n = kRows;
  if (dim != kDim) {
    static std::vector<float> wide;
    n = 200000;
    if (wide.empty()) {
      std::mt19937_64 g(7);
      std::normal_distribution<float> nd;
      wide.resize(n * dim);
      for (float& v : wide) v = nd(g) / std::sqrt(float(dim));
    }
    rows = wide.data();
  }
  zv_index* index = zv_index_new(dim, 0);
  zv_index_set_prescore(index, on);
  zv_index_build(index, rows, n, dim, ids, nullptr, nullptr, nullptr, 0);
  for (auto _ : state) {
    if (fresh) {
      zv_index_free(index);
      index = zv_index_new(dim, 0);
      zv_index_set_prescore(index, on);
    }
    zv_index_build(index, rows, n, dim, ids, nullptr, nullptr, nullptr, 0);
    benchmark::ClobberMemory();
  }
  zv_index_free(index);
  state.counters["rows"] = static_cast<double>(kRows);
}

// Listed rows, as the chosen-id and candidate searches feed them: `listed`
// distinct random rows in random order, each resolved in advance, offered
// to a OneSink in that order (mode 0, what those searches do). Successive
// calls take successive lists, about 256 MB of rows in all, so that rows
// and codes come from memory, as a host's candidates do. Mode 1 first
// bounds each listed row from its codes (the tile layout spreads one row's
// codes over one 64-byte line per 4 columns, plus the line of each extra),
// then offers only rows whose bound beats the threshold at their turn, in
// the same order. Mode 2 bounds them a whole tile at a time with the
// pass's kernel, the listed rows sorted by row first, then offers alike.
// Both give mode 0's bytes (checked once); rows_kept_% is the share offered.
void BM_Listed(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int64_t listed = state.range(1);
  const int mode = static_cast<int>(state.range(2));
  if (listed > kRows) {
    state.SkipWithError("more listed rows than rows");
    return;
  }
  Set& s = data(kind);
  const zv::PrescoreCodes& codes = s.codes;
  static std::vector<int64_t> order;  // every row once, shuffled: the lists end to end
  if (order.empty()) {
    order.resize(kRows);
    for (int64_t i = 0; i < kRows; ++i) order[i] = i;
    std::mt19937_64 g(7);
    std::shuffle(order.begin(), order.end(), g);
  }
  const int64_t lists =
      std::clamp<int64_t>((int64_t{256} << 20) / (listed * kDim * 4), 1, kRows / listed);
  std::vector<float> bounds(listed);
  std::vector<std::pair<int64_t, int64_t>> by_row(listed);  // (row, position)
  std::vector<float> tile_bounds;
  std::vector<int32_t> found;
  std::vector<int8_t> u(4 * codes.groups());
  const int64_t tb = codes.tile_bytes();
  const int32_t groups = codes.groups();
  const zv::PrescoreKernels& pk = zv::active_prescore_kernels();

  auto run = [&](const float* query, int64_t list, int mode_now, int64_t* ids, float* scores) {
    const int64_t* rows = order.data() + list * listed;
    zv::OneSink sink(query, kDim, ids, scores, kK);
    zv::PrescoreQuery pq;
    if (mode_now != 0 && !zv::prepare_prescore_query(codes, query, u.data(), pq)) mode_now = 0;
    if (mode_now == 1) {
      for (int64_t i = 0; i < listed; ++i) {
        const int64_t r = rows[i];
        const uint8_t* t = codes.tiles() + (r / zv::kPrescoreTileRows) * tb;
        const int lane = static_cast<int>(r % zv::kPrescoreTileRows);
        int32_t dot = 0;
        for (int32_t c = 0; c < groups; ++c) {
          const uint8_t* b = t + 64 * c + 4 * lane;
          for (int k = 0; k < 4; ++k) dot += b[k] * u[4 * c + k];
        }
        float e[3];
        for (int k = 0; k < 3; ++k)
          std::memcpy(&e[k], t + 64 * groups + 4 * (k * zv::kPrescoreTileRows + lane), 4);
        bounds[i] = zv::prescore_bound(dot, e[0], e[1], e[2], pq);
      }
    } else if (mode_now == 2) {
      for (int64_t i = 0; i < listed; ++i) by_row[i] = {rows[i], i};
      std::sort(by_row.begin(), by_row.end());
      for (int64_t a = 0; a < listed;) {
        // A run of listed rows whose tiles follow one another.
        const int64_t t0 = by_row[a].first / zv::kPrescoreTileRows;
        int64_t b = a + 1, t1 = t0;
        while (b < listed && by_row[b].first / zv::kPrescoreTileRows <= t1 + 1)
          t1 = by_row[b++].first / zv::kPrescoreTileRows;
        const int64_t n = (t1 - t0 + 1) * zv::kPrescoreTileRows;
        if (static_cast<int64_t>(tile_bounds.size()) < n) {
          tile_bounds.resize(n);
          found.resize(n);
        }
        pk.survivors(codes.tiles() + t0 * tb, tb, t1 - t0 + 1, groups, pq, zv::kEmptyScore,
                     found.data(), tile_bounds.data());
        for (int64_t j = a; j < b; ++j)
          bounds[by_row[j].second] = tile_bounds[by_row[j].first - t0 * zv::kPrescoreTileRows];
        a = b;
      }
    }
    int64_t offered = 0;
    for (int64_t i = 0; i < listed; ++i) {
      if (mode_now != 0 && bounds[i] <= sink.threshold()) continue;
      sink.add(s.rows.data() + rows[i] * kDim, s.ids[rows[i]]);
      ++offered;
    }
    sink.finish();
    return offered;
  };

  int64_t ids[kK], want_ids[kK];
  float scores[kK], want_scores[kK];
  int64_t offered = 0;
  for (int q = 0; q < kQueries; ++q) {
    run(&s.queries[q * kDim], q % lists, 0, want_ids, want_scores);
    offered += run(&s.queries[q * kDim], q % lists, mode, ids, scores);
    if (std::memcmp(ids, want_ids, sizeof ids) != 0 ||
        std::memcmp(scores, want_scores, sizeof scores) != 0) {
      state.SkipWithError("listed rows: results differ from the exact offer");
      return;
    }
  }
  int q = 0;
  int64_t list = 0;
  for (auto _ : state) {
    run(&s.queries[q * kDim], list, mode, ids, scores);
    q = (q + 1) % kQueries;
    list = (list + 1) % lists;
    benchmark::DoNotOptimize(scores);
  }
  state.counters["rows_kept_%"] = 100.0 * double(offered) / (double(listed) * kQueries);
  state.SetItemsProcessed(state.iterations() * listed);
}

}  // namespace

BENCHMARK(BM_Listed)
    ->ArgNames({"data", "listed", "mode"})
    ->ArgsProduct({{kClustered, kUnit}, {1000, 100000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search)
    ->ArgNames({"data", "prescore"})
    ->Args({kClustered, 0})->Args({kClustered, 1})
    ->Args({kUnit, 0})->Args({kUnit, 1})
    ->Args({kAdversarial, 0})->Args({kAdversarial, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ivf)
    ->ArgNames({"nprobe", "prescore"})
    ->Args({8, 0})->Args({8, 1})->Args({32, 0})->Args({32, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IvfOrder)
    ->ArgNames({"data", "nprobe", "batch"})
    ->ArgsProduct({{kIvfClustered, kIvfFashion}, {8, 32}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IvfRefresh)
    ->ArgNames({"data", "call", "prescore"})
    ->ArgsProduct({{kIvfClustered, kIvfFashion}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build)
    ->ArgNames({"prescore", "fresh", "dim"})
    ->ArgsProduct({{0, 1}, {0, 1}, {128, 768}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)
    ->ArgNames({"data", "prescored"})
    ->Args({kClustered, 0})->Args({kClustered, 1})
    ->Args({kUnit, 0})->Args({kUnit, 1})
    ->Args({kAdversarial, 0})->Args({kAdversarial, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanMany)
    ->ArgNames({"data", "mode"})
    ->Args({kClustered, 0})->Args({kClustered, 2})->Args({kClustered, 3})
    ->Args({kUnit, 2})->Args({kUnit, 3})->Args({kAdversarial, 2})->Args({kAdversarial, 3})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFloats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildCodes)
    ->ArgNames({"path", "copy"})
    ->Args({1, 0})->Args({1, 1})->Args({3, 0})->Args({3, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
