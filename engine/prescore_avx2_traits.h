// The AVX2 pre-scoring traits, included by the two AVX2 sources after they
// define ZV_KERNEL; ZV_PRESCORE_VNNI picks vpdpbusd (AVX-VNNI) for the dot
// products. A tile's 16 rows are two vectors of 8 lanes. Without VNNI,
// vpmaddubsw would saturate (two products of 255 * 127 pass 2^15), so the
// codes are split into even and odd bytes widened to 16 bits and vpmaddwd
// sums pairs of products into 32 bits exactly.
//
// Nothing here may include a header (see kernel_body.h).
#pragma once

#define ZV_KERNEL_INLINE ZV_KERNEL __attribute__((always_inline)) inline

namespace zv {
namespace {

struct Avx2Prescore {
  struct Acc {
    __m256i lo, hi;  // rows 0-7, 8-15
  };
  // One tile (two registers per query) of the 16 registers: VNNI leaves
  // room for six queries beside the codes, the split products for four.
  static constexpr int kMultiTiles = 1;
#ifdef ZV_PRESCORE_VNNI
  static constexpr int kMultiQueries = 6;
#else
  static constexpr int kMultiQueries = 4;
#endif
  ZV_KERNEL_INLINE static Acc zero() { return Acc{_mm256_setzero_si256(), _mm256_setzero_si256()}; }
  ZV_KERNEL_INLINE static __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
#ifdef ZV_PRESCORE_VNNI
  ZV_KERNEL_INLINE static Acc dot(Acc a, const uint8_t* p, int32_t u4) {
    const __m256i u = _mm256_set1_epi32(u4);
    return Acc{_mm256_dpbusd_avx_epi32(a.lo, load(p), u),
               _mm256_dpbusd_avx_epi32(a.hi, load(p + 32), u)};
  }
#else
  // ue: bytes 0 and 2 of u4 as int16 pairs; uo: bytes 1 and 3.
  ZV_KERNEL_INLINE static __m256i part(const uint8_t* p, __m256i ue, __m256i uo) {
    const __m256i c = load(p);
    const __m256i even = _mm256_and_si256(c, _mm256_set1_epi16(0x00ff));
    const __m256i odd = _mm256_srli_epi16(c, 8);
    return _mm256_add_epi32(_mm256_madd_epi16(even, ue), _mm256_madd_epi16(odd, uo));
  }
  ZV_KERNEL_INLINE static uint32_t s16(uint32_t byte) {
    return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(byte & 0xff)));
  }
  ZV_KERNEL_INLINE static Acc dot(Acc a, const uint8_t* p, int32_t u4) {
    const uint32_t b = static_cast<uint32_t>(u4);
    const __m256i ue = _mm256_set1_epi32(static_cast<int32_t>(s16(b) | s16(b >> 16) << 16));
    const __m256i uo = _mm256_set1_epi32(static_cast<int32_t>(s16(b >> 8) | s16(b >> 24) << 16));
    return Acc{_mm256_add_epi32(a.lo, part(p, ue, uo)),
               _mm256_add_epi32(a.hi, part(p + 32, ue, uo))};
  }
#endif
  ZV_KERNEL_INLINE static Acc dot_at(Acc a, const uint8_t* p, const int32_t* w) {
    return dot(a, p, *w);
  }
  ZV_KERNEL_INLINE static uint32_t above(Acc a, int32_t f) {
    const __m256i b = _mm256_set1_epi32(f);
    const uint32_t lo = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a.lo, b)));
    const uint32_t hi = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a.hi, b)));
    return lo | hi << 8;
  }
  ZV_KERNEL_INLINE static bool finite(const float* ex) {
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    const __m256 lo = _mm256_cmp_ps(_mm256_loadu_ps(ex + 16), inf, _CMP_LT_OQ);
    const __m256 hi = _mm256_cmp_ps(_mm256_loadu_ps(ex + 24), inf, _CMP_LT_OQ);
    return (_mm256_movemask_ps(lo) & _mm256_movemask_ps(hi)) == 0xff;
  }
  ZV_KERNEL_INLINE static Acc add(Acc a, Acc b) {
    return Acc{_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)};
  }
  ZV_KERNEL_INLINE static uint32_t bounds(Acc a, const float* ex, const PrescoreQuery& q,
                                          float theta, float* out) {
    uint32_t mask = 0;
    const __m256i half[2] = {a.lo, a.hi};
    for (int h = 0; h < 2; ++h) {
      const float* e = ex + 8 * h;
      __m256 ub = _mm256_mul_ps(_mm256_cvtepi32_ps(half[h]), _mm256_set1_ps(q.t));
      ub = _mm256_add_ps(ub, _mm256_mul_ps(_mm256_set1_ps(q.q_wide), _mm256_loadu_ps(e)));
      ub = _mm256_add_ps(ub, _mm256_mul_ps(_mm256_set1_ps(q.alpha), _mm256_loadu_ps(e + 16)));
      ub = _mm256_add_ps(ub, _mm256_mul_ps(_mm256_set1_ps(q.beta), _mm256_loadu_ps(e + 32)));
      ub = _mm256_add_ps(ub, _mm256_set1_ps(q.offset));
      if (out != nullptr) _mm256_storeu_ps(out + 8 * h, ub);
      const __m256 nle = _mm256_cmp_ps(ub, _mm256_set1_ps(theta), _CMP_NLE_UQ);
      mask |= static_cast<uint32_t>(_mm256_movemask_ps(nle)) << (8 * h);
    }
    return mask;
  }
};

}  // namespace
}  // namespace zv
