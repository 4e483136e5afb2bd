// Pre-scoring: 8-bit codes of a block of rows and, per query, an upper
// bound on every row's exact chain score computed from the codes alone.
// A scan skips a row only when that bound cannot beat the last slot, so it
// offers exactly what the plain scan offers, at a quarter of the bytes.
//
// Why this scheme: the share of rows skipped at k = 10 (against the final
// 10th score, bench/prescore_schemes.py), per-row int8 scale / per-column
// affine / the same with the widest column kept: unit-norm random 128-d
// 99.98 / 99.98 / 99.98 %, clustered 99.98 / 99.98 / 99.98 %,
// Fashion-MNIST with its L2 column 69.4 / 19.0 / 99.97 %. One wide column
// sharing a Cauchy-Schwarz residual norm with pixel columns is what sinks
// the plain per-column codes; kept as a float it costs 4 bytes a row.
// Memory: dim rounded up to 4, plus 12 bytes, per row (27.3 % of the
// vectors at dim 128, at most 30 % from dim 75 on).
//
// The codes (per-column affine, the widest column kept as a float):
//   column j (except `wide`): lo_j, step_j (floats), mid_j (an integer code);
//   row i:  c_ij = round((x_ij - lo_j) / step_j) in [0, 255],
//           e_ij = x_ij - lo_j - step_j c_ij   (real residual),
//           v_i  = x_i,wide,
//           K_i >= ||c_i - mid||_2,  E_i >= ||e_i||_2  (over j != wide),
//   and N >= ||x_i||_2 for every row of the block.
// The query: w_j = q_j step_j, t a float with |w_j| <= 127 t,
//   u_j = round(w_j / t) in [-127, 127], d_j = w_j - t u_j (real).
//
// The bound. With S_i = sum_j q_j x_ij (real) and I_i = sum_j u_j c_ij (an
// exact integer: |I_i| <= 255 * 127 * dim < 2^31 for dim <= kPrescoreMaxDim),
//   S_i = C + t I_i + q_wide v_i + sum_j d_j (c_ij - mid_j) + sum_j q_j e_ij,
//   C   = sum_j q_j lo_j + sum_j d_j mid_j,
// an identity (lo, step, mid are 0 on the wide column and on no column
// does u or c exist beyond dim). Cauchy-Schwarz bounds the last two sums by
// alpha K_i and beta E_i (alpha >= ||d||_2, beta >= ||q without wide||_2).
// The chain computes S_i with dim roundings of an fma each:
//   |chain_i - S_i| <= gamma_dim sum_j |q_j x_ij| + dim 2^-149
//                   <= gamma_dim ||q|| N + dim 2^-149 =: G
// (gamma_n = n u / (1 - n u), u = 2^-24; the second term covers subnormal
// results, whose error is absolute). C is computed in double with error
// below 2^-35 of its terms' magnitudes (2 dim + 1 roundings of 2^-53, dim
// <= 2^16); all of this goes into P0, rounded up. So
//   chain_i <= P0 + t I_i + q_wide v_i + alpha K_i + beta E_i.
// The scan evaluates that sum in float, in this order, every product
// rounded on its own (no fma), on every path:
//   ub = ((((float(I) * t) + q_wide * v) + alpha * K) + beta * E) + offset
// Each of the five terms meets at most 6 roundings, so ub is within
// gamma_6 (< 2^-21) of the terms' magnitudes, plus 2^-145 for subnormal
// results, of the real sum. offset = P0 + R rounded up to a float, with
//   R = 2^-20 Mag + 2^-140,  Mag >= t 255 sum|u| + |q_wide| max|v|
//                               + alpha max K + beta max E + |P0|,
// pays for that: chain_i <= ub. Every constant is rounded up where it
// matters (norms inflated by 1 + 2^-30, far above their double roundings).
// A row with a NaN or an infinity has K = E = +inf, so its ub is +inf or
// NaN and it is never skipped; a query with one, or whose Mag reaches
// 2^100 (float overflow in ub), is not prescored at all.
//
// Skipping: a row is dropped only when ub <= the threshold of the TopK at
// the start of its tile. Thresholds never decrease, so chain <= ub <=
// threshold means the strict `>` offer would have refused it then too.
// A scan that starts with open slots also drops a row whose ub is below
// the exact scores of m rows it offers (m the slot count): the slots end
// as the best m offered rows by score, then offer order, and such a row is
// below m of them whatever else is dropped.
#pragma once

#include <cstdint>

#include "owned_array.h"
#include "topk.h"

namespace zv {

// Rows per tile of the code layout; the kernels score one tile per step.
inline constexpr int kPrescoreTileRows = 16;
// Codes are built for dimensions 1 .. kPrescoreMaxDim (the integer dot
// product must fit 31 bits).
inline constexpr int32_t kPrescoreMaxDim = 65536;

// The codes of one block of n rows of dim floats. Tile layout (64-byte
// aligned, one tile after the other): for each group of 4 columns, 16 rows
// of 4 code bytes (row r at byte 4 r), then the floats v[16], K[16], E[16].
// Lanes of the last tile past n are padding (K = E = +inf).
class PrescoreCodes {
 public:
  // Replaces the codes with those of `rows`; no codes (usable() false) for
  // dim outside 1 .. kPrescoreMaxDim or n <= 0.
  void build(const float* rows, int64_t n, int32_t dim);
  void release();

  bool usable() const { return rows_ > 0; }
  int64_t rows() const { return rows_; }
  int32_t dim() const { return dim_; }
  int32_t groups() const { return groups_; }
  int32_t wide() const { return wide_; }
  int64_t tile_count() const { return (rows_ + kPrescoreTileRows - 1) / kPrescoreTileRows; }
  int64_t tile_bytes() const { return int64_t{64} * groups_ + 3 * 4 * kPrescoreTileRows; }
  const uint8_t* tiles() const { return tiles_.data(); }
  // Bytes held: tiles plus the column table.
  int64_t bytes() const;

  const float* lo() const { return lo_.data(); }
  const float* step() const { return step_.data(); }
  const int32_t* mid() const { return mid_.data(); }
  float max_abs_wide() const { return max_abs_wide_; }
  float max_code_norm() const { return max_code_norm_; }
  float max_resid_norm() const { return max_resid_norm_; }
  double max_row_norm() const { return max_row_norm_; }

 private:
  // build() runs one of two copies of one body, compiled for AVX2 and for
  // the baseline; chosen like the score kernels, not by an ifunc resolver
  // (those run before sanitizer runtimes are ready).
  void build_body(const float* rows, int64_t n, int32_t dim);
  void build_avx2(const float* rows, int64_t n, int32_t dim);
  void build_baseline(const float* rows, int64_t n, int32_t dim);

  int64_t rows_ = 0;
  int32_t dim_ = 0;
  int32_t groups_ = 0;
  int32_t wide_ = 0;
  OwnedArray<uint8_t> tiles_;
  OwnedArray<float> lo_;
  OwnedArray<float> step_;
  OwnedArray<int32_t> mid_;
  float max_abs_wide_ = 0.0f;
  float max_code_norm_ = 0.0f;
  float max_resid_norm_ = 0.0f;
  double max_row_norm_ = 0.0;
};

// One query against one block's codes: the int8 form (4 * groups bytes,
// owned by the caller) and the constants of ub above.
struct PrescoreQuery {
  const int8_t* u = nullptr;
  float t = 0.0f;
  float q_wide = 0.0f;
  float alpha = 0.0f;
  float beta = 0.0f;
  float offset = 0.0f;
};

// Fills u[0 .. 4 * codes.groups() - 1] and `out`; false (the query is to
// be scored exactly) for a query the codes cannot bound.
bool prepare_prescore_query(const PrescoreCodes& codes, const float* query, int8_t* u,
                            PrescoreQuery& out);

// The upper bound ub of one row from its integer dot product and extras,
// in the one order every kernel follows.
inline float prescore_bound(int32_t dot, float v, float k, float e, const PrescoreQuery& q) {
  float ub = static_cast<float>(dot) * q.t;
  ub = ub + q.q_wide * v;
  ub = ub + q.alpha * k;
  ub = ub + q.beta * e;
  return ub + q.offset;
}

// The plain scan, which the pass falls back to: scores `n` contiguous rows
// (row i at rows + i * dim) and offers each with ids[i], in order; with
// `bits`, only rows whose bit (first_bit + i) is set. Every row is scored,
// so a masked scan streams at full speed where most rows pass and hidden
// rows cost arithmetic only. `ahead` rows follow the n, for the kernel's
// prefetch.
void offer_rows(const float* rows, const int64_t* ids, int64_t n, const float* query,
                int32_t dim, TopK& topk, const uint64_t* bits = nullptr, int64_t first_bit = 0,
                int64_t ahead = 0);

enum class PrescoreIsa : int { kPortable = 0, kAvx2 = 1, kAvx2Vnni = 2, kAvx512Vnni = 3 };

struct PrescoreKernels {
  const char* name;
  // For the rows of tiles [0, tile_count) (tile i at tiles + i * tile_bytes,
  // 4 * groups code bytes per row, u as many int8): writes the row numbers
  // (from the first row of tile 0, ascending) whose ub is not <= theta to
  // `survivors` and returns their count; with `bounds` not null, also
  // writes every ub there (16 per tile).
  int64_t (*survivors)(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count,
                       int32_t groups, const PrescoreQuery& q, float theta, int32_t* survivors,
                       float* bounds);
  // The same for nq queries at once, each code load shared by all of them:
  // writes to masks[t * nq + q] the rows of tile t (bit r for its row r)
  // whose ub for query q is not <= theta[q]. Query q's int8 form is read a
  // word (4 codes) per group, word g at u[g * nq + q]; its constants are
  // qs[q] (whose u is not read). With `floor` not null, a tile whose rows
  // all have a finite K and dot products at most floor[q] is known to fail
  // query q without its bounds (floor[q] from prescore_dot_floor). With
  // `bounds` not null, floor is not read and every ub is written: row r of
  // tile t for query q at bounds[(t * nq + q) * 16 + r].
  void (*survivors_multi)(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count,
                          int32_t groups, const int32_t* u, int32_t nq, const PrescoreQuery* qs,
                          const float* theta, const int32_t* floor, uint32_t* masks,
                          float* bounds);
};

// The largest integer dot product that proves ub <= theta for every row
// of `codes` with a finite K, whatever its extras: prescore_bound() with
// the extras at their maxima over the codes (the sign of v that raises it)
// is at least any row's ub, every step being monotone; it is searched for
// the largest dot it keeps <= theta. Below every possible dot when none.
int32_t prescore_dot_floor(const PrescoreCodes& codes, const PrescoreQuery& q, float theta);

bool prescore_supported(PrescoreIsa isa);
// The kernels of one path; the path must be supported.
const PrescoreKernels& prescore_kernels_for(PrescoreIsa isa);
// The fastest supported path, chosen once.
const PrescoreKernels& active_prescore_kernels();

// Offers rows [first, first + count) of the block (row r at rows + r * dim,
// id ids[r]) to `topk` exactly as scoring every one of them with the
// exact kernel and offering them in order would, skipping rows the codes
// prove cannot enter. The codes must be those of these rows.
void offer_rows_prescored(const float* rows, const int64_t* ids, const PrescoreCodes& codes,
                          int64_t first, int64_t count, const float* query, TopK& topk,
                          const PrescoreKernels& kernels);

// The same with the query prepared once (prepare_prescore_query succeeded
// on these codes), ids[i] the id of row first + i, and, with `bits`, only
// rows whose bit (first_bit + i) is set offered, as a masked plain scan
// offers them.
void offer_rows_prescored(const float* rows, const int64_t* ids, const PrescoreCodes& codes,
                          int64_t first, int64_t count, const float* query,
                          const PrescoreQuery& pq, TopK& topk, const PrescoreKernels& kernels,
                          const uint64_t* bits = nullptr, int64_t first_bit = 0);

// The scores of rows [0, codes.rows()) of the block (row i at rows + i *
// dim) where they matter to a choice of the best m: out[i] is the exact
// score of row i unless the codes prove that m other rows score strictly
// more, and then -inf. So the best m by score, ties to the lower row, are
// the same in out as in the exact scores, and so is their order; a row
// scoring NaN or no more than kEmptyScore is never among them either way.
void score_best_rows(const float* rows, const PrescoreCodes& codes, int32_t m, const float* query,
                     const PrescoreKernels& kernels, float* out);

}  // namespace zv
