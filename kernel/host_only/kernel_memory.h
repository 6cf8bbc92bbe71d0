/* Memory files: bytes in memory that a filter opens by name, as it opens a
 * file, for hosts that read images from memory or write them there without
 * a file on disk. For hosts only; filters never call these. Usable from C
 * and C++.
 *
 * A memory file has a name that the kernel makes. A filter given that name
 * opens it with KernelOpen, then reads, writes, seeks and closes it with the
 * usual operations on the handle it got. Every call is safe from many threads
 * at once on different memory files. */
#ifndef OCKRNU_KERNEL_MEMORY_H
#define OCKRNU_KERNEL_MEMORY_H

#include <stdint.h>

#include "kernel.h"

#define OCKRNU_MEMORY_NAME_CHARS 32

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OckrnuMemoryFile {
  /* Set by the kernel: the name to hand to the filter, zero-terminated. */
  FltPathChar name[OCKRNU_MEMORY_NAME_CHARS];
  /* The kernel's; the host leaves it alone. */
  uint64_t id;
} OckrnuMemoryFile;

/* Serves `size` bytes at `data` as a read-only file. The bytes stay the
 * caller's and must not change or go before the release. Opening it for
 * writing fails. Returns FLT_SUCCESS, or -1 (no memory, or a null record). */
OCKRNU_API int32_t OckrnuServeMemory(const void* data, uint64_t size, OckrnuMemoryFile* file);

/* An empty file whose bytes the kernel keeps, growing as they are written.
 * It opens for reading and for writing (creating and truncating as asked);
 * a write past its end leaves zeros in the gap. Returns FLT_SUCCESS or -1. */
OCKRNU_API int32_t OckrnuCreateMemoryFile(OckrnuMemoryFile* file);

/* Ends the file: its name opens nothing from now on. With `data` given, a
 * file from OckrnuCreateMemoryFile hands over its bytes, to be freed with
 * KernelFree (*data may be null when *size is 0). Handles still open keep
 * working until closed, and the bytes go with the last of them; while any is
 * open the bytes cannot be taken and the call returns -1 (the name is ended
 * all the same). Returns FLT_SUCCESS, or -1 for a file not known (released
 * already, say). */
OCKRNU_API int32_t OckrnuReleaseMemoryFile(OckrnuMemoryFile* file, void** data, uint64_t* size);

#ifdef __cplusplus
}
#endif

#endif
