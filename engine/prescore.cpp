#include "prescore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "prefetch.h"
#include "score_kernel.h"
#include "tuning.h"

namespace zv {

// Defined by the per-instruction-set sources.
extern const PrescoreKernels kPrescoreAvx2Kernels;
extern const PrescoreKernels kPrescoreAvx2VnniKernels;
extern const PrescoreKernels kPrescoreAvx512VnniKernels;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Relative inflation of every norm computed in double: a sum of at most
// 2^17 rounded terms and a square root are off by less than 2^-35.
constexpr double kNormUp = 1.0 + 0x1p-30;

// The least float >= v (+inf beyond the float range).
float float_up(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, kInf);
  return f;
}

// Any code in [0, 255] is sound (the residual is measured from the code
// chosen); this one is the nearest but for rounding. For lo <= x <= the
// column's top, (x - lo) / step is in [0, 255] but for a few roundings, so
// the conversion never leaves [0, 256); branch-free, so it vectorises.
inline int code_of(float x, float lo, double inv_step) {
  const int c = static_cast<int>((static_cast<double>(x) - lo) * inv_step + 0.5);
  return c < 255 ? c : 255;
}

// Four lanes of doubles, floats and code bytes (GCC vectors: SSE2 pairs
// or one AVX register, the same arithmetic either way).
typedef double V4d __attribute__((vector_size(32)));
typedef float V4f __attribute__((vector_size(16)));
typedef uint8_t V4b __attribute__((vector_size(4)));

bool row_finite(const float* row, int32_t dim) {
  // Exponent bits all set: an infinity or a NaN. Branch-free, so it vectorises.
  uint32_t special = 0;
  for (int32_t j = 0; j < dim; ++j) {
    uint32_t b;
    std::memcpy(&b, row + j, 4);
    special |= static_cast<uint32_t>((b & 0x7f800000u) == 0x7f800000u);
  }
  return special == 0;
}

}  // namespace

void PrescoreCodes::release() {
  tiles_.release();
  lo_.release();
  step_.release();
  mid_.release();
  rows_ = 0;
  dim_ = groups_ = wide_ = 0;
}

int64_t PrescoreCodes::bytes() const {
  return tiles_.capacity() + 4 * (lo_.capacity() + step_.capacity() + mid_.capacity());
}

__attribute__((always_inline)) inline void PrescoreCodes::build_body(const float* rows, int64_t n,
                                                                      int32_t dim) {
  if (n <= 0 || dim <= 0 || dim > kPrescoreMaxDim) {
    release();
    return;
  }
  rows_ = n;
  dim_ = dim;
  groups_ = (dim + 3) / 4;
  const int64_t stride = dim;

  // Column ranges and means over the rows the codes can bound.
  OwnedArray<float> hi;
  OwnedArray<double> sum;
  lo_.reset(dim);
  step_.reset(dim);
  mid_.reset(dim);
  hi.reset(dim);
  sum.reset(dim);
  for (int32_t j = 0; j < dim; ++j) {
    lo_[j] = kInf;
    hi[j] = -kInf;
    sum[j] = 0.0;
  }
  int64_t finite_rows = 0;
  OwnedArray<uint8_t> finite;
  finite.reset(n);
  for (int64_t i = 0; i < n; ++i) {
    const float* row = rows + i * stride;
    finite[i] = row_finite(row, dim);
    if (!finite[i]) continue;
    ++finite_rows;
    float* lo = lo_.data();
    float* up = hi.data();
    double* total = sum.data();
    for (int32_t j = 0; j < dim; ++j) {
      const float x = row[j];
      lo[j] = x < lo[j] ? x : lo[j];
      up[j] = x > up[j] ? x : up[j];
      total[j] += x;
    }
  }
  wide_ = 0;
  for (int32_t j = 0; j < dim; ++j) {
    if (finite_rows == 0) {
      lo_[j] = step_[j] = 0.0f;
      continue;
    }
    step_[j] = float_up((static_cast<double>(hi[j]) - lo_[j]) / 255.0);
    if (step_[j] > step_[wide_]) wide_ = j;
  }
  // The widest column (an L2 column beside pixels, say) would dominate the
  // residual; it is kept whole instead.
  lo_[wide_] = step_[wide_] = 0.0f;
  // Per column: 1 / step (0 where every code is 0) and whether the column
  // has a residual.
  OwnedArray<double> inv;
  OwnedArray<double> coded;
  inv.reset(dim);
  coded.reset(dim);
  double lo2 = 0.0;
  for (int32_t j = 0; j < dim; ++j) {
    lo2 += static_cast<double>(lo_[j]) * lo_[j];
    inv[j] = step_[j] > 0.0f ? 1.0 / step_[j] : 0.0;
    coded[j] = j == wide_ ? 0.0 : 1.0;
    if (finite_rows == 0 || j == wide_) {
      mid_[j] = 0;
      continue;
    }
    const float mean = static_cast<float>(sum[j] / finite_rows);
    mid_[j] = code_of(std::clamp(mean, lo_[j], hi[j]), lo_[j], inv[j]);
  }
  const double lo_norm = std::sqrt(lo2) * kNormUp;

  tiles_.reset_bytes(tile_count() * tile_bytes(), 0);
  max_abs_wide_ = max_code_norm_ = max_resid_norm_ = 0.0f;
  max_row_norm_ = 0.0;
  OwnedArray<uint8_t> code;
  code.reset(int64_t{4} * groups_);
  for (int32_t j = dim; j < 4 * groups_; ++j) code[j] = 0;
  const float* lo = lo_.data();
  const float* step = step_.data();
  const int32_t* mid = mid_.data();
  for (int64_t i = 0; i < tile_count() * kPrescoreTileRows; ++i) {
    uint8_t* tile = tiles_.data() + (i / kPrescoreTileRows) * tile_bytes();
    const int r = static_cast<int>(i % kPrescoreTileRows);
    float extras[3] = {0.0f, kInf, kInf};  // v, K, E: padding and unbounded rows
    if (i < n && finite[i]) {
      const float* row = rows + i * stride;
      uint8_t* c = code.data();
      const double* inv_step = inv.data();
      for (int32_t j = 0; j < dim; ++j) c[j] = static_cast<uint8_t>(code_of(row[j], lo[j], inv_step[j]));
      // Sums of squares in four interleaved parts (the order of a sum of
      // non-negative terms does not change its error bound); the tail of
      // the row is padded with zero terms.
      // Lane k of the vectors below is part k: each lane's operations are
      // those of the scalar tail, so any instruction set gives the same bits.
      V4d e2v = {0, 0, 0, 0}, x2v = {0, 0, 0, 0};
      int64_t c2 = 0;
      int32_t j = 0;
      for (; j + 4 <= dim; j += 4) {
        V4f xf, lof, stf;
        V4b cb;
        V4d cod;
        std::memcpy(&xf, row + j, sizeof xf);
        std::memcpy(&lof, lo + j, sizeof lof);
        std::memcpy(&stf, step + j, sizeof stf);
        std::memcpy(&cb, c + j, sizeof cb);
        std::memcpy(&cod, coded.data() + j, sizeof cod);
        const V4d x = __builtin_convertvector(xf, V4d);
        // (x - lo) - step c: two roundings of 2^-53, covered below.
        const V4d e = ((x - __builtin_convertvector(lof, V4d)) -
                       __builtin_convertvector(stf, V4d) * __builtin_convertvector(cb, V4d)) *
                      cod;
        e2v += e * e;
        x2v += x * x;
      }
      double e2[4] = {e2v[0], e2v[1], e2v[2], e2v[3]};
      double x2[4] = {x2v[0], x2v[1], x2v[2], x2v[3]};
      for (int k = 0; j + k < dim; ++k) {
        const double x = row[j + k];
        const double e = ((x - lo[j + k]) - static_cast<double>(step[j + k]) * c[j + k]) * coded[j + k];
        e2[k] += e * e;
        x2[k] += x * x;
      }
      for (int32_t m = 0; m < dim; ++m) c2 += static_cast<int64_t>((c[m] - mid[m]) * (c[m] - mid[m]));
      for (int32_t g = 0; g < groups_; ++g) std::memcpy(tile + 64 * g + 4 * r, c + 4 * g, 4);
      const double x_norm = std::sqrt((x2[0] + x2[1]) + (x2[2] + x2[3])) * kNormUp;
      // |computed e - e| <= 2^-52 (|e| + |x| + |lo|) per column.
      const double e_norm =
          (std::sqrt((e2[0] + e2[1]) + (e2[2] + e2[3])) + 0x1p-51 * (x_norm + lo_norm)) * kNormUp;
      extras[0] = row[wide_];
      extras[1] = float_up(std::sqrt(static_cast<double>(c2)) * kNormUp);
      extras[2] = float_up(e_norm);
      max_abs_wide_ = std::max(max_abs_wide_, std::fabs(extras[0]));
      max_code_norm_ = std::max(max_code_norm_, extras[1]);
      max_resid_norm_ = std::max(max_resid_norm_, extras[2]);
      max_row_norm_ = std::max(max_row_norm_, x_norm);
    }
    uint8_t* ex = tile + int64_t{64} * groups_;
    for (int k = 0; k < 3; ++k)
      std::memcpy(ex + 4 * (k * kPrescoreTileRows + r), &extras[k], sizeof(float));
  }
}

// Compiled twice, the AVX2 copy chosen at run time: the same operations in
// the same order, so the same codes, at several times the speed.
void PrescoreCodes::build(const float* rows, int64_t n, int32_t dim) {
  static const bool avx2 = kernel_supported(KernelIsa::kAvx2);
  if (avx2) {
    build_avx2(rows, n, dim);
  } else {
    build_baseline(rows, n, dim);
  }
}

__attribute__((target("avx2"))) void PrescoreCodes::build_avx2(const float* rows, int64_t n,
                                                                 int32_t dim) {
  build_body(rows, n, dim);
}

void PrescoreCodes::build_baseline(const float* rows, int64_t n, int32_t dim) {
  build_body(rows, n, dim);
}


bool prepare_prescore_query(const PrescoreCodes& codes, const float* query, int8_t* u,
                            PrescoreQuery& out) {
  if (!codes.usable()) return false;
  const int32_t dim = codes.dim();
  const float* lo = codes.lo();
  const float* step = codes.step();
  const int32_t* mid = codes.mid();
  double max_w = 0.0;
  for (int32_t j = 0; j < dim; ++j) {
    if (!std::isfinite(query[j])) return false;
    // A float times a float is exact in double.
    max_w = std::max(max_w, std::fabs(static_cast<double>(query[j]) * step[j]));
  }
  const float t = max_w > 0.0 ? float_up(max_w / 127.0) : 0.0f;
  double d2 = 0.0, q2 = 0.0, rest2 = 0.0, sum_u = 0.0, c = 0.0, c_abs = 0.0;
  for (int32_t j = 0; j < dim; ++j) {
    const double q = query[j];
    const double w = q * step[j];
    double uj = t > 0.0f ? std::nearbyint(w / t) : 0.0;
    uj = std::clamp(uj, -127.0, 127.0);
    u[j] = static_cast<int8_t>(uj);
    const double d = w - static_cast<double>(t) * uj;  // t * uj exact: 24 + 7 bits
    d2 += d * d;
    q2 += q * q;
    if (j != codes.wide()) rest2 += q * q;
    sum_u += std::fabs(uj);
    const double a = q * lo[j];
    const double b = d * mid[j];
    c += a + b;
    c_abs += std::fabs(a) + std::fabs(b);
  }
  for (int32_t j = dim; j < 4 * codes.groups(); ++j) u[j] = 0;

  const float alpha = float_up(std::sqrt(d2) * kNormUp);
  const float beta = float_up(std::sqrt(rest2) * kNormUp);
  const double q_norm = std::sqrt(q2) * kNormUp;
  // gamma_dim <= 1.004 dim 2^-24 for dim <= 2^16.
  const double gamma = 1.01 * dim * 0x1p-24;
  const double chain = gamma * q_norm * codes.max_row_norm() * kNormUp + dim * 0x1p-149;
  const double p0 = c + (c_abs * 0x1p-34 + chain) * kNormUp;
  const float q_wide = query[codes.wide()];
  const double mag = static_cast<double>(t) * 255.0 * sum_u +
                     std::fabs(static_cast<double>(q_wide)) * codes.max_abs_wide() +
                     static_cast<double>(alpha) * codes.max_code_norm() +
                     static_cast<double>(beta) * codes.max_resid_norm() + std::fabs(p0);
  if (!(mag < 0x1p100)) return false;
  out.u = u;
  out.t = t;
  out.q_wide = q_wide;
  out.alpha = alpha;
  out.beta = beta;
  out.offset = float_up(p0 + (mag * 0x1p-20 + 0x1p-140));
  return true;
}

namespace {

int64_t portable_survivors(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count,
                           int32_t groups, const PrescoreQuery& q, float theta, int32_t* out,
                           float* bounds) {
  int64_t m = 0;
  for (int64_t t = 0; t < tile_count; ++t) {
    const uint8_t* tile = tiles + t * tile_bytes;
    const uint8_t* ex = tile + int64_t{64} * groups;
    for (int r = 0; r < kPrescoreTileRows; ++r) {
      int32_t dot = 0;
      for (int32_t g = 0; g < groups; ++g)
        for (int k = 0; k < 4; ++k) dot += tile[64 * g + 4 * r + k] * q.u[4 * g + k];
      float e[3];
      for (int k = 0; k < 3; ++k) std::memcpy(&e[k], ex + 4 * (k * kPrescoreTileRows + r), 4);
      const float ub = prescore_bound(dot, e[0], e[1], e[2], q);
      if (bounds != nullptr) bounds[t * kPrescoreTileRows + r] = ub;
      if (!(ub <= theta)) out[m++] = static_cast<int32_t>(t * kPrescoreTileRows + r);
    }
  }
  return m;
}

// Every bound computed: the floor only saves work, never changes a mask.
void portable_survivors_multi(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count,
                              int32_t groups, const int32_t* u, int32_t nq,
                              const PrescoreQuery* qs, const float* theta, const int32_t*,
                              uint32_t* masks, float* bounds) {
  for (int64_t t = 0; t < tile_count; ++t) {
    const uint8_t* tile = tiles + t * tile_bytes;
    const uint8_t* ex = tile + int64_t{64} * groups;
    for (int32_t q = 0; q < nq; ++q) {
      uint32_t mask = 0;
      for (int r = 0; r < kPrescoreTileRows; ++r) {
        int32_t dot = 0;
        for (int32_t g = 0; g < groups; ++g) {
          int8_t w[4];
          std::memcpy(w, u + int64_t{g} * nq + q, 4);
          for (int k = 0; k < 4; ++k) dot += tile[64 * g + 4 * r + k] * w[k];
        }
        float e[3];
        for (int k = 0; k < 3; ++k) std::memcpy(&e[k], ex + 4 * (k * kPrescoreTileRows + r), 4);
        const float ub = prescore_bound(dot, e[0], e[1], e[2], qs[q]);
        if (bounds != nullptr) bounds[(t * nq + q) * kPrescoreTileRows + r] = ub;
        if (!(ub <= theta[q])) mask |= uint32_t{1} << r;
      }
      masks[t * nq + q] = mask;
    }
  }
}

constexpr PrescoreKernels kPrescorePortableKernels{"portable", portable_survivors,
                                                   portable_survivors_multi};

const PrescoreKernels& choose() {
  if (prescore_supported(PrescoreIsa::kAvx512Vnni)) return kPrescoreAvx512VnniKernels;
  if (prescore_supported(PrescoreIsa::kAvx2Vnni)) return kPrescoreAvx2VnniKernels;
  if (prescore_supported(PrescoreIsa::kAvx2)) return kPrescoreAvx2Kernels;
  return kPrescorePortableKernels;
}

}  // namespace

int32_t prescore_dot_floor(const PrescoreCodes& codes, const PrescoreQuery& q, float theta) {
  const float v = q.q_wide >= 0.0f ? codes.max_abs_wide() : -codes.max_abs_wide();
  const float k = codes.max_code_norm(), e = codes.max_resid_norm();
  // |dot| <= 255 * 127 * 4 * groups < 2^31 (dim <= kPrescoreMaxDim).
  const int64_t reach = int64_t{255} * 127 * 4 * codes.groups();
  // Invariant: lo keeps the bound <= theta (or is below every dot), hi not.
  int64_t lo = -reach - 1, hi = reach + 1;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (prescore_bound(static_cast<int32_t>(mid), v, k, e, q) <= theta) lo = mid;
    else hi = mid;
  }
  return static_cast<int32_t>(lo);
}

bool prescore_supported(PrescoreIsa isa) {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  switch (isa) {
    case PrescoreIsa::kPortable:
      return true;
    case PrescoreIsa::kAvx2:
      return avx2;
    case PrescoreIsa::kAvx2Vnni:
      return avx2 && __builtin_cpu_supports("avxvnni");
    case PrescoreIsa::kAvx512Vnni:
      return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  }
  return false;
}

const PrescoreKernels& prescore_kernels_for(PrescoreIsa isa) {
  switch (isa) {
    case PrescoreIsa::kAvx2:
      return kPrescoreAvx2Kernels;
    case PrescoreIsa::kAvx2Vnni:
      return kPrescoreAvx2VnniKernels;
    case PrescoreIsa::kAvx512Vnni:
      return kPrescoreAvx512VnniKernels;
    default:
      return kPrescorePortableKernels;
  }
}

const PrescoreKernels& active_prescore_kernels() {
  static const PrescoreKernels& chosen = choose();
  return chosen;
}

void offer_rows_prescored(const float* rows, const int64_t* ids, const PrescoreCodes& codes,
                          int64_t first, int64_t count, const float* query, TopK& topk,
                          const PrescoreKernels& kernels) {
  if (count <= 0) return;
  int8_t stack_u[kPrescoreStackQueryBytes];
  int8_t* u = stack_u;
  const int64_t u_bytes = int64_t{4} * codes.groups();
  if (u_bytes > kPrescoreStackQueryBytes) u = alloc_array<int8_t>(u_bytes);
  PrescoreQuery pq;
  if (prepare_prescore_query(codes, query, u, pq)) {
    offer_rows_prescored(rows, ids + first, codes, first, count, query, pq, topk, kernels);
  } else {
    offer_rows(rows + first * codes.dim(), ids + first, count, query, codes.dim(), topk);
  }
  if (u != stack_u) free_bytes(u);
}

namespace {

// Requests the first kPrefetchLeadBytes of the codes of tiles [tile, end).
void prefetch_codes(const PrescoreCodes& codes, int64_t tile, int64_t end) {
  if (tile >= end) return;
  const char* p = reinterpret_cast<const char*>(codes.tiles() + tile * codes.tile_bytes());
  const int64_t bytes = std::min(kPrefetchLeadBytes, (end - tile) * codes.tile_bytes());
  for (int64_t l = 0; l < bytes; l += 64) prefetch_line(p + l);
}

constexpr int64_t kSampleRows = kPrescoreSampleTiles * kPrescoreTileRows;
// At most this many rows are sampled.
constexpr int64_t kSampleTop = kSampleRows / kPrescoreSampleShare;

// A bar for a scan that starts with slots still open, from the rows of its
// first tiles: the least exact score among the m rows with the highest
// bounds (m the slot count), stepped down one float, or -inf where that
// proves nothing. Every row of the sample is offered by the scan (in range,
// its bit set), so m offered rows score at least that least score, and a
// row whose bound is below it ranks below all m: it is not in the final
// result, which is the top m of the offered rows by score and then offer
// order, whatever else is skipped. A row cut this way may well have held a
// slot for a while in the plain scan; only the final slots are the same.
// The bounds of the sample's tiles, kSampleRows at most, go to `bounds`
// and their count of tiles to `tiles` (0 when no sample was taken).
float sample_bar(const float* rows, const PrescoreCodes& codes, int64_t lo, int64_t hi,
                 int64_t tile, const float* query, const PrescoreQuery& pq, int32_t m,
                 const PrescoreKernels& kernels, const uint64_t* bits, int64_t bit0,
                 float* bounds, int64_t& tiles) {
  constexpr int64_t kRows = kSampleRows;
  const int64_t base = tile * kPrescoreTileRows;
  hi = std::min(hi, base + kRows);
  tiles = 0;
  // Scoring the sample must stay a small part of scanning it.
  if (int64_t{m} * kPrescoreSampleShare > hi - lo) return -kInf;
  tiles = (hi - base + kPrescoreTileRows - 1) / kPrescoreTileRows;
  int32_t found[kRows];
  kernels.survivors(codes.tiles() + tile * codes.tile_bytes(), codes.tile_bytes(), tiles,
                    codes.groups(), pq, kInf, found, bounds);
  // The m rows with the highest bounds, kept sorted by insertion (few
  // enter: the m-th highest bound soon turns most rows away). Rows the codes
  // cannot bound (a NaN bound) rank last: their scores are likely NaN too.
  float top_ub[kSampleTop];
  int32_t top_row[kSampleTop];
  int32_t held = 0;
  for (int64_t r = lo; r < hi; ++r) {
    if (bits != nullptr) {
      const int64_t b = bit0 + r;
      if (!((bits[b >> 6] >> (b & 63)) & 1u)) continue;
    }
    float ub = bounds[r - base];
    ub = ub == ub ? ub : -kInf;
    if (held == m && !(ub > top_ub[m - 1])) continue;
    int32_t j = held < m ? held++ : m - 1;
    for (; j > 0 && ub > top_ub[j - 1]; --j) {
      top_ub[j] = top_ub[j - 1];
      top_row[j] = top_row[j - 1];
    }
    top_ub[j] = ub;
    top_row[j] = static_cast<int32_t>(r - base);
  }
  if (held < m) return -kInf;
  const float* picked[kSampleTop];
  float scores[kSampleTop];
  for (int32_t i = 0; i < m; ++i) picked[i] = rows + (base + top_row[i]) * codes.dim();
  active_kernels().score_gather(picked, m, query, codes.dim(), scores);
  float least = kInf;
  for (int32_t i = 0; i < m; ++i) {
    // A row scoring NaN, or at or below the empty score, takes no slot.
    if (!(scores[i] > kEmptyScore)) return -kInf;
    least = scores[i] < least ? scores[i] : least;
  }
  return std::nextafter(least, -kInf);
}

}  // namespace

void offer_rows_prescored(const float* rows, const int64_t* ids, const PrescoreCodes& codes,
                          int64_t first, int64_t count, const float* query,
                          const PrescoreQuery& pq, TopK& topk, const PrescoreKernels& kernels,
                          const uint64_t* bits, int64_t first_bit) {
  if (count <= 0) return;
  const int32_t dim = codes.dim();
  const ScoreKernels& exact = active_kernels();
  constexpr int64_t kRows = kPrescoreChunkTiles * kPrescoreTileRows;
  int32_t found[kRows];
  const float* picked[kRows];
  int64_t picked_ids[kRows];
  float scores[kRows];
  const int64_t end = first + count;
  // Row r's mask bit is bit0 + r; its id is ids[r - first].
  const int64_t bit0 = first_bit - first;
  // Tiles are aligned to the block; a range may start and end inside one.
  int64_t tile = first / kPrescoreTileRows;
  const int64_t tile_end = (end + kPrescoreTileRows - 1) / kPrescoreTileRows;
  prefetch_codes(codes, tile, tile_end);
  // Open slots would let every row of the first chunks through (the first
  // list an IVF search probes, say, would be read whole): such a scan
  // takes a bar from a sample. The sample's bounds then serve its tiles'
  // chunks in place of the kernel: the same values against the same test.
  float sampled[kSampleRows];
  int64_t sampled_tiles = 0;
  const int64_t sampled_from = tile;
  const float bar = topk.threshold() == kEmptyScore
                        ? sample_bar(rows, codes, first, end, tile, query, pq, topk.slots(),
                                     kernels, bits, bit0, sampled, sampled_tiles)
                        : -kInf;
  // Chunks where nearly every row survives (data where nothing can be
  // skipped) send the chunks after them to the
  // plain scan, for a span that doubles while it keeps happening.
  int64_t backoff = kPrescoreBackoffChunks;
  while (tile < tile_end) {
    const int64_t tiles = std::min<int64_t>(kPrescoreChunkTiles, tile_end - tile);
    const int64_t lo = std::max(first, tile * kPrescoreTileRows);
    const int64_t hi = std::min(end, (tile + tiles) * kPrescoreTileRows);
    // The kernel prefetches within its tiles only: the head of the next
    // chunk is requested here, so no chunk starts on a cold stream.
    prefetch_codes(codes, tile + tiles, tile_end);
    const float theta = std::max(topk.threshold(), bar);
    int64_t n = 0;
    if (tile + tiles <= sampled_from + sampled_tiles) {
      const float* ub = sampled + (tile - sampled_from) * kPrescoreTileRows;
      for (int32_t i = 0; i < tiles * kPrescoreTileRows; ++i)
        if (!(ub[i] <= theta)) found[n++] = i;
    } else {
      n = kernels.survivors(codes.tiles() + tile * codes.tile_bytes(), codes.tile_bytes(), tiles,
                            codes.groups(), pq, theta, found, nullptr);
    }
    int64_t m = 0, kept = 0;
    const int64_t base = tile * kPrescoreTileRows;
    for (int64_t s = 0; s < n; ++s) {
      const int64_t r = base + found[s];
      if (r < lo || r >= hi) continue;
      ++kept;
      if (bits != nullptr) {
        const int64_t b = bit0 + r;
        if (!((bits[b >> 6] >> (b & 63)) & 1u)) continue;
      }
      picked[m] = rows + r * dim;
      picked_ids[m] = ids[r - first];
      ++m;
    }
    tile += tiles;
    if (m == hi - lo) {
      exact.score_block_ahead(rows + lo * dim, m, end - hi, query, dim, scores);
      topk.offer_batch(scores, ids + (lo - first), m);
    } else if (m > 0) {
      exact.score_gather(picked, m, query, dim, scores);
      topk.offer_batch(scores, picked_ids, m);
    }
    // While the slots fill, every row survives whatever the data.
    if (theta == kEmptyScore || kept * kPrescoreBackoffDen <= (hi - lo) * kPrescoreBackoffNum) {
      backoff = kPrescoreBackoffChunks;
      continue;
    }
    const int64_t skip_end = std::min(tile_end, tile + backoff * kPrescoreChunkTiles);
    backoff = std::min(2 * backoff, kPrescoreBackoffMaxChunks);
    if (skip_end <= tile) continue;
    const int64_t from = std::max(first, tile * kPrescoreTileRows);
    const int64_t to = std::min(end, skip_end * kPrescoreTileRows);
    offer_rows(rows + from * dim, ids + (from - first), to - from, query, dim, topk, bits,
               bits != nullptr ? bit0 + from : 0, end - to);
    tile = skip_end;
  }
}

void score_best_rows(const float* rows, const PrescoreCodes& codes, int32_t m, const float* query,
                     const PrescoreKernels& kernels, float* out) {
  const int64_t n = codes.rows();
  const int32_t dim = codes.dim();
  const ScoreKernels& exact = active_kernels();
  if (n <= 0) return;
  int8_t stack_u[kPrescoreStackQueryBytes];
  int8_t* u = stack_u;
  const int64_t u_bytes = int64_t{4} * codes.groups();
  if (u_bytes > kPrescoreStackQueryBytes) u = alloc_array<int8_t>(u_bytes);
  PrescoreQuery pq;
  // Every row scored exactly where the codes cannot help.
  constexpr int64_t kRows = kSampleRows;
  constexpr int64_t kTop = kSampleTop;
  if (m <= 0 || m * kPrescoreSampleShare > std::min(n, kRows) ||
      !prepare_prescore_query(codes, query, u, pq)) {
    exact.score_block(rows, n, query, dim, out);
    if (u != stack_u) free_bytes(u);
    return;
  }
  // The bounds, then the m rows bounded highest (ties: the earlier row).
  int32_t found[kRows];
  float bounds[kRows];
  int32_t top_row[kTop];
  float top_ub[kTop];
  int32_t held = 0;
  for (int64_t first = 0; first < n; first += kRows) {
    const int64_t c = std::min(kRows, n - first);
    const int64_t tile = first / kPrescoreTileRows;
    kernels.survivors(codes.tiles() + tile * codes.tile_bytes(), codes.tile_bytes(),
                      (c + kPrescoreTileRows - 1) / kPrescoreTileRows, codes.groups(), pq, kInf,
                      found, bounds);
    for (int64_t i = 0; i < c; ++i) {
      // Rows the codes cannot bound (NaN) rank last here, and are kept below.
      out[first + i] = bounds[i];
      const float ub = bounds[i] == bounds[i] ? bounds[i] : -kInf;
      if (held == m && !(ub > top_ub[m - 1])) continue;
      int32_t j = held < m ? held++ : m - 1;
      for (; j > 0 && ub > top_ub[j - 1]; --j) {
        top_ub[j] = top_ub[j - 1];
        top_row[j] = top_row[j - 1];
      }
      top_ub[j] = ub;
      top_row[j] = static_cast<int32_t>(first + i);
    }
  }
  if (u != stack_u) free_bytes(u);
  const float* picked[kTop];
  float scores[kTop];
  for (int32_t i = 0; i < m; ++i) picked[i] = rows + int64_t{top_row[i]} * dim;
  exact.score_gather(picked, m, query, dim, scores);
  float least = kInf;
  for (int32_t i = 0; i < m; ++i) {
    if (!(scores[i] > kEmptyScore)) {
      exact.score_block(rows, n, query, dim, out);
      return;
    }
    least = scores[i] < least ? scores[i] : least;
  }
  // m rows score at least `least`: a row bounded below it ranks below all
  // of them (a NaN bound is never below it).
  const float bar = std::nextafter(least, -kInf);
  int64_t at[kTop];
  int64_t pending = 0;
  auto score_pending = [&] {
    exact.score_gather(picked, pending, query, dim, scores);
    for (int64_t i = 0; i < pending; ++i) out[at[i]] = scores[i];
    pending = 0;
  };
  for (int64_t i = 0; i < n; ++i) {
    if (out[i] <= bar) {
      out[i] = -kInf;
      continue;
    }
    picked[pending] = rows + i * dim;
    at[pending++] = i;
    if (pending == kTop) score_pending();
  }
  if (pending > 0) score_pending();
}

void offer_rows(const float* rows, const int64_t* ids, int64_t n, const float* query,
                int32_t dim, TopK& topk, const uint64_t* bits, int64_t first_bit, int64_t ahead) {
  const ScoreKernels& kernels = active_kernels();
  const int64_t stride = dim > 0 ? dim : 0;
  float scores[kScanBatch];
  for (int64_t done = 0; done < n; done += kScanBatch) {
    const int64_t c = std::min(kScanBatch, n - done);
    // The rest of the scan lets the kernel prefetch across batch ends.
    kernels.score_block_ahead(rows + done * stride, c, n - done - c + ahead, query, dim, scores);
    if (bits == nullptr) {
      topk.offer_batch(scores, ids + done, c);
      continue;
    }
    float t = topk.threshold();
    for (int64_t i = 0; i < c; ++i) {
      const int64_t b = first_bit + done + i;
      if (scores[i] > t && ((bits[b >> 6] >> (b & 63)) & 1u) != 0) {
        topk.offer(scores[i], ids[done + i]);
        t = topk.threshold();
      }
    }
  }
}

}  // namespace zv
