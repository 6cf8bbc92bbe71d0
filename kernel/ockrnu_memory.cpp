// Memory files: a host's bytes served to a filter as a read-only file, and
// files that a filter writes into a growing buffer, each opened by a name the
// kernel makes (kernel_memory.h).
//
// The files are kept in a table by id under a lock taken only to serve,
// open, close and release; reads, writes and seeks find their handle without
// it, from slots that change only under that lock, as ockrnu_file_table.cpp finds its
// files by descriptor. A handle has its own position. A served file's bytes
// never change, so reads of it take no lock; a growing file has a lock of
// its own, which every transfer on one of its handles holds.

#include "ockrnu_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel_memory.h"
#include "ockrnu_names.h"
#include "ockrnu_os.h"

namespace ockrnu {

namespace {

// "\1ockrnu-memory-" and the id in hex (ockrnu_names.h).
constexpr char kPrefix[] = "\1ockrnu-memory-";
// A growing file's buffer starts at this size and doubles.
constexpr uint64_t kFirstCapacity = 64 * 1024;
// Positions and sizes stay within what both int64_t and size_t hold.
constexpr uint64_t kMaxBytes =
    static_cast<uint64_t>(INT64_MAX) < SIZE_MAX ? static_cast<uint64_t>(INT64_MAX) : SIZE_MAX;

struct MemoryFile {
  Lock lock;  // a growing file's bytes and size
  uint64_t id;
  bool growing;
  const uint8_t* served;  // a served file's bytes
  uint8_t* bytes;         // a growing file's buffer, from malloc
  uint64_t size;
  uint64_t capacity;
  // Under the table lock: the handles open on it, and whether the host has
  // released it. It is freed when both are done with.
  int32_t opens;
  bool released;
};

struct MemoryHandle {
  Lock lock;  // one call at a time on this handle
  MemoryFile* file;
  bool writable;
  int64_t position;
};

constexpr size_t kChunkSlots = 1024;
constexpr size_t kChunks = 64;
constexpr size_t kSlots = kChunkSlots * kChunks;
using Slot = std::atomic<MemoryHandle*>;

constinit Lock gLock;
constinit std::atomic<Slot*> gChunks[kChunks] = {};
size_t gNextSlot = 0;  // where the search for a free slot starts
MemoryFile** gFiles = nullptr;
size_t gFileCount = 0;
size_t gFileCapacity = 0;
uint64_t gLastId = 0;

MemoryHandle* FindHandle(int32_t handle) {
  if (!IsMemoryHandle(handle)) return nullptr;
  const auto slot = static_cast<size_t>(handle - kMemoryHandleBase);
  if (slot >= kSlots) return nullptr;
  Slot* chunk = gChunks[slot / kChunkSlots].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : chunk[slot % kChunkSlots].load(std::memory_order_acquire);
}

// A free slot, its chunk made if need be; with the lock held. False when
// every slot is taken or there is no memory.
bool FreeSlot(size_t* found) {
  for (size_t n = 0; n < kSlots; ++n) {
    const size_t slot = (gNextSlot + n) % kSlots;
    std::atomic<Slot*>& chunk = gChunks[slot / kChunkSlots];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
      void* memory = std::calloc(kChunkSlots, sizeof(Slot));
      if (memory == nullptr) return false;
      auto* slots = static_cast<Slot*>(memory);
      for (size_t i = 0; i < kChunkSlots; ++i) new (&slots[i]) Slot(nullptr);
      chunk.store(slots, std::memory_order_release);
    }
    if (chunk.load(std::memory_order_relaxed)[slot % kChunkSlots].load(std::memory_order_relaxed) ==
        nullptr) {
      *found = slot;
      gNextSlot = slot + 1;
      return true;
    }
  }
  return false;
}

Slot& SlotAt(size_t slot) {
  return gChunks[slot / kChunkSlots].load(std::memory_order_relaxed)[slot % kChunkSlots];
}

// The file's index in the table, or gFileCount; with the lock held.
size_t IndexOf(uint64_t id) {
  for (size_t i = 0; i < gFileCount; ++i) {
    if (gFiles[i]->id == id) return i;
  }
  return gFileCount;
}

void FreeFile(MemoryFile* file) {
  std::free(file->bytes);
  file->~MemoryFile();
  std::free(file);
}

int32_t Register(MemoryFile* file, OckrnuMemoryFile* record) {
  Held held(gLock);
  if (gFileCount == gFileCapacity) {
    const size_t capacity = gFileCapacity < 16 ? 16 : 2 * gFileCapacity;
    auto* grown = static_cast<MemoryFile**>(std::realloc(gFiles, capacity * sizeof(MemoryFile*)));
    if (grown == nullptr) return -1;
    gFiles = grown;
    gFileCapacity = capacity;
  }
  file->id = ++gLastId;
  gFiles[gFileCount++] = file;
  record->id = file->id;
  WriteServedName(kPrefix, file->id, record->name);
  return FLT_SUCCESS;
}

MemoryFile* NewFile() {
  void* memory = std::calloc(1, sizeof(MemoryFile));
  return memory == nullptr ? nullptr : new (memory) MemoryFile();
}

// Makes room for `end` bytes in a growing file; with its lock held.
bool Reserve(MemoryFile& f, uint64_t end) {
  if (end <= f.capacity) return true;
  uint64_t capacity = f.capacity < kFirstCapacity ? kFirstCapacity : f.capacity;
  while (capacity < end) capacity = capacity > kMaxBytes / 2 ? kMaxBytes : 2 * capacity;
  auto* grown = static_cast<uint8_t*>(std::realloc(f.bytes, static_cast<size_t>(capacity)));
  if (grown == nullptr) return false;
  f.bytes = grown;
  f.capacity = capacity;
  return true;
}

int32_t ReadAt(const uint8_t* data, uint64_t size, int64_t position, void* out, int32_t count) {
  const auto at = static_cast<uint64_t>(position);
  if (at >= size) return 0;
  const uint64_t left = size - at;
  const uint64_t n = left < static_cast<uint64_t>(count) ? left : static_cast<uint64_t>(count);
  std::memcpy(out, data + at, static_cast<size_t>(n));
  return static_cast<int32_t>(n);
}

}  // namespace

bool MemoryOpen(const FltPathChar* name, int32_t flags, int32_t* handle) {
  uint64_t id = 0;
  if (!ParseServedName(kPrefix, name, &id)) return false;
  *handle = -1;
  void* memory = std::calloc(1, sizeof(MemoryHandle));
  if (memory == nullptr) {
    errno = ENOMEM;
    return true;
  }
  auto* h = new (memory) MemoryHandle();
  h->writable = (flags & FLT_OPEN_READWRITE) != 0;
  Held held(gLock);
  const size_t index = IndexOf(id);
  size_t slot = 0;
  int error = 0;
  if (index == gFileCount) {
    error = ENOENT;
  } else if (h->writable && !gFiles[index]->growing) {
    error = EACCES;
  } else if (!FreeSlot(&slot)) {
    error = EMFILE;
  }
  if (error != 0) {
    h->~MemoryHandle();
    std::free(h);
    errno = error;
    return true;
  }
  MemoryFile* file = gFiles[index];
  h->file = file;
  ++file->opens;
  if (h->writable && (flags & FLT_OPEN_TRUNCATE)) {
    // No transfer runs on it now: the caller is opening it, and any other
    // handle's transfer holds the file's lock.
    Held fileHeld(file->lock);
    file->size = 0;
  }
  SlotAt(slot).store(h, std::memory_order_release);
  *handle = kMemoryHandleBase + static_cast<int32_t>(slot);
  return true;
}

int32_t MemoryClose(int32_t handle) {
  MemoryHandle* h = nullptr;
  MemoryFile* unused = nullptr;
  {
    Held held(gLock);
    h = FindHandle(handle);
    if (h == nullptr) return -1;
    SlotAt(static_cast<size_t>(handle - kMemoryHandleBase))
        .store(nullptr, std::memory_order_relaxed);
    MemoryFile* file = h->file;
    if (--file->opens == 0 && file->released) unused = file;
  }
  // Out of the table, nothing else reaches them.
  h->~MemoryHandle();
  std::free(h);
  if (unused != nullptr) FreeFile(unused);
  return 0;
}

int32_t MemoryRead(int32_t handle, void* buffer, int32_t count) {
  MemoryHandle* h = FindHandle(handle);
  if (h == nullptr) return -1;
  Held held(h->lock);
  MemoryFile& f = *h->file;
  int32_t n;
  if (f.growing) {
    Held fileHeld(f.lock);
    n = ReadAt(f.bytes, f.size, h->position, buffer, count);
  } else {
    n = ReadAt(f.served, f.size, h->position, buffer, count);
  }
  h->position += n;
  return n;
}

int32_t MemoryWrite(int32_t handle, const void* buffer, int32_t count) {
  MemoryHandle* h = FindHandle(handle);
  if (h == nullptr) return -1;
  Held held(h->lock);
  if (!h->writable) return errno = EBADF, -1;
  if (count == 0) return 0;
  MemoryFile& f = *h->file;
  const auto at = static_cast<uint64_t>(h->position);
  if (at > kMaxBytes - static_cast<uint64_t>(count)) return errno = EFBIG, -1;
  const uint64_t end = at + static_cast<uint64_t>(count);
  Held fileHeld(f.lock);
  if (!Reserve(f, end)) return errno = ENOMEM, -1;
  // A seek past the end leaves a gap that reads as zeros, as in a file.
  if (at > f.size) std::memset(f.bytes + f.size, 0, static_cast<size_t>(at - f.size));
  std::memcpy(f.bytes + at, buffer, static_cast<size_t>(count));
  if (end > f.size) f.size = end;
  h->position = static_cast<int64_t>(end);
  return count;
}

int64_t MemorySeek(int32_t handle, int64_t offset, int32_t origin) {
  MemoryHandle* h = FindHandle(handle);
  if (h == nullptr) return -1;
  Held held(h->lock);
  int64_t target = offset;
  if (origin == FLT_SEEK_CUR) {
    if ((offset > 0 && h->position > INT64_MAX - offset)) return errno = EINVAL, -1;
    target = h->position + offset;
  }
  if (target < 0) return errno = EINVAL, -1;
  h->position = target;
  return target;
}

}  // namespace ockrnu

using namespace ockrnu;

extern "C" {

OCKRNU_API int32_t OckrnuServeMemory(const void* data, uint64_t size, OckrnuMemoryFile* file) {
  if (file == nullptr || (data == nullptr && size > 0) || size > kMaxBytes) return -1;
  MemoryFile* f = NewFile();
  if (f == nullptr) return -1;
  f->served = static_cast<const uint8_t*>(data);
  f->size = size;
  if (Register(f, file) != FLT_SUCCESS) {
    FreeFile(f);
    return -1;
  }
  return FLT_SUCCESS;
}

OCKRNU_API int32_t OckrnuCreateMemoryFile(OckrnuMemoryFile* file) {
  if (file == nullptr) return -1;
  MemoryFile* f = NewFile();
  if (f == nullptr) return -1;
  f->growing = true;
  if (Register(f, file) != FLT_SUCCESS) {
    FreeFile(f);
    return -1;
  }
  return FLT_SUCCESS;
}

OCKRNU_API int32_t OckrnuReleaseMemoryFile(OckrnuMemoryFile* file, void** data, uint64_t* size) {
  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  if (file == nullptr) return -1;
  MemoryFile* unused = nullptr;
  bool handedOver = true;
  {
    Held held(gLock);
    const size_t index = IndexOf(file->id);
    if (index == gFileCount) return -1;
    MemoryFile* f = gFiles[index];
    gFiles[index] = gFiles[--gFileCount];
    f->released = true;
    if (f->opens == 0) {
      unused = f;
    } else if (data != nullptr && f->growing) {
      handedOver = false;  // the last close frees them
    }
  }
  if (unused != nullptr && data != nullptr && unused->growing) {
    // The bytes leave with their size; a buffer with room to spare is kept
    // as it is rather than copied smaller.
    *data = unused->bytes;
    if (size != nullptr) *size = unused->size;
    unused->bytes = nullptr;
  }
  if (unused != nullptr) FreeFile(unused);
  return handedOver ? FLT_SUCCESS : -1;
}

}  // extern "C"
