// The probe order of an IVF search: the best-scoring centroids, best first.
#pragma once

#include <cstdint>

namespace zv {

// The centroids an IVF search probes, in probe order: at most `nprobe` of
// the `nlist` centroids, by score descending and centroid number ascending
// among equal scores; a centroid scoring NaN or no more than EMPTY_SCORE is
// never chosen. A top-k over centroid numbers: `order` and `order_scores`
// are its min(nprobe, nlist) slots (none are touched when nprobe < 1), the
// chosen centroids first. Returns how many were chosen.
int32_t select_probes(const float* scores, int32_t nlist, int32_t nprobe, int64_t* order,
                      float* order_scores);

}  // namespace zv
