/*
 * Reads vectors out of SQL values, checks them, and converts them between the user's form and the
 * form the inner-product index ranks. A BLOB is taken as raw little-endian float32 and checked for
 * width and finiteness. Text is parsed by a strict JSON array reader that accepts only JSON's
 * number grammar and rejects values that do not fit in float32. to_stored_row and to_query rewrite
 * rows and queries for each metric; under l2 they share the scale s = 2^scale_log2, which
 * l2_scale_log2 derives from the rows, so a stored row's extra value and a query's extra component
 * must be built with the same Form. distance_from_score turns index scores back into distances,
 * and vector_distance computes them directly in float64.
 */
#include "vector_value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zvsql {

namespace {

// Every error here carries SQLITE_MISMATCH, the result code for a value of the wrong kind.
[[noreturn]] void fail(std::string_view what, const std::string& why) {
  throw Error("zv: " + std::string(what) + ": " + why, SQLITE_MISMATCH);
}

// Needed for BLOBs only, whose bytes may encode NaN or infinity. The JSON path checks each value
// as it parses it.
void check_finite(const float* x, int dim, std::string_view what) {
  for (int i = 0; i < dim; ++i)
    if (!std::isfinite(x[i])) fail(what, "value " + std::to_string(i) + " is NaN or infinite");
}

// JSON's four whitespace characters only. std::isspace would also accept \v and \f.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// JSON's number grammar, checked before conversion (from_chars alone takes
// forms JSON does not, such as "inf", "1." or a leading '+').
size_t json_number_length(const char* p, const char* end) {
  // Returns the length of the JSON number at p, or 0 when none starts there. "-0.5e3," gives 6.
  // "1." and ".5" give 0. "01" gives 1, leaving the '1' for the caller, which then fails on
  // "expected ',' or ']'".
  const char* s = p;
  if (s < end && *s == '-') ++s;
  if (s >= end) return 0;
  // A leading zero ends the integer part, as JSON forbids leading zeros.
  if (*s == '0') {
    ++s;
  } else if (*s >= '1' && *s <= '9') {
    while (s < end && *s >= '0' && *s <= '9') ++s;
  } else {
    return 0;
  }
  if (s < end && *s == '.') {
    ++s;
    if (s >= end || *s < '0' || *s > '9') return 0;
    while (s < end && *s >= '0' && *s <= '9') ++s;
  }
  if (s < end && (*s == 'e' || *s == 'E')) {
    ++s;
    if (s < end && (*s == '+' || *s == '-')) ++s;
    if (s >= end || *s < '0' || *s > '9') return 0;
    while (s < end && *s >= '0' && *s <= '9') ++s;
  }
  return static_cast<size_t>(s - p);
}

std::vector<float> parse_json(const char* text, size_t n, std::string_view what) {
  std::vector<float> out;
  const char* p = text;
  const char* end = text + n;
  auto at = [&](const char* q) { return std::to_string(q - text); };
  while (p < end && space(*p)) ++p;
  if (p >= end || *p != '[') fail(what, "malformed JSON vector: expected '[' at offset " + at(p));
  ++p;
  while (p < end && space(*p)) ++p;
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      while (p < end && space(*p)) ++p;
      const size_t len = json_number_length(p, end);
      if (len == 0) fail(what, "malformed JSON vector: expected a number at offset " + at(p));
      double d = 0;
      const auto r = std::from_chars(p, p + len, d);
      // Out of range: strtod returns 0 for underflow or infinity for overflow, and the finite
      // check below rejects infinity. "1e-400" gives 0, while "1e400" fails.
      if (r.ec == std::errc::result_out_of_range) {
        // Underflow rounds to zero; overflow is not a float.
        d = std::strtod(std::string(p, len).c_str(), nullptr);
      } else if (r.ec != std::errc() || r.ptr != p + len) {
        fail(what, "malformed JSON vector: bad number at offset " + at(p));
      }
      // A value within double range but beyond float's, such as 1e39, becomes infinite in this
      // cast and is rejected.
      const float f = static_cast<float>(d);
      if (!std::isfinite(f)) fail(what, "value " + std::to_string(out.size()) + " is not a finite float32");
      // Caps the count while parsing, so long text cannot grow the vector without bound before the
      // caller's width check.
      if (out.size() > static_cast<size_t>(kMaxDim)) fail(what, "too many values");
      out.push_back(f);
      p += len;
      while (p < end && space(*p)) ++p;
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == ']') {
        ++p;
        break;
      }
      fail(what, "malformed JSON vector: expected ',' or ']' at offset " + at(p));
    }
  }
  while (p < end && space(*p)) ++p;
  // "[]" parses to an empty vector. Anything but whitespace after the closing bracket is an error.
  if (p != end) fail(what, "malformed JSON vector: text after ']' at offset " + at(p));
  return out;
}

// Accumulates in double so that large components do not lose precision or overflow float.
double sum_squares(const float* x, int dim) {
  double s = 0;
  for (int i = 0; i < dim; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

// A zero vector yields all zeros rather than dividing by zero.
void unit(const float* x, int dim, float* out) {
  const double norm = std::sqrt(sum_squares(x, dim));
  const double inv = norm > 0 ? 1.0 / norm : 0.0;
  for (int i = 0; i < dim; ++i) out[i] = static_cast<float>(x[i] * inv);
}

}  // namespace

void read_vector(sqlite3_value* v, int dim, std::string_view what, float* out) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_BLOB: {
      const int bytes = sqlite3_value_bytes(v);
      // Compared in int64 so that dim * 4 cannot overflow int. With dim 3 the BLOB must be exactly
      // 12 bytes.
      if (static_cast<int64_t>(bytes) != int64_t{dim} * 4)
        fail(what, "a BLOB of " + std::to_string(bytes) + " bytes is not " + std::to_string(dim) +
                       " float32 values (" + std::to_string(int64_t{dim} * 4) + " bytes)");
      std::memcpy(out, sqlite3_value_blob(v), static_cast<size_t>(bytes));
      // Stored BLOBs are little-endian, so on big-endian hosts each 4-byte word is swapped after
      // the copy.
      if constexpr (std::endian::native == std::endian::big) {
        for (int i = 0; i < dim; ++i)
          out[i] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(out[i])));
      }
      check_finite(out, dim, what);
      return;
    }
    case SQLITE_TEXT: {
      const char* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
      // Null text becomes "", which parse_json rejects at offset 0. sqlite3_value_bytes excludes
      // the terminator, so the length is exact.
      const std::vector<float> x = parse_json(t ? t : "", static_cast<size_t>(sqlite3_value_bytes(v)), what);
      if (x.size() != static_cast<size_t>(dim))
        fail(what, "expected " + std::to_string(dim) + " values, got " + std::to_string(x.size()));
      std::memcpy(out, x.data(), x.size() * sizeof(float));
      return;
    }
    case SQLITE_NULL:
      fail(what, "a vector may not be NULL");
    default:
      fail(what, "a vector is a BLOB of float32 or JSON text, not a number");
  }
}

// Takes the width from the value itself: bytes / 4 for a BLOB, and any count for JSON. For any
// other type dim stays 0 and read_vector throws its NULL or type error.
std::vector<float> read_any_vector(sqlite3_value* v, std::string_view what) {
  int dim = 0;
  if (sqlite3_value_type(v) == SQLITE_BLOB) {
    if (sqlite3_value_bytes(v) % 4) fail(what, "a BLOB of float32 has a multiple of 4 bytes");
    dim = sqlite3_value_bytes(v) / 4;
  } else if (sqlite3_value_type(v) == SQLITE_TEXT) {
    const char* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return parse_json(t ? t : "", static_cast<size_t>(sqlite3_value_bytes(v)), what);
  }
  std::vector<float> out(static_cast<size_t>(dim));
  read_vector(v, dim, what, out.data());
  return out;
}

// Under cosine the row is scaled to unit length. Otherwise it is copied with memmove because `out`
// may be `user`. Under l2 the appended value is -|x|^2 / (2 * 2^scale_log2): x = (3, 4) with
// scale_log2 = 2 gives -25 / 8 = -3.125.
void to_stored_row(const Form& f, const float* user, std::string_view what, float* out) {
  if (f.metric == Metric::cosine) {
    unit(user, f.dim, out);
    return;
  }
  if (out != user) std::memmove(out, user, sizeof(float) * static_cast<size_t>(f.dim));
  if (f.metric == Metric::l2) {
    const double sq = sum_squares(user, f.dim);
    // Written as !(<=) so that a NaN norm is also rejected.
    if (!(std::sqrt(sq) <= kL2MaxNorm)) fail(what, "under metric l2 a vector's norm may not exceed 1e14");
    out[f.dim] = static_cast<float>(std::ldexp(-0.5 * sq, -f.scale_log2));
  }
}

// The returned |q|^2 is the user's query norm, taken before any cosine normalisation. Under l2 the
// appended component is s, so q·x + s·(-|x|^2/(2s)) = q·x - |x|^2/2. With scale_log2 = 2 that
// component is 4.
double to_query(const Form& f, const float* user, std::string_view what, float* out) {
  const double sq = sum_squares(user, f.dim);
  if (f.metric == Metric::cosine) {
    unit(user, f.dim, out);
    return sq;
  }
  if (out != user) std::memmove(out, user, sizeof(float) * static_cast<size_t>(f.dim));
  if (f.metric == Metric::l2) {
    if (!(std::sqrt(sq) <= kL2MaxNorm)) fail(what, "under metric l2 a vector's norm may not exceed 1e14");
    out[f.dim] = std::ldexp(1.0f, f.scale_log2);
  }
  return sq;
}

// Rows are in stored form with stride stored_dim(), and only their first dim values count toward
// the norm. For norms 3 and 5: total 34, rms √17 ≈ 4.12, log2 ≈ 2.04, result 2. No rows, or rows
// that are all zero, give 0.
int l2_scale_log2(const Form& f, const float* rows, int64_t n) {
  double total = 0;
  for (int64_t i = 0; i < n; ++i) total += sum_squares(rows + i * f.stored_dim(), f.dim);
  if (!(total > 0)) return 0;
  const double rms = std::sqrt(total / static_cast<double>(n));
  // Bounded so that s and |x|^2/(2s) stay normal floats for any row allowed.
  return std::clamp(static_cast<int>(std::lround(std::log2(rms))), -60, 60);
}

// Under l2, float rounding can push |q|^2 - 2·score slightly below 0, so the result is clamped.
// For |q|^2 = 25 and score 12.4 the distance is 0.2.
double distance_from_score(Metric m, float score, double query_norm2) {
  switch (m) {
    case Metric::ip:
      return -static_cast<double>(score);
    case Metric::cosine:
      return 1.0 - static_cast<double>(score);
    default: {
      const double d = query_norm2 - 2.0 * static_cast<double>(score);
      return d > 0 ? d : 0.0;
    }
  }
}

// One pass collects the dot product, both squared norms and the squared difference, and the metric
// picks which to use. Under l2 the result is the squared distance, with no root taken.
double vector_distance(Metric m, const float* a, const float* b, int dim) {
  double dot = 0, aa = 0, bb = 0, l2 = 0;
  for (int i = 0; i < dim; ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    aa += x * x;
    bb += y * y;
    l2 += (x - y) * (x - y);
  }
  if (m == Metric::ip) return -dot;
  if (m == Metric::l2) return l2;
  return aa > 0 && bb > 0 ? 1.0 - dot / std::sqrt(aa * bb) : 1.0;
}

}  // namespace zvsql
