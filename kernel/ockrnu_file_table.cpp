// The table of files the kernel keeps, by descriptor, and the write scopes
// that hosts open (OckrnuBeginBufferedWrites, OckrnuEndBufferedWrites).

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "kernel.h"
#include "kernel_write_scope.h"
#include "ockrnu_files.h"
#include "ockrnu_os.h"

namespace ockrnu {
namespace {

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
// take 0.36 to 0.77 times as long as with the lookup under the lock (0.85 to
// 0.87 on four); one conversion alone takes as long either way. Descriptors past the last chunk are
// not kept: their files go straight to the system.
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

// The open scope's entry, or null; with the table lock held.
ScopeEntry* EntryOf(const OckrnuWriteScope* scope) {
  for (size_t i = 0; i < gScopeCount; ++i) {
    if (gScopes[i].scope == scope) return &gScopes[i];
  }
  return nullptr;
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

}  // namespace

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

// Called with a file's lock held, so it takes no table lock. The scope keeps
// the first failure's errno, for the host to say why.
void MarkFailed(OckrnuWriteScope* scope, int error) {
  int32_t none = 0;
  std::atomic_ref<int32_t>(scope->failed)
      .compare_exchange_strong(none, error > 0 ? error : EIO, std::memory_order_relaxed);
}

void FreeFile(KeptFile* file) {
  if (file == nullptr) return;
  StopWriter(*file);
  for (Window& w : file->windows) std::free(w.data);
  std::free(file->pending);
  file->~KeptFile();
  std::free(file);
}

KeptFile* RemoveForClose(int fd, OckrnuWriteScope** scope) {
  Held held(gTableLock);
  return TakeForClose(static_cast<size_t>(fd), scope);
}

void EndClose(OckrnuWriteScope* scope) {
  if (scope == nullptr) return;
  Held held(gTableLock);
  if (ScopeEntry* e = EntryOf(scope)) --e->closing;
  gTableChanged.WakeAll();
}

// Without memory for the entry the file simply goes straight to the system.
bool AddFile(int fd, bool writable, OckrnuWriteScope* scope) {
  void* memory = std::calloc(1, sizeof(KeptFile));
  if (memory == nullptr) return false;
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
      return false;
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
  return true;
}

}  // namespace ockrnu

using namespace ockrnu;

extern "C" {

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
