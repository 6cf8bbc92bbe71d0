// Tests of the kernel's memory files through its C boundary: served bytes
// read and sought within and past their end, growing files written with
// seeks and gaps, names that open nothing, release with handles open, and
// many memory files used at once on many threads.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kernel.h"
#include "kernel_memory.h"
#include "kernel_test_support.h"

namespace {

constexpr int32_t kRead = FLT_OPEN_READONLY;
constexpr int32_t kWrite = FLT_OPEN_READWRITE | FLT_OPEN_CREATE | FLT_OPEN_TRUNCATE;
constexpr int32_t kMode = FLT_MODE_READ | FLT_MODE_WRITE;

using kerneltest::Seek;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// The bytes a growing file hands over at its release, freed here.
std::vector<uint8_t> Take(OckrnuMemoryFile* file) {
  void* data = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(OckrnuReleaseMemoryFile(file, &data, &size), FLT_SUCCESS);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> out(bytes, bytes + size);
  KernelFree(data, __LINE__, nullptr);
  return out;
}

TEST(KernelMemoryFile, ServedBytesReadWithinAndPastTheirEnd) {
  const std::vector<uint8_t> bytes = Pattern(1000, 3);
  OckrnuMemoryFile file{};
  ASSERT_EQ(OckrnuServeMemory(bytes.data(), bytes.size(), &file), FLT_SUCCESS);
  const int32_t h = KernelOpen(file.name, kRead, FLT_MODE_READ);
  ASSERT_NE(h, -1);

  // Each row: where to seek (SET), how much to ask, what comes back.
  struct Case {
    int64_t at;
    int32_t asked;
    int32_t got;
  };
  for (const Case c : {Case{0, 512, 512}, Case{600, 400, 400}, Case{990, 100, 10},
                       Case{1000, 10, 0}, Case{5000, 10, 0}, Case{999, 1, 1}, Case{0, 0, 0}}) {
    SCOPED_TRACE("at " + std::to_string(c.at) + ", " + std::to_string(c.asked) + " bytes");
    ASSERT_EQ(Seek(h, c.at, FLT_SEEK_SET), c.at);
    std::vector<uint8_t> out(static_cast<size_t>(c.asked) + 1, 0xEE);
    ASSERT_EQ(KernelRead(h, out.data(), c.asked), c.got);
    if (c.got > 0) {
      EXPECT_EQ(std::memcmp(out.data(), bytes.data() + c.at, static_cast<size_t>(c.got)), 0);
    }
    EXPECT_EQ(out[static_cast<size_t>(c.got)], 0xEE) << "written past the bytes read";
    EXPECT_EQ(Seek(h, 0, FLT_SEEK_CUR), c.at + c.got);
  }
  // Relative seeks, and none before the start.
  ASSERT_EQ(Seek(h, 100, FLT_SEEK_SET), 100);
  EXPECT_EQ(Seek(h, -40, FLT_SEEK_CUR), 60);
  EXPECT_EQ(Seek(h, -61, FLT_SEEK_CUR), -1);
  EXPECT_EQ(Seek(h, -1, FLT_SEEK_SET), -1);
  EXPECT_EQ(Seek(h, 0, FLT_SEEK_CUR), 60);
  EXPECT_EQ(Seek(h, 0, 2), -1) << "an unknown origin";
  uint8_t one = 0;
  ASSERT_EQ(KernelRead(h, &one, 1), 1);
  EXPECT_EQ(one, bytes[60]);
  // Served bytes are read-only, by the handle and by the name.
  EXPECT_EQ(KernelWrite(h, &one, 1), -1);
  errno = 0;
  EXPECT_EQ(KernelOpen(file.name, kWrite, kMode), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(KernelRead(h, nullptr, 1), -1);
  EXPECT_EQ(KernelClose(h), 0);
  EXPECT_EQ(KernelClose(h), -1) << "closed twice";
  EXPECT_EQ(OckrnuReleaseMemoryFile(&file, nullptr, nullptr), FLT_SUCCESS);
}

TEST(KernelMemoryFile, GrowingFileTakesWritesSeeksAndGaps) {
  OckrnuMemoryFile file{};
  ASSERT_EQ(OckrnuCreateMemoryFile(&file), FLT_SUCCESS);
  int32_t h = KernelOpen(file.name, kWrite, kMode);
  ASSERT_NE(h, -1);
  // As a run-length save writes: the rows past the header, then the tables
  // at byte 512 over the space kept for them.
  const std::vector<uint8_t> rows = Pattern(200000, 9);  // grows the buffer more than once
  const std::vector<uint8_t> tables = Pattern(64, 200);
  ASSERT_EQ(Seek(h, 576, FLT_SEEK_SET), 576);
  ASSERT_EQ(KernelWrite(h, rows.data(), static_cast<int32_t>(rows.size())),
            static_cast<int32_t>(rows.size()));
  ASSERT_EQ(Seek(h, 512, FLT_SEEK_SET), 512);
  ASSERT_EQ(KernelWrite(h, tables.data(), 64), 64);
  EXPECT_EQ(Seek(h, 0, FLT_SEEK_CUR), 576);
  // Read back on the same handle, and past the end.
  ASSERT_EQ(Seek(h, 570, FLT_SEEK_SET), 570);
  uint8_t some[8] = {};
  ASSERT_EQ(KernelRead(h, some, 8), 8);
  EXPECT_EQ(std::memcmp(some, tables.data() + 58, 6), 0);
  EXPECT_EQ(std::memcmp(some + 6, rows.data(), 2), 0);
  ASSERT_EQ(Seek(h, 576 + 200000 - 3, FLT_SEEK_SET), 576 + 200000 - 3);
  EXPECT_EQ(KernelRead(h, some, 8), 3);
  EXPECT_EQ(KernelClose(h), 0);

  std::vector<uint8_t> expected(576 + rows.size(), 0);  // the header never written: zeros
  std::copy(tables.begin(), tables.end(), expected.begin() + 512);
  std::copy(rows.begin(), rows.end(), expected.begin() + 576);
  EXPECT_EQ(Take(&file), expected);
}

TEST(KernelMemoryFile, OpensForReadingAndTruncatesWhenAsked) {
  OckrnuMemoryFile file{};
  ASSERT_EQ(OckrnuCreateMemoryFile(&file), FLT_SUCCESS);
  const std::vector<uint8_t> first = Pattern(100, 1);
  int32_t h = KernelOpen(file.name, kWrite, kMode);
  ASSERT_EQ(KernelWrite(h, first.data(), 100), 100);
  ASSERT_EQ(KernelClose(h), 0);
  // Read-only, it reads what was written and refuses writes.
  h = KernelOpen(file.name, kRead, FLT_MODE_READ);
  ASSERT_NE(h, -1);
  std::vector<uint8_t> back(100);
  EXPECT_EQ(KernelRead(h, back.data(), 200), 100);
  EXPECT_EQ(back, first);
  EXPECT_EQ(KernelWrite(h, back.data(), 1), -1);
  ASSERT_EQ(KernelClose(h), 0);
  // Opened again for writing without truncation, it keeps its bytes.
  h = KernelOpen(file.name, FLT_OPEN_READWRITE, kMode);
  ASSERT_EQ(KernelWrite(h, "ab", 2), 2);
  ASSERT_EQ(KernelClose(h), 0);
  std::vector<uint8_t> expected = first;
  expected[0] = 'a';
  expected[1] = 'b';
  h = KernelOpen(file.name, kRead, FLT_MODE_READ);
  EXPECT_EQ(KernelRead(h, back.data(), 100), 100);
  EXPECT_EQ(back, expected);
  ASSERT_EQ(KernelClose(h), 0);
  // And with truncation it starts empty.
  h = KernelOpen(file.name, kWrite, kMode);
  ASSERT_NE(h, -1);
  uint8_t byte = 0;
  EXPECT_EQ(KernelRead(h, &byte, 1), 0);
  ASSERT_EQ(KernelWrite(h, "xyz", 3), 3);
  ASSERT_EQ(KernelClose(h), 0);
  EXPECT_EQ(Take(&file), (std::vector<uint8_t>{'x', 'y', 'z'}));
}

TEST(KernelMemoryFile, NamesNotServedOpenNothing) {
  OckrnuMemoryFile file{};
  ASSERT_EQ(OckrnuCreateMemoryFile(&file), FLT_SUCCESS);
  OckrnuMemoryFile copy = file;
  ASSERT_EQ(OckrnuReleaseMemoryFile(&file, nullptr, nullptr), FLT_SUCCESS);
  // A released name, and names of the same form that were never made.
  errno = 0;
  EXPECT_EQ(KernelOpen(copy.name, kRead, FLT_MODE_READ), -1);
  EXPECT_EQ(errno, ENOENT);
  std::basic_string<FltPathChar> never(copy.name);
  for (int i = 0; i < 3; ++i) never += static_cast<FltPathChar>('f');
  errno = 0;
  EXPECT_EQ(KernelOpen(never.c_str(), kWrite, kMode), -1);
  EXPECT_EQ(errno, ENOENT);
  // Released twice, or never made.
  EXPECT_EQ(OckrnuReleaseMemoryFile(&copy, nullptr, nullptr), -1);
  EXPECT_EQ(OckrnuReleaseMemoryFile(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(OckrnuServeMemory(nullptr, 10, &copy), -1);
  EXPECT_EQ(OckrnuCreateMemoryFile(nullptr), -1);
}

TEST(KernelMemoryFile, ReleaseWithHandlesOpen) {
  const std::vector<uint8_t> bytes = Pattern(64, 5);
  OckrnuMemoryFile served{};
  ASSERT_EQ(OckrnuServeMemory(bytes.data(), bytes.size(), &served), FLT_SUCCESS);
  const int32_t reader = KernelOpen(served.name, kRead, FLT_MODE_READ);
  ASSERT_NE(reader, -1);
  EXPECT_EQ(OckrnuReleaseMemoryFile(&served, nullptr, nullptr), FLT_SUCCESS);
  // The name is ended; the open handle still reads until closed.
  EXPECT_EQ(KernelOpen(served.name, kRead, FLT_MODE_READ), -1);
  std::vector<uint8_t> back(64);
  EXPECT_EQ(KernelRead(reader, back.data(), 64), 64);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(KernelClose(reader), 0);

  // A growing file's bytes cannot be taken while a handle is open; the last
  // close frees them (the leak check of the asan preset sees to that).
  OckrnuMemoryFile growing{};
  ASSERT_EQ(OckrnuCreateMemoryFile(&growing), FLT_SUCCESS);
  const int32_t writer = KernelOpen(growing.name, kWrite, kMode);
  ASSERT_EQ(KernelWrite(writer, bytes.data(), 64), 64);
  void* data = reinterpret_cast<void*>(1);
  uint64_t size = 99;
  EXPECT_EQ(OckrnuReleaseMemoryFile(&growing, &data, &size), -1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(KernelWrite(writer, bytes.data(), 64), 64);
  EXPECT_EQ(KernelClose(writer), 0);
}

TEST(KernelMemoryFile, ManyFilesOnManyThreadsAtOnce) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::vector<uint8_t> bytes =
          Pattern(3000 + 17 * static_cast<size_t>(t), static_cast<uint8_t>(t));
      for (int round = 0; round < kRounds; ++round) {
        OckrnuMemoryFile in{}, out{};
        if (OckrnuServeMemory(bytes.data(), bytes.size(), &in) != FLT_SUCCESS ||
            OckrnuCreateMemoryFile(&out) != FLT_SUCCESS) {
          ++failures[t];
          return;
        }
        // Copied in pieces of 100 bytes, back to front, through both files.
        const int32_t r = KernelOpen(in.name, kRead, FLT_MODE_READ);
        const int32_t w = KernelOpen(out.name, kWrite, kMode);
        uint8_t piece[100];
        for (int64_t at = (static_cast<int64_t>(bytes.size()) - 1) / 100 * 100; at >= 0;
             at -= 100) {
          const int32_t n = (Seek(r, at, FLT_SEEK_SET) == at) ? KernelRead(r, piece, 100) : -1;
          if (n <= 0 || Seek(w, at, FLT_SEEK_SET) != at || KernelWrite(w, piece, n) != n) {
            ++failures[t];
          }
        }
        KernelClose(r);
        KernelClose(w);
        OckrnuReleaseMemoryFile(&in, nullptr, nullptr);
        void* data = nullptr;
        uint64_t size = 0;
        if (OckrnuReleaseMemoryFile(&out, &data, &size) != FLT_SUCCESS || size != bytes.size() ||
            std::memcmp(data, bytes.data(), bytes.size()) != 0) {
          ++failures[t];
        }
        KernelFree(data, __LINE__, nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::accumulate(failures.begin(), failures.end(), 0), 0);
}

}  // namespace
