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
  // A query word broadcast to every lane.
  using Word = __m256i;
  ZV_KERNEL_INLINE static Word word(const int32_t* w) { return _mm256_set1_epi32(*w); }
#ifdef ZV_PRESCORE_VNNI
  ZV_KERNEL_INLINE static Acc dot_word(Acc a, const uint8_t* p, Word u) {
    return Acc{_mm256_dpbusd_avx_epi32(a.lo, load(p), u),
               _mm256_dpbusd_avx_epi32(a.hi, load(p + 32), u)};
  }
#else
  // ue: bytes 0 and 2 of the word as int16 pairs; uo: bytes 1 and 3.
  ZV_KERNEL_INLINE static __m256i part(const uint8_t* p, __m256i ue, __m256i uo) {
    const __m256i c = load(p);
    const __m256i even = _mm256_and_si256(c, _mm256_set1_epi16(0x00ff));
    const __m256i odd = _mm256_srli_epi16(c, 8);
    return _mm256_add_epi32(_mm256_madd_epi16(even, ue), _mm256_madd_epi16(odd, uo));
  }
  // The bytes are sign-extended by shifts within 16-bit lanes, in vector
  // registers: per word, three shifts took the place of some twenty scalar
  // operations and two moves to vector registers.
  ZV_KERNEL_INLINE static Acc dot_word(Acc a, const uint8_t* p, Word u) {
    const __m256i ue = _mm256_srai_epi16(_mm256_slli_epi16(u, 8), 8);
    const __m256i uo = _mm256_srai_epi16(u, 8);
    return Acc{_mm256_add_epi32(a.lo, part(p, ue, uo)),
               _mm256_add_epi32(a.hi, part(p + 32, ue, uo))};
  }
#endif
  ZV_KERNEL_INLINE static Acc dot(Acc a, const uint8_t* p, int32_t u4) {
    return dot_word(a, p, _mm256_set1_epi32(u4));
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

// The encoder's 16 lanes: two vectors of 8, the same arithmetic as the
// AVX-512 encoder lane by lane.
struct Avx2Encode {
  struct F {
    __m256 lo, hi;
  };
  struct I {
    __m256i lo, hi;
  };
  ZV_KERNEL_INLINE static F load(const float* p) { return F{_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  ZV_KERNEL_INLINE static void store(float* p, F a) {
    _mm256_storeu_ps(p, a.lo);
    _mm256_storeu_ps(p + 8, a.hi);
  }
  ZV_KERNEL_INLINE static F set1(float x) { return F{_mm256_set1_ps(x), _mm256_set1_ps(x)}; }
  ZV_KERNEL_INLINE static void put(float* p, F a, bool stream) {
    if (stream) {
      _mm256_stream_ps(p, a.lo);
      _mm256_stream_ps(p + 8, a.hi);
    } else {
      _mm256_store_ps(p, a.lo);
      _mm256_store_ps(p + 8, a.hi);
    }
  }
  ZV_KERNEL_INLINE static F add(F a, F b) { return F{_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; }
  ZV_KERNEL_INLINE static F sub(F a, F b) { return F{_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)}; }
  ZV_KERNEL_INLINE static F mul(F a, F b) { return F{_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; }
  ZV_KERNEL_INLINE static F fma(F a, F b, F c) {
    return F{_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
  }
  ZV_KERNEL_INLINE static F sqrt(F a) { return F{_mm256_sqrt_ps(a.lo), _mm256_sqrt_ps(a.hi)}; }
  ZV_KERNEL_INLINE static F max(F a, F b) { return F{_mm256_max_ps(a.lo, b.lo), _mm256_max_ps(a.hi, b.hi)}; }
  ZV_KERNEL_INLINE static F min(F a, F b) { return F{_mm256_min_ps(a.lo, b.lo), _mm256_min_ps(a.hi, b.hi)}; }
  ZV_KERNEL_INLINE static I round(F a) { return I{_mm256_cvtps_epi32(a.lo), _mm256_cvtps_epi32(a.hi)}; }
  ZV_KERNEL_INLINE static F to_float(I a) { return F{_mm256_cvtepi32_ps(a.lo), _mm256_cvtepi32_ps(a.hi)}; }
  // Lanes hold 0 .. 255, so the saturating packs only narrow them.
  ZV_KERNEL_INLINE static void bytes(I a, uint8_t* p) {
    const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(a.lo, a.hi), 0xd8);
    const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b);
  }
  ZV_KERNEL_INLINE static float tree(F a) {
    const __m256 r8 = _mm256_add_ps(a.lo, a.hi);
    const __m128 r4 = _mm_add_ps(_mm256_castps256_ps128(r8), _mm256_extractf128_ps(r8, 1));
    const __m128 r2 = _mm_add_ps(r4, _mm_movehl_ps(r4, r4));
    return _mm_cvtss_f32(_mm_add_ss(r2, _mm_shuffle_ps(r2, r2, 1)));
  }
  ZV_KERNEL_INLINE static F select(F test, F a, F b) {
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    return F{_mm256_blendv_ps(b.lo, a.lo, _mm256_cmp_ps(test.lo, inf, _CMP_LT_OQ)),
             _mm256_blendv_ps(b.hi, a.hi, _mm256_cmp_ps(test.hi, inf, _CMP_LT_OQ))};
  }
  ZV_KERNEL_INLINE static void copy_lines(float* dst, const float* src, int64_t lines, bool stream) {
    for (int64_t l = 0; l < 2 * lines; ++l) {
      const __m256 v = _mm256_loadu_ps(src + 8 * l);
      if (stream) _mm256_stream_ps(dst + 8 * l, v);
      else _mm256_store_ps(dst + 8 * l, v);
    }
  }
  ZV_KERNEL_INLINE static void prefetch(const void* p) {
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
  }
  ZV_KERNEL_INLINE static void fence() { _mm_sfence(); }
  // As the AVX-512 encoder's, one half of the rows at a time: the half
  // from row h holds rows h + j and h + 4 + j in B_j.
  ZV_KERNEL_INLINE static void transpose(const uint8_t* rows, int64_t stride, int32_t groups,
                                         uint8_t* tile, bool stream) {
    for (int32_t g = 0; g < groups; g += 4) {
      for (int h = 0; h < 16; h += 8) {
        __m256i b[4];
        for (int j = 0; j < 4; ++j) {
          const uint8_t* p = rows + 4 * g + (h + j) * stride;
          b[j] = _mm256_inserti128_si256(
              _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * stride)), 1);
        }
        const __m256i t0 = _mm256_unpacklo_epi32(b[0], b[1]);
        const __m256i t1 = _mm256_unpackhi_epi32(b[0], b[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(b[2], b[3]);
        const __m256i t3 = _mm256_unpackhi_epi32(b[2], b[3]);
        const __m256i out[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                                _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
        for (int k = 0; k < 4 && g + k < groups; ++k) {
          auto* to = reinterpret_cast<__m256i*>(tile + 64 * (g + k) + 4 * h);
          if (stream) _mm256_stream_si256(to, out[k]);
          else _mm256_store_si256(to, out[k]);
        }
      }
    }
  }
};

}  // namespace
}  // namespace zv
