// Ockrnu: the host kernel's file, memory and bitmap services for filter
// modules. A handle is the file descriptor. Files opened read-only are read
// through a small cache of file windows (below); everything else goes
// straight to the operating system. Every entry point is safe to call from
// many threads at once, on different handles.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>  // SEEK_SET, SEEK_CUR
#define WIN32_LEAN_AND_MEAN
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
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
// Only files kept in the table are read and written this way, under their
// lock, and their own position is kept apart from the descriptor's.
int OsReadAt(int fd, void* buffer, OsCount count, int64_t offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _read(fd, buffer, count);
}
int OsWriteAt(int fd, const void* buffer, OsCount count, int64_t offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _write(fd, buffer, count);
}
bool IsRegularFile(int fd) {
  struct _stat64 st;
  return _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFREG) != 0;
}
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
ssize_t OsReadAt(int fd, void* buffer, OsCount count, int64_t offset) {
  return pread(fd, buffer, count, static_cast<off_t>(offset));
}
ssize_t OsWriteAt(int fd, const void* buffer, OsCount count, int64_t offset) {
  return pwrite(fd, buffer, count, static_cast<off_t>(offset));
}
bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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
// when a write lands elsewhere, and when the file is closed. A failure found
// then cannot be reported by the call whose bytes failed, so it fails every
// later write on the file and is reported to the host by the scope's end.
// Other writable files go straight to the system.
//
// For both kinds the position is kept here, so a seek costs no system call.
// Handles that were not opened here go straight to the system.

constexpr int64_t kBlockBytes = 128 * 1024;
constexpr int kWindowCount = 8;  // places followed at once: planes, channels, tables
constexpr int64_t kPageBytes = 4096;
// Longer reads gain nothing from a copy through a window.
constexpr int32_t kCachedReadLimit = 64 * 1024;
// Writes of this size cost about what the bytes cost; longer ones go direct.
constexpr int32_t kPendingBytes = 256 * 1024;

#if defined(_WIN32)
class Lock {
 public:
  void Acquire() { AcquireSRWLockExclusive(&lock_); }
  void Release() { ReleaseSRWLockExclusive(&lock_); }

 private:
  friend class Signal;
  SRWLOCK lock_ = SRWLOCK_INIT;
};
class Signal {
 public:
  void Wait(Lock& lock) { SleepConditionVariableSRW(&cv_, &lock.lock_, INFINITE, 0); }
  void WakeAll() { WakeAllConditionVariable(&cv_); }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};
using ThreadId = DWORD;
ThreadId CurrentThread() { return GetCurrentThreadId(); }
bool SameThread(ThreadId a, ThreadId b) { return a == b; }
class Thread {
 public:
  bool Start(void (*run)(void*), void* arg) {
    run_ = run;
    arg_ = arg;
    handle_ = CreateThread(nullptr, 0, Trampoline, this, 0, nullptr);
    return handle_ != nullptr;
  }
  void Join() {
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
  }

 private:
  static DWORD WINAPI Trampoline(LPVOID self) {
    auto* t = static_cast<Thread*>(self);
    t->run_(t->arg_);
    return 0;
  }
  void (*run_)(void*) = nullptr;
  void* arg_ = nullptr;
  HANDLE handle_ = nullptr;
};
#else
class Lock {
 public:
  void Acquire() { pthread_mutex_lock(&lock_); }
  void Release() { pthread_mutex_unlock(&lock_); }

 private:
  friend class Signal;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
};
class Signal {
 public:
  void Wait(Lock& lock) { pthread_cond_wait(&cv_, &lock.lock_); }
  void WakeAll() { pthread_cond_broadcast(&cv_); }

 private:
  pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
};
using ThreadId = pthread_t;
ThreadId CurrentThread() { return pthread_self(); }
bool SameThread(ThreadId a, ThreadId b) { return pthread_equal(a, b) != 0; }
class Thread {
 public:
  bool Start(void (*run)(void*), void* arg) {
    run_ = run;
    arg_ = arg;
    return pthread_create(&thread_, nullptr, Trampoline, this) == 0;
  }
  void Join() { pthread_join(thread_, nullptr); }

 private:
  static void* Trampoline(void* self) {
    auto* t = static_cast<Thread*>(self);
    t->run_(t->arg_);
    return nullptr;
  }
  void (*run_)(void*) = nullptr;
  void* arg_ = nullptr;
  pthread_t thread_{};
};
#endif

class Held {
 public:
  explicit Held(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~Held() { lock_.Release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Lock& lock_;
};

struct Window {
  uint8_t* data;  // kBlockBytes, made when first filled
  int64_t start;
  int32_t size;  // bytes held; 0 when empty
  uint64_t lastUse;
};

// Writes the full buffers of one buffered file on a thread of its own while
// the caller fills the next: one batch at a time, in the order given.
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
  // pendingStart + pendingSize) not yet written to the file.
  OckrnuWriteScope* scope;
  uint8_t* pending;  // kPendingBytes, made at the first write
  int64_t pendingStart;
  int32_t pendingSize;
  bool failed;     // buffered bytes were lost: every later write fails
  Writer* writer;  // made when the first buffer fills; null without one
};

// Files kept here by descriptor, and the open write scopes by thread. The
// tables only grow; their lock is held just long enough to find, add or
// remove an entry. It may be taken before a file's lock, never after.
Lock gTableLock;
KeptFile** gTable = nullptr;
size_t gTableSize = 0;
struct ScopeEntry {
  ThreadId thread;
  OckrnuWriteScope* scope;
};
ScopeEntry* gScopes = nullptr;
size_t gScopeCount = 0;
size_t gScopeCapacity = 0;

KeptFile* FindFile(int fd) {
  Held held(gTableLock);
  return static_cast<size_t>(fd) < gTableSize ? gTable[fd] : nullptr;
}

// The innermost scope this thread holds open, or null.
OckrnuWriteScope* CurrentScope() {
  Held held(gTableLock);
  const ThreadId self = CurrentThread();
  for (size_t i = gScopeCount; i > 0; --i) {
    if (SameThread(gScopes[i - 1].thread, self)) return gScopes[i - 1].scope;
  }
  return nullptr;
}

// Called with a file's lock held, so it takes no table lock.
void MarkFailed(OckrnuWriteScope* scope) {
  std::atomic_ref<int32_t>(scope->failed).store(1, std::memory_order_relaxed);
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

// Without memory for the entry the file simply goes straight to the system.
void AddFile(int fd, bool writable, OckrnuWriteScope* scope) {
  void* memory = std::calloc(1, sizeof(KeptFile));
  if (memory == nullptr) return;
  auto* file = new (memory) KeptFile();
  file->fd = fd;
  file->writable = writable;
  file->scope = scope;
  KeptFile* stale = nullptr;
  {
    Held held(gTableLock);
    const auto slot = static_cast<size_t>(fd);
    if (slot >= gTableSize) {
      size_t size = gTableSize < 64 ? 64 : gTableSize;
      while (size <= slot) size *= 2;
      auto* grown = static_cast<KeptFile**>(std::realloc(gTable, size * sizeof(KeptFile*)));
      if (grown == nullptr) {
        FreeFile(file);
        return;
      }
      for (size_t i = gTableSize; i < size; ++i) grown[i] = nullptr;
      gTable = grown;
      gTableSize = size;
    }
    stale = gTable[slot];  // a descriptor someone closed behind our back
    gTable[slot] = file;
  }
  // Its buffered bytes cannot go anywhere now: the number names another file.
  if (stale != nullptr && stale->pendingSize > 0 && stale->scope != nullptr) {
    MarkFailed(stale->scope);
  }
  FreeFile(stale);
}

// Reads up to count bytes at offset, with TransferAll's retries.
int32_t ReadAt(int fd, uint8_t* buffer, int32_t count, int64_t offset) {
  return TransferAll(fd, buffer, count, [buffer, offset](int h, uint8_t* p, OsCount n) {
    return OsReadAt(h, p, n, offset + (p - buffer));
  });
}

int32_t WriteAt(int fd, const uint8_t* buffer, int32_t count, int64_t offset) {
  return TransferAll(fd, buffer, count, [buffer, offset](int h, const uint8_t* p, OsCount n) {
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
    w.lock.Acquire();
    if (!ok) {
      w.failed.store(true);
      if (w.scope != nullptr) MarkFailed(w.scope);
    }
    w.busy = false;
    w.changed.WakeAll();
  }
  w.lock.Release();
}

// The file's writer, started on first use; null when it cannot be (the
// buffers are then written by the caller).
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
    if (f.scope != nullptr) MarkFailed(f.scope);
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
  KeptFile* file = nullptr;
  bool flushed = true;
  {
    // A file's last bytes are written under the table lock, so that a write
    // scope cannot end while a file of its is being closed.
    Held held(gTableLock);
    if (static_cast<size_t>(handle) < gTableSize) {
      file = gTable[handle];
      gTable[handle] = nullptr;
      if (file != nullptr && file->writable) {
        Held fileHeld(file->lock);
        flushed = FlushAll(*file);
      }
    }
  }
  FreeFile(file);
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
                     [](int fd, uint8_t* p, OsCount n) { return OsRead(fd, p, n); });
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
                     [](int fd, const uint8_t* p, OsCount n) { return OsWrite(fd, p, n); });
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
  gScopes[gScopeCount++] = ScopeEntry{CurrentThread(), scope};
  return FLT_SUCCESS;
}

OCKRNU_API int32_t OckrnuEndBufferedWrites(OckrnuWriteScope* scope) {
  if (scope == nullptr) return -1;
  bool found = false;
  {
    Held held(gTableLock);
    for (size_t i = 0; i < gScopeCount; ++i) {
      if (gScopes[i].scope == scope) {
        for (size_t j = i + 1; j < gScopeCount; ++j) gScopes[j - 1] = gScopes[j];
        --gScopeCount;
        found = true;
        break;
      }
    }
  }
  if (!found) return -1;
  // Files of the scope still open are written out now and write straight
  // through from here on, so that nothing they lose goes unreported. The
  // table lock keeps them from being closed meanwhile.
  Held held(gTableLock);
  for (size_t fd = 0; fd < gTableSize; ++fd) {
    KeptFile* file = gTable[fd];
    if (file == nullptr || file->scope != scope) continue;
    Held fileHeld(file->lock);
    FlushAll(*file);
    StopWriter(*file);
    file->scope = nullptr;
  }
  return std::atomic_ref<int32_t>(scope->failed).load(std::memory_order_relaxed)
             ? FLT_ERR_FILE_WRITE
             : FLT_SUCCESS;
}

}  // extern "C"
