// What the harnesses do with the bytes a reader hands out: every byte is
// read, so a short or stale buffer is caught by the address checks.
#ifndef SGI_FUZZ_HARNESS_BYTES_H
#define SGI_FUZZ_HARNESS_BYTES_H

#include <cstddef>
#include <cstdint>

namespace fuzzbytes {

// Left out of coverage tracing, which would otherwise cost a callback per
// byte; the address checks stay.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
inline uint32_t
SumBytes(const uint8_t* bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

}  // namespace fuzzbytes

#endif
