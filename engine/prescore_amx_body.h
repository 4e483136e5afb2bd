// The many-query pass on AMX tile registers, written once over a tile-ops
// type O and the AVX-512 traits I (prescore_avx512_traits.h), which do
// everything after the dot products exactly as the vector kernels do. O is
// the instructions (prescore_kernel_amx.cpp) or a model of them that
// checks every rule the hardware enforces (the tests); tile numbers are
// template arguments, as the instructions take them as immediates:
//   configure(cfg)             ldtilecfg from 64 bytes
//   zero<T>()                  tilezero
//   load<T>(p, stride)         tileloadd: T's rows from p, stride bytes apart
//   dpbsud<C, A, B>()          tdpbsud: C += A (signed bytes) x B (unsigned)
//   store<T>(p, stride)        tilestored
//   release()                  tilerelease
//
// The codes' layout is the B operand as it stands: 16 groups of a tile (4
// columns of its 16 rows, 64 bytes each) are one B tile, K = 64 by N = 16
// rows. The queries are A, 16 of them by the same 16 groups, row-major
// (prescore_query_row_bytes()). C is then 16 queries by 16 rows of int32
// dot products, one query's row being the traits' Acc. A last step of 16
// groups may read past a tile's groups (its extras, the next tile, the
// codes' slack): the queries' zero bytes there keep the sums exact.
//
// Every tile is configured as 16 rows of 64 bytes, once per call; tails
// (a lone last tile, a last block of fewer than 32 queries) issue fewer
// instructions, never another shape. tmm0-3 accumulate 2 tiles by 2 query
// blocks, tmm4-5 hold the queries and tmm6-7 the codes.
//
// Nothing here may include a header (see kernel_body.h).
#pragma once

namespace zv {
namespace {

// One row of C per query of a block: masks (and bounds) of tile t for the
// queries from q0 on, as multi_block() in prescore_body.h makes them.
template <class I>
ZV_KERNEL_INLINE void amx_finish(const int32_t* c, const uint8_t* tile, int32_t groups, int64_t t,
                                 int32_t q0, int32_t nq, const PrescoreQuery* qs,
                                 const float* theta, const int32_t* floor, uint32_t* masks,
                                 float* bounds) {
  const float* ex = reinterpret_cast<const float*>(tile + int64_t{64} * groups);
  const bool by_floor = floor != nullptr && bounds == nullptr && I::finite(ex);
  const int32_t end = q0 + 16 < nq ? q0 + 16 : nq;
  for (int32_t q = q0; q < end; ++q) {
    const typename I::Acc acc = I::load(c + 16 * (q - q0));
    if (by_floor && I::above(acc, floor[q]) == 0) {
      masks[t * nq + q] = 0;
      continue;
    }
    float* out = bounds != nullptr ? bounds + (t * nq + q) * 16 : nullptr;
    masks[t * nq + q] = I::bounds(acc, ex, qs[q], theta[q], out);
  }
}

template <class O, class I>
ZV_KERNEL void amx_survivors_multi(O& o, const uint8_t* tiles, int64_t tile_bytes,
                                   int64_t tile_count, int32_t groups, const int8_t* ur,
                                   int32_t nq, const PrescoreQuery* qs, const float* theta,
                                   const int32_t* floor, uint32_t* masks, float* bounds) {
  if (tile_count <= 0 || nq <= 0) return;
  // Palette 1, tmm0-7 each 16 rows of 64 bytes, every other byte 0.
  alignas(64) uint8_t cfg[64] = {};
  cfg[0] = 1;
  for (int k = 0; k < 8; ++k) {
    cfg[16 + 2 * k] = 64;
    cfg[48 + k] = 16;
  }
  o.configure(cfg);
  const int64_t steps = (groups + 15) / 16;
  const int64_t row = prescore_query_row_bytes(groups);
  const int32_t blocks = (nq + 15) / 16;
  alignas(64) int32_t c[4][256];
  for (int64_t t = 0; t < tile_count; t += 2) {
    const uint8_t* tile = tiles + t * tile_bytes;
    const bool two = t + 1 < tile_count;
    // Codes stream from memory on a block's first pass: the first block of
    // queries asks for the next pair of tiles, the lines of each step beside
    // its loads (a burst of two tiles' lines stalls on the few a core can
    // have in flight). The address is formed as an integer: it may lie past
    // the codes, and a prefetch never faults.
    const auto* ahead = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(tile) +
                                                      static_cast<uintptr_t>(2 * tile_bytes));
    for (int64_t i = 0; i < 2; ++i) {
      for (int64_t l = i * tile_bytes + 1024 * steps; l < (i + 1) * tile_bytes; l += 64)
        _mm_prefetch(ahead + l, _MM_HINT_T0);
    }
    for (int32_t b = 0; b < blocks; b += 2) {
      const bool pair = b + 1 < blocks;
      const int8_t* a = ur + int64_t{16} * b * row;
      o.template zero<0>();
      o.template zero<1>();
      o.template zero<2>();
      o.template zero<3>();
      for (int64_t k = 0; k < steps; ++k) {
        if (b == 0) {
          for (int l = 0; l < 16; ++l) {
            _mm_prefetch(ahead + 1024 * k + 64 * l, _MM_HINT_T0);
            _mm_prefetch(ahead + tile_bytes + 1024 * k + 64 * l, _MM_HINT_T0);
          }
        }
        o.template load<4>(a + 64 * k, row);
        o.template load<6>(tile + 1024 * k, 64);
        o.template dpbsud<0, 4, 6>();
        if (two) {
          o.template load<7>(tile + tile_bytes + 1024 * k, 64);
          o.template dpbsud<1, 4, 7>();
        }
        if (pair) {
          o.template load<5>(a + 16 * row + 64 * k, row);
          o.template dpbsud<2, 5, 6>();
          if (two) o.template dpbsud<3, 5, 7>();
        }
      }
      o.template store<0>(c[0], 64);
      if (two) o.template store<1>(c[1], 64);
      if (pair) o.template store<2>(c[2], 64);
      if (two && pair) o.template store<3>(c[3], 64);
      const int32_t q0 = 16 * b;
      amx_finish<I>(c[0], tile, groups, t, q0, nq, qs, theta, floor, masks, bounds);
      if (two)
        amx_finish<I>(c[1], tile + tile_bytes, groups, t + 1, q0, nq, qs, theta, floor, masks,
                      bounds);
      if (pair) amx_finish<I>(c[2], tile, groups, t, q0 + 16, nq, qs, theta, floor, masks, bounds);
      if (two && pair)
        amx_finish<I>(c[3], tile + tile_bytes, groups, t + 1, q0 + 16, nq, qs, theta, floor,
                      masks, bounds);
    }
  }
  o.release();
}

}  // namespace
}  // namespace zv
