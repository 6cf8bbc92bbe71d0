// Ockrnu: the host kernel's file, memory and bitmap services for filter
// modules, behind its nine operations. A handle is the C runtime's file
// descriptor. The operations here only dispatch: files opened read-only are
// read through a small cache of file windows (ockrnu_read_cache.cpp), files
// opened for writing inside a host's write scope gather their writes in a
// buffer (ockrnu_write_buffer.cpp), both kept in the kernel's table of files
// (ockrnu_file_table.cpp, with the write scopes); everything else goes
// straight to the operating system, whose calls are in ockrnu_posix.cpp and
// ockrnu_win32.cpp.
//
// Every entry point is safe to call from many threads at once, on different
// handles. A file kept here has a lock that every call on its handle holds;
// a table lock guards the table of kept files and the open write scopes, and
// is never held across I/O. A buffered file's full buffers are written by a
// thread of its own (Writer), which shares the descriptor with the file's
// owner as described there.

#include <cerrno>
#include <cstdint>
#include <cstdio>  // SEEK_SET, SEEK_CUR
#include <cstdlib>

#include "kernel.h"
#include "ockrnu_files.h"
#include "ockrnu_os.h"

namespace {

using namespace ockrnu;

constexpr int32_t kKnownOpenFlags = FLT_OPEN_READWRITE | FLT_OPEN_CREATE | FLT_OPEN_TRUNCATE;
constexpr int32_t kKnownModeBits = FLT_MODE_READ | FLT_MODE_WRITE;

int64_t SeekKept(KeptFile& f, int64_t offset, int origin) {
  int64_t target = offset;
  if (origin == SEEK_CUR) {
    if (offset > 0 && f.position > INT64_MAX - offset) return errno = EINVAL, -1;
    target = f.position + offset;
  }
  if (target < 0) return errno = EINVAL, -1;
  f.position = target;
  return target;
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
  if (fd < 0) return -1;
  if (!(flags & FLT_OPEN_READWRITE)) {
    if (IsRegularFile(fd)) AddFile(fd, false, nullptr);
  } else if (OckrnuWriteScope* scope = CurrentScope()) {
    if (IsRegularFile(fd)) AddFile(fd, true, scope);
  }
  return static_cast<int32_t>(fd);
}

OCKRNU_API int32_t KernelClose(int32_t handle) {
  if (handle < 0) return -1;
  OckrnuWriteScope* scope = nullptr;
  KeptFile* file = RemoveForClose(handle, &scope);
  // Out of the table, the file's last bytes go out with only its own lock
  // held, so calls on other handles do not wait for this file's disk.
  bool flushed = true;
  if (file != nullptr && file->writable) {
    Held fileHeld(file->lock);
    flushed = FlushAll(*file);
  }
  FreeFile(file);
  EndClose(scope);
  const int closed = OsClose(handle);
  return flushed && closed == 0 ? 0 : -1;
}

OCKRNU_API int32_t KernelRead(int32_t handle, void* buffer, int32_t count) {
  if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
  auto* out = static_cast<uint8_t*>(buffer);
  if (KeptFile* file = FindFile(handle)) {
    Held held(file->lock);
    if (!file->writable) return CachedRead(*file, out, count);
    // What was written must be in the file before it is read back.
    if (!FlushAll(*file)) return -1;
    const int32_t n = ReadAt(file->fd, out, count, file->position);
    if (n > 0) file->position += n;
    return n;
  }
  return TransferAll(handle, out, count,
                     [](int fd, uint8_t* p, int32_t n) { return OsRead(fd, p, n); });
}

OCKRNU_API int32_t KernelWrite(int32_t handle, const void* buffer, int32_t count) {
  if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
  const auto* data = static_cast<const uint8_t*>(buffer);
  if (KeptFile* file = FindFile(handle)) {
    // A file read through windows was opened read-only: the system would
    // refuse the write too.
    if (!file->writable) return -1;
    Held held(file->lock);
    return WriteKept(*file, data, count);
  }
  return TransferAll(handle, data, count,
                     [](int fd, const uint8_t* p, int32_t n) { return OsWrite(fd, p, n); });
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
  if (KeptFile* file = FindFile(handle)) {
    Held held(file->lock);
    return SeekKept(*file, offset, whence);
  }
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
