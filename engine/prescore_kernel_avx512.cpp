// AVX-512 VNNI pre-scoring kernel (the traits in prescore_avx512_traits.h).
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
#include "prescore_avx512_traits.h"
#include "prescore_encode_body.h"
#include "prescore_body.h"

namespace zv {
extern constinit const PrescoreKernels kPrescoreAvx512VnniKernels =
    prescore_table<Avx512Vnni, Avx512Encode>("avx512-vnni");
}  // namespace zv
