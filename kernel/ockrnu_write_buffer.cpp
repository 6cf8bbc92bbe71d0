// Buffered writes of the files opened for writing in a host's write scope,
// and the writer thread of each such file.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ockrnu_files.h"
#include "ockrnu_os.h"

namespace ockrnu {

// Measured on whole 4096 x 4096 conversions beside the plain version (see
// bench/compare_conversions.sh): buffered writes make PAM to SGI take 0.43 to
// 0.53 times as long as writing straight through.
// Writes of this size cost about what the bytes cost; longer ones go direct.
// Each full buffer is one hand-over to the writer thread, which may have to
// be woken: at 256 KiB those wake-ups cost a loaded machine 10 to 25 % of a
// 64 MiB conversion, at 1 MiB nothing measurable.
constexpr int32_t kPendingBytes = 1024 * 1024;

// Writes the full buffers of one buffered file on a thread of its own while
// the caller fills the next: one batch at a time, in the order given. RGBA
// PAM to SGI takes 0.74 to 0.90 times as long as when the caller writes each
// full buffer itself, gray 0.89 to 0.95; SGI to PAM and PGM 0.95 to 1.03.
//
// The writer and the file's owner (the thread in a kernel call on the file,
// holding its lock) share the descriptor without sharing that lock: the
// writer writes its batch holding no lock at all. What keeps their I/O apart
// is that the owner does none of its own while the writer has a batch: every
// path that writes, reads or closes the file, or ends its scope, first waits
// for the writer to be idle (Drain, through Flush and FlushAll), and only the
// owner hands a batch over, so the writer stays idle until the owner's next
// hand-over. So the two threads' transfers never interleave.
struct Writer {
  Lock lock;
  Signal changed;
  Thread thread;
  int fd;
  uint8_t* data;  // kPendingBytes, traded with the file's buffer
  int64_t start;
  int32_t size;
  OckrnuWriteScope* scope;  // of the batch being written
  bool busy;                // a batch is given and not yet written; under the lock
  bool stopping;
  // Set under the lock; read without it by the owner, which only needs to
  // learn of a failure eventually and drains the writer before it relies on it.
  std::atomic<bool> failed;
};

namespace {

void RunWriter(void* arg) {
  Writer& w = *static_cast<Writer*>(arg);
  w.lock.Acquire();
  for (;;) {
    while (!w.busy && !w.stopping) w.changed.Wait(w.lock);
    if (!w.busy) break;
    w.lock.Release();
    const bool ok = WriteAt(w.fd, w.data, w.size, w.start) == w.size;
    const int error = errno;
    w.lock.Acquire();
    if (!ok) {
      w.failed.store(true);
      if (w.scope != nullptr) MarkFailed(w.scope, error);
    }
    w.busy = false;
    w.changed.WakeAll();
  }
  w.lock.Release();
}

// The file's writer, started with its first full buffer; null when it
// cannot be (the buffers are then written by the caller).
Writer* WriterOf(KeptFile& f) {
  if (f.writer != nullptr) return f.writer;
  void* memory = std::calloc(1, sizeof(Writer));
  if (memory == nullptr) return nullptr;
  auto* w = new (memory) Writer();
  w->fd = f.fd;
  w->data = static_cast<uint8_t*>(std::malloc(kPendingBytes));
  if (w->data == nullptr || !w->thread.Start(RunWriter, w)) {
    std::free(w->data);
    w->~Writer();
    std::free(w);
    return nullptr;
  }
  f.writer = w;
  return w;
}

// Waits until the writer has no batch, and returns holding its lock.
void AwaitIdle(Writer& w) {
  w.lock.Acquire();
  while (w.busy) w.changed.Wait(w.lock);
}

// True once any buffered byte is known lost, by the caller or the writer.
bool Lost(KeptFile& f) {
  if (f.writer != nullptr && f.writer->failed.load()) f.failed = true;
  return f.failed;
}

// Waits until the writer has written what it was given; false (and the file
// failed) if any of its writes has failed.
bool Drain(KeptFile& f) {
  Writer* w = f.writer;
  if (w == nullptr) return !f.failed;
  AwaitIdle(*w);
  w->lock.Release();
  return !Lost(f);
}

}  // namespace

void StopWriter(KeptFile& f) {
  Writer* w = f.writer;
  if (w == nullptr) return;
  Drain(f);
  w->lock.Acquire();
  w->stopping = true;
  w->changed.WakeAll();
  w->lock.Release();
  w->thread.Join();
  std::free(w->data);
  w->~Writer();
  std::free(w);
  f.writer = nullptr;
}

namespace {

// Writes at the file's position, past any buffer, and moves the position on.
int32_t WriteThrough(KeptFile& f, const uint8_t* data, int32_t count) {
  const int32_t n = WriteAt(f.fd, data, count, f.position);
  if (n > 0) f.position += n;
  return n;
}

// Sends the buffered bytes on their way: to the writer when the file has one
// (or can start one) and `behind` allows, else straight to the file. False
// (and the file failed, its scope told) once any buffered byte is known lost.
bool Flush(KeptFile& f, bool behind = false) {
  if (Lost(f)) return false;
  if (f.pendingSize == 0) return true;
  const int32_t size = f.pendingSize;
  f.pendingSize = 0;
  if (Writer* w = behind ? WriterOf(f) : nullptr) {
    AwaitIdle(*w);
    uint8_t* const free = w->data;
    w->data = f.pending;
    w->start = f.pendingStart;
    w->size = size;
    w->scope = f.scope;
    w->busy = true;
    w->changed.WakeAll();
    w->lock.Release();
    f.pending = free;
    return !w->failed.load();
  }
  if (!Drain(f)) return false;  // the writer's batch goes first
  if (WriteAt(f.fd, f.pending, size, f.pendingStart) != size) {
    f.failed = true;
    if (f.scope != nullptr) MarkFailed(f.scope, errno);
    return false;
  }
  return true;
}

}  // namespace

// Everything buffered is in the file, and nothing is being written.
bool FlushAll(KeptFile& f) {
  const bool flushed = Flush(f);
  return Drain(f) && flushed;
}

int32_t WriteKept(KeptFile& f, const uint8_t* data, int32_t count) {
  if (Lost(f)) return -1;
  if (count > INT64_MAX - f.position) return errno = EFBIG, -1;
  if (f.scope == nullptr) return WriteThrough(f, data, count);
  if (count == 0) return 0;
  // A part-filled buffer goes behind only to a writer already running:
  // starting a thread costs more than writing a small batch here, and a
  // small save then never starts one.
  if (f.pendingSize > 0 && f.pendingStart + f.pendingSize != f.position &&
      !Flush(f, f.writer != nullptr)) {
    return -1;
  }
  if (f.pending == nullptr) f.pending = static_cast<uint8_t*>(std::malloc(kPendingBytes));
  if (f.pending == nullptr || (f.pendingSize == 0 && count >= kPendingBytes)) {
    if (!FlushAll(f)) return -1;
    return WriteThrough(f, data, count);
  }
  if (f.pendingSize == 0) f.pendingStart = f.position;
  int32_t done = 0;
  while (done < count) {
    const int32_t room = kPendingBytes - f.pendingSize;
    const int32_t n = count - done < room ? count - done : room;
    std::memcpy(f.pending + f.pendingSize, data + done, static_cast<size_t>(n));
    f.pendingSize += n;
    done += n;
    if (f.pendingSize == kPendingBytes) {
      const int64_t next = f.pendingStart + kPendingBytes;
      if (!Flush(f, true)) return -1;
      f.pendingStart = next;
    }
  }
  f.position += count;
  return count;
}

}  // namespace ockrnu
