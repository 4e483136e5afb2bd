/*
 * Out-of-line parts of the sinks: OneSink's batch scoring and its gate into the prescored scan,
 * whose query int8 form is made once per sink, and the sizing of a batch call's groups, slices and
 * row blocks.
 */
#include "sink.h"

namespace zv {

// Splits the batch into stretches whose rows lie one stride apart; stretches of at least
// kMinBlockRun go to the block kernel, the rows between them to the gather kernel, each score at
// its row's index so offer_batch keeps offer order.
void OneSink::score(Batch& b) {
  const int64_t n = b.n;
  if (n == 0) return;
  const ScoreKernels& kernels = active_kernels();
  float scores[kFeedBatch];
  int64_t gathered = 0;  // first row not yet scored
  int64_t i = 0;
  while (i < n) {
    int64_t j = i + 1;
    while (j < n && b.rows[j] == b.rows[j - 1] + stride_) ++j;
    if (j - i >= kMinBlockRun && stride_ > 0) {
      if (gathered < i) kernels.score_gather(b.rows + gathered, i - gathered, query_, dim_, scores + gathered);
      kernels.score_block(b.rows[i], j - i, query_, dim_, scores + i);
      gathered = j;
    }
    i = j;
  }
  if (gathered < n) kernels.score_gather(b.rows + gathered, n - gathered, query_, dim_, scores + gathered);
  top_.offer_batch(scores, b.ids, n);
  b.n = 0;
}

bool OneSink::codes_cover(int64_t first, int64_t count) {
  // prepared_ of -1 sticks, so a query the codes cannot bound is never retried.
  if (codes_ == nullptr || first < 0 || count < prescore_min_run(dim_) || prepared_ < 0) return false;
  // Written as first > rows - count so first + count cannot overflow.
  if (codes_->dim() != dim_ || first > codes_->rows() - count) return false;
  if (prepared_ == 0) {
    u_ = alloc_array<int8_t>(int64_t{4} * codes_->groups());
    prepared_ = prepare_prescore_query(*codes_, query_, u_, pq_) ? 1 : -1;
  }
  return prepared_ > 0;
}

bool OneSink::prescored(const float* rows, const int64_t* ids, int64_t count, int64_t base_row,
                        const uint64_t* bits) {
  if (!codes_cover(base_row, count)) return false;
  // Rebasing by base_row lets the scan address row r as codes row r.
  offer_rows_prescored(rows - base_row * stride_, ids, *codes_, base_row, count, query_, pq_, top_,
                       active_prescore_kernels(), bits, base_row);
  return true;
}

bool OneSink::listed_prescored(const float* vectors, const int64_t* rows, const int64_t* ids,
                               int64_t count, int64_t pos, const uint64_t* bits) {
  if (stride_ == 0 || !codes_cover(pos, count)) return false;
  // Earlier batched rows are offered first, keeping offer order.
  flush();
  fed_ = true;
  offer_rows_prescored(vectors, ids, *codes_, pos, count, query_, pq_, top_,
                       active_prescore_kernels(), bits, 0, rows);
  return true;
}

GroupShape group_shape(int32_t dim, int32_t m, int64_t nq, int64_t max_rows, int64_t group_limit) {
  const int64_t row_bytes = int64_t{dim > 0 ? dim : 1} * 4;
  // Rounding down still leaves at least one slice, as the clamp's lower bound is kMultiQuerySlice.
  int64_t group = std::clamp<int64_t>(kBatchGroupBytes / row_bytes, kMultiQuerySlice, kBatchMaxGroup);
  group = group / kMultiQuerySlice * kMultiQuerySlice;
  // Large top-k shrink the group so group * m stays within kBatchHeldBudget.
  if (m > kTopKHeapMin) group = std::min<int64_t>(group, std::max<int64_t>(1, kBatchHeldBudget / m));
  group = std::max<int64_t>(1, std::min({group, nq, group_limit}));
  const int32_t slice = static_cast<int32_t>(std::min<int64_t>(group, kMultiQuerySlice));
  // A walk feeding no rows still gets one-row blocks.
  const int64_t block_rows = std::clamp<int64_t>(max_rows, 1, multi_row_block(dim));
  return GroupShape{group, slice, block_rows};
}

}  // namespace zv
