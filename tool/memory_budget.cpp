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
  uint64_t held = 0;
};

Budget& TheBudget() {
  static Budget budget;
  return budget;
}

}  // namespace

void MemoryHold::Take(uint64_t bytes) {
  Release();
  Budget& budget = TheBudget();
  std::unique_lock<std::mutex> held(budget.lock);
  // Alone, any size goes ahead: waiting could never make room.
  budget.freed.wait(held, [&] { return budget.held == 0 || budget.held + bytes <= budget.total; });
  budget.held += bytes;
  bytes_ = bytes;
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
