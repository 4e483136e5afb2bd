#pragma once

#include "sql.h"

namespace zvsql {

// The `zv` module's callbacks.
const sqlite3_module* module();

}  // namespace zvsql
