#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "hostsupport/platform.h"

namespace hostsupport {

NativePath ToNativePath(const std::string& utf8) { return utf8; }

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

size_t LastPathSeparator(const std::string& path) { return path.rfind('/'); }

std::string DirectoryOfPath(const std::string& path) {
  const size_t slash = LastPathSeparator(path);
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
               (static_cast<uint64_t>(now.tv_sec) << 20) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // splitmix64's finaliser spreads every input bit over the output.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i, x /= 62) out += kLetters[x % 62];
  return out;
}

bool HaveProcFd() {
  static const bool have = access("/proc/self/fd", X_OK) == 0;
  return have;
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t PageRounded(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

uint8_t* MapHugeBlock(size_t size, size_t headroom) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kHugePage || headroom > kHugePage || size > SIZE_MAX - 3 * kHugePage) return nullptr;
  // A huge page more than needed, then the ends given back, so that the
  // block starts on a huge page boundary with its headroom before it.
  const size_t room = PageRounded(headroom);
  const size_t length = PageRounded(size);
  const size_t span = room + length + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (first + room + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  const size_t head = static_cast<size_t>(start - room - first);
  if (head > 0) munmap(raw, head);
  if (span > head + room + length) {
    munmap(reinterpret_cast<void*>(start + length), span - head - room - length);
  }
  // Without transparent huge pages this fails and the block keeps small
  // pages, which is fine.
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(start);
#else
  (void)size;
  (void)headroom;
  return nullptr;
#endif
}

void UnmapHugeBlock(uint8_t* data, size_t size, size_t headroom) {
  if (data == nullptr) return;
  const size_t room = PageRounded(headroom);
  munmap(data - room, room + PageRounded(size));
}

}  // namespace hostsupport
