// Two builds of the library in one process, call for call: each search of
// the benchmark report's search rows runs on the same data through both,
// alternating which goes first, and the medians of their CPU times are
// compared. Every result is also compared byte for byte.
//
// Build an older commit's library next to the current one, then:
//   c++ -std=c++20 -O2 -Iengine bench/ab_compare.cpp -o ab_compare
//   ./ab_compare OLD.so NEW.so [rows] [rounds]
// (not part of the CMake build: it loads libraries by path).
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zv_runtime.h"

namespace {

struct Lib {
  void* handle;
#define ZV_FN(name) decltype(&::name) name
  ZV_FN(zv_index_new);
  ZV_FN(zv_index_free);
  ZV_FN(zv_index_build);
  ZV_FN(zv_index_insert);
  ZV_FN(zv_index_delete);
  ZV_FN(zv_index_set_ivf);
  ZV_FN(zv_index_set_rowmeta);
  ZV_FN(zv_index_search_full);
  ZV_FN(zv_index_search_partition);
  ZV_FN(zv_index_scatter_topk);
  ZV_FN(zv_index_search_mvcc);
  ZV_FN(zv_index_search_ivf);
  ZV_FN(zv_index_search_filtered);
  ZV_FN(zv_index_search_full_batch);
  ZV_FN(zv_index_search_partition_batch);
  ZV_FN(zv_index_search_ivf_batch);
  ZV_FN(zv_index_search_filtered_batch);
#undef ZV_FN
};

// Opens one build and resolves every entry it uses. RTLD_NOW makes unresolved symbols fail at
// dlopen rather than on the first call. RTLD_LOCAL keeps the two builds, which export the same
// names, from resolving against each other. If the open fails, it prints dlerror and exits with
// status 1.
Lib load(const char* path) {
  Lib l{};
  l.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (l.handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(1);
  }
// The name is stringized, so each member is filled from the symbol of the same name and cast to
// that member's own pointer type.
#define ZV_LOAD(name) l.name = reinterpret_cast<decltype(l.name)>(dlsym(l.handle, #name))
  ZV_LOAD(zv_index_new);
  ZV_LOAD(zv_index_free);
  ZV_LOAD(zv_index_build);
  ZV_LOAD(zv_index_insert);
  ZV_LOAD(zv_index_delete);
  ZV_LOAD(zv_index_set_ivf);
  ZV_LOAD(zv_index_set_rowmeta);
  ZV_LOAD(zv_index_search_full);
  ZV_LOAD(zv_index_search_partition);
  ZV_LOAD(zv_index_scatter_topk);
  ZV_LOAD(zv_index_search_mvcc);
  ZV_LOAD(zv_index_search_ivf);
  ZV_LOAD(zv_index_search_filtered);
  ZV_LOAD(zv_index_search_full_batch);
  ZV_LOAD(zv_index_search_partition_batch);
  ZV_LOAD(zv_index_search_ivf_batch);
  ZV_LOAD(zv_index_search_filtered_batch);
#undef ZV_LOAD
  // The returned struct holds only the handle and the pointers, so both copies in main call into
  // the same loaded image.
  return l;
}

// This is CPU time of the calling thread, in nanoseconds, so time spent descheduled on a busy
// machine is not counted. Work the library does on other threads would not be counted either.
double cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

struct Data {
  int32_t dim;
  int64_t n;
  int32_t parts, nlist;
  std::vector<float> vectors, queries;
  std::vector<int64_t> ids, keys, chosen, list_ids;
  std::vector<int32_t> offsets, sizes, list_offsets;
  std::vector<float> centroids;
};

// The fixed seed gives both builds, and every run, identical data. For n = 500000 the 10
// partitions start at 0, 50000, 100000, and so on, each holding 50000 rows.
Data make_data(int64_t n, int32_t dim, int32_t nq) {
  // The 1024 here is only a placeholder; nlist is recomputed from n below.
  Data d{dim, n, 10, 1024, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  d.vectors.resize(static_cast<size_t>(n) * dim);
  for (float& x : d.vectors) x = u(rng);
  d.queries.resize(static_cast<size_t>(nq) * dim);
  for (float& x : d.queries) x = u(rng);
  for (int64_t i = 0; i < n; ++i) d.ids.push_back(i);
  for (int32_t p = 0; p < d.parts; ++p) {
    d.keys.push_back(p);
    d.offsets.push_back(static_cast<int32_t>(n / d.parts * p));
    d.sizes.push_back(static_cast<int32_t>(n / d.parts));
  }
  // The n/10 ids are drawn with replacement, so the scatter and mvcc cases may see duplicate ids.
  for (int64_t i = 0; i < n / 10; ++i) d.chosen.push_back(static_cast<int64_t>(rng() % n));
  // Lists of consecutive rows (a base laid out by list), random centroids.
  d.nlist = static_cast<int32_t>(std::min<int64_t>(1024, std::max<int64_t>(1, n / 4)));
  d.centroids.resize(static_cast<size_t>(d.nlist) * dim);
  for (float& x : d.centroids) x = u(rng);
  // There are nlist+1 boundaries at n*c/nlist, computed in 64 bits. For n = 500000 and nlist =
  // 1024 the first list ends at 488. For the 5-row base, nlist is 1 and the boundaries are {0, 5}.
  for (int32_t c = 0; c <= d.nlist; ++c) d.list_offsets.push_back(static_cast<int32_t>(n * c / d.nlist));
  // Because list_ids equals ids, list c is exactly rows list_offsets[c] up to list_offsets[c+1]-1,
  // in order.
  d.list_ids = d.ids;
  return d;
}

zv_index* make_index(const Lib& l, const Data& d, bool writes) {
  zv_index* ix = l.zv_index_new(d.dim, 0);
  l.zv_index_build(ix, d.vectors.data(), d.n, d.dim, d.ids.data(), d.keys.data(), d.offsets.data(),
                   d.sizes.data(), d.parts);
  // IVF key 1 probes 16 lists and key 2 probes 8, over the same lists. The single IVF case uses
  // key 1, the batch cases key 2.
  l.zv_index_set_ivf(ix, 1, d.nlist, 16, d.centroids.data(), d.list_ids.data(),
                     d.list_offsets.data(), static_cast<int32_t>(d.list_ids.size()));
  l.zv_index_set_ivf(ix, 2, d.nlist, 8, d.centroids.data(), d.list_ids.data(),
                     d.list_offsets.data(), static_cast<int32_t>(d.list_ids.size()));
  std::vector<int64_t> primary(static_cast<size_t>(d.n));
  // The primary value is id % 10, so the filtered cases with kind 1 and value 3 pass one row in
  // ten.
  for (int64_t i = 0; i < d.n; ++i) primary[i] = i % 10;
  l.zv_index_set_rowmeta(ix, d.ids.data(), primary.data(), nullptr, 0, static_cast<int32_t>(d.n));
  if (writes) {
    // 1 % of the ids upserted, 1 % deleted.
    std::mt19937_64 rng(3);
    std::vector<int64_t> up, del;
    for (int64_t i = 0; i < d.n / 100; ++i) {
      up.push_back(static_cast<int64_t>(rng() % d.n));
      del.push_back(static_cast<int64_t>(rng() % d.n));
    }
    // Each upserted id takes one of the first up.size() base vectors as its new content.
    std::vector<float> vec(d.vectors.begin(), d.vectors.begin() + up.size() * d.dim);
    l.zv_index_insert(ix, vec.data(), up.data(), static_cast<int32_t>(up.size()));
    l.zv_index_delete(ix, del.data(), static_cast<int32_t>(del.size()));
  }
  return ix;
}

// run receives one build and that build's own index. writes selects which of the two index
// variants the case runs against. The timed loop calls run reps times and divides by reps.
struct Case {
  std::string name;
  int32_t nq;  // result slots: nq * k
  std::function<void(const Lib&, zv_index*, int64_t*, float*)> run;
  bool writes;
  int reps;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // This takes the upper middle after sorting; with the default 11 rounds it is element 5.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    // The optional fifth argument keeps only cases whose name contains it as a substring.
    std::fprintf(stderr, "usage: %s OLD.so NEW.so [rows] [rounds] [filter]\n", argv[0]);
    return 2;
  }
  const Lib libs[2] = {load(argv[1]), load(argv[2])};
  const int64_t n = argc > 3 ? std::atoll(argv[3]) : 500000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 11;
  const std::string filter = argc > 5 ? argv[5] : "";
  // Single-query cases all search the first query; batch cases read the first nq of the 1000
  // queries.
  const int32_t dim = 128, k = 10, nq_max = 1000;
  const Data d = make_data(n, dim, nq_max);
  // k = 10 exceeds this base's 5 rows, so these cases compare results with fewer rows than slots.
  const Data tiny = make_data(5, dim, 64);
  const float* q = d.queries.data();
  const int32_t chosen = static_cast<int32_t>(d.chosen.size());

  std::vector<Case> cases = {
      {"full", 1, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_full(ix, q, k, i, s); }, false, 1},
      {"partition (n/10)", 1, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_partition(ix, 3, q, k, i, s); }, false, 5},
      {"scatter (n/10 ids)", 1, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_scatter_topk(ix, d.chosen.data(), chosen, q, k, i, s); }, false, 2},
      {"mvcc (n/10, after writes)", 1, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_mvcc(ix, d.chosen.data(), chosen, q, k, i, s); }, true, 2},
      {"ivf nprobe 16", 1, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_ivf(ix, 1, q, k, i, s); }, false, 20},
      {"filtered kind 0, after writes", 1, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_filtered(ix, 0, 0, 0, q, k, i, s); }, true, 1},
      {"filtered kind 1, 10 % pass", 1, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_filtered(ix, 1, 0, 3, q, k, i, s); }, false, 2},
      {"full_batch 16 queries", 16, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_full_batch(ix, q, 16, k, i, s); }, false, 1},
      {"full_batch 200 queries", 200, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_full_batch(ix, q, 200, k, i, s); }, false, 1},
      {"full_batch 1000 queries", 1000, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_full_batch(ix, q, 1000, k, i, s); }, false, 1},
      {"partition_batch 200 queries", 200, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_partition_batch(ix, 3, q, 200, k, i, s); }, false, 1},
      {"filtered_batch kind 1, 200 queries", 200, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_filtered_batch(ix, 1, 0, 3, q, 200, k, i, s); }, false, 1},
      {"filtered_batch kind 0 after writes, 64 q", 64, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_filtered_batch(ix, 0, 0, 0, q, 64, k, i, s); }, true, 1},
      {"ivf_batch nprobe 8, 1000 queries", 1000, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_ivf_batch(ix, 2, q, 1000, k, i, s); }, false, 1},
  };
  // A 5-row base: single calls against batches of 1 and 64.
  std::vector<Case> tiny_cases = {
      {"tiny: full, 1 query", 1, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_full(ix, tiny.queries.data(), k, i, s); }, false, 2000},
      {"tiny: full_batch, 1 query", 1, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_full_batch(ix, tiny.queries.data(), 1, k, i, s); }, false, 2000},
      {"tiny: full_batch, 64 queries", 64, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_full_batch(ix, tiny.queries.data(), 64, k, i, s); }, false, 200},
      {"tiny: filtered_batch kind 1, 64 q", 64, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_filtered_batch(ix, 1, 0, 3, tiny.queries.data(), 64, k, i, s); }, false, 200},
      {"tiny: ivf_batch, 64 queries", 64, [&](const Lib& l, zv_index* ix, int64_t* i, float* s) { l.zv_index_search_ivf_batch(ix, 2, tiny.queries.data(), 64, k, i, s); }, false, 200},
  };

  std::printf("| case | old (us) | new (us) | old / new |\n| --- | ---: | ---: | ---: |\n");
  // For each writes setting, it builds one index per build, runs the matching cases, then frees
  // both. It returns 1 at the first mismatch.
  auto run_cases = [&](const Data& data, std::vector<Case>& list) {
    for (bool writes : {false, true}) {
      // Each build gets its own index from identical data, since an index made by one build is
      // only ever passed back to that build.
      zv_index* ix[2] = {make_index(libs[0], data, writes), make_index(libs[1], data, writes)};
      for (Case& c : list) {
        if (c.writes != writes) continue;
        if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
        const size_t slots = static_cast<size_t>(c.nq) * k;
        std::vector<int64_t> ids[2] = {std::vector<int64_t>(slots), std::vector<int64_t>(slots)};
        std::vector<float> sc[2] = {std::vector<float>(slots), std::vector<float>(slots)};
        std::vector<double> t[2];
        for (int r = 0; r < rounds; ++r) {
          for (int j = 0; j < 2; ++j) {
            // Round 0 runs build 0 then build 1; round 1 reverses the order. This spreads any
            // advantage of going second, such as warm caches, evenly.
            const int w = (r + j) % 2;  // alternate which library goes first
            // This untimed call also fills the output, so the comparison below checks results even
            // when reps is 1.
            c.run(libs[w], ix[w], ids[w].data(), sc[w].data());  // warm
            const double t0 = cpu_ns();
            for (int rep = 0; rep < c.reps; ++rep) c.run(libs[w], ix[w], ids[w].data(), sc[w].data());
            // This is microseconds per call. For example, 4,000,000 ns over 20 reps gives 200 us.
            t[w].push_back((cpu_ns() - t0) / c.reps / 1e3);
          }
          // Scores are compared by their bytes, so any last-bit difference, or -0 against 0,
          // counts as a mismatch. The check runs after every round, not only the first.
          if (ids[0] != ids[1] || std::memcmp(sc[0].data(), sc[1].data(), slots * sizeof(float)) != 0) {
            std::printf("MISMATCH in %s\n", c.name.c_str());
            return 1;
          }
        }
        const double a = median(t[0]), b = median(t[1]);
        // A ratio above 1 means the new build took less CPU time than the old.
        std::printf("| %s | %.3g | %.3g | %.2f |\n", c.name.c_str(), a, b, a / b);
        // Flushing keeps the rows printed so far if a later mismatch ends the program.
        std::fflush(stdout);
      }
      libs[0].zv_index_free(ix[0]);
      libs[1].zv_index_free(ix[1]);
    }
    return 0;
  };
  if (run_cases(d, cases) != 0) return 1;
  // The 5-row cases run only after every large-base case has matched.
  if (run_cases(tiny, tiny_cases) != 0) return 1;
  return 0;
}
