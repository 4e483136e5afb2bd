// The searches of the C interface, one query or many: each is its walk
// (walks.h) run with a one-query sink or, a group of queries at a time, with
// a group sink (sink.h). A batch gives every query exactly its single call's
// result, in the caller's arrays at stride k.
#pragma once

#include <cstdint>

#include "index_record.h"

namespace zv {

int32_t search_full(const IndexRecord& rec, const float* query, int32_t k, int64_t* out_ids,
                    float* out_scores);
int32_t search_partition(const IndexRecord& rec, int64_t partition_key, const float* query,
                         int32_t k, int64_t* out_ids, float* out_scores);
int32_t scatter_topk(const IndexRecord& rec, const int64_t* ids, int32_t n, const float* query,
                     int32_t k, int64_t* out_ids, float* out_scores);
int32_t search_mvcc(const IndexRecord& rec, const int64_t* ids, int32_t n, const float* query,
                    int32_t k, int64_t* out_ids, float* out_scores);
int32_t search_ivf(const IndexRecord& rec, uint64_t key, const float* query, int32_t k,
                   int64_t* out_ids, float* out_scores);
int32_t search_filtered(const IndexRecord& rec, int32_t kind, int32_t column, int64_t value,
                        const float* query, int32_t k, int64_t* out_ids, float* out_scores);

int32_t search_full_batch(const IndexRecord& rec, const float* queries, int32_t nq, int32_t k,
                          int64_t* out_ids, float* out_scores);
int32_t search_partition_batch(const IndexRecord& rec, int64_t partition_key,
                               const float* queries, int32_t nq, int32_t k, int64_t* out_ids,
                               float* out_scores);
int32_t search_ivf_batch(const IndexRecord& rec, uint64_t key, const float* queries, int32_t nq,
                         int32_t k, int64_t* out_ids, float* out_scores);
int32_t search_filtered_batch(const IndexRecord& rec, int32_t kind, int32_t column,
                              int64_t value, const float* queries, int32_t nq, int32_t k,
                              int64_t* out_ids, float* out_scores);

// The IVF search over what is visible, batch-native: nq = 1 is one query.
int32_t search_ivf_current(const IndexRecord& rec, uint64_t key, int32_t nprobe, int32_t kind,
                           int32_t column, int64_t value, const float* queries, int32_t nq,
                           int32_t k, int64_t* out_ids, float* out_scores);

}  // namespace zv
