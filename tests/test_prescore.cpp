// The prescored scan against the plain exact scan, byte for byte, on data
// built to break the bound; and the bound itself against every row's chain,
// identical on every kernel path.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "owned_array.h"
#include "prescore.h"
#include "score_kernel.h"
#include "sink.h"
#include "topk.h"
#include "tuning.h"
#include "zv_runtime.h"

#include "amx_model.h"
#include "core_test_support.h"

// The tile-register pass on the model of its instructions, with the
// AVX-512 traits it runs on (so only where they run).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define ZV_KERNEL __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni")))
#include "prescore_avx512_traits.h"
#include "prescore_amx_body.h"

namespace {

void amx_model_multi(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count, int32_t groups,
                     const int32_t*, const int8_t* ur, int32_t nq, const zv::PrescoreQuery* qs,
                     const float* theta, const int32_t* floor, uint32_t* masks, float* bounds) {
  AmxModel o;
  zv::amx_survivors_multi<AmxModel, zv::Avx512Vnni>(o, tiles, tile_bytes, tile_count, groups, ur,
                                                    nq, qs, theta, floor, masks, bounds);
}

using zv::PrescoreIsa;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr PrescoreIsa kIsas[] = {PrescoreIsa::kPortable, PrescoreIsa::kAvx2, PrescoreIsa::kAvx2Vnni,
                                 PrescoreIsa::kAvx512Vnni, PrescoreIsa::kAvx512Amx};

zv::PrescoreKernels with_multi(const char* name, decltype(zv::PrescoreKernels::survivors_multi) f) {
  const zv::PrescoreKernels& p = zv::prescore_kernels_for(PrescoreIsa::kPortable);
  return zv::PrescoreKernels{name, p.survivors, f, p.encode};
}

// The many-query paths to check: every supported one and, where the
// AVX-512 traits run, the tile-register pass on the model.
std::vector<const zv::PrescoreKernels*> multi_paths() {
  static const zv::PrescoreKernels model = with_multi("amx-model", amx_model_multi);
  std::vector<const zv::PrescoreKernels*> paths;
  for (PrescoreIsa isa : kIsas)
    if (zv::prescore_supported(isa)) paths.push_back(&zv::prescore_kernels_for(isa));
  if (zv::prescore_supported(PrescoreIsa::kAvx512Vnni)) paths.push_back(&model);
  return paths;
}

struct Data {
  int32_t dim = 0;
  std::vector<float> rows;     // n x dim
  std::vector<float> queries;  // nq x dim
  int64_t n() const { return dim > 0 ? static_cast<int64_t>(rows.size()) / dim : 0; }
  int64_t nq() const { return dim > 0 ? static_cast<int64_t>(queries.size()) / dim : 0; }
};

struct Result {
  std::vector<int64_t> ids;
  std::vector<uint32_t> score_bits;
  bool operator==(const Result&) const = default;
};

std::vector<int64_t> ids_for(int64_t n) {
  std::vector<int64_t> ids(n);
  for (int64_t i = 0; i < n; ++i) ids[i] = 1000 + i % 97 * 7 + i;  // distinct, not ordered
  return ids;
}

Result finish(std::vector<int64_t>& ids, std::vector<float>& scores) {
  Result r{ids, {}};
  for (float s : scores) r.score_bits.push_back(std::bit_cast<uint32_t>(s));
  return r;
}

Result plain_scan(const Data& d, const std::vector<int64_t>& ids, int64_t first, int64_t count,
                  const float* q, int32_t k) {
  std::vector<int64_t> out_ids(k);
  std::vector<float> out_scores(k), scores(count > 0 ? count : 1);
  {
    zv::TopK topk(out_ids.data(), out_scores.data(), k);
    zv::score_block(d.rows.data() + first * d.dim, count, q, d.dim, scores.data());
    topk.offer_batch(scores.data(), ids.data() + first, count);
  }
  return finish(out_ids, out_scores);
}

Result prescored_scan(const Data& d, const std::vector<int64_t>& ids,
                      const zv::PrescoreCodes& codes, int64_t first, int64_t count,
                      const float* q, int32_t k, PrescoreIsa isa) {
  std::vector<int64_t> out_ids(k);
  std::vector<float> out_scores(k);
  {
    zv::TopK topk(out_ids.data(), out_scores.data(), k);
    zv::offer_rows_prescored(d.rows.data(), ids.data(), codes, first, count, q, topk,
                             zv::prescore_kernels_for(isa));
  }
  return finish(out_ids, out_scores);
}

// Rows [first, first + count) offered only where their bit (i from first)
// is set: the plain masked scan, then the prescored one.
Result masked_scan(const Data& d, const std::vector<int64_t>& ids, const zv::PrescoreCodes* codes,
                   int64_t first, int64_t count, const float* q, int32_t k,
                   const std::vector<uint64_t>& bits, PrescoreIsa isa) {
  std::vector<int64_t> out_ids(k);
  std::vector<float> out_scores(k);
  {
    zv::TopK topk(out_ids.data(), out_scores.data(), k);
    std::vector<int8_t> u(codes != nullptr ? 4 * codes->groups() : 0);
    zv::PrescoreQuery pq;
    if (codes != nullptr && zv::prepare_prescore_query(*codes, q, u.data(), pq)) {
      zv::offer_rows_prescored(d.rows.data(), ids.data() + first, *codes, first, count, q, pq,
                               topk, zv::prescore_kernels_for(isa), bits.data(), first);
    } else {
      for (int64_t r = first; r < first + count; ++r) {
        const float score = zv::score_row(&d.rows[r * d.dim], q, d.dim);
        if ((bits[r >> 6] >> (r & 63)) & 1u) topk.offer(score, ids[r]);
      }
    }
  }
  return finish(out_ids, out_scores);
}

// Runs of rows offered one after the other into one top-k, as an IVF search
// offers its lists: plain, or prescored (the query prepared once).
Result runs_scan(const Data& d, const std::vector<int64_t>& ids, const zv::PrescoreCodes* codes,
                 const std::vector<std::pair<int64_t, int64_t>>& runs, const float* q, int32_t k,
                 PrescoreIsa isa) {
  std::vector<int64_t> out_ids(k);
  std::vector<float> out_scores(k);
  {
    zv::TopK topk(out_ids.data(), out_scores.data(), k);
    std::vector<int8_t> u(codes != nullptr ? 4 * codes->groups() : 0);
    zv::PrescoreQuery pq;
    const bool pre = codes != nullptr && zv::prepare_prescore_query(*codes, q, u.data(), pq);
    for (const auto& [first, count] : runs) {
      if (pre) {
        zv::offer_rows_prescored(d.rows.data(), ids.data() + first, *codes, first, count, q, pq,
                                 topk, zv::prescore_kernels_for(isa));
        continue;
      }
      for (int64_t r = first; r < first + count; ++r)
        topk.offer(zv::score_row(&d.rows[r * d.dim], q, d.dim), ids[r]);
    }
  }
  return finish(out_ids, out_scores);
}

// The rows a probe choice takes from scores: the best m by score, then row
// number, none scoring NaN or at most the empty score.
std::vector<int64_t> best_rows(const std::vector<float>& s, int32_t m) {
  std::vector<int64_t> r;
  for (int64_t i = 0; i < static_cast<int64_t>(s.size()); ++i)
    if (s[i] > zv::kEmptyScore) r.push_back(i);
  std::stable_sort(r.begin(), r.end(), [&](int64_t a, int64_t b) { return s[a] > s[b]; });
  r.resize(std::min<size_t>(r.size(), m));
  return r;
}

// Every row's bound from one kernel path (theta -inf keeps every row).
std::vector<float> bounds_of(const zv::PrescoreCodes& codes, const zv::PrescoreQuery& pq,
                             PrescoreIsa isa) {
  const int64_t tiles = codes.tile_count();
  std::vector<float> ub(tiles * zv::kPrescoreTileRows);
  std::vector<int32_t> found(ub.size());
  zv::prescore_kernels_for(isa).survivors(codes.tiles(), codes.tile_bytes(), tiles,
                                          codes.groups(), pq, -kInf, found.data(), ub.data());
  return ub;
}

// Every row's bound for many queries at once from one path (bounds[(t * nq
// + q) * 16 + r]), and the path's survivor masks against theta, with the
// bounds and then with the dot floors instead.
struct MultiBounds {
  std::vector<float> ub;
  std::vector<uint32_t> masks;
  std::vector<uint32_t> floor_masks;
};

MultiBounds multi_bounds_of(const zv::PrescoreCodes& codes, const std::vector<int8_t>& u,
                            const std::vector<zv::PrescoreQuery>& pq,
                            const std::vector<float>& theta, const zv::PrescoreKernels& k) {
  const int64_t tiles = codes.tile_count(), groups = codes.groups();
  const int32_t nq = static_cast<int32_t>(pq.size());
  std::vector<int32_t> words(groups * nq);  // word g of query q at g * nq + q
  // Row-major, exactly as long as the layout says.
  const int64_t row = zv::prescore_query_row_bytes(static_cast<int32_t>(groups));
  std::vector<int8_t> ur(zv::prescore_padded_queries(nq) * row, 0);
  for (int32_t q = 0; q < nq; ++q) {
    std::memcpy(&ur[q * row], &u[q * groups * 4], groups * 4);
    for (int64_t g = 0; g < groups; ++g)
      std::memcpy(&words[g * nq + q], &u[(q * groups + g) * 4], 4);
  }
  MultiBounds b{std::vector<float>(tiles * nq * zv::kPrescoreTileRows),
                std::vector<uint32_t>(tiles * nq), std::vector<uint32_t>(tiles * nq)};
  std::vector<int32_t> floor(nq);
  for (int32_t q = 0; q < nq; ++q) floor[q] = zv::prescore_dot_floor(codes, pq[q], theta[q]);
  k.survivors_multi(codes.tiles(), codes.tile_bytes(), tiles, static_cast<int32_t>(groups),
                    words.data(), ur.data(), nq, pq.data(), theta.data(), floor.data(),
                    b.masks.data(), b.ub.data());
  k.survivors_multi(codes.tiles(), codes.tile_bytes(), tiles, static_cast<int32_t>(groups),
                    words.data(), ur.data(), nq, pq.data(), theta.data(), floor.data(),
                    b.floor_masks.data(), nullptr);
  return b;
}

// The queries of a batch: each of the case's queries as it is and scaled,
// so a group holds several slices and bounded beside unbounded queries.
std::vector<float> batch_queries(const Data& d) {
  std::vector<float> qs;
  for (float scale : {1.0f, -1.0f, 0.5f, 3.0f, -0.25f})
    for (float v : d.queries) qs.push_back(v * scale);
  return qs;
}

// Rows [first, first + count) through a group sink, as a batch call feeds
// them (one run; a masked run with bits by row number; or, for a ranked
// top-k, the second half first, as IVF lists arrive out of probe order),
// with the codes: one result per query.
template <class Top>
std::vector<Result> group_scan(const Data& d, const std::vector<int64_t>& ids,
                               const zv::PrescoreCodes* codes, const std::vector<float>& qs,
                               int64_t first, int64_t count, int32_t k, const zv::GroupShape& shape,
                               const zv::PrescoreKernels& pk, const std::vector<uint64_t>* bits) {
  const int64_t nq = static_cast<int64_t>(qs.size()) / d.dim;
  std::vector<int64_t> out_ids(nq * k);
  std::vector<float> out_scores(nq * k);
  {
    zv::GroupSink<Top> sink(d.dim, shape, codes, &pk, zv::kBatchMinRun);
    zv::for_each_group(nq, shape.group, [&](int64_t q0, int64_t n) {
      sink.start(qs.data() + q0 * d.dim, q0, n, k, k, out_ids.data(), out_scores.data());
      const float* rows = d.rows.data() + first * d.dim;
      if (bits != nullptr) {
        sink.add_masked_run(rows, ids.data() + first, count, bits->data(), first);
      } else if (std::is_same_v<Top, zv::RankedTopK>) {
        const int64_t half = count / 2;
        sink.add_run(rows + half * d.dim, ids.data() + first + half, count - half, first + half,
                     first + half);
        sink.add_run(rows, ids.data() + first, half, first, first);
      } else {
        sink.add_run(rows, ids.data() + first, count, first, first);
      }
      sink.finish();
    });
  }
  std::vector<Result> out;
  for (int64_t q = 0; q < nq; ++q) {
    std::vector<int64_t> i(out_ids.begin() + q * k, out_ids.begin() + (q + 1) * k);
    std::vector<float> sc(out_scores.begin() + q * k, out_scores.begin() + (q + 1) * k);
    out.push_back(finish(i, sc));
  }
  return out;
}

// Listed rows, as an IVF entry's codes by list position hold them: the
// block's rows scrambled, a tenth of them named twice, every 7th position
// naming none; shown where the position is not 1 mod 3 (a visibility mask).
struct Listed {
  std::vector<int64_t> rows, ids;
  zv::PrescoreCodes codes;
  Listed(const Data& d, const std::vector<int64_t>& block_ids, const zv::PrescoreCodes& block) {
    const int64_t n = d.n();
    for (int64_t i = 0; i < n + n / 10; ++i) rows.push_back(i % n);
    std::shuffle(rows.begin(), rows.end(), std::mt19937(5));
    for (size_t p = 3; p < rows.size(); p += 7) rows[p] = -1;
    for (int64_t r : rows) ids.push_back(r >= 0 ? block_ids[r] : -7);
    codes.gather(block, d.rows.data(), rows.data(), size());
  }
  int64_t size() const { return static_cast<int64_t>(rows.size()); }
  static bool shown(int64_t p) { return p % 3 != 1; }
  // The mask of positions [first, first + count), bit i for position first + i.
  static std::vector<uint64_t> bits(int64_t first, int64_t count) {
    std::vector<uint64_t> b((count + 63) / 64 + 1, 0);
    for (int64_t i = 0; i < count; ++i)
      if (shown(first + i)) b[i >> 6] |= uint64_t{1} << (i & 63);
    return b;
  }
};

// The listed rows of position runs, in that order, each offered with its
// exact score (only the shown ones when `masked`).
Result listed_plain(const Data& d, const Listed& l,
                    const std::vector<std::pair<int64_t, int64_t>>& runs, const float* q, int32_t k,
                    bool masked) {
  std::vector<int64_t> out_ids(k);
  std::vector<float> out_scores(k);
  {
    zv::TopK topk(out_ids.data(), out_scores.data(), k);
    for (const auto& [first, count] : runs)
      for (int64_t p = first; p < first + count; ++p)
        if (l.rows[p] >= 0 && (!masked || Listed::shown(p)))
          topk.offer(zv::score_row(&d.rows[l.rows[p] * d.dim], q, d.dim), l.ids[p]);
  }
  return finish(out_ids, out_scores);
}

// The same through a sink given the listed codes, one add_list per run.
template <class Sink>
void feed_runs(Sink& sink, const Data& d, const Listed& l,
               const std::vector<std::pair<int64_t, int64_t>>& runs, bool masked) {
  for (const auto& [first, count] : runs) {
    const std::vector<uint64_t> bits = Listed::bits(first, count);
    sink.add_list(d.rows.data(), l.rows.data() + first, l.ids.data() + first, count, first,
                  masked ? bits.data() : nullptr);
  }
}

Result listed_scan(const Data& d, const Listed& l,
                   const std::vector<std::pair<int64_t, int64_t>>& runs, const float* q, int32_t k,
                   bool masked) {
  std::vector<int64_t> out_ids(k);
  std::vector<float> out_scores(k);
  {
    zv::OneSink sink(q, d.dim, out_ids.data(), out_scores.data(), k, &l.codes);
    feed_runs(sink, d, l, runs, masked);
    sink.finish();
  }
  return finish(out_ids, out_scores);
}

// Every query of `qs` through a group sink given the listed codes, the
// runs fed in the order given: one result per query.
template <class Top>
std::vector<Result> listed_group_scan(const Data& d, const Listed& l, const std::vector<float>& qs,
                                      const std::vector<std::pair<int64_t, int64_t>>& runs,
                                      int32_t k, const zv::GroupShape& shape,
                                      const zv::PrescoreKernels& pk, bool masked) {
  const int64_t nq = static_cast<int64_t>(qs.size()) / d.dim;
  std::vector<int64_t> out_ids(nq * k);
  std::vector<float> out_scores(nq * k);
  {
    zv::GroupSink<Top> sink(d.dim, shape, &l.codes, &pk, zv::kBatchMinRun);
    zv::for_each_group(nq, shape.group, [&](int64_t q0, int64_t n) {
      sink.start(qs.data() + q0 * d.dim, q0, n, k, k, out_ids.data(), out_scores.data());
      feed_runs(sink, d, l, runs, masked);
      sink.finish();
    });
  }
  std::vector<Result> out;
  for (int64_t q = 0; q < nq; ++q) {
    std::vector<int64_t> i(out_ids.begin() + q * k, out_ids.begin() + (q + 1) * k);
    std::vector<float> sc(out_scores.begin() + q * k, out_scores.begin() + (q + 1) * k);
    out.push_back(finish(i, sc));
  }
  return out;
}

// Generators. Each fills rows and queries of one data set.
float uniform(std::mt19937& g, float lo, float hi) {
  return std::uniform_real_distribution<float>(lo, hi)(g);
}

Data unit_random(int64_t n, int32_t dim, int64_t nq, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd;
  Data d{dim, std::vector<float>(n * dim), std::vector<float>(nq * dim)};
  auto fill = [&](float* v) {
    double s = 0;
    for (int32_t j = 0; j < dim; ++j) s += (v[j] = nd(g)) * double(v[j]);
    for (int32_t j = 0; j < dim; ++j) v[j] = static_cast<float>(v[j] / std::sqrt(s));
  };
  for (int64_t i = 0; i < n; ++i) fill(&d.rows[i * dim]);
  for (int64_t i = 0; i < nq; ++i) fill(&d.queries[i * dim]);
  return d;
}

// Rows near few centres, queries near the same centres: many scores sit
// within the bound of the k-th. Every fifth row repeats an earlier one, so
// ties compete for the last slot.
Data clustered(int64_t n, int32_t dim, int64_t nq, float noise, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd;
  Data c = unit_random(8, dim, 0, seed + 1);
  Data d{dim, std::vector<float>(n * dim), std::vector<float>(nq * dim)};
  for (int64_t i = 0; i < n; ++i) {
    if (i % 5 == 4) {
      std::memcpy(&d.rows[i * dim], &d.rows[(i / 2) * dim], dim * sizeof(float));
      continue;
    }
    for (int32_t j = 0; j < dim; ++j) d.rows[i * dim + j] = c.rows[(i % 8) * dim + j] + noise * nd(g);
  }
  for (int64_t i = 0; i < nq; ++i)
    for (int32_t j = 0; j < dim; ++j) d.queries[i * dim + j] = c.rows[(i % 8) * dim + j] + noise * nd(g);
  return d;
}

// Pixels in [0, scale] in steps of scale/255 and the L2 column -|x|^2 / 2
// (query 1 there): nearest neighbours through the inner product.
Data pixels_l2(int64_t n, int32_t pixels, int64_t nq, uint32_t seed, float scale = 1.0f) {
  std::mt19937 g(seed);
  const int32_t dim = pixels + 1;
  Data d{dim, std::vector<float>(n * dim), std::vector<float>(nq * dim)};
  auto pixel = [&](int64_t i) {
    return (i % 3 == 0) ? 0.0f : std::floor(uniform(g, 0, 256)) / 255.0f * scale;
  };
  for (int64_t i = 0; i < n; ++i) {
    float s = 0;
    for (int32_t j = 0; j < pixels; ++j) {
      const float p = pixel(i + j);
      d.rows[i * dim + j] = p;
      s += p * p;
    }
    d.rows[i * dim + pixels] = -0.5f * s;
  }
  for (int64_t i = 0; i < nq; ++i) {
    std::memcpy(&d.queries[i * dim], &d.rows[((i * 37) % n) * dim], pixels * sizeof(float));
    d.queries[i * dim + 2] += 0.01f * scale;
    d.queries[i * dim + pixels] = 1.0f;
  }
  return d;
}

// Column j spans 10^(j % 13 - 6): ranges twelve orders of magnitude apart.
Data decades(int64_t n, int32_t dim, int64_t nq, uint32_t seed) {
  std::mt19937 g(seed);
  Data d{dim, std::vector<float>(n * dim), std::vector<float>(nq * dim)};
  for (int64_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < dim; ++j)
      d.rows[i * dim + j] = uniform(g, -1, 1) * std::pow(10.0f, float(j % 13 - 6));
  for (auto& v : d.queries) v = uniform(g, -1, 1);
  return d;
}

// The largest quantisation error there is: every column spans [0, 255]
// (step 1) and the other rows sit on half steps that round to even codes,
// so every residual is +0.5; query values sit on half steps of t too.
Data half_steps(int64_t n, int32_t dim, int64_t nq, uint32_t seed) {
  std::mt19937 g(seed);
  Data d{dim, std::vector<float>(n * dim), std::vector<float>(nq * dim)};
  for (int64_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < dim; ++j)
      d.rows[i * dim + j] = i == 0 ? 0.0f : i == 1 ? 255.0f : 2.0f * (g() % 127) + 0.5f;
  for (int64_t q = 0; q < nq; ++q)
    for (int32_t j = 0; j < dim; ++j)
      d.queries[q * dim + j] = j == 0 ? 127.0f : static_cast<float>(g() % 126) + 0.5f;
  return d;
}

// The chain loses or gains up to 1 per step at 2^24 (its spacing there is
// 2): a row whose terms of 1.1 each round up beats, by the chain, a row of
// terms of 1.9 that is larger in real arithmetic. Only the chain's rounding
// term of the bound keeps the later row from being skipped. With `kept`,
// the lead column spreads over 1,024 (so it is the column kept as a float)
// and its own part of that term does.
Data chain_rounding(int32_t dim, uint32_t seed, bool kept = false) {
  std::mt19937 g(seed);
  const int64_t n = 300;
  Data d{dim, std::vector<float>(n * dim), std::vector<float>(dim, 1.0f)};
  for (int64_t i = 0; i < n; ++i) {
    float* r = &d.rows[i * dim];
    r[0] = 16777216.0f + (kept ? 2.0f * static_cast<float>(i % 512) : 0.0f);
    const bool late = i >= 200 && i % 2 == 0;
    for (int32_t j = 1; j < dim; ++j) r[j] = late ? 1.1f : (j < dim - 1 ? 1.9f : 0.0f);
    if (!late && i % 7 == 3) r[1] = 0.0f;
  }
  return d;
}

// One column spans +-10^12 and the query weights it by 10^-12, the others
// by unit values: that column's products are no larger than the others',
// but the whole row's norm is 10^12 times theirs.
Data dominant_column(int64_t n, int32_t dim, int64_t nq, uint32_t seed) {
  Data d = clustered(n, dim, nq, 0.05f, seed);
  std::mt19937 g(seed);
  for (int64_t i = 0; i < n; ++i) d.rows[i * dim + dim / 2] = uniform(g, -1e12f, 1e12f);
  for (int64_t q = 0; q < nq; ++q) d.queries[q * dim + dim / 2] = 1e-12f;
  return d;
}

// Every value times `scale`.
Data scaled(Data d, float scale) {
  for (auto& v : d.rows) v *= scale;
  for (auto& v : d.queries) v *= scale;
  return d;
}

// Rows of 2^62 and -2^62 - 5 * 2^39 (so their squares fit a float) and a
// query of 2^66 there: the chain overflows to +inf at its first step on
// every row, while the bound's terms stay finite and cancel nearly to 0.
Data chain_overflow(int64_t n) {
  Data d{3, std::vector<float>(n * 3), {0x1p66f, 0x1p66f, 1.0f}};
  for (int64_t i = 0; i < n; ++i) {
    d.rows[i * 3] = 0x1p62f;
    d.rows[i * 3 + 1] = -0x1p62f - 5 * 0x1p39f;
    d.rows[i * 3 + 2] = static_cast<float>(i) / static_cast<float>(n);
  }
  return d;
}

// -0.0, subnormals, NaN and infinities in rows, and queries with them.
Data specials(int64_t n, int32_t dim, uint32_t seed) {
  Data d = unit_random(n, dim, 6, seed);
  std::mt19937 g(seed);
  const float odd[] = {-0.0f, 1e-40f, -1e-42f, 1.4e-45f, kNaN, kInf, -kInf, 0.0f};
  for (int64_t i = 0; i < n; i += 3) d.rows[i * dim + g() % dim] = odd[g() % 8];
  for (int64_t i = 0; i < n; i += 11) d.rows[i * dim] = 1e-41f;
  float* q = d.queries.data();
  for (int32_t j = 0; j < dim; ++j) q[j] = (j % 2 ? -0.0f : 1e-40f);      // subnormal query
  q[dim] = kNaN;                                                          // NaN query
  q[2 * dim + dim / 2] = -kInf;                                           // infinite query
  for (int32_t j = 0; j < dim; ++j) q[3 * dim + j] = 0.0f;                // all zero
  q[4 * dim] = 3e38f;                                                     // beyond the scheme
  return d;
}

// 31 rows in 32 hold a NaN or an infinity: fewer rows with a score
// than slots to fill.
Data mostly_special(int64_t n, int32_t dim, uint32_t seed) {
  Data d = unit_random(n, dim, 3, seed);
  const float odd[] = {kNaN, kInf, -kInf};
  for (int64_t i = 0; i < n; ++i)
    if (i % 32 != 5) d.rows[i * dim + i % dim] = odd[i % 3];
  return d;
}

// Values near the float limit: every bound would overflow.
Data huge(int64_t n, int32_t dim, uint32_t seed) {
  Data d = unit_random(n, dim, 3, seed);
  for (auto& v : d.rows) v *= 3e38f;
  return d;
}

// More rows than the column ranges are sampled from, and rows the sample
// skips (it takes rows 0, 3, 6, ... at the start) far outside the others'
// ranges: their codes clamp, and only their residual norms keep the bound.
// The queries point at the outliers, so they are the ones to find.
Data outliers(int32_t dim, uint32_t seed) {
  Data d = unit_random(3 * zv::kPrescoreSampleRows, dim, 4, seed);
  const int64_t n = d.n();
  const int64_t rows[] = {1, 2, 4, 5, n / 2 + 1, n - 2};
  for (int k = 0; k < 6; ++k) {
    float* r = &d.rows[rows[k] * dim];
    r[k % dim] = k % 2 ? -40.0f : 40.0f;  // one column far out
    if (k == 4)
      for (int32_t j = 0; j < dim; ++j) r[j] *= 25.0f;  // every column
  }
  for (int64_t q = 0; q < d.nq(); ++q)
    std::memcpy(&d.queries[q * dim], &d.rows[rows[q] * dim], dim * sizeof(float));
  return d;
}

struct Case {
  std::string name;
  std::function<Data()> make;
  // The largest share of rows the bound may let through at k = 10.
  double max_kept;
};

// Failures name the case (gtest would print its bytes, padding included).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  constexpr double kAny = 1.0, kSkips = 0.2, kTight = 0.025;
  std::vector<Case> c = {
      {"unit128", [] { return unit_random(1500, 128, 4, 1); }, kSkips},
      {"clustered128", [] { return clustered(1500, 128, 4, 0.05f, 2); }, kSkips},
      {"clustered_tight", [] { return clustered(700, 32, 3, 1e-6f, 3); }, kAny},
      // 0-1 pixels; 0-255 pixels, a thousand times them, a thousandth of
      // 0-1 pixels (where the L2 column is the narrowest), each as tight
      // (38 rows of 1,800 at 0-1).
      {"pixels_l2", [] { return pixels_l2(600, 196, 3, 4); }, kTight},
      {"pixels_l2_raw", [] { return pixels_l2(600, 196, 3, 4, 255.0f); }, kTight},
      {"pixels_l2_raw_x1000", [] { return pixels_l2(600, 196, 3, 4, 255e3f); }, kTight},
      {"pixels_l2_x0_001", [] { return pixels_l2(600, 196, 3, 4, 1e-3f); }, kTight},
      {"dominant_column", [] { return dominant_column(600, 64, 4, 12); }, kSkips},
      {"tiny", [] { return scaled(clustered(600, 64, 4, 0.05f, 13), 1e-18f); }, kSkips},
      {"large", [] { return scaled(clustered(600, 64, 4, 0.05f, 14), 1e12f); }, kSkips},
      {"chain_overflow", [] { return chain_overflow(300); }, kAny},
      {"decades", [] { return decades(500, 40, 3, 5); }, kAny},
      {"half_steps", [] { return half_steps(400, 24, 3, 6); }, kAny},
      {"chain_rounding", [] { return chain_rounding(64, 7); }, kAny},
      {"chain_rounding_kept", [] { return chain_rounding(64, 7, true); }, kAny},
      {"specials", [] { return specials(400, 20, 8); }, kAny},
      {"huge", [] { return huge(100, 8, 9); }, kAny},
      {"mostly_special", [] { return mostly_special(300, 24, 10); }, kAny},
      {"outliers", [] { return outliers(24, 10); }, kSkips},
  };
  const int32_t dims[] = {1, 2, 3, 4, 5, 7, 16, 33, 127, 129, 1000, 4097};
  const int64_t ns[] = {1, 15, 16, 17, 100, 300, 257, 40, 33, 290, 70, 21};
  for (int i = 0; i < 12; ++i)
    c.push_back({"dim" + std::to_string(dims[i]),
                 [d = dims[i], n = ns[i]] { return unit_random(n, d, 2, 100 + d); }, kAny});
  return c;
}

class Prescore : public ::testing::TestWithParam<Case> {};

TEST_P(Prescore, MatchesThePlainScanAndBoundsEveryChain) {
  const Data d = GetParam().make();
  const int64_t n = d.n();
  const std::vector<int64_t> ids = ids_for(n);
  zv::PrescoreCodes codes;
  codes.build(d.rows.data(), n, d.dim);
  ASSERT_TRUE(codes.usable());
  const int64_t code_bytes = codes.tile_count() * codes.tile_bytes();
  // Every encoder gives the same codes, built alone or along a copy of the
  // rows (kept in cache or streamed past it), and the copy is exact.
  for (PrescoreIsa isa : kIsas) {
    if (!zv::prescore_supported(isa)) continue;
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(std::string(zv::prescore_kernels_for(isa).name) + " mode " + std::to_string(mode));
      zv::PrescoreCodes other;
      zv::OwnedArray<float> copy;
      copy.reset_bytes(n * d.dim, 0xff);
      if (mode == 0) {
        other.build(d.rows.data(), n, d.dim, &zv::prescore_kernels_for(isa));
      } else {
        ASSERT_TRUE(other.begin(d.rows.data(), n, d.dim, &zv::prescore_kernels_for(isa)));
        other.copy_rows(copy.data(), d.rows.data(), n, mode == 2);
        other.finish();
        ASSERT_EQ(0, std::memcmp(copy.data(), d.rows.data(), d.rows.size() * sizeof(float)));
      }
      ASSERT_EQ(0, std::memcmp(codes.tiles(), other.tiles(), code_bytes));
      EXPECT_EQ(codes.max_row_norm(), other.max_row_norm());
      EXPECT_EQ(codes.resid_slack(), other.resid_slack());
      EXPECT_EQ(codes.max_abs_wide(), other.max_abs_wide());
      EXPECT_EQ(codes.max_code_norm(), other.max_code_norm());
      EXPECT_EQ(codes.max_resid_norm(), other.max_resid_norm());
    }
  }
  if (GetParam().name == "outliers") {
    // The outliers lie outside the sampled ranges, so their codes clamp.
    const float* lo = codes.lo();
    const float* step = codes.step();
    for (int32_t j = 0; j < 4; ++j)
      if (j != codes.wide()) EXPECT_LT(lo[j] + 255.0f * step[j], 40.0f) << "column " << j;
  }
  const Listed listed(d, ids, codes);
  ASSERT_TRUE(zvtest::codes_follow(listed.codes, codes, listed.rows.data(), listed.size()));
  // Listed runs of every length from 1 row on, starting anywhere in a tile.
  std::vector<std::pair<int64_t, int64_t>> listed_runs;
  const int64_t listed_lengths[] = {300, 1, 37, 16, 5, 129, 17, 64, 2, 15};
  for (int64_t at = 0, i = 0; at < listed.size(); ++i) {
    const int64_t c = std::min(listed_lengths[i % 10], listed.size() - at);
    listed_runs.push_back({at, c});
    at += c;
  }
  std::vector<int8_t> u(4 * codes.groups());
  int64_t kept = 0, offered = 0;
  for (int64_t qi = 0; qi < d.nq(); ++qi) {
    const float* q = &d.queries[qi * d.dim];
    SCOPED_TRACE("query " + std::to_string(qi));
    zv::PrescoreQuery pq;
    if (zv::prepare_prescore_query(codes, q, u.data(), pq)) {
      const std::vector<float> ub = bounds_of(codes, pq, PrescoreIsa::kPortable);
      for (int64_t i = 0; i < n; ++i) {
        const float chain = zv::score_row(&d.rows[i * d.dim], q, d.dim);
        const bool finite_row = std::all_of(&d.rows[i * d.dim], &d.rows[(i + 1) * d.dim],
                                            [](float v) { return std::isfinite(v); });
        if (finite_row) ASSERT_TRUE(std::isfinite(ub[i])) << "row " << i;
        ASSERT_FALSE(ub[i] < chain) << "row " << i << ": bound " << ub[i] << " below " << chain;
      }
      for (PrescoreIsa isa : kIsas) {
        if (!zv::prescore_supported(isa)) continue;
        const std::vector<float> other = bounds_of(codes, pq, isa);
        ASSERT_EQ(0, std::memcmp(ub.data(), other.data(), ub.size() * sizeof(float)))
            << zv::prescore_kernels_for(isa).name;
      }
      // Tightness: rows a final 10th score would still let through.
      const Result top = plain_scan(d, ids, 0, n, q, 10);
      const float tenth = std::bit_cast<float>(top.score_bits.back());
      for (int64_t i = 0; i < n; ++i) kept += !(ub[i] <= tenth);
      offered += n;
    }
    const int32_t ks[] = {1, 3, 10, 129, static_cast<int32_t>(n) + 5};
    for (int32_t k : ks) {
      const Result want = plain_scan(d, ids, 0, n, q, k);
      for (PrescoreIsa isa : kIsas) {
        if (!zv::prescore_supported(isa)) continue;
        ASSERT_TRUE(want == prescored_scan(d, ids, codes, 0, n, q, k, isa))
            << "k " << k << ", " << zv::prescore_kernels_for(isa).name;
      }
    }
    // Lists of every length from 1 row on, starting anywhere in a tile,
    // offered in a scrambled order into one top-k (the first has open
    // slots, the others carry its bar).
    std::vector<std::pair<int64_t, int64_t>> runs;
    const int64_t lengths[] = {37, 1, 16, 5, 300, 17, 2, 64, 15, 129};
    for (int64_t at = 0, i = 0; at < n; ++i) {
      const int64_t c = std::min(lengths[i % 10], n - at);
      runs.push_back({at, c});
      at += c;
    }
    std::shuffle(runs.begin(), runs.end(), std::mt19937(static_cast<uint32_t>(qi)));
    for (int32_t k : {1, 10, static_cast<int32_t>(n) + 5}) {
      const Result want = runs_scan(d, ids, nullptr, runs, q, k, PrescoreIsa::kPortable);
      for (PrescoreIsa isa : kIsas) {
        if (!zv::prescore_supported(isa)) continue;
        ASSERT_TRUE(want == runs_scan(d, ids, &codes, runs, q, k, isa))
            << "runs, k " << k << ", " << zv::prescore_kernels_for(isa).name;
      }
      // The same through the listed codes, lists in a scrambled order.
      std::shuffle(listed_runs.begin(), listed_runs.end(), std::mt19937(static_cast<uint32_t>(k)));
      for (bool masked : {false, true}) {
        ASSERT_TRUE(listed_plain(d, listed, listed_runs, q, k, masked) ==
                    listed_scan(d, listed, listed_runs, q, k, masked))
            << "listed, k " << k << (masked ? ", masked" : "");
      }
    }
    // The best m rows as a probe choice takes them: the same rows in the
    // same order, each score either exact or -inf.
    std::vector<float> exact(n), got(n);
    zv::score_block(d.rows.data(), n, q, d.dim, exact.data());
    for (int32_t m : {1, 3, 8, static_cast<int32_t>(n / 4), static_cast<int32_t>(n)}) {
      zv::score_best_rows(d.rows.data(), codes, m, q, zv::active_prescore_kernels(), got.data());
      ASSERT_EQ(best_rows(exact, m), best_rows(got, m)) << "best " << m;
      for (int64_t i = 0; i < n; ++i)
        ASSERT_TRUE(got[i] == -kInf || std::bit_cast<uint32_t>(got[i]) ==
                                           std::bit_cast<uint32_t>(exact[i]))
            << "best " << m << ", row " << i;
    }
    // Ranges inside the block, starting and ending inside tiles.
    const int64_t ranges[][2] = {{n / 3, n / 2}, {1, n - 1}, {n - 1, 1}, {17, 250}};
    for (const auto& r : ranges) {
      const int64_t first = std::min(r[0], n), count = std::min(r[1], n - first);
      const Result want = plain_scan(d, ids, first, count, q, 10);
      ASSERT_TRUE(want == prescored_scan(d, ids, codes, first, count, q, 10,
                                         PrescoreIsa::kPortable))
          << "rows " << first << " + " << count;
      // Support first: the scan must not run where the path is missing.
      ASSERT_TRUE(!zv::prescore_supported(PrescoreIsa::kAvx512Vnni) ||
                  want == prescored_scan(d, ids, codes, first, count, q, 10,
                                         PrescoreIsa::kAvx512Vnni));
      // Hidden rows (a filter's mask): scattered, then a long hidden stretch
      // that holds the best rows.
      std::vector<uint64_t> bits((n + 63) / 64, 0);
      for (int64_t i = 0; i < n; ++i)
        if (i % 3 != 1 && (i < n / 4 || i >= n / 2)) bits[i >> 6] |= uint64_t{1} << (i & 63);
      const Result masked = masked_scan(d, ids, nullptr, first, count, q, 10, bits, PrescoreIsa::kPortable);
      for (PrescoreIsa isa : kIsas) {
        if (!zv::prescore_supported(isa)) continue;
        ASSERT_TRUE(masked == masked_scan(d, ids, &codes, first, count, q, 10, bits, isa))
            << "masked rows " << first << " + " << count << ", " << zv::prescore_kernels_for(isa).name;
      }
    }
  }
  // Many queries at once: the batch's queries, cycled to 40. The bounds of
  // every path equal the single-query bounds bit for bit, and so do the
  // survivor masks' decisions.
  const std::vector<float> qs = batch_queries(d);
  const int64_t nq = static_cast<int64_t>(qs.size()) / d.dim;
  std::vector<int8_t> all_u;
  std::vector<zv::PrescoreQuery> all_pq;
  std::vector<float> theta;
  for (int64_t i = 0; i < 40 * nq && all_pq.size() < 40; ++i) {
    const float* q = &qs[i % nq * d.dim];
    zv::PrescoreQuery pq;
    if (!zv::prepare_prescore_query(codes, q, u.data(), pq)) continue;
    all_u.insert(all_u.end(), u.begin(), u.end());
    all_pq.push_back(pq);
    const Result top = plain_scan(d, ids, 0, n, q, 3);
    theta.push_back(std::bit_cast<float>(top.score_bits.back()));
  }
  for (size_t q = 0; q < all_pq.size(); ++q) all_pq[q].u = all_u.data() + q * u.size();
  if (!all_pq.empty()) {
    const int64_t mq = static_cast<int64_t>(all_pq.size()), rows = codes.tile_count() * 16;
    const zv::PrescoreKernels& portable = zv::prescore_kernels_for(PrescoreIsa::kPortable);
    const MultiBounds want = multi_bounds_of(codes, all_u, all_pq, theta, portable);
    for (int64_t q = 0; q < mq; ++q) {
      const std::vector<float> one = bounds_of(codes, all_pq[q], PrescoreIsa::kPortable);
      for (int64_t r = 0; r < rows; ++r) {
        const float ub = want.ub[((r / 16) * mq + q) * 16 + r % 16];
        ASSERT_EQ(std::bit_cast<uint32_t>(one[r]), std::bit_cast<uint32_t>(ub)) << "row " << r;
      }
    }
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t q = 0; q < mq; ++q) {
        const int64_t at = (r / 16) * mq + q;
        const bool survives = !(want.ub[at * 16 + r % 16] <= theta[q]);
        ASSERT_EQ(survives, ((want.masks[at] >> (r % 16)) & 1u) != 0) << "row " << r;
      }
    }
    // The floor is the last dot the bound at the extras' maxima keeps <= theta.
    for (int64_t q = 0; q < mq; ++q) {
      const zv::PrescoreQuery& p = all_pq[q];
      const float v = p.q_wide >= 0.0f ? codes.max_abs_wide() : -codes.max_abs_wide();
      auto top = [&](int64_t dot) {
        return zv::prescore_bound(static_cast<int32_t>(dot), v, codes.max_code_norm(),
                                  codes.max_resid_norm(), p);
      };
      const int64_t f = zv::prescore_dot_floor(codes, p, theta[q]);
      const int64_t reach = int64_t{255} * 127 * 4 * codes.groups();
      ASSERT_TRUE(f >= -reach - 1 && f <= reach) << f;
      if (f >= -reach) ASSERT_LE(top(f), theta[q]) << "query " << q;
      if (f < reach) ASSERT_FALSE(top(f + 1) <= theta[q]) << "query " << q;
    }
    // Every path on the first m queries: register and tile blocks with
    // their tails.
    for (int64_t m : {1, 5, 16, 17, 31, 33, 40}) {
      if (m > mq) break;
      const std::vector<int8_t> mu(all_u.begin(), all_u.begin() + m * u.size());
      const std::vector<zv::PrescoreQuery> mpq(all_pq.begin(), all_pq.begin() + m);
      const std::vector<float> mtheta(theta.begin(), theta.begin() + m);
      const MultiBounds base = multi_bounds_of(codes, mu, mpq, mtheta, portable);
      for (const zv::PrescoreKernels* k : multi_paths()) {
        SCOPED_TRACE(testing::Message() << k->name << ", " << m << " queries");
        const MultiBounds got = multi_bounds_of(codes, mu, mpq, mtheta, *k);
        ASSERT_EQ(0, std::memcmp(base.ub.data(), got.ub.data(), base.ub.size() * sizeof(float)));
        ASSERT_EQ(base.masks, got.masks);
        ASSERT_EQ(base.masks, got.floor_masks);
      }
    }
  }
  // The batch form: groups of queries through the sink, in slices of 8 and
  // of all (the single-query and the register-tile exact kernels), in
  // blocks of 64 rows and of all, whole and from inside a tile, masked,
  // for either top-k; each query equals its plain scan.
  std::vector<uint64_t> bits((n + 63) / 64, 0);
  for (int64_t i = 0; i < n; ++i)
    if (i % 3 != 1 && (i < n / 4 || i >= n / 2)) bits[i >> 6] |= uint64_t{1} << (i & 63);
  const zv::GroupShape shapes[] = {{nq, 8, 64},
                                    {nq, static_cast<int32_t>(nq), std::max<int64_t>(n, 1)}};
  for (int32_t k : {1, 10}) {
    for (int64_t first : {int64_t{0}, std::min<int64_t>(17, n)}) {
      const int64_t count = n - first;
      std::vector<Result> want, want_masked;
      for (int64_t q = 0; q < nq; ++q) {
        want.push_back(plain_scan(d, ids, first, count, &qs[q * d.dim], k));
        want_masked.push_back(masked_scan(d, ids, nullptr, first, count, &qs[q * d.dim], k, bits,
                                          PrescoreIsa::kPortable));
      }
      for (const zv::GroupShape& shape : shapes) {
        for (const zv::PrescoreKernels* pk : multi_paths()) {
          SCOPED_TRACE(testing::Message() << "k " << k << ", rows " << first << " + " << count
                                          << ", slice " << shape.slice << ", " << pk->name);
          const zv::PrescoreCodes* c = &codes;
          ASSERT_EQ(want, group_scan<zv::TopK>(d, ids, c, qs, first, count, k, shape, *pk, nullptr));
          ASSERT_EQ(want,
                    group_scan<zv::RankedTopK>(d, ids, c, qs, first, count, k, shape, *pk, nullptr));
          ASSERT_EQ(want_masked,
                    group_scan<zv::TopK>(d, ids, c, qs, first, count, k, shape, *pk, &bits));
        }
      }
    }
    // Listed rows as an IVF batch meets them: whole lists in a scrambled
    // order, each query's result restored to list order by position.
    const std::vector<std::pair<int64_t, int64_t>> halves = {
        {listed.size() / 2, listed.size() - listed.size() / 2}, {0, listed.size() / 2}};
    for (bool masked : {false, true}) {
      std::vector<Result> want;
      for (int64_t q = 0; q < nq; ++q)
        want.push_back(listed_plain(d, listed, {{0, listed.size()}}, &qs[q * d.dim], k, masked));
      for (const zv::GroupShape& shape : shapes) {
        for (const zv::PrescoreKernels* pk : multi_paths()) {
          SCOPED_TRACE(testing::Message() << "listed, k " << k << (masked ? ", masked" : "")
                                          << ", slice " << shape.slice << ", " << pk->name);
          ASSERT_EQ(want, listed_group_scan<zv::RankedTopK>(d, listed, qs, halves, k, shape, *pk,
                                                             masked));
        }
      }
    }
  }
  if (GetParam().max_kept < 1.0) {
    ASSERT_GT(offered, 0);
    EXPECT_LE(kept, GetParam().max_kept * offered) << kept << " of " << offered << " rows pass the bound";
  }
}

INSTANTIATE_TEST_SUITE_P(Data, Prescore, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The codes' memory stays within 30 % of the vectors' from dim 64 on, codes
// gathered for listed rows take what the header says, and the cases the
// codes refuse are refused.
TEST(PrescoreCodes, SizeAndRefusals) {
  zv::PrescoreCodes codes, listed;
  for (int32_t dim : {64, 128, 785}) {
    const Data d = unit_random(4096, dim, 0, 11);
    codes.build(d.rows.data(), d.n(), dim);
    ASSERT_TRUE(codes.usable());
    EXPECT_LE(codes.bytes() * 10, 3 * int64_t{4} * dim * d.n()) << dim;
    const std::vector<int64_t> rows(1001, 7);
    listed.gather(codes, d.rows.data(), rows.data(), 1001);
    EXPECT_EQ(listed.bytes(), 1008 * (4 * ((dim + 3) / 4) + 12) + 12 * dim + 1024) << dim;
  }
  const float row[2] = {1, 2};
  codes.build(row, 1, 0);
  EXPECT_FALSE(codes.usable());
  codes.build(row, 0, 2);
  EXPECT_FALSE(codes.usable());
  codes.build(row, 1, 2);
  EXPECT_TRUE(codes.usable());
}

// Builds large enough for the copy to stream (a first build and a rebuild
// into the kept blocks), with codes and without, keep the rows exactly and
// search alike; an odd dim leaves the copy a partial last line.
TEST(PrescoreCodes, LargeBuildsCopyExactly) {
  for (int32_t dim : {128, 33}) {
    const int64_t n = zv::kStreamCopyMinBytes / (4 * dim) + 1001;  // a partial last tile
    zv_index* on = zv_index_new(dim, 0);
    zv_index* off = zv_index_new(dim, 0);
    ASSERT_EQ(0, zv_index_set_prescore(off, 0));
    const std::vector<int64_t> ids = ids_for(n);
    std::vector<float> out(n * dim);
    std::vector<int64_t> out_ids(n);
    for (uint32_t seed : {21u, 22u}) {
      const Data d = clustered(n, dim, 3, 0.05f, seed);
      for (zv_index* ix : {on, off}) {
        ASSERT_EQ(0, zv_index_build(ix, d.rows.data(), n, dim, ids.data(), nullptr, nullptr, nullptr, 0));
        std::fill(out.begin(), out.end(), -1.0f);
        ASSERT_EQ(n, zv_index_export_base(ix, out.data(), out_ids.data()));
        ASSERT_EQ(0, std::memcmp(out.data(), d.rows.data(), out.size() * sizeof(float)))
            << dim << " seed " << seed << (ix == on ? " with codes" : " without");
      }
      for (int64_t q = 0; q < d.nq(); ++q) {
        std::vector<int64_t> got_ids[2] = {std::vector<int64_t>(10), std::vector<int64_t>(10)};
        std::vector<float> got[2] = {std::vector<float>(10), std::vector<float>(10)};
        zv_index_search_full(on, &d.queries[q * dim], 10, got_ids[0].data(), got[0].data());
        zv_index_search_full(off, &d.queries[q * dim], 10, got_ids[1].data(), got[1].data());
        ASSERT_TRUE(finish(got_ids[0], got[0]) == finish(got_ids[1], got[1]))
            << dim << " seed " << seed << " query " << q;
      }
    }
    zv_index_free(on);
    zv_index_free(off);
  }
}

// The model with one error: in a mask with bounds (1), a mask without (2),
// a bound (3).
int model_error = 0;
void amx_model_erring(const uint8_t* tiles, int64_t tile_bytes, int64_t tile_count, int32_t groups,
                      const int32_t* u, const int8_t* ur, int32_t nq, const zv::PrescoreQuery* qs,
                      const float* theta, const int32_t* floor, uint32_t* masks, float* bounds) {
  amx_model_multi(tiles, tile_bytes, tile_count, groups, u, ur, nq, qs, theta, floor, masks, bounds);
  const int64_t last = tile_count * nq - 1;
  if (model_error == (bounds != nullptr ? 1 : 2)) masks[last] ^= 1u << 15;
  if (model_error == 3 && bounds != nullptr) bounds[last * 16] = std::nextafter(bounds[last * 16], kInf);
}

// The check the tile-register pass passes before it is chosen: the model
// passes it, and any one error fails it.
TEST(PrescoreCodes, MultiAgreeTakesNoError) {
  if (!zv::prescore_supported(PrescoreIsa::kAvx512Vnni)) GTEST_SKIP() << "no AVX-512 VNNI";
  const zv::PrescoreKernels& vnni = zv::prescore_kernels_for(PrescoreIsa::kAvx512Vnni);
  const zv::PrescoreKernels erring = with_multi("amx-model-erring", amx_model_erring);
  for (int error : {0, 1, 2, 3}) {
    model_error = error;
    EXPECT_EQ(error == 0, zv::prescore_multi_agree(vnni, erring)) << "error " << error;
  }
  model_error = 0;
}

TEST(PrescoreCodes, ActivePathIsTheWidestSupported) {
  const char* want = zv::prescore_supported(PrescoreIsa::kAvx512Amx)    ? "avx512-amx"
                     : zv::prescore_supported(PrescoreIsa::kAvx512Vnni) ? "avx512-vnni"
                     : zv::prescore_supported(PrescoreIsa::kAvx2Vnni) ? "avx2-vnni"
                     : zv::prescore_supported(PrescoreIsa::kAvx2)     ? "avx2"
                                                                      : "portable";
  EXPECT_STREQ(want, zv::active_prescore_kernels().name);
}

}  // namespace
