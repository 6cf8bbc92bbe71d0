// The probe: what fltInfo reports for a header, and what it leaves alone.
#include <gtest/gtest.h>

#include "kernel.h"
#include "sgi_files.h"

namespace {

using sgitest::Bytes;
using testkernel::Op;

struct Probe {
  int32_t result;
  ImageFileInfo info;
};

// Fills the struct bytewise with 0x5C, so a field that the probe skips still holds a recognisable
// pattern and the whole struct can be compared with memcmp.
ImageFileInfo Sentinel() {
  ImageFileInfo info;
  std::memset(&info, 0x5C, sizeof info);
  return info;
}

// Runs one probe on a handle that it opens and closes itself. The info starts as the sentinel, not
// as zeros, so a field left unwritten can't pass for one set to 0. A refusal comes back in result,
// which callers check before they read the info.
Probe ProbeBytes(testkernel::TestKernel& k, const Bytes& file) {
  k.AddFile("probe.sgi", file);
  const int32_t h =
      KernelOpen(sgitest::Native("probe.sgi").c_str(), FLT_OPEN_READONLY, FLT_MODE_READ);
  Probe p{0, Sentinel()};
  InfoRequest req{h, &p.info};
  p.result = fltInfo(&req);
  KernelClose(h);
  return p;
}

// The imageSize values are the row's bytes rounded up to a multiple of four, times the height. For
// 101 x 1 rgb, 303 bytes become 304; for 3 x 2 with five channels, 15 become 16 and two rows make
// 32. Two-byte samples still count as 8 bits per channel. In the wrapping case the row's bit
// count, 262136 * 32767 = 8589410312, is kept modulo 2^32 as 4294443016, which is 536805377 bytes
// and 536805380 after rounding.
struct InfoCase {
  const char* name;
  sgitest::Shape shape;
  int32_t format;
  int32_t bitsPerPixel;
  uint64_t imageSize;
};

TEST(Probe, DescribesTheImage) {
  const InfoCase cases[] = {
      {"rle 101 x 1 rgb", {101, 1, 3, 1}, 143, 24, 304},
      {"verbatim 640 x 480 rgba", {640, 480, 4, 0}, 142, 32, 1228800},
      {"one byte row takes a word", {1, 1, 1, 0}, 142, 8, 4},
      {"two channels", {3, 2, 2, 0}, 142, 16, 16},
      {"no channels", {3, 2, 0, 0}, 142, 0, 0},
      {"five channels", {3, 2, 5, 0}, 142, 40, 32},
      {"16-bit samples", {4, 4, 3, 0, 2}, 142, 24, 48},
      {"dimension 1 with three channels", {4, 1, 3, 0, 1, 1}, 142, 24, 12},
      {"no columns", {0, 5, 3, 1}, 143, 24, 0},
      {"no rows", {5, 0, 3, 1}, 143, 24, 0},
      {"width 32768", {32768, 1, 1, 0}, 142, 8, 32768},
      {"width 65535", {65535, 1, 1, 0}, 142, 8, 65536},
      {"beyond 32 bits", {32767, 32767, 5, 0}, 142, 40, 5368414212ull},
      {"just under 32 bits", {32767, 32767, 4, 0}, 142, 32, 4294705156ull},
      {"depth times width wraps", {32767, 1, 32767, 0}, 142, 262136, 536805380},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkernel::TestKernel k;
    const Probe p = ProbeBytes(k, sgitest::Header(c.shape));
    ASSERT_EQ(p.result, FLT_SUCCESS);
    EXPECT_EQ(p.info.format, c.format);
    EXPECT_EQ(p.info.width, static_cast<int32_t>(c.shape.x));
    EXPECT_EQ(p.info.height, static_cast<int32_t>(c.shape.y));
    EXPECT_EQ(p.info.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(p.info.imageSize, c.imageSize);
    EXPECT_EQ(p.info.orientation, 4);
    EXPECT_EQ(p.info.channelOrder, 0);
    // Building the string from the array stops at the first zero, so the sentinel characters
    // behind the name don't disturb the comparison.
    EXPECT_EQ(std::u16string(p.info.compression), c.format == 143 ? u"Run Length" : u"None");
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

TEST(Probe, CopiesTheNameWithItsTerminatorAndKeepsTheRest) {
  testkernel::TestKernel k;
  const Probe p = ProbeBytes(k, sgitest::Header({2, 2, 1, 0}));
  ASSERT_EQ(p.result, FLT_SUCCESS);
  const ImageFileInfo before = Sentinel();
  // The name "None" fills indexes 0 to 3 and its terminator index 4, so the untouched part starts
  // at 5.
  EXPECT_EQ(p.info.compression[4], 0);
  for (int i = 5; i < FLT_COMPRESSION_CHARS; ++i) {
    EXPECT_EQ(p.info.compression[i], before.compression[i]) << i;
  }
}

TEST(Probe, RefusalsLeaveTheInfoUntouched) {
  Bytes badMagic = sgitest::Header({2, 2, 1});
  badMagic[1] = 0xDB;
  Bytes storage2 = sgitest::Header({2, 2, 1});
  storage2[2] = 2;
  Bytes short511 = sgitest::Header({2, 2, 1});
  // A header is 512 bytes, so dropping one leaves the longest file that is still too short.
  short511.pop_back();
  const struct {
    const char* name;
    Bytes file;
    int32_t expected;
  } cases[] = {
      {"empty file", {}, FLT_ERR_SHORT_HEADER},
      {"511 bytes", short511, FLT_ERR_SHORT_HEADER},
      {"magic 01 DB", badMagic, FLT_ERR_BAD_FORMAT},
      {"storage 2", storage2, FLT_ERR_BAD_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkernel::TestKernel k;
    const Probe p = ProbeBytes(k, c.file);
    EXPECT_EQ(p.result, c.expected);
    const ImageFileInfo sentinel = Sentinel();
    EXPECT_EQ(std::memcmp(&p.info, &sentinel, sizeof sentinel), 0);
  }
}

TEST(Probe, SeeksToTheStartReadsOneHeaderAndLeavesTheFileOpenAfterIt) {
  testkernel::TestKernel k;
  Bytes file = sgitest::Header({2, 2, 1, 0});
  // This marker sits directly behind the header; reading it later shows that the probe consumed
  // exactly 512 bytes.
  file.push_back(0xAB);
  k.AddFile("f.sgi", file);
  const int32_t h = KernelOpen(sgitest::Native("f.sgi").c_str(), FLT_OPEN_READONLY, FLT_MODE_READ);
  uint8_t skip[7];
  ASSERT_EQ(KernelRead(h, skip, 7), 7);  // the probe must not rely on the position
  // Drops the open and the skipping read from the log, so the two calls counted below are the
  // probe's own.
  k.ClearCalls();
  ImageFileInfo info{};
  InfoRequest req{h, &info};
  ASSERT_EQ(fltInfo(&req), FLT_SUCCESS);
  const auto& calls = k.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, Op::Seek);
  EXPECT_EQ(calls[0].offset, 0);
  EXPECT_EQ(calls[0].origin, 0);
  EXPECT_EQ(calls[1].op, Op::Read);
  EXPECT_EQ(calls[1].count, 512);
  uint8_t next = 0;
  EXPECT_EQ(KernelRead(h, &next, 1), 1);
  EXPECT_EQ(next, 0xAB);
  // The handle belongs to the caller: it must still be open after the probe, and is closed here.
  EXPECT_EQ(k.OpenHandles(), 1);
  KernelClose(h);
  EXPECT_TRUE(sgitest::KernelClean(k));
}

}  // namespace
