// The memory that conversions holding a whole image may take together. A
// conversion asks for its image's size before it allocates it and waits
// until that much is free, so that many large images at -j N run fewer at a
// time instead of all being killed for want of memory. An image larger than
// the whole budget runs alone; one larger than the system lets the process
// have without killing it (MemoryBeforeKill) is refused.
#ifndef SGITOOL_MEMORY_BUDGET_H
#define SGITOOL_MEMORY_BUDGET_H

#include <cstdint>
#include <string>

namespace sgitool {

// Holds `bytes` of the process's budget from construction to destruction.
class MemoryHold {
 public:
  MemoryHold() = default;
  ~MemoryHold() { Release(); }
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;

  // Waits for room for `bytes` (what this hold has is given back first).
  // False with the reason, holding nothing, when `bytes` exceed what the
  // process may have without being killed: no wait could make room.
  bool Take(uint64_t bytes, std::string* error);
  void Release();

 private:
  uint64_t bytes_ = 0;
};

}  // namespace sgitool

#endif
