// AVX2 pre-scoring kernel without VNNI (exact 16-bit products, see
// prescore_avx2_traits.h).
//
// Every header comes first and every function here carries its own target
// attribute, so nothing shared is ever compiled with AVX instructions.
#include <immintrin.h>

#include <cstdint>

#include "prescore.h"
#include "tuning.h"

#define ZV_KERNEL __attribute__((target("avx2,fma")))
#include "prescore_avx2_traits.h"
#include "prescore_encode_body.h"
#include "prescore_body.h"

namespace zv {
extern constinit const PrescoreKernels kPrescoreAvx2Kernels =
    prescore_table<Avx2Prescore, Avx2Encode>("avx2");
}  // namespace zv
