// AVX2 pre-scoring kernel with AVX-VNNI: one vpdpbusd takes four columns of
// eight rows.
//
// Every header comes first and every function here carries its own target
// attribute, so nothing shared is ever compiled with AVX instructions.
#include <immintrin.h>

#include <cstdint>

#include "prescore.h"
#include "tuning.h"

#define ZV_KERNEL __attribute__((target("avx2,fma,avxvnni")))
#define ZV_PRESCORE_VNNI
#include "prescore_avx2_traits.h"
#include "prescore_encode_body.h"
#include "prescore_body.h"

namespace zv {
extern constinit const PrescoreKernels kPrescoreAvx2VnniKernels =
    prescore_table<Avx2Prescore, Avx2Encode>("avx2-vnni");
}  // namespace zv
