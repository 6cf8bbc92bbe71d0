#include "temp_registry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace sgitool {

namespace {

enum SlotState : int {
  kFree,      // no path
  kFilling,   // its owner is writing the path
  kArmed,     // a file to remove on a signal
  kRemoving,  // a handler has taken it; the process is ending
};

struct Slot {
  std::atomic<int> state{kFree};
  char* path = nullptr;  // written while kFilling, read by whoever moves it from kArmed
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

// The one table of the process: signal handlers can reach nothing else.
Slot slots[kTempSlots];

// Which slot holds which path, for the owners only; handlers never look here.
std::mutex ownersLock;
std::map<std::string, int>& Owners() {
  static std::map<std::string, int> owners;
  return owners;
}

}  // namespace

bool RegisterTemp(const std::string& path) {
  char* copy = static_cast<char*>(malloc(path.size() + 1));
  if (copy == nullptr) return false;
  memcpy(copy, path.c_str(), path.size() + 1);
  std::lock_guard<std::mutex> held(ownersLock);
  for (int i = 0; i < kTempSlots; ++i) {
    Slot& slot = slots[i];
    int expected = kFree;
    if (slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
      slot.path = copy;
      slot.state.store(kArmed, std::memory_order_release);
      Owners()[path] = i;
      return true;
    }
  }
  free(copy);
  return false;
}

void UnregisterTemp(const std::string& path) {
  int index = -1;
  {
    std::lock_guard<std::mutex> held(ownersLock);
    auto found = Owners().find(path);
    if (found == Owners().end()) return;
    index = found->second;
    Owners().erase(found);
  }
  Slot& slot = slots[index];
  int expected = kArmed;
  if (slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
    free(slot.path);
    slot.path = nullptr;
    slot.state.store(kFree, std::memory_order_release);
    return;
  }
  // A handler has taken it: the process ends once the handler is done.
  for (;;) std::this_thread::yield();
}

void RemoveRegisteredTemps(void (*remove)(const char* path)) {
  for (Slot& slot : slots) {
    int expected = kArmed;
    if (slot.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire)) {
      remove(slot.path);
    }
  }
}

}  // namespace sgitool
