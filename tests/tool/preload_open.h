/* The open calls that a library preloaded into the tool wraps: each runs the
 * library's hook with the call's folder, name and flags, then the real call,
 * found with dlsym. Define _GNU_SOURCE before including. */
#ifndef SGITOOL_TEST_PRELOAD_OPEN_H
#define SGITOOL_TEST_PRELOAD_OPEN_H

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>

/* The mode argument, which only a call that may create a file passes. */
static mode_t PreloadModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define PRELOAD_FORWARD_OPEN(name, hook)                                                          \
  int name(const char* path, int flags, ...) {                                                    \
    va_list args;                                                                                 \
    va_start(args, flags);                                                                        \
    const mode_t mode = PreloadModeOf(flags, args);                                               \
    va_end(args);                                                                                 \
    hook(AT_FDCWD, path, flags);                                                                  \
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return real(path, flags, mode);                                                               \
  }
#define PRELOAD_FORWARD_OPENAT(name, hook)                            \
  int name(int dir, const char* path, int flags, ...) {               \
    va_list args;                                                     \
    va_start(args, flags);                                            \
    const mode_t mode = PreloadModeOf(flags, args);                   \
    va_end(args);                                                     \
    hook(dir, path, flags);                                           \
    int (*real)(int, const char*, int, ...) =                         \
        (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return real(dir, path, flags, mode);                              \
  }

#endif
