// Ockrnu: the host kernel's file, memory and bitmap services for filter
// modules. A handle is the C runtime's file descriptor. Files opened
// read-only are read through a small cache of file windows, and files opened
// for writing inside a host's write scope gather their writes in a buffer
// (both below); everything else goes straight to the operating system,
// whose calls are in ockrnu_posix.cpp and ockrnu_win32.cpp.
//
// Every entry point is safe to call from many threads at once, on different
// handles. A file kept here has a lock that every call on its handle holds;
// a table lock guards the table of kept files and the open write scopes, and
// is never held across I/O. A buffered file's full buffers are written by a
// thread of its own (Writer), which shares the descriptor with the file's
// owner as described there.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>  // SEEK_SET, SEEK_CUR
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel.h"
#include "ockrnu_memory.h"
#include "ockrnu_os.h"

namespace {

using namespace ockrnu;

constexpr int32_t kKnownOpenFlags = FLT_OPEN_READWRITE | FLT_OPEN_CREATE | FLT_OPEN_TRUNCATE;
constexpr int32_t kKnownModeBits = FLT_MODE_READ | FLT_MODE_WRITE;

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

// Measured on whole 4096 x 4096 conversions beside the plain versions (see
// bench/compare_conversions.sh): the read windows make SGI to PAM and PGM take
// 0.84 to 0.95 times as long as one system call per read; buffered writes
// make PAM to SGI take 0.47 to 0.54 times as long as writing straight through.
constexpr int64_t kBlockBytes = 128 * 1024;
constexpr int kWindowCount = 8;  // places followed at once: planes, channels, tables
constexpr int64_t kPageBytes = 4096;
// Longer reads gain nothing from a copy through a window.
constexpr int32_t kCachedReadLimit = 64 * 1024;
// Writes of this size cost about what the bytes cost; longer ones go direct.
// Each full buffer is one hand-over to the writer thread, which may have to
// be woken: at 256 KiB those wake-ups cost a loaded machine 10 to 25 % of a
// 64 MiB conversion, at 1 MiB nothing measurable.
constexpr int32_t kPendingBytes = 1024 * 1024;

struct Window {
  uint8_t* data;  // kBlockBytes, made when first filled
  int64_t start;
  int32_t size;  // bytes held; 0 when empty
  uint64_t lastUse;
};

// Writes the full buffers of one buffered file on a thread of its own while
// the caller fills the next: one batch at a time, in the order given. RGBA
// PAM to SGI takes 0.83 to 0.86 times as long as when the caller writes each
// full buffer itself, RGBA SGI to PAM 0.85 to 0.94; gray 0.91 to 1.08.
//
// The writer and the file's owner (the thread in a kernel call on the file,
// holding its lock) share the descriptor without sharing that lock: the
// writer writes its batch holding no lock at all. What keeps their I/O apart
// is that the owner does none of its own while the writer has a batch: every
// path that writes, reads or closes the file, or ends its scope, first waits
// for the writer to be idle (Drain, through Flush and FlushAll), and only the
// owner hands a batch over, so the writer stays idle until the owner's next
// hand-over. So a seek and a write (OsWriteAt on Windows) never interleave
// with the other thread's.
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

// Files kept here by descriptor, and the open write scopes by thread. The
// tables only grow; their lock is held just long enough to find, add or
// remove an entry, never across a file's I/O. It may be taken before a
// file's lock, never after.
//
// A close and a scope's end write files out with only the file's lock held.
// A close takes the file out of the table first and counts itself on the
// file's scope (closing), and the scope's end waits for that count to fall
// to zero, so that no failure of the scope's files is found after its end
// has reported. The end writes out the files still open, each pinned
// meanwhile, and a close of a pinned file waits for it. Both waits are on
// gTableChanged.
constinit Lock gTableLock;
constinit Signal gTableChanged;
// The files by descriptor, in chunks made as descriptors reach them and
// kept to the end. Finding a file takes no lock: every read and seek looks
// its file up, and many threads converting at once would otherwise queue on
// the table lock. Slots change only under the lock, by release stores after
// the file is made. 120 conversions of 1024 x 1024 files on every processor
// take 0.50 to 0.52 times as long as with the lookup under the lock; one
// conversion alone takes as long either way. Descriptors past the last chunk are not kept: their
// files go straight to the system.
constexpr size_t kChunkSlots = 1024;
constexpr size_t kChunks = 1024;
constexpr size_t kSlots = kChunkSlots * kChunks;
using Slot = std::atomic<KeptFile*>;
constinit std::atomic<Slot*> gChunks[kChunks] = {};

// The slot of a descriptor, or null where its chunk is not made yet.
Slot* SlotOf(size_t fd) {
  if (fd >= kSlots) return nullptr;
  Slot* chunk = gChunks[fd / kChunkSlots].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[fd % kChunkSlots];
}

// The same, making its chunk if need be; null without memory or for a
// descriptor past the last chunk. With the table lock held.
Slot* MakeSlot(size_t fd) {
  if (fd >= kSlots) return nullptr;
  std::atomic<Slot*>& chunk = gChunks[fd / kChunkSlots];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    void* memory = std::calloc(kChunkSlots, sizeof(Slot));
    if (memory == nullptr) return nullptr;
    auto* slots = static_cast<Slot*>(memory);
    for (size_t i = 0; i < kChunkSlots; ++i) new (&slots[i]) Slot(nullptr);
    chunk.store(slots, std::memory_order_release);
  }
  return &chunk.load(std::memory_order_relaxed)[fd % kChunkSlots];
}
struct ScopeEntry {
  ThreadId thread;
  OckrnuWriteScope* scope;
  int32_t closing;  // closes of its files writing them out now
  bool ending;      // its end has begun: no file opened now joins it
};
ScopeEntry* gScopes = nullptr;
size_t gScopeCount = 0;
size_t gScopeCapacity = 0;

KeptFile* FindFile(int fd) {
  const Slot* slot = fd < 0 ? nullptr : SlotOf(static_cast<size_t>(fd));
  return slot == nullptr ? nullptr : slot->load(std::memory_order_acquire);
}

// The innermost scope this thread holds open, or null.
OckrnuWriteScope* CurrentScope() {
  Held held(gTableLock);
  const ThreadId self = CurrentThread();
  for (size_t i = gScopeCount; i > 0; --i) {
    const ScopeEntry& e = gScopes[i - 1];
    if (SameThread(e.thread, self) && !e.ending) return e.scope;
  }
  return nullptr;
}

// The open scope's entry, or null; with the table lock held.
ScopeEntry* EntryOf(const OckrnuWriteScope* scope) {
  for (size_t i = 0; i < gScopeCount; ++i) {
    if (gScopes[i].scope == scope) return &gScopes[i];
  }
  return nullptr;
}

// Called with a file's lock held, so it takes no table lock. The scope keeps
// the first failure's errno, for the host to say why.
void MarkFailed(OckrnuWriteScope* scope, int error) {
  int32_t none = 0;
  std::atomic_ref<int32_t>(scope->failed)
      .compare_exchange_strong(none, error > 0 ? error : EIO, std::memory_order_relaxed);
}

void StopWriter(KeptFile& f);

void FreeFile(KeptFile* file) {
  if (file == nullptr) return;
  StopWriter(*file);
  for (Window& w : file->windows) std::free(w.data);
  std::free(file->pending);
  file->~KeptFile();
  std::free(file);
}

// Takes the file in the slot out of the table for a close, once no scope's
// end is writing it; with the table lock held. Returns the file (null for
// none) and sets *scope to the scope it belongs to, on which the close is
// counted until it calls EndClose.
KeptFile* TakeForClose(size_t slot, OckrnuWriteScope** scope) {
  *scope = nullptr;
  KeptFile* file = nullptr;
  Slot* entry = SlotOf(slot);
  while (entry != nullptr && (file = entry->load(std::memory_order_relaxed)) != nullptr &&
         file->pinned) {
    gTableChanged.Wait(gTableLock);
  }
  if (file == nullptr) return nullptr;
  entry->store(nullptr, std::memory_order_relaxed);
  if (file->scope != nullptr) {
    if (ScopeEntry* e = EntryOf(file->scope)) {
      ++e->closing;
      *scope = file->scope;
    }
  }
  return file;
}

void EndClose(OckrnuWriteScope* scope) {
  if (scope == nullptr) return;
  Held held(gTableLock);
  if (ScopeEntry* e = EntryOf(scope)) --e->closing;
  gTableChanged.WakeAll();
}

// Without memory for the entry the file simply goes straight to the system.
void AddFile(int fd, bool writable, OckrnuWriteScope* scope) {
  void* memory = std::calloc(1, sizeof(KeptFile));
  if (memory == nullptr) return;
  auto* file = new (memory) KeptFile();
  file->fd = fd;
  file->writable = writable;
  file->scope = scope;
  KeptFile* stale = nullptr;  // a descriptor someone closed behind our back
  OckrnuWriteScope* staleScope = nullptr;
  {
    Held held(gTableLock);
    const auto slot = static_cast<size_t>(fd);
    Slot* entry = MakeSlot(slot);
    if (entry == nullptr) {
      FreeFile(file);  // new, so no writer and no I/O
      return;
    }
    // A scope whose end has begun on another thread since CurrentScope
    // looked may have passed this slot already: the file writes straight
    // through.
    if (scope != nullptr) {
      const ScopeEntry* e = EntryOf(scope);
      if (e == nullptr || e->ending) file->scope = nullptr;
    }
    stale = TakeForClose(slot, &staleScope);
    entry->store(file, std::memory_order_release);
  }
  // Its buffered bytes cannot go anywhere now: the number names another file.
  if (stale != nullptr) {
    {
      Held staleHeld(stale->lock);
      if (stale->pendingSize > 0 && stale->scope != nullptr) MarkFailed(stale->scope, EIO);
    }
    FreeFile(stale);
  }
  EndClose(staleScope);
}

// Reads up to count bytes at offset, with TransferAll's retries.
int32_t ReadAt(int fd, uint8_t* buffer, int32_t count, int64_t offset) {
  return TransferAll(fd, buffer, count, [buffer, offset](int h, uint8_t* p, int32_t n) {
    return OsReadAt(h, p, n, offset + (p - buffer));
  });
}

int32_t WriteAt(int fd, const uint8_t* buffer, int32_t count, int64_t offset) {
  return TransferAll(fd, buffer, count, [buffer, offset](int h, const uint8_t* p, int32_t n) {
    return OsWriteAt(h, p, n, offset + (p - buffer));
  });
}

// Fills a window with the part of the file that a read from pos to end
// needs first: all of pos's block when a window holds that block or one next
// to it, else only the pages of the read inside that block. Null when the
// read fails, or when there is no memory for the window (noMemory).
Window* Fill(KeptFile& f, int64_t pos, int64_t end, bool* noMemory) {
  const int64_t block = pos / kBlockBytes;
  const int64_t blockStart = block * kBlockBytes;
  bool nearby = false;
  Window* victim = &f.windows[0];
  for (Window& w : f.windows) {
    if (w.size > 0) {
      const int64_t b = w.start / kBlockBytes;
      if (b == block) {  // a few pages of this block: the whole block replaces them
        nearby = true;
        victim = &w;
        break;
      }
      if (b == block - 1 || b == block + 1) nearby = true;
    }
    if (w.lastUse < victim->lastUse) victim = &w;
  }
  int64_t start = blockStart;
  int64_t stop = blockStart + kBlockBytes;
  if (!nearby) {
    start = pos / kPageBytes * kPageBytes;
    const int64_t pagesEnd = (end + kPageBytes - 1) / kPageBytes * kPageBytes;
    if (pagesEnd < stop) stop = pagesEnd;
  }
  if (victim->data == nullptr) {
    victim->data = static_cast<uint8_t*>(std::malloc(kBlockBytes));
    if (victim->data == nullptr) {
      *noMemory = true;
      return nullptr;
    }
  }
  victim->size = 0;
  const int32_t n = ReadAt(f.fd, victim->data, static_cast<int32_t>(stop - start), start);
  if (n < 0) return nullptr;
  victim->start = start;
  victim->size = n;
  return victim;
}

int32_t CachedRead(KeptFile& f, uint8_t* out, int32_t count) {
  const int64_t pos = f.position;
  if (count > kCachedReadLimit || pos > INT64_MAX - 2 * kBlockBytes) {
    const int32_t n = ReadAt(f.fd, out, count, pos);
    if (n > 0) f.position += n;
    return n;
  }
  const int64_t end = pos + count;
  int64_t at = pos;
  // A read crosses at most one block boundary, so at most two windows serve it.
  while (at < end) {
    Window* hit = nullptr;
    for (Window& w : f.windows) {
      if (w.size > 0 && w.start <= at && at < w.start + w.size) {
        hit = &w;
        break;
      }
    }
    if (hit == nullptr) {
      bool noMemory = false;
      hit = Fill(f, at, end, &noMemory);
      if (hit == nullptr && noMemory) {  // read the rest without a window
        const int32_t n = ReadAt(f.fd, out + (at - pos), static_cast<int32_t>(end - at), at);
        if (n > 0) at += n;
        if (n < 0 && at == pos) return -1;
        break;
      }
      if (hit == nullptr) {
        if (at == pos) return -1;
        break;  // the bytes before the error are the read's result
      }
      // Short only at the end of the file, where a fill ends early.
      if (hit->start + hit->size <= at) break;
    }
    hit->lastUse = ++f.clock;
    const int64_t held = hit->start + hit->size - at;
    const int64_t n = held < end - at ? held : end - at;
    std::memcpy(out + (at - pos), hit->data + (at - hit->start), static_cast<size_t>(n));
    at += n;
  }
  f.position = at;
  return static_cast<int32_t>(at - pos);
}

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
  if (int32_t memory; MemoryOpen(fileName, flags, &memory)) return memory;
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
  if (IsMemoryHandle(handle)) return MemoryClose(handle);
  KeptFile* file = nullptr;
  OckrnuWriteScope* scope = nullptr;
  {
    Held held(gTableLock);
    file = TakeForClose(static_cast<size_t>(handle), &scope);
  }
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
  if (IsMemoryHandle(handle)) return MemoryRead(handle, buffer, count);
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
  if (IsMemoryHandle(handle)) return MemoryWrite(handle, buffer, count);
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
  if (IsMemoryHandle(handle)) return MemorySeek(handle, offset, origin);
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

OCKRNU_API int32_t OckrnuBeginBufferedWrites(OckrnuWriteScope* scope) {
  if (scope == nullptr) return -1;
  Held held(gTableLock);
  if (gScopeCount == gScopeCapacity) {
    const size_t capacity = gScopeCapacity < 8 ? 8 : 2 * gScopeCapacity;
    auto* grown = static_cast<ScopeEntry*>(std::realloc(gScopes, capacity * sizeof(ScopeEntry)));
    if (grown == nullptr) return -1;
    gScopes = grown;
    gScopeCapacity = capacity;
  }
  scope->failed = 0;
  gScopes[gScopeCount++] = ScopeEntry{CurrentThread(), scope, 0, false};
  return FLT_SUCCESS;
}

OCKRNU_API int32_t OckrnuEndBufferedWrites(OckrnuWriteScope* scope) {
  if (scope == nullptr) return -1;
  {
    Held held(gTableLock);
    ScopeEntry* e = EntryOf(scope);
    if (e == nullptr || e->ending) return -1;
    e->ending = true;
  }
  // Files of the scope still open are written out now and write straight
  // through from here on, so that nothing they lose goes unreported. Each
  // is pinned while it is written out, with only its own lock held; a file
  // pinned by another scope's end is not this scope's.
  for (size_t fd = 0;; ++fd) {
    KeptFile* file = nullptr;
    {
      Held held(gTableLock);
      for (; fd < kSlots; ++fd) {
        const Slot* entry = SlotOf(fd);
        if (entry == nullptr) {
          fd += kChunkSlots - 1 - fd % kChunkSlots;  // a chunk not made holds no file
          continue;
        }
        file = entry->load(std::memory_order_relaxed);
        if (file != nullptr && !file->pinned && file->scope == scope) break;
        file = nullptr;
      }
      if (file == nullptr) break;
      file->pinned = true;
    }
    {
      Held fileHeld(file->lock);
      FlushAll(*file);
      StopWriter(*file);
      file->scope = nullptr;
    }
    Held held(gTableLock);
    file->pinned = false;
    gTableChanged.WakeAll();
  }
  Held held(gTableLock);
  // Closes that took files of the scope out of the table finish first.
  ScopeEntry* e = EntryOf(scope);
  while (e->closing > 0) {
    gTableChanged.Wait(gTableLock);
    e = EntryOf(scope);  // the entries move as other scopes come and go
  }
  const size_t i = static_cast<size_t>(e - gScopes);
  for (size_t j = i + 1; j < gScopeCount; ++j) gScopes[j - 1] = gScopes[j];
  --gScopeCount;
  return std::atomic_ref<int32_t>(scope->failed).load(std::memory_order_relaxed)
             ? FLT_ERR_FILE_WRITE
             : FLT_SUCCESS;
}

}  // extern "C"
