// The header check, big-endian access, the table pair and the load notification.
#include <gtest/gtest.h>

#include "sgi_files.h"

namespace {

using sgitest::Bytes;
using testkernel::Op;

// Each case changes only the bytes it lists, so a refusal can be traced to those bytes. Offsets
// index the 512-byte header directly and without a bounds check, so they must stay below 512.
struct HeaderCase {
  const char* name;
  std::vector<std::pair<size_t, uint8_t>> bytes;  // set over a valid header
  int32_t expected;
};

TEST(ValidateSgiHeader, AcceptsAndRefusesByTheCheckedFieldsOnly) {
  // Fields are big-endian, so a case often sets just the low byte: {5, 2} makes the dimension 2,
  // while {4, 1}, {5, 3} makes it 0x0103 and shows that the high byte counts too. Setting offset
  // 106 to 1 gives colormap 256, which passes although 4 does not.
  const HeaderCase cases[] = {
      {"plain", {}, FLT_SUCCESS},
      {"magic least significant first", {{0, 0xDA}, {1, 0x01}}, FLT_ERR_BAD_FORMAT},
      {"magic 01 DB", {{1, 0xDB}}, FLT_ERR_BAD_FORMAT},
      {"storage 1", {{2, 1}}, FLT_SUCCESS},
      {"storage 2", {{2, 2}}, FLT_ERR_BAD_FORMAT},
      {"bpc 0", {{3, 0}}, FLT_ERR_BAD_FORMAT},
      {"bpc 2", {{3, 2}}, FLT_SUCCESS},
      {"bpc 3", {{3, 3}}, FLT_ERR_BAD_FORMAT},
      {"dimension 0", {{5, 0}}, FLT_ERR_BAD_FORMAT},
      {"dimension 1", {{5, 1}}, FLT_SUCCESS},
      {"dimension 2", {{5, 2}}, FLT_SUCCESS},
      {"dimension 4", {{5, 4}}, FLT_ERR_BAD_FORMAT},
      {"dimension 0x0103", {{4, 1}, {5, 3}}, FLT_ERR_BAD_FORMAT},
      {"colormap 3", {{107, 3}}, FLT_SUCCESS},
      {"colormap 4", {{107, 4}}, FLT_ERR_BAD_FORMAT},
      {"colormap 256", {{106, 1}}, FLT_SUCCESS},
      {"name, pixmax 0, reserved bytes",
       {{19, 0}, {24, 'a'}, {25, 'b'}, {20, 9}, {300, 7}, {511, 1}},
       FLT_SUCCESS},
      {"sizes 0", {{7, 0}, {9, 0}, {11, 0}}, FLT_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for every case, so no change carries over into the next one.
    Bytes h = sgitest::Header({2, 2, 3});
    for (auto [at, v] : c.bytes) h[at] = v;
    sgi::SgiHeader header;
    std::memcpy(header.bytes, h.data(), 512);
    EXPECT_EQ(sgi::ValidateSgiHeader(&header), c.expected);
  }
}

TEST(ValidateSgiHeader, AcceptsTheShortestValidPrefix) {
  // Value-initialised, so everything after the six prefix bytes is zero, and zero sizes and a zero
  // colormap have to pass.
  sgi::SgiHeader header{};
  const uint8_t prefix[] = {0x01, 0xDA, 0x00, 0x01, 0x00, 0x03};
  std::memcpy(header.bytes, prefix, sizeof prefix);
  EXPECT_EQ(sgi::ValidateSgiHeader(&header), FLT_SUCCESS);
}

TEST(BigEndian, ReadsAndWritesMostSignificantFirst) {
  // The leading 0x80 would expose sign extension: 0x80 * 256 + 0x00 must give 32768, not a
  // negative number.
  const uint8_t b[] = {0x80, 0x00, 0xFF, 0xFF, 0x12, 0x34};
  EXPECT_EQ(sgi::ReadBe16(b), 32768u);
  EXPECT_EQ(sgi::ReadBe16(b + 2), 65535u);
  EXPECT_EQ(sgi::ReadBe32(b + 2), 0xFFFF1234u);
  uint8_t out[4] = {};
  sgi::WriteBe32(out, 0x00000233);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x00, 0x00, 0x02, 0x33}));
  sgi::WriteBe16(out, 0x01DA);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xDA);
}

TEST(RleTables, MadeWithFlagOneAndFreedStartFirst) {
  testkernel::TestKernel k;
  sgi::RleTables t{};
  ASSERT_EQ(sgi::AllocRleTables(&t, 24), FLT_SUCCESS);
  ASSERT_NE(t.starttab, nullptr);
  ASSERT_NE(t.lengthtab, nullptr);
  const auto live = k.LiveAllocations();
  ASSERT_EQ(live.size(), 2u);
  for (const auto& a : live) {
    EXPECT_EQ(a.flag, 1);
    EXPECT_EQ(a.size, 24u);
    EXPECT_EQ(a.path, u"api/filters/sgi/common/sgi");
    EXPECT_GT(a.line, 0);
  }
  // Both addresses are saved before the release, because the checks below need them whatever the
  // call does to t.
  const void* start = t.starttab;
  const void* length = t.lengthtab;
  sgi::FreeRleTables(&t);
  const auto frees = k.CallsOf(Op::Free);
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].pointer, start);
  EXPECT_EQ(frees[1].pointer, length);
  EXPECT_EQ(frees[0].path, u"api/filters/sgi/common/sgi");
  EXPECT_TRUE(sgitest::KernelClean(k));
}

TEST(RleTables, EitherAllocationFailingLeavesNothing) {
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    // Faults are counted from construction, so a new kernel per pass makes 1 and 2 mean the first
    // and second table. When the second fails, the first already exists and has to be given back.
    testkernel::TestKernel k;
    k.FailNth(Op::Alloc, failing);
    sgi::RleTables t{};
    EXPECT_EQ(sgi::AllocRleTables(&t, 40), FLT_ERR_NO_MEMORY);
    EXPECT_EQ(t.starttab, nullptr);
    EXPECT_EQ(t.lengthtab, nullptr);
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

TEST(OnLoad, PassesItsOwnAddressAndReturnsTheKernelsResult) {
  // 0, -3 and 77 would show a result that was reduced to true or false or treated as an error on
  // the way.
  for (int32_t answer : {1, 0, -3, 77}) {
    testkernel::TestKernel k;
    k.SetOnFilterLoadResult(answer);
    EXPECT_EQ(ORCA_Load(), answer);
    const auto calls = k.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, Op::OnFilterLoad);
    EXPECT_EQ(calls[0].pointer, reinterpret_cast<const void*>(&ORCA_Load));
  }
}

}  // namespace
