/* Served descriptors: a file the host has open, handed to a filter under a
 * name the kernel makes, so that the filter reads or writes the very file the
 * host opened, never a file found again by its name. For hosts only; filters
 * never call these. Usable from C and C++.
 *
 * A filter given the name opens it with KernelOpen and gets a handle of its
 * own on the same open file (a duplicate of the host's descriptor), read and
 * written at positions of its own from offset 0, whatever the host's
 * descriptor's offset is; the host's offset is left alone where the system
 * reads and writes at chosen places (POSIX; on Windows it moves). Opening for
 * writing fails (EBADF) unless the descriptor is open for writing, and not
 * for appending; asking for truncation empties the file. Only regular files
 * are served: opening the name of a pipe, a terminal or a device fails
 * (ESPIPE). The descriptor stays the host's: the kernel never closes it, and
 * the host keeps it open until the release. Every call is safe from many
 * threads at once. */
#ifndef OCKRNU_KERNEL_DESCRIPTOR_H
#define OCKRNU_KERNEL_DESCRIPTOR_H

#include <stdint.h>

#include "kernel.h"

#define OCKRNU_DESCRIPTOR_NAME_CHARS 32

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OckrnuServedDescriptor {
  /* Set by the kernel: the name to hand to the filter, zero-terminated. */
  FltPathChar name[OCKRNU_DESCRIPTOR_NAME_CHARS];
  /* The kernel's; the host leaves it alone. */
  uint64_t id;
} OckrnuServedDescriptor;

/* Serves the C runtime descriptor `fd` under a new name. Returns FLT_SUCCESS,
 * or -1 (a negative descriptor, a null record, or no memory). */
OCKRNU_API int32_t OckrnuServeDescriptor(int32_t fd, OckrnuServedDescriptor* served);

/* Ends the name: it opens nothing from now on. Handles opened on it keep
 * working until closed. Returns FLT_SUCCESS, or -1 for a name not served
 * (released already, say). */
OCKRNU_API int32_t OckrnuReleaseDescriptor(OckrnuServedDescriptor* served);

#ifdef __cplusplus
}
#endif

#endif
