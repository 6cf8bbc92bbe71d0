// The kernel's memory files (kernel_memory.h), as ockrnu.cpp's entry points
// reach them. Their handles lie above every descriptor the system gives out,
// so a handle alone says which kind of file it is.
#ifndef OCKRNU_MEMORY_H
#define OCKRNU_MEMORY_H

#include <cstdint>

#include "kernel.h"

namespace ockrnu {

constexpr int32_t kMemoryHandleBase = 0x40000000;

inline bool IsMemoryHandle(int32_t handle) { return handle >= kMemoryHandleBase; }

// True when `name` has the form of a memory file's name; *handle is then the
// new handle, or -1 with errno set (ENOENT for a name not served now).
bool MemoryOpen(const FltPathChar* name, int32_t flags, int32_t* handle);
// As the kernel operations of the same names, on a memory handle.
int32_t MemoryClose(int32_t handle);
int32_t MemoryRead(int32_t handle, void* buffer, int32_t count);
int32_t MemoryWrite(int32_t handle, const void* buffer, int32_t count);
// origin is FLT_SEEK_SET or FLT_SEEK_CUR.
int64_t MemorySeek(int32_t handle, int64_t offset, int32_t origin);

}  // namespace ockrnu

#endif
