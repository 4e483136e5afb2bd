/*
 * Turns the CREATE VIRTUAL TABLE arguments into a TableSpec, and a TableSpec back into the CREATE
 * TABLE text that SQLite is given. parse_table_spec takes the arguments one at a time. An argument
 * with '=' that does not start with '+' or a quote sets the metric. Any other argument starts with
 * a column name, read by take_identifier, and what follows decides its kind: a '+' prefix makes it
 * stored, float[N] makes it the vector column, and an integer type name makes it an integer
 * column. Each column is appended to `columns` in declared order with its index among columns of
 * its kind, which column_name and declaration use to find its name again. Every error goes through
 * fail, which quotes the argument that caused it.
 */
#include "table_spec.h"

#include <cctype>
#include <cstdlib>

#include "sql.h"

namespace zvsql {

// Any value other than ip or cosine falls to "l2", the same as TableSpec's default metric.
const char* metric_name(Metric m) {
  switch (m) {
    case Metric::ip:
      return "ip";
    case Metric::cosine:
      return "cosine";
    default:
      return "l2";
  }
}

namespace {

// ASCII case-insensitive comparison. Bytes are cast to unsigned char because passing a negative
// char to <cctype> functions is undefined.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Narrows the view in place and copies nothing, so the result points into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Being [[noreturn]], a call can end a branch. The message has the form "zv: bad argument '<arg>':
// <why>".
[[noreturn]] void fail(std::string_view arg, const std::string& why) {
  throw Error("zv: bad argument '" + std::string(arg) + "': " + why);
}

// Splits off a leading identifier: bare (letters, digits, _ and bytes above
// 127, not starting with a digit) or quoted with "", `` or []. Returns the
// name; `rest` keeps what follows.
std::string take_identifier(std::string_view arg, std::string_view& rest) {
  // `rest` may start with spaces, for example after a '+' prefix has been removed.
  std::string_view s = trim(rest);
  std::string name;
  if (s.empty()) fail(arg, "expected a column name");
  const char open = s.front();
  // Quoted names may contain any character, including '=', spaces and reserved words in a
  // different case.
  if (open == '"' || open == '`' || open == '[') {
    const char close = open == '[' ? ']' : open;
    size_t i = 1;
    for (;; ++i) {
      if (i >= s.size()) fail(arg, "unterminated quoted name");
      if (s[i] == close) {
        // Inside "" or ``, a doubled closing quote stands for one quote, so "a""b" gives a"b.
        // Brackets have no escape, so the first ']' always ends the name.
        if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
          name += close;
          ++i;
          continue;
        }
        break;
      }
      name += s[i];
    }
    rest = s.substr(i + 1);
  } else {
    size_t i = 0;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' ||
                            static_cast<unsigned char>(s[i]) >= 0x80))
      ++i;
    // i == 0 means the first character cannot start a name, as in "(x". A leading digit is
    // rejected, as in "1col".
    if (i == 0 || std::isdigit(static_cast<unsigned char>(s[0]))) fail(arg, "expected a column name");
    name = std::string(s.substr(0, i));
    rest = s.substr(i);
  }
  // Rejects the quoted empty names "" `` and [].
  if (name.empty()) fail(arg, "empty column name");
  return name;
}

// `float[N]` or `float32[N]`, spaces allowed around the brackets; 0 when the
// type is not a vector type, throws when it is one with a bad width.
int vector_type_dim(std::string_view arg, std::string_view type) {
  std::string_view t = trim(type);
  size_t i = 0;
  while (i < t.size() && std::isalnum(static_cast<unsigned char>(t[i]))) ++i;
  const std::string_view word = t.substr(0, i);
  // Returns 0 for a non-vector type so the caller can go on to try the integer types.
  if (!iequals(word, "float") && !iequals(word, "float32")) return 0;
  std::string_view r = trim(t.substr(i));
  // A size below 3 rejects "[]" and a bare "float".
  if (r.size() < 3 || r.front() != '[' || r.back() != ']') fail(arg, "expected float[N]");
  const std::string digits(trim(r.substr(1, r.size() - 2)));
  // Only digits are allowed, so "-1", "+8" and "8.0" are rejected. The six-digit cap keeps strtol
  // far from overflow: "1000000" is refused here, while "0" and "65536" get through to the range
  // check.
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
    fail(arg, "the width in float[N] must be a whole number");
  const long n = std::strtol(digits.c_str(), nullptr, 10);
  if (n < 1 || n > kMaxDim) fail(arg, "the width must lie in [1, " + std::to_string(kMaxDim) + "]");
  return static_cast<int>(n);
}

// Only these four names count, in any case. "INTEGER" passes, "int32" and an empty type do not,
// and neither gets special handling elsewhere.
bool is_integer_type(std::string_view type) {
  const std::string_view t = trim(type);
  return iequals(t, "integer") || iequals(t, "int") || iequals(t, "int64") || iequals(t, "bigint");
}

}  // namespace

// `index` selects from the list for the column's kind. A vector column always maps to vector_name
// because the spec allows only one.
const std::string& TableSpec::column_name(int i) const {
  const Column& c = columns[static_cast<size_t>(i)];
  if (c.kind == Column::Vector) return vector_name;
  if (c.kind == Column::Integer) return integer_names[static_cast<size_t>(c.index)];
  return stored[static_cast<size_t>(c.index)].name;
}

// Vector and integer columns get no declared type beyond INTEGER. A stored column keeps its
// declared type text when it has one.
std::string TableSpec::declaration(std::string_view table) const {
  std::string sql = "CREATE TABLE x(";
  for (size_t i = 0; i < columns.size(); ++i) {
    sql += quote_id(column_name(static_cast<int>(i)));
    if (columns[i].kind == Column::Integer) sql += " INTEGER";
    if (columns[i].kind == Column::Stored && !stored[static_cast<size_t>(columns[i].index)].type.empty())
      sql += " " + stored[static_cast<size_t>(columns[i].index)].type;
    sql += ", ";
  }
  // The hidden columns come after the user's in this fixed order, so their positions equal
  // col_distance() through col_command(). With two user columns they are 2, 3, 4 and 5. The
  // command column takes the table's own quoted name.
  sql += "distance HIDDEN, k HIDDEN, nprobe HIDDEN, " + quote_id(table) + " HIDDEN)";
  return sql;
}

TableSpec parse_table_spec(std::string_view table, int argc, const char* const* argv) {
  TableSpec spec;
  bool have_metric = false;
  std::vector<std::string> names;
  for (int a = 0; a < argc; ++a) {
    // A null argv entry is treated as empty, so it is rejected like a blank argument.
    const std::string_view arg = trim(argv[a] ? argv[a] : "");
    if (arg.empty()) fail(arg, "empty argument");
    const size_t eq = arg.find('=');
    // '=' makes an option only when the argument cannot be a stored column or a quoted name, so
    // `"a=b" float[4]` declares a column.
    if (eq != std::string_view::npos && arg.front() != '+' && arg.front() != '"' && arg.front() != '`' &&
        arg.front() != '[') {
      const std::string_view key = trim(arg.substr(0, eq));
      std::string_view value = trim(arg.substr(eq + 1));
      // Strips one matching pair of quotes, so metric='cosine' and metric="cosine" both give
      // cosine.
      if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 1 - 1);
      // metric is the only option key.
      if (!iequals(key, "metric")) fail(arg, "unknown option '" + std::string(key) + "' (known: metric)");
      if (have_metric) fail(arg, "metric given twice");
      if (iequals(value, "ip"))
        spec.metric = Metric::ip;
      else if (iequals(value, "l2"))
        spec.metric = Metric::l2;
      else if (iequals(value, "cosine"))
        spec.metric = Metric::cosine;
      else
        fail(arg, "metric must be one of ip, l2, cosine");
      have_metric = true;
      continue;
    }
    std::string_view rest = arg;
    const bool is_stored = arg.front() == '+';
    if (is_stored) rest.remove_prefix(1);
    std::string name = take_identifier(arg, rest);
    // These names would collide with the hidden columns or with SQLite's rowid aliases. The check
    // ignores case.
    for (const char* reserved : {"distance", "k", "nprobe", "rowid", "oid", "_rowid_"})
      if (iequals(name, reserved)) fail(arg, "'" + name + "' is a reserved column name");
    // The table's name belongs to the hidden command column.
    if (iequals(name, table)) fail(arg, "a column may not take the table's name");
    // Duplicates are checked case-insensitively across all three kinds, so "A integer" and "+a"
    // clash.
    for (const std::string& n : names)
      if (iequals(n, name)) fail(arg, "column '" + name + "' declared twice");
    names.push_back(name);
    if (is_stored) {
      const std::string type(trim(rest));
      // The type text is pasted into the declaration as it stands, so characters that could change
      // the statement's shape are refused.
      for (char c : type)
        if (c == ';' || c == '(' || c == ')' || c == '\'' || c == '"')
          fail(arg, "a stored column's type is a plain type name");
      spec.columns.push_back({TableSpec::Column::Stored, static_cast<int>(spec.stored.size())});
      spec.stored.push_back({name, type});
      continue;
    }
    // The vector type is tried before the integer types. A second float[N] column fails even if
    // its width differs.
    if (const int dim = vector_type_dim(arg, rest)) {
      if (spec.dim) fail(arg, "a table has one vector column");
      spec.dim = dim;
      spec.vector_name = name;
      spec.columns.push_back({TableSpec::Column::Vector, 0});
      continue;
    }
    if (is_integer_type(rest)) {
      spec.columns.push_back({TableSpec::Column::Integer, static_cast<int>(spec.integer_names.size())});
      spec.integer_names.push_back(name);
      continue;
    }
    fail(arg, "expected 'NAME float[N]', 'NAME integer', '+NAME [type]' or 'metric=ip|l2|cosine'");
  }
  // Integer and stored columns alone are not enough: a table must declare a vector column.
  if (!spec.dim) throw Error("zv: a table needs one vector column, e.g. 'embedding float[384]'");
  return spec;
}

}  // namespace zvsql
