#include "prescore.h"

#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "prefetch.h"
#include "score_kernel.h"
#include "tuning.h"

namespace zv {

// Defined by the per-instruction-set sources.
extern const PrescoreKernels kPrescoreAvx2Kernels;
extern const PrescoreKernels kPrescoreAvx2VnniKernels;
extern const PrescoreKernels kPrescoreAvx512VnniKernels;
extern const PrescoreKernels kPrescoreAvx512AmxKernels;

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

// Keeps the m highest bounds seen, best first, ties to the earlier row
// (held of them so far); a NaN bound ranks last.
void hold_best(float ub, int32_t row, int32_t m, int32_t& held, float* top_ub,
               int32_t* top_row) {
  ub = ub == ub ? ub : -kInf;
  if (held == m && !(ub > top_ub[m - 1])) return;
  int32_t j = held < m ? held++ : m - 1;
  for (; j > 0 && ub > top_ub[j - 1]; --j) {
    top_ub[j] = top_ub[j - 1];
    top_row[j] = top_row[j - 1];
  }
  top_ub[j] = ub;
  top_row[j] = row;
}

// Whether x is a host's L2 column, -|rest of the row|^2 / 2, given the
// row's sum of squares: to a relative 2^-9 (it may have been summed in
// float, in any order), and an absolute 2^-140 for subnormal rows.
bool holds_l2(float x, double squares) {
  const double rest = squares - static_cast<double>(x) * x;
  return std::fabs(x + 0.5 * rest) <= 0x1p-10 * rest + 0x1p-140;
}

// In double, in lanes (the order does not matter to holds_l2).
double sum_squares(const float* row, int32_t dim) {
  double lane[8] = {};
  int32_t j = 0;
  for (; j + 8 <= dim; j += 8)
    for (int l = 0; l < 8; ++l) lane[l] += static_cast<double>(row[j + l]) * row[j + l];
  for (; j < dim; ++j) lane[0] += static_cast<double>(row[j]) * row[j];
  return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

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

// The portable encoder's 16 lanes, one float each.
struct PortableEncode {
  struct F {
    float v[16];
  };
  struct I {
    int32_t v[16];
  };
  template <class Op>
  static F map(Op op) {
    F r;
    for (int l = 0; l < 16; ++l) r.v[l] = op(l);
    return r;
  }
  static F load(const float* p) { return map([&](int l) { return p[l]; }); }
  static void store(float* p, const F& a) { std::memcpy(p, a.v, sizeof a.v); }
  static F set1(float x) { return map([&](int) { return x; }); }
  static F add(const F& a, const F& b) { return map([&](int l) { return a.v[l] + b.v[l]; }); }
  static F sub(const F& a, const F& b) { return map([&](int l) { return a.v[l] - b.v[l]; }); }
  static F mul(const F& a, const F& b) { return map([&](int l) { return a.v[l] * b.v[l]; }); }
  static F fma(const F& a, const F& b, const F& c) {
    return map([&](int l) { return std::fma(a.v[l], b.v[l], c.v[l]); });
  }
  static F sqrt(const F& a) { return map([&](int l) { return std::sqrt(a.v[l]); }); }
  static F max(const F& a, const F& b) {
    return map([&](int l) { return a.v[l] > b.v[l] ? a.v[l] : b.v[l]; });
  }
  static F min(const F& a, const F& b) {
    return map([&](int l) { return a.v[l] < b.v[l] ? a.v[l] : b.v[l]; });
  }
  // Lanes hold 0 .. 255 here (clamped first).
  static I round(const F& a) {
    I r;
    for (int l = 0; l < 16; ++l) r.v[l] = static_cast<int32_t>(std::nearbyint(a.v[l]));
    return r;
  }
  static F to_float(const I& a) { return map([&](int l) { return static_cast<float>(a.v[l]); }); }
  static void bytes(const I& a, uint8_t* p) {
    for (int l = 0; l < 16; ++l) p[l] = static_cast<uint8_t>(a.v[l]);
  }
  static float tree(const F& a) {
    float r[8];
    for (int l = 0; l < 8; ++l) r[l] = a.v[l] + a.v[l + 8];
    for (int l = 0; l < 4; ++l) r[l] = r[l] + r[l + 4];
    for (int l = 0; l < 2; ++l) r[l] = r[l] + r[l + 2];
    return r[0] + r[1];
  }
  static F select(const F& test, const F& a, const F& b) {
    return map([&](int l) { return test.v[l] < kInf ? a.v[l] : b.v[l]; });
  }
  static void copy_lines(float* dst, const float* src, int64_t lines, bool) {
    std::memcpy(dst, src, static_cast<std::size_t>(lines) * 64);
  }
  static void prefetch(const void* p) { __builtin_prefetch(p); }
  static void fence() {}
  static void put(float* p, const F& a, bool) { store(p, a); }
  static void transpose(const uint8_t* rows, int64_t stride, int32_t groups, uint8_t* tile,
                        bool) {
    for (int32_t g = 0; g < groups; ++g)
      for (int r = 0; r < kPrescoreTileRows; ++r)
        std::memcpy(tile + 64 * g + 4 * r, rows + r * stride + 4 * g, 4);
  }
};

}  // namespace
}  // namespace zv

#define ZV_KERNEL
#define ZV_KERNEL_INLINE __attribute__((always_inline)) inline
#include "prescore_encode_body.h"
#undef ZV_KERNEL_INLINE
#undef ZV_KERNEL

namespace zv {
namespace {

// gamma_n = n u / (1 - n u), u = 2^-24, rounded up.
double gamma_up(double n) { return n * 0x1p-24 / (1.0 - n * 0x1p-24) * kNormUp; }

}  // namespace

void PrescoreCodes::release() {
  tiles_.release();
  lo_.release();
  step_.release();
  mid_.release();
  table_.release();
  scratch_.release();
  rows_ = 0;
  dim_ = groups_ = wide_ = 0;
}

int64_t PrescoreCodes::bytes() const {
  return tiles_.capacity() +
         4 * (lo_.capacity() + step_.capacity() + mid_.capacity() + table_.capacity());
}

bool PrescoreCodes::begin(const float* rows, int64_t n, int32_t dim,
                          const PrescoreKernels* encoder, int64_t sample_rows) {
  if (n <= 0 || dim <= 0 || dim > kPrescoreMaxDim) {
    release();
    return false;
  }
  encoder_ = encoder != nullptr ? encoder : &active_prescore_kernels();
  rows_ = n;
  dim_ = dim;
  groups_ = (dim + 3) / 4;
  const int32_t vectors = (dim + 15) / 16;
  const int64_t stride = dim;

  // Column ranges and means over sampled rows the codes can bound.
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
  const int64_t samples = std::clamp<int64_t>(sample_rows, 1, n);
  // Spread evenly, first and last row included.
  auto sampled = [&](int64_t k) { return samples > 1 ? k * (n - 1) / (samples - 1) : 0; };
  // Sampled rows lie far apart, each behind a cache and a TLB miss: they
  // are asked for as far ahead as the encoder asks for its rows.
  const int64_t ahead = (kPrescoreEncodeAheadBytes + 4 * stride - 1) / (4 * stride);
  for (int64_t k = 0; k < ahead && k < samples; ++k)
    for (int32_t l = 0; l < dim; l += 16) prefetch_line(rows + sampled(k) * stride + l);
  int64_t finite_rows = 0;
  float* __restrict lo = lo_.data();
  float* __restrict up = hi.data();
  double* __restrict total = sum.data();
  // Columns that hold -|rest of the row|^2 / 2 in every sampled row so far.
  OwnedArray<int32_t> l2;
  l2.reset(dim);
  int32_t l2_count = 0;
  for (int64_t k = 0; k < samples; ++k) {
    if (k + ahead < samples) {
      const float* next = rows + sampled(k + ahead) * stride;
      for (int32_t l = 0; l < dim; l += 16) prefetch_line(next + l);
    }
    const float* __restrict row = rows + sampled(k) * stride;
    if (!row_finite(row, dim)) continue;
    for (int32_t j = 0; j < dim; ++j) {
      const float x = row[j];
      lo[j] = x < lo[j] ? x : lo[j];
      up[j] = x > up[j] ? x : up[j];
      total[j] += x;
    }
    const bool first = ++finite_rows == 1;
    if (!first && l2_count == 0) continue;
    const double squares = sum_squares(row, dim);
    int32_t kept = 0;
    for (int32_t c = 0; c < (first ? dim : l2_count); ++c) {
      const int32_t j = first ? c : l2[c];
      if (holds_l2(row[j], squares)) l2[kept++] = j;
    }
    l2_count = kept;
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
  // residual; it is kept whole instead. A host's L2 column is kept whatever
  // its width (prescore.h says why), unless it is constant.
  int32_t kept_l2 = -1;
  for (int32_t c = 0; c < l2_count; ++c)
    if (step_[l2[c]] > 0.0f && (kept_l2 < 0 || step_[l2[c]] > step_[kept_l2])) kept_l2 = l2[c];
  if (kept_l2 >= 0) wide_ = kept_l2;
  lo_[wide_] = step_[wide_] = 0.0f;

  // The encoders' table, zero past dim: lo, 1 / step, -step, mid, keep.
  const int64_t width = int64_t{16} * vectors;
  table_.reset_bytes(4 * width + 16, 0);
  float* t_lo = table_.data();
  float* t_inv = t_lo + width;
  float* t_neg = t_inv + width;
  float* t_mid = t_neg + width;
  float* t_keep = t_mid + width;
  double lo2 = 0.0;
  for (int32_t j = 0; j < dim; ++j) {
    lo2 += static_cast<double>(lo_[j]) * lo_[j];
    const float inv = step_[j] > 0.0f ? static_cast<float>(1.0 / step_[j]) : 0.0f;
    if (finite_rows == 0 || j == wide_) {
      mid_[j] = 0;
    } else {
      // The code of the mean, as the encoders would give it but for rounding.
      const double mean = std::clamp(sum[j] / finite_rows, double{lo_[j]}, double{hi[j]});
      const double c = std::nearbyint((mean - lo_[j]) * inv);
      mid_[j] = static_cast<int32_t>(std::clamp(c, 0.0, 255.0));
    }
    t_lo[j] = lo_[j];
    t_inv[j] = inv;
    t_neg[j] = -step_[j];
    t_mid[j] = static_cast<float>(mid_[j]);
  }
  for (int l = 0; l < 16; ++l) t_keep[l] = l == wide_ % 16 ? 0.0f : 1.0f;
  lo_norm_ = std::sqrt(lo2) * kNormUp;

  scratch_.reset(kPrescoreTileRows * width);
  enc_.dim = dim;
  enc_.groups = groups_;
  enc_.vectors = vectors;
  enc_.wide = wide_;
  enc_.lo = t_lo;
  enc_.inv_step = t_inv;
  enc_.neg_step = t_neg;
  enc_.mid = t_mid;
  enc_.keep = t_keep;
  enc_.scratch = scratch_.data();
  enc_.ahead = (kPrescoreEncodeAheadBytes + 4 * stride - 1) / (4 * stride);
  // g >= (1 - gamma_m)^-1/2 (1 - u)^-3, m = dim + 4.
  const double m = dim + 4.0;
  enc_.g = float_up(1.0 / (std::sqrt(1.0 - gamma_up(m)) * std::pow(1.0 - 0x1p-24, 3)) * kNormUp);
  stats_ = PrescoreEncodeStats{};
  // Every byte is written by the encoders. A large fresh block is faulted
  // in at once, as the base's copy does (Base::load).
  const int64_t bytes = tile_count() * tile_bytes();
  if (!tiles_.reset(bytes + kPrescoreTileSlackBytes) && bytes >= kStreamCopyMinBytes)
    prefault_for_write(tiles_.data(), static_cast<std::size_t>(bytes));
  std::memset(tiles_.data() + bytes, 0, kPrescoreTileSlackBytes);
  return true;
}

void PrescoreCodes::copy_rows(float* dst, const float* src, int64_t n, bool stream) {
  encoder_->encode(src, n, enc_, tiles_.data(), tile_bytes(), stats_, dst, stream);
}

void PrescoreCodes::finish() {
  const double dim = dim_;
  const double gam = gamma_up(dim + 4.0);
  const double h = std::sqrt((dim + 16.0) * 0x1p-149 / (1.0 - gam)) * kNormUp;
  const double u = 0x1p-24;
  max_row_norm_ = (static_cast<double>(stats_.max_row_root) * enc_.g + h) * kNormUp;
  resid_slack_ = (h + u * (1.0 + u) * (max_row_norm_ + lo_norm_) + std::sqrt(dim) * 0x1p-150) /
                 (1.0 - u) * kNormUp;
  // Only the tiles are read from here on, and the table by gather().
  scratch_.release();
}

void PrescoreCodes::build(const float* rows, int64_t n, int32_t dim,
                          const PrescoreKernels* encoder, int64_t samples) {
  if (!begin(rows, n, dim, encoder, samples)) return;
  encoder_->encode(rows, n, enc_, tiles_.data(), tile_bytes(), stats_, nullptr, false);
  finish();
}

void PrescoreCodes::gather(const PrescoreCodes& from, const float* vectors, const int64_t* rows,
                           int64_t n) {
  if (!from.usable() || from.table_.size() == 0 || n <= 0) {
    release();
    return;
  }
  rows_ = n;
  dim_ = from.dim_;
  groups_ = from.groups_;
  wide_ = from.wide_;
  lo_.refill(from.lo_.data(), from.lo_.size());
  step_.refill(from.step_.data(), from.step_.size());
  mid_.refill(from.mid_.data(), from.mid_.size());
  table_.release();
  stats_ = from.stats_;
  encoder_ = from.encoder_;
  lo_norm_ = from.lo_norm_;
  max_row_norm_ = from.max_row_norm_;
  resid_slack_ = from.resid_slack_;
  const int64_t tb = tile_bytes(), bytes = tile_count() * tb;
  if (!tiles_.reset(bytes + kPrescoreTileSlackBytes) && bytes >= kStreamCopyMinBytes)
    prefault_for_write(tiles_.data(), static_cast<std::size_t>(bytes));
  std::memset(tiles_.data() + bytes, 0, kPrescoreTileSlackBytes);
  // The rows are copied a chunk at a time into a block that stays in the
  // caches and encoded from there with `from`'s table: the same bytes as
  // `from`'s, from a quarter of the lines its tiles would take to copy (a
  // row's codes lie on one line per 4 columns). The rows of the next chunk
  // are requested while one is copied.
  const int64_t d = dim_, chunk = kGatherChunkRows;
  PrescoreEncoding enc = from.enc_;
  scratch_.reset(kPrescoreTileRows * int64_t{16} * enc.vectors);
  enc.scratch = scratch_.data();
  OwnedArray<float> block;
  block.reset(chunk * d);
  PrescoreEncodeStats unused;
  auto row_at = [&](int64_t i) { return rows[i] >= 0 ? vectors + rows[i] * d : nullptr; };
  for (int64_t i = 0; i < std::min(n, chunk); ++i)
    if (const float* r = row_at(i)) request_row(r, 4 * d, kFeedPrefetchLines);
  for (int64_t first = 0; first < n; first += chunk) {
    const int64_t count = std::min(chunk, n - first);
    for (int64_t i = first; i < first + count; ++i) {
      if (i + chunk < n) {
        if (const float* r = row_at(i + chunk)) request_row(r, 4 * d, kFeedPrefetchLines);
      }
      const float* r = row_at(i);
      float* to = block.data() + (i - first) * d;
      if (r != nullptr) std::memcpy(to, r, static_cast<std::size_t>(d) * sizeof(float));
      else std::memset(to, 0, static_cast<std::size_t>(d) * sizeof(float));
    }
    uint8_t* tiles = tiles_.data() + first / kPrescoreTileRows * tb;
    encoder_->encode(block.data(), count, enc, tiles, tb, unused, nullptr, false);
    // A position without a row is padding.
    for (int64_t i = first; i < first + count; ++i) {
      if (rows[i] >= 0) continue;
      uint8_t* tile = tiles_.data() + i / kPrescoreTileRows * tb;
      const int64_t lane = i % kPrescoreTileRows;
      for (int64_t g = 0; g < groups_; ++g) std::memset(tile + 64 * g + 4 * lane, 0, 4);
      float* ex = reinterpret_cast<float*>(tile + 64 * groups_);
      ex[lane] = 0.0f;
      ex[kPrescoreTileRows + lane] = ex[2 * kPrescoreTileRows + lane] = kInf;
    }
  }
  scratch_.release();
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
  double d2 = 0.0, rest2 = 0.0, sum_u = 0.0, c = 0.0, c_abs = 0.0;
  for (int32_t j = 0; j < dim; ++j) {
    const double q = query[j];
    const double w = q * step[j];
    double uj = t > 0.0f ? std::nearbyint(w / t) : 0.0;
    uj = std::clamp(uj, -127.0, 127.0);
    u[j] = static_cast<int8_t>(uj);
    const double d = w - static_cast<double>(t) * uj;  // t * uj exact: 24 + 7 bits
    d2 += d * d;
    if (j != codes.wide()) rest2 += q * q;
    sum_u += std::fabs(uj);
    const double a = q * lo[j];
    const double b = d * mid[j];
    c += a + b;
    c_abs += std::fabs(a) + std::fabs(b);
  }
  for (int32_t j = dim; j < 4 * codes.groups(); ++j) u[j] = 0;

  const float alpha = float_up(std::sqrt(d2) * kNormUp);
  const double rest_norm = std::sqrt(rest2) * kNormUp;
  const float beta = float_up(rest_norm);
  const float q_wide = query[codes.wide()];
  // A >= every row's sum of |q_j x_j|, which bounds the chain's partial
  // sums: far inside the float range, or no bound.
  const double a_max = (std::fabs(static_cast<double>(q_wide)) * codes.max_abs_wide() +
                        rest_norm * codes.max_row_norm()) *
                       kNormUp;
  if (!(a_max < 0x1p100)) return false;
  // gamma_dim <= 1.004 dim 2^-24 for dim <= 2^16.
  const double chain = 1.01 * dim * 0x1p-24 * a_max + dim * 0x1p-149;
  // The residuals' rounding: beta H.
  const double slack = static_cast<double>(beta) * codes.resid_slack();
  const double p0 = c + (c_abs * 0x1p-34 + chain + slack) * kNormUp;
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
                              int32_t groups, const int32_t* u, const int8_t*, int32_t nq,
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
                                                   portable_survivors_multi,
                                                   encode_body<PortableEncode>};

const PrescoreKernels& choose() {
  if (prescore_supported(PrescoreIsa::kAvx512Amx) &&
      prescore_multi_agree(kPrescoreAvx512VnniKernels, kPrescoreAvx512AmxKernels)) {
    return kPrescoreAvx512AmxKernels;
  }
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

// The problem: 19 groups (a second, partial step of 16), 3 tiles (a pair,
// then a lone one), 37 queries (a pair of blocks of 16, then a lone block
// of 5), with the bounds and then with floors at skip levels among them.
bool prescore_multi_agree(const PrescoreKernels& want_path, const PrescoreKernels& got_path) {
  constexpr int32_t kDim = 75, kQueries = 37;
  constexpr int64_t kRows = 40;
  OwnedArray<float> rows, queries, theta, want_ub, got_ub;
  rows.reset(kRows * kDim);
  queries.reset(kQueries * kDim);
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(x >> 8) - (1 << 23)) * 0x1p-23f;
  };
  for (int64_t i = 0; i < kRows * kDim; ++i) rows[i] = next();
  for (int64_t i = 0; i < kQueries * kDim; ++i) queries[i] = next();
  PrescoreCodes codes;
  codes.build(rows.data(), kRows, kDim, &want_path);
  const int32_t groups = codes.groups();
  const int64_t tiles = codes.tile_count(), row = prescore_query_row_bytes(groups);
  OwnedArray<int8_t> u, ur;
  OwnedArray<int32_t> words, floor;
  OwnedArray<PrescoreQuery> pq;
  OwnedArray<uint32_t> want, got;
  u.reset(int64_t{4} * groups * kQueries);
  ur.reset_bytes(prescore_padded_queries(kQueries) * row, 0);
  words.reset(int64_t{groups} * kQueries);
  floor.reset(kQueries);
  theta.reset(kQueries);
  pq.reset(kQueries);
  want.reset(tiles * kQueries);
  got.reset(tiles * kQueries);
  want_ub.reset(tiles * kQueries * 16);
  got_ub.reset(tiles * kQueries * 16);
  for (int32_t q = 0; q < kQueries; ++q) {
    int8_t* uq = u.data() + int64_t{4} * groups * q;
    if (!prepare_prescore_query(codes, queries.data() + q * kDim, uq, pq[q])) return false;
    std::memcpy(ur.data() + q * row, uq, 4 * static_cast<std::size_t>(groups));
    for (int32_t g = 0; g < groups; ++g) std::memcpy(&words[int64_t{g} * kQueries + q], uq + 4 * g, 4);
    theta[q] = kInf;
  }
  auto run = [&](const PrescoreKernels& k, uint32_t* masks, float* bounds) {
    k.survivors_multi(codes.tiles(), codes.tile_bytes(), tiles, groups, words.data(), ur.data(),
                      kQueries, pq.data(), theta.data(), floor.data(), masks, bounds);
  };
  run(want_path, want.data(), want_ub.data());
  run(got_path, got.data(), got_ub.data());
  const std::size_t mask_bytes = sizeof(uint32_t) * tiles * kQueries;
  if (std::memcmp(want_ub.data(), got_ub.data(), sizeof(float) * tiles * kQueries * 16) != 0 ||
      std::memcmp(want.data(), got.data(), mask_bytes) != 0) {
    return false;
  }
  // Skip levels among the bounds, so masks are mixed and some tiles fail
  // by their floor alone.
  for (int32_t q = 0; q < kQueries; ++q) {
    theta[q] = want_ub[(q % tiles * kQueries + q) * 16 + q % 16];
    floor[q] = prescore_dot_floor(codes, pq[q], theta[q]);
  }
  run(want_path, want.data(), nullptr);
  run(got_path, got.data(), nullptr);
  return std::memcmp(want.data(), got.data(), mask_bytes) == 0;
}

namespace {

// AMX-TILE and AMX-INT8 by CPUID, their state enabled in XCR0 (bits 17,
// 18), and on Linux the tile data state granted to the process: Linux
// faults a first tile instruction without that grant. Asked once.
bool amx_usable() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || (d & (3u << 24)) != (3u << 24)) return false;
  // xgetbv exists where the OS has enabled XSAVE (CPUID.1:ECX.OSXSAVE).
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & (1u << 27)) == 0) return false;
  uint32_t lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & (3u << 17)) != (3u << 17)) return false;
#ifdef __linux__
  constexpr long kReqXcompPerm = 0x1023, kXtileData = 18;
  return syscall(SYS_arch_prctl, kReqXcompPerm, kXtileData) == 0;
#else
  return false;
#endif
}

}  // namespace

bool prescore_supported(PrescoreIsa isa) {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512vnni");
  switch (isa) {
    case PrescoreIsa::kPortable:
      return true;
    case PrescoreIsa::kAvx2:
      return avx2;
    case PrescoreIsa::kAvx2Vnni:
      return avx2 && __builtin_cpu_supports("avxvnni");
    case PrescoreIsa::kAvx512Vnni:
      return avx512;
    case PrescoreIsa::kAvx512Amx: {
      if (!avx512) return false;
      static const bool amx = amx_usable();
      return amx;
    }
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
    case PrescoreIsa::kAvx512Amx:
      return kPrescoreAvx512AmxKernels;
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

// Where a scan finds the rows of its codes, and which it offers (shows):
// row r of the codes at rows + r * dim, or, for listed rows (gathered
// codes), at rows + row_of[r - first] * dim and not at all where that is
// negative; with `bits`, only where bit (bit0 + r) is set.
struct ScanRows {
  const float* rows;
  const int64_t* row_of;
  int64_t first;
  int64_t dim;
  const uint64_t* bits;
  int64_t bit0;

  const float* at(int64_t r) const { return rows + (row_of ? row_of[r - first] : r) * dim; }
  bool listed(int64_t r) const { return row_of == nullptr || row_of[r - first] >= 0; }
  bool shown(int64_t r) const {
    const int64_t b = bit0 + r;
    return listed(r) && (bits == nullptr || ((bits[b >> 6] >> (b & 63)) & 1u));
  }
};

// The plain scan over listed rows [first, first + n) of `src`, each
// offered with ids[r - first]: gathered a batch at a time, the rows of the
// next batch requested while this one is scored.
void offer_listed_rows(const ScanRows& src, const int64_t* ids, int64_t first, int64_t n,
                       const float* query, TopK& topk) {
  const ScoreKernels& kernels = active_kernels();
  const int32_t dim = static_cast<int32_t>(src.dim);
  const float* picked[2][kScanBatch];
  int64_t picked_ids[2][kScanBatch];
  int64_t count[2] = {0, 0};
  float scores[kScanBatch];
  int64_t r = first;
  const int64_t end = first + n;
  auto collect = [&](int b) {
    count[b] = 0;
    for (; r < end && count[b] < kScanBatch; ++r) {
      if (!src.shown(r)) continue;
      const float* row = src.at(r);
      request_row(row, 4 * src.dim, kFeedPrefetchLines);
      picked[b][count[b]] = row;
      picked_ids[b][count[b]++] = ids[r - first];
    }
  };
  collect(0);
  for (int b = 0; count[b] > 0; b ^= 1) {
    collect(b ^ 1);
    kernels.score_gather(picked[b], count[b], query, dim, scores);
    topk.offer_batch(scores, picked_ids[b], count[b]);
  }
}

constexpr int64_t kSampleRows = kPrescoreSampleTiles * kPrescoreTileRows;
// At most this many rows are sampled.
constexpr int64_t kSampleTop = kSampleRows / kPrescoreSampleShare;

// A bar for a scan that starts with slots still open, from the rows of its
// first tiles: the least exact score among the m rows with the highest
// bounds (m the slot count), stepped down one float, or -inf where that
// proves nothing. Every row of the sample is offered by the scan (in range,
// shown), so m offered rows score at least that least score, and a
// row whose bound is below it ranks below all m: it is not in the final
// result, which is the top m of the offered rows by score and then offer
// order, whatever else is skipped. A row cut this way may well have held a
// slot for a while in the plain scan; only the final slots are the same.
// The bounds of the sample's tiles, kSampleRows at most, go to `bounds`
// and their count of tiles to `tiles` (0 when no sample was taken).
float sample_bar(const ScanRows& src, const PrescoreCodes& codes, int64_t lo, int64_t hi,
                 int64_t tile, const float* query, const PrescoreQuery& pq, int32_t m,
                 const PrescoreKernels& kernels, float* bounds, int64_t& tiles) {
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
    if (!src.shown(r)) continue;
    hold_best(bounds[r - base], static_cast<int32_t>(r - base), m, held, top_ub, top_row);
  }
  if (held < m) return -kInf;
  const float* picked[kSampleTop];
  float scores[kSampleTop];
  for (int32_t i = 0; i < m; ++i) picked[i] = src.at(base + top_row[i]);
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
                          const uint64_t* bits, int64_t first_bit, const int64_t* row_of) {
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
  const ScanRows src{rows, row_of, first, dim, bits, bit0};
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
                        ? sample_bar(src, codes, first, end, tile, query, pq, topk.slots(),
                                     kernels, sampled, sampled_tiles)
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
      if (r < lo || r >= hi || !src.listed(r)) continue;
      ++kept;
      if (!src.shown(r)) continue;
      picked[m] = src.at(r);
      picked_ids[m] = ids[r - first];
      ++m;
    }
    tile += tiles;
    if (m == hi - lo && row_of == nullptr) {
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
    if (row_of != nullptr) {
      offer_listed_rows(src, ids + (from - first), from, to - from, query, topk);
    } else {
      offer_rows(rows + from * dim, ids + (from - first), to - from, query, dim, topk, bits,
                 bits != nullptr ? bit0 + from : 0, end - to);
    }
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
      hold_best(bounds[i], static_cast<int32_t>(first + i), m, held, top_ub, top_row);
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
