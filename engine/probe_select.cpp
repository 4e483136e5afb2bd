#include "probe_select.h"

#include "topk.h"

namespace zv {

int32_t select_probes(const float* scores, int32_t nlist, int32_t nprobe, int64_t* order,
                      float* order_scores) {
  const int32_t cap = nprobe < nlist ? nprobe : nlist;
  if (cap <= 0) return 0;
  {
    // Centroids offered in number order: ties stay in it, and NaN or
    // EMPTY_SCORE never beats an empty slot.
    TopK top(order, order_scores, cap);
    for (int64_t c = 0; c < nlist; ++c) top.offer(scores[c], c);
  }
  int32_t chosen = 0;
  while (chosen < cap && order[chosen] != kEmptyId) ++chosen;
  return chosen;
}

}  // namespace zv
