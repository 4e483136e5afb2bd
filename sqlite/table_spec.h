// What a `zv` table declares: its vector column and metric, the integer
// columns that searches can filter on, and stored-only columns. Parsed from
// the CREATE VIRTUAL TABLE arguments on every connect, so the arguments in
// the schema are the one source of truth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvsql {

enum class Metric : int { ip = 0, l2 = 1, cosine = 2 };

const char* metric_name(Metric m);

// Largest vector width a table may declare.
constexpr int kMaxDim = 65535;

struct TableSpec {
  struct Column {
    enum Kind { Vector, Integer, Stored } kind;
    int index;  // among the columns of its kind
  };
  struct StoredColumn {
    std::string name;
    std::string type;  // as declared, possibly empty
  };

  std::string vector_name;
  int dim = 0;
  Metric metric = Metric::l2;
  std::vector<std::string> integer_names;
  std::vector<StoredColumn> stored;
  std::vector<Column> columns;  // the user's columns in declared order

  // Floats per row as the index stores it: the l2 form adds one.
  int stored_dim() const { return dim + (metric == Metric::l2 ? 1 : 0); }
  int integer_count() const { return static_cast<int>(integer_names.size()); }

  // Hidden columns follow the user's: the distance of a search hit, the k
  // and nprobe of a search, and the command column named after the table.
  int col_distance() const { return static_cast<int>(columns.size()); }
  int col_k() const { return col_distance() + 1; }
  int col_nprobe() const { return col_distance() + 2; }
  int col_command() const { return col_distance() + 3; }

  // The name of user column `i` (0-based, declared order).
  const std::string& column_name(int i) const;
  // The CREATE TABLE statement given to sqlite3_declare_vtab.
  std::string declaration(std::string_view table) const;
};

// Parses the arguments after the table name (argv[3..] of xCreate). Throws
// Error with a message naming the offending argument.
TableSpec parse_table_spec(std::string_view table, int argc, const char* const* argv);

}  // namespace zvsql
