/*
 * Lists or exports the rows visible under the write state. walk_visible hands each visible run of
 * delta rows to the first callback and each visible run of base rows to the second. Both functions
 * append every run to the caller's arrays at a shared running count. The output arrays must hold
 * every visible row, and the returned count says how many were written.
 */
#include "visible.h"

#include <algorithm>
#include <cstring>

namespace zv {

int64_t visible_ids(const IndexRecord& rec, int64_t* out_ids) {
  const int64_t* delta_ids = rec.writes.delta_ids();
  const int64_t* base_ids = rec.base.ids();
  int64_t count = 0;
  walk_visible(
      rec.writes, rec.base,
      [&](int64_t first, int64_t c) {
        std::memcpy(out_ids + count, delta_ids + first, static_cast<std::size_t>(c) * sizeof(int64_t));
        count += c;
      },
      [&](int64_t first, int64_t c) {
        std::memcpy(out_ids + count, base_ids + first, static_cast<std::size_t>(c) * sizeof(int64_t));
        count += c;
      });
  return count;
}

int64_t export_visible(const IndexRecord& rec, float* out_vectors, int64_t* out_ids) {
  const WriteState& w = rec.writes;
  const int64_t d = rec.dim > 0 ? rec.dim : 0;
  const std::size_t row_bytes = static_cast<std::size_t>(d) * sizeof(float);
  // Only delta rows wholly covered by the stored floats count here; a partial trailing row is
  // floored away, and a d of 0 avoids the division.
  const int64_t stored_delta_rows = d > 0 ? w.delta_float_count() / d : 0;
  int64_t count = 0;
  walk_visible(
      w, rec.base,
      [&](int64_t first, int64_t c) {
        std::memcpy(out_ids + count, w.delta_ids() + first, static_cast<std::size_t>(c) * sizeof(int64_t));
        if (d > 0) {
          // Rows the stored floats do not cover read as zeros.
          const int64_t stored = std::clamp<int64_t>(stored_delta_rows - first, 0, c);
          float* dst = out_vectors + count * d;
          if (stored > 0) std::memcpy(dst, w.delta_floats() + first * d, static_cast<std::size_t>(stored) * row_bytes);
          if (stored < c) std::memset(dst + stored * d, 0, static_cast<std::size_t>(c - stored) * row_bytes);
        }
        count += c;
      },
      [&](int64_t first, int64_t c) {
        std::memcpy(out_ids + count, rec.base.ids() + first, static_cast<std::size_t>(c) * sizeof(int64_t));
        // A run's base rows lie contiguously, so one copy from the first row's vector covers all c
        // rows.
        if (d > 0) std::memcpy(out_vectors + count * d, rec.base.row_vector(first), static_cast<std::size_t>(c) * row_bytes);
        count += c;
      });
  return count;
}

}  // namespace zv
