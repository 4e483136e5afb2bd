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
// Every term of the bound below but the absolute ones (for subnormal
// results) scales as the scores do, so the share skipped does not depend
// on the data's scale: Fashion-MNIST under L2, pixels times 10^-3/255,
// 1/255, 1 and 10^3, 0.027 % of the rows left to score at each (50
// queries, all 60,000 rows).
// Memory: dim rounded up to 4, plus 12 bytes, per row (27.3 % of the
// vectors at dim 128, at most 30 % from dim 75 on).
//
// The codes (per-column affine, one column kept as a float, see below):
//   column j (except `wide`): lo_j, step_j (floats), mid_j (an integer code);
//   row i:  c_ij = round((x_ij - lo_j) / step_j) in [0, 255],
//           e_ij = x_ij - lo_j - step_j c_ij   (real residual),
//           v_i  = x_i,wide,
//           K_i >= ||c_i - mid||_2,  E_i >= ||e_i||_2  (over j != wide),
//   and, over the rows with finite K_i and E_i (no other is skipped),
//   N >= ||x_i||_2 over j != wide and V = max |v_i|.
// The query: w_j = q_j step_j, t a float with |w_j| <= 127 t,
//   u_j = round(w_j / t) in [-127, 127], d_j = w_j - t u_j (real).
//
// The bound. With S_i = sum_j q_j x_ij (real) and I_i = sum_j u_j c_ij (an
// exact integer: |I_i| <= 255 * 127 * dim < 2^31 for dim <= kPrescoreMaxDim),
//   S_i = C + t I_i + q_wide v_i + sum_j d_j (c_ij - mid_j) + sum_j q_j e_ij,
//   C   = sum_j q_j lo_j + sum_j d_j mid_j,
// an identity (lo, step, mid are 0 on the wide column and on no column
// does u or c exist beyond dim). Cauchy-Schwarz bounds the last two sums by
// alpha K_i and beta (E_i + H) (alpha >= ||d||_2, beta >= ||q without
// wide||_2, H the codes' residual slack below).
// The chain computes S_i with dim roundings of an fma each:
//   |chain_i - S_i| <= gamma_dim sum_j |q_j x_ij| + dim 2^-149
//                   <= gamma_dim A + dim 2^-149 =: G,
//   A = |q_wide| V + ||q without wide||_2 N
// (gamma_n = n u / (1 - n u), u = 2^-24; the second term covers subnormal
// results, whose error is absolute). The kept column is bounded on its own
// and Cauchy-Schwarz runs over the coded columns only: over the whole row,
// ||q|| N paired the query's pixels with the rows' L2 column, a term that
// grows with the cube of the data's scale while the scores grow with its
// square (raw 0-255 pixels left 26 % of Fashion-MNIST to score, 10^3 times
// them all of it). Now G = 0 (unsound) would leave 0.0262 % of the rows
// there against 0.0269 %: per-column maxima (sum_j |q_j| max|x_j|, one more
// pass over every row) could gain no more than that. Every partial sum of
// the chain is within (1 + gamma_dim) A + dim 2^-149 of 0, so a query with
// A >= 2^100 is not prescored: the chain could overflow where the bound
// does not (a row scoring +inf that the bound would skip).
// C is computed in double with error below 2^-35 of its terms' magnitudes
// (2 dim + 1 roundings of 2^-53, dim <= 2^16); all of this, and beta H,
// goes into P0, rounded up. So
//   chain_i <= P0 + t I_i + q_wide v_i + alpha K_i + beta E_i.
// The scan evaluates that sum in float, in this order, every product
// rounded on its own (no fma), on every path:
//   ub = ((((float(I) * t) + q_wide * v) + alpha * K) + beta * E) + offset
// Each of the five terms meets at most 6 roundings, so ub is within
// gamma_6 (< 2^-21) of the terms' magnitudes, plus 2^-145 for subnormal
// results, of the real sum. offset = P0 + R rounded up to a float, with
//   R = 2^-20 Mag + 2^-140,  Mag >= t 255 sum|u| + |q_wide| max|v|
//                               + alpha max K + beta max E + |P0|,
// pays for that: chain_i <= ub. Every constant of the query is computed in
// double and rounded up where it matters (norms inflated by 1 + 2^-30, far
// above their double roundings).
//
// The rows' side is float arithmetic, the same operations in the same
// order on every path (so the same codes). Every operation is rounded to
// nearest: fl(a op b) = (a op b)(1 + delta) + eta, |delta| <= u,
// |eta| <= 2^-150, one of the two 0. Per column, lanes of 16 columns:
//   a_j  = fl(x_j - lo_j)          exact when subnormal, so
//                                  |a_j - (x_j - lo_j)| <= u |x_j - lo_j|;
//   c_j  = an integer in [0, 255] (nearest to a_j / step_j but for
//          rounding and clamping: any code is sound);
//   e'_j = fl(fma(-step_j, c_j, a_j)), 0 on the wide column; with
//   e_j the real residual x_j - lo_j - step_j c_j,
//     |e'_j - e_j| <= u (1 + u) |x_j - lo_j| + u |e_j| + 2^-150.
// Sums of squares s = sum_j y_j^2 (y = e', c - mid, x; e' and x times 0 on
// the wide column, exactly) run one fma chain
// per lane (lane l: columns l, l + 16, ...), then a fixed tree over the 16
// lanes: every term meets at most m = dim + 4 roundings and there are at
// most dim + 16 of them, so for the computed sum s^,
//   s <= (s^ + (dim + 16) 2^-149) / (1 - gamma_m).
// (The terms (c - mid)^2 are integers: no absolute term there.) A square
// root is correctly rounded and never subnormal, so with a float
//   g >= (1 - gamma_m)^-1/2 (1 - u)^-3,  h = ((dim + 16) 2^-149 / (1 - gamma_m))^1/2,
// and E_i = fl(fl(sqrt(s^_e')) g), K_i = fl(fl(sqrt(s^_c)) g) (a product
// at least its normal factor: relative error only),
//   ||c_i - mid|| <= K_i,  ||e'_i|| <= (1 - u) E_i + h,
//   ||x_i|| <= X g + h =: N for X the largest fl(sqrt(s^_x)) of a row
//           (over j != wide, and so ||x_i - lo|| <= N + ||lo||: lo_wide = 0),
//   ||e_i|| <= (||e'_i|| + u (1 + u) (N + ||lo||) + dim^1/2 2^-150) / (1 - u)
//           <= E_i + H,  H = (h + u (1 + u) (N + ||lo||) + dim^1/2 2^-150) / (1 - u),
// N and H computed in double once per block and rounded up.
// A row whose sums are not finite (a NaN, an infinity, or a square beyond
// the float range) has K = E = +inf, so its ub is +inf or NaN and it is
// never skipped; a query with a NaN or an infinity, or whose Mag reaches
// 2^100 (float overflow in ub), is not prescored at all.
//
// Column ranges (lo, step, mid, the wide column) come from a sample of at
// most kPrescoreSampleRows rows spread over the block; rows outside the
// sampled range get clamped codes and so a larger E, still sound. Rows
// left to score at k = 10 (against the final 10th score, 32 queries), 4,096
// sampled rows / all rows: unit-norm random 10^6 x 128 0.0026 / 0.0025 %,
// clustered 0.0035 / 0.0037 %, Fashion-MNIST with its L2 column 0.029 /
// 0.028 % (before the chain's term split off the kept column).
// The wide column is the widest, unless a column holds -|rest of the
// row|^2 / 2 in every sampled row (a host's L2 column): that one is kept
// whatever its width, since the query's 1 there, against pixels weighted
// by pixels, makes it the column that matters most at any scale (at pixels
// of 10^-3/255 it is the narrowest, and coding it left 82 % of the rows to
// score). Any choice is sound; only the tightness depends on it.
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

#include "bulk_copy.h"
#include "owned_array.h"
#include "topk.h"
#include "tuning.h"

namespace zv {

// Rows per tile of the code layout; the kernels score one tile per step.
inline constexpr int kPrescoreTileRows = 16;
// Codes are built for dimensions 1 .. kPrescoreMaxDim (the integer dot
// product must fit 31 bits).
inline constexpr int32_t kPrescoreMaxDim = 65536;

// Zero bytes after the last tile (see PrescoreCodes).
inline constexpr int64_t kPrescoreTileSlackBytes = 1024;

// The queries' row-major int8 forms for the tile-register kernel: query q
// of a slice at q * prescore_query_row_bytes(groups), its 4 * groups bytes
// then zeros, and zero rows up to prescore_padded_queries(nq). Zeros meet
// whatever the kernel reads past a tile's groups and add nothing.
inline int64_t prescore_query_row_bytes(int32_t groups) { return int64_t{64} * ((groups + 15) / 16); }
inline int64_t prescore_padded_queries(int64_t nq) { return (nq + 15) / 16 * 16; }

struct PrescoreKernels;

// What the encoding kernels read: the column table, padded with zeros to
// `vectors` * 16 columns, and the constants of the proof above.
struct PrescoreEncoding {
  int32_t dim = 0;
  int32_t groups = 0;
  int32_t vectors = 0;  // ceil(dim / 16)
  int32_t wide = 0;
  const float* lo = nullptr;
  const float* inv_step = nullptr;  // 1 / step, 0 where step is 0
  const float* neg_step = nullptr;  // -step
  const float* mid = nullptr;       // mid as floats
  const float* keep = nullptr;      // 16 floats: 0 at the wide column's lane, else 1
  float g = 1.0f;
  int64_t ahead = 1;                // rows between a row's prefetch and its encoding
  uint8_t* scratch = nullptr;       // 16 rows of 16 * vectors code bytes
};

// Maxima over the rows with finite K and E, gathered by the encoders.
struct PrescoreEncodeStats {
  float max_abs_wide = 0.0f;
  float max_code_norm = 0.0f;   // K
  float max_resid_norm = 0.0f;  // E
  float max_row_root = 0.0f;    // fl(sqrt(s^_x)), X above
};

// The codes of one block of n rows of dim floats. Tile layout (64-byte
// aligned, one tile after the other): for each group of 4 columns, 16 rows
// of 4 code bytes (row r at byte 4 r), then the floats v[16], K[16], E[16].
// Lanes of the last tile past n are padding (K = E = +inf). The tiles are
// followed by kPrescoreTileSlackBytes zero bytes (counted in bytes()): the
// tile-register kernel reads a tile's groups 16 at a time, up to 15 groups
// (less the extras' 192 bytes) past its last one.
//
// Built in one call (build) or in three steps around a base's copy of the
// rows, which the codes make (copier()) so that every row is read once:
// begin() takes the column ranges from a sample and holds the storage,
// copy_rows() copies and encodes, finish() settles the constants.
class PrescoreCodes {
 public:
  // Replaces the codes with those of `rows`; no codes (usable() false) for
  // dim outside 1 .. kPrescoreMaxDim or n <= 0. `encoder` picks the
  // kernel path (every path gives the same codes); null for the fastest.
  // The column ranges come from `samples` rows spread over the block.
  void build(const float* rows, int64_t n, int32_t dim, const PrescoreKernels* encoder = nullptr,
             int64_t samples = kPrescoreSampleRows);
  // begin() returns false, leaving no codes, where build() would.
  bool begin(const float* rows, int64_t n, int32_t dim, const PrescoreKernels* encoder = nullptr,
             int64_t samples = kPrescoreSampleRows);
  // The rows begin() was given, copied to dst as they are encoded.
  void copy_rows(float* dst, const float* src, int64_t n, bool stream);
  // copy_rows() for Base::load.
  RowCopier copier() {
    return RowCopier{[](void* self, float* dst, const float* src, int64_t n, bool stream) {
                       static_cast<PrescoreCodes*>(self)->copy_rows(dst, src, n, stream);
                     },
                     this};
  }
  void finish();
  void release();
  // Replaces the codes with those of rows rows[0 .. n - 1] of `vectors`
  // (row r at vectors + r * dim), whose codes `from` holds, in that order:
  // every code byte and extra as `from` holds them, and the same column
  // table and constants, so a query prepared for either serves both. A
  // negative entry gives a padding row (K = E = +inf) that a scan must not
  // offer. No codes where `from` has none (or was itself gathered) or n <= 0.
  void gather(const PrescoreCodes& from, const float* vectors, const int64_t* rows, int64_t n);

  bool usable() const { return rows_ > 0; }
  int64_t rows() const { return rows_; }
  int32_t dim() const { return dim_; }
  int32_t groups() const { return groups_; }
  int32_t wide() const { return wide_; }
  int64_t tile_count() const { return (rows_ + kPrescoreTileRows - 1) / kPrescoreTileRows; }
  int64_t tile_bytes() const { return int64_t{64} * groups_ + 3 * 4 * kPrescoreTileRows; }
  const uint8_t* tiles() const { return tiles_.data(); }
  // Bytes held: tiles plus the column tables.
  int64_t bytes() const;

  const float* lo() const { return lo_.data(); }
  const float* step() const { return step_.data(); }
  const int32_t* mid() const { return mid_.data(); }
  float max_abs_wide() const { return stats_.max_abs_wide; }
  float max_code_norm() const { return stats_.max_code_norm; }
  float max_resid_norm() const { return stats_.max_resid_norm; }
  // N and H of the proof above.
  double max_row_norm() const { return max_row_norm_; }
  double resid_slack() const { return resid_slack_; }

 private:
  int64_t rows_ = 0;
  int32_t dim_ = 0;
  int32_t groups_ = 0;
  int32_t wide_ = 0;
  OwnedArray<uint8_t> tiles_;
  OwnedArray<float> lo_;
  OwnedArray<float> step_;
  OwnedArray<int32_t> mid_;
  // The encoders' table (lo, 1 / step, -step, mid, keep, padded) and scratch.
  OwnedArray<float> table_;
  OwnedArray<uint8_t> scratch_;
  PrescoreEncoding enc_;
  PrescoreEncodeStats stats_;
  const PrescoreKernels* encoder_ = nullptr;
  double lo_norm_ = 0.0;
  double max_row_norm_ = 0.0;
  double resid_slack_ = 0.0;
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

enum class PrescoreIsa : int {
  kPortable = 0,
  kAvx2 = 1,
  kAvx2Vnni = 2,
  kAvx512Vnni = 3,
  kAvx512Amx = 4,  // AVX-512 VNNI with AMX-INT8 tiles for the many-query pass
};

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
  // word (4 codes) per group, word g at u[g * nq + q]; the tile-register
  // kernel reads the same forms row-major from `ur` instead (laid out as
  // prescore_query_row_bytes() says; the other kernels ignore it, and it
  // may be null for them). Its constants are qs[q] (whose u is not read). With `floor` not null, a tile whose rows
  // all have a finite K and dot products at most floor[q] is known to fail
  // query q without its bounds (floor[q] from prescore_dot_floor). With
  // `bounds` not null, floor is not read and every ub is written: row r of
  // tile t for query q at bounds[(t * nq + q) * 16 + r].
  void (*survivors_multi)(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count,
                          int32_t groups, const int32_t* u, const int8_t* ur, int32_t nq,
                          const PrescoreQuery* qs, const float* theta, const int32_t* floor,
                          uint32_t* masks, float* bounds);
  // Encodes `count` rows (row r at rows + r * enc.dim) into the tiles from
  // `tiles` on (one per 16 rows, the last padded), every byte of them, and
  // raises `stats` to the rows' maxima. With `copy` (64-byte aligned), also
  // copies the rows there, bypassing the cache where `stream`.
  void (*encode)(const float* rows, int64_t count, const PrescoreEncoding& enc, uint8_t* tiles,
                 int64_t tile_bytes, PrescoreEncodeStats& stats, float* copy, bool stream);
};

// The largest integer dot product that proves ub <= theta for every row
// of `codes` with a finite K, whatever its extras: prescore_bound() with
// the extras at their maxima over the codes (the sign of v that raises it)
// is at least any row's ub, every step being monotone; it is searched for
// the largest dot it keeps <= theta. Below every possible dot when none.
int32_t prescore_dot_floor(const PrescoreCodes& codes, const PrescoreQuery& q, float theta);

// Whether this CPU (and, for kAvx512Amx, the OS: on Linux the tile state
// is requested once per process) runs the path.
bool prescore_supported(PrescoreIsa isa);
// Whether two paths' many-query passes give the same masks and bounds,
// byte for byte, on a small fixed problem that takes every branch of the
// tile-register pass (whose use waits on it); `want_path` encodes it.
bool prescore_multi_agree(const PrescoreKernels& want_path, const PrescoreKernels& got_path);
// The kernels of one path; the path must be supported.
const PrescoreKernels& prescore_kernels_for(PrescoreIsa isa);
// The fastest supported path, chosen once; the tile-register path only
// after it agreed with the AVX-512 VNNI path on a small problem.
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
// offers them. With `row_of` (listed rows, as gathered codes hold them),
// row first + i lies at rows + row_of[i] * dim instead, and is not offered
// where row_of[i] < 0.
void offer_rows_prescored(const float* rows, const int64_t* ids, const PrescoreCodes& codes,
                          int64_t first, int64_t count, const float* query,
                          const PrescoreQuery& pq, TopK& topk, const PrescoreKernels& kernels,
                          const uint64_t* bits = nullptr, int64_t first_bit = 0,
                          const int64_t* row_of = nullptr);

// The scores of rows [0, codes.rows()) of the block (row i at rows + i *
// dim) where they matter to a choice of the best m: out[i] is the exact
// score of row i unless the codes prove that m other rows score strictly
// more, and then -inf. So the best m by score, ties to the lower row, are
// the same in out as in the exact scores, and so is their order; a row
// scoring NaN or no more than kEmptyScore is never among them either way.
void score_best_rows(const float* rows, const PrescoreCodes& codes, int32_t m, const float* query,
                     const PrescoreKernels& kernels, float* out);

}  // namespace zv
