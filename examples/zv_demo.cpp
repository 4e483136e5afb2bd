// zv-demo: the life of an index, timed step by step.
//
// With no arguments it generates a clustered synthetic dataset from a fixed
// seed; with --base (and optionally --queries) it reads .fvecs files such as
// the SIFT/GIST benchmark sets. Then it builds a partitioned base, runs exact
// full and partition searches, trains an IVF index with its own k-means and
// measures recall@k against exact search, writes to the delta (inserts,
// upserts, deletes) and runs candidate searches, and finally attaches row
// metadata and runs filtered searches.
//
// It uses only the public C interface. Like any host it keeps its own
// threads: read-only calls run concurrently on one handle, writes alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zv_runtime.h"

namespace {

// Command-line settings with their defaults. partitions is both the number of synthetic centres
// and the number of base partitions. With a file, n caps the rows read only when --n is given.
struct Options {
  int64_t n = 200000;
  // Only synthetic data uses dim; with --base the file's first header sets the dimension.
  int32_t dim = 128;
  int32_t partitions = 64;
  int32_t nlist = 256;
  int32_t queries = 100;
  int32_t k = 10;
  int32_t threads = 0;  // 0: one per core
  uint64_t seed = 20240611;
  std::string base_path, query_path;
};

// Prints to standard output; main returns 0 right after it.
void usage(const char* argv0) {
  std::printf(
      "usage: %s [options]\n"
      "  --base FILE.fvecs     real base vectors (default: synthetic clustered data)\n"
      "  --queries FILE.fvecs  query vectors (default: held out from the base)\n"
      "  --n N                 rows (synthetic) or at most N rows read (default 200000)\n"
      "  --dim D               synthetic dimension (default 128)\n"
      "  --partitions P        partitions of the base (default 64)\n"
      "  --nlist L             IVF lists (default 256)\n"
      "  --nq Q                queries (default 100)\n"
      "  --k K                 results per query (default 10)\n"
      "  --threads T           host threads for parallel steps (default: cores)\n"
      "  --seed S              synthetic data seed\n",
      argv0);
}

// A whole number in [lo, hi], or a message naming the option.
bool number(const char* option, const char* text, int64_t lo, int64_t hi, int64_t& out) {
  // errno is cleared first because strtoll sets it only on overflow, so a stale ERANGE from
  // earlier code would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Three rejections: no digits at all (end did not move, as for "" or "abc"), trailing text such
  // as "12x", and a value beyond long long.
  if (end == text || *end != '\0' || errno == ERANGE) {
    std::fprintf(stderr, "%s: '%s' is not a whole number\n", option, text);
    return false;
  }
  // Both bounds are inclusive, so "--threads 0" passes with lo 0.
  if (v < lo || v > hi) {
    std::fprintf(stderr, "%s must lie in [%lld, %lld], got %lld\n", option, static_cast<long long>(lo),
                 static_cast<long long>(hi), v);
    return false;
  }
  // out is written only on success, so a failed call leaves the caller's value untouched.
  out = v;
  return true;
}

// Three outcomes let main tell a help request (exit 0) from a bad command line (exit 2).
enum class Parsed { ok, help, error };

Parsed parse(int argc, char** argv, Options& o) {
  // Upper bound for options stored in int32_t, so the narrowing casts below never truncate.
  const int64_t i32 = INT32_MAX;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Parsed::help;
    // Every known option takes a value; an unknown word, including a stray value, stops parsing.
    static const char* const known[] = {"--base", "--queries", "--n", "--dim", "--partitions",
                                        "--nlist", "--nq", "--k", "--threads", "--seed"};
    if (std::find(std::begin(known), std::end(known), a) == std::end(known)) {
      std::fprintf(stderr, "unknown option %s (see --help)\n", a.c_str());
      return Parsed::error;
    }
    // The value is the next argument, consumed by ++i below.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return Parsed::error;
    }
    const char* v = argv[++i];
    int64_t x = 0;
    bool ok = true;
    // In each numeric branch the comma splits two steps: ok takes number()'s result, then the
    // field is assigned from x. x stays 0 on failure, which is harmless because parse returns
    // error right after. --n writes o.n directly. --seed goes through a non-negative int64_t, so
    // seeds above INT64_MAX cannot be given.
    if (a == "--base") o.base_path = v;
    else if (a == "--queries") o.query_path = v;
    else if (a == "--n") ok = number("--n", v, 1, int64_t{1} << 40, o.n);
    else if (a == "--dim") ok = number("--dim", v, 1, 1 << 20, x), o.dim = static_cast<int32_t>(x);
    else if (a == "--partitions") ok = number("--partitions", v, 1, i32, x), o.partitions = static_cast<int32_t>(x);
    else if (a == "--nlist") ok = number("--nlist", v, 1, i32, x), o.nlist = static_cast<int32_t>(x);
    else if (a == "--nq") ok = number("--nq", v, 1, i32, x), o.queries = static_cast<int32_t>(x);
    else if (a == "--k") ok = number("--k", v, 1, i32, x), o.k = static_cast<int32_t>(x);
    else if (a == "--threads") ok = number("--threads", v, 0, 4096, x), o.threads = static_cast<int32_t>(x);
    else ok = number("--seed", v, 0, INT64_MAX, x), o.seed = static_cast<uint64_t>(x);
    if (!ok) return Parsed::error;
  }
  return Parsed::ok;
}

// Sizes that the data cannot serve, said before any work starts.
bool sizes_fit(const Options& o, int64_t rows, int32_t dim, bool synthetic) {
  // All four checks run, so one run reports every size problem rather than only the first.
  bool ok = true;
  // Dividing the limit instead of multiplying rows by dim avoids overflow; at dim 128 the limit is
  // 2^33 rows.
  if (rows > (int64_t{1} << 40) / dim) {
    std::fprintf(stderr, "%lld rows of %d floats exceed the library's 2^40 floats per base\n",
                 static_cast<long long>(rows), dim);
    ok = false;
  }
  if (o.partitions > rows) {
    std::fprintf(stderr, "--partitions %d is more than the %lld base rows%s\n", o.partitions,
                 static_cast<long long>(rows), synthetic ? " (--n)" : "");
    ok = false;
  }
  if (o.nlist > rows) {
    std::fprintf(stderr, "--nlist %d is more than the %lld base rows%s: every IVF list needs a row\n",
                 o.nlist, static_cast<long long>(rows), synthetic ? " (--n)" : "");
    ok = false;
  }
  if (o.k > rows) {
    std::fprintf(stderr, "--k %d is more than the %lld base rows\n", o.k, static_cast<long long>(rows));
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Timing, progress, threads

using Clock = std::chrono::steady_clock;

// Elapsed time in seconds, read from the monotonic steady clock so wall-clock changes do not
// distort timings.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Progress of a long step: a line that rewrites itself on a terminal; in a
// log, a line at each quarter once the step has run for a few seconds.
struct Progress {
  // Label printed before the percentage; the string must outlive the Progress.
  const char* what;
  // Checking descriptor 2 once, when the Progress is made, fixes its mode for its whole life.
  bool tty = isatty(2) != 0;
  // The percentage most recently printed; -1 means nothing yet.
  int last = -1;
  Clock::time_point start = Clock::now();
  // fraction is expected in [0, 1] and is truncated to a whole percent.
  void update(double fraction) {
    int pct = static_cast<int>(fraction * 100);
    if (tty) {
      // On a terminal at most one write per whole percent; \r overwrites the previous one.
      if (pct == last) return;
      last = pct;
      std::fprintf(stderr, "\r  %s %3d%%", what, pct);
    } else {
      // In a log, -1/25 truncates to 0, so nothing prints below 25% or before three seconds. After
      // that, one line per quarter, rounded down: a call at 52% after 4 s prints "50%", and the
      // next line waits for 75%. If a quarter passes before three seconds, the next eligible call
      // prints whatever quarter it is in.
      if (pct / 25 == last / 25 || pct < 25 || seconds_since(start) < 3) return;
      last = pct;
      std::fprintf(stderr, "  %s %d%% (%.0f s)\n", what, pct / 25 * 25, seconds_since(start));
    }
    std::fflush(stderr);
  }
  // On a terminal, returns to the line start and erases it with an ANSI clear-to-end sequence; a
  // log has nothing to undo.
  void done() {
    if (tty) std::fprintf(stderr, "\r\033[K");
  }
};

// Worker count read by parallel_for; main sets it from --threads and run_queries swaps it
// temporarily.
int g_threads = 1;
int g_failures = 0;  // self-checks that failed; any makes the exit status 1

// Runs body(begin, end) over [0, n) split into one contiguous chunk per thread.
void parallel_for(int64_t n, const std::function<void(int64_t, int64_t)>& body) {
  // The thread count is capped by n. With n = 3 and 8 threads, 3 run. With n = 0 a single body(0,
  // 0) call runs.
  int t = static_cast<int>(std::min<int64_t>(g_threads, std::max<int64_t>(n, 1)));
  if (t <= 1) return body(0, n);
  std::vector<std::thread> pool;
  // Boundaries n*i/t spread the remainder: n = 10 on 4 threads gives [0,2), [2,5), [5,7), [7,10).
  // Each thread gets its own copy of body, and bodies must write only inside their own range.
  for (int i = 0; i < t; ++i)
    pool.emplace_back(body, n * i / t, n * (i + 1) / t);
  // Joining every thread before returning makes all writes visible to the caller and keeps the
  // locals the body references alive.
  for (auto& th : pool) th.join();
}

// One aligned result line: step, detail, seconds, and count divided by seconds as a rate.
void report(const char* step, const char* detail, double secs, double count, const char* unit) {
  std::printf("  %-26s %-30s %9.3f s  %12.0f %s/s\n", step, detail, secs, count / secs, unit);
}

// ---------------------------------------------------------------------------
// Data

// splitmix64: a fixed generator, so the dataset is the same on every platform.
struct Rng {
  // The whole generator state; the same seed always yields the same sequence.
  uint64_t s;
  uint64_t next() {
    // Each call advances the state by a fixed constant and scrambles it with shifts and
    // multiplies. Changing any constant changes every generated dataset.
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // The top 53 bits scaled by 2^-53 give a double in [0, 1) with no rounding.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  float normal() {  // Box-Muller; one draw per call keeps it simple
    // Using 1 - u keeps the logarithm's argument in (0, 1], so u = 0 cannot produce log(0). Only
    // the cosine half of the Box-Muller pair is returned.
    double u = uniform(), v = uniform();
    return static_cast<float>(std::sqrt(-2.0 * std::log(1.0 - u)) * std::cos(6.283185307179586 * v));
  }
};

// Sums in double; an all-zero vector stays zero rather than being divided by zero.
void normalize(float* v, int32_t dim) {
  double s = 0;
  for (int32_t j = 0; j < dim; ++j) s += static_cast<double>(v[j]) * v[j];
  float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
  for (int32_t j = 0; j < dim; ++j) v[j] *= inv;
}

// dim must be set before rows() or nq() is called, since both divide by it.
struct Dataset {
  int32_t dim = 0;
  std::vector<float> base, queries;
  std::vector<int32_t> labels;  // partition of each base row; empty: derive by k-means
  // Counts come from the flat float arrays: 1,280 floats at dim 128 make 10 rows.
  int64_t rows() const { return static_cast<int64_t>(base.size()) / dim; }
  int64_t nq() const { return static_cast<int64_t>(queries.size()) / dim; }
};

// Unit vectors around `partitions` random centres: the kind of data an
// embedding model produces, where inner product is cosine similarity.
Dataset synthetic(const Options& o) {
  Dataset d;
  d.dim = o.dim;
  // Normal components, normalised below, give centre directions spread evenly over the sphere.
  std::vector<float> centres(static_cast<size_t>(o.partitions) * o.dim);
  Rng rng{o.seed};
  for (auto& c : centres) c = rng.normal();
  for (int32_t p = 0; p < o.partitions; ++p) normalize(&centres[static_cast<size_t>(p) * o.dim], o.dim);

  // Base and queries come from the same clusters: rows [0, n) become the base and [n, n + queries)
  // the queries.
  const int64_t total = o.n + o.queries;
  std::vector<float> all(static_cast<size_t>(total) * o.dim);
  std::vector<int32_t> labels(total);
  // Each of the dim components gets noise of variance spread², so the noise has expected squared
  // length 1.21, about as long as the unit centre.
  const float spread = 1.1f / std::sqrt(static_cast<float>(o.dim));
  Progress progress{"generating"};
  // Each row draws from its own stream, so threads do not change the data.
  parallel_for(total, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      // The row seed is the global seed xored with (i + 1) times a fixed constant. The + 1 keeps
      // row 0 from reusing the centres' stream, which starts from the bare seed.
      Rng r{o.seed ^ (0xd1b54a32d192ed03ull * static_cast<uint64_t>(i + 1))};
      // The centre is drawn first, then the noise from the same stream; the recorded label lets
      // the build skip k-means.
      int32_t p = static_cast<int32_t>(r.next() % static_cast<uint64_t>(o.partitions));
      float* v = &all[static_cast<size_t>(i) * o.dim];
      const float* c = &centres[static_cast<size_t>(p) * o.dim];
      for (int32_t j = 0; j < o.dim; ++j) v[j] = c[j] + spread * r.normal();
      normalize(v, o.dim);
      labels[i] = p;
      // Only the thread with chunk 0 reports, against its own chunk end, so its progress stands
      // for the whole.
      if (begin == 0 && (i & 4095) == 0) progress.update(static_cast<double>(i) / end);
    }
  });
  progress.done();
  d.base.assign(all.begin(), all.begin() + o.n * o.dim);
  d.queries.assign(all.begin() + o.n * o.dim, all.end());
  d.labels.assign(labels.begin(), labels.begin() + o.n);
  return d;
}

// .fvecs: each vector is an int32 dimension followed by that many float32s.
// The first header fixes the row size, which must divide the file's size:
// a garbage header is refused before any row is read or allocated.
bool read_fvecs(const std::string& path, int64_t max_rows, int32_t& dim, std::vector<float>& out) {
  // Opening at the end makes tellg return the file size; the read position is then reset to 0.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  const int64_t bytes = static_cast<int64_t>(in.tellg());
  in.seekg(0);
  out.clear();
  // Row 0's header is read on its own because it fixes the row size used by the size check.
  int32_t d = 0;
  if (!in.read(reinterpret_cast<char*>(&d), 4)) {
    std::fprintf(stderr, "%s: no vectors\n", path.c_str());
    return false;
  }
  if (d <= 0 || d > (1 << 20)) {
    std::fprintf(stderr, "%s: row 0 declares dimension %d; a dimension lies in [1, %d]\n",
                 path.c_str(), d, 1 << 20);
    return false;
  }
  // A dim of 0 on entry accepts any dimension (the base file). A nonzero dim (the query file) must
  // be matched.
  if (dim && d != dim) {
    std::fprintf(stderr, "%s: dimension %d, expected %d\n", path.c_str(), d, dim);
    return false;
  }
  // Bytes per row: 4 for the header plus 4 per float, e.g. 516 at dimension 128; a 5,160-byte file
  // then holds 10 rows.
  const int64_t row_bytes = 4 + 4LL * d;
  if (bytes % row_bytes != 0) {
    std::fprintf(stderr, "%s: %lld bytes are not whole rows of dimension %d (%lld bytes each)\n",
                 path.c_str(), static_cast<long long>(bytes), d, static_cast<long long>(row_bytes));
    return false;
  }
  dim = d;
  // At most max_rows rows are read; the rest of the file is ignored.
  const int64_t rows = std::min(max_rows, bytes / row_bytes);
  out.resize(static_cast<size_t>(rows) * d);
  for (int64_t i = 0; i < rows; ++i) {
    // Row 0's header was consumed above, so only later rows read theirs here; each must repeat the
    // first dimension.
    if (i > 0 && (!in.read(reinterpret_cast<char*>(&d), 4) || d != dim)) {
      std::fprintf(stderr, "%s: row %lld has dimension %d, expected %d\n", path.c_str(),
                   static_cast<long long>(i), d, dim);
      return false;
    }
    float* row = &out[static_cast<size_t>(i) * dim];
    if (!in.read(reinterpret_cast<char*>(row), 4LL * dim)) {
      std::fprintf(stderr, "%s: truncated at row %lld\n", path.c_str(), static_cast<long long>(i));
      return false;
    }
    // A NaN or infinity anywhere makes the whole read fail.
    for (int32_t j = 0; j < dim; ++j)
      if (!std::isfinite(row[j])) {
        std::fprintf(stderr, "%s: row %lld holds %f; every value must be finite\n", path.c_str(),
                     static_cast<long long>(i), static_cast<double>(row[j]));
        return false;
      }
  }
  return true;
}

// ---------------------------------------------------------------------------
// k-means, with the library doing the assignment step: the centroids become
// the base of a scratch index and each point's best centroid is a top-1
// search, scored exactly as IVF probing will later score them.

void assign(const float* points, int64_t n, const std::vector<float>& centroids, int32_t dim,
            int32_t* out, Progress* progress) {
  // Number of centroids, taken from the flat vector's length.
  const int32_t count = static_cast<int32_t>(centroids.size() / dim);
  std::vector<int64_t> ids(count);
  // Ids are the centroid positions 0..count-1, so a hit's id is directly the list number.
  for (int32_t c = 0; c < count; ++c) ids[c] = c;
  // One base with no partitions: null partition arrays and a count of 0.
  zv_index* scratch = zv_index_new(dim, 0);
  zv_index_build(scratch, centroids.data(), count, dim, ids.data(), nullptr, nullptr, nullptr, 0);
  // All threads search the one scratch handle at once; searches are read-only calls.
  parallel_for(n, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      int64_t best = 0;
      float score;
      // An empty slot (-1) would index outside the centroids: take list 0.
      if (zv_index_search_full(scratch, points + i * dim, 1, &best, &score) != 1 || best < 0) best = 0;
      out[i] = static_cast<int32_t>(best);
      // Only chunk 0 reports, measured against its own length.
      if (progress && begin == 0 && (i & 1023) == 0) progress->update(static_cast<double>(i) / (end - begin));
    }
  });
  // Freed only after parallel_for has joined every thread that searched it.
  zv_index_free(scratch);
}

// Spherical k-means (unit-length centroids): fits inner-product search.
std::vector<float> train_kmeans(const std::vector<float>& data, int32_t dim, int32_t clusters,
                                int iterations, uint64_t seed, const char* what) {
  // Training uses at most 64 rows per cluster: 256 clusters sample at most 16,384 rows.
  const int64_t n = static_cast<int64_t>(data.size()) / dim;
  const int64_t sample_n = std::min<int64_t>(n, 64LL * clusters);
  Rng rng{seed};
  // A sample of distinct rows (partial Fisher-Yates).
  std::vector<int64_t> pick(n);
  for (int64_t i = 0; i < n; ++i) pick[i] = i;
  // Partial Fisher-Yates: step i swaps a uniformly chosen position from [i, n) into slot i, so the
  // first sample_n slots hold distinct, uniformly chosen rows.
  for (int64_t i = 0; i < sample_n; ++i) std::swap(pick[i], pick[i + static_cast<int64_t>(rng.next() % (n - i))]);
  std::vector<float> sample(static_cast<size_t>(sample_n) * dim);
  for (int64_t i = 0; i < sample_n; ++i)
    std::memcpy(&sample[i * dim], &data[pick[i] * dim], sizeof(float) * dim);

  std::vector<float> centroids(static_cast<size_t>(clusters) * dim);
  for (int32_t c = 0; c < clusters; ++c) {
    // Initial centroids are the first sample rows, already a random choice. c % sample_n repeats
    // rows only when the data has fewer rows than clusters.
    std::memcpy(&centroids[static_cast<size_t>(c) * dim], &sample[(c % sample_n) * dim], sizeof(float) * dim);
    normalize(&centroids[static_cast<size_t>(c) * dim], dim);
  }
  std::vector<int32_t> label(sample_n);
  std::vector<double> sum(static_cast<size_t>(clusters) * dim);
  std::vector<int64_t> size(clusters);
  Progress progress{what};
  // A fixed number of Lloyd iterations, with no convergence test.
  for (int it = 0; it < iterations; ++it) {
    // Updated before each iteration, so the bar peaks at (iterations-1)/iterations before done()
    // clears it.
    progress.update(static_cast<double>(it) / iterations);
    // Labels come from the library's top-1 inner-product search, with no progress shown for the
    // sample.
    assign(sample.data(), sample_n, centroids, dim, label.data(), nullptr);
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(size.begin(), size.end(), 0);
    for (int64_t i = 0; i < sample_n; ++i) {
      ++size[label[i]];
      // Sums accumulate in double, so adding thousands of floats loses less precision.
      for (int32_t j = 0; j < dim; ++j) sum[static_cast<size_t>(label[i]) * dim + j] += sample[i * dim + j];
    }
    for (int32_t c = 0; c < clusters; ++c) {
      float* cv = &centroids[static_cast<size_t>(c) * dim];
      if (size[c] == 0) {  // reseed an empty cluster with a random sample row
        std::memcpy(cv, &sample[static_cast<int64_t>(rng.next() % sample_n) * dim], sizeof(float) * dim);
      } else {
        // The sum is not divided by the size: normalising below gives the same direction as the
        // mean.
        for (int32_t j = 0; j < dim; ++j) cv[j] = static_cast<float>(sum[static_cast<size_t>(c) * dim + j]);
      }
      // Every centroid, reseeded or not, ends at unit length.
      normalize(cv, dim);
    }
  }
  progress.done();
  return centroids;
}

// ---------------------------------------------------------------------------
// Searching many queries

struct Results {
  // Results per query: the stride of each query's slice in ids and scores.
  int32_t k;
  std::vector<int64_t> ids;
  std::vector<float> scores;
  // Slots start empty, so a search that returns fewer than k leaves the rest marked ZV_EMPTY_ID
  // and ZV_EMPTY_SCORE.
  Results(int64_t nq, int32_t k) : k(k), ids(nq * k, ZV_EMPTY_ID), scores(nq * k, ZV_EMPTY_SCORE) {}
  // Pointer to the k ids of query q.
  const int64_t* row(int64_t q) const { return &ids[q * k]; }
};

// Runs `search(query, i, out_ids, out_scores)` for every query on `threads`
// threads (read-only calls may share a handle) and returns the seconds taken.
template <class F>
double run_queries(const Dataset& d, Results& r, int threads, F search) {
  // The timing covers thread start and join as well as the searches.
  auto t0 = Clock::now();
  const int saved = g_threads;
  // parallel_for reads g_threads, so the count is swapped in for this call and restored after; two
  // run_queries calls must not overlap.
  g_threads = threads;
  parallel_for(d.nq(), [&](int64_t begin, int64_t end) {
    for (int64_t q = begin; q < end; ++q)
      search(&d.queries[q * d.dim], q, &r.ids[q * r.k], &r.scores[q * r.k]);
  });
  g_threads = saved;
  return seconds_since(t0);
}

// Recall is the fraction of truth's non-empty ids found anywhere in got's row for the same query,
// in any order. With 10 true ids of which 7 are found, recall is 0.7.
double recall(const Results& truth, const Results& got, int64_t nq) {
  int64_t hit = 0, want = 0;
  for (int64_t q = 0; q < nq; ++q) {
    const int64_t* t = truth.row(q);
    const int64_t* g = got.row(q);
    for (int32_t i = 0; i < truth.k; ++i) {
      if (t[i] == ZV_EMPTY_ID) continue;
      ++want;
      hit += std::find(g, g + got.k, t[i]) != g + got.k;
    }
  }
  // With no true ids at all, recall is 1.0 rather than a division by zero.
  return want ? static_cast<double>(hit) / want : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // steps appear as they finish, also in a pipe
  Options o;
  // Exit statuses: 0 for help or success; 2 for a bad command line or sizes the data cannot serve;
  // 1 for unreadable data, a rejected build or a failed self-check.
  switch (parse(argc, argv, o)) {
    case Parsed::help:
      usage(argv[0]);
      return 0;
    case Parsed::error:
      std::fprintf(stderr, "run %s --help for the options\n", argv[0]);
      return 2;
    case Parsed::ok:
      break;
  }
  // Synthetic sizes are checked before generating anything; file sizes can only be checked after
  // loading.
  if (o.base_path.empty() && !sizes_fit(o, o.n, o.dim, true)) return 2;
  // hardware_concurrency may report 0, hence the floor of 1.
  g_threads = o.threads > 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  const auto start = Clock::now();

  // -- the data ---------------------------------------------------------------
  Dataset d;
  // Prints the header's version macros beside the format version the library reports at run time.
  std::printf("zv-demo: zv_runtime %d.%d.%d, format %d, %d host threads\n", ZV_RUNTIME_VERSION_MAJOR,
              ZV_RUNTIME_VERSION_MINOR, ZV_RUNTIME_VERSION_PATCH, zv_runtime_format_version(), g_threads);
  auto t0 = Clock::now();
  if (o.base_path.empty()) {
    d = synthetic(o);
    std::printf("\ndata: synthetic, %lld unit vectors x %d around %d centres (seed %llu), %lld queries\n",
                static_cast<long long>(d.rows()), d.dim, o.partitions,
                static_cast<unsigned long long>(o.seed), static_cast<long long>(d.nq()));
  } else {
    // Counts --n as given only when it appears on the command line, so the default 200000 never
    // truncates a file.
    const bool user_n = [&] {
      for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--n") == 0) return true;
      return false;
    }();
    // With --n and held-out queries, n + queries rows are read so that n remain: --n 1000 --nq 100
    // reads 1,100 rows.
    const int64_t max_rows = user_n ? o.n + (o.query_path.empty() ? o.queries : 0) : INT64_MAX;
    if (!read_fvecs(o.base_path, max_rows, d.dim, d.base)) return 1;
    if (!o.query_path.empty()) {
      int32_t qdim = d.dim;
      // qdim starts at the base dimension, so a query file of another dimension is refused; at
      // most o.queries rows are read.
      if (!read_fvecs(o.query_path, o.queries, qdim, d.queries)) return 1;
    } else {  // hold the last rows out as queries
      // At most half the rows are held out, so a small file keeps a base: 150 rows with --nq 100
      // give 75 queries and 75 base rows.
      int64_t nq = std::min<int64_t>(o.queries, d.rows() / 2);
      d.queries.assign(d.base.end() - nq * d.dim, d.base.end());
      // The held-out rows are the file's last rows and leave the base, so no query finds itself.
      d.base.resize(d.base.size() - nq * d.dim);
    }
    std::printf("\ndata: %s, %lld vectors x %d, %lld queries%s\n", o.base_path.c_str(),
                static_cast<long long>(d.rows()), d.dim, static_cast<long long>(d.nq()),
                o.query_path.empty() ? " (held out from the base)" : "");
  }
  report("load", "", seconds_since(t0), static_cast<double>(d.rows()), "rows");
  // For file data the checks use the rows left after the queries were held out.
  if (!o.base_path.empty() && !sizes_fit(o, d.rows(), d.dim, false)) return 2;
  const int64_t n = d.rows(), nq = d.nq();
  const int32_t dim = d.dim, k = o.k;

  // -- build ------------------------------------------------------------------
  std::printf("\n1. build: a sealed base in partitions (the host groups rows by partition)\n");
  // Synthetic data carries its generating labels. File data gets labels from 6 k-means iterations
  // and then a full assignment of every base row.
  if (d.labels.empty()) {
    t0 = Clock::now();
    auto centres = train_kmeans(d.base, dim, o.partitions, 6, o.seed, "partitioning");
    d.labels.resize(n);
    Progress progress{"assigning"};
    assign(d.base.data(), n, centres, dim, d.labels.data(), &progress);
    progress.done();
    report("partition by k-means", "", seconds_since(t0), static_cast<double>(n), "rows");
  }
  // Counting sort by partition; ids stay the original row numbers.
  std::vector<int64_t> part_keys, part_sizes_64(o.partitions, 0);
  // First counting pass: rows per partition; labels lie in [0, partitions).
  for (int64_t i = 0; i < n; ++i) ++part_sizes_64[d.labels[i]];
  std::vector<int32_t> part_offsets, part_sizes;
  std::vector<int64_t> cursor(o.partitions);
  // Only non-empty partitions get a key, offset and size; cursor[p] is where partition p's rows
  // start. Labels {2, 0, 2} with 3 partitions give keys {0, 2}, offsets {0, 1} and sizes {1, 2}.
  for (int32_t p = 0, at = 0; p < o.partitions; ++p) {
    cursor[p] = at;
    if (part_sizes_64[p] == 0) continue;
    part_keys.push_back(p);
    part_offsets.push_back(at);
    part_sizes.push_back(static_cast<int32_t>(part_sizes_64[p]));
    at += static_cast<int32_t>(part_sizes_64[p]);
  }
  std::vector<float> rows(static_cast<size_t>(n) * dim);
  std::vector<int64_t> ids(n);
  // Second pass: each row goes to its partition's next slot, and ids keeps its original row
  // number. In the example, rows holds row 1, row 0, row 2 and ids is {1, 0, 2}.
  for (int64_t i = 0; i < n; ++i) {
    int64_t r = cursor[d.labels[i]]++;
    std::memcpy(&rows[r * dim], &d.base[i * dim], sizeof(float) * dim);
    ids[r] = i;
  }
  zv_index* index = zv_index_new(dim, /*tag=*/1);
  t0 = Clock::now();
  // Partition part_keys[i] owns part_sizes[i] rows of rows starting at part_offsets[i]; a nonzero
  // return means the library refused the input.
  if (zv_index_build(index, rows.data(), n, dim, ids.data(), part_keys.data(), part_offsets.data(),
                     part_sizes.data(), static_cast<int32_t>(part_keys.size())) != 0) {
    std::fprintf(stderr, "build rejected\n");
    return 1;
  }
  double secs = seconds_since(t0);
  report("zv_index_build", "", secs, static_cast<double>(n), "rows");
  // Bytes copied are n·dim·4; GB/s divides that by the build time.
  std::printf("  %lld rows, %zu partitions, %.1f MB of vectors copied in (%.2f GB/s)\n",
              static_cast<long long>(n), part_keys.size(), n * dim * 4.0 / 1e6, n * dim * 4.0 / 1e9 / secs);

  // -- exact searches -----------------------------------------------------------
  std::printf("\n2. exact search: whole base and one partition (top-%d)\n", k);
  Results exact(nq, k);
  {  // untimed: the first pass pays for page faults and cold caches
    // Warm-up results are discarded; only the cache and page state they leave matters.
    Results warm(nq, k);
    run_queries(d, warm, 1, [&](const float* q, int64_t, int64_t* oi, float* os) {
      zv_index_search_full(index, q, k, oi, os);
    });
  }
  // These single-threaded exact results are the ground truth for every recall figure below.
  secs = run_queries(d, exact, 1, [&](const float* q, int64_t, int64_t* oi, float* os) {
    zv_index_search_full(index, q, k, oi, os);
  });
  report("zv_index_search_full", "1 thread", secs, static_cast<double>(nq), "queries");
  // The baseline for the IVF speed-up column.
  const double exact_qps = nq / secs;
  // Each full search scores all n rows, so rows scored per second is n·nq/secs.
  std::printf("  %-26s %-30s %9s    %12.0f rows/s scored\n", "", "", "", n * nq / secs);
  if (g_threads > 1) {
    Results again(nq, k);
    secs = run_queries(d, again, g_threads, [&](const float* q, int64_t, int64_t* oi, float* os) {
      zv_index_search_full(index, q, k, oi, os);
    });
    char detail[64];
    std::snprintf(detail, sizeof detail, "%d threads, one handle", g_threads);
    report("zv_index_search_full", detail, secs, static_cast<double>(nq), "queries");
    // Concurrent searches on one handle must return the same ids and bit-identical scores as the
    // single-threaded pass; any difference fails a check.
    if (again.ids != exact.ids || std::memcmp(again.scores.data(), exact.scores.data(), sizeof(float) * nq * k) != 0)
      std::printf("  !! concurrent results differ\n"), ++g_failures;
  }
  // The first min(k, 3) hits of query 0, i.e. the start of exact's first row.
  std::printf("  query 0, best %d:", std::min(k, 3));
  for (int32_t i = 0; i < std::min(k, 3); ++i)
    std::printf("  id %lld (%.4f)", static_cast<long long>(exact.ids[i]), exact.scores[i]);
  std::printf("\n");

  // The partition whose mean vector best matches the query: a coarse router.
  std::vector<float> means(part_keys.size() * dim, 0.0f);
  // Means are indexed by position in part_keys, not by partition number; each partition's rows are
  // summed, then normalised.
  for (size_t p = 0; p < part_keys.size(); ++p) {
    for (int64_t r = part_offsets[p]; r < part_offsets[p] + part_sizes[p]; ++r)
      for (int32_t j = 0; j < dim; ++j) means[p * dim + j] += rows[r * dim + j];
    normalize(&means[p * dim], dim);
  }
  std::vector<int32_t> route(nq);
  // route[i] is a position in part_keys, hence part_keys[route[i]] below to obtain the partition
  // key.
  assign(d.queries.data(), nq, means, dim, route.data(), nullptr);
  Results part(nq, k);
  secs = run_queries(d, part, 1, [&](const float* q, int64_t i, int64_t* oi, float* os) {
    zv_index_search_partition(index, part_keys[route[i]], q, k, oi, os);
  });
  report("zv_index_search_partition", "best partition per query", secs, static_cast<double>(nq), "queries");
  // The share of the exact top-k that a single routed partition holds.
  std::printf("  recall@%d of the best partition alone: %.3f\n", k, recall(exact, part, nq));

  // -- IVF --------------------------------------------------------------------
  std::printf("\n3. IVF: %d lists trained by the demo's k-means, registered, probed\n", o.nlist);
  t0 = Clock::now();
  // A different seed from the partitioning step. 8 iterations, matching the count reported below.
  auto centroids = train_kmeans(d.base, dim, o.nlist, 8, o.seed + 1, "training");
  report("k-means (spherical)", "sample of 64 rows per list", seconds_since(t0), 8.0, "iterations");
  t0 = Clock::now();
  std::vector<int32_t> list_of(n);
  {
    Progress progress{"assigning"};
    // The lists are assigned over the sorted rows, so list_of is indexed by sorted position, and
    // ids[r] maps each row back to its original id.
    assign(rows.data(), n, centroids, dim, list_of.data(), &progress);
    progress.done();
  }
  // Lists use compressed offsets: list c owns list_ids[list_offsets[c], list_offsets[c+1]). Counts
  // go one slot ahead, then a prefix sum: list_of {1, 0, 1} with 2 lists counts {0, 1, 2} and sums
  // to {0, 1, 3}.
  std::vector<int32_t> list_offsets(o.nlist + 1, 0);
  for (int64_t r = 0; r < n; ++r) ++list_offsets[list_of[r] + 1];
  for (int32_t c = 0; c < o.nlist; ++c) list_offsets[c + 1] += list_offsets[c];
  std::vector<int64_t> list_ids(n);
  {
    // fill[c] is list c's next free slot. In the example, row 0 goes to slot 1, row 1 to slot 0,
    // and row 2 to slot 2.
    std::vector<int32_t> fill(list_offsets.begin(), list_offsets.end() - 1);
    for (int64_t r = 0; r < n; ++r) list_ids[fill[list_of[r]]++] = ids[r];
  }
  report("assign rows to lists", "", seconds_since(t0), static_cast<double>(n), "rows");
  // The IVF is registered under this key; every later IVF call passes the same key.
  const uint64_t ivf_key = 0x1f;
  t0 = Clock::now();
  // Centroids and the offset-indexed lists are handed over together with the id count n.
  zv_index_set_ivf(index, ivf_key, o.nlist, 1, centroids.data(), list_ids.data(), list_offsets.data(),
                   static_cast<int32_t>(n));
  report("zv_index_set_ivf", "", seconds_since(t0), static_cast<double>(n), "ids");
  std::printf("  %8s %10s %12s %14s\n", "nprobe", "recall@k", "queries/s", "speed-up");
  // Recall is measured against the exact results, and speed-up against single-threaded exact
  // search. Probe counts rise, so the loop stops at the first one above nlist.
  for (int32_t nprobe : {1, 2, 4, 8, 16, 32}) {
    if (nprobe > o.nlist) break;
    // The probe count is set on the handle, not per search call.
    zv_index_set_ivf_nprobe(index, ivf_key, nprobe);
    Results ivf(nq, k);
    secs = run_queries(d, ivf, 1, [&](const float* q, int64_t, int64_t* oi, float* os) {
      zv_index_search_ivf(index, ivf_key, q, k, oi, os);
    });
    std::printf("  %8d %10.3f %12.0f %13.1fx\n", nprobe, recall(exact, ivf, nq), nq / secs, nq / secs / exact_qps);
  }

  // -- writes -------------------------------------------------------------------
  const int64_t n_new = std::max<int64_t>(1, n / 20), n_upd = std::max<int64_t>(1, n / 200),
                n_del = std::max<int64_t>(1, n / 40);
  // Writes are 5% inserts, 0.5% upserts and 2.5% deletes, each at least one: n = 200,000 gives
  // 10,000, 1,000 and 5,000.
  std::printf("\n4. writes: %lld inserts, %lld upserts of base rows, %lld deletes, then candidate search\n",
              static_cast<long long>(n_new), static_cast<long long>(n_upd), static_cast<long long>(n_del));
  // New rows: copies of base rows nudged towards a query, so they matter.
  std::vector<float> fresh(static_cast<size_t>(n_new) * dim);
  // Fresh ids start at n, past every base id 0..n-1, so these inserts add rows rather than
  // replacing them.
  std::vector<int64_t> fresh_ids(n_new);
  // The writes draw from their own stream, apart from the data and k-means draws.
  Rng wr{o.seed + 2};
  for (int64_t i = 0; i < n_new; ++i) {
    const float* src = &rows[static_cast<int64_t>(wr.next() % n) * dim];
    const float* q = &d.queries[static_cast<int64_t>(wr.next() % nq) * dim];
    // Half a query is added to a random base row before normalising.
    for (int32_t j = 0; j < dim; ++j) fresh[i * dim + j] = src[j] + 0.5f * q[j];
    normalize(&fresh[i * dim], dim);
    fresh_ids[i] = n + i;
  }
  t0 = Clock::now();
  int64_t version = 0;
  // version keeps only the last batch's return value.
  for (int64_t at = 0; at < n_new; at += 1000) {  // in batches of 1000, as a writer would
    int32_t b = static_cast<int32_t>(std::min<int64_t>(1000, n_new - at));
    version = zv_index_insert(index, &fresh[at * dim], &fresh_ids[at], b);
  }
  report("zv_index_insert", "batches of 1000 new ids", seconds_since(t0), static_cast<double>(n_new), "rows");
  // Upsert: the best hits of the first queries get new vectors.
  std::vector<int64_t> upd_ids;
  std::vector<float> upd;
  // Ids are taken first from the exact results, flattened query by query, so early queries' top
  // hits are upserted. Past nq·k, a stride of 7919 through ids supplies more. Empty slots and
  // duplicates are skipped.
  for (int64_t i = 0; upd_ids.size() < static_cast<size_t>(n_upd) && i < n; ++i) {
    int64_t id = i < nq * k ? exact.ids[i] : ids[(i * 7919) % n];
    if (id < 0 || std::find(upd_ids.begin(), upd_ids.end(), id) != upd_ids.end()) continue;
    upd_ids.push_back(id);
    // An id is an original row number, so d.base[id] is its vector; negating it flips the sign of
    // its inner product with every query.
    for (int32_t j = 0; j < dim; ++j) upd.push_back(-d.base[id * dim + j]);  // now points away
  }
  t0 = Clock::now();
  // Reusing existing ids makes this insert replace their vectors.
  version = zv_index_insert(index, upd.data(), upd_ids.data(), static_cast<int32_t>(upd_ids.size()));
  report("zv_index_insert", "upserts of base ids", seconds_since(t0), static_cast<double>(upd_ids.size()), "rows");
  // Distinct ids, so that n_del deletes hide n_del rows: every other one a
  // fresh row, the rest base rows (those not upserted, so each was visible).
  std::vector<int64_t> del_ids;
  {
    // The base pool excludes upserted ids, and sorting with unique leaves each id once.
    std::vector<int64_t> fresh_pool(fresh_ids), base_pool;
    std::vector<int64_t> upd_sorted(upd_ids);
    std::sort(upd_sorted.begin(), upd_sorted.end());
    for (int64_t i = 0; i < n; ++i)
      if (!std::binary_search(upd_sorted.begin(), upd_sorted.end(), ids[i])) base_pool.push_back(ids[i]);
    std::sort(base_pool.begin(), base_pool.end());
    base_pool.erase(std::unique(base_pool.begin(), base_pool.end()), base_pool.end());
    size_t nf = 0, nb = 0;
    for (int64_t i = 0; i < n_del; ++i) {
      // Odd i draws from the fresh pool while it lasts, even i from the base pool. When one pool
      // runs out the other serves, and the loop stops when both are spent.
      std::vector<int64_t>& pool = ((i & 1) && nf < fresh_pool.size()) || nb >= base_pool.size() ? fresh_pool : base_pool;
      size_t& used = &pool == &fresh_pool ? nf : nb;
      if (used >= pool.size()) break;
      // Partial Fisher-Yates per pool: a random unused id moves to position used, so no id is
      // drawn twice.
      std::swap(pool[used], pool[used + static_cast<size_t>(wr.next() % (pool.size() - used))]);
      del_ids.push_back(pool[used++]);
    }
  }
  // The actual delete count, below n_del if the pools ran out.
  const int64_t n_del_done = static_cast<int64_t>(del_ids.size());
  t0 = Clock::now();
  version = zv_index_delete(index, del_ids.data(), static_cast<int32_t>(n_del_done));
  report("zv_index_delete", "tombstones", seconds_since(t0), static_cast<double>(n_del_done), "ids");
  std::printf("  version %lld, delta rows %lld, visible rows %lld (base as built: %lld)\n",
              static_cast<long long>(version), static_cast<long long>(zv_index_delta_count(index)),
              static_cast<long long>(zv_index_visible_count(index)), static_cast<long long>(n));

  // Exact answer over the visible state, then the usual fast path: IVF
  // candidates from the base plus the (small) delta's ids, re-scored against
  // the current state so that deleted rows drop out and upserts count.
  Results visible(nq, k);
  secs = run_queries(d, visible, 1, [&](const float* q, int64_t, int64_t* oi, float* os) {
    // Filter kind 0 here supplies the exact answer over the visible state, the truth for the
    // candidate path below.
    zv_index_search_filtered(index, 0, 0, 0, q, k, oi, os);
  });
  report("exact over visible rows", "zv_index_search_filtered", secs, static_cast<double>(nq), "queries");
  zv_index_set_ivf_nprobe(index, ivf_key, 16);
  // The candidate pool is ten times k deep, probed with 16 lists.
  const int32_t pool = 10 * k;
  Results cand(nq, k);
  std::atomic<int64_t> dropped{0};
  secs = run_queries(d, cand, 1, [&](const float* q, int64_t, int64_t* oi, float* os) {
    // The buffer holds pool IVF ids followed by every fresh id; the IVF lists were built from base
    // rows only.
    std::vector<int64_t> c(pool + n_new);
    std::vector<float> cs(pool);
    zv_index_search_ivf(index, ivf_key, q, pool, c.data(), cs.data());
    std::copy(fresh_ids.begin(), fresh_ids.end(), c.begin() + pool);
    // The MVCC search re-scores the candidate ids against the current state, so deleted ids drop
    // out and upserted ids score with their new vectors.
    zv_index_search_mvcc(index, c.data(), static_cast<int32_t>(c.size()), q, k, oi, os);
    // Counts deleted ids among IVF's first k candidates, the rows a plain IVF answer would have
    // returned. The atomic counter allows run_queries on several threads.
    int64_t stale = 0;
    for (int32_t i = 0; i < k; ++i) stale += std::find(del_ids.begin(), del_ids.end(), c[i]) != del_ids.end();
    dropped += stale;
  });
  char detail[64];
  std::snprintf(detail, sizeof detail, "IVF top-%d + delta ids", pool);
  report("zv_index_search_mvcc", detail, secs, static_cast<double>(nq), "queries");
  std::printf("  recall@%d against the visible state: %.3f; deleted rows among IVF's top-%d, "
              "dropped: %lld\n", k, recall(visible, cand, nq), k, static_cast<long long>(dropped.load()));

  // -- metadata ---------------------------------------------------------------
  std::printf("\n5. metadata: a primary value (tenant) and two columns (category, year) per id\n");
  // Metadata covers every id ever written, base and fresh, deleted ones included.
  const int64_t n_meta = n + n_new;
  std::vector<int64_t> meta_ids(n_meta), primary(n_meta), columns(n_meta * 2);
  for (int64_t i = 0; i < n_meta; ++i) {
    meta_ids[i] = i;
    // Tenant cycles 0..15, category is a multiplicative hash of the id reduced to 0..9, and year
    // cycles 2015..2024.
    primary[i] = i % 16;
    columns[i * 2] = static_cast<int64_t>((static_cast<uint64_t>(i) * 2654435761u >> 7) % 10);
    columns[i * 2 + 1] = 2015 + i % 10;
  }
  t0 = Clock::now();
  // Batches of 65536 ids; columns is row-major with 2 values per id, hence the at·2 offset.
  for (int64_t at = 0; at < n_meta; at += 65536) {
    int32_t b = static_cast<int32_t>(std::min<int64_t>(65536, n_meta - at));
    zv_index_set_rowmeta(index, &meta_ids[at], &primary[at], &columns[at * 2], 2, b);
  }
  report("zv_index_set_rowmeta", "", seconds_since(t0), static_cast<double>(n_meta), "ids");
  // The output buffer is sized to the current visible row count.
  std::vector<int64_t> matched(zv_index_visible_count(index));
  t0 = Clock::now();
  // Kind 1 tests the primary value, here tenant 3; the column argument is 0.
  int64_t count = zv_index_match_ids(index, 1, 0, 3, matched.data());
  report("zv_index_match_ids", "tenant = 3", seconds_since(t0), static_cast<double>(zv_index_visible_count(index)),
         "rows");
  std::printf("  %lld visible rows have tenant 3\n", static_cast<long long>(count));
  // Kind 1 compares the primary value and kind 2 the column at index column; value is what must
  // match, as the check below reads back.
  struct Filter {
    const char* what;
    int32_t kind, column;
    int64_t value;
  };
  for (const Filter& f : {Filter{"tenant = 3", 1, 0, 3}, Filter{"category = 7", 2, 0, 7},
                          Filter{"year = 2020", 2, 1, 2020}}) {
    Results fr(nq, k);
    secs = run_queries(d, fr, 1, [&](const float* q, int64_t, int64_t* oi, float* os) {
      zv_index_search_filtered(index, f.kind, f.column, f.value, q, k, oi, os);
    });
    // Check every hit against its metadata, read back from the index.
    std::vector<int64_t> hit_ids;
    // Empty result slots are left out of the check.
    for (int64_t id : fr.ids)
      if (id != ZV_EMPTY_ID) hit_ids.push_back(id);
    std::vector<int64_t> hp(hit_ids.size()), hc(hit_ids.size() * 2);
    // Exported metadata lines up with hit_ids: one primary per hit in hp, two columns per hit in
    // hc.
    zv_index_export_rowmeta(index, hit_ids.data(), static_cast<int32_t>(hit_ids.size()), hp.data(), hc.data());
    int64_t bad = 0;
    // Each hit's stored value must equal the filter's value; any mismatch fails the run.
    for (size_t i = 0; i < hit_ids.size(); ++i)
      bad += (f.kind == 1 ? hp[i] : hc[i * 2 + f.column]) != f.value;
    report("zv_index_search_filtered", f.what, secs, static_cast<double>(nq), "queries");
    std::printf("  %zu hits, %lld failing the filter\n", hit_ids.size(), static_cast<long long>(bad));
    g_failures += bad != 0;
  }

  zv_index_free(index);
  std::printf("\ndone in %.1f s%s\n", seconds_since(start), g_failures ? ", with FAILED checks" : "");
  // Exit status 1 when any self-check failed, else 0.
  return g_failures ? 1 : 0;
}
