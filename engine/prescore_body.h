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
//   Word, word(w)            a query word *w made ready for dot_word()
//   dot_word(a, p, word)     dot(a, p, *w) for word = word(w)
//   add(a, b)                lane-wise sum
//   bounds(a, ex, q, theta, out): the 16 values of prescore_bound() from
//                            the dot products and the extras at ex (v, K,
//                            E, 16 floats each), in its order, products and
//                            sums rounded one by one; stores them to out
//                            when not null; returns the mask of rows whose
//                            value is not <= theta (NaN included)
//   above(a, f)              the mask of rows whose dot product is > f
//   finite(ex)               whether every K of the tile is finite
//   kMultiTiles, kMultiQueries  the many-query register tile: tiles by
//                            queries, one Acc each
//
// Integer sums are exact in any order (they stay below 2^31), so the tile
// runs two accumulators; the float part has one order everywhere.
//
// Many queries: a register tile of kMultiTiles tiles by kMultiQueries
// queries, each code load serving every query of the tile and each query
// word (broadcast) every tile, like a GEMM micro-kernel over integers.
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
    // Codes stream from memory: ask for the lines a little ahead, the same
    // line beside each load, as the batched kernel does: a tile's lines
    // asked for in one burst stalled on the lines a core can have in flight.
    const uint8_t* ahead = end - tile > kPrefetchLeadBytes + tile_bytes ? tile + kPrefetchLeadBytes
                                                                          : nullptr;
    if (ahead != nullptr) {
      for (int64_t l = int64_t{64} * groups; l < tile_bytes; l += 64)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + l), _MM_HINT_T0);
    }
    typename I::Acc a0 = I::zero();
    typename I::Acc a1 = I::zero();
    int32_t g = 0;
    for (; g + 1 < groups; g += 2) {
      if (ahead != nullptr) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * g), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * g + 64), _MM_HINT_T0);
      }
      int32_t u0, u1;
      __builtin_memcpy(&u0, q.u + 4 * g, 4);
      __builtin_memcpy(&u1, q.u + 4 * g + 4, 4);
      a0 = I::dot(a0, tile + 64 * g, u0);
      a1 = I::dot(a1, tile + 64 * g + 64, u1);
    }
    if (g < groups) {
      if (ahead != nullptr) _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * g), _MM_HINT_T0);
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

// T tiles from `tile` against the Q queries from u, qs, theta and floor
// (query q's word g at u[g * nq + q]): stores query q's mask of tile t at
// m[t * nq + q] and, with `bounds`, its bounds at bounds + (t * nq + q) * 16.
// Most pairs fail by their dot product alone: a vector compare instead of
// the bound's ten operations.
// With `ahead`, also asks for the same lines of the T tiles from there, one
// line a tile per group: a steady trickle the loads can overlap, where a
// burst of a tile's 200 lines would stall on the few lines a core can have
// in flight.
template <class I, int T, int Q>
ZV_KERNEL_INLINE void multi_block(const uint8_t* tile, int64_t tile_bytes, int32_t groups,
                                  const int32_t* u, int32_t nq, const PrescoreQuery* qs,
                                  const float* theta, const int32_t* floor, uint32_t* m,
                                  float* bounds, const uint8_t* ahead) {
  typename I::Acc acc[T][Q];
#pragma GCC unroll 4
  for (int t = 0; t < T; ++t)
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) acc[t][q] = I::zero();
  for (int32_t g = 0; g < groups; ++g) {
    if (ahead != nullptr) {
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + t * tile_bytes + 64 * g), _MM_HINT_T0);
    }
    const int32_t* ug = u + int64_t{g} * nq;
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
      const typename I::Word w = I::word(ug + q);
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t)
        acc[t][q] = I::dot_word(acc[t][q], tile + t * tile_bytes + 64 * g, w);
    }
  }
  if (ahead != nullptr) {
    for (int t = 0; t < T; ++t)
      for (int64_t l = int64_t{64} * groups; l < tile_bytes; l += 64)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + t * tile_bytes + l), _MM_HINT_T0);
  }
#pragma GCC unroll 4
  for (int t = 0; t < T; ++t) {
    const float* ex = reinterpret_cast<const float*>(tile + t * tile_bytes + int64_t{64} * groups);
    const bool by_floor = floor != nullptr && bounds == nullptr && I::finite(ex);
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
      if (by_floor && I::above(acc[t][q], floor[q]) == 0) {
        m[t * nq + q] = 0;
        continue;
      }
      float* out = bounds != nullptr ? bounds + (t * nq + q) * 16 : nullptr;
      m[t * nq + q] = I::bounds(acc[t][q], ex, qs[q], theta[q], out);
    }
  }
}

// The last k < Q queries of a pass (k > 0), one instantiation per count.
template <class I, int T, int K>
ZV_KERNEL_INLINE void multi_tail(int k, const uint8_t* tile, int64_t tile_bytes, int32_t groups,
                                 const int32_t* u, int32_t nq, const PrescoreQuery* qs,
                                 const float* theta, const int32_t* floor, uint32_t* m,
                                 float* bounds, const uint8_t* ahead) {
  if constexpr (K > 0) {
    if (k == K) {
      return multi_block<I, T, K>(tile, tile_bytes, groups, u, nq, qs, theta, floor, m, bounds,
                                  ahead);
    }
    multi_tail<I, T, K - 1>(k, tile, tile_bytes, groups, u, nq, qs, theta, floor, m, bounds,
                            ahead);
  }
}

// T tiles against every query; the first block of queries asks for the
// tiles at `ahead` (when not null).
template <class I, int T>
ZV_KERNEL_INLINE void multi_tiles(const uint8_t* tile, int64_t tile_bytes, int32_t groups,
                                  const int32_t* u, int32_t nq, const PrescoreQuery* qs,
                                  const float* theta, const int32_t* floor, uint32_t* masks,
                                  float* bounds, const uint8_t* ahead) {
  constexpr int Q = I::kMultiQueries;
  int32_t q = 0;
  for (; q + Q <= nq; q += Q) {
    multi_block<I, T, Q>(tile, tile_bytes, groups, u + q, nq, qs + q, theta + q,
                         floor != nullptr ? floor + q : nullptr, masks + q,
                         bounds != nullptr ? bounds + q * 16 : nullptr, q == 0 ? ahead : nullptr);
  }
  if (q < nq) {
    multi_tail<I, T, Q - 1>(nq - q, tile, tile_bytes, groups, u + q, nq, qs + q, theta + q,
                            floor != nullptr ? floor + q : nullptr, masks + q,
                            bounds != nullptr ? bounds + q * 16 : nullptr,
                            q == 0 ? ahead : nullptr);
  }
}

template <class I>
ZV_KERNEL void survivors_multi_body(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count,
                                    int32_t groups, const int32_t* u, const int8_t*, int32_t nq,
                                    const PrescoreQuery* qs, const float* theta,
                                    const int32_t* floor, uint32_t* masks, float* bounds) {
  constexpr int T = I::kMultiTiles;
  // Codes stream from memory on a block's first pass: each step asks for
  // the tiles of the step at least kPrefetchLeadBytes on (the next at 768
  // codes a row; 3 on at 128, which ran 16 queries 8 % faster than the
  // next), past the last of the call too, as the codes usually go on there
  // (a prefetch never faults; the address is formed as an integer since it
  // may lie outside the block).
  const int64_t step_bytes = T * tile_bytes;
  const auto lead =
      static_cast<uintptr_t>((kPrefetchLeadBytes + step_bytes - 1) / step_bytes * step_bytes);
  int64_t t = 0;
  for (; t < tile_count; t += T) {
    const uint8_t* tile = tiles + t * tile_bytes;
    const auto* ahead =
        reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(tile) + lead);
    float* b = bounds != nullptr ? bounds + t * nq * 16 : nullptr;
    if (t + T <= tile_count) {
      multi_tiles<I, T>(tile, tile_bytes, groups, u, nq, qs, theta, floor, masks + t * nq, b,
                        ahead);
    } else {
      for (int64_t r = t; r < tile_count; ++r, tile += tile_bytes)
        multi_tiles<I, 1>(tile, tile_bytes, groups, u, nq, qs, theta, floor, masks + r * nq,
                          bounds != nullptr ? bounds + r * nq * 16 : nullptr, nullptr);
    }
  }
}

template <class I, class E>
constexpr PrescoreKernels prescore_table(const char* name) {
  return PrescoreKernels{name, survivors_body<I>, survivors_multi_body<I>, encode_body<E>};
}

}  // namespace
}  // namespace zv
