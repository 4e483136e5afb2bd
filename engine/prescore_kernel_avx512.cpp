// AVX-512 VNNI pre-scoring kernel: a tile's 16 rows are the 16 lanes, and
// one vpdpbusd takes four columns of all of them.
//
// Every header comes first and every function here carries its own target
// attribute, so nothing shared is ever compiled with AVX-512 instructions.
#include <immintrin.h>

#include <cstdint>

#include "prescore.h"
#include "tuning.h"

// GCC 12's 512-bit intrinsics start some results from an "undefined" vector.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define ZV_KERNEL __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni")))
#define ZV_KERNEL_INLINE ZV_KERNEL __attribute__((always_inline)) inline

namespace zv {
namespace {

struct Avx512Vnni {
  using Acc = __m512i;
  // One tile by 16 queries: 16 accumulators, and per group one code load
  // and 16 query broadcasts feed 16 vpdpbusd. Two tiles by 8 or 12 queries
  // measured the same or slower; 24 queries spill.
  static constexpr int kMultiTiles = 1;
  static constexpr int kMultiQueries = 16;
  ZV_KERNEL_INLINE static Acc zero() { return _mm512_setzero_si512(); }
  ZV_KERNEL_INLINE static Acc dot(Acc a, const uint8_t* p, int32_t u4) {
    return _mm512_dpbusd_epi32(a, _mm512_loadu_si512(p), _mm512_set1_epi32(u4));
  }
  // GCC 12 copies every accumulator around the vpdpbusd builtin in a
  // register tile (half the instructions were moves, 3 -> 5.5 G vpdpbusd/s
  // with the instruction written out, the measured peak).
  ZV_KERNEL_INLINE static Acc dot_at(Acc a, const uint8_t* p, const int32_t* w) {
    const __m512i c = _mm512_loadu_si512(p);
    const __m512i b = _mm512_set1_epi32(*w);
    __asm__("vpdpbusd %2, %1, %0" : "+v"(a) : "v"(c), "v"(b));
    return a;
  }
  ZV_KERNEL_INLINE static Acc add(Acc a, Acc b) { return _mm512_add_epi32(a, b); }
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

}  // namespace
}  // namespace zv

#include "prescore_body.h"

namespace zv {
extern constinit const PrescoreKernels kPrescoreAvx512VnniKernels =
    prescore_table<Avx512Vnni>("avx512-vnni");
}  // namespace zv
