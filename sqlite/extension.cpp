// The entry point: registers the `zv` module and the zv_distance function.
#include <new>
#include <string>
#include <vector>

#include "sql.h"
#include "table.h"
#include "vector_value.h"
#include "vtab.h"

SQLITE_EXTENSION_INIT1

namespace {

// zv_distance(a, b, metric): the distance between two vectors (BLOB or
// JSON) as a table of that metric reports it, computed in float64.
void distance_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  try {
    zvsql::Metric m = zvsql::Metric::l2;
    if (argc == 3) {
      const char* name = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
      const std::string s = name ? name : "";
      if (s == "ip")
        m = zvsql::Metric::ip;
      else if (s == "cosine")
        m = zvsql::Metric::cosine;
      else if (s != "l2")
        throw zvsql::Error("zv_distance: metric must be one of ip, l2, cosine");
    }
    for (int i = 0; i < 2; ++i)
      if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return;  // NULL in, NULL out
    const std::vector<float> a = zvsql::read_any_vector(argv[0], "zv_distance argument 1");
    const std::vector<float> b = zvsql::read_any_vector(argv[1], "zv_distance argument 2");
    if (a.size() != b.size()) throw zvsql::Error("zv_distance: the vectors differ in width");
    const int dim = static_cast<int>(a.size());
    sqlite3_result_double(ctx, zvsql::vector_distance(m, a.data(), b.data(), dim));
  } catch (const zvsql::Error& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

// zv_info(table [, schema]): what this connection holds in memory for a
// zv table, as JSON (NULL before the connection has used the table).
void info_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* registry = static_cast<const zvsql::Registry*>(sqlite3_user_data(ctx));
  const unsigned char* name = sqlite3_value_text(argv[0]);
  const unsigned char* schema = argc > 1 ? sqlite3_value_text(argv[1]) : nullptr;
  if (!name) return;
  const std::string json = registry->info(schema ? reinterpret_cast<const char*>(schema) : "main",
                                          reinterpret_cast<const char*>(name));
  if (json.empty()) return;
  sqlite3_result_text(ctx, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_zvsqlite_init(sqlite3* db, char** err,
                                                                            const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  // One registry of parked table states per connection, freed when the
  // connection closes (after its tables have been disconnected).
  auto* registry = new (std::nothrow) zvsql::Registry();
  if (!registry) return SQLITE_NOMEM;
  int rc = sqlite3_create_module_v2(db, "zv", zvsql::module(), registry,
                                    [](void* p) { delete static_cast<zvsql::Registry*>(p); });
  for (int n : {2, 3})
    if (rc == SQLITE_OK)
      rc = sqlite3_create_function_v2(db, "zv_distance", n,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                      distance_function, nullptr, nullptr, nullptr);
  for (int n : {1, 2})
    if (rc == SQLITE_OK)
      rc = sqlite3_create_function_v2(db, "zv_info", n, SQLITE_UTF8 | SQLITE_DIRECTONLY, registry,
                                      info_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK && err)
    *err = sqlite3_mprintf("zv: cannot register the module (%s)", sqlite3_errstr(rc));
  return rc;
}
