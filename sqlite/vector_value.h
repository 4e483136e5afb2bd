// Vectors in and out of SQL, and the metrics on top of the inner-product
// index.
//
// A vector arrives as a BLOB of little-endian float32 or as JSON text
// `[0.5, -1, 2e-3]`; either is checked in full (width, every value finite
// in float32) before anything is written. The index ranks by inner product
// only, so rows and queries are stored in a form that makes the other
// metrics exact rankings of the same kind:
//   l2      rows get one more value, -|x|^2/(2s) (float64, rounded once),
//           and queries one more component, s: score = q.x - |x|^2/2, so
//           |q - x|^2 = |q|^2 - 2 * score. s is a power of two near the
//           rows' norm, fixed per table: it keeps the extra value as wide
//           as the others, which the pre-scoring codes need to bound rows
//           tightly (with s = 1 the extra value dwarfs the rest and the
//           pass skips little);
//   cosine  rows and queries scaled to unit length: score = cosine;
//   ip      unchanged.
// Distances are smaller-is-nearer: -score (ip), 1 - score (cosine),
// |q|^2 - 2 * score (l2, never below 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql.h"
#include "table_spec.h"

namespace zvsql {

// Under l2, the largest norm of a row or query: beyond it float32 scores
// can no longer rank rows by distance.
constexpr double kL2MaxNorm = 1e14;

// Parses `v` into `dim` floats at `out`. `what` names the value in errors
// ("items.embedding"). Throws Error for NULL, a wrong type or width, bad
// JSON, or a value that is NaN or infinite in float32.
void read_vector(sqlite3_value* v, int dim, std::string_view what, float* out);

// The same for a vector of any width (the BLOB's or the JSON's).
std::vector<float> read_any_vector(sqlite3_value* v, std::string_view what);

// How a table stores rows and queries.
struct Form {
  Metric metric;
  int dim;
  int scale_log2 = 0;  // l2: s = 2^scale_log2

  int stored_dim() const { return dim + (metric == Metric::l2 ? 1 : 0); }
};

// The stored form of a row (stored_dim floats at `out`, which may be
// `user`); `user` has dim floats. Throws Error (naming `what`) for an l2
// row above kL2MaxNorm.
void to_stored_row(const Form& f, const float* user, std::string_view what, float* out);

// The query form (stored_dim floats); returns |q|^2 of the user's query
// (float64), which l2 distances need.
double to_query(const Form& f, const float* user, std::string_view what, float* out);

// The l2 scale for n rows (stored form, stride f.stored_dim()): the power
// of two nearest the root mean square of their norms (0 for no rows).
int l2_scale_log2(const Form& f, const float* rows, int64_t n);

// The distance of a hit from its index score.
double distance_from_score(Metric m, float score, double query_norm2);

// Distance between two vectors of the user's, in float64, as the metric
// defines it (cosine of a zero vector: distance 1).
double vector_distance(Metric m, const float* a, const float* b, int dim);

}  // namespace zvsql
