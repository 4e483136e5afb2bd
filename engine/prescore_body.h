// The pre-scoring kernel, written once over a per-instruction-set traits
// type and included by one source per instruction set, which first defines
// ZV_KERNEL (the target attribute every function here carries) and its
// traits, then builds its table with prescore_table<Traits, EncodeTraits>
// (name) (the encoder of prescore_encode_body.h, included first).
//
// Traits provide, all static and force-inlined, over one tile of 16 rows:
//   Acc                      16 int32 dot products
//   zero()                   all 0
//   dot(a, p, u4)            a + per row r, sum over k < 4 of the code byte
//                            p[4 r + k] (unsigned) times byte k of u4
//                            (signed), exactly
//   add(a, b)                lane-wise sum
//   bounds(a, ex, q, theta, out): the 16 values of prescore_bound() from
//                            the dot products and the extras at ex (v, K,
//                            E, 16 floats each), in its order, products and
//                            sums rounded one by one; stores them to out
//                            when not null; returns the mask of rows whose
//                            value is not <= theta (NaN included)
//
// Integer sums are exact in any order (they stay below 2^31), so the tile
// runs two accumulators; the float part has one order everywhere.
//
// Nothing here may include a header (see kernel_body.h).
#pragma once

namespace zv {
namespace {

template <class I>
ZV_KERNEL int64_t survivors_body(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count,
                                 int32_t groups, const PrescoreQuery& q, float theta,
                                 int32_t* out, float* bounds) {
  int64_t m = 0;
  const uint8_t* const end = tiles + tile_count * tile_bytes;
  for (int64_t t = 0; t < tile_count; ++t) {
    const uint8_t* tile = tiles + t * tile_bytes;
    // Codes stream from memory: ask for the lines a little ahead.
    const uint8_t* ahead = tile + kPrefetchLeadBytes;
    for (int64_t l = 0; l < tile_bytes && ahead + l < end; l += 64)
      _mm_prefetch(reinterpret_cast<const char*>(ahead + l), _MM_HINT_T0);
    typename I::Acc a0 = I::zero();
    typename I::Acc a1 = I::zero();
    int32_t g = 0;
    for (; g + 1 < groups; g += 2) {
      int32_t u0, u1;
      __builtin_memcpy(&u0, q.u + 4 * g, 4);
      __builtin_memcpy(&u1, q.u + 4 * g + 4, 4);
      a0 = I::dot(a0, tile + 64 * g, u0);
      a1 = I::dot(a1, tile + 64 * g + 64, u1);
    }
    if (g < groups) {
      int32_t u0;
      __builtin_memcpy(&u0, q.u + 4 * g, 4);
      a0 = I::dot(a0, tile + 64 * g, u0);
    }
    const float* ex = reinterpret_cast<const float*>(tile + int64_t{64} * groups);
    uint32_t mask = I::bounds(I::add(a0, a1), ex, q, theta,
                              bounds != nullptr ? bounds + t * 16 : nullptr);
    while (mask != 0) {
      out[m++] = static_cast<int32_t>(t * 16 + __builtin_ctz(mask));
      mask &= mask - 1;
    }
  }
  return m;
}

template <class I, class E>
constexpr PrescoreKernels prescore_table(const char* name) {
  return PrescoreKernels{name, survivors_body<I>, encode_body<E>};
}

}  // namespace
}  // namespace zv
