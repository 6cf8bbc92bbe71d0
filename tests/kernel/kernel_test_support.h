// Helpers the kernel's test files share.
#ifndef SGI_TESTS_KERNEL_TEST_SUPPORT_H
#define SGI_TESTS_KERNEL_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel.h"

namespace kerneltest {

// KernelSeek with the offset as one 64-bit number.
inline int64_t Seek(int32_t handle, int64_t offset, int32_t origin) {
  const auto bits = static_cast<uint64_t>(offset);
  return KernelSeek(handle, static_cast<uint32_t>(bits), static_cast<int32_t>(bits >> 32), origin);
}

// Bytes that differ from one seed to another and along the buffer, so that
// a misplaced or repeated stretch shows.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

}  // namespace kerneltest

#endif
