/* The kernel's buffered writes, which hosts turn on around a save. For hosts
 * only; filters never call these. Usable from C and C++. */
#ifndef OCKRNU_KERNEL_WRITE_SCOPE_H
#define OCKRNU_KERNEL_WRITE_SCOPE_H

#include <stdint.h>

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Buffered writes. Between Begin and End, files that this thread opens for
 * writing gather consecutive writes and write them out together, which makes
 * saves of many small rows cheaper. A buffered write reports success once its
 * bytes are held; a failure found when they reach the file fails every later
 * write on that file and makes End return FLT_ERR_FILE_WRITE, even when it was
 * found by a close (whose result filters ignore). End writes out the files of
 * the scope that are still open, which go on writing straight through. The
 * host owns the scope record, which must live from Begin to End. Begin returns
 * FLT_SUCCESS, or -1 when no scope can be opened (writes then go straight
 * through); End returns FLT_SUCCESS when every buffered byte reached its file,
 * -1 for a scope that is not open. Scopes nest. */
typedef struct OckrnuWriteScope {
  /* Set by the kernel: 0, or the C runtime's error number (errno) of the
   * first write of the scope found to have failed, for the host to say why. */
  int32_t failed;
} OckrnuWriteScope;
OCKRNU_API int32_t OckrnuBeginBufferedWrites(OckrnuWriteScope* scope);
OCKRNU_API int32_t OckrnuEndBufferedWrites(OckrnuWriteScope* scope);

#ifdef __cplusplus
}
#endif

#endif
