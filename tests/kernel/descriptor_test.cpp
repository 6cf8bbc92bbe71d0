// Tests of descriptors a host serves to filters: reads from the file's start
// whatever the host's offset, writes truncated as asked (buffered or not),
// the opens refused and why, the host's descriptor left open and usable, and
// many served descriptors used at once on many threads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kernel.h"
#include "kernel_descriptor.h"
#include "kernel_test_support.h"
#include "kernel_write_scope.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int32_t kSave = FLT_OPEN_READWRITE | FLT_OPEN_CREATE | FLT_OPEN_TRUNCATE;
constexpr int32_t kMode = FLT_MODE_READ | FLT_MODE_WRITE;

// --- The host's side: descriptors of the C runtime on both systems ---------

#if defined(_WIN32)
int OpenHost(const fs::path& path, int flags) {
  return _wopen(path.c_str(), flags | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int64_t HostSeek(int fd, int64_t offset) { return _lseeki64(fd, offset, SEEK_SET); }
int64_t HostTell(int fd) { return _lseeki64(fd, 0, SEEK_CUR); }
int HostRead(int fd, void* out, int count) { return _read(fd, out, static_cast<unsigned>(count)); }
int HostWrite(int fd, const void* in, int count) {
  return _write(fd, in, static_cast<unsigned>(count));
}
int HostClose(int fd) { return _close(fd); }
bool MakePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY) == 0; }
int Pid() { return _getpid(); }
#else
int OpenHost(const fs::path& path, int flags) {
  return open(path.c_str(), flags | O_CLOEXEC, 0644);
}
int64_t HostSeek(int fd, int64_t offset) { return lseek(fd, offset, SEEK_SET); }
int64_t HostTell(int fd) { return lseek(fd, 0, SEEK_CUR); }
int HostRead(int fd, void* out, int count) {
  return static_cast<int>(read(fd, out, static_cast<size_t>(count)));
}
int HostWrite(int fd, const void* in, int count) {
  return static_cast<int>(write(fd, in, static_cast<size_t>(count)));
}
int HostClose(int fd) { return close(fd); }
bool MakePipe(int fds[2]) { return pipe(fds) == 0; }
int Pid() { return getpid(); }
#endif

using kerneltest::Pattern;
using kerneltest::Seek;

class KernelServedDescriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    dir_ = fs::temp_directory_path() /
           ("ockrnu-fd-test-" + std::to_string(Pid()) + "-" + std::to_string(serial++));
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  static std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// The host's descriptor still reads its file from the start, and its offset
// is back where it was (left alone on POSIX; the host puts it back on
// Windows, where positional transfers move it).
void ExpectHostDescriptorUsable(int fd, const std::vector<uint8_t>& start) {
  const int64_t offset = HostTell(fd);
  ASSERT_GE(offset, 0) << "the host's descriptor was closed";
  ASSERT_EQ(HostSeek(fd, 0), 0);
  std::vector<uint8_t> got(start.size());
  ASSERT_EQ(HostRead(fd, got.data(), static_cast<int>(got.size())), static_cast<int>(start.size()));
  EXPECT_EQ(got, start);
  HostSeek(fd, offset);
}

TEST_F(KernelServedDescriptor, ReadFromTheStartWhateverTheHostsOffset) {
  // Larger than one of the read cache's windows, so that reads far apart
  // fill different ones.
  const std::vector<uint8_t> bytes = Pattern(3 << 20, 1);
  WriteFile(Path("in"), bytes);
  const int fd = OpenHost(Path("in"), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(HostSeek(fd, 12345), 12345);
  OckrnuServedDescriptor served{};
  ASSERT_EQ(OckrnuServeDescriptor(fd, &served), FLT_SUCCESS);

  const int32_t a = KernelOpen(served.name, FLT_OPEN_READONLY, FLT_MODE_READ);
  const int32_t b = KernelOpen(served.name, FLT_OPEN_READONLY, FLT_MODE_READ);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, fd);
  EXPECT_NE(a, b);
  // Where each read starts (-1: where the last one ended), how much it asks
  // for, and what it gets. `b` is read between, at other places, to show
  // that the two handles' positions are their own.
  struct Case {
    int64_t at;
    int32_t asked;
    int32_t got;
  };
  const int64_t size = static_cast<int64_t>(bytes.size());
  int64_t position = 0;
  int64_t otherPosition = 0;
  for (const Case c : {Case{-1, 512, 512}, Case{-1, 100, 100}, Case{2 << 20, 70000, 70000},
                       Case{100, 10, 10}, Case{size - 5, 100, 5}, Case{size + 9, 10, 0},
                       Case{1 << 20, 1 << 20, 1 << 20}, Case{0, 0, 0}}) {
    SCOPED_TRACE("at " + std::to_string(c.at) + ", " + std::to_string(c.asked) + " bytes");
    if (c.at >= 0) {
      ASSERT_EQ(Seek(a, c.at, FLT_SEEK_SET), c.at);
      position = c.at;
    }
    std::vector<uint8_t> out(static_cast<size_t>(c.asked));
    ASSERT_EQ(KernelRead(a, out.data(), c.asked), c.got);
    if (c.got > 0) {
      EXPECT_EQ(std::memcmp(out.data(), bytes.data() + position, static_cast<size_t>(c.got)), 0);
    }
    position += c.got;
    EXPECT_EQ(Seek(a, 0, FLT_SEEK_CUR), position);

    uint8_t other[3] = {};
    ASSERT_EQ(KernelRead(b, other, 3), 3);
    EXPECT_EQ(std::memcmp(other, bytes.data() + otherPosition, 3), 0);
    otherPosition += 3;
  }
  // A handle opened for reading refuses writes, as a file opened by name.
  EXPECT_EQ(KernelWrite(a, "x", 1), -1);
  EXPECT_EQ(KernelClose(a), 0);
  EXPECT_EQ(KernelClose(b), 0);
  EXPECT_EQ(OckrnuReleaseDescriptor(&served), FLT_SUCCESS);
#if !defined(_WIN32)
  EXPECT_EQ(HostTell(fd), 12345);
#endif
  ExpectHostDescriptorUsable(fd, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64));
  EXPECT_EQ(HostClose(fd), 0);
}

TEST_F(KernelServedDescriptor, WritesFromTheStartTruncatedAsAsked) {
  const std::vector<uint8_t> old = Pattern(50000, 2);
  const std::vector<uint8_t> fresh = Pattern(300000, 3);
  // How the filter opens the file, whether in a buffered-write scope, and
  // what the file holds after it writes `fresh` at 0 and 7 bytes at 400000.
  struct Case {
    const char* what;
    int32_t flags;
    bool buffered;
  };
  for (const Case c : {Case{"truncated", kSave, false}, Case{"truncated, buffered", kSave, true},
                       Case{"not truncated", FLT_OPEN_READWRITE, false},
                       Case{"not truncated, buffered", FLT_OPEN_READWRITE, true}}) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("out"), old);
    const int fd = OpenHost(Path("out"), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(HostSeek(fd, 777), 777);
    OckrnuServedDescriptor served{};
    ASSERT_EQ(OckrnuServeDescriptor(fd, &served), FLT_SUCCESS);
    OckrnuWriteScope scope{};
    if (c.buffered) {
      ASSERT_EQ(OckrnuBeginBufferedWrites(&scope), FLT_SUCCESS);
    }
    const int32_t h = KernelOpen(served.name, c.flags, kMode);
    ASSERT_GE(h, 0);
    if (c.flags & FLT_OPEN_TRUNCATE) {
      EXPECT_EQ(fs::file_size(Path("out")), 0u) << "emptied when opened";
    }
    // Small pieces one after another, as a saver writes them.
    for (size_t at = 0; at < fresh.size(); at += 1000) {
      ASSERT_EQ(KernelWrite(h, fresh.data() + at, 1000), 1000);
    }
    ASSERT_EQ(Seek(h, 400000, FLT_SEEK_SET), 400000);
    ASSERT_EQ(KernelWrite(h, "trailer", 7), 7);
    // Read back through the same handle: what was written is there.
    ASSERT_EQ(Seek(h, 1000, FLT_SEEK_SET), 1000);
    uint8_t back[16] = {};
    ASSERT_EQ(KernelRead(h, back, 16), 16);
    EXPECT_EQ(std::memcmp(back, fresh.data() + 1000, 16), 0);
    EXPECT_EQ(KernelClose(h), 0);
    if (c.buffered) {
      EXPECT_EQ(OckrnuEndBufferedWrites(&scope), FLT_SUCCESS);
    }
    EXPECT_EQ(OckrnuReleaseDescriptor(&served), FLT_SUCCESS);

    // The fresh bytes, zeros to 400000 (the old bytes were shorter), then
    // the trailer.
    std::vector<uint8_t> expected = fresh;
    expected.resize(400000, 0);
    expected.insert(expected.end(), {'t', 'r', 'a', 'i', 'l', 'e', 'r'});
    EXPECT_EQ(ReadFile(Path("out")), expected);
#if !defined(_WIN32)
    EXPECT_EQ(HostTell(fd), 777);
#endif
    ExpectHostDescriptorUsable(fd, std::vector<uint8_t>(fresh.begin(), fresh.begin() + 32));
    EXPECT_EQ(HostClose(fd), 0);
  }

  // Without truncation, bytes past what is written stay.
  WriteFile(Path("keep"), old);
  const int fd = OpenHost(Path("keep"), O_RDWR);
  ASSERT_GE(fd, 0);
  OckrnuServedDescriptor served{};
  ASSERT_EQ(OckrnuServeDescriptor(fd, &served), FLT_SUCCESS);
  const int32_t h = KernelOpen(served.name, FLT_OPEN_READWRITE, kMode);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KernelWrite(h, "new", 3), 3);
  EXPECT_EQ(KernelClose(h), 0);
  EXPECT_EQ(OckrnuReleaseDescriptor(&served), FLT_SUCCESS);
  EXPECT_EQ(HostClose(fd), 0);
  std::vector<uint8_t> expected = old;
  std::memcpy(expected.data(), "new", 3);
  EXPECT_EQ(ReadFile(Path("keep")), expected);
}

TEST_F(KernelServedDescriptor, OpensRefusedWithTheReason) {
  const std::vector<uint8_t> bytes = Pattern(4096, 4);
  WriteFile(Path("file"), bytes);
  int pipeFds[2] = {-1, -1};
  ASSERT_TRUE(MakePipe(pipeFds));
  // The host's descriptor, how the filter opens the name, and the errno.
  struct Case {
    const char* what;
    std::function<int()> host;
    int32_t flags;
    int error;
  };
  const std::vector<Case> cases = {
    {"read-only descriptor opened for writing", [&] { return OpenHost(Path("file"), O_RDONLY); },
     kSave, EBADF},
#if !defined(_WIN32)
    // Every write would go to the end, wherever the filter seeks.
    {"appending descriptor opened for writing",
     [&] { return OpenHost(Path("file"), O_RDWR | O_APPEND); }, kSave, EBADF},
#endif
    {"pipe opened for reading", [&] { return pipeFds[0]; }, FLT_OPEN_READONLY, ESPIPE},
    {"pipe opened for writing", [&] { return pipeFds[1]; }, kSave, ESPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = c.host();
    ASSERT_GE(fd, 0);
    OckrnuServedDescriptor served{};
    ASSERT_EQ(OckrnuServeDescriptor(fd, &served), FLT_SUCCESS);
    errno = 0;
    EXPECT_EQ(KernelOpen(served.name, c.flags, kMode), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(OckrnuReleaseDescriptor(&served), FLT_SUCCESS);
    if (fd != pipeFds[0] && fd != pipeFds[1]) {
      ExpectHostDescriptorUsable(fd, bytes);
      EXPECT_EQ(HostClose(fd), 0);
    }
  }
  // The pipe still carries bytes: neither end was closed or read.
  ASSERT_EQ(HostWrite(pipeFds[1], "ok", 2), 2);
  char got[2] = {};
  ASSERT_EQ(HostRead(pipeFds[0], got, 2), 2);
  EXPECT_EQ(std::memcmp(got, "ok", 2), 0);
  HostClose(pipeFds[0]);
  HostClose(pipeFds[1]);
  EXPECT_EQ(ReadFile(Path("file")), bytes) << "a refused open changed the file";
}

TEST_F(KernelServedDescriptor, ReleasedNamesOpenNothingAndOpenHandlesKeepWorking) {
  const std::vector<uint8_t> bytes = Pattern(10000, 5);
  WriteFile(Path("file"), bytes);
  const int fd = OpenHost(Path("file"), O_RDONLY);
  ASSERT_GE(fd, 0);
  OckrnuServedDescriptor served{};
  ASSERT_EQ(OckrnuServeDescriptor(fd, &served), FLT_SUCCESS);
  const int32_t h = KernelOpen(served.name, FLT_OPEN_READONLY, FLT_MODE_READ);
  ASSERT_GE(h, 0);
  EXPECT_EQ(OckrnuReleaseDescriptor(&served), FLT_SUCCESS);
  EXPECT_EQ(OckrnuReleaseDescriptor(&served), -1) << "released twice";
  errno = 0;
  EXPECT_EQ(KernelOpen(served.name, FLT_OPEN_READONLY, FLT_MODE_READ), -1);
  EXPECT_EQ(errno, ENOENT);
  // The host may close its descriptor once the name is released: the
  // filter's handle is its own.
  EXPECT_EQ(HostClose(fd), 0);
  ASSERT_EQ(Seek(h, 9000, FLT_SEEK_SET), 9000);
  uint8_t out[2000] = {};
  ASSERT_EQ(KernelRead(h, out, 2000), 1000);
  EXPECT_EQ(std::memcmp(out, bytes.data() + 9000, 1000), 0);
  EXPECT_EQ(KernelClose(h), 0);

  // Names of the served form that were never given out, and bad arguments.
  FltPathChar never[OCKRNU_DESCRIPTOR_NAME_CHARS] = {};
  const char text[] = "\1ockrnu-fd-fffffffffff";
  for (size_t i = 0; i < sizeof text; ++i) never[i] = static_cast<FltPathChar>(text[i]);
  errno = 0;
  EXPECT_EQ(KernelOpen(never, FLT_OPEN_READONLY, FLT_MODE_READ), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OckrnuServeDescriptor(-1, &served), -1);
  EXPECT_EQ(OckrnuServeDescriptor(0, nullptr), -1);
  EXPECT_EQ(OckrnuReleaseDescriptor(nullptr), -1);
}

// Threads serve, open, read, write and release at once: some share one
// host descriptor for reading, each under names of its own, the others write
// their own files, buffered.
TEST_F(KernelServedDescriptor, ManyThreadsAtOnce) {
  const std::vector<uint8_t> bytes = Pattern(1 << 20, 6);
  WriteFile(Path("shared"), bytes);
  const int shared = OpenHost(Path("shared"), O_RDONLY);
  ASSERT_GE(shared, 0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool reader = t % 2 == 0;
      const std::vector<uint8_t> mine = Pattern(100000 + 1000 * static_cast<size_t>(t), 10 + t);
      const fs::path path = Path("out" + std::to_string(t));
      for (int round = 0; round < kRounds; ++round) {
        const int fd = reader ? shared : OpenHost(path, O_RDWR | O_CREAT);
        OckrnuServedDescriptor served{};
        if (fd < 0 || OckrnuServeDescriptor(fd, &served) != FLT_SUCCESS) {
          ++failures;
          return;
        }
        bool ok;
        if (reader) {
          const int32_t h = KernelOpen(served.name, FLT_OPEN_READONLY, FLT_MODE_READ);
          const int64_t at = (static_cast<int64_t>(t) * 65537 + round * 4099) % (1 << 19);
          std::vector<uint8_t> out(4096);
          ok = h >= 0 && Seek(h, at, FLT_SEEK_SET) == at &&
               KernelRead(h, out.data(), 4096) == 4096 &&
               std::memcmp(out.data(), bytes.data() + at, 4096) == 0 && KernelClose(h) == 0;
        } else {
          OckrnuWriteScope scope{};
          ok = OckrnuBeginBufferedWrites(&scope) == FLT_SUCCESS;
          const int32_t h = KernelOpen(served.name, kSave, kMode);
          for (size_t at = 0; ok && h >= 0 && at < mine.size(); at += 500) {
            const auto n = static_cast<int32_t>(std::min<size_t>(500, mine.size() - at));
            ok = KernelWrite(h, mine.data() + at, n) == n;
          }
          ok = ok && h >= 0 && KernelClose(h) == 0;
          ok = OckrnuEndBufferedWrites(&scope) == FLT_SUCCESS && ok;
          ok = ok && ReadFile(path) == mine;
        }
        if (OckrnuReleaseDescriptor(&served) != FLT_SUCCESS) ok = false;
        if (!reader) HostClose(fd);
        if (!ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ExpectHostDescriptorUsable(shared, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
  EXPECT_EQ(HostClose(shared), 0);
}

}  // namespace
