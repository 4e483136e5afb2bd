// The encoding kernel of the pre-scoring codes (prescore.h, the rows' side
// of the proof), written once over a traits type of 16 float lanes and
// included by the sources that include prescore_body.h, after their traits.
//
// Traits provide, all static and force-inlined:
//   F, I                    16 floats, 16 int32
//   load(p), store(p, a), set1(x)
//   put(p, a, stream)       store to 64-byte aligned p, past the cache
//                           where `stream`
//   add, sub, mul, fma(a, b, c)  a * b + c rounded once, sqrt
//   max(a, b), min(a, b)    a > b ? a : b, a < b ? a : b (b where NaN)
//   round(a)                to the nearest int32, ties to even
//   to_float(i)
//   bytes(i, p)             the low byte of each lane to p[0 .. 15]
//   tree(a)                 ((l_i + l_i+8) then + 4, + 2, + 1): lane 0
//   select(test, a, b)      per lane test < +inf ? a : b
//   copy_lines(dst, src, lines, stream): 64 lines bytes, dst 64-byte aligned
//   prefetch(p), fence()    (fence: after streaming stores)
//   transpose(rows, stride, groups, tile, stream): tile[64 g + 4 r + k] =
//                           rows[r * stride + 4 g + k], r < 16, g < groups
//                           (rows holds 16 * ceil(groups / 4) bytes a row;
//                           tile 64-byte aligned)
// Every lane's arithmetic is IEEE single precision, rounded to nearest, so
// any instruction set gives the same bits.
//
// Nothing here may include a header (see kernel_body.h).
#pragma once

namespace zv {
namespace {

// One row's 16 columns from p (column block m): codes to `codes`, and the
// three sums of squares.
// The column table comes in locals: loads through the encoding would be
// repeated after every store of codes, which may alias it.
template <class T>
ZV_KERNEL_INLINE void encode_step(const float* p, int32_t m, bool wide, const float* lo,
                                  const float* inv, const float* neg, const float* mid,
                                  const float* keep, typename T::F& ae, typename T::F& ac,
                                  typename T::F& ax, uint8_t* codes, float* out, bool stream,
                                  const float* next) {
  using F = typename T::F;
  using I = typename T::I;
  const F xv = T::load(p);
  if (out != nullptr) T::put(out + 16 * m, xv, stream);
  if (next != nullptr) T::prefetch(next + 16 * m);
  const F a = T::sub(xv, T::load(lo + 16 * m));
  const F s = T::mul(a, T::load(inv + 16 * m));
  const I c = T::round(T::min(T::max(s, T::set1(0.0f)), T::set1(255.0f)));
  const F cf = T::to_float(c);
  F e = T::fma(T::load(neg + 16 * m), cf, a);
  // The kept column counts in neither sum (times 0: NaN where it is not
  // finite, so such a row stays unbounded).
  F xc = xv;
  if (wide) {
    e = T::mul(e, T::load(keep));
    xc = T::mul(xv, T::load(keep));
  }
  ae = T::fma(e, e, ae);
  ax = T::fma(xc, xc, ax);
  const F dc = T::sub(cf, T::load(mid + 16 * m));
  ac = T::fma(dc, dc, ac);
  T::bytes(c, codes + 16 * m);
}

template <class T>
ZV_KERNEL void encode_body(const float* rows, int64_t count, const PrescoreEncoding& enc,
                           uint8_t* tiles, int64_t tile_bytes, PrescoreEncodeStats& stats,
                           float* copy, bool stream) {
  using F = typename T::F;
  const int32_t dim = enc.dim;
  const int32_t full = dim / 16;
  const int32_t tail = dim % 16;
  const int32_t wide_vec = enc.wide / 16;
  const int64_t stride = int64_t{16} * enc.vectors;
  const int64_t ahead = enc.ahead;
  const float* const lo = enc.lo;
  const float* const inv = enc.inv_step;
  const float* const neg = enc.neg_step;
  const float* const mid = enc.mid;
  const float* const keep = enc.keep;
  uint8_t* const scratch = enc.scratch;
  const int32_t wide = enc.wide;
  const int32_t groups = enc.groups;
  const F zero = T::set1(0.0f);
  const F inf = T::set1(__builtin_inff());
  const F g = T::set1(enc.g);
  // Rows of whole lines are copied by the encoding steps, each storing the
  // vector it loaded (and asking for the same line of a row ahead): one
  // store beside each step's arithmetic overlaps the stores' drain far
  // better than a row copied in a burst (768 floats a row: a rebuild's
  // codes went from 70 % to 25 % of the plain copy's time).
  const bool rows_aligned = copy != nullptr && tail == 0;
  F max_k = zero, max_e = zero, max_x = zero, max_v = zero;
  alignas(64) float se[16], sc[16], sx[16], sv[16];
  alignas(64) float last[16];
  for (int64_t t0 = 0; t0 < count; t0 += 16) {
    uint8_t* tile = tiles + (t0 / 16) * tile_bytes;
    const int64_t here = count - t0 < 16 ? count - t0 : 16;
    // Other rows: a whole tile's rows are dim lines, 64-byte aligned in the
    // copy; row r's turn copies the r-th sixteenth of them.
    const float* src = rows + t0 * dim;
    const bool whole = copy != nullptr && here == 16 && !rows_aligned;
    if (copy != nullptr && here < 16)
      __builtin_memcpy(copy + t0 * dim, src, static_cast<unsigned long>(here * dim) * 4);
    for (int64_t r = 0; r < 16; ++r) {
      if (whole) {
        const int64_t from = r * dim / 16, to = (r + 1) * dim / 16;
        T::copy_lines(copy + t0 * dim + 16 * from, src + 16 * from, to - from, stream);
      }
      const float* next = t0 + r + ahead < count ? rows + (t0 + r + ahead) * dim : nullptr;
      if (next != nullptr && tail != 0) {
        for (int32_t l = 0; l < dim; l += 16) T::prefetch(next + l);
      }
      uint8_t* codes = scratch + r * stride;
      if (r >= here) {
        __builtin_memset(codes, 0, static_cast<unsigned long>(stride));
        se[r] = sc[r] = sx[r] = __builtin_inff();
        sv[r] = 0.0f;
        continue;
      }
      const float* x = rows + (t0 + r) * dim;
      float* out = rows_aligned && here == 16 ? copy + (t0 + r) * dim : nullptr;
      F ae = zero, ac = zero, ax = zero;
      for (int32_t m = 0; m < full; ++m)
        encode_step<T>(x + 16 * m, m, m == wide_vec, lo, inv, neg, mid, keep, ae, ac, ax, codes,
                       out, stream, tail == 0 ? next : nullptr);
      if (tail != 0) {
        for (int32_t j = 0; j < 16; ++j) last[j] = j < tail ? x[16 * full + j] : 0.0f;
        encode_step<T>(last, full, full == wide_vec, lo, inv, neg, mid, keep, ae, ac, ax, codes,
                       nullptr, stream, nullptr);
      }
      se[r] = T::tree(ae);
      sc[r] = T::tree(ac);
      sx[r] = T::tree(ax);
      sv[r] = x[wide];
    }
    // The codes are written whole lines at a time, past the cache along
    // with the copy.
    T::transpose(scratch, stride, groups, tile, stream);
    float* ex = reinterpret_cast<float*>(tile + int64_t{64} * groups);
    const F sev = T::load(se);
    const F sxv = T::load(sx);
    // Finite iff both sums are (an overflowing sum of the two only makes
    // the row unbounded).
    const F test = T::add(sev, sxv);
    const F k = T::mul(T::sqrt(T::load(sc)), g);
    const F e = T::mul(T::sqrt(sev), g);
    const F v = T::load(sv);
    T::put(ex, T::select(test, v, zero), stream);
    T::put(ex + 16, T::select(test, k, inf), stream);
    T::put(ex + 32, T::select(test, e, inf), stream);
    max_k = T::max(T::select(test, k, zero), max_k);
    max_e = T::max(T::select(test, e, zero), max_e);
    max_x = T::max(T::select(test, T::sqrt(sxv), zero), max_x);
    max_v = T::max(T::select(test, T::max(v, T::sub(zero, v)), zero), max_v);
  }
  if (stream) T::fence();
  const F maxima[4] = {max_k, max_e, max_x, max_v};
  float* const to[4] = {&stats.max_code_norm, &stats.max_resid_norm, &stats.max_row_root,
                        &stats.max_abs_wide};
  for (int q = 0; q < 4; ++q) {
    T::store(se, maxima[q]);
    for (int l = 0; l < 16; ++l) *to[q] = se[l] > *to[q] ? se[l] : *to[q];
  }
}

}  // namespace
}  // namespace zv
