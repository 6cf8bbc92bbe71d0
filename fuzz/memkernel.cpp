// A minimal in-memory kernel for the harnesses, used only while the shared
// test kernel target is not part of the tree. Files live in memory, handles
// index a table and every allocation is tracked against a cap.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness_kernel.h"
#include "kernel.h"

namespace {

// Refers to its file by name, so reads and writes look the bytes up each time. A closed entry
// stays in the table: its number is not reused before Reset, and later use of it is noticed.
struct Handle {
  std::string name;
  uint64_t position = 0;
  bool writable = false;
  bool open = false;
};

struct State {
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<Handle> handles;
  std::map<void*, size_t> allocations;
  // Sum of the sizes in allocations; whatever changes one must change the other.
  size_t liveBytes = 0;
  size_t cap = 0;
  std::vector<std::string> errors;
};

State& S() {
  static State* state = new State;  // never destroyed: used until exit
  return *state;
}

// Turns a handle number into its entry, or records an error and returns null. The pointer holds
// only until the next KernelOpen, which may grow the vector.
Handle* Lookup(int32_t handle, const char* what) {
  State& s = S();
  if (handle < 0 || static_cast<size_t>(handle) >= s.handles.size() || !s.handles[handle].open) {
    s.errors.push_back(std::string(what) + " on a handle that is not open");
    return nullptr;
  }
  return &s.handles[handle];
}

}  // namespace

namespace fuzzkernel {

void Reset(size_t allocationCap) {
  State& s = S();
  s.files.clear();
  s.handles.clear();
  // Blocks that the last input leaked are freed before clearing the map drops their addresses.
  for (auto& a : s.allocations) std::free(a.first);
  s.allocations.clear();
  s.liveBytes = 0;
  s.cap = allocationCap;
  s.errors.clear();
}

void AddFile(const char* name, const uint8_t* data, size_t size) {
  S().files[name].assign(data, data + size);
}

std::vector<uint8_t> FileBytes(const char* name) {
  auto it = S().files.find(name);
  return it == S().files.end() ? std::vector<uint8_t>{} : it->second;
}

std::string Problems() {
  State& s = S();
  std::string out;
  if (!s.allocations.empty()) out += std::to_string(s.allocations.size()) + " allocations live; ";
  size_t open = 0;
  for (const Handle& h : s.handles) open += h.open ? 1 : 0;
  if (open != 0) out += std::to_string(open) + " handles open; ";
  for (const std::string& e : s.errors) out += e + "; ";
  return out;
}

}  // namespace fuzzkernel

extern "C" {

int32_t KernelOpen(const FltPathChar* fileName, int32_t flags, int32_t mode) {
  State& s = S();
  (void)mode;
  if (fileName == nullptr) {
    s.errors.push_back("open without a name");
    return -1;
  }
  auto it = s.files.find(fileName);
  if (it == s.files.end()) {
    // A missing file is an ordinary failure and is not recorded, unlike a null name.
    if (!(flags & FLT_OPEN_CREATE)) return -1;
    it = s.files.emplace(fileName, std::vector<uint8_t>{}).first;
  }
  if (flags & FLT_OPEN_TRUNCATE) it->second.clear();
  s.handles.push_back(Handle{fileName, 0, (flags & FLT_OPEN_READWRITE) != 0, true});
  return static_cast<int32_t>(s.handles.size() - 1);
}

int32_t KernelClose(int32_t handle) {
  Handle* h = Lookup(handle, "close");
  if (!h) return -1;
  h->open = false;
  return 0;
}

int32_t KernelRead(int32_t handle, void* buffer, int32_t count) {
  Handle* h = Lookup(handle, "read");
  if (!h || count < 0 || (buffer == nullptr && count > 0)) return -1;
  const std::vector<uint8_t>& file = S().files[h->name];
  // A seek may have left the position past the end; returning here keeps the subtraction below
  // from wrapping. Reads may come up short: 10 bytes, position 8 and count 5 give 2.
  if (h->position >= file.size()) return 0;
  const uint64_t left = file.size() - h->position;
  const uint64_t n = left < static_cast<uint64_t>(count) ? left : static_cast<uint64_t>(count);
  if (n > 0) std::memcpy(buffer, file.data() + h->position, n);
  h->position += n;
  return static_cast<int32_t>(n);
}

int32_t KernelWrite(int32_t handle, const void* buffer, int32_t count) {
  Handle* h = Lookup(handle, "write");
  if (!h || count < 0 || (buffer == nullptr && count > 0)) return -1;
  if (!h->writable) {
    S().errors.push_back("write to a read-only handle");
    return -1;
  }
  std::vector<uint8_t>& file = S().files[h->name];
  const uint64_t end = h->position + static_cast<uint64_t>(count);
  // Writing past the end fills the gap with zeros: 4 bytes, position 10 and count 2 make 12, with
  // bytes 4 to 9 zero.
  if (end > file.size()) file.resize(end, 0);
  if (count > 0) std::memcpy(file.data() + h->position, buffer, static_cast<size_t>(count));
  h->position = end;
  return count;
}

int64_t KernelSeek(int32_t handle, uint32_t offsetLow, int32_t offsetHigh, int32_t origin) {
  Handle* h = Lookup(handle, "seek");
  if (!h) return -1;
  // Joins the two halves in unsigned arithmetic, then reads the result as signed: high -1 and low
  // 0xFFFFFFF0 give -16.
  const int64_t offset = static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) | offsetLow);
  int64_t base = 0;
  if (origin == FLT_SEEK_CUR) {
    base = static_cast<int64_t>(h->position);
  } else if (origin != FLT_SEEK_SET) {
    S().errors.push_back("seek with an unknown origin");
    return -1;
  }
  const int64_t target = base + offset;
  // A target past the end is accepted, one before the start is not; a refused seek leaves the
  // position as it was.
  if (target < 0) return -1;
  h->position = static_cast<uint64_t>(target);
  return target;
}

void* KernelAlloc(int32_t flag, uint32_t size, int32_t line, const FltChar16* path) {
  State& s = S();
  (void)line;
  (void)path;
  if (flag != FLT_ALLOC_PRIMARY && flag != FLT_ALLOC_SECONDARY) {
    s.errors.push_back("allocation with an unknown flag");
    return nullptr;
  }
  // Testing size against the cap first keeps cap - size from wrapping. With a 64 MiB cap and 60
  // MiB live, a request for 5 MiB is refused, as 60 > 59, without recording an error.
  if (size > s.cap || s.liveBytes > s.cap - size) return nullptr;
  // A request for zero bytes still gets a block of its own, so null only means failure.
  void* p = std::malloc(size > 0 ? size : 1);
  if (!p) return nullptr;
  s.allocations[p] = size;
  s.liveBytes += size;
  return p;
}

void KernelFree(void* pointer, int32_t line, const FltChar16* path) {
  State& s = S();
  (void)path;
  if (pointer == nullptr) return;
  auto it = s.allocations.find(pointer);
  // A second free or a foreign pointer is recorded for Problems and never reaches std::free.
  if (it == s.allocations.end()) {
    s.errors.push_back("free of an unknown pointer at line " + std::to_string(line));
    return;
  }
  s.liveBytes -= it->second;
  s.allocations.erase(it);
  std::free(pointer);
}

// Leaves the bitmap untouched; only a null pointer is refused.
int32_t KernelPrepareBitmap8(BitmapDesc* bitmap) {
  return bitmap ? FLT_SUCCESS : FLT_ERR_BAD_FORMAT;
}

int32_t KernelOnFilterLoad(void* loadEntry) { return loadEntry ? FLT_SUCCESS : FLT_ERR_BAD_FORMAT; }

}  // extern "C"
