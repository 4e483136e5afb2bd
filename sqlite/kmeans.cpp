/*
 * Trains IVF centroids by k-means and assigns rows to lists, doing every nearest-centroid step as
 * a batched top-1 search of the library over an index built from the centroids. train_centroids
 * samples rows, puts them in query form, picks distinct starting points, then repeats assign,
 * average and split-empty for the given iterations, rebuilding a CentroidIndex from
 * stored_centroids each round. Centroids stay in float64 in the user's space while training and
 * become stored form only for ranking and output.
 */
#include "kmeans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "zv_runtime.h"

namespace zvsql {

namespace {

// Queries per batched search: bounds the scratch copies.
constexpr int64_t kQueryBlock = 4096;
// Relative gap between the two halves of a split centroid: a component 2.0 becomes 2.0·(1+1/1024)
// in the empty list and 2.0·(1−1/1024) in the largest.
constexpr double kSplit = 1.0 / 1024;

// Centroids in the user's space (nlist x dim, float64) to the stored form
// the index ranks them in.
std::vector<float> stored_centroids(const Form& f, const std::vector<double>& c, int64_t nlist) {
  const Metric m = f.metric;
  const int dim = f.dim, sdim = f.stored_dim();
  std::vector<float> out(static_cast<size_t>(nlist * sdim));
  for (int64_t j = 0; j < nlist; ++j) {
    const double* x = &c[static_cast<size_t>(j * dim)];
    float* o = &out[static_cast<size_t>(j * sdim)];
    double sq = 0;
    for (int i = 0; i < dim; ++i) sq += x[i] * x[i];
    // Under cosine each centroid is scaled to unit length; a zero centroid is left as it is, since
    // sq is 0.
    const double scale = m == Metric::cosine && sq > 0 ? 1.0 / std::sqrt(sq) : 1.0;
    double fsq = 0;
    for (int i = 0; i < dim; ++i) {
      o[i] = static_cast<float>(x[i] * scale);
      // fsq sums the already rounded float components, so the appended l2 term matches what is
      // actually stored.
      fsq += static_cast<double>(o[i]) * o[i];
    }
    // Under l2 the extra component is −|c|²/2 times 2^−scale_log2; against a query (x,
    // 2^scale_log2) the inner product is x·c − |c|²/2, which grows exactly as |x−c|² = |x|² − 2x·c
    // + |c|² shrinks, so a top-1 search finds the l2-nearest centroid.
    if (m == Metric::l2) o[dim] = static_cast<float>(std::ldexp(-0.5 * fsq, -f.scale_log2));
  }
  return out;
}

// The centroids as an index, for top-1 searches of batches of points.
class CentroidIndex {
 public:
  CentroidIndex(const std::vector<float>& centroids, int sdim) : sdim_(sdim) {
    const int64_t nlist = static_cast<int64_t>(centroids.size()) / sdim;
    index_ = zv_index_new(sdim, 0);
    std::vector<int64_t> ids(static_cast<size_t>(nlist));
    std::iota(ids.begin(), ids.end(), 0);
    // The labels are the list numbers 0..nlist−1, so a hit's label is the list itself.
    zv_index_build(index_, centroids.data(), nlist, sdim, ids.data(), nullptr, nullptr, nullptr, 0);
  }
  ~CentroidIndex() { zv_index_free(index_); }
  CentroidIndex(const CentroidIndex&) = delete;
  CentroidIndex& operator=(const CentroidIndex&) = delete;

  // The nearest centroid of each of the nq queries (query form).
  void nearest(const float* queries, int64_t nq, int32_t* out) {
    for (int64_t at = 0; at < nq; at += kQueryBlock) {
      const int32_t m = static_cast<int32_t>(std::min(kQueryBlock, nq - at));
      // Blocks never exceed kQueryBlock, the size of hit_ and score_, so the same scratch serves
      // every block.
      zv_index_search_full_batch(index_, queries + at * sdim_, m, 1, hit_.data(), score_.data());
      // Finite rows always score; a miss would go to list 0.
      for (int32_t q = 0; q < m; ++q)
        out[at + q] =
            hit_[static_cast<size_t>(q)] < 0 ? 0 : static_cast<int32_t>(hit_[static_cast<size_t>(q)]);
    }
  }

 private:
  zv_index* index_;
  int sdim_;
  std::vector<int64_t> hit_ = std::vector<int64_t>(static_cast<size_t>(kQueryBlock));
  std::vector<float> score_ = std::vector<float>(static_cast<size_t>(kQueryBlock));
};

// Rows as queries: the stored form with, under l2, the last component s
// (and the points moved by -shift).
void query_form(const Form& f, const float* row, const double* shift, float* out) {
  const int dim = f.dim, sdim = f.stored_dim();
  if (f.metric != Metric::l2) {
    std::memcpy(out, row, sizeof(float) * static_cast<size_t>(sdim));
    return;
  }
  // The row's own last component is not used: it becomes 2^scale_log2, and during training the
  // point is also moved by −shift.
  for (int i = 0; i < dim; ++i) out[i] = shift ? static_cast<float>(row[i] - shift[i]) : row[i];
  out[dim] = std::ldexp(1.0f, f.scale_log2);
}

}  // namespace

std::vector<int32_t> assign_lists(const Form& f, const std::vector<float>& centroids, const float* rows,
                                  int64_t n) {
  const int sdim = f.stored_dim();
  const int64_t nlist = static_cast<int64_t>(centroids.size()) / sdim;
  std::vector<int32_t> out(static_cast<size_t>(n), 0);
  // With no centroids every row stays in list 0.
  if (nlist <= 0) return out;
  CentroidIndex index(centroids, sdim);
  std::vector<float> q(static_cast<size_t>(kQueryBlock * sdim));
  for (int64_t at = 0; at < n; at += kQueryBlock) {
    const int64_t b = std::min(kQueryBlock, n - at);
    // Rows are converted a block at a time into one reused buffer; no shift here, since these
    // centroids are already in the user's space.
    for (int64_t i = 0; i < b; ++i)
      query_form(f, rows + (at + i) * sdim, nullptr, &q[static_cast<size_t>(i * sdim)]);
    index.nearest(q.data(), b, out.data() + at);
  }
  return out;
}

std::vector<float> train_centroids(const Form& f, const float* rows, int64_t n, const KMeansOptions& o) {
  const Metric m = f.metric;
  const int dim = f.dim, sdim = f.stored_dim();
  const int64_t nlist = o.nlist;
  std::mt19937_64 rng(o.seed);
  // The sample, in row order.
  const int64_t count = std::min(n, nlist * std::max<int64_t>(o.points_per_list, 1));
  std::vector<int64_t> sample(static_cast<size_t>(n));
  std::iota(sample.begin(), sample.end(), 0);
  if (count < n) {
    // Partial Fisher–Yates shuffle: the first count slots become a sample without repeats, and the
    // sort then restores row order.
    for (int64_t i = 0; i < count; ++i)
      std::swap(sample[static_cast<size_t>(i)],
                sample[static_cast<size_t>(i + static_cast<int64_t>(rng() % static_cast<uint64_t>(n - i)))]);
    sample.resize(static_cast<size_t>(count));
    std::sort(sample.begin(), sample.end());
  }
  // Under l2, the sample's mean, which the points are moved by.
  std::vector<double> shift;
  if (m == Metric::l2) {
    shift.assign(static_cast<size_t>(dim), 0.0);
    for (int64_t s : sample)
      for (int i = 0; i < dim; ++i) shift[static_cast<size_t>(i)] += rows[s * sdim + i];
    for (double& v : shift) v /= static_cast<double>(count);
  }
  std::vector<float> q(static_cast<size_t>(count * sdim));
  for (int64_t i = 0; i < count; ++i)
    query_form(f, rows + sample[static_cast<size_t>(i)] * sdim, shift.empty() ? nullptr : shift.data(),
               &q[static_cast<size_t>(i * sdim)]);

  // Initial centroids: nlist distinct points of the sample.
  std::vector<double> c(static_cast<size_t>(nlist * dim));
  {
    std::vector<int64_t> pick(static_cast<size_t>(count));
    std::iota(pick.begin(), pick.end(), 0);
    // A second partial shuffle over sample positions, so the nlist starting centroids come from
    // distinct sample positions; count − j stays positive because count ≥ nlist.
    for (int64_t j = 0; j < nlist; ++j) {
      std::swap(
          pick[static_cast<size_t>(j)],
          pick[static_cast<size_t>(j + static_cast<int64_t>(rng() % static_cast<uint64_t>(count - j)))]);
      const float* p = &q[static_cast<size_t>(pick[static_cast<size_t>(j)] * sdim)];
      for (int i = 0; i < dim; ++i) c[static_cast<size_t>(j * dim + i)] = p[i];
    }
  }

  std::vector<int32_t> assignment(static_cast<size_t>(count));
  std::vector<double> sums(static_cast<size_t>(nlist * dim));
  std::vector<int64_t> sizes(static_cast<size_t>(nlist));
  for (int it = 0; it < o.iterations; ++it) {
    // A fresh index from the current centroids each round; under cosine stored_centroids
    // normalises them, so assignment is spherical while c holds plain means.
    CentroidIndex(stored_centroids(f, c, nlist), sdim).nearest(q.data(), count, assignment.data());
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(sizes.begin(), sizes.end(), 0);
    for (int64_t i = 0; i < count; ++i) {
      const int32_t a = assignment[static_cast<size_t>(i)];
      ++sizes[static_cast<size_t>(a)];
      const float* p = &q[static_cast<size_t>(i * sdim)];
      double* s = &sums[static_cast<size_t>(a) * static_cast<size_t>(dim)];
      for (int d = 0; d < dim; ++d) s[d] += p[d];
    }
    // A list that drew no points keeps its old centroid until the split below replaces it.
    for (int64_t j = 0; j < nlist; ++j)
      if (sizes[static_cast<size_t>(j)] > 0)
        for (int d = 0; d < dim; ++d)
          c[static_cast<size_t>(j * dim + d)] =
              sums[static_cast<size_t>(j * dim + d)] / static_cast<double>(sizes[static_cast<size_t>(j)]);
    // Empty lists split the largest.
    for (int64_t j = 0; j < nlist; ++j) {
      if (sizes[static_cast<size_t>(j)] > 0) continue;
      // max_element returns the first largest list, so ties go to the lowest number; sizes are
      // halved below (10 becomes 5 and 5) so a later empty list in this pass sees the new counts.
      const int64_t big = std::max_element(sizes.begin(), sizes.end()) - sizes.begin();
      for (int d = 0; d < dim; ++d) {
        const double sign = d % 2 == 0 ? 1.0 : -1.0;
        const double v = c[static_cast<size_t>(big * dim + d)];
        c[static_cast<size_t>(j * dim + d)] = v * (1.0 + kSplit * sign);
        c[static_cast<size_t>(big * dim + d)] = v * (1.0 - kSplit * sign);
      }
      sizes[static_cast<size_t>(j)] = sizes[static_cast<size_t>(big)] / 2;
      sizes[static_cast<size_t>(big)] -= sizes[static_cast<size_t>(j)];
    }
  }
  // Training ran on mean-centred points; adding the shift back returns the centroids to the user's
  // space before the stored form is made.
  if (!shift.empty())
    for (int64_t j = 0; j < nlist; ++j)
      for (int d = 0; d < dim; ++d) c[static_cast<size_t>(j * dim + d)] += shift[static_cast<size_t>(d)];
  return stored_centroids(f, c, nlist);
}

}  // namespace zvsql
