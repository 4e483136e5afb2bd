#include "bulk_copy.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zv {

// Each first touch of a page faults and the kernel zeroes the page, which
// leaves it in the cache. Page-sized copies then fill it there; one large
// memcpy would stream past the cache (the C library switches to
// non-temporal stores for large sizes) and pay for the page twice, which
// measured 1.7x slower.
void copy_to_new_block(void* dst, const void* src, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  auto* d = static_cast<char*>(dst);
  const auto* s = static_cast<const char*>(src);
  for (std::size_t done = 0; done < bytes; done += kPage) {
    std::memcpy(d + done, s + done, bytes - done < kPage ? bytes - done : kPage);
  }
}

#if defined(__x86_64__)
namespace {

// 32-byte stores ran a 512 MB copy 1.1x faster than 16-byte ones (20.0
// against 21.8 ms); 64-byte ones no faster than 32.
__attribute__((target("avx"))) void stream_lines_avx(char* d, const char* s, std::size_t lines) {
  for (std::size_t l = 0; l < lines; ++l, d += 64, s += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), b);
  }
}

void stream_lines_sse2(char* d, const char* s, std::size_t lines) {
  for (std::size_t l = 0; l < lines; ++l, d += 64, s += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
  }
}

}  // namespace
#endif

// The C library's memcpy streams large copies too, but ran a 512 MB one
// 1.5x slower than these line-at-a-time stores (kept block: 29.7 against
// 20.0 ms); a fresh block faulted in at once and then streamed beat
// page-sized copies into pages faulted one by one, 42.3 against 48.8 ms.
void copy_streaming(void* dst, const void* src, std::size_t bytes) {
#if defined(__x86_64__)
  static const auto stream_lines = __builtin_cpu_supports("avx") ? stream_lines_avx : stream_lines_sse2;
  auto* d = static_cast<char*>(dst);
  const auto* s = static_cast<const char*>(src);
  const std::size_t lines = bytes / 64;
  stream_lines(d, s, lines);
  _mm_sfence();
  std::memcpy(d + 64 * lines, s + 64 * lines, bytes % 64);
#else
  std::memcpy(dst, src, bytes);
#endif
}

}  // namespace zv
