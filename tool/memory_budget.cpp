#include "memory_budget.h"

#include <condition_variable>
#include <mutex>

#include "platform.h"

namespace sgitool {

namespace {

struct Budget {
  std::mutex lock;
  std::condition_variable freed;
  uint64_t total = MemoryAllowance();
  uint64_t ceiling = MemoryBeforeKill();
  uint64_t held = 0;
};

Budget& TheBudget() {
  static Budget budget;
  return budget;
}

}  // namespace

bool MemoryHold::Take(uint64_t bytes, std::string* error) {
  Release();
  Budget& budget = TheBudget();
  if (bytes > budget.ceiling) {
    *error = "the image takes " + std::to_string((bytes + (1 << 20) - 1) >> 20) +
             " MiB held in memory, more than sgitool may use (" +
             std::to_string(budget.ceiling >> 20) + " MiB)";
    return false;
  }
  std::unique_lock<std::mutex> held(budget.lock);
  // Alone, an image within the ceiling goes ahead: waiting could never make
  // room, and past an address-space limit its allocation fails cleanly.
  budget.freed.wait(held, [&] { return budget.held == 0 || budget.held + bytes <= budget.total; });
  budget.held += bytes;
  bytes_ = bytes;
  return true;
}

void MemoryHold::Release() {
  if (bytes_ == 0) return;
  Budget& budget = TheBudget();
  {
    const std::lock_guard<std::mutex> held(budget.lock);
    budget.held -= bytes_;
  }
  bytes_ = 0;
  budget.freed.notify_all();
}

}  // namespace sgitool
