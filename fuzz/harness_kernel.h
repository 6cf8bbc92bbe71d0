// What the harnesses need from the in-memory kernel they run on.
#ifndef SGI_FUZZ_HARNESS_KERNEL_H
#define SGI_FUZZ_HARNESS_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filter.h"

namespace fuzzkernel {

// The one file a harness works on: its name in the in-memory kernel, and the
// same name as the kernel's operations take it (wide on Windows).
inline constexpr char kFileName[] = "input.sgi";
#if defined(_WIN32)
inline constexpr FltPathChar kNativeFileName[] = L"input.sgi";
#else
inline constexpr const FltPathChar* kNativeFileName = kFileName;
#endif
// What a hostile header may make the codec ask for before it is refused.
inline constexpr size_t kAllocationCap = size_t{64} << 20;

// Forgets every file and sets the allocation cap for what follows.
void Reset(size_t allocationCap);
void AddFile(const char* name, const uint8_t* data, size_t size);
std::vector<uint8_t> FileBytes(const char* name);
// Empty when every allocation is freed, every handle closed and the kernel
// saw no misuse; otherwise what went wrong.
std::string Problems();

}  // namespace fuzzkernel

#endif
