// The list and export of the visible rows: the visibility walk of the write
// state (write_state.h) over the delta and the base.
#pragma once

#include <cstdint>

#include "index_record.h"

namespace zv {

int64_t visible_ids(const IndexRecord& rec, int64_t* out_ids);
int64_t export_visible(const IndexRecord& rec, float* out_vectors, int64_t* out_ids);

}  // namespace zv
