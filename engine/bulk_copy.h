// Copies shaped for the memory system rather than left to one memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv {

// memcpy into a block just allocated, whose pages are not touched yet.
void copy_to_new_block(void* dst, const void* src, std::size_t bytes);

// Copies a base's rows on its behalf and builds state derived from them in
// the same pass, each row read once: a pass of its own would read them all
// from memory again.
class RowCopier {
 public:
  // Copies n rows from src to dst (64-byte aligned); `stream`: with stores
  // that bypass the cache, as the C library's memcpy makes a large copy
  // (worth it into a kept block; a fresh one is zeroed in cache by its page
  // faults, see copy_to_new_block).
  virtual void copy_rows(float* dst, const float* src, int64_t n, bool stream) = 0;

 protected:
  ~RowCopier() = default;
};

}  // namespace zv
