// AMX-INT8 pre-scoring kernel: the many-query pass on tile registers
// (prescore_amx_body.h); the single-query pass and the encoder are the
// AVX-512 VNNI ones. Runs only where prescore_supported(kAvx512Amx) holds.
//
// Every header comes first and every function here carries its own target
// attribute, so nothing shared is ever compiled with AVX-512 or AMX
// instructions.
#include <immintrin.h>

#include <cstdint>

#include "prescore.h"
#include "tuning.h"

// GCC 12's 512-bit intrinsics start some results from an "undefined" vector.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define ZV_KERNEL \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni,amx-tile,amx-int8")))
#include "prescore_avx512_traits.h"
#include "prescore_encode_body.h"
#include "prescore_body.h"
#include "prescore_amx_body.h"

namespace zv {
namespace {

// The instructions. Written out rather than through <immintrin.h>'s
// _tile_* macros: those take literal tile numbers only, and their loads
// and ldtilecfg do not tell the compiler which memory they read, so a
// store to it could move past them. Every one here is ordered with memory.
struct AmxTiles {
  ZV_KERNEL_INLINE void configure(const uint8_t* cfg) {
    __asm__ volatile("ldtilecfg %0" ::"m"(*reinterpret_cast<const uint8_t(*)[64]>(cfg)) : "memory");
  }
  template <int T>
  ZV_KERNEL_INLINE void zero() {
    __asm__ volatile("tilezero %%tmm%c0" ::"i"(T));
  }
  template <int T>
  ZV_KERNEL_INLINE void load(const void* p, int64_t stride) {
    __asm__ volatile("tileloadd (%0,%1,1), %%tmm%c2" ::"r"(p), "r"(stride), "i"(T) : "memory");
  }
  // AT&T order: B, A, C.
  template <int C, int A, int B>
  ZV_KERNEL_INLINE void dpbsud() {
    static_assert(C != A && C != B && A != B, "tdpbsud takes three distinct tiles");
    __asm__ volatile("tdpbsud %%tmm%c2, %%tmm%c1, %%tmm%c0" ::"i"(C), "i"(A), "i"(B));
  }
  template <int T>
  ZV_KERNEL_INLINE void store(void* p, int64_t stride) {
    __asm__ volatile("tilestored %%tmm%c2, (%0,%1,1)" ::"r"(p), "r"(stride), "i"(T) : "memory");
  }
  ZV_KERNEL_INLINE void release() { __asm__ volatile("tilerelease" ::: "memory"); }
};

// Without the row-major forms (a caller that does not build them) the
// vector pass serves.
ZV_KERNEL void amx_multi(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count,
                         int32_t groups, const int32_t* u, const int8_t* ur, int32_t nq,
                         const PrescoreQuery* qs, const float* theta, const int32_t* floor,
                         uint32_t* masks, float* bounds) {
  if (ur == nullptr) {
    return survivors_multi_body<Avx512Vnni>(tiles, tile_bytes, tile_count, groups, u, ur, nq, qs,
                                            theta, floor, masks, bounds);
  }
  AmxTiles o;
  amx_survivors_multi<AmxTiles, Avx512Vnni>(o, tiles, tile_bytes, tile_count, groups, ur, nq, qs,
                                            theta, floor, masks, bounds);
}

}  // namespace

extern constinit const PrescoreKernels kPrescoreAvx512AmxKernels{
    "avx512-amx", survivors_body<Avx512Vnni>, amx_multi, encode_body<Avx512Encode>};
}  // namespace zv
