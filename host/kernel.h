/* The host kernel's services that a filter module calls: files, memory,
 * bitmap preparation and the module-load notification. Usable from C and C++. */
#ifndef OCKRNU_KERNEL_H
#define OCKRNU_KERNEL_H

#include <stdint.h>

#include "filter.h"

#if defined(_WIN32)
#if defined(OCKRNU_BUILDING)
#define OCKRNU_API __declspec(dllexport)
#else
#define OCKRNU_API __declspec(dllimport)
#endif
#else
#define OCKRNU_API __attribute__((visibility("default")))
#endif

/* Open flags and permission bits, in the C runtime's numbering. */
#define FLT_OPEN_READONLY 0x0000
#define FLT_OPEN_READWRITE 0x0002
#define FLT_OPEN_CREATE 0x0100
#define FLT_OPEN_TRUNCATE 0x0200
#define FLT_MODE_READ 0x0100
#define FLT_MODE_WRITE 0x0080

/* Seek origins. */
#define FLT_SEEK_SET 0
#define FLT_SEEK_CUR 1

/* Allocation flags. Flag 1: tables and whole-row buffers; flag 2: channel
 * row and packet buffers. A kernel may keep them in separate pools. */
#define FLT_ALLOC_PRIMARY 1
#define FLT_ALLOC_SECONDARY 2

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a handle, or -1. */
OCKRNU_API int32_t KernelOpen(const FltPathChar* fileName, int32_t flags, int32_t mode);
OCKRNU_API int32_t KernelClose(int32_t handle);
/* Return the bytes transferred; a count short of the one asked for means end
 * of file or an error, never a transient condition. -1 on a bad argument. */
OCKRNU_API int32_t KernelRead(int32_t handle, void* buffer, int32_t count);
OCKRNU_API int32_t KernelWrite(int32_t handle, const void* buffer, int32_t count);
/* The offset is 64-bit signed, given as its low then its high 32 bits.
 * Returns the new position from the start, or -1. */
OCKRNU_API int64_t KernelSeek(int32_t handle, uint32_t offsetLow, int32_t offsetHigh,
                              int32_t origin);
/* line and path name the caller's source location (path in UTF-16). */
OCKRNU_API void* KernelAlloc(int32_t flag, uint32_t size, int32_t line, const FltChar16* path);
OCKRNU_API void KernelFree(void* pointer, int32_t line, const FltChar16* path);
OCKRNU_API int32_t KernelPrepareBitmap8(BitmapDesc* bitmap);
OCKRNU_API int32_t KernelOnFilterLoad(void* loadEntry);

#ifdef __cplusplus
}
#endif

#endif
