// The AVX-512 pre-scoring traits, included by the AVX-512 VNNI and AMX
// sources (and a test) after they define ZV_KERNEL: a tile's 16 rows are
// the 16 lanes, and one vpdpbusd takes four columns of all of them. The
// encoder works one row's 16 columns per vector.
//
// Nothing here may include a header (see kernel_body.h).
#pragma once

#define ZV_KERNEL_INLINE ZV_KERNEL __attribute__((always_inline)) inline

namespace zv {
namespace {

struct Avx512Vnni {
  using Acc = __m512i;
  // Two tiles by 8 queries: 16 accumulators, and per group two code loads
  // and 8 query broadcasts feed 16 vpdpbusd. One tile by 16 queries, each
  // vpdpbusd taking its own broadcast, peaked at 5.7 G vpdpbusd/s on Zen 4
  // against 7.0 for this shape (2 x 12: 6.5).
  static constexpr int kMultiTiles = 2;
  static constexpr int kMultiQueries = 8;
  ZV_KERNEL_INLINE static Acc zero() { return _mm512_setzero_si512(); }
  ZV_KERNEL_INLINE static Acc dot(Acc a, const uint8_t* p, int32_t u4) {
    return _mm512_dpbusd_epi32(a, _mm512_loadu_si512(p), _mm512_set1_epi32(u4));
  }
  // GCC 12 copies every accumulator around the vpdpbusd builtin in a
  // register tile (half the instructions were moves, 3 -> 5.5 G vpdpbusd/s
  // with the instruction written out, the measured peak).
  // The broadcast is written out too: GCC would fold it into every
  // vpdpbusd that uses it, one load per tile.
  using Word = __m512i;
  ZV_KERNEL_INLINE static Word word(const int32_t* w) {
    Word b;
    __asm__("vpbroadcastd %1, %0" : "=v"(b) : "m"(*w));
    return b;
  }
  ZV_KERNEL_INLINE static Acc dot_word(Acc a, const uint8_t* p, Word b) {
    const __m512i c = _mm512_loadu_si512(p);
    __asm__("vpdpbusd %2, %1, %0" : "+v"(a) : "v"(c), "v"(b));
    return a;
  }
  ZV_KERNEL_INLINE static Acc add(Acc a, Acc b) { return _mm512_add_epi32(a, b); }
  // 16 dot products from memory (a row of a tile-register result).
  ZV_KERNEL_INLINE static Acc load(const int32_t* p) { return _mm512_loadu_si512(p); }
  ZV_KERNEL_INLINE static uint32_t above(Acc a, int32_t f) {
    return _mm512_cmpgt_epi32_mask(a, _mm512_set1_epi32(f));
  }
  ZV_KERNEL_INLINE static bool finite(const float* ex) {
    const __m512 k = _mm512_loadu_ps(ex + 16);
    return _mm512_cmp_ps_mask(k, _mm512_set1_ps(__builtin_inff()), _CMP_LT_OQ) == 0xffff;
  }
  ZV_KERNEL_INLINE static uint32_t bounds(Acc a, const float* ex, const PrescoreQuery& q,
                                          float theta, float* out) {
    __m512 ub = _mm512_mul_ps(_mm512_cvtepi32_ps(a), _mm512_set1_ps(q.t));
    ub = _mm512_add_ps(ub, _mm512_mul_ps(_mm512_set1_ps(q.q_wide), _mm512_loadu_ps(ex)));
    ub = _mm512_add_ps(ub, _mm512_mul_ps(_mm512_set1_ps(q.alpha), _mm512_loadu_ps(ex + 16)));
    ub = _mm512_add_ps(ub, _mm512_mul_ps(_mm512_set1_ps(q.beta), _mm512_loadu_ps(ex + 32)));
    ub = _mm512_add_ps(ub, _mm512_set1_ps(q.offset));
    if (out != nullptr) _mm512_storeu_ps(out, ub);
    return _mm512_cmp_ps_mask(ub, _mm512_set1_ps(theta), _CMP_NLE_UQ);
  }
};

struct Avx512Encode {
  using F = __m512;
  using I = __m512i;
  ZV_KERNEL_INLINE static F load(const float* p) { return _mm512_loadu_ps(p); }
  ZV_KERNEL_INLINE static void store(float* p, F a) { _mm512_storeu_ps(p, a); }
  ZV_KERNEL_INLINE static F set1(float x) { return _mm512_set1_ps(x); }
  ZV_KERNEL_INLINE static void put(float* p, F a, bool stream) {
    if (stream) _mm512_stream_ps(p, a);
    else _mm512_store_ps(p, a);
  }
  ZV_KERNEL_INLINE static F add(F a, F b) { return _mm512_add_ps(a, b); }
  ZV_KERNEL_INLINE static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  ZV_KERNEL_INLINE static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  ZV_KERNEL_INLINE static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  ZV_KERNEL_INLINE static F sqrt(F a) { return _mm512_sqrt_ps(a); }
  ZV_KERNEL_INLINE static F max(F a, F b) { return _mm512_max_ps(a, b); }
  ZV_KERNEL_INLINE static F min(F a, F b) { return _mm512_min_ps(a, b); }
  ZV_KERNEL_INLINE static I round(F a) { return _mm512_cvtps_epi32(a); }
  ZV_KERNEL_INLINE static F to_float(I a) { return _mm512_cvtepi32_ps(a); }
  ZV_KERNEL_INLINE static void bytes(I a, uint8_t* p) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(a));
  }
  ZV_KERNEL_INLINE static float tree(F a) {
    const __m256 r8 = _mm256_add_ps(_mm512_castps512_ps256(a),
                                    _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1)));
    const __m128 r4 = _mm_add_ps(_mm256_castps256_ps128(r8), _mm256_extractf128_ps(r8, 1));
    const __m128 r2 = _mm_add_ps(r4, _mm_movehl_ps(r4, r4));
    return _mm_cvtss_f32(_mm_add_ss(r2, _mm_shuffle_ps(r2, r2, 1)));
  }
  ZV_KERNEL_INLINE static F select(F test, F a, F b) {
    const __mmask16 m = _mm512_cmp_ps_mask(test, _mm512_set1_ps(__builtin_inff()), _CMP_LT_OQ);
    return _mm512_mask_blend_ps(m, b, a);
  }
  ZV_KERNEL_INLINE static void copy_lines(float* dst, const float* src, int64_t lines, bool stream) {
    if (stream) {
      for (int64_t l = 0; l < lines; ++l) _mm512_stream_ps(dst + 16 * l, _mm512_loadu_ps(src + 16 * l));
    } else {
      for (int64_t l = 0; l < lines; ++l) _mm512_store_ps(dst + 16 * l, _mm512_loadu_ps(src + 16 * l));
    }
  }
  ZV_KERNEL_INLINE static void prefetch(const void* p) {
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
  }
  ZV_KERNEL_INLINE static void fence() { _mm_sfence(); }
  // Four groups at a time: B_j holds rows j, 4 + j, 8 + j, 12 + j (16 bytes
  // each); a 4 x 4 transpose of 32-bit words within each 128-bit lane
  // leaves group k's 16 rows in order in out_k.
  ZV_KERNEL_INLINE static void transpose(const uint8_t* rows, int64_t stride, int32_t groups,
                                         uint8_t* tile, bool stream) {
    for (int32_t g = 0; g < groups; g += 4) {
      __m512i b[4];
      for (int j = 0; j < 4; ++j) {
        const uint8_t* p = rows + 4 * g + j * stride;
        __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * stride)), 1);
        v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * stride)), 2);
        v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 * stride)), 3);
        b[j] = v;
      }
      const __m512i t0 = _mm512_unpacklo_epi32(b[0], b[1]);
      const __m512i t1 = _mm512_unpackhi_epi32(b[0], b[1]);
      const __m512i t2 = _mm512_unpacklo_epi32(b[2], b[3]);
      const __m512i t3 = _mm512_unpackhi_epi32(b[2], b[3]);
      const __m512i out[4] = {_mm512_unpacklo_epi64(t0, t2), _mm512_unpackhi_epi64(t0, t2),
                              _mm512_unpacklo_epi64(t1, t3), _mm512_unpackhi_epi64(t1, t3)};
      for (int k = 0; k < 4 && g + k < groups; ++k) {
        auto* to = reinterpret_cast<__m512i*>(tile + 64 * (g + k));
        if (stream) _mm512_stream_si512(to, out[k]);
        else _mm512_store_si512(to, out[k]);
      }
    }
  }
};

}  // namespace
}  // namespace zv
