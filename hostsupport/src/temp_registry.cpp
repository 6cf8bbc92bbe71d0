#include "hostsupport/temp_registry.h"

#include <map>

namespace hostsupport {

namespace {

struct Registry {
  std::mutex lock;
  int next = 0;
  std::map<int, TempEntry> entries;  // by id, so in the order made
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

std::mutex& TempLock() { return TheRegistry().lock; }

int RecordTempLocked(int dirFd, const std::string& name) {
  Registry& registry = TheRegistry();
  try {
    registry.entries.emplace(registry.next, TempEntry{dirFd, name});
  } catch (...) {
    return -1;  // out of memory: the file goes unrecorded rather than leaks its descriptor
  }
  return registry.next++;
}

void ForgetTempLocked(int id) { TheRegistry().entries.erase(id); }

void ForgetTemp(int id) {
  if (id < 0) return;
  const std::lock_guard<std::mutex> held(TempLock());
  ForgetTempLocked(id);
}

void RemoveAllTempsLocked() {
  Registry& registry = TheRegistry();
  for (auto it = registry.entries.rbegin(); it != registry.entries.rend(); ++it) {
    RemoveTempEntry(it->second);
  }
  registry.entries.clear();
}

}  // namespace hostsupport
