// Ockrnu: the host kernel's file, memory and bitmap services for filter
// modules. Files go straight to the operating system and a handle is the file
// descriptor; the library keeps no state of its own, so every entry point is
// safe to call from many threads at once.

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "kernel.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>  // SEEK_SET, SEEK_CUR
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int32_t kKnownOpenFlags = FLT_OPEN_READWRITE | FLT_OPEN_CREATE | FLT_OPEN_TRUNCATE;
constexpr int32_t kKnownModeBits = FLT_MODE_READ | FLT_MODE_WRITE;

#if defined(_WIN32)
using OsCount = unsigned int;
// The callers' flags and permission bits are this runtime's own numbers and
// pass through as they are; binary mode (no newline translation) and no
// inheritance by child processes are added.
static_assert(FLT_OPEN_READONLY == _O_RDONLY && FLT_OPEN_READWRITE == _O_RDWR &&
              FLT_OPEN_CREATE == _O_CREAT && FLT_OPEN_TRUNCATE == _O_TRUNC);
static_assert(FLT_MODE_READ == _S_IREAD && FLT_MODE_WRITE == _S_IWRITE);
int OsOpen(const FltPathChar* name, int32_t flags, int32_t mode) {
  return _wopen(name, flags | _O_BINARY | _O_NOINHERIT, mode);
}
int OsRead(int fd, void* buffer, OsCount count) { return _read(fd, buffer, count); }
int OsWrite(int fd, const void* buffer, OsCount count) { return _write(fd, buffer, count); }
int64_t OsSeek(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }
int OsClose(int fd) { return _close(fd); }
#else
using OsCount = size_t;
int OsOpen(const FltPathChar* name, int32_t flags, int32_t mode) {
  const bool writable = flags & FLT_OPEN_READWRITE;
  int osFlags = O_CLOEXEC | (writable ? O_RDWR : O_RDONLY);
  if (flags & FLT_OPEN_CREATE) osFlags |= O_CREAT;
  // A writable file is truncated after opening, and only when it holds
  // bytes: some file systems (ext4) take the truncation of a file as the
  // start of its replacement and flush all that is written to it when it is
  // closed, which would make every save into a fresh file wait for the disk.
  if ((flags & FLT_OPEN_TRUNCATE) && !writable) osFlags |= O_TRUNC;
  // In the callers' numbering the write bit means "not read-only": such a
  // file is readable and writable, never write-only. Without it the file is
  // read-only. Everyone gets the bits, as the umask then decides.
  const mode_t osMode = (mode & FLT_MODE_WRITE) ? 0666 : 0444;
  int fd;
  do {
    fd = open(name, osFlags, osMode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && (flags & FLT_OPEN_TRUNCATE) && writable) {
    // As with O_TRUNC, only regular files are truncated.
    struct stat st;
    int truncated = fstat(fd, &st);
    if (truncated == 0 && S_ISREG(st.st_mode) && st.st_size != 0) {
      do {
        truncated = ftruncate(fd, 0);
      } while (truncated != 0 && errno == EINTR);
    }
    if (truncated != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}
ssize_t OsRead(int fd, void* buffer, OsCount count) { return read(fd, buffer, count); }
ssize_t OsWrite(int fd, const void* buffer, OsCount count) { return write(fd, buffer, count); }
int64_t OsSeek(int fd, int64_t offset, int whence) {
  return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), whence));
}
int OsClose(int fd) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread has just been given.
  return (close(fd) == 0 || errno == EINTR) ? 0 : -1;
}
#endif

// Transfers the whole count unless end of file or an error stops it; the
// interrupted calls are retried so a short count is never transient.
template <typename Buffer, typename Op>
int32_t TransferAll(int32_t handle, Buffer* buffer, int32_t count, Op op) {
  if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
  int32_t done = 0;
  while (done < count) {
    const auto n = op(handle, buffer + done, static_cast<OsCount>(count - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0) {
      break;  // end of file (or a writer that accepted nothing)
    } else {
      return done > 0 ? done : -1;
    }
  }
  return done;
}

}  // namespace

extern "C" {

OCKRNU_API int32_t KernelOpen(const FltPathChar* fileName, int32_t flags, int32_t mode) {
  if (fileName == nullptr) return -1;
  // Unknown bits (write-only among them) are refused rather than guessed at.
  if ((flags & ~kKnownOpenFlags) != 0) return -1;
  // The mode only matters when a file may be created; only then is it checked.
  if ((flags & FLT_OPEN_CREATE) && (mode & ~kKnownModeBits) != 0) return -1;
  const int fd = OsOpen(fileName, flags, mode);
  return fd < 0 ? -1 : static_cast<int32_t>(fd);
}

OCKRNU_API int32_t KernelClose(int32_t handle) {
  if (handle < 0) return -1;
  return OsClose(handle);
}

OCKRNU_API int32_t KernelRead(int32_t handle, void* buffer, int32_t count) {
  return TransferAll(handle, static_cast<unsigned char*>(buffer), count,
                     [](int fd, unsigned char* p, OsCount n) { return OsRead(fd, p, n); });
}

OCKRNU_API int32_t KernelWrite(int32_t handle, const void* buffer, int32_t count) {
  return TransferAll(handle, static_cast<const unsigned char*>(buffer), count,
                     [](int fd, const unsigned char* p, OsCount n) { return OsWrite(fd, p, n); });
}

OCKRNU_API int64_t KernelSeek(int32_t handle, uint32_t offsetLow, int32_t offsetHigh,
                              int32_t origin) {
  if (handle < 0) return -1;
  int whence;
  switch (origin) {
    case FLT_SEEK_SET:
      whence = SEEK_SET;
      break;
    case FLT_SEEK_CUR:
      whence = SEEK_CUR;
      break;
    default:
      return -1;
  }
  const auto offset = static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) | offsetLow);
  const int64_t position = OsSeek(handle, offset, whence);
  return position < 0 ? -1 : position;
}

// The flag and the source location are accepted and not used: this kernel
// keeps no pools and tracks nothing (the test kernel does the accounting), so
// every flag, known or not, is served from malloc.
OCKRNU_API void* KernelAlloc(int32_t flag, uint32_t size, int32_t line, const FltChar16* path) {
  (void)flag;
  (void)line;
  (void)path;
  // A request for 0 bytes still gets its own pointer, distinct from others.
  return std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
}

OCKRNU_API void KernelFree(void* pointer, int32_t line, const FltChar16* path) {
  (void)line;
  (void)path;
  std::free(pointer);  // free(nullptr) is a no-op
}

// Our host's 8-bit bitmaps are plain gray and need no palette, so the bitmap
// is left as it is.
OCKRNU_API int32_t KernelPrepareBitmap8(BitmapDesc* bitmap) {
  (void)bitmap;
  return FLT_SUCCESS;
}

// The host needs nothing from a module when it loads; the address is accepted
// and the load allowed.
OCKRNU_API int32_t KernelOnFilterLoad(void* loadEntry) {
  (void)loadEntry;
  return FLT_SUCCESS;
}

}  // extern "C"
