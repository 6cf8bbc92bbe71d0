// What the kernel's parts share about the files it keeps: the record of a
// kept file and the calls each part makes on the others. ockrnu.cpp's nine
// operations dispatch to them; the parts are
//   ockrnu_file_table.cpp    the table of kept files and the write scopes
//   ockrnu_read_cache.cpp    reads of read-only files through windows
//   ockrnu_write_buffer.cpp  buffered writes and each buffered file's writer
// Internal to the kernel: hosts and filters never include it.
#ifndef OCKRNU_FILES_H
#define OCKRNU_FILES_H

#include <cerrno>
#include <cstdint>

#include "kernel.h"
#include "kernel_write_scope.h"
#include "ockrnu_os.h"

namespace ockrnu {

// Transfers the whole count unless end of file or an error stops it; the
// interrupted calls are retried so a short count is never transient.
template <typename Buffer, typename Op>
int32_t TransferAll(int32_t handle, Buffer* buffer, int32_t count, Op op) {
  if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
  int32_t done = 0;
  while (done < count) {
    const auto n = op(handle, buffer + done, count - done);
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

// Reads up to count bytes at offset, with TransferAll's retries.
inline int32_t ReadAt(int fd, uint8_t* buffer, int32_t count, int64_t offset) {
  return TransferAll(fd, buffer, count, [buffer, offset](int h, uint8_t* p, int32_t n) {
    return OsReadAt(h, p, n, offset + (p - buffer));
  });
}

// Writes count bytes at offset, with TransferAll's retries.
inline int32_t WriteAt(int fd, const uint8_t* buffer, int32_t count, int64_t offset) {
  return TransferAll(fd, buffer, count, [buffer, offset](int h, const uint8_t* p, int32_t n) {
    return OsWriteAt(h, p, n, offset + (p - buffer));
  });
}

// --- Files kept here ----------------------------------------------------------
//
// Read cache. Loaders read many small pieces at scattered offsets: an image
// stored plane after plane is read one row of each plane in turn, often
// bottom row last, and a run-length image one row of each channel, wherever
// its table puts them. A file opened read-only is therefore read through a
// few windows, each holding one aligned block of the file, so that any
// pattern that stays near a few places (forwards, backwards, or back and
// forth) reads each block once. A read with no window nearby fills only the
// pages it needs, so reads all over a large file cost little more than the
// bytes they ask for.
//
// Buffered writes. Savers write many small pieces one after another: a row
// of one channel at a time. A writable file opened while its host holds a
// write scope open on that thread (OckrnuBeginBufferedWrites) gathers
// consecutive writes in one buffer that goes to the file when it is full,
// when a write lands elsewhere, and when the file is closed. A full buffer is
// written by the file's writer thread while the next fills; one that a write
// elsewhere sends out goes to the writer only if it runs already, and the
// close writes the last one itself. A failure found then cannot be reported
// by the call whose bytes failed, so it fails every later write on the file
// and is reported to the host by the scope's end. Other writable files go
// straight to the system.
//
// For both kinds the position is kept here, so a seek costs no system call.
// Handles that were not opened here go straight to the system.

constexpr int kWindowCount = 8;  // places followed at once: planes, channels, tables

struct Window {
  uint8_t* data;  // kBlockBytes, made when first filled
  int64_t start;
  int32_t size;  // bytes held; 0 when empty
  uint64_t lastUse;
};

struct Writer;  // ockrnu_write_buffer.cpp

struct KeptFile {
  Lock lock;  // one call at a time on this handle
  int fd;
  bool writable;  // false: read through the windows
  int64_t position;
  // Read cache.
  uint64_t clock;
  Window windows[kWindowCount];
  // Buffered writes, while scope is set: the bytes of [pendingStart,
  // pendingStart + pendingSize) not yet written to the file. The scope is
  // changed only by its end, under the file's lock while the file is pinned.
  OckrnuWriteScope* scope;
  uint8_t* pending;  // kPendingBytes, made at the first write
  int64_t pendingStart;
  int32_t pendingSize;
  bool failed;     // buffered bytes were lost: every later write fails
  Writer* writer;  // made when the first buffer fills; null without one
  // Under the table lock: its scope's end is writing it out, and a close
  // waits until that is done.
  bool pinned;
};

// --- ockrnu_file_table.cpp: the table and the write scopes ---------------------

// The kept file of a descriptor, or null; takes no lock.
KeptFile* FindFile(int fd);
// The innermost write scope this thread holds open, or null.
OckrnuWriteScope* CurrentScope();
// Keeps a file just opened (read-only, or writable, buffered in `scope` if
// not null); without memory for it the file is not kept and goes straight
// to the system, and the result is false.
bool AddFile(int fd, bool writable, OckrnuWriteScope* scope);
// Takes the descriptor's file out of the table for a close (null for none),
// once no scope's end is writing it, and sets *scope to the scope it belongs
// to, on which the close is counted until EndClose.
KeptFile* RemoveForClose(int fd, OckrnuWriteScope** scope);
void EndClose(OckrnuWriteScope* scope);
// Stops the file's writer and frees the file; null is allowed.
void FreeFile(KeptFile* file);
// Records a failure of a write of the scope; with a file's lock held, so it
// takes no table lock. The scope keeps the first failure's errno.
void MarkFailed(OckrnuWriteScope* scope, int error);

// --- ockrnu_read_cache.cpp -------------------------------------------------------

// Reads at the file's position through its windows and moves the position on.
int32_t CachedRead(KeptFile& f, uint8_t* out, int32_t count);

// --- ockrnu_write_buffer.cpp -----------------------------------------------------

// Writes at the file's position, buffered while the file has a scope, and
// moves the position on; -1 once any buffered byte of the file is lost.
int32_t WriteKept(KeptFile& f, const uint8_t* data, int32_t count);
// Everything buffered is in the file, and nothing is being written; false
// once any buffered byte is known lost.
bool FlushAll(KeptFile& f);
// Writes out what the writer holds and ends its thread; the file has none after.
void StopWriter(KeptFile& f);

}  // namespace ockrnu

#endif
