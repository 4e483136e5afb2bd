// The IVF search over what is visible (zv_index_search_ivf_current) on a base
// that has taken writes since its build: 5 % of ids deleted and a share of
// ids upserted. One thread; every rate is the median round's thread
// processor time, the variants of a table alternating within each round, so
// their ratios hold on a busy machine better than their absolute rates.
//
//   1. at nprobe 8, single calls and one batch, against its two inherent
//      parts measured alone: the base-only IVF search over the same lists
//      plus the candidate search over the visible delta ids (for the batch:
//      the IVF batch plus a batched exact search over an index holding only
//      the delta rows);
//   2. the same single-call ratio as the delta grows (0.1, 0.5, 2, 5 %);
//   3. with filters passing 0.1, 1 and 10 % of ids (drawn independently of
//      the vectors): recall@10 against the exact filtered search, queries/s
//      of both, and the fewest hits any query got, over a sweep of nprobe
//      (0: the fewest lists that offer k rows).
//
// Data: kNlist clusters with the true centers as centroids and each row
// listed under its own cluster (no training: the lists are what a trained
// IVF would give a well-clustered base). Rows in arbitrary order.
//
// Options: --n=ROWS --nq=QUERIES --rounds=R (defaults 1000000, 200, 5),
// --csv=FILE writes the filter sweep for the plot.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zv_runtime.h"

namespace {

constexpr int32_t kDim = 128;
constexpr int32_t kNlist = 1024;
constexpr int32_t kK = 10;
constexpr int32_t kNprobe = 8;
constexpr uint64_t kKey = 1;

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

int64_t arg(int argc, char** argv, const char* name, int64_t fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoll(argv[i] + prefix.size());
    }
  }
  return fallback;
}

const char* arg_string(int argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return nullptr;
}

// Median seconds of each variant over `rounds`, the variants alternating.
std::vector<double> time_rounds(int rounds, const std::vector<std::function<void()>>& variants) {
  std::vector<std::vector<double>> t(variants.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t v = 0; v < variants.size(); ++v) {
      const double t0 = thread_seconds();
      variants[v]();
      t[v].push_back(thread_seconds() - t0);
    }
  }
  std::vector<double> med;
  for (auto& x : t) {
    std::sort(x.begin(), x.end());
    med.push_back(x[x.size() / 2]);
  }
  return med;
}

struct Data {
  std::vector<float> centers;  // kNlist x kDim
  std::mt19937_64 rng{7};
  std::normal_distribution<float> noise{0.0f, 0.25f};

  Data() {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    centers.resize(size_t(kNlist) * kDim);
    for (float& x : centers) x = u(rng);
  }
  // One row near cluster c.
  void draw(int32_t c, float* out) {
    for (int32_t j = 0; j < kDim; ++j) out[j] = centers[size_t(c) * kDim + j] + noise(rng);
  }
};

// Which ids a filter passes: a hash of the id, independent of the vectors.
double id_unit(int64_t id) {
  uint64_t h = uint64_t(id) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return double(h >> 11) / double(uint64_t{1} << 53);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = arg(argc, argv, "n", 1000000);
  const int32_t nq = int32_t(arg(argc, argv, "nq", 200));
  const int rounds = int(arg(argc, argv, "rounds", 5));
  const char* csv_path = arg_string(argc, argv, "csv");

  Data data;
  std::vector<float> x(size_t(n) * kDim);
  std::vector<int32_t> cluster(n);
  std::vector<int64_t> ids(n);
  for (int64_t i = 0; i < n; ++i) {
    cluster[i] = int32_t(data.rng() % kNlist);
    data.draw(cluster[i], x.data() + i * kDim);
    ids[i] = i;
  }
  std::vector<float> queries(size_t(nq) * kDim);
  for (int32_t q = 0; q < nq; ++q) data.draw(int32_t(data.rng() % kNlist), queries.data() + q * kDim);

  zv_index* ix = zv_index_new(kDim, 0);
  const int64_t key = 0;
  const int32_t off = 0, size = int32_t(n);
  zv_index_build(ix, x.data(), n, kDim, ids.data(), &key, &off, &size, 1);
  {
    std::vector<int32_t> offsets(kNlist + 1, 0);
    for (int64_t i = 0; i < n; ++i) ++offsets[cluster[i] + 1];
    for (int32_t c = 0; c < kNlist; ++c) offsets[c + 1] += offsets[c];
    std::vector<int32_t> at(offsets.begin(), offsets.end() - 1);
    std::vector<int64_t> list_ids(n);
    for (int64_t i = 0; i < n; ++i) list_ids[at[cluster[i]]++] = i;
    zv_index_set_ivf(ix, kKey, kNlist, kNprobe, data.centers.data(), list_ids.data(),
                     offsets.data(), int32_t(n));
  }
  x.clear();
  x.shrink_to_fit();

  // 5 % of ids deleted; upserts drawn from the rest, each a new row near a
  // random cluster.
  std::vector<int64_t> perm(n);
  for (int64_t i = 0; i < n; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), data.rng);
  const int64_t deleted = n / 20;
  for (int64_t i = 0; i < deleted; i += 100000) {
    const int32_t c = int32_t(std::min<int64_t>(100000, deleted - i));
    zv_index_delete(ix, perm.data() + i, c);
  }
  std::vector<int64_t> delta_ids;
  std::vector<float> delta_vectors;
  auto upsert_to = [&](double share) {
    const int64_t want = int64_t(share * double(n));
    std::vector<float> v(kDim);
    while (int64_t(delta_ids.size()) < want) {
      const int64_t id = perm[deleted + int64_t(delta_ids.size())];
      data.draw(int32_t(data.rng() % kNlist), v.data());
      zv_index_insert(ix, v.data(), &id, 1);
      delta_ids.push_back(id);
      delta_vectors.insert(delta_vectors.end(), v.begin(), v.end());
    }
  };

  std::vector<int64_t> out_i(size_t(nq) * kK * 2);
  std::vector<float> out_s(size_t(nq) * kK * 2);
  auto q_at = [&](int32_t q) { return queries.data() + size_t(q) * kDim; };
  auto cur_single = [&](int32_t nprobe, int32_t kind, int32_t col, int64_t value) {
    for (int32_t q = 0; q < nq; ++q) {
      zv_index_search_ivf_current(ix, kKey, nprobe, kind, col, value, q_at(q), 1, kK,
                                  out_i.data() + q * kK, out_s.data() + q * kK);
    }
  };

  // The two inherent parts, one query per call.
  auto base_ivf_single = [&] {
    for (int32_t q = 0; q < nq; ++q) {
      zv_index_search_ivf(ix, kKey, q_at(q), kK, out_i.data() + q * kK, out_s.data() + q * kK);
    }
  };
  auto delta_single = [&](int32_t dn) {
    for (int32_t q = 0; q < nq; ++q) {
      zv_index_search_mvcc(ix, delta_ids.data(), dn, q_at(q), kK, out_i.data() + q * kK,
                           out_s.data() + q * kK);
    }
  };

  std::printf("# IVF search over what is visible\n\n");
  std::printf("%lld x %d, %d lists, %d queries, k = %d, one thread, %d rounds (medians of thread "
              "processor time; the machine is shared, so compare ratios, not rates). %.0f %% "
              "of ids deleted after the build.\n\n",
              (long long)n, kDim, kNlist, nq, kK, rounds, 100.0 * deleted / n);

  // --- 1 and 2: against the inherent parts, as the delta grows -------------
  std::printf("## Cost against its inherent parts, nprobe %d\n\n", kNprobe);
  std::printf("| delta (upserted ids) | form | current-state search q/s | base-only IVF q/s | "
              "delta part q/s | ratio to the parts (target <= 1.1) |\n|---|---|---|---|---|---|\n");
  for (double share : {0.001, 0.005, 0.02, 0.05}) {
    upsert_to(share);
    const int32_t dn = int32_t(delta_ids.size());
    // The delta part of a batch: the same rows, alone, searched as a batch.
    zv_index* dix = zv_index_new(kDim, 0);
    const int32_t dsize = dn;
    zv_index_build(dix, delta_vectors.data(), dn, kDim, delta_ids.data(), &key, &off, &dsize, 1);
    const std::vector<double> t = time_rounds(
        rounds,
        {[&] { cur_single(kNprobe, 0, 0, 0); },
         base_ivf_single, [&] { delta_single(dn); },
         [&] {
           zv_index_search_ivf_current(ix, kKey, kNprobe, 0, 0, 0, queries.data(), nq, kK,
                                       out_i.data(), out_s.data());
         },
         [&] { zv_index_search_ivf_batch(ix, kKey, queries.data(), nq, kK, out_i.data(), out_s.data()); },
         [&] { zv_index_search_full_batch(dix, queries.data(), nq, kK, out_i.data(), out_s.data()); }});
    zv_index_free(dix);
    std::printf("| %.1f %% (%d) | single | %.0f | %.0f | %.0f | %.2f |\n", 100 * share, dn, nq / t[0],
                nq / t[1], nq / t[2], t[0] / (t[1] + t[2]));
    std::printf("| %.1f %% (%d) | batch of %d | %.0f | %.0f | %.0f | %.2f |\n", 100 * share, dn, nq,
                nq / t[3], nq / t[4], nq / t[5], t[3] / (t[4] + t[5]));
    std::fflush(stdout);
    if (share == 0.005) break;  // the filters run at 0.5 %; the larger deltas after them
  }

  // --- 3: filters ------------------------------------------------------------
  // Column j passes ids whose unit draw is below shares[j]; the primary value
  // passes 1 %.
  const double shares[] = {0.001, 0.01, 0.1};
  {
    std::vector<int64_t> all_ids(n), prim(n), cols(size_t(n) * 3);
    for (int64_t id = 0; id < n; ++id) {
      const double u = id_unit(id);
      all_ids[id] = id;
      prim[id] = u < 0.01 ? 1 : 0;
      for (int j = 0; j < 3; ++j) cols[size_t(id) * 3 + j] = u < shares[j] ? 1 : 0;
    }
    zv_index_set_rowmeta(ix, all_ids.data(), prim.data(), cols.data(), 3, int32_t(n));
  }
  FILE* csv = csv_path ? std::fopen(csv_path, "w") : nullptr;
  if (csv) std::fprintf(csv, "filter,nprobe,recall,qps,exact_qps,min_hits\n");
  const int32_t sweep[] = {0, 1, 2, 4, 8, 16, 32, 64, 128};
  struct F {
    const char* name;
    int32_t kind, col;
  } filters[] = {{"primary 1 %", 1, 0}, {"column 0.1 %", 2, 0}, {"column 10 %", 2, 2}};
  for (const F& f : filters) {
    // Exact results and rate.
    std::vector<int64_t> truth(size_t(nq) * kK);
    std::vector<float> ts(size_t(nq) * kK);
    const double exact = time_rounds(rounds, {[&] {
                                       for (int32_t q = 0; q < nq; ++q) {
                                         zv_index_search_filtered(ix, f.kind, f.col, 1, q_at(q), kK,
                                                                  truth.data() + q * kK,
                                                                  ts.data() + q * kK);
                                       }
                                     }})[0];
    std::printf("\n## Filter: %s, delta 0.5 %%\n\nExact filtered search: %.0f q/s.\n\n", f.name,
                nq / exact);
    std::printf("| nprobe | recall@10 | q/s | speed vs exact | fewest hits |\n|---|---|---|---|---|\n");
    for (int32_t np : sweep) {
      const double t = time_rounds(rounds, {[&] { cur_single(np, f.kind, f.col, 1); }})[0];
      int64_t found = 0, relevant = 0, fewest = kK;
      for (int32_t q = 0; q < nq; ++q) {
        int64_t hits = 0;
        for (int32_t s = 0; s < kK; ++s) {
          const int64_t id = out_i[size_t(q) * kK + s];
          if (id != ZV_EMPTY_ID) ++hits;
          const int64_t tid = truth[size_t(q) * kK + s];
          if (tid == ZV_EMPTY_ID) continue;
          ++relevant;
          for (int32_t s2 = 0; s2 < kK; ++s2) found += out_i[size_t(q) * kK + s2] == tid;
        }
        fewest = std::min(fewest, hits);
      }
      const double recall = relevant ? double(found) / double(relevant) : 1.0;
      std::printf("| %d | %.3f | %.0f | %.1fx | %lld |\n", np, recall, nq / t, exact / t,
                  (long long)fewest);
      if (csv) {
        std::fprintf(csv, "%s,%d,%.4f,%.1f,%.1f,%lld\n", f.name, np, recall, nq / t, nq / exact,
                     (long long)fewest);
      }
      std::fflush(stdout);
    }
  }
  if (csv) std::fclose(csv);

  // --- 2, continued: larger deltas --------------------------------------------
  std::printf("\n## Cost as the delta grows, nprobe %d, single calls\n\n", kNprobe);
  std::printf("| delta (upserted ids) | current-state search q/s | base-only IVF q/s | delta part "
              "q/s | ratio to the parts |\n|---|---|---|---|---|\n");
  for (double share : {0.02, 0.05}) {
    upsert_to(share);
    const int32_t dn = int32_t(delta_ids.size());
    const std::vector<double> t = time_rounds(
        rounds,
        {[&] { cur_single(kNprobe, 0, 0, 0); },
         base_ivf_single, [&] { delta_single(dn); }});
    std::printf("| %.1f %% (%d) | %.0f | %.0f | %.0f | %.2f |\n", 100 * share, dn, nq / t[0],
                nq / t[1], nq / t[2], t[0] / (t[1] + t[2]));
    std::fflush(stdout);
  }
  zv_index_free(ix);
  return 0;
}
