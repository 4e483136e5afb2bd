// Copies shaped for the memory system rather than left to one memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv {

// memcpy into a block just allocated, whose pages are not touched yet.
void copy_to_new_block(void* dst, const void* src, std::size_t bytes);

// memcpy to a 64-byte aligned dst with stores that bypass the cache, for
// copies of kStreamCopyMinBytes or more (a fresh block faulted in first:
// prefault_for_write).
void copy_streaming(void* dst, const void* src, std::size_t bytes);

// Copies a base's rows on its behalf and builds state derived from them in
// the same pass, each row read once: a pass of its own would read them all
// from memory again. A function and its object rather than a virtual call:
// the engine has no RTTI, and sanitized tests would ask for its type info.
struct RowCopier {
  // Copies n rows from src to dst (64-byte aligned); `stream`: with stores
  // that bypass the cache, as the C library's memcpy makes a large copy
  // (see copy_to_new_block for fresh blocks).
  void (*copy_rows)(void* self, float* dst, const float* src, int64_t n, bool stream) = nullptr;
  void* self = nullptr;
};

}  // namespace zv
