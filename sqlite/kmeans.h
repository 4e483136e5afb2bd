// IVF training for `zv` tables: k-means under the table's metric, every
// assignment a batched top-1 search of the library over an index of the
// centroids, so rows land in the list the IVF search will probe first for
// them.
//
// Rows come and centroids go in the stored form (vector_value.h). Under l2
// the points are moved so that their mean is at the origin while training,
// which keeps the scores' rounding small against the distances; under
// cosine the k-means is spherical (centroids are normalised means); under
// ip centroids are plain means ranked by inner product. An empty list takes
// half of the largest one (ties: lowest number): that centroid is split in
// two copies moved apart by a relative 1/1024, alternately up and down per
// component.
#pragma once

#include <cstdint>
#include <vector>

#include "table_spec.h"
#include "vector_value.h"

namespace zvsql {

struct KMeansOptions {
  int64_t nlist = 0;
  int iterations = 10;
  int64_t points_per_list = 64;  // training sample: at most nlist * this
  uint64_t seed = 0;
};

// Centroids (nlist * stored_dim floats, stored form) trained on a sample of
// the n rows at `rows` (stored form). Requires 1 <= nlist <= n.
std::vector<float> train_centroids(const Form& f, const float* rows, int64_t n, const KMeansOptions& o);

// The list of each of the n rows (stored form): its nearest centroid.
std::vector<int32_t> assign_lists(const Form& f, const std::vector<float>& centroids, const float* rows,
                                  int64_t n);

}  // namespace zvsql
