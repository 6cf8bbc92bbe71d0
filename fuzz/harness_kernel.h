// What the harnesses need from the in-memory kernel they run on.
#ifndef SGI_FUZZ_HARNESS_KERNEL_H
#define SGI_FUZZ_HARNESS_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzkernel {

// Forgets every file and sets the allocation cap for what follows.
void Reset(size_t allocationCap);
void AddFile(const char* name, const uint8_t* data, size_t size);
std::vector<uint8_t> FileBytes(const char* name);
// Empty when every allocation is freed, every handle closed and the kernel
// saw no misuse; otherwise what went wrong.
std::string Problems();

}  // namespace fuzzkernel

#endif
