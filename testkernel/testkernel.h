// An in-memory stand-in for the host kernel. Linking this library instead of
// the real one gives the nine kernel operations of kernel.h a file model held
// in memory, a record of every call, injected faults and an allocation
// account, so tests and fuzzers can see exactly what a filter asked for.
//
// One TestKernel is installed at a time; the kernel operations abort when
// none is. The operations take a lock, but the accessors that return
// references (Calls, FileBytes) are meant for the test's own thread once the
// filter has returned.
#ifndef TESTKERNEL_TESTKERNEL_H
#define TESTKERNEL_TESTKERNEL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testkernel {

enum class Op { Open, Close, Read, Write, Seek, Alloc, Free, PrepareBitmap8, OnFilterLoad };

struct Call {
  Op op;
  std::string name{};   // Open: the file name (UTF-8)
  int32_t handle = -1;  // file ops: the handle (Open: the handle returned, -1 on failure)
  int32_t flags = 0;    // Open: open flags; Alloc: the allocation flag
  int32_t mode = 0;     // Open: permission mode
  // Seek: the offset asked; Read/Write: the position before the call (-1 for
  // a bad handle).
  int64_t offset = 0;
  int32_t origin = 0;  // Seek: origin
  int64_t count = 0;   // Read/Write: bytes asked; Alloc: size asked
  // Read/Write: bytes transferred or -1; Seek: new position or -1; Open: the
  // handle; Close, PrepareBitmap8, OnFilterLoad: the value returned.
  int64_t result = 0;
  // Alloc: pointer returned; Free: pointer freed; Read/Write: the buffer;
  // PrepareBitmap8: the BitmapDesc*; OnFilterLoad: the argument.
  const void* pointer = nullptr;
  int32_t line = 0;       // Alloc/Free: source line
  std::u16string path{};  // Alloc/Free: source path
};

struct Allocation {
  void* pointer;
  int32_t flag;
  uint32_t size;
  int32_t line;
  std::u16string path;
};

namespace detail {
struct KernelState;
}

class TestKernel {
 public:
  TestKernel();   // installs itself; aborts if another TestKernel is installed
  ~TestKernel();  // uninstalls and frees whatever is still allocated
  TestKernel(const TestKernel&) = delete;
  TestKernel& operator=(const TestKernel&) = delete;

  // In-memory files, keyed by name. Replacing or removing a file leaves
  // handles already open on it working on the old contents, as unlinking
  // does on POSIX.
  void AddFile(const std::string& name, std::vector<uint8_t> bytes);
  bool HasFile(const std::string& name) const;
  // Aborts if absent. For a file written in discard mode this holds only the
  // bytes stored before, with the discarded ranges zeroed; FileSize is the
  // file's true size.
  const std::vector<uint8_t>& FileBytes(const std::string& name) const;
  void RemoveFile(const std::string& name);
  uint64_t FileSize(const std::string& name) const;  // aborts if absent
  // Discard mode: writes grow files without storing the bytes, so a test can
  // write files far beyond memory. Discarded ranges read back as zeros.
  // Without it a stored file may grow to 1 GiB; a write beyond fails with -1
  // and an Errors() entry.
  void SetDiscardWrites(bool discard);

  // Calls, in order.
  const std::vector<Call>& Calls() const;
  void ClearCalls();
  void SetRecording(bool on);  // default on; fuzzers turn it off for speed
  std::vector<Call> CallsOf(Op op) const;

  // Injected faults. n counts calls of that op from 1, since construction or
  // the last ClearFaults(); several faults may be armed at once.
  // A failed Open returns -1; Read/Write return -1 without transferring; Seek
  // returns -1 without moving; Alloc returns null; Close returns -1 but the
  // handle is released all the same (as close(2) does); PrepareBitmap8 and
  // OnFilterLoad return 0. Free cannot fail, so a fault on it is ignored.
  void FailNth(Op op, int n);
  // Read/Write transfer at most `count` bytes and return that. Aborts for any
  // other op.
  void ShortNth(Op op, int n, int32_t count);
  void ClearFaults();
  int CallCount(Op op) const;  // not reset by ClearCalls; reset by ClearFaults
  // Cap on total live allocated bytes: an Alloc that would exceed it returns
  // null. 0 means no cap.
  void SetAllocationCap(uint64_t bytes);
  uint64_t PeakAllocatedBytes() const;
  uint64_t LiveAllocatedBytes() const;

  // Accounting.
  std::vector<Allocation> LiveAllocations() const;  // in allocation order
  int OpenHandles() const;                          // opened and not yet closed
  // Misuse seen: freeing an unknown or already freed pointer, a bad handle, a
  // negative count, a null buffer or path, a bad origin or access mode,
  // writing through a read-only handle.
  std::vector<std::string> Errors() const;

  // KernelOnFilterLoad returns this (default 1). KernelPrepareBitmap8 returns
  // 1 and does nothing else.
  void SetOnFilterLoadResult(int32_t r);

 private:
  std::unique_ptr<detail::KernelState> state_;
};

}  // namespace testkernel

#endif
