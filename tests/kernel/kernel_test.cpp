// Tests of the Ockrnu kernel through its C boundary: the open-flag and
// permission translation, seeking, whole transfers over files, pipes and
// interrupted calls, allocation, and concurrent use.

#include "kernel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kernel_test_support.h"
#include "kernel_write_scope.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "file_size_limit.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int32_t kRW = FLT_OPEN_READWRITE;
constexpr int32_t kCreate = FLT_OPEN_CREATE;
constexpr int32_t kTrunc = FLT_OPEN_TRUNCATE;

#if !defined(_WIN32)
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}
#endif

// The descriptor's position, 64-bit on both systems.
int64_t Tell(int fd) {
#if defined(_WIN32)
  return _lseeki64(fd, 0, SEEK_CUR);
#else
  return static_cast<int64_t>(lseek(fd, 0, SEEK_CUR));
#endif
}

using kerneltest::Pattern;

// Each test gets its own directory under the system temp dir.
class KernelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    // No mkdtemp: a name of our own, taken when create_directory says it is new.
    static int serial = 0;
    const fs::path base = fs::temp_directory_path();
    for (int i = 0; i < 100 && dir_.empty(); ++i) {
      const fs::path candidate =
          base / ("ockrnu-test-" + std::to_string(_getpid()) + "-" + std::to_string(serial++));
      if (fs::create_directory(candidate)) dir_ = candidate;
    }
    ASSERT_FALSE(dir_.empty());
#else
    std::string tmpl = (fs::temp_directory_path() / "ockrnu-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
#endif
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // c_str() gives the kernel's own name type (UTF-16 on Windows).
  fs::path Path(const std::string& name) const { return dir_ / name; }
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.is_open());
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  fs::path dir_;
};

// --- Open: flags and permission bits -------------------------------------

struct OpenCase {
  const char* what;
  std::optional<std::string> existing;  // file content before the open, or none
  int32_t flags;
  int32_t mode;
  bool opens;
  // When the open succeeds:
  bool writable;
  std::optional<mode_t> createdPerms;  // before the umask
  uintmax_t sizeAfter;
};

const OpenCase kOpenCases[] = {
    // what, existing content, flags, mode, opens, writable, created perms, size after
    {"read-only, missing", std::nullopt, FLT_OPEN_READONLY, 0, false, false, std::nullopt, 0},
    {"read-only, existing", "abc", FLT_OPEN_READONLY, 0, true, false, std::nullopt, 3},
    {"read-write, missing", std::nullopt, kRW, FLT_MODE_WRITE, false, false, std::nullopt, 0},
    {"read-write, existing keeps content", "abc", kRW, 0, true, true, std::nullopt, 3},
    {"create with write bit: owner may read and write", std::nullopt, kRW | kCreate, FLT_MODE_WRITE,
     true, true, 0666, 0},
    {"create with read and write bits", std::nullopt, kRW | kCreate, FLT_MODE_READ | FLT_MODE_WRITE,
     true, true, 0666, 0},
    {"create with read bit only: read-only file", std::nullopt, kRW | kCreate, FLT_MODE_READ, true,
     true, 0444, 0},
    {"create on existing leaves content", "abcdef", kRW | kCreate, FLT_MODE_WRITE, true, true,
     std::nullopt, 6},
    {"truncate empties", "abcdef", kRW | kTrunc, 0, true, true, std::nullopt, 0},
    {"create and truncate empties", "abcdef", kRW | kCreate | kTrunc, FLT_MODE_WRITE, true, true,
     std::nullopt, 0},
    {"write-only bit refused", "abc", 0x0001, 0, false, false, std::nullopt, 0},
    {"append bit refused", "abc", kRW | 0x0008, 0, false, false, std::nullopt, 0},
    {"exclusive bit refused", std::nullopt, kRW | kCreate | 0x0400, FLT_MODE_WRITE, false, false,
     std::nullopt, 0},
    {"binary bit refused", "abc", 0x8000, 0, false, false, std::nullopt, 0},
    {"unknown mode bit refused on create", std::nullopt, kRW | kCreate, FLT_MODE_WRITE | 0x0040,
     false, false, std::nullopt, 0},
};

TEST_F(KernelFileTest, OpenTranslatesFlagsAndPermissions) {
#if !defined(_WIN32)
  const mode_t mask = CurrentUmask();
#endif
  int index = 0;
  for (const OpenCase& c : kOpenCases) {
    SCOPED_TRACE(c.what);
    const std::string name = "open-" + std::to_string(index++);
    const fs::path path = Path(name);
    if (c.existing) WriteFile(name, {c.existing->begin(), c.existing->end()});

    const int32_t h = KernelOpen(path.c_str(), c.flags, c.mode);
    if (!c.opens) {
      EXPECT_EQ(h, -1);
      // A refused open must not have created the file as a side effect.
      EXPECT_EQ(fs::exists(path), c.existing.has_value());
      if (h >= 0) KernelClose(h);
      continue;
    }
    ASSERT_GE(h, 0);
#if defined(_WIN32)
    DWORD handleFlags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(h)), &handleFlags));
    EXPECT_EQ(handleFlags & HANDLE_FLAG_INHERIT, 0u) << "handle leaks into child processes";
#else
    EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC) << "handle leaks into child processes";
#endif

    struct stat st {};
    ASSERT_EQ(fstat(h, &st), 0);
    EXPECT_EQ(static_cast<uintmax_t>(st.st_size), c.sizeAfter);
    if (c.createdPerms) {
#if defined(_WIN32)
      // Windows keeps one read-only attribute instead of permission bits.
      EXPECT_EQ((st.st_mode & _S_IWRITE) != 0, (*c.createdPerms & 0200) != 0);
#else
      EXPECT_EQ(st.st_mode & 0777, *c.createdPerms & ~mask);
#endif
    }

    const uint8_t byte = 'x';
    EXPECT_EQ(KernelWrite(h, &byte, 1), c.writable ? 1 : -1);
    EXPECT_EQ(KernelClose(h), 0);
  }
}

// Names reach the file system unchanged: UTF-8 on POSIX, UTF-16 on Windows.
TEST_F(KernelFileTest, NamesOutsideAsciiOpenTheSameFile) {
  const fs::path created = dir_ / fs::path(u8"gr\u00fc\u00dfe-\u65e5\u672c-\U0001F5BC.sgi");
  const auto content = Pattern(64, 9);
  int32_t h = KernelOpen(created.c_str(), kRW | kCreate | kTrunc, FLT_MODE_WRITE);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KernelWrite(h, content.data(), 64), 64);
  EXPECT_EQ(KernelClose(h), 0);
  // The directory holds exactly that name, and the bytes are the ones written.
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  ASSERT_EQ(names, std::vector<fs::path>{created.filename()});
  std::ifstream in(created, std::ios::binary);
  const std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back, content);

  h = KernelOpen(created.c_str(), FLT_OPEN_READONLY, 0);
  ASSERT_GE(h, 0);
  std::vector<uint8_t> read(64);
  EXPECT_EQ(KernelRead(h, read.data(), 64), 64);
  EXPECT_EQ(read, content);
  EXPECT_EQ(KernelClose(h), 0);
}

// --- Bad arguments --------------------------------------------------------

TEST_F(KernelFileTest, BadArgumentsAreRefused) {
  WriteFile("f", Pattern(16, 1));
  const int32_t h = KernelOpen(Path("f").c_str(), FLT_OPEN_READWRITE, 0);
  ASSERT_GE(h, 0);
  uint8_t buf[16];

  struct Case {
    const char* what;
    std::function<int64_t()> call;
    int64_t expected;
  };
  const Case cases[] = {
      {"open with null name", [] { return KernelOpen(nullptr, FLT_OPEN_READONLY, 0); }, -1},
      {"read negative count", [&] { return KernelRead(h, buf, -1); }, -1},
      {"read null buffer", [&] { return KernelRead(h, nullptr, 4); }, -1},
      {"read nothing into null", [&] { return KernelRead(h, nullptr, 0); }, 0},
      {"write negative count", [&] { return KernelWrite(h, buf, -5); }, -1},
      {"write null buffer", [&] { return KernelWrite(h, nullptr, 4); }, -1},
      {"read from negative handle", [&] { return KernelRead(-1, buf, 4); }, -1},
      {"seek origin 2", [&] { return KernelSeek(h, 0, 0, 2); }, -1},
      {"seek origin -1", [&] { return KernelSeek(h, 0, 0, -1); }, -1},
      {"seek before start", [&] { return KernelSeek(h, 0xFFFFFFFFu, -1, FLT_SEEK_SET); }, -1},
      {"close negative handle", [] { return KernelClose(-1); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  // None of the refused calls moved the position.
  EXPECT_EQ(KernelSeek(h, 0, 0, FLT_SEEK_CUR), 0);
  EXPECT_EQ(KernelClose(h), 0);
}

// --- Seek -------------------------------------------------------------------

TEST_F(KernelFileTest, SeekFromStartAndCurrent) {
  const auto content = Pattern(200, 2);
  WriteFile("f", content);
  const int32_t h = KernelOpen(Path("f").c_str(), FLT_OPEN_READONLY, 0);
  ASSERT_GE(h, 0);

  // Each step seeks, then reads one byte (which moves the position by one).
  struct Step {
    uint32_t low;
    int32_t high;
    int32_t origin;
    int64_t position;
  };
  const Step steps[] = {
      {10, 0, FLT_SEEK_SET, 10},          {5, 0, FLT_SEEK_CUR, 16},
      {0, 0, FLT_SEEK_CUR, 17},           {0xFFFFFFF6u, -1, FLT_SEEK_CUR, 8},  // -10
      {199, 0, FLT_SEEK_SET, 199},        {0, 0, FLT_SEEK_SET, 0},
      {0xFFFFFFFFu, -1, FLT_SEEK_CUR, 0},  // -1
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "seek " << s.high << ":" << s.low << " origin " << s.origin);
    ASSERT_EQ(KernelSeek(h, s.low, s.high, s.origin), s.position);
    uint8_t b = 0;
    ASSERT_EQ(KernelRead(h, &b, 1), 1);
    EXPECT_EQ(b, content[static_cast<size_t>(s.position)]);
  }
  EXPECT_EQ(KernelClose(h), 0);
}

TEST_F(KernelFileTest, SeekUsesBothHalvesOfTheOffset) {
  const int32_t h = KernelOpen(Path("sparse").c_str(), kRW | kCreate, FLT_MODE_WRITE);
  ASSERT_GE(h, 0);

  // The low half's top bit is not a sign; the high half carries whole 4 GiB.
  struct Case {
    uint32_t low;
    int32_t high;
    int64_t position;
    uint8_t marker;
  };
  const Case cases[] = {
      {0x80000005u, 0, 0x80000005LL, 'a'},
      {0x00000010u, 1, 0x100000010LL, 'b'},
      {0xFFFFFFF0u, 1, 0x1FFFFFFF0LL, 'c'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    const int64_t at = KernelSeek(h, c.low, c.high, FLT_SEEK_SET);
    if (at == -1 && errno == EFBIG) GTEST_SKIP() << "file system refuses files past 4 GiB";
    ASSERT_EQ(at, c.position);
#if defined(_WIN32)
    // Files are not sparse on Windows: a marker would make the system write
    // gigabytes of zeros below it. The position alone is checked.
    EXPECT_EQ(Tell(h), c.position);
#else
    ASSERT_EQ(KernelWrite(h, &c.marker, 1), 1);
    EXPECT_EQ(Tell(h), c.position + 1);
#endif
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    ASSERT_EQ(KernelSeek(h, 0, 0, FLT_SEEK_SET), 0);
    ASSERT_EQ(KernelSeek(h, c.low, c.high, FLT_SEEK_CUR), c.position);
#if defined(_WIN32)
    EXPECT_EQ(Tell(h), c.position);
#else
    uint8_t b = 0;
    ASSERT_EQ(KernelRead(h, &b, 1), 1);
    EXPECT_EQ(b, c.marker);
#endif
  }
  // A 64-bit step backwards from the current position.
  ASSERT_EQ(KernelSeek(h, 0xFFFFFFF0u, 1, FLT_SEEK_SET), 0x1FFFFFFF0LL);
  EXPECT_EQ(KernelSeek(h, 0xFFFFFFF0u, -2, FLT_SEEK_CUR), 0x1FFFFFFF0LL - 0x100000010LL);
  EXPECT_EQ(KernelClose(h), 0);
}

// --- Whole transfers --------------------------------------------------------

TEST_F(KernelFileTest, ReadIsShortOnlyAtEndOfFile) {
  const auto content = Pattern(1000, 3);
  WriteFile("f", content);
  const int32_t h = KernelOpen(Path("f").c_str(), FLT_OPEN_READONLY, 0);
  ASSERT_GE(h, 0);
  std::vector<uint8_t> buf(600);
  ASSERT_EQ(KernelRead(h, buf.data(), 600), 600);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin()));
  ASSERT_EQ(KernelRead(h, buf.data(), 600), 400);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 400, content.begin() + 600));
  EXPECT_EQ(KernelRead(h, buf.data(), 600), 0);
  // Past the end is also end of file, not an error.
  ASSERT_EQ(KernelSeek(h, 5000, 0, FLT_SEEK_SET), 5000);
  EXPECT_EQ(KernelRead(h, buf.data(), 10), 0);
  EXPECT_EQ(KernelClose(h), 0);
}

TEST_F(KernelFileTest, LargeBuffersTransferWhole) {
  constexpr int32_t kSize = 48 << 20;
  const auto content = Pattern(kSize, 4);
  const int32_t h = KernelOpen(Path("big").c_str(), kRW | kCreate | kTrunc, FLT_MODE_WRITE);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KernelWrite(h, content.data(), kSize), kSize);
  ASSERT_EQ(KernelSeek(h, 0, 0, FLT_SEEK_SET), 0);
  std::vector<uint8_t> back(kSize + 100);
  ASSERT_EQ(KernelRead(h, back.data(), kSize + 100), kSize);
  EXPECT_EQ(0, std::memcmp(back.data(), content.data(), kSize));
  EXPECT_EQ(KernelClose(h), 0);
  EXPECT_EQ(fs::file_size(Path("big")), static_cast<uintmax_t>(kSize));
}

// --- Read-only files: reads at scattered offsets -----------------------------

// A reader's pattern of seeks and reads, checked byte for byte against the
// file: forward and backward streams through several planes at once (the way
// a planar image is read, often bottom row last), reads that straddle the
// places where a read-ahead would stop, reads past the end, and long reads.
TEST_F(KernelFileTest, ReadOnlyFilesGiveTheirBytesInAnyPattern) {
  constexpr int64_t kSize = (3 << 20) + 4321;  // not a multiple of any block
  const auto content = Pattern(kSize, 9);
  WriteFile("f", content);
  struct Read {
    int64_t at;
    int32_t count;
  };
  std::vector<std::pair<std::string, std::vector<Read>>> patterns;
  {
    // Four planes of 4096-byte rows, each read from its last row down.
    std::vector<Read> planar;
    constexpr int64_t kPlane = 700 * 1000;
    for (int64_t y = 169; y >= 0; --y)
      for (int64_t c = 0; c < 4; ++c) planar.push_back({512 + c * kPlane + y * 4096, 4096});
    patterns.emplace_back("planes read bottom row last", planar);
    std::vector<Read> forward;
    for (int64_t at = 0; at < kSize; at += 3001) forward.push_back({at, 3001});
    patterns.emplace_back("forward in odd steps to the end", forward);
    std::vector<Read> backward;
    for (int64_t at = kSize - 999; at > 0; at -= 999) backward.push_back({at, 999});
    patterns.emplace_back("backward from the end", backward);
    std::vector<Read> scattered;
    uint32_t x = 77;
    for (int i = 0; i < 3000; ++i) {
      x = x * 1103515245u + 12345u;
      const int32_t count = static_cast<int32_t>((x >> 8) % 70000);  // some past any window
      x = x * 1103515245u + 12345u;
      scattered.push_back({static_cast<int64_t>((x >> 4) % (kSize + 5000)), count});
    }
    patterns.emplace_back("scattered, sizes 0 to 70000, some past the end", scattered);
    std::vector<Read> edges;
    for (int32_t count : {1, 4095, 4096, 4097, 65535, 65536, 65537, 131072, 200000})
      for (int64_t at : {int64_t{0}, int64_t{131071}, int64_t{131072}, kSize - count, kSize - 1,
                         kSize, kSize + 1})
        if (at >= 0) edges.push_back({at, count});
    patterns.emplace_back("sizes and offsets at block edges and the end", edges);
  }
  for (const auto& [what, reads] : patterns) {
    SCOPED_TRACE(what);
    const int32_t h = KernelOpen(Path("f").c_str(), FLT_OPEN_READONLY, 0);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> buf;
    for (const Read& r : reads) {
      SCOPED_TRACE(testing::Message() << r.count << " bytes at " << r.at);
      ASSERT_EQ(KernelSeek(h, static_cast<uint32_t>(r.at), static_cast<int32_t>(r.at >> 32),
                           FLT_SEEK_SET),
                r.at);
      buf.assign(static_cast<size_t>(r.count), 0);
      const int64_t expected = std::clamp<int64_t>(kSize - r.at, 0, r.count);
      ASSERT_EQ(KernelRead(h, buf.data(), r.count), expected);
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + expected, content.begin() + r.at));
      // The position moved by what was read.
      ASSERT_EQ(KernelSeek(h, 0, 0, FLT_SEEK_CUR), r.at + expected);
    }
    EXPECT_EQ(KernelClose(h), 0);
  }
}

#if defined(__linux__)
// Bytes this process has read from files so far, as Linux counts them, or -1.
int64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// The file bytes the system copies for a pattern of small reads stay close to
// what the reads need: a read-ahead that follows one place at a time would
// read the same blocks over and over when a loader alternates between places.
TEST_F(KernelFileTest, ReadOnlyFilesReadEachPartOfTheFileAboutOnce) {
  if (BytesReadByProcess() < 0) GTEST_SKIP() << "no /proc/self/io";
  constexpr int64_t kSize = 16 << 20;
  WriteFile("f", Pattern(kSize, 50));
  struct Read {
    int64_t at;
    int32_t count;
  };
  struct Case {
    std::string what;
    std::vector<Read> reads;
    int64_t limit;  // bytes the system may copy
  };
  std::vector<Case> cases;
  {
    // Four planes of 4096-byte rows, a row of each in turn, last row first.
    Case planar{"planes, last row first", {}, kSize + (1 << 20)};
    for (int64_t y = 1023; y >= 0; --y)
      for (int64_t c = 0; c < 4; ++c) planar.reads.push_back({c * (4 << 20) + y * 4096, 4096});
    cases.push_back(planar);
    // Channel rows stored together, rows from last to first: forwards within
    // a row, backwards from row to row.
    Case grouped{"rows of four channel rows, last row first", {}, kSize + (1 << 20)};
    for (int64_t y = 1364; y >= 0; --y)
      for (int64_t c = 0; c < 4; ++c) grouped.reads.push_back({y * 12288 + c * 3072, 3072});
    cases.push_back(grouped);
    // Reads far apart: each may bring in a few pages, not a block.
    Case scattered{"reads 1 MiB apart", {}, 0};
    for (int64_t i = 0; i < 16; ++i) scattered.reads.push_back({i * (1 << 20) + 1000, 3000});
    scattered.limit = 16 * (3000 + 2 * 4096);
    cases.push_back(scattered);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t h = KernelOpen(Path("f").c_str(), FLT_OPEN_READONLY, 0);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> buf(65536);
    const int64_t before = BytesReadByProcess();
    for (const Read& r : c.reads) {
      ASSERT_EQ(KernelSeek(h, static_cast<uint32_t>(r.at), 0, FLT_SEEK_SET), r.at);
      ASSERT_EQ(KernelRead(h, buf.data(), r.count), r.count);
    }
    const int64_t copied = BytesReadByProcess() - before;
    EXPECT_LE(copied, c.limit);
    EXPECT_EQ(KernelClose(h), 0);
  }
}
#endif

TEST_F(KernelFileTest, ReadOnlyHandlesKeepTheirOwnPositionsAndRefuseWrites) {
  const auto content = Pattern(10000, 10);
  WriteFile("f", content);
  const int32_t a = KernelOpen(Path("f").c_str(), FLT_OPEN_READONLY, 0);
  const int32_t b = KernelOpen(Path("f").c_str(), FLT_OPEN_READONLY, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  uint8_t x[100], y[100];
  ASSERT_EQ(KernelSeek(a, 5000, 0, FLT_SEEK_SET), 5000);
  ASSERT_EQ(KernelRead(a, x, 100), 100);
  ASSERT_EQ(KernelRead(b, y, 100), 100);
  EXPECT_EQ(0, std::memcmp(x, content.data() + 5000, 100));
  EXPECT_EQ(0, std::memcmp(y, content.data(), 100));
  EXPECT_EQ(KernelSeek(a, 0, 0, FLT_SEEK_CUR), 5100);
  EXPECT_EQ(KernelSeek(b, 0, 0, FLT_SEEK_CUR), 100);

  // Refused calls leave the position where it was.
  EXPECT_EQ(KernelWrite(a, x, 10), -1);
  EXPECT_EQ(KernelSeek(a, 0xFFFFFFFFu, -1, FLT_SEEK_SET), -1);
  EXPECT_EQ(KernelSeek(a, 0xFFFFEC13u, -1, FLT_SEEK_CUR), -1);  // -5101
  EXPECT_EQ(KernelSeek(a, 0, 0, FLT_SEEK_CUR), 5100);
  EXPECT_EQ(KernelClose(a), 0);
  EXPECT_EQ(KernelClose(b), 0);
  EXPECT_EQ(fs::file_size(Path("f")), 10000u);
}

// A descriptor number comes back for the next file opened: nothing read from
// the first file may be given out as the second's.
TEST_F(KernelFileTest, ReopenedDescriptorsReadTheNewFile) {
  const char* const names[] = {"first", "second", "third"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(names[round]);
    const auto content = Pattern(20000, 20 + round);
    WriteFile(names[round], content);
    const int32_t h = KernelOpen(Path(names[round]).c_str(), FLT_OPEN_READONLY, 0);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> buf(20000);
    ASSERT_EQ(KernelSeek(h, 1000, 0, FLT_SEEK_SET), 1000);
    ASSERT_EQ(KernelRead(h, buf.data(), 3000), 3000);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 3000, content.begin() + 1000));
    EXPECT_EQ(KernelClose(h), 0);
  }
  // The same name, rewritten between two opens, reads as rewritten.
  WriteFile("same", Pattern(5000, 30));
  int32_t h = KernelOpen(Path("same").c_str(), FLT_OPEN_READONLY, 0);
  ASSERT_GE(h, 0);
  uint8_t buf[100];
  ASSERT_EQ(KernelRead(h, buf, 100), 100);
  EXPECT_EQ(KernelClose(h), 0);
  const auto rewritten = Pattern(5000, 31);
  WriteFile("same", rewritten);
  h = KernelOpen(Path("same").c_str(), FLT_OPEN_READONLY, 0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KernelRead(h, buf, 100), 100);
  EXPECT_EQ(0, std::memcmp(buf, rewritten.data(), 100));
  EXPECT_EQ(KernelClose(h), 0);
}

#if !defined(_WIN32)
// A named pipe has no offsets to read at; it is read as a stream.
TEST_F(KernelFileTest, NamedPipesOpenedReadOnlyReadAsStreams) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const auto content = Pattern(50000, 40);
  std::thread writer([&] {
    const int fd = open(Path("fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    for (size_t off = 0; off < content.size(); off += 1000) {
      if (write(fd, content.data() + off, 1000) != 1000) break;
    }
    close(fd);
  });
  const int32_t h = KernelOpen(Path("fifo").c_str(), FLT_OPEN_READONLY, 0);
  ASSERT_GE(h, 0);
  std::vector<uint8_t> buf(content.size());
  int32_t got = 0;
  for (int32_t n; got < 50000 && (n = KernelRead(h, buf.data() + got, 700)) > 0;) got += n;
  writer.join();
  EXPECT_EQ(got, 50000);
  EXPECT_EQ(buf, content);
  EXPECT_EQ(KernelSeek(h, 0, 0, FLT_SEEK_SET), -1);
  EXPECT_EQ(KernelClose(h), 0);
}
#endif

// --- Buffered writes -----------------------------------------------------------

// One step of a script run on a writable handle.
struct Step {
  enum Kind { kWrite, kSeekSet, kSeekCur, kRead } kind;
  int64_t amount;  // bytes to write or read, or the seek's offset
};

struct WriteScript {
  const char* what;
  size_t existing;  // bytes in the file before it is opened (kept: no truncation)
  std::vector<Step> steps;
};

std::vector<WriteScript> WriteScripts() {
  std::vector<WriteScript> scripts;
  // The kernel's buffer holds 1 MiB.
  WriteScript rows{"short rows one after another, past the buffer", 0, {}};
  for (int i = 0; i < 7000; ++i) rows.steps.push_back({Step::kWrite, 333});
  scripts.push_back(rows);
  scripts.push_back({"long and short writes mixed",
                     0,
                     {{Step::kWrite, 10},
                      {Step::kWrite, 1100000},
                      {Step::kWrite, 7},
                      {Step::kWrite, 1048576},
                      {Step::kWrite, 1048575},
                      {Step::kWrite, 1}}});
  WriteScript backwards{"rows placed backwards by seeks", 0, {}};
  for (int row = 99; row >= 0; --row) {
    backwards.steps.push_back({Step::kSeekSet, 512 + row * 700});
    backwards.steps.push_back({Step::kWrite, 700});
  }
  scripts.push_back(backwards);
  WriteScript tables{"an area reserved, rows behind it, then the area filled", 0, {}};
  tables.steps = {{Step::kWrite, 512}, {Step::kSeekCur, 799}, {Step::kWrite, 1}};
  for (int i = 0; i < 300; ++i) {
    tables.steps.push_back({Step::kSeekCur, 0});
    tables.steps.push_back({Step::kWrite, 40 + i % 97});
  }
  tables.steps.insert(tables.steps.end(),
                      {{Step::kSeekSet, 512}, {Step::kWrite, 400}, {Step::kWrite, 400}});
  scripts.push_back(tables);
  scripts.push_back(
      {"a hole past the end, then the start",
       0,
       {{Step::kSeekSet, 100000}, {Step::kWrite, 10}, {Step::kSeekSet, 0}, {Step::kWrite, 5}}});
  scripts.push_back({"reads between writes see what was written",
                     0,
                     {{Step::kWrite, 1000},
                      {Step::kSeekSet, 500},
                      {Step::kRead, 300},
                      {Step::kWrite, 200},
                      {Step::kSeekSet, 0},
                      {Step::kRead, 2000},
                      {Step::kWrite, 50}}});
  WriteScript behind{"reads while full buffers are still being written", 0, {}};
  for (int i = 0; i < 4000; ++i) behind.steps.push_back({Step::kWrite, 700});
  behind.steps.insert(behind.steps.end(), {{Step::kSeekSet, 1000},
                                           {Step::kRead, 5000},
                                           {Step::kWrite, 10},
                                           {Step::kSeekSet, 2799000},
                                           {Step::kRead, 2000}});
  scripts.push_back(behind);
  scripts.push_back({"a write inside bytes not yet written out",
                     0,
                     {{Step::kWrite, 1000},
                      {Step::kSeekSet, 200},
                      {Step::kWrite, 100},
                      {Step::kSeekCur, 0},
                      {Step::kSeekSet, 1000},
                      {Step::kWrite, 100}}});
  scripts.push_back({"an existing file written over from its start",
                     5000,
                     {{Step::kWrite, 1200}, {Step::kWrite, 1300}, {Step::kSeekCur, 0}}});
  return scripts;
}

// Runs the script; returns every call's result and the bytes read.
std::vector<int64_t> RunScript(int32_t h, const WriteScript& script) {
  std::vector<int64_t> results;
  uint32_t seed = 500;
  for (const Step& step : script.steps) {
    switch (step.kind) {
      case Step::kWrite: {
        const auto bytes = Pattern(static_cast<size_t>(step.amount), seed++);
        results.push_back(KernelWrite(h, bytes.data(), static_cast<int32_t>(bytes.size())));
        break;
      }
      case Step::kSeekSet:
      case Step::kSeekCur:
        results.push_back(KernelSeek(h, static_cast<uint32_t>(step.amount), 0,
                                     step.kind == Step::kSeekSet ? FLT_SEEK_SET : FLT_SEEK_CUR));
        break;
      case Step::kRead: {
        std::vector<uint8_t> buffer(static_cast<size_t>(step.amount));
        const int32_t n = KernelRead(h, buffer.data(), static_cast<int32_t>(buffer.size()));
        results.push_back(n);
        for (int32_t i = 0; i < n; ++i) results.push_back(buffer[static_cast<size_t>(i)]);
        break;
      }
    }
  }
  return results;
}

std::vector<uint8_t> FileBytes(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::vector<uint8_t> bytes(ec ? 0 : static_cast<size_t>(size));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Whatever the pattern, a file written in a scope ends up as one written
// straight through, every call answers the same, and the scope's end writes
// out a file that is still open.
TEST_F(KernelFileTest, BufferedWritesLeaveTheFileAsDirectWritesDo) {
  for (const WriteScript& script : WriteScripts()) {
    SCOPED_TRACE(script.what);
    std::vector<uint8_t> contents[2];
    std::vector<int64_t> results[2];
    for (int buffered = 0; buffered < 2; ++buffered) {
      const std::string name = buffered ? "buffered" : "direct";
      WriteFile(name, Pattern(script.existing, 77));
      OckrnuWriteScope scope{};
      if (buffered) {
        ASSERT_EQ(OckrnuBeginBufferedWrites(&scope), FLT_SUCCESS);
      }
      const int32_t h = KernelOpen(Path(name).c_str(), kRW | kCreate, FLT_MODE_WRITE);
      ASSERT_GE(h, 0);
      results[buffered] = RunScript(h, script);
      if (buffered) {
        EXPECT_EQ(OckrnuEndBufferedWrites(&scope), FLT_SUCCESS);
      }
      contents[buffered] = FileBytes(Path(name));  // before the close
      EXPECT_EQ(KernelClose(h), 0);
      EXPECT_EQ(FileBytes(Path(name)), contents[buffered]);
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(contents[1], contents[0]);
  }
}

TEST(KernelWriteScopeTest, ScopesMustBeGivenAndOpen) {
  EXPECT_EQ(OckrnuBeginBufferedWrites(nullptr), -1);
  EXPECT_EQ(OckrnuEndBufferedWrites(nullptr), -1);
  OckrnuWriteScope outer{}, inner{}, never{};
  EXPECT_EQ(OckrnuEndBufferedWrites(&never), -1);
  ASSERT_EQ(OckrnuBeginBufferedWrites(&outer), FLT_SUCCESS);
  ASSERT_EQ(OckrnuBeginBufferedWrites(&inner), FLT_SUCCESS);
  EXPECT_EQ(OckrnuEndBufferedWrites(&inner), FLT_SUCCESS);
  EXPECT_EQ(OckrnuEndBufferedWrites(&inner), -1);
  EXPECT_EQ(OckrnuEndBufferedWrites(&outer), FLT_SUCCESS);
}

#if !defined(_WIN32)
// A write that fails after its call has returned fails every later write on
// the file and reaches the host through the scope's end, wherever it is
// found; files outside a scope fail at once.
TEST_F(KernelFileTest, BufferedWriteFailuresReachTheScopeEnd) {
  constexpr rlim_t kLimit = 100000;
  enum class Where { kInScope, kBeforeScope, kOtherThread };
  const struct {
    const char* what;
    Where where;
    // Pieces of 1000 bytes. A write finds an earlier failure for certain only
    // once the buffer has filled twice: the first full one is written while
    // the next fills.
    int32_t pieces;
    bool closeInScope;
    // Expected:
    bool everyWriteSucceeds;
    int32_t close;
    int32_t end;
  } cases[] = {
      {"within the limit", Where::kInScope, 90, true, true, 0, FLT_SUCCESS},
      {"found by a later write", Where::kInScope, 2500, true, false, -1, FLT_ERR_FILE_WRITE},
      {"found by the close", Where::kInScope, 150, true, true, -1, FLT_ERR_FILE_WRITE},
      {"found by the scope's end", Where::kInScope, 150, false, true, -1, FLT_ERR_FILE_WRITE},
      {"opened before the scope", Where::kBeforeScope, 150, true, false, 0, FLT_SUCCESS},
      {"opened on another thread", Where::kOtherThread, 150, true, false, 0, FLT_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = Path("limited");
    fs::remove(path);
    const auto piece = Pattern(1000, 9);
    testsupport::FileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    const auto open = [&] { return KernelOpen(path.c_str(), kRW | kCreate, FLT_MODE_WRITE); };
    int32_t h = -1;
    if (c.where == Where::kBeforeScope) h = open();
    OckrnuWriteScope scope{};
    ASSERT_EQ(OckrnuBeginBufferedWrites(&scope), FLT_SUCCESS);
    if (c.where == Where::kInScope) h = open();
    if (c.where == Where::kOtherThread) std::thread([&] { h = open(); }).join();
    ASSERT_GE(h, 0);
    int32_t failedAt = -1;
    for (int32_t i = 0; i < c.pieces; ++i) {
      const int32_t n = KernelWrite(h, piece.data(), 1000);
      if (n != 1000 && failedAt < 0) failedAt = i;
      if (failedAt >= 0) {
        EXPECT_EQ(n, -1) << "piece " << i << ", after a failure at " << failedAt;
      }
    }
    EXPECT_EQ(failedAt < 0, c.everyWriteSucceeds) << "first failure at piece " << failedAt;
    int32_t closed = 0;
    if (c.closeInScope) closed = KernelClose(h);
    EXPECT_EQ(OckrnuEndBufferedWrites(&scope), c.end);
    if (!c.closeInScope) {
      EXPECT_EQ(KernelWrite(h, piece.data(), 10), -1);  // the failure stays with the file
      closed = KernelClose(h);
    }
    if (c.where == Where::kInScope) {
      EXPECT_EQ(closed, c.close);
    }
    // Everything up to the limit is in the file, whichever way it went.
    const auto bytes = FileBytes(path);
    const size_t expected = std::min<size_t>(kLimit, size_t{1000} * c.pieces);
    ASSERT_EQ(bytes.size(), expected);
    for (size_t at = 0; at < expected; at += 1000) {
      ASSERT_EQ(0,
                std::memcmp(bytes.data() + at, piece.data(), std::min<size_t>(1000, expected - at)))
          << "at " << at;
    }
  }
}

// Holds back the kernel's positional writes to one descriptor, so that a
// test can look at what the rest of the kernel does while a file's bytes are
// on their way out. The waits are bounded only so that a kernel that does
// wait on the held file fails the test instead of hanging it: every call in
// these tests takes microseconds.
class WriteGate {
 public:
  static constexpr std::chrono::seconds kHang{30};

  void Close(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    fd_ = fd;
    entered_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    fd_ = -1;
    changed_.notify_all();
  }
  // Whether a write to the held descriptor has reached the gate.
  bool AwaitEntered() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kHang, [this] { return entered_; });
  }
  // Called for every positional write of the process.
  void Pass(int fd) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (fd != fd_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this, fd] { return fd_ != fd; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  bool entered_ = false;
};
WriteGate gWriteGate;

}  // namespace

// The kernel library's positional writes bind to this definition, which
// comes before the C library's in the search order.
extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off64_t);
  static const auto next = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
  gWriteGate.Pass(fd);
  return next(fd, buffer, count, offset);
}

namespace {

// Writing a file out, at its close or at its scope's end, holds nothing that
// calls on other files need: while its last bytes are held back on their way
// to the disk, another thread opens, reads, writes and closes other files.
TEST_F(KernelFileTest, WritingOutAFileHoldsUpNoOtherFile) {
  for (const bool atClose : {true, false}) {
    SCOPED_TRACE(atClose ? "written out by its close" : "written out by its scope's end");
    const auto bytes = Pattern(5000, 3);
    WriteFile("other", bytes);
    const fs::path held = Path("held");
    fs::remove(held);
    OckrnuWriteScope scope{};
    ASSERT_EQ(OckrnuBeginBufferedWrites(&scope), FLT_SUCCESS);
    const int32_t h = KernelOpen(held.c_str(), kRW | kCreate, FLT_MODE_WRITE);
    ASSERT_GE(h, 0);
    ASSERT_EQ(KernelWrite(h, bytes.data(), 5000), 5000);  // held in the kernel's buffer

    gWriteGate.Close(h);
    int32_t result = 0;
    std::thread writingOut(
        [&] { result = atClose ? KernelClose(h) : OckrnuEndBufferedWrites(&scope); });
    const bool entered = gWriteGate.AwaitEntered();
    std::mutex mutex;
    std::condition_variable done;
    bool othersDone = false;
    std::string othersFailure;
    std::thread others([&] {
      std::vector<uint8_t> got(5000);
      const int32_t r = KernelOpen(Path("other").c_str(), FLT_OPEN_READONLY, 0);
      if (r < 0 || KernelRead(r, got.data(), 5000) != 5000 || got != bytes) {
        othersFailure = "read";
      }
      if (r >= 0 && KernelClose(r) != 0) othersFailure = "close after reading";
      const int32_t w = KernelOpen(Path("new").c_str(), kRW | kCreate, FLT_MODE_WRITE);
      if (w < 0 || KernelWrite(w, bytes.data(), 100) != 100 || KernelClose(w) != 0) {
        othersFailure = "write";
      }
      std::lock_guard<std::mutex> hold(mutex);
      othersDone = true;
      done.notify_all();
    });
    bool othersFinished = false;
    if (entered) {
      std::unique_lock<std::mutex> hold(mutex);
      othersFinished = done.wait_for(hold, WriteGate::kHang, [&] { return othersDone; });
    }
    gWriteGate.Open();
    writingOut.join();
    others.join();

    EXPECT_TRUE(entered) << "the file's bytes never reached the gate";
    EXPECT_TRUE(othersFinished) << "calls on other files waited for the held file";
    EXPECT_EQ(othersFailure, "");
    if (atClose) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(OckrnuEndBufferedWrites(&scope), FLT_SUCCESS);
    } else {
      EXPECT_EQ(result, FLT_SUCCESS);
      EXPECT_EQ(KernelClose(h), 0);
    }
    EXPECT_EQ(FileBytes(held), bytes);
  }
}
#endif

// --- Pipes: partial transfers and interrupted calls ---------------------------

#if !defined(_WIN32)
// Interrupts a thread with a signal whose handler does not restart calls, so
// read and write return early (a partial count or EINTR) while it runs.
class Interrupter {
 public:
  explicit Interrupter(pthread_t target) : target_(target) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGUSR1, &sa, nullptr);
    thread_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  // The no-op handler stays installed: a signal still in flight must not meet
  // the default action, which ends the process.
  ~Interrupter() {
    stop_ = true;
    thread_.join();
  }

 private:
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
#endif

class KernelPipeTest : public ::testing::Test {
 protected:
#if defined(_WIN32)
  // Binary, and small, so that large writes have to wait for the reader.
  void SetUp() override { ASSERT_EQ(_pipe(fds_, 4096, _O_BINARY), 0); }
#else
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
#endif
  void TearDown() override {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(KernelPipeTest, ReadGathersSmallInterruptedChunks) {
  constexpr int32_t kSize = 5000;
  const auto content = Pattern(kSize, 5);
  std::thread writer([&] {
    for (int32_t off = 0; off < kSize; off += 37) {
      const int32_t n = std::min<int32_t>(37, kSize - off);
      if (write(fds_[1], content.data() + off, static_cast<size_t>(n)) != n) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    CloseWrite();  // a writer that failed shows as a short read, not a hang
  });
  std::vector<uint8_t> buf(kSize);
  int32_t got;
  {
#if !defined(_WIN32)  // Windows has no signals that cut a call short.
    Interrupter interrupt(pthread_self());
#endif
    got = KernelRead(fds_[0], buf.data(), kSize);
  }
  writer.join();
  ASSERT_EQ(got, kSize);
  EXPECT_EQ(buf, content);
}

TEST_F(KernelPipeTest, ReadStopsShortAtEndOfFile) {
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(write(fds_[1], ten, 10), 10);
  CloseWrite();
  uint8_t buf[100];
  EXPECT_EQ(KernelRead(fds_[0], buf, 100), 10);
  EXPECT_EQ(0, std::memcmp(buf, ten, 10));
  EXPECT_EQ(KernelRead(fds_[0], buf, 100), 0);
}

TEST_F(KernelPipeTest, WriteFinishesThroughASlowInterruptedReader) {
  // Far more than the pipe holds, so the write blocks and is cut short.
  constexpr int32_t kSize = 1 << 20;
  const auto content = Pattern(kSize, 6);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    std::vector<uint8_t> chunk(4096);
    for (;;) {
      const ssize_t n = read(fds_[0], chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  int32_t put;
  {
#if !defined(_WIN32)  // Windows has no signals that cut a call short.
    Interrupter interrupt(pthread_self());
#endif
    put = KernelWrite(fds_[1], content.data(), kSize);
  }
  CloseWrite();
  reader.join();
  EXPECT_EQ(put, kSize);
  EXPECT_EQ(received, content);
}

TEST_F(KernelPipeTest, WriteReportsBytesDoneBeforeAnError) {
  // The reader leaves once it has some bytes; the rest of the write fails
  // (EPIPE), and the bytes already taken must be reported, not -1.
#if defined(_WIN32)
  GTEST_SKIP() << "a pipe write on Windows has no partial count: the whole call fails once "
                  "the reader has gone";
#else
  signal(SIGPIPE, SIG_IGN);
  constexpr int32_t kSize = 1 << 20;
  const auto content = Pattern(kSize, 7);
  std::thread reader([&] {
    uint8_t chunk[1000];
    EXPECT_EQ(read(fds_[0], chunk, sizeof chunk), static_cast<ssize_t>(sizeof chunk));
    CloseRead();
  });
  const int32_t put = KernelWrite(fds_[1], content.data(), kSize);
  reader.join();
  EXPECT_GT(put, 0);
  EXPECT_LT(put, kSize);
  EXPECT_EQ(KernelWrite(fds_[1], content.data(), 10), -1);
  signal(SIGPIPE, SIG_DFL);
#endif
}

TEST_F(KernelPipeTest, SeekOnAPipeFails) {
  EXPECT_EQ(KernelSeek(fds_[0], 0, 0, FLT_SEEK_SET), -1);
  EXPECT_EQ(KernelSeek(fds_[0], 4, 0, FLT_SEEK_CUR), -1);
}

// --- Memory -------------------------------------------------------------------

TEST(KernelMemoryTest, EveryRequestGetsItsOwnUsableBlock) {
  const char16_t* where = u"kernel_test.cpp";
  struct Request {
    int32_t flag;
    uint32_t size;
  };
  // Zero-byte requests and unknown flags are served like any other.
  const Request requests[] = {{FLT_ALLOC_PRIMARY, 0},
                              {FLT_ALLOC_PRIMARY, 0},
                              {FLT_ALLOC_SECONDARY, 0},
                              {0, 0},
                              {FLT_ALLOC_PRIMARY, 1},
                              {FLT_ALLOC_SECONDARY, 4096},
                              {7, 100},
                              {-3, 0},
                              {FLT_ALLOC_PRIMARY, 1u << 24}};
  std::vector<uint8_t*> blocks;
  for (const Request& r : requests) {
    SCOPED_TRACE(testing::Message() << "flag " << r.flag << " size " << r.size);
    auto* p = static_cast<uint8_t*>(KernelAlloc(r.flag, r.size, __LINE__, where));
    ASSERT_NE(p, nullptr);
    for (uint8_t* q : blocks) EXPECT_NE(p, q);
    std::memset(p, 0xA5, r.size);  // the whole block is ours (ASan checks the bounds)
    blocks.push_back(p);
  }
  for (uint8_t* p : blocks) KernelFree(p, __LINE__, where);
  KernelFree(nullptr, __LINE__, where);
}

// --- Bitmap preparation -------------------------------------------------------

TEST(KernelBitmapTest, PrepareBitmap8LeavesTheBitmapAlone) {
  uint8_t pixels[12] = {};
  BitmapDesc bitmap{};
  bitmap.width = 4;
  bitmap.height = 3;
  bitmap.bitsPerPixel = 8;
  bitmap.orientation = FLT_ORIENTATION_BOTTOM_UP;
  bitmap.imageSize = sizeof pixels;
  bitmap.pixels = pixels;
  bitmap.rowStride = 4;
  const BitmapDesc before = bitmap;
  EXPECT_EQ(KernelPrepareBitmap8(&bitmap), FLT_SUCCESS);
  EXPECT_EQ(0, std::memcmp(&before, &bitmap, sizeof bitmap));
}

// --- Concurrency --------------------------------------------------------------

TEST_F(KernelFileTest, ThreadsUseTheirOwnFilesAtOnce) {
  constexpr int kThreads = 8;
  constexpr int32_t kRow = 257;
  constexpr int kRows = 400;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto content = Pattern(static_cast<size_t>(kRow) * kRows, 100 + t);
      const fs::path path = Path("t" + std::to_string(t));
      int32_t h = KernelOpen(path.c_str(), kRW | kCreate | kTrunc, FLT_MODE_WRITE);
      if (h < 0) return void(failures[t] = "open for writing");
      // Rows written out of order, each through a seek.
      for (int i = 0; i < kRows; ++i) {
        const int row = (i * 151) % kRows;
        if (KernelSeek(h, static_cast<uint32_t>(row * kRow), 0, FLT_SEEK_SET) != row * kRow ||
            KernelWrite(h, content.data() + row * kRow, kRow) != kRow)
          return void(failures[t] = "write row " + std::to_string(row));
      }
      KernelClose(h);
      // Read back the way a loader does: one seek and one read per row.
      h = KernelOpen(path.c_str(), FLT_OPEN_READONLY, 0);
      if (h < 0) return void(failures[t] = "open for reading");
      std::vector<uint8_t> row(kRow);
      for (int i = 0; i < kRows; ++i) {
        const int r = (i * 67 + t) % kRows;
        if (KernelSeek(h, static_cast<uint32_t>(r * kRow), 0, FLT_SEEK_SET) != r * kRow ||
            KernelRead(h, row.data(), kRow) != kRow ||
            std::memcmp(row.data(), content.data() + r * kRow, kRow) != 0)
          return void(failures[t] = "read row " + std::to_string(r));
      }
      KernelClose(h);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Each thread saves in a scope of its own, large enough for its writer
// thread to run, while the others open, close and end theirs.
TEST_F(KernelFileTest, ThreadsWriteInTheirOwnScopesAtOnce) {
  constexpr int kThreads = 6;
  constexpr int32_t kPiece = 65537;
  constexpr int kPieces = 40;  // a few of the kernel's 1 MiB buffers
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto content = Pattern(static_cast<size_t>(kPiece) * kPieces, 200 + t);
      const fs::path path = Path("s" + std::to_string(t));
      for (int round = 0; round < 3; ++round) {
        OckrnuWriteScope scope{};
        if (OckrnuBeginBufferedWrites(&scope) != FLT_SUCCESS) return void(failures[t] = "begin");
        const int32_t h = KernelOpen(path.c_str(), kRW | kCreate | kTrunc, FLT_MODE_WRITE);
        if (h < 0) return void(failures[t] = "open");
        for (int i = 0; i < kPieces; ++i) {
          if (KernelWrite(h, content.data() + i * kPiece, kPiece) != kPiece) {
            return void(failures[t] = "write " + std::to_string(i));
          }
        }
        // Every other round the scope's end writes the file out, else its close.
        const bool closeFirst = round % 2 == 0;
        if (closeFirst && KernelClose(h) != 0) return void(failures[t] = "close");
        if (OckrnuEndBufferedWrites(&scope) != FLT_SUCCESS) return void(failures[t] = "end");
        if (!closeFirst && KernelClose(h) != 0) return void(failures[t] = "close after end");
        if (FileBytes(path) != content) return void(failures[t] = "contents");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
