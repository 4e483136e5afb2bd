// Differential driver: generates long random call sequences, runs each call on
// the engine (through the public interface only) and on the reference model,
// and compares every result and every byte of every output array. Output
// arrays are pre-filled with a canary and carry a tail of spare elements, so a
// write past the reported count shows up as a difference.
//
// Two front ends share it: the seeded, time-boxed gtest run and the libFuzzer
// target. A mismatch is shrunk to a short call list and printed as C code.
#pragma once

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "reference_model.h"
#include "zv_runtime.h"

namespace zvdiff {

// --- random choices --------------------------------------------------------

// Choices come either from a seeded generator or from fuzzer bytes (so the
// fuzzer steers what is called); bulk content (vector floats) always comes from
// a generator seeded by the choices, which keeps inputs short.
class Source {
 public:
  // Seeded mode keeps two separate splitmix64 states derived from one seed. Choices advance
  // `state_` and bulk content advances `bulk_`, so drawing more or fewer floats never shifts later
  // choices.
  explicit Source(uint64_t seed) : state_(seed), bulk_(seed ^ 0x9e3779b97f4a7c15ULL) {}
  // Byte mode builds the bulk seed from the first up to 8 bytes, read big-endian, and choices are
  // read from byte 8 onward. For example, input {0x01, 0x02} gives seed 0x0102 and `pos_` 2, so
  // the source is exhausted at once. `state_` stays 0 here because `below` takes the byte branch.
  Source(const uint8_t* data, size_t size) : data_(data), size_(size), bytes_(true) {
    uint64_t seed = 0;
    for (size_t i = 0; i < 8 && i < size; ++i) seed = seed << 8 | data[i];
    pos_ = std::min<size_t>(8, size);
    bulk_ = seed ^ 0x9e3779b97f4a7c15ULL;
  }

  // Never true for a seeded source. A byte source counts as exhausted once `below` has consumed
  // every byte, and the run loops then stop.
  bool exhausted() const { return bytes_ && pos_ >= size_; }

  // A value in [0, n), n >= 1.
  uint64_t below(uint64_t n) {
    // n of 0 or 1 consumes neither a byte nor a generator step, so choices with a single option
    // leave the rest of the stream untouched.
    if (n <= 1) return 0;
    if (!bytes_) return next(state_) % n;
    uint64_t v = 0;
    // Reads the fewest whole bytes whose range covers n: n = 100 takes 1 byte, n = 300 takes 2, n
    // = 70000 takes 4. Past the end of the input the missing bytes read as 0, so a short input
    // keeps choosing option 0.
    int need = n <= 256 ? 1 : n <= 65536 ? 2 : n <= (uint64_t{1} << 32) ? 4 : 8;
    for (int i = 0; i < need; ++i) v = v << 8 | (pos_ < size_ ? data_[pos_++] : 0);
    return v % n;
  }
  // True for `percent` of the 100 equally weighted draws: 0 never, 100 or more always.
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  // Draws one of hi - lo + 1 values and shifts it by lo. For example, range(-3, 3) draws below(7),
  // which lies in 0..6, then adds -3. Callers keep hi >= lo.
  int64_t range(int64_t lo, int64_t hi) {  // inclusive
    return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo) + 1));
  }
  // Bulk values come from their own state, so in byte mode they never consume input bytes.
  uint64_t bulk() { return next(bulk_); }
  uint64_t bulk_below(uint64_t n) { return n <= 1 ? 0 : bulk() % n; }

  // One choice among N entries. Repeated entries weigh a value more: `dims` lists 1 and 2 twice,
  // for instance.
  template <class T, size_t N>
  T pick(const T (&options)[N]) {
    return options[below(N)];
  }

 private:
  // The state is passed by reference so `state_` and `bulk_` each advance only when their own
  // draws are made.
  static uint64_t next(uint64_t& s) {  // splitmix64
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t state_ = 0;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool bytes_ = false;
  uint64_t bulk_ = 0;
};

// --- operations ------------------------------------------------------------

enum class Kind {
  // The order of these enumerators must match the `names` table in `kind_name`, which is indexed
  // by the enumerator's integer value.
  kNew, kBuild, kInsert, kDelete, kSetIvf, kSetNprobe, kClearIvf, kSetRowmeta,
  kAccessors, kExportBase, kVisible, kExportVisible, kSearchMvcc, kSearchFull,
  kSearchPartition, kScatter, kTuner, kHasIvf, kSearchIvf, kExportRowmeta, kMatchIds,
  kSearchFiltered, kSearchBatch, kSearchIvfCurrent, kSetPrescore,
};

inline const char* kind_name(Kind k) {
  // Same order as `Kind`; entry i names the enumerator whose value is i.
  static const char* names[] = {
      "new", "build", "insert", "delete", "set_ivf", "set_ivf_nprobe", "clear_ivf",
      "set_rowmeta", "accessors", "export_base", "visible_ids", "export_visible",
      "search_mvcc", "search_full", "search_partition", "scatter_topk", "tuner_oversized",
      "has_ivf", "search_ivf", "export_rowmeta", "match_ids", "search_filtered",
      "search_batch", "search_ivf_current", "set_prescore"};
  return names[static_cast<int>(k)];
}

// One call with all of its inputs. Field use depends on the kind:
//   n: rows (build, insert, delete, rowmeta, candidates); a, b, c, d: small
//   integer arguments (dim, k, nlist, nprobe, column counts, filter kind and
//   column, id_count, partition count, min_rows); v: 64-bit argument
//   (partition key, filter value); key: IVF key. A batch (search_batch)
//   carries the arguments of its single search, the queries end to end in
//   `query`, nq in n and the search in d (0 full, 1 partition, 2 IVF,
//   3 filtered). search_ivf_current is batch-native: the filter in a, c, v,
//   k in b, nprobe in d, nq in n.
struct Op {
  Kind kind = Kind::kAccessors;
  int64_t n = 0;
  int32_t a = 0, b = 0, c = 0, d = 0;
  int64_t v = 0;
  uint64_t key = 0;
  std::vector<float> floats;   // vectors, centroids
  std::vector<float> query;
  std::vector<int64_t> ids;    // ids, candidates, list ids
  std::vector<int64_t> ints;   // partition keys, primary values
  std::vector<int64_t> cols;   // metadata column values
  std::vector<int32_t> offs;   // partition offsets, list offsets
  std::vector<int32_t> sizes;  // partition sizes
};

// An empty vector yields a null pointer, so a call with a zero-length array hands null to both
// engine and model alike.
template <class T>
const T* ptr(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

// --- generation ------------------------------------------------------------

inline constexpr int64_t kLimit = int64_t{1} << 40;

// Draws each call from the source, consulting the model's current state (dimension, base and delta
// ids, partition keys, column count, visible count) so that many calls carry valid arguments while
// some hit edges. `gen_new` sets per-sequence settings (id universe, float style, sparse ids) that
// later generation reuses.
class Generator {
 public:
  // Only a reference is kept; the source must outlive the generator.
  Generator(Source& src) : s_(src) {}

  Op next(const zvref::Model& m) {
    // r falls into one band per kind out of 1170. For example, insert owns 70..199, which is 130
    // of 1170 draws (about 11%), and a new index owns only 8, so a sequence mostly keeps growing
    // one index.
    const uint64_t r = s_.below(1170);
    // The engine alone pre-scores: the model's results hold either way.
    if (r >= 1150) {
      Op op = simple(Kind::kSetPrescore);
      // Half the time 0, otherwise 1 to 3.
      op.a = s_.chance(50) ? 0 : static_cast<int32_t>(s_.range(1, 3));
      return op;
    }
    if (r < 8) return gen_new();
    if (r < 70) return gen_build(m);
    if (r < 200) return gen_insert(m);
    if (r < 270) return gen_delete(m);
    if (r < 320) return gen_set_ivf(m);
    if (r < 335) return gen_set_nprobe(m);
    if (r < 342) return simple(Kind::kClearIvf);
    if (r < 390) return gen_set_rowmeta(m);
    if (r < 410) return simple(Kind::kAccessors);
    if (r < 425) return simple(Kind::kExportBase);
    if (r < 445) return simple(Kind::kVisible);
    if (r < 470) return with_query(m, Kind::kExportVisible);
    if (r < 560) return gen_candidates(m, Kind::kSearchMvcc);
    if (r < 620) return gen_search(m, Kind::kSearchFull);
    if (r < 670) return gen_partition_search(m);
    if (r < 740) return gen_candidates(m, Kind::kScatter);
    if (r < 755) return gen_tuner(m);
    if (r < 765) return gen_has_ivf();
    if (r < 850) return gen_search(m, Kind::kSearchIvf);
    if (r < 880) return gen_export_rowmeta(m);
    if (r < 910) return gen_filter(m, Kind::kMatchIds);
    if (r < 1000) return gen_filter(m, Kind::kSearchFiltered);
    if (r < 1080) return gen_batch(m);
    return gen_ivf_current(m);
  }

  // Starts a sequence: a fresh index and the id universe it draws from.
  Op gen_new() {
    Op op;
    op.kind = Kind::kNew;
    // Includes 0 and -1, and sizes around powers of two (7, 8, 9; 15, 16, 17; 31, 32, 33), as the
    // dimensions a fresh index starts with.
    static const int32_t dims[] = {0, 1, 1, 2, 2, 3, 3, 4, 5, 7, 8, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 300, -1};
    op.a = s_.pick(dims);
    op.b = static_cast<int32_t>(s_.range(-3, 3));
    // These three settings hold until the next `gen_new`: `universe_` bounds dense ids,
    // `float_mode_` is the default float style, and `sparse_` allows far-apart ids.
    universe_ = s_.pick(kUniverses);
    float_mode_ = static_cast<int>(s_.below(4));
    sparse_ = s_.chance(25);
    return op;
  }

 private:
  static constexpr int64_t kUniverses[] = {4, 8, 16, 40, 100, 300, 5000};

  Op simple(Kind k) {
    Op op;
    op.kind = k;
    return op;
  }

  float gen_float(int mode) {
    switch (mode) {
      case 0:  // few distinct values: many equal scores
        // Only -2..2, as whole numbers.
        return static_cast<float>(static_cast<int>(s_.bulk_below(5)) - 2);
      case 1:
        // Steps of 2^-23 across [-1, 1). For example, a bulk draw of 2^23 gives 0.0.
        return static_cast<float>(static_cast<double>(s_.bulk_below(1u << 24)) / (1u << 23) - 1.0);
      case 2: {  // quarters: exact, still tie-prone
        // (0..16 - 8) / 4 spans -2.0..2.0 in quarters, all exactly representable.
        return static_cast<float>(static_cast<int>(s_.bulk_below(17)) - 8) / 4.0f;
      }
      default: {
        static const float specials[] = {
            std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
            0.0f, -0.0f, 1e30f, -1e30f, 1e20f, -1e20f, 3.4e38f, -3.4e38f, 1e-40f, -1e-45f,
            1e-23f, 1.0f, -1.0f, 0.5f};
        // A quarter of the draws take a special value such as NaN, infinity, signed zero, huge or
        // subnormal numbers; the rest fall in [-8, 8) in steps of 2^-20.
        if (s_.bulk_below(4) == 0) return specials[s_.bulk_below(sizeof specials / sizeof *specials)];
        return static_cast<float>(static_cast<double>(s_.bulk_below(1u << 24)) / (1u << 20) - 8.0);
      }
    }
  }

  std::vector<float> gen_floats(int64_t count) {
    // A non-positive count gives an empty vector.
    std::vector<float> f(static_cast<size_t>(std::max<int64_t>(count, 0)));
    // The mode is chosen once per array, so all elements of one array share a style; 30% of arrays
    // use a random style instead of the sequence's.
    const int mode = s_.chance(70) ? float_mode_ : static_cast<int>(s_.below(4));
    for (auto& x : f) x = gen_float(mode);
    return f;
  }

  std::vector<float> gen_query(const zvref::Model& m) {
    // Sized from the model's dimension; a negative dimension gives an empty query, which `ptr`
    // turns into null. In 3% of non-empty queries one component is set to NaN.
    std::vector<float> q = gen_floats(std::max(m.dim(), 0));
    if (!q.empty() && s_.chance(3)) q[s_.bulk_below(q.size())] = std::numeric_limits<float>::quiet_NaN();
    return q;
  }

  // An id valid for a base (0 <= id < 2^40).
  int64_t base_id() {
    // Sparse draws land near the 2^40 limit, anywhere below it, on multiples of 2^32 (at most 255
    // << 32), or on multiples of 2^20 (at most 4096 << 20). All of these stay below `kLimit`.
    if (sparse_ && s_.chance(30)) {
      switch (s_.below(4)) {
        case 0: return kLimit - 1 - s_.range(0, 3);
        case 1: return static_cast<int64_t>(s_.bulk() % kLimit);
        case 2: return s_.range(1, 255) << 32;
        default: return s_.range(0, 1 << 12) << 20;
      }
    }
    // Dense ids: 0 to universe - 1, so a small universe makes repeats and collisions likely.
    return s_.range(0, universe_ - 1);
  }

  // Any id a host might pass: base-like ids, ids the index holds, and the
  // edge values of the 64-bit range.
  int64_t any_id(const zvref::Model& m) {
    const uint64_t r = s_.below(100);
    // If the model holds no base ids, draws meant for them fall through to the delta branch and
    // then to the edge values, which makes those more frequent.
    if (r < 60) return base_id();
    if (r < 80 && !m.base_ids().empty()) return m.base_ids()[s_.below(m.base_ids().size())];
    if (r < 90 && !m.delta_ids().empty()) return m.delta_ids()[s_.below(m.delta_ids().size())];
    static const int64_t edges[] = {-1, -2, std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max(), kLimit, kLimit + 1,
                                    kLimit - 1, int64_t{1} << 32, -(int64_t{1} << 32)};
    return s_.pick(edges);
  }

  int64_t rows_count() {
    const uint64_t r = s_.below(100);
    // Rows per build: 10% zero, 60% 1..24, 23% 25..120, 5% 121..600, and 2% 601..3000.
    if (r < 10) return 0;
    if (r < 70) return s_.range(1, 24);
    if (r < 93) return s_.range(25, 120);
    if (r < 98) return s_.range(121, 600);
    return s_.range(601, 3000);  // several pre-scoring chunks
  }

  int32_t pick_k(int64_t rows) {
    const uint64_t r = s_.below(100);
    // 2% INT32_MIN and 4% -2..0 test refusal of non-positive k.
    if (r < 2) return std::numeric_limits<int32_t>::min();
    if (r < 6) return static_cast<int32_t>(s_.range(-2, 0));
    if (r < 45) return static_cast<int32_t>(s_.range(1, 5));
    if (r < 65) return static_cast<int32_t>(s_.range(6, 40));
    // The remaining 35% aim near the row count, capped at 900, with an offset from -2 to 8. For
    // example, rows = 10 gives k in 8..18, and rows = 0 gives at least 1.
    const int64_t around = std::min<int64_t>(rows, 900);
    return static_cast<int32_t>(std::max<int64_t>(1, around + s_.range(-2, 8)));
  }

  Op gen_build(const zvref::Model& m) {
    Op op;
    op.kind = Kind::kBuild;
    // Usually keep the dimension (a change is refused while delta rows or IVF
    // entries exist); sometimes change it anyway.
    static const int32_t dims[] = {0, 1, 2, 3, 4, 5, 8, 9, 16, 17, 33, 100};
    // 80% of builds keep the model's dimension when it is non-negative.
    op.a = s_.chance(80) && m.dim() >= 0 ? m.dim() : s_.pick(dims);
    // One draw decides what goes wrong. Below 6: only a size-limit case, with no arrays. 6..9: one
    // bad id plus a bad partition count. 10..11: only a bad partition count. 12 and up: a
    // well-formed build.
    const uint64_t reject = s_.below(100);
    if (reject < 6) {
      // Size limits, refused before any array is read (so none is passed).
      switch (s_.below(8)) {
        case 0: op.n = -1; break;
        case 1: op.n = kLimit + 1; break;
        case 2: op.n = std::numeric_limits<int64_t>::max(); break;
        case 3: op.n = std::numeric_limits<int64_t>::min(); break;
        // Makes n * a exceed `kLimit` by one row. For example, with a = 3, n = kLimit / 3 + 1.
        case 4: op.a = static_cast<int32_t>(s_.pick(kDims2)); op.n = kLimit / op.a + 1; break;
        // (2^40 >> 31) + 1 = 513 rows of INT32_MAX floats each, which overflows any 32-bit row *
        // dim product.
        case 5: op.a = std::numeric_limits<int32_t>::max(); op.n = (kLimit >> 31) + 1; break;
        case 6: op.a = -1; op.n = 3; break;
        default: op.a = std::numeric_limits<int32_t>::min(); op.n = 0; break;
      }
      // With no partitions and all arrays empty, every array pointer passed is null.
      op.d = 0;
      return op;
    }
    op.n = rows_count();
    // A negative dimension produces no vector floats.
    const int64_t dim = std::max(op.a, 0);
    op.floats = gen_floats(op.n * dim);
    op.ids.resize(op.n);
    const bool distinct = s_.chance(50);
    for (int64_t i = 0; i < op.n; ++i) {
      // Distinct ids use i times a step of 1..3. For example, steps 2, 1, 3 give ids 0, 1, 6.
      // Sparse sequences always draw from `base_id`, which may repeat ids even when `distinct` is
      // set.
      op.ids[i] = distinct && !sparse_ ? i * (1 + static_cast<int64_t>(s_.below(3))) : base_id();
    }
    if (distinct && op.n > 1 && s_.chance(50)) {  // shuffle
      // The shuffle indexes with bulk draws, so it consumes no input bytes.
      for (int64_t i = op.n - 1; i > 0; --i) std::swap(op.ids[i], op.ids[s_.bulk_below(i + 1)]);
    }
    // Can only replace an id once n > 0; the position is any row.
    if (reject < 10 && op.n > 0) {  // one id out of range, anywhere
      static const int64_t bad[] = {-1, kLimit, std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max(), kLimit + 12345};
      op.ids[s_.below(op.n)] = s_.pick(bad);
    }
    // Partitions: usually a proper tiling of the rows with ascending keys;
    // sometimes anything at all.
    const int32_t parts = static_cast<int32_t>(s_.below(100) < 15 ? 0 : s_.range(1, 9));
    op.d = parts;
    op.ints.resize(parts);
    op.offs.resize(parts);
    op.sizes.resize(parts);
    const bool wild = s_.chance(20);
    // The starting key is -5..5, sometimes scaled by 2^62 / 8 to reach large magnitudes.
    int64_t key = s_.range(-5, 5) * (s_.chance(20) ? (int64_t{1} << 62) / 8 : 1);
    int64_t at = 0;
    for (int32_t p = 0; p < parts; ++p) {
      // A 15% step of 0 repeats the previous key, so keys are ascending but not always strictly.
      key += s_.chance(15) ? 0 : s_.range(1, 7);
      op.ints[p] = key;
      const int64_t left = op.n - at;
      // Each partition starts where the previous one ended, and the last takes the remaining rows,
      // so sizes sum to n. For example, n = 10 and 3 partitions might give sizes 4, 0, 6 at
      // offsets 0, 4, 4.
      const int64_t size = p == parts - 1 ? left : (left > 0 ? s_.range(0, left) : 0);
      op.offs[p] = static_cast<int32_t>(at);
      op.sizes[p] = static_cast<int32_t>(size);
      at += size;
      // Wild partition layouts overwrite offsets, sizes or keys with odd values, including
      // negatives, overflow bounds and 600 (often past the row count).
      if (wild) {
        static const int32_t odd[] = {-1, -5, 0, 1, 3, 7, 600, std::numeric_limits<int32_t>::max(),
                                      std::numeric_limits<int32_t>::min()};
        if (s_.chance(40)) op.offs[p] = s_.pick(odd);
        if (s_.chance(40)) op.sizes[p] = s_.pick(odd);
        if (s_.chance(20)) op.ints[p] = static_cast<int64_t>(s_.bulk());
      }
    }
    // A negative partition count, while the arrays still hold entries.
    if (reject < 12) op.d = s_.chance(50) ? -1 : std::numeric_limits<int32_t>::min();
    return op;
  }

  static constexpr int32_t kDims2[] = {1, 2, 3, 16, 300};

  Op gen_insert(const zvref::Model& m) {
    Op op;
    op.kind = Kind::kInsert;
    // 5% of inserts have n of -3..0, which leaves no ids or floats.
    op.n = s_.chance(5) ? s_.range(-3, 0) : s_.range(1, s_.chance(80) ? 8 : 60);
    const int64_t rows = std::max<int64_t>(op.n, 0);
    op.ids.resize(rows);
    for (auto& id : op.ids) id = any_id(m);
    // Puts the first id again at the end, so one call repeats an id.
    if (rows > 1 && s_.chance(20)) op.ids[rows - 1] = op.ids[0];  // repeated in one call
    // Sized for the dimension at generation time; `fit` resizes to the dimension at run time.
    op.floats = gen_floats(rows * std::max(m.dim(), 0));
    return op;
  }

  Op gen_delete(const zvref::Model& m) {
    Op op;
    op.kind = Kind::kDelete;
    // As for inserts, 5% non-positive counts.
    op.n = s_.chance(5) ? s_.range(-3, 0) : s_.range(1, s_.chance(80) ? 5 : 40);
    op.ids.resize(std::max<int64_t>(op.n, 0));
    for (auto& id : op.ids) id = any_id(m);
    return op;
  }

  // A small fixed key set, so set_ivf, set_nprobe, has_ivf and IVF searches often name a key that
  // already exists; it also includes the 64-bit extremes.
  static constexpr uint64_t kKeys[] = {0, 1, 2, 3, 7, UINT64_MAX, 0x8000000000000000ULL,
                                       0x7fffffffffffffffULL, 0x0000010000000000ULL};

  Op gen_set_ivf(const zvref::Model& m) {
    Op op;
    op.kind = Kind::kSetIvf;
    op.key = s_.pick(kKeys);
    static const int32_t nlists[] = {-3, -1, 0, 1, 1, 2, 2, 3, 4, 5, 8, 17, 40};
    // Negative, zero and positive list counts, with 1 and 2 weighted double.
    op.a = s_.pick(nlists);                                   // nlist
    op.b = pick_nprobe(op.a);                                 // nprobe
    // 8% of id counts are -3..0, the rest 1..80 or occasionally 1..700.
    op.c = static_cast<int32_t>(s_.chance(8) ? s_.range(-3, 0) : s_.range(1, s_.chance(70) ? 80 : 700));  // id_count
    const int64_t d = std::max(m.dim(), 0);
    // Centroids only exist for a positive nlist: nlist * dim floats.
    if (op.a > 0) op.floats = gen_floats(d * op.a);
    const auto& base = m.base_ids();
    // Every base id once, in any order: lists that may partition the base.
    const bool every_id = !base.empty() && base.size() <= 5000 && s_.chance(15);
    if (every_id) {
      op.ids.assign(base.begin(), base.end());
      // The shuffle uses bulk draws. `base` is non-empty here, so `size() - 1` does not wrap.
      for (size_t i = op.ids.size() - 1; i > 0; --i) std::swap(op.ids[i], op.ids[s_.bulk_below(i + 1)]);
      op.c = static_cast<int32_t>(op.ids.size());
    } else if (!base.empty() && s_.chance(40)) {
      // Lists laid out in base order: long runs of consecutive rows.
      size_t at = s_.below(base.size());
      // Walks base order from a random start, wrapping at the end. 3% of steps jump to a random
      // row and 5% of entries are foreign ids.
      for (int32_t i = 0; i < op.c; ++i) {
        op.ids.push_back(s_.chance(5) ? any_id(m) : base[at]);
        at = s_.chance(3) ? s_.below(base.size()) : (at + 1) % base.size();
      }
    } else {
      for (int32_t i = 0; i < op.c; ++i) op.ids.push_back(any_id(m));
    }
    // Offsets hold nlist + 1 cut points, and nlist 0 still gets one; a negative nlist gets none.
    if (op.a >= 0) {
      op.offs.resize(op.a + 1);
      const int32_t total = std::max(op.c, 0);
      if (s_.chance(75) || every_id) {  // well formed: ascending cut points
        // Sorted random cut points within [0, total] give ascending lists. Pinning the ends makes
        // the lists cover every id: for example, nlist = 2 and total = 5 turn cut points {1, 3, 4}
        // into {0, 3, 5}.
        for (auto& o : op.offs) o = static_cast<int32_t>(s_.range(0, total));
        std::sort(op.offs.begin(), op.offs.end());
        if (s_.chance(50) || every_id) {
          op.offs.front() = 0;
          op.offs.back() = total;
        }
      } else {
        static const int32_t odd[] = {-7, -1, 0, 1, std::numeric_limits<int32_t>::max(),
                                      std::numeric_limits<int32_t>::min(), 100};
        for (auto& o : op.offs) {
          // Malformed offsets, unsorted and possibly negative, huge or a few past the id count.
          o = s_.chance(50) ? s_.pick(odd) : static_cast<int32_t>(s_.range(-3, total + 3));
        }
      }
    }
    return op;
  }

  int32_t pick_nprobe(int32_t nlist) {
    static const int32_t fixed[] = {-1, 0, 1, 1, 2, 2, 3, std::numeric_limits<int32_t>::max(),
                                    std::numeric_limits<int32_t>::min()};
    // 25% of the time nprobe is nlist plus 0..5, so it reaches or exceeds the list count.
    if (s_.chance(25)) return nlist + static_cast<int32_t>(s_.range(0, 5));
    return s_.pick(fixed);
  }

  Op gen_set_nprobe(const zvref::Model&) {
    Op op;
    op.kind = Kind::kSetNprobe;
    op.key = s_.pick(kKeys);
    // The list count passed is random 0..8, not one read from the model.
    op.b = pick_nprobe(static_cast<int32_t>(s_.range(0, 8)));
    return op;
  }

  Op gen_has_ivf() {
    Op op;
    op.kind = Kind::kHasIvf;
    // 10% of the time a random 64-bit key, which usually names no IVF entry.
    op.key = s_.chance(90) ? s_.pick(kKeys) : s_.bulk();
    return op;
  }

  int64_t meta_value() {
    static const int64_t values[] = {-1, 0, 1, 2, 3, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max()};
    // Few distinct values, so filters often match and the 64-bit extremes show up.
    return s_.pick(values);
  }

  Op gen_set_rowmeta(const zvref::Model& m) {
    Op op;
    op.kind = Kind::kSetRowmeta;
    const int32_t cc = m.column_count();
    static const int32_t deltas[] = {-1, 0, 0, 0, 0, 1, 1, 2};
    // Usually the current column count shifted by -1..2 and clamped at 0; 3% INT32_MIN.
    op.a = s_.chance(3) ? std::numeric_limits<int32_t>::min() : std::max(0, cc + s_.pick(deltas));
    // A further 3% chance of -1, which overrides the value above.
    if (s_.chance(3)) op.a = -1;
    // Counts above 12 fall back to the model's current count.
    if (op.a > 12) op.a = cc;
    op.n = s_.chance(6) ? s_.range(-2, 0) : s_.range(1, 20);
    const int64_t rows = std::max<int64_t>(op.n, 0);
    for (int64_t i = 0; i < rows; ++i) {
      op.ids.push_back(any_id(m));
      op.ints.push_back(meta_value());
    }
    // rows * a column values; none when a is not positive.
    if (op.a > 0)
      for (int64_t i = 0; i < rows * op.a; ++i) op.cols.push_back(meta_value());
    return op;
  }

  Op gen_export_rowmeta(const zvref::Model& m) {
    Op op;
    op.kind = Kind::kExportRowmeta;
    // A non-positive count leaves the id array empty, so null is passed.
    op.n = s_.chance(5) ? s_.range(-2, 0) : s_.range(1, 20);
    for (int64_t i = 0; i < op.n; ++i) op.ids.push_back(any_id(m));
    return op;
  }

  Op with_query(const zvref::Model& m, Kind k) {
    Op op;
    op.kind = k;
    op.query = gen_query(m);
    return op;
  }

  Op gen_search(const zvref::Model& m, Kind k) {
    Op op = with_query(m, k);
    // IVF searches aim k near 30; the others aim near the base row count.
    op.b = pick_k(k == Kind::kSearchIvf ? 30 : m.base_count());
    op.key = s_.chance(95) ? s_.pick(kKeys) : s_.bulk();
    return op;
  }

  Op gen_partition_search(const zvref::Model& m) {
    Op op = with_query(m, Kind::kSearchPartition);
    op.b = pick_k(40);
    const auto& keys = m.partition_keys();
    if (!keys.empty() && s_.chance(80)) {
      // 80% of the time an existing key, and 10% of those are shifted by -1..1 to land just beside
      // a partition.
      op.v = keys[s_.below(keys.size())] + (s_.chance(10) ? s_.range(-1, 1) : 0);
    } else {
      static const int64_t edge[] = {0, 1, -1, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max()};
      op.v = s_.pick(edge);
    }
    return op;
  }

  Op gen_candidates(const zvref::Model& m, Kind k) {
    Op op = with_query(m, k);
    // 5% of candidate counts are -2..0, and the rest reach 300 at most.
    op.n = s_.chance(5) ? s_.range(-2, 0) : s_.range(1, s_.chance(80) ? 30 : 300);
    for (int64_t i = 0; i < op.n; ++i) {
      // 10% of candidates after the first repeat an earlier one.
      op.ids.push_back(i > 0 && s_.chance(10) ? op.ids[s_.below(i)] : any_id(m));
    }
    // k is aimed near the candidate count.
    op.b = pick_k(std::max<int64_t>(op.n, 0));
    return op;
  }

  // One of the four batched searches with the arguments of its single
  // search and nq queries.
  Op gen_batch(const zvref::Model& m) {
    // 0 full, 1 partition, 2 IVF, 3 filtered. The single-search generator fills the arguments,
    // then kind, d and n are overwritten.
    const int32_t which = static_cast<int32_t>(s_.below(4));
    Op op = which == 0   ? gen_search(m, Kind::kSearchFull)
            : which == 1 ? gen_partition_search(m)
            : which == 2 ? gen_search(m, Kind::kSearchIvf)
                         : gen_filter(m, Kind::kSearchFiltered);
    op.kind = Kind::kSearchBatch;
    op.d = which;
    op.n = s_.chance(6) ? s_.range(-2, 0) : s_.range(1, s_.chance(85) ? 6 : 40);
    // Half the batches cap k at 60, which bounds the output room nq * k. For example, 40 queries
    // with k = 60 need 2400 elements.
    if (op.n > 0 && s_.chance(50)) op.b = std::min<int32_t>(op.b, 60);
    op.query.clear();
    // Each query is drawn separately, so each can carry its own NaN.
    for (int64_t q = 0; q < op.n; ++q) {
      const std::vector<float> one = gen_query(m);
      op.query.insert(op.query.end(), one.begin(), one.end());
    }
    return op;
  }

  // The filter of a filtered search, the key of an IVF search, nprobe often
  // 0 (the fewest lists that offer k rows) or beyond nlist, and nq queries.
  Op gen_ivf_current(const zvref::Model& m) {
    // Reuses the filter arguments in a, c, v and the k in b, then adds the key and nprobe.
    Op op = gen_filter(m, Kind::kSearchIvfCurrent);
    op.key = s_.chance(95) ? s_.pick(kKeys) : s_.bulk();
    static const int32_t nprobes[] = {std::numeric_limits<int32_t>::min(), -1, 0, 0, 0, 1, 1, 2,
                                      3, 5, 41, std::numeric_limits<int32_t>::max()};
    op.d = s_.pick(nprobes);
    // 4% non-positive nq, then 60% exactly one query, otherwise 2..6 or occasionally 2..40.
    op.n = s_.chance(4) ? s_.range(-2, 0) : s_.chance(60) ? 1 : s_.range(2, s_.chance(85) ? 6 : 40);
    if (op.n > 0 && s_.chance(50)) op.b = std::min<int32_t>(op.b, 60);
    op.query.clear();
    for (int64_t q = 0; q < op.n; ++q) {
      const std::vector<float> one = gen_query(m);
      op.query.insert(op.query.end(), one.begin(), one.end());
    }
    return op;
  }

  Op gen_tuner(const zvref::Model&) {
    Op op;
    op.kind = Kind::kTuner;
    static const int32_t mins[] = {std::numeric_limits<int32_t>::min(), -1, 0, 1, 2, 3, 5, 10, 20,
                                   100, std::numeric_limits<int32_t>::max()};
    // min_rows edges for the oversized-partition tuner, from INT32_MIN to INT32_MAX.
    op.a = s_.pick(mins);
    return op;
  }

  Op gen_filter(const zvref::Model& m, Kind k) {
    Op op = with_query(m, k);
    // Filter kinds 0, 1 and 2 are weighted double; 7, -1 and INT32_MIN cover out-of-range kinds.
    static const int32_t kinds[] = {0, 0, 1, 1, 2, 2, 7, -1, std::numeric_limits<int32_t>::min()};
    op.a = s_.pick(kinds);
    const int32_t cc = m.column_count();
    // Column choices lie just inside and just outside the model's column count. The array is built
    // per call because it depends on that count; below(9) matches its length.
    const int32_t cols[] = {-1, 0, 0, 1, 2, cc, cc - 1, cc + 1, std::numeric_limits<int32_t>::min()};
    op.c = cols[s_.below(9)];
    op.v = meta_value();
    // k aims at the visible row count, with at least 1 so an empty index still gets a positive k
    // sometimes.
    op.b = pick_k(std::max<int64_t>(m.visible_count(), 1));
    return op;
  }

  Source& s_;
  // 16 only until the first `gen_new`, which both run paths issue before anything else.
  int64_t universe_ = 16;
  int float_mode_ = 0;
  bool sparse_ = false;
};

// --- running and comparing -----------------------------------------------

inline constexpr size_t kSlack = 9;

template <class T>
T canary() {
  T t;
  // Every byte of the value is set to the fill byte, so unwritten slots compare equal on both
  // sides.
  std::memset(&t, 0xA5, sizeof t);
  return t;
}

// One output array, in an engine copy and a model copy.
template <class T>
struct Out {
  // `e` receives engine output and `m` model output; both start byte-identical.
  std::vector<T> e, m;
  explicit Out(int64_t count) {
    // Room for the count plus `kSlack` spare elements; a negative count leaves only the spare
    // elements.
    const size_t n = static_cast<size_t>(std::max<int64_t>(count, 0)) + kSlack;
    e.assign(n, canary<T>());
    m = e;
  }
};

inline std::string hexf(float f) {
  uint32_t u;
  // The raw bits are shown alongside the value, so NaNs with different bits and +0 versus -0 can
  // be told apart.
  std::memcpy(&u, &f, 4);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g (0x%08x)", static_cast<double>(f), u);
  return buf;
}
inline std::string show(int64_t v) { return std::to_string(v); }
inline std::string show(int32_t v) { return std::to_string(v); }
inline std::string show(float v) { return hexf(v); }

// The first differing element, or empty.
template <class T>
std::string differ(const char* what, const Out<T>& out) {
  // Compares bytes, not values. Identical NaNs count as equal, while 0.0 and -0.0 differ. The
  // whole-array check avoids the element loop when nothing differs.
  if (std::memcmp(out.e.data(), out.m.data(), out.e.size() * sizeof(T)) == 0) return {};
  for (size_t i = 0; i < out.e.size(); ++i) {
    if (std::memcmp(&out.e[i], &out.m[i], sizeof(T)) != 0) {
      std::string s = std::string(what) + "[" + std::to_string(i) + "]: engine " + show(out.e[i]) +
                      ", model " + show(out.m[i]);
      // The last `kSlack` elements lie beyond the room the call was given. For example, `Out(3)`
      // has 12 elements, and an index i with i + 9 >= 12, that is i >= 3, is flagged.
      if (i + kSlack >= out.e.size()) s += " (past the reported count)";
      return s;
    }
  }
  return {};
}

template <class R>
std::string differ_result(R e, R m) {
  // Compared by value; both results are integers, which `to_string` can print.
  if (e == m) return {};
  return "result: engine " + std::to_string(e) + ", model " + std::to_string(m);
}

// Feeds every call to one engine handle and one model. The handle is owned and freed in the
// destructor, which is why copies are deleted: a copy would free it twice.
class Runner {
 public:
  // Both sides start as an index built with (0, 0), as does the printed reproducer.
  Runner() : eng_(zv_index_new(0, 0)), model_(0, 0) {}
  ~Runner() { zv_index_free(eng_); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const zvref::Model& model() const { return model_; }

  // Runs one call on both sides; returns a description of the first
  // difference, or an empty string. The op's arrays are first fitted to the
  // current dimension, so an op replayed on another state stays in contract.
  std::string apply(Op& op) {
    fit(op);
    std::string d;
    // Keeps only the first difference found; later checks still run, and every call is still made
    // on both sides.
    auto check = [&](std::string part) {
      if (d.empty() && !part.empty()) d = std::move(part);
    };
    // Taken after `fit`, so it points into the resized query.
    const float* q = ptr(op.query);
    switch (op.kind) {
      case Kind::kNew:
        // The old handle is freed before the new one replaces it; the model is replaced by value.
        zv_index_free(eng_);
        eng_ = zv_index_new(op.a, op.b);
        model_ = zvref::Model(op.a, op.b);
        break;
      case Kind::kBuild: {
        const int32_t re = zv_index_build(eng_, ptr(op.floats), op.n, op.a, ptr(op.ids), ptr(op.ints),
                                          ptr(op.offs), ptr(op.sizes), op.d);
        const int32_t rm = model_.build(ptr(op.floats), op.n, op.a, ptr(op.ids), ptr(op.ints),
                                        ptr(op.offs), ptr(op.sizes), op.d);
        check(differ_result(re, rm));
        break;
      }
      case Kind::kInsert:
        check(differ_result(zv_index_insert(eng_, ptr(op.floats), ptr(op.ids), static_cast<int32_t>(op.n)),
                            model_.insert(ptr(op.floats), ptr(op.ids), static_cast<int32_t>(op.n))));
        break;
      case Kind::kDelete:
        check(differ_result(zv_index_delete(eng_, ptr(op.ids), static_cast<int32_t>(op.n)),
                            model_.remove(ptr(op.ids), static_cast<int32_t>(op.n))));
        break;
      case Kind::kSetIvf:
        check(differ_result(
            zv_index_set_ivf(eng_, op.key, op.a, op.b, ptr(op.floats), ptr(op.ids), ptr(op.offs), op.c),
            model_.set_ivf(op.key, op.a, op.b, ptr(op.floats), ptr(op.ids), ptr(op.offs), op.c)));
        break;
      case Kind::kSetNprobe:
        check(differ_result(zv_index_set_ivf_nprobe(eng_, op.key, op.b), model_.set_ivf_nprobe(op.key, op.b)));
        break;
      case Kind::kClearIvf:
        check(differ_result(zv_index_clear_ivf(eng_), model_.clear_ivf()));
        break;
      case Kind::kSetPrescore:
        // Only the engine takes this call, and it must return 0.
        check(differ_result(zv_index_set_prescore(eng_, op.a), 0));
        break;
      case Kind::kSetRowmeta:
        check(differ_result(
            zv_index_set_rowmeta(eng_, ptr(op.ids), ptr(op.ints), ptr(op.cols), op.a, static_cast<int32_t>(op.n)),
            model_.set_rowmeta(ptr(op.ids), ptr(op.ints), ptr(op.cols), op.a, static_cast<int32_t>(op.n))));
        break;
      case Kind::kAccessors: {
        int64_t be = 0, bm = 0;
        int32_t de = 0, dm = 0, te = 0, tm = 0, pe = 0, pm = 0;
        // The stats result is compared first, then each output. The outputs start at 0 on both
        // sides.
        check(differ_result(zv_index_stats(eng_, &be, &de, &te, &pe), model_.stats(&bm, &dm, &tm, &pm)));
        check(differ_result(be, bm));
        check(differ_result(de, dm));
        check(differ_result(te, tm));
        check(differ_result(pe, pm));
        check(differ_result(zv_index_snapshot(eng_), model_.snapshot()));
        check(differ_result(zv_index_mutated(eng_), model_.mutated()));
        check(differ_result(zv_index_sealed(eng_), model_.sealed()));
        check(differ_result(zv_index_delta_count(eng_), model_.delta_count()));
        // The format version and tuner defaults are fixed values, checked on every accessor call
        // whatever the index holds.
        check(differ_result(zv_runtime_format_version(), 1));
        int32_t f1 = 0, f2 = 0;
        check(differ_result(zv_tuner_defaults(&f1, &f2), 0));
        check(differ_result(f1, 20000));
        check(differ_result(f2, 980));
        break;
      }
      case Kind::kExportBase: {
        const int64_t rows = model_.base_count();
        // Room comes from the model's base count and dimension, so an engine that writes more rows
        // lands in the slack and is reported.
        Out<float> vec(rows * std::max(model_.dim(), 0));
        Out<int64_t> ids(rows);
        check(differ_result(zv_index_export_base(eng_, vec.e.data(), ids.e.data()),
                            model_.export_base(vec.m.data(), ids.m.data())));
        check(differ("out_vectors", vec));
        check(differ("out_ids", ids));
        break;
      }
      case Kind::kVisible: {
        const int64_t count = model_.visible_count();
        // The count is checked first; the id room is sized from the model's count.
        check(differ_result(zv_index_visible_count(eng_), count));
        Out<int64_t> ids(count);
        check(differ_result(zv_index_visible_ids(eng_, ids.e.data()), model_.visible_ids(ids.m.data())));
        check(differ("out_ids", ids));
        break;
      }
      case Kind::kExportVisible: {
        const int64_t count = model_.visible_count();
        Out<float> vec(count * std::max(model_.dim(), 0));
        Out<int64_t> ids(count);
        check(differ_result(zv_index_export_visible(eng_, vec.e.data(), ids.e.data()),
                            model_.export_visible(vec.m.data(), ids.m.data())));
        check(differ("out_vectors", vec));
        check(differ("out_ids", ids));
        break;
      }
      case Kind::kSearchMvcc:
      case Kind::kScatter:
      case Kind::kSearchFull:
      case Kind::kSearchPartition:
      case Kind::kSearchIvf:
      case Kind::kSearchFiltered: {
        // k rows each of ids and scores; a non-positive k leaves only the slack.
        Out<int64_t> ids(op.b);
        Out<float> scores(op.b);
        int32_t re = 0, rm = 0;
        // Candidate count, read only by the mvcc and scatter searches.
        const int32_t n = static_cast<int32_t>(op.n);
        switch (op.kind) {
          case Kind::kSearchMvcc:
            re = zv_index_search_mvcc(eng_, ptr(op.ids), n, q, op.b, ids.e.data(), scores.e.data());
            rm = model_.search_mvcc(ptr(op.ids), n, q, op.b, ids.m.data(), scores.m.data());
            break;
          case Kind::kScatter:
            re = zv_index_scatter_topk(eng_, ptr(op.ids), n, q, op.b, ids.e.data(), scores.e.data());
            rm = model_.scatter_topk(ptr(op.ids), n, q, op.b, ids.m.data(), scores.m.data());
            break;
          case Kind::kSearchFull:
            re = zv_index_search_full(eng_, q, op.b, ids.e.data(), scores.e.data());
            rm = model_.search_full(q, op.b, ids.m.data(), scores.m.data());
            break;
          case Kind::kSearchPartition:
            re = zv_index_search_partition(eng_, op.v, q, op.b, ids.e.data(), scores.e.data());
            rm = model_.search_partition(op.v, q, op.b, ids.m.data(), scores.m.data());
            break;
          case Kind::kSearchIvf:
            re = zv_index_search_ivf(eng_, op.key, q, op.b, ids.e.data(), scores.e.data());
            rm = model_.search_ivf(op.key, q, op.b, ids.m.data(), scores.m.data());
            break;
          default:
            re = zv_index_search_filtered(eng_, op.a, op.c, op.v, q, op.b, ids.e.data(), scores.e.data());
            rm = model_.search_filtered(op.a, op.c, op.v, q, op.b, ids.m.data(), scores.m.data());
            break;
        }
        check(differ_result(re, rm));
        check(differ("out_ids", ids));
        check(differ("out_scores", scores));
        break;
      }
      case Kind::kSearchBatch: {
        const int32_t nq = static_cast<int32_t>(op.n);
        // nq * k is computed in 64 bits so large products cannot overflow `int32_t`. If either is
        // non-positive there is no room, only slack.
        const int64_t room = nq > 0 && op.b > 0 ? int64_t{nq} * op.b : 0;
        Out<int64_t> ids(room);
        Out<float> scores(room);
        int32_t re = 0, rm = 0;
        switch (op.d) {
          case 0:
            re = zv_index_search_full_batch(eng_, q, nq, op.b, ids.e.data(), scores.e.data());
            rm = model_.search_full_batch(q, nq, op.b, ids.m.data(), scores.m.data());
            break;
          case 1:
            re = zv_index_search_partition_batch(eng_, op.v, q, nq, op.b, ids.e.data(), scores.e.data());
            rm = model_.search_partition_batch(op.v, q, nq, op.b, ids.m.data(), scores.m.data());
            break;
          case 2:
            re = zv_index_search_ivf_batch(eng_, op.key, q, nq, op.b, ids.e.data(), scores.e.data());
            rm = model_.search_ivf_batch(op.key, q, nq, op.b, ids.m.data(), scores.m.data());
            break;
          default:
            re = zv_index_search_filtered_batch(eng_, op.a, op.c, op.v, q, nq, op.b, ids.e.data(),
                                                scores.e.data());
            rm = model_.search_filtered_batch(op.a, op.c, op.v, q, nq, op.b, ids.m.data(), scores.m.data());
            break;
        }
        check(differ_result(re, rm));
        check(differ("out_ids", ids));
        check(differ("out_scores", scores));
        break;
      }
      case Kind::kSearchIvfCurrent: {
        const int32_t nq = static_cast<int32_t>(op.n);
        // Sized as for batches: nq * k results.
        const int64_t room = nq > 0 && op.b > 0 ? int64_t{nq} * op.b : 0;
        Out<int64_t> ids(room);
        Out<float> scores(room);
        const int32_t re = zv_index_search_ivf_current(eng_, op.key, op.d, op.a, op.c, op.v, q, nq,
                                                       op.b, ids.e.data(), scores.e.data());
        const int32_t rm = model_.search_ivf_current(op.key, op.d, op.a, op.c, op.v, q, nq, op.b,
                                                     ids.m.data(), scores.m.data());
        check(differ_result(re, rm));
        check(differ("out_ids", ids));
        check(differ("out_scores", scores));
        break;
      }
      case Kind::kTuner: {
        // Keys and sizes each get one slot per partition in the model.
        const int64_t parts = model_.partition_count();
        Out<int64_t> keys(parts), sizes(parts);
        check(differ_result(zv_index_tuner_oversized(eng_, op.a, keys.e.data(), sizes.e.data()),
                            model_.tuner_oversized(op.a, keys.m.data(), sizes.m.data())));
        check(differ("out_keys", keys));
        check(differ("out_sizes", sizes));
        break;
      }
      case Kind::kHasIvf:
        check(differ_result(zv_index_has_ivf(eng_, op.key), model_.has_ivf(op.key)));
        break;
      case Kind::kExportRowmeta: {
        const int32_t n = static_cast<int32_t>(op.n);
        // Primary values get n slots and columns get n * column count, with a negative n treated
        // as zero.
        Out<int64_t> prim(n), cols(int64_t{std::max(n, 0)} * model_.column_count());
        check(differ_result(zv_index_export_rowmeta(eng_, ptr(op.ids), n, prim.e.data(), cols.e.data()),
                            model_.export_rowmeta(ptr(op.ids), n, prim.m.data(), cols.m.data())));
        check(differ("out_primary", prim));
        check(differ("out_columns", cols));
        break;
      }
      case Kind::kMatchIds: {
        // Matches can number at most the visible rows, which sets the room.
        Out<int64_t> ids(model_.visible_count());
        check(differ_result(zv_index_match_ids(eng_, op.a, op.c, op.v, ids.e.data()),
                            model_.match_ids(op.a, op.c, op.v, ids.m.data())));
        check(differ("out_ids", ids));
        break;
      }
    }
    // Empty when both sides agreed on every result and every byte.
    return d;
  }

 private:
  // Resizes the op's arrays to what the call reads in the current state.
  void fit(Op& op) const {
    // Only lengths that depend on the dimension are refitted. Builds carry their own dimension,
    // and row metadata does not depend on it. After shrinking, an op may run at a different
    // dimension than the one it was generated for.
    const int64_t d = std::max(model_.dim(), 0);
    auto resize = [](auto& v, int64_t n) { v.resize(static_cast<size_t>(std::max<int64_t>(n, 0))); };
    switch (op.kind) {
      case Kind::kInsert:
        resize(op.floats, std::max<int64_t>(op.n, 0) * d);
        break;
      case Kind::kSetIvf:
        // `op.a * d` is computed in 64 bits because `d` is `int64_t`.
        resize(op.floats, op.a > 0 ? op.a * d : 0);
        break;
      case Kind::kNew:
      case Kind::kBuild:
      case Kind::kSetRowmeta:
      case Kind::kSetPrescore:
        break;
      case Kind::kSearchBatch:
      case Kind::kSearchIvfCurrent:
        resize(op.query, std::max<int64_t>(op.n, 0) * d);
        break;
      default:
        // Every remaining kind gets a query of dim length, including kinds that never read it.
        resize(op.query, d);
        break;
    }
  }

  // Owned by the runner; replaced on each kNew.
  zv_index* eng_;
  zvref::Model model_;
};

// Replays `ops` on a fresh pair; the index of the first op that differs and
// the difference, or nothing.
struct Failure {
  // Index of the first differing call in the list that was replayed.
  size_t at;
  std::string what;
};

// Takes a non-const list because `apply` refits arrays in place. A fresh runner means state comes
// only from the ops replayed.
inline std::optional<Failure> replay(std::vector<Op>& ops) {
  Runner run;
  for (size_t i = 0; i < ops.size(); ++i) {
    std::string d = run.apply(ops[i]);
    if (!d.empty()) return Failure{i, d};
  }
  return std::nullopt;
}

// Shrinks a failing call list: cut everything after the failing call, then
// drop chunks of calls (halving the chunk size) while the list still fails.
inline std::vector<Op> minimise(std::vector<Op> ops) {
  auto f = replay(ops);
  if (!f) return ops;
  // Calls after the first failure are dropped.
  ops.resize(f->at + 1);
  // Chunks start at half the list, or 1, and halve down to 1 after each sweep settles.
  for (size_t chunk = std::max<size_t>(ops.size() / 2, 1);; chunk /= 2) {
    bool removed = true;
    while (removed) {
      removed = false;
      // `start + 1 < size` keeps the loop off the last call.
      for (size_t start = 0; start + 1 < ops.size();) {
        // Never drop the failing call itself (the last one).
        const size_t len = std::min(chunk, ops.size() - 1 - start);
        std::vector<Op> trial;
        trial.reserve(ops.size() - len);
        trial.insert(trial.end(), ops.begin(), ops.begin() + start);
        trial.insert(trial.end(), ops.begin() + start + len, ops.end());
        auto g = replay(trial);
        // The trial may fail at an earlier call, with a different difference; it is kept anyway,
        // cut after that call. `start` stays put so the same position is tried again.
        if (g) {
          trial.resize(g->at + 1);
          ops = std::move(trial);
          removed = true;
        } else {
          start += len;
        }
      }
    }
    // Stops once a sweep with chunk 1 removes nothing.
    if (chunk == 1) break;
  }
  return ops;
}

// --- printing a reproducer as C ---------------------------------------------

inline std::string c_floats(const std::vector<float>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, &v[i], 4);
    char buf[16];
    // Each float is written as its 32-bit pattern, so NaN bits, -0 and subnormals reproduce
    // exactly. The 16-byte buffer fits a comma, "0x", 8 digits, "u" and the terminator.
    std::snprintf(buf, sizeof buf, "%s0x%08xu", i ? "," : "", u);
    s += buf;
  }
  return s + "}";
}
template <class T>
std::string c_ints(const std::vector<T>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    if constexpr (sizeof(T) == 8) {
      // The minimum is written as the macro because in C a literal for it would be the negation of
      // an out-of-range constant.
      if (v[i] == std::numeric_limits<int64_t>::min()) s += "INT64_MIN";
      else s += std::to_string(v[i]) + "LL";
    } else {
      if (v[i] == std::numeric_limits<int32_t>::min()) s += "INT32_MIN";
      else s += std::to_string(v[i]);
    }
  }
  return s + "}";
}

// Declares a local array (or a null pointer when empty) named `name`.
inline std::string decl_f(const char* name, const std::vector<float>& v) {
  // An empty vector becomes a null pointer, matching what `ptr` passed during the run.
  if (v.empty()) return std::string("const float* ") + name + " = 0; ";
  // The bits go in a `uint32_t` array that the float pointer then reads.
  return std::string("static const uint32_t ") + name + "_bits[] = " + c_floats(v) +
         "; const float* " + name + " = (const float*)" + name + "_bits; ";
}
template <class T>
std::string decl_i(const char* type, const char* name, const std::vector<T>& v) {
  // An empty vector becomes a null pointer, as in the run.
  if (v.empty()) return std::string("const ") + type + "* " + name + " = 0; ";
  return std::string("static const ") + type + " " + name + "[] = " + c_ints(v) + "; ";
}

inline std::string to_c(const Op& op) {
  char buf[512];
  // Each call is its own braced block, so names such as v, ids and q can repeat from call to call.
  std::string s = "  { ";
  // Same minimum-value spelling as `c_ints`, with LL on every other value.
  auto i64 = [](int64_t v) {
    return v == std::numeric_limits<int64_t>::min() ? std::string("INT64_MIN") : std::to_string(v) + "LL";
  };
  auto i32 = [](int32_t v) {
    return v == std::numeric_limits<int32_t>::min() ? std::string("INT32_MIN") : std::to_string(v);
  };
  switch (op.kind) {
    case Kind::kNew:
      s += "zv_index_free(ix); ix = zv_index_new(" + i32(op.a) + ", " + i32(op.b) + "); ";
      break;
    case Kind::kBuild:
      s += decl_f("v", op.floats) + decl_i("int64_t", "ids", op.ids) + decl_i("int64_t", "keys", op.ints) +
           decl_i("int32_t", "offs", op.offs) + decl_i("int32_t", "sizes", op.sizes);
      s += "r = zv_index_build(ix, v, " + i64(op.n) + ", " + i32(op.a) + ", ids, keys, offs, sizes, " +
           i32(op.d) + "); ";
      break;
    case Kind::kInsert:
      s += decl_f("v", op.floats) + decl_i("int64_t", "ids", op.ids);
      s += "r = zv_index_insert(ix, v, ids, " + i32(static_cast<int32_t>(op.n)) + "); ";
      break;
    case Kind::kDelete:
      s += decl_i("int64_t", "ids", op.ids);
      s += "r = zv_index_delete(ix, ids, " + i32(static_cast<int32_t>(op.n)) + "); ";
      break;
    case Kind::kSetIvf:
      s += decl_f("c", op.floats) + decl_i("int64_t", "ids", op.ids) + decl_i("int32_t", "offs", op.offs);
      // The key is printed as 16 hex digits with ULL, so large keys keep their exact value.
      std::snprintf(buf, sizeof buf, "r = zv_index_set_ivf(ix, 0x%016" PRIx64 "ULL, %s, %s, c, ids, offs, %s); ",
                    op.key, i32(op.a).c_str(), i32(op.b).c_str(), i32(op.c).c_str());
      s += buf;
      break;
    case Kind::kSetNprobe:
      std::snprintf(buf, sizeof buf, "r = zv_index_set_ivf_nprobe(ix, 0x%016" PRIx64 "ULL, %s); ", op.key,
                    i32(op.b).c_str());
      s += buf;
      break;
    case Kind::kClearIvf:
      s += "r = zv_index_clear_ivf(ix); ";
      break;
    case Kind::kSetPrescore:
      s += "r = zv_index_set_prescore(ix, " + i32(op.a) + "); ";
      break;
    case Kind::kSetRowmeta:
      s += decl_i("int64_t", "ids", op.ids) + decl_i("int64_t", "prim", op.ints) + decl_i("int64_t", "cols", op.cols);
      s += "r = zv_index_set_rowmeta(ix, ids, prim, cols, " + i32(op.a) + ", " + i32(static_cast<int32_t>(op.n)) + "); ";
      break;
    case Kind::kAccessors:
      // Only stats and snapshot are reproduced; the other accessor checks are left out of the
      // printed call.
      s += "int64_t bc; int32_t d, t, pc; zv_index_stats(ix, &bc, &d, &t, &pc); r = zv_index_snapshot(ix); ";
      break;
    case Kind::kExportBase:
      // Outputs go to the fixed static buffers that `reproducer` declares.
      s += "r = zv_index_export_base(ix, out_f, out_i); ";
      break;
    case Kind::kVisible:
      s += "r = zv_index_visible_count(ix); r = zv_index_visible_ids(ix, out_i); ";
      break;
    case Kind::kExportVisible:
      s += "r = zv_index_export_visible(ix, out_f, out_i); ";
      break;
    case Kind::kTuner:
      s += "r = zv_index_tuner_oversized(ix, " + i32(op.a) + ", out_i, out_i2); ";
      break;
    case Kind::kHasIvf:
      std::snprintf(buf, sizeof buf, "r = zv_index_has_ivf(ix, 0x%016" PRIx64 "ULL); ", op.key);
      s += buf;
      break;
    case Kind::kExportRowmeta:
      s += decl_i("int64_t", "ids", op.ids);
      s += "r = zv_index_export_rowmeta(ix, ids, " + i32(static_cast<int32_t>(op.n)) + ", out_i, out_i2); ";
      break;
    case Kind::kMatchIds:
      s += "r = zv_index_match_ids(ix, " + i32(op.a) + ", " + i32(op.c) + ", " + i64(op.v) + ", out_i); ";
      break;
    case Kind::kSearchIvfCurrent:
      s += decl_f("q", op.query);
      std::snprintf(buf, sizeof buf, "r = zv_index_search_ivf_current(ix, 0x%016" PRIx64 "ULL, ", op.key);
      s += buf + i32(op.d) + ", " + i32(op.a) + ", " + i32(op.c) + ", " + i64(op.v) + ", q, " +
           i32(static_cast<int32_t>(op.n)) + ", " + i32(op.b) + ", out_i, out_s); ";
      break;
    case Kind::kSearchBatch: {
      s += decl_f("q", op.query);
      const std::string tail = i32(static_cast<int32_t>(op.n)) + ", " + i32(op.b) + ", out_i, out_s); ";
      if (op.d == 0) {
        s += "r = zv_index_search_full_batch(ix, q, " + tail;
      } else if (op.d == 1) {
        s += "r = zv_index_search_partition_batch(ix, " + i64(op.v) + ", q, " + tail;
      } else if (op.d == 2) {
        std::snprintf(buf, sizeof buf, "r = zv_index_search_ivf_batch(ix, 0x%016" PRIx64 "ULL, q, ", op.key);
        s += buf + tail;
      } else {
        s += "r = zv_index_search_filtered_batch(ix, " + i32(op.a) + ", " + i32(op.c) + ", " + i64(op.v) +
             ", q, " + tail;
      }
      break;
    }
    // Covers the mvcc, scatter, full, partition, IVF and filtered single searches.
    default: {
      s += decl_f("q", op.query);
      const std::string k = i32(op.b);
      if (op.kind == Kind::kSearchMvcc || op.kind == Kind::kScatter) {
        s += decl_i("int64_t", "ids", op.ids);
        s += std::string("r = ") + (op.kind == Kind::kScatter ? "zv_index_scatter_topk" : "zv_index_search_mvcc") +
             "(ix, ids, " + i32(static_cast<int32_t>(op.n)) + ", q, " + k + ", out_i, out_s); ";
      } else if (op.kind == Kind::kSearchFull) {
        s += "r = zv_index_search_full(ix, q, " + k + ", out_i, out_s); ";
      } else if (op.kind == Kind::kSearchPartition) {
        s += "r = zv_index_search_partition(ix, " + i64(op.v) + ", q, " + k + ", out_i, out_s); ";
      } else if (op.kind == Kind::kSearchIvf) {
        std::snprintf(buf, sizeof buf, "r = zv_index_search_ivf(ix, 0x%016" PRIx64 "ULL, q, %s, out_i, out_s); ",
                      op.key, k.c_str());
        s += buf;
      } else {
        s += "r = zv_index_search_filtered(ix, " + i32(op.a) + ", " + i32(op.c) + ", " + i64(op.v) + ", q, " + k +
             ", out_i, out_s); ";
      }
    }
  }
  return s + "}\n";
}

inline std::string reproducer(const std::vector<Op>& ops, const std::string& what) {
  // A complete C program: it starts from zv_index_new(0, 0) like `Runner`, collects every result
  // in an `int64_t`, and writes outputs into fixed static buffers of 2^20 floats and 2^16 ids or
  // scores.
  std::string s =
      "/* differential mismatch; the last call differs: " + what +
      " */\n#include <stdint.h>\n#include \"zv_runtime.h\"\n"
      "static float out_f[1 << 20]; static int64_t out_i[1 << 16], out_i2[1 << 16]; static float out_s[1 << 16];\n"
      "int main(void) {\n  zv_index* ix = zv_index_new(0, 0); int64_t r = 0; (void)r;\n";
  for (const Op& op : ops) s += to_c(op);
  return s + "  zv_index_free(ix);\n  return 0;\n}\n";
}

// --- a whole run -------------------------------------------------------------

// The calls a source produces, generated against the model alone: for looking
// at an input that crashes the engine rather than disagreeing with it.
inline std::vector<Op> generate_only(Source& src, size_t max_ops) {
  Generator gen(src);
  std::vector<Op> log;
  zvref::Model model(0, 0);
  // Mirrors `Runner::fit` and the model's state-changing calls. Searches and exports change no
  // state, so only their query lengths are fitted.
  auto apply_model = [&](Op& op) {
    // The model's state is all generation needs; its arrays are fitted the
    // way the runner fits them.
    const int64_t d = std::max(model.dim(), 0);
    std::vector<int64_t> i64(1 << 16);
    std::vector<float> f32(1 << 20);
    switch (op.kind) {
      case Kind::kNew: model = zvref::Model(op.a, op.b); break;
      case Kind::kBuild:
        model.build(ptr(op.floats), op.n, op.a, ptr(op.ids), ptr(op.ints), ptr(op.offs), ptr(op.sizes), op.d);
        break;
      case Kind::kInsert:
        op.floats.resize(static_cast<size_t>(std::max<int64_t>(op.n, 0) * d));
        model.insert(ptr(op.floats), ptr(op.ids), static_cast<int32_t>(op.n));
        break;
      case Kind::kDelete: model.remove(ptr(op.ids), static_cast<int32_t>(op.n)); break;
      case Kind::kSetIvf:
        op.floats.resize(static_cast<size_t>(op.a > 0 ? op.a * d : 0));
        model.set_ivf(op.key, op.a, op.b, ptr(op.floats), ptr(op.ids), ptr(op.offs), op.c);
        break;
      case Kind::kSetNprobe: model.set_ivf_nprobe(op.key, op.b); break;
      case Kind::kClearIvf: model.clear_ivf(); break;
      case Kind::kSetPrescore: break;
      case Kind::kSetRowmeta:
        model.set_rowmeta(ptr(op.ids), ptr(op.ints), ptr(op.cols), op.a, static_cast<int32_t>(op.n));
        break;
      case Kind::kSearchBatch:
      case Kind::kSearchIvfCurrent:
        op.query.resize(static_cast<size_t>(std::max<int64_t>(op.n, 0) * d));
        break;
      default: op.query.resize(static_cast<size_t>(d)); break;
    }
  };
  // The first call is always a new index and counts toward `max_ops`.
  log.push_back(gen.gen_new());
  // Exhaustion is checked before each call, so even an empty input applies the first new index.
  for (size_t i = 0; i < max_ops && !src.exhausted(); ++i) {
    if (i > 0) log.push_back(gen.next(model));
    apply_model(log.back());
  }
  return log;
}

// Where a run is, for a watchdog on another thread: the call list and the
// number of calls started. A call that never returns (a hang in the engine)
// can then still be printed. The list is only read while the runner is stuck
// inside a call, when nothing appends to it.
struct Progress {
  // Published before each call; the watchdog reads the list only through this pointer.
  std::atomic<const std::vector<Op>*> log{nullptr};
  // Incremented once per call started. A watchdog that sees it stay the same knows the runner is
  // stuck in the last call of the list.
  std::atomic<uint64_t> started{0};
};

// Generates and runs one sequence of up to `max_ops` calls from `src`. On a
// difference, returns the shrunk reproducer. `ops_done` counts calls run.
inline std::optional<std::string> run_sequence(Source& src, size_t max_ops, uint64_t& ops_done,
                                               Progress* progress = nullptr) {
  Generator gen(src);
  std::vector<Op> log;
  // Capped at 4096 so a large `max_ops` does not reserve all its memory up front.
  log.reserve(std::min<size_t>(max_ops, 4096));
  Runner run;
  log.push_back(gen.gen_new());
  for (size_t i = 0; i < max_ops && !src.exhausted(); ++i) {
    // Generated against the model after the previous call, so its choices reflect the current
    // state.
    if (i > 0) log.push_back(gen.next(run.model()));
    if (progress != nullptr) {
      // The pointer is stored before the count rises, so a watchdog that sees the new count finds
      // a list holding the call.
      progress->log.store(&log);
      progress->started.fetch_add(1);
    }
    std::string d = run.apply(log.back());
    ++ops_done;
    if (!d.empty()) {
      // Cleared before shrinking, since shrinking replays copies on other runners and `log` no
      // longer describes the call in progress.
      if (progress != nullptr) progress->log.store(nullptr);
      std::vector<Op> small = minimise(log);
      // Replayed again because the shrunk list may end on a different difference. If it no longer
      // fails, the original description is printed.
      auto f = replay(small);
      return reproducer(small, f ? f->what : d);
    }
  }
  // Cleared on a clean finish too, so no stale pointer is left for the watchdog.
  if (progress != nullptr) progress->log.store(nullptr);
  return std::nullopt;
}

}  // namespace zvdiff
