/*
 * Stands in for a host's kernel in tests: files live in memory, and allocation, handles and
 * failures are under the test's control. A TestKernel publishes its state through one global
 * pointer, and the extern "C" functions at the end find it there, so a TestKernel must exist
 * before any of them is called. Each of those functions takes the state's mutex, counts its
 * arrival, looks for a fault armed for that count, does its work and hands a Call to the record.
 * Misuse by the code under test is collected as error strings for the test to read, while a few
 * mistakes by the test itself abort the process.
 */
#include "testkernel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "hostsupport/utf16.h"
#include "kernel.h"

namespace testkernel {
namespace {

// Fresh blocks hold this so a filter that reads memory it never wrote sees
// garbage, not the zeros malloc often happens to give.
constexpr uint8_t kFreshByte = 0xA5;
// Freed blocks are overwritten so a use after free reads nonsense even
// without a sanitizer.
constexpr uint8_t kFreedByte = 0x5A;
// Every block is followed by guard bytes, checked when it is freed: a write
// past a block's end is an error even without a sanitizer.
constexpr uint32_t kGuardBytes = 64;
// Holds only while OnFilterLoad is the last Op and the values run up from 0: kOpCount sizes the
// array of counters that Op values index.
constexpr uint8_t kGuardByte = 0xC3;
// Beyond this a stored file is almost surely a test that forgot discard mode;
// failing clearly beats exhausting memory.
constexpr uint64_t kMaxStoredFileBytes = uint64_t{1} << 30;

constexpr size_t kOpCount = static_cast<size_t>(Op::OnFilterLoad) + 1;

// There is no default case, so a compiler can warn when a new Op has no name here.
const char* OpName(Op op) {
  switch (op) {
    case Op::Open:
      return "KernelOpen";
    case Op::Close:
      return "KernelClose";
    case Op::Read:
      return "KernelRead";
    case Op::Write:
      return "KernelWrite";
    case Op::Seek:
      return "KernelSeek";
    case Op::Alloc:
      return "KernelAlloc";
    case Op::Free:
      return "KernelFree";
    case Op::PrepareBitmap8:
      return "KernelPrepareBitmap8";
    case Op::OnFilterLoad:
      return "KernelOnFilterLoad";
  }
  return "?";
}

// Flushes before aborting because abort need not flush open streams, and the message would be
// lost.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "testkernel: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// A null path becomes an empty view, since building a view from a null pointer is undefined.
std::u16string_view PathView(const FltChar16* path) {
  return path ? std::u16string_view(path) : std::u16string_view();
}

// Files are keyed by UTF-8 name; only Windows, with UTF-16 names, pays for a
// conversion.
#if defined(_WIN32)
std::string NameOf(const FltPathChar* name) {
  // The cast below reads wchar_t units as char16_t, which makes sense only when both have the same
  // size.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return Utf16ToUtf8(reinterpret_cast<const char16_t*>(name));
}
#else
// The view borrows the caller's string. The file map compares with std::less<>, so a lookup by
// view builds no std::string.
std::string_view NameOf(const FltPathChar* name) { return name; }
#endif

// Shared by the name map and by open handles, so a file that is removed or replaced lives on until
// its last handle closes.
struct File {
  std::vector<uint8_t> bytes;  // never longer than size; the rest reads as zeros
  uint64_t size = 0;
};

struct Handle {
  std::shared_ptr<File> file;
  // May lie past the file's end, since a seek does not check the size. It stays between 0 and
  // INT64_MAX.
  uint64_t position = 0;
  bool readable = false;
  bool writable = false;
};

// What is remembered of a block from KernelAlloc until KernelFree. The size is the one asked for,
// without the guard bytes, so it also tells where the guard begins.
struct Live {
  int32_t flag;
  uint32_t size;
  int32_t line;
  const std::u16string* path;  // interned, so a hot Alloc copies no string
  // Rises with each block handed out. It restores allocation order, which the unordered map loses.
  uint64_t serial;
};

struct Fault {
  Op op;
  // Counts from 1, as Arrive raises the counter before it compares.
  int n;
  // A short fault moves at most count bytes and succeeds; any other makes the call report failure,
  // and count is then unused.
  bool isShort;
  int32_t count;
};

}  // namespace

namespace detail {

// The methods here take no lock: the caller must already hold mutex. It is not recursive, so code
// holding it must not call a TestKernel method that locks.
struct KernelState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<File>, std::less<>> files;
  std::unordered_map<int32_t, Handle> handles;
  int32_t nextHandle = 1;
  std::unordered_map<void*, Live> live;
  std::set<std::u16string, std::less<>> paths;
  uint64_t serial = 0;
  uint64_t liveBytes = 0;
  uint64_t peakBytes = 0;
  // A limit on liveBytes, where 0 means no limit.
  uint64_t cap = 0;
  std::vector<Call> calls;
  bool recording = true;
  bool discard = false;
  std::vector<Fault> faults;
  std::array<int, kOpCount> counts{};
  std::vector<std::string> errors;
  int32_t onLoadResult = 1;

  // Counts the call and returns the fault armed for it, if any.
  const Fault* Arrive(Op op) {
    // Counting comes before any check of the arguments, so calls that fail for other reasons also
    // use up a number. If two faults match, the one armed first wins. The pointer returned points
    // into faults and is good only while the lock is held.
    const int n = ++counts[static_cast<size_t>(op)];
    for (const Fault& f : faults) {
      if (f.op == op && f.n == n) return &f;
    }
    return nullptr;
  }

  // Returns the call's result, for the operation to hand back.
  int64_t Record(Call&& c) {
    // Read before the record is moved away; the result is returned whether or not recording is on.
    const int64_t result = c.result;
    if (recording) calls.push_back(std::move(c));
    return result;
  }

  void Error(Op op, const std::string& what) {
    errors.push_back(std::string(OpName(op)) + ": " + what);
  }

  Handle* FindHandle(Op op, int32_t h) {
    auto it = handles.find(h);
    if (it != handles.end()) return &it->second;
    Error(op, "bad handle " + std::to_string(h));
    return nullptr;
  }

  // What every read and write checks before moving bytes: fills the call's
  // record and returns the handle, or null (with the misuse recorded).
  Handle* BeginTransfer(Call& c, int32_t h, const void* buffer, int32_t count) {
    c.handle = h;
    c.count = count;
    c.pointer = buffer;
    // An offset of -1 in the record means the handle was bad; otherwise it is the position before
    // the transfer.
    c.offset = -1;
    c.result = -1;
    Handle* handle = FindHandle(c.op, h);
    if (!handle) return nullptr;
    c.offset = static_cast<int64_t>(handle->position);
    const bool reading = c.op == Op::Read;
    if (count < 0) {
      // A null buffer with a count of 0 passes, as no byte would be touched.
      Error(c.op, "negative count " + std::to_string(count));
    } else if (!buffer && count > 0) {
      Error(c.op, "null buffer");
    } else if (reading ? !handle->readable : !handle->writable) {
      Error(c.op, "handle " + std::to_string(h) + " is open for " +
                      (reading ? "writing" : "reading") + " only");
    } else {
      return handle;
    }
    return nullptr;
  }

  // The pointer stays valid for the life of the state: a std::set never moves its elements, and
  // nothing here erases from it.
  const std::u16string* Intern(std::u16string_view path) {
    auto it = paths.find(path);
    if (it == paths.end()) it = paths.emplace(path).first;
    return &*it;
  }
};

}  // namespace detail

namespace {

using detail::KernelState;

// The acquire load in Current pairs with the exchange in the constructor, so a thread that sees
// the pointer also sees the finished state.
std::atomic<KernelState*> g_current{nullptr};

// The reference is good only while the TestKernel lives, so no kernel call may still be running
// when it is destroyed.
KernelState& Current(Op op) {
  KernelState* s = g_current.load(std::memory_order_acquire);
  if (!s) Die(std::string(OpName(op)) + " called with no TestKernel installed");
  return *s;
}

const File& FindFile(const KernelState& s, const std::string& name) {
  auto it = s.files.find(name);
  if (it == s.files.end()) Die("no file named \"" + name + "\"");
  return *it->second;
}

int32_t NextHandle(KernelState& s) {
  // Handles are not reused while the counter lasts, so a stale one is caught.
  for (;;) {
    const int32_t h = s.nextHandle;
    // Wraps to 1, so a handle is never 0 or negative and cannot be taken for the -1 of a failed
    // open. After a wrap, the check below skips numbers still open.
    s.nextHandle = h == INT32_MAX ? 1 : h + 1;
    if (!s.handles.count(h)) return h;
  }
}

}  // namespace

TestKernel::TestKernel() : state_(std::make_unique<KernelState>()) {
  KernelState* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, state_.get())) {
    Die("a TestKernel is already installed; only one may exist at a time");
  }
}

// Frees the blocks the code under test leaked. Their guard bytes are not checked here, so a test
// that cares must look at the live allocations and errors first.
TestKernel::~TestKernel() {
  g_current.store(nullptr, std::memory_order_release);
  for (auto& [pointer, block] : state_->live) std::free(pointer);
}

void TestKernel::AddFile(const std::string& name, std::vector<uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  auto file = std::make_shared<File>();
  // The size is taken before the bytes are moved out. The new File replaces the map's entry only:
  // handles opened earlier keep reading the old one.
  file->size = bytes.size();
  file->bytes = std::move(bytes);
  state_->files[name] = std::move(file);
}

bool TestKernel::HasFile(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->files.count(name) != 0;
}

// The lock covers only the lookup. The reference points into the stored file, so use it before
// that file is written, replaced or removed. After discarded writes it can be shorter than
// FileSize reports.
const std::vector<uint8_t>& TestKernel::FileBytes(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return FindFile(*state_, name).bytes;
}

void TestKernel::RemoveFile(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->files.erase(name);
}

uint64_t TestKernel::FileSize(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return FindFile(*state_, name).size;
}

void TestKernel::SetDiscardWrites(bool discard) {
  std::lock_guard lock(state_->mutex);
  state_->discard = discard;
}

// This is the live list, not a copy: it grows with further kernel calls and takes no lock, so read
// it while none is running. CallsOf returns a copy.
const std::vector<Call>& TestKernel::Calls() const { return state_->calls; }

void TestKernel::ClearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

// Turning this off stops only the list of calls; counts, faults and errors go on as before.
void TestKernel::SetRecording(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->recording = on;
}

std::vector<Call> TestKernel::CallsOf(Op op) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Call> out;
  for (const Call& c : state_->calls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// n counts from construction or the last ClearFaults, not from this call. After two reads, n = 3
// fails the next read, while n = 2 never fires.
void TestKernel::FailNth(Op op, int n) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back({op, n, false, 0});
}

void TestKernel::ShortNth(Op op, int n, int32_t count) {
  if (op != Op::Read && op != Op::Write) {
    Die(std::string("ShortNth applies to Read and Write only, not ") + OpName(op));
  }
  // KernelRead and KernelWrite convert the limit to unsigned, where a negative one would become a
  // huge length.
  if (count < 0) Die("ShortNth needs a count of 0 or more");
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back({op, n, true, count});
}

void TestKernel::ClearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
  // Counts restart with the faults, so the next n armed is relative to this point.
  state_->counts.fill(0);
}

int TestKernel::CallCount(Op op) const {
  std::lock_guard lock(state_->mutex);
  return state_->counts[static_cast<size_t>(op)];
}

void TestKernel::SetAllocationCap(uint64_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->cap = bytes;
}

// Sums the sizes asked for; guard bytes are not included.
uint64_t TestKernel::PeakAllocatedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->peakBytes;
}

uint64_t TestKernel::LiveAllocatedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->liveBytes;
}

std::vector<Allocation> TestKernel::LiveAllocations() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::pair<uint64_t, Allocation>> sorted;
  for (const auto& [pointer, b] : state_->live) {
    sorted.push_back({b.serial, Allocation{pointer, b.flag, b.size, b.line, *b.path}});
  }
  // The map's order is arbitrary; sorting by serial lists the oldest block first, the same on
  // every run.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Allocation> out;
  for (auto& [serial, a] : sorted) out.push_back(std::move(a));
  return out;
}

int TestKernel::OpenHandles() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->handles.size());
}

std::vector<std::string> TestKernel::Errors() const {
  std::lock_guard lock(state_->mutex);
  return state_->errors;
}

void TestKernel::SetOnFilterLoadResult(int32_t r) {
  std::lock_guard lock(state_->mutex);
  state_->onLoadResult = r;
}

}  // namespace testkernel

using testkernel::Call;
using testkernel::Op;
using testkernel::detail::KernelState;

extern "C" {

int32_t KernelOpen(const FltPathChar* fileName, int32_t flags, int32_t mode) {
  KernelState& s = testkernel::Current(Op::Open);
  std::lock_guard lock(s.mutex);
  const auto fault = s.Arrive(Op::Open);
  Call c{Op::Open};
  c.flags = flags;
  c.mode = mode;
  c.result = -1;
  // The low two bits give the access: 0 reads, 1 writes, 2 does both, and 3 is refused below.
  const int32_t access = flags & 3;
  if (!fileName) {
    s.Record(std::move(c));
    return -1;
  }
  const auto name = testkernel::NameOf(fileName);
  if (s.recording) c.name = name;
  // Checked before the file is looked up, so an open that is made to fail creates and truncates
  // nothing.
  if (fault) {
    s.Record(std::move(c));
    return -1;
  }
  if (access == 3) {
    s.Error(Op::Open, "access mode 3 in flags " + std::to_string(flags));
    s.Record(std::move(c));
    return -1;
  }
  std::shared_ptr<testkernel::File> file;
  auto it = s.files.find(name);
  if (it != s.files.end()) {
    file = it->second;
  } else if (flags & FLT_OPEN_CREATE) {
    file = std::make_shared<testkernel::File>();
    s.files.emplace(name, file);
  } else {
    s.Record(std::move(c));
    return -1;
  }
  if (flags & FLT_OPEN_TRUNCATE) {
    // Other handles on this file share it and see it emptied. Their positions stay, so their reads
    // return 0 bytes until it grows again.
    file->bytes.clear();
    file->size = 0;
  }
  const int32_t h = testkernel::NextHandle(s);
  s.handles.emplace(h, testkernel::Handle{std::move(file), 0, access != 1, access != 0});
  c.handle = h;
  c.result = h;
  s.Record(std::move(c));
  return h;
}

int32_t KernelClose(int32_t handle) {
  KernelState& s = testkernel::Current(Op::Close);
  std::lock_guard lock(s.mutex);
  const auto fault = s.Arrive(Op::Close);
  Call c{Op::Close};
  c.handle = handle;
  c.result = -1;
  if (s.FindHandle(Op::Close, handle)) {
    // The handle is gone even when a fault makes the call report failure, so closing it again is a
    // bad handle.
    s.handles.erase(handle);
    c.result = fault ? -1 : 0;
  }
  return static_cast<int32_t>(s.Record(std::move(c)));
}

int32_t KernelRead(int32_t handle, void* buffer, int32_t count) {
  KernelState& s = testkernel::Current(Op::Read);
  std::lock_guard lock(s.mutex);
  const auto fault = s.Arrive(Op::Read);
  Call c{Op::Read};
  testkernel::Handle* h = s.BeginTransfer(c, handle, buffer, count);
  if (h && (!fault || fault->isShort)) {
    // Neither value can be negative: BeginTransfer refuses such a count and ShortNth such a limit.
    const int32_t limit = fault ? std::min(count, fault->count) : count;
    const testkernel::File& f = *h->file;
    const uint64_t pos = h->position;
    const uint64_t available = pos < f.size ? f.size - pos : 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(limit), available);
    auto* out = static_cast<uint8_t*>(buffer);
    // Bytes that discard mode did not keep read as zeros. With size 10, 4 bytes stored, position 2
    // and a count of 20, n is 8: 2 bytes are copied, 6 are zeros, and the position becomes 10.
    const uint64_t stored = pos < f.bytes.size() ? std::min<uint64_t>(n, f.bytes.size() - pos) : 0;
    if (stored) std::memcpy(out, f.bytes.data() + pos, stored);
    if (n > stored) std::memset(out + stored, 0, n - stored);
    h->position = pos + n;
    c.result = static_cast<int64_t>(n);
  }
  return static_cast<int32_t>(s.Record(std::move(c)));
}

int32_t KernelWrite(int32_t handle, const void* buffer, int32_t count) {
  KernelState& s = testkernel::Current(Op::Write);
  std::lock_guard lock(s.mutex);
  const auto fault = s.Arrive(Op::Write);
  Call c{Op::Write};
  testkernel::Handle* h = s.BeginTransfer(c, handle, buffer, count);
  if (h && (!fault || fault->isShort)) {
    const uint64_t n = static_cast<uint64_t>(fault ? std::min(count, fault->count) : count);
    testkernel::File& f = *h->file;
    const uint64_t pos = h->position;
    const uint64_t end = pos + n;  // pos is at most INT64_MAX, so this cannot wrap
    if (n == 0) {
      c.result = 0;  // like write(2), writing nothing does not extend the file
    } else if (end > static_cast<uint64_t>(INT64_MAX)) {
      // Past the largest position; the file system would refuse it too.
    } else if (s.discard) {
      // Stored bytes under a discarded write are zeroed, so the range reads back as zeros
      // throughout and not as stale data.
      if (pos < f.bytes.size()) {
        std::memset(f.bytes.data() + pos, 0, std::min<uint64_t>(n, f.bytes.size() - pos));
      }
      f.size = std::max(f.size, end);
      h->position = end;
      c.result = static_cast<int64_t>(n);
    } else if (end > testkernel::kMaxStoredFileBytes) {
      s.Error(Op::Write, "a stored file would pass 1 GiB (" + std::to_string(end) +
                             " bytes); use SetDiscardWrites for files this large");
    } else {
      // Fills any gap with zeros. With 3 bytes stored, writing 2 at position 5 makes 7, and bytes
      // 3 and 4 are zero.
      if (f.bytes.size() < end) f.bytes.resize(end, 0);
      std::memcpy(f.bytes.data() + pos, buffer, n);
      f.size = std::max(f.size, end);
      h->position = end;
      c.result = static_cast<int64_t>(n);
    }
  }
  return static_cast<int32_t>(s.Record(std::move(c)));
}

int64_t KernelSeek(int32_t handle, uint32_t offsetLow, int32_t offsetHigh, int32_t origin) {
  KernelState& s = testkernel::Current(Op::Seek);
  std::lock_guard lock(s.mutex);
  const auto fault = s.Arrive(Op::Seek);
  // The halves are joined as unsigned and then read as signed: low 0xFFFFFFF6 with high -1 is -10,
  // which moves a handle at 100 to 90 under FLT_SEEK_CUR.
  const int64_t offset = static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) | offsetLow);
  Call c{Op::Seek};
  c.handle = handle;
  c.offset = offset;
  c.origin = origin;
  c.result = -1;
  testkernel::Handle* h = s.FindHandle(Op::Seek, handle);
  if (!h) {
    // FindHandle has recorded the error.
  } else if (origin != FLT_SEEK_SET && origin != FLT_SEEK_CUR) {
    s.Error(Op::Seek, "bad origin " + std::to_string(origin));
  } else if (!fault) {
    const int64_t base = origin == FLT_SEEK_SET ? 0 : static_cast<int64_t>(h->position);
    int64_t target = 0;
    // A negative or unrepresentable position fails and leaves the handle where it was.
    if (!__builtin_add_overflow(base, offset, &target) && target >= 0) {
      h->position = static_cast<uint64_t>(target);
      c.result = target;
    }
  }
  return s.Record(std::move(c));
}

void* KernelAlloc(int32_t flag, uint32_t size, int32_t line, const FltChar16* path) {
  KernelState& s = testkernel::Current(Op::Alloc);
  std::lock_guard lock(s.mutex);
  const auto fault = s.Arrive(Op::Alloc);
  Call c{Op::Alloc};
  c.flags = flag;
  c.count = size;
  c.line = line;
  if (s.recording) c.path = testkernel::PathView(path);
  // Recorded as an error, but the allocation still goes ahead, with an empty path.
  if (!path) s.Error(Op::Alloc, "null path (line " + std::to_string(line) + ")");
  void* p = nullptr;
  // With a cap of 100 and 60 bytes live, 40 more succeed and 41 return null. Failing here adds no
  // error, as running out of memory is not misuse.
  if (!fault && (s.cap == 0 || s.liveBytes + size <= s.cap)) {
    // A distinct block even for size 0, as malloc(0) may not give one.
    p = std::malloc(uint64_t{size} + testkernel::kGuardBytes);
    if (p) {
      std::memset(p, testkernel::kFreshByte, size);
      std::memset(static_cast<uint8_t*>(p) + size, testkernel::kGuardByte, testkernel::kGuardBytes);
      s.live.emplace(
          p, testkernel::Live{flag, size, line, s.Intern(testkernel::PathView(path)), s.serial++});
      s.liveBytes += size;
      s.peakBytes = std::max(s.peakBytes, s.liveBytes);
    }
  }
  c.pointer = p;
  s.Record(std::move(c));
  return p;
}

void KernelFree(void* pointer, int32_t line, const FltChar16* path) {
  KernelState& s = testkernel::Current(Op::Free);
  std::lock_guard lock(s.mutex);
  s.Arrive(Op::Free);  // a free cannot fail; only counted
  Call c{Op::Free};
  c.pointer = pointer;
  c.line = line;
  if (s.recording) c.path = testkernel::PathView(path);
  if (!path) s.Error(Op::Free, "null path (line " + std::to_string(line) + ")");
  // Freeing null is allowed; it is counted and recorded like other calls.
  if (pointer) {
    auto it = s.live.find(pointer);
    if (it == s.live.end()) {
      std::ostringstream m;
      m << pointer << " was not allocated here or is already freed (line " << line << ", "
        << Utf16ToUtf8(testkernel::PathView(path)) << ")";
      // The unknown pointer is not passed to free, so the test goes on and can report the error.
      s.Error(Op::Free, m.str());
    } else {
      // Must run before the block is released. One error per block is enough, and it names the
      // line that allocated it, not the one freeing it.
      const uint8_t* guard = static_cast<const uint8_t*>(pointer) + it->second.size;
      for (uint32_t i = 0; i < testkernel::kGuardBytes; ++i) {
        if (guard[i] != testkernel::kGuardByte) {
          s.Error(Op::Free, "written past the end of a block of " +
                                std::to_string(it->second.size) + " bytes (line " +
                                std::to_string(it->second.line) + ")");
          break;
        }
      }
      std::memset(pointer, testkernel::kFreedByte, it->second.size);
      s.liveBytes -= it->second.size;
      // Comes after the last use of the entry's size, since erasing ends the entry's life.
      s.live.erase(it);
      std::free(pointer);
    }
  }
  s.Record(std::move(c));
}

// Only reports success (1) or failure (0); the bitmap is neither read nor changed.
int32_t KernelPrepareBitmap8(BitmapDesc* bitmap) {
  KernelState& s = testkernel::Current(Op::PrepareBitmap8);
  std::lock_guard lock(s.mutex);
  const auto fault = s.Arrive(Op::PrepareBitmap8);
  Call c{Op::PrepareBitmap8};
  c.pointer = bitmap;
  c.result = fault ? 0 : 1;
  if (!bitmap) {
    s.Error(Op::PrepareBitmap8, "null bitmap");
    c.result = 0;
  }
  return static_cast<int32_t>(s.Record(std::move(c)));
}

int32_t KernelOnFilterLoad(void* loadEntry) {
  KernelState& s = testkernel::Current(Op::OnFilterLoad);
  std::lock_guard lock(s.mutex);
  const auto fault = s.Arrive(Op::OnFilterLoad);
  Call c{Op::OnFilterLoad};
  c.pointer = loadEntry;
  // A fault takes precedence over the result the test has set, which is 1 unless changed.
  c.result = fault ? 0 : s.onLoadResult;
  return static_cast<int32_t>(s.Record(std::move(c)));
}

}  // extern "C"

#if defined(_WIN32) && defined(__GNUC__)
// Callers compiled against kernel.h call through the import pointers that a
// DLL's import library would supply; a static library must supply them.
#if defined(_M_IX86) || defined(__i386__)
#define TESTKERNEL_IMPORT(f)                                        \
  extern "C" decltype(&f) testkernel_imp_##f __asm__("__imp__" #f); \
  decltype(&f) testkernel_imp_##f = &f;
#else
// Here C symbols carry no leading underscore, unlike on 32-bit x86, so the import name has one
// fewer.
#define TESTKERNEL_IMPORT(f)                                       \
  extern "C" decltype(&f) testkernel_imp_##f __asm__("__imp_" #f); \
  decltype(&f) testkernel_imp_##f = &f;
#endif
// A kernel function added above needs a line here too, or callers that use its import pointer will
// not link.
TESTKERNEL_IMPORT(KernelOpen)
TESTKERNEL_IMPORT(KernelClose)
TESTKERNEL_IMPORT(KernelRead)
TESTKERNEL_IMPORT(KernelWrite)
TESTKERNEL_IMPORT(KernelSeek)
TESTKERNEL_IMPORT(KernelAlloc)
TESTKERNEL_IMPORT(KernelFree)
TESTKERNEL_IMPORT(KernelPrepareBitmap8)
TESTKERNEL_IMPORT(KernelOnFilterLoad)
#endif
