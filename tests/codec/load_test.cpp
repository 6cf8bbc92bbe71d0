// The loader: request checks, row order and flags, the kernel calls it makes,
// the packet walk, conversions, damaged files and every failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "corpus.h"
#include "sgi_files.h"

namespace {

using sgitest::Bytes;
using sgitest::Delivery;
using sgitest::LoadFile;
using sgitest::Shape;
using testkernel::Op;

uint16_t Sample8(uint32_t c, uint32_t y, uint32_t x) { return sgitest::Sample(c, y, x); }

TEST(LoadRequest, DepthIsCheckedBeforeTheName) {
  const struct {
    int32_t bitsPerPixel;
    int32_t expected;
    bool prepared;
  } cases[] = {
      {16, FLT_ERR_BAD_BITS_PER_PIXEL, false}, {0, FLT_ERR_BAD_BITS_PER_PIXEL, false},
      {33, FLT_ERR_BAD_BITS_PER_PIXEL, false}, {8, FLT_ERR_NO_FILE_NAME, true},
      {24, FLT_ERR_NO_FILE_NAME, false},       {32, FLT_ERR_NO_FILE_NAME, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitsPerPixel);
    testkernel::TestKernel k;
    BitmapDesc bitmap{};
    bitmap.bitsPerPixel = c.bitsPerPixel;
    bitmap.width = 77;
    LoadRequest req{nullptr, &bitmap, sgitest::CollectRow, nullptr, nullptr};
    EXPECT_EQ(fltLoad(&req), c.expected);
    const auto& calls = k.Calls();
    ASSERT_EQ(calls.size(), c.prepared ? 1u : 0u);
    if (c.prepared) {
      EXPECT_EQ(calls[0].op, Op::PrepareBitmap8);
      EXPECT_EQ(calls[0].pointer, &bitmap);
    }
    EXPECT_EQ(bitmap.width, 77);
    EXPECT_EQ(bitmap.bitsPerPixel, c.bitsPerPixel);
  }
}

TEST(LoadRequest, OpensReadOnlyAndReportsAMissingFile) {
  testkernel::TestKernel k;
  const Delivery d = LoadFile("missing.sgi", 24);
  EXPECT_EQ(d.result, FLT_ERR_FILE_OPEN);
  const auto opens = k.CallsOf(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].name, "missing.sgi");
  EXPECT_EQ(opens[0].flags, 0);
  EXPECT_EQ(opens[0].mode, 0x100);
  EXPECT_TRUE(sgitest::KernelClean(k));
}

TEST(LoadHeader, RefusedHeadersLeaveTheBitmapAsPassed) {
  Bytes storage2 = sgitest::Header({4, 4, 3});
  storage2[2] = 2;
  Bytes shortFile = sgitest::Header({4, 4, 3});
  shortFile.resize(300);
  const struct {
    const char* name;
    Bytes file;
    int32_t expected;
  } cases[] = {
      {"storage 2", storage2, FLT_ERR_BAD_FORMAT},
      {"no channels", sgitest::Header({4, 4, 0}), FLT_ERR_BAD_FORMAT},
      {"shorter than a header", shortFile, FLT_ERR_FILE_READ},
      {"empty", {}, FLT_ERR_FILE_READ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkernel::TestKernel k;
    k.AddFile("f.sgi", c.file);
    Delivery d;
    d.bitmap = BitmapDesc{11, 12, 24, 1, 2, 99, nullptr, 0, nullptr};
    const sgitest::NativeName name = sgitest::Native("f.sgi");
    LoadRequest req{name.c_str(), &d.bitmap, sgitest::CollectRow, nullptr, &d};
    EXPECT_EQ(fltLoad(&req), c.expected);
    EXPECT_EQ(d.bitmap.width, 11);
    EXPECT_EQ(d.bitmap.height, 12);
    EXPECT_EQ(d.bitmap.bitsPerPixel, 24);
    EXPECT_EQ(d.bitmap.orientation, 1);
    EXPECT_EQ(d.bitmap.imageSize, 99u);
    EXPECT_TRUE(d.rows.empty());
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

TEST(LoadRows, TopRowFirstWithFirstAndLastFlags) {
  const struct {
    uint32_t height;
    std::vector<int32_t> rows;
    std::vector<int32_t> flags;
  } cases[] = {
      {0, {}, {}},
      {1, {0}, {10}},
      {2, {1, 0}, {5, 10}},
      {5, {4, 3, 2, 1, 0}, {5, 0, 0, 0, 10}},
  };
  for (uint32_t storage : {0u, 1u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "storage " << storage << " height " << c.height);
      testkernel::TestKernel k;
      const Shape s{3, c.height, 1, storage, 1, 2};
      k.AddFile("f.sgi",
                storage ? sgitest::RunLengthOfSamples(s, Sample8) : sgitest::Verbatim(s, Sample8));
      const Delivery d = LoadFile("f.sgi", 8);
      EXPECT_EQ(d.result, FLT_SUCCESS);
      EXPECT_EQ(d.rows, c.rows);
      EXPECT_EQ(d.flags, c.flags);
      for (size_t i = 0; i < d.rows.size(); ++i) {
        const uint32_t y = static_cast<uint32_t>(d.rows[i]);
        EXPECT_EQ(d.pixels[i], (Bytes{sgitest::Sample(0, y, 0), sgitest::Sample(0, y, 1),
                                      sgitest::Sample(0, y, 2)}));
      }
      EXPECT_TRUE(sgitest::KernelClean(k));
    }
  }
}

// The callback's own arguments: the request's hostContext first and its
// userData last, both unchanged, and a row count of 1 on every call.
struct CallbackArguments {
  std::vector<void*> hostContexts, userData;
  std::vector<int32_t> rowCounts;
};

int32_t RecordArguments(void* hostContext, BitmapDesc*, uint8_t*, int32_t, int32_t,
                        int32_t rowCount, void* userData) {
  auto* seen = static_cast<CallbackArguments*>(userData);
  seen->hostContexts.push_back(hostContext);
  seen->userData.push_back(userData);
  seen->rowCounts.push_back(rowCount);
  return FLT_SUCCESS;
}

TEST(LoadRows, TheCallbackGetsTheRequestsPointersAndOneRowAtATime) {
  for (uint32_t storage : {0u, 1u}) {
    SCOPED_TRACE(storage);
    testkernel::TestKernel k;
    const Shape s{3, 4, 3, storage};
    k.AddFile("f.sgi",
              storage ? sgitest::RunLengthOfSamples(s, Sample8) : sgitest::Verbatim(s, Sample8));
    CallbackArguments seen;
    int hostSide = 0;
    BitmapDesc bitmap{};
    bitmap.bitsPerPixel = 24;
    const sgitest::NativeName name = sgitest::Native("f.sgi");
    LoadRequest req{};
    req.fileName = name.c_str();
    req.bitmap = &bitmap;
    req.rowsCallback = RecordArguments;
    req.userData = &seen;
    req.hostContext = &hostSide;
    ASSERT_EQ(fltLoad(&req), FLT_SUCCESS);
    EXPECT_EQ(seen.hostContexts, std::vector<void*>(4, &hostSide));
    EXPECT_EQ(seen.userData, std::vector<void*>(4, &seen));
    EXPECT_EQ(seen.rowCounts, std::vector<int32_t>(4, 1));
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

TEST(LoadRows, RewritesTheBitmapFromTheHeader) {
  testkernel::TestKernel k;
  k.AddFile("f.sgi", sgitest::Verbatim({101, 1, 3}, Sample8));
  Delivery d = LoadFile("f.sgi", 24);
  ASSERT_EQ(d.result, FLT_SUCCESS);
  EXPECT_EQ(d.bitmap.width, 101);
  EXPECT_EQ(d.bitmap.height, 1);
  EXPECT_EQ(d.bitmap.bitsPerPixel, 24);
  EXPECT_EQ(d.bitmap.orientation, 4);
  EXPECT_EQ(d.bitmap.channelOrder, 0);
  EXPECT_EQ(d.bitmap.imageSize, 304u);
}

TEST(LoadRows, ACallbackStopValueEndsTheLoadUnchanged) {
  for (int32_t stop : {0, 2, -3, 1000}) {
    for (uint32_t storage : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << stop << " storage " << storage);
      testkernel::TestKernel k;
      const Shape s{4, 3, 3, storage};
      k.AddFile("f.sgi",
                storage ? sgitest::RunLengthOfSamples(s, Sample8) : sgitest::Verbatim(s, Sample8));
      const Delivery d = LoadFile("f.sgi", 24, 0, stop);
      EXPECT_EQ(d.result, stop);
      EXPECT_EQ(d.rows.size(), 1u);
      // Nothing is read after the stop.
      EXPECT_EQ(k.Calls().back().op, Op::Close);
      EXPECT_TRUE(sgitest::KernelClean(k));
    }
  }
}

// The reads and seeks of a load, in order.
std::vector<testkernel::Call> FileCalls(const testkernel::TestKernel& k) {
  std::vector<testkernel::Call> io;
  for (const auto& c : k.Calls())
    if (c.op == Op::Read || c.op == Op::Seek) io.push_back(c);
  return io;
}

// The (offset, count) of every seek-then-read pair after the header.
std::vector<std::pair<int64_t, int64_t>> RowReads(const testkernel::TestKernel& k) {
  std::vector<std::pair<int64_t, int64_t>> reads;
  const auto& calls = k.Calls();
  for (size_t i = 1; i < calls.size(); ++i) {
    if (calls[i].op == Op::Read && calls[i - 1].op == Op::Seek) {
      reads.emplace_back(calls[i - 1].offset, calls[i].count);
    }
  }
  return reads;
}

TEST(LoadVerbatim, ReadsEachChannelRowWithOneSeekAndOneRead) {
  testkernel::TestKernel k;
  k.AddFile("f.sgi", sgitest::Verbatim({4, 2, 3}, Sample8));
  const Delivery d = LoadFile("f.sgi", 24);
  ASSERT_EQ(d.result, FLT_SUCCESS);
  const std::vector<std::pair<int64_t, int64_t>> expected = {{516, 4}, {524, 4}, {532, 4},
                                                             {512, 4}, {520, 4}, {528, 4}};
  EXPECT_EQ(RowReads(k), expected);
  EXPECT_EQ(k.CallsOf(Op::Read).size(), 7u);  // the header and six rows
  Bytes top;
  for (uint32_t x = 0; x < 4; ++x)
    for (uint32_t c = 0; c < 3; ++c) top.push_back(sgitest::Sample(c, 1, x));
  EXPECT_EQ(d.pixels[0], top);
}

TEST(LoadRunLength, ReadsBothTablesStraightAfterTheHeaderThenEachRowByItsEntries) {
  testkernel::TestKernel k;
  // Rows stored out of order, row 1 shared by two entries.
  const Shape s{3, 3, 1, 1, 1, 2};
  Bytes f = sgitest::Header(s);
  f.resize(536, 0);
  const Bytes packets = {0x83, 1, 2, 3, 0x03, 9, 0x82, 5, 6, 0x00, 0x01, 7};
  f.insert(f.end(), packets.begin(), packets.end());
  const uint32_t start[3] = {536 + 6, 536, 536 + 4};  // rows 0, 1, 2
  const uint32_t length[3] = {6, 4, 2};
  for (int i = 0; i < 3; ++i) {
    sgitest::PutBe32(f, 512 + 4 * i, start[i]);
    sgitest::PutBe32(f, 524 + 4 * i, length[i]);
  }
  k.AddFile("f.sgi", f);
  const Delivery d = LoadFile("f.sgi", 8);
  ASSERT_EQ(d.result, FLT_SUCCESS);
  // header, starttab, lengthtab: three reads with no seek among them.
  const auto io = FileCalls(k);
  ASSERT_GE(io.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(io[i].op, Op::Read) << i;
  EXPECT_EQ(io[0].count, 512);
  EXPECT_EQ(io[1].offset, 512);
  EXPECT_EQ(io[1].count, 12);
  EXPECT_EQ(io[2].offset, 524);
  EXPECT_EQ(io[2].count, 12);
  const std::vector<std::pair<int64_t, int64_t>> expected = {{540, 2}, {536, 4}, {542, 6}};
  EXPECT_EQ(RowReads(k), expected);
  // Row 0: a literal of 2, a zero-count run and a count at the last byte;
  // its third sample keeps row 1's.
  EXPECT_EQ(d.pixels, (std::vector<Bytes>{{9, 9, 9}, {1, 2, 3}, {5, 6, 3}}));
  EXPECT_TRUE(sgitest::KernelClean(k));
}

Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// n samples counting up from `first`.
Bytes Counting(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// One row decoded as the loader decodes it: the packets in a buffer with the
// walk's read slack after them, the row with its store slack and guard
// bytes after that. Returns the decoded samples; fails on a guard written.
Bytes DecodeInto(const Bytes& data, size_t width, bool units16) {
  Bytes packets(data);
  packets.resize(data.size() + sgi::kRlePacketSlack, 0x77);  // read, never decoded
  constexpr size_t kGuard = 16;
  Bytes row(width + sgi::kRleRowSlack + kGuard, 0xEE);
  const uint32_t length = static_cast<uint32_t>(data.size());
  const uint32_t written =
      units16
          ? sgi::DecodeRleRow16(packets.data(), length, row.data(), static_cast<uint32_t>(width))
          : sgi::DecodeRleRow(packets.data(), length, row.data(), static_cast<uint32_t>(width));
  EXPECT_LE(written, width);
  EXPECT_EQ(Bytes(row.end() - kGuard, row.end()), Bytes(kGuard, 0xEE)) << "guard written";
  return Bytes(row.begin(), row.begin() + std::min<size_t>(written, width));
}

TEST(DecodeRleRow, WalksPacketsByPositionAlone) {
  struct Case {
    const char* name;
    Bytes data;
    size_t width;
    Bytes expected;  // the samples decoded; the loader fills the rest
  };
  std::vector<Case> cases = {
      {"run with terminator", {0x03, 0x41, 0x00}, 3, {0x41, 0x41, 0x41}},
      {"run without terminator", {0x03, 0x41}, 3, {0x41, 0x41, 0x41}},
      {"literal with terminator", {0x82, 0x42, 0x43, 0x00}, 2, {0x42, 0x43}},
      {"mixed",
       {0x02, 0x41, 0x82, 0x42, 0x43, 0x03, 0x44, 0x00},
       7,
       {0x41, 0x41, 0x42, 0x43, 0x44, 0x44, 0x44}},
      {"zero run is a packet",
       {0x02, 0x41, 0x00, 0x55, 0x02, 0x46, 0x00},
       4,
       {0x41, 0x41, 0x46, 0x46}},
      {"zero literal is a packet",
       {0x02, 0x41, 0x80, 0x02, 0x46, 0x00},
       4,
       {0x41, 0x41, 0x46, 0x46}},
      {"count at the last byte is not decoded", {0x81, 0x42, 0x01}, 2, {0x42}},
      {"empty row", {}, 2, {}},
      {"one byte row", {0x05}, 2, {}},
      {"a row of one sample, by a run", {0x01, 0x33}, 1, {0x33}},
      {"a row of one sample, by a literal", {0x81, 0x33, 0x00}, 1, {0x33}},
      {"a row of one sample, by a long run", {0x7F, 0x33}, 1, {0x33}},
      {"run past the row is cut", {0x7F, 0x41}, 16, Bytes(16, 0x41)},
      {"literal past the data takes what is there", {0x85, 1, 2}, 5, {1, 2}},
      {"literal past the row is cut", {0x84, 1, 2, 3, 4, 0x02, 9}, 3, {1, 2, 3}},
      {"samples after the row are dropped", {0x02, 1, 0x02, 2, 0x82, 3, 4}, 3, {1, 1, 2}},
      {"a literal of 48 cut by the data in a wide row", Joined({{0xB0}, Counting(1, 47)}), 60,
       Counting(1, 47)},
      {"a literal of 40 and a run after it",
       Joined({{0xA8}, Counting(1, 40), {0x14, 9}, Bytes(48, 0x00)}), 60,
       Joined({Counting(1, 40), Bytes(20, 9)})},
      {"a short packet ending at the width", Joined({{0x83}, Counting(1, 3), {0x05, 9}}), 8,
       Joined({Counting(1, 3), Bytes(5, 9)})},
      {"a long run ending at the width", Joined({{0x83}, Counting(1, 3), {0x7D, 9}}), 128,
       Joined({Counting(1, 3), Bytes(125, 9)})},
      {"a long literal ending at the width", Joined({{0x02, 7}, {0xF0}, Counting(10, 112)}), 114,
       Joined({{7, 7}, Counting(10, 112)})},
      {"a short run reaching past the width", Joined({{0x83}, Counting(1, 3), {0x09, 9}}), 8,
       Joined({Counting(1, 3), Bytes(5, 9)})},
      {"a long literal reaching past the width", Joined({{0xFF}, Counting(1, 127)}), 100,
       Counting(1, 100)},
      {"a long run after a long literal, past the width",
       Joined({{0xC8}, Counting(1, 72), {0x7F, 5}, {0x7F, 6}}), 250,
       Joined({Counting(1, 72), Bytes(127, 5), Bytes(51, 6)})},
  };
  // Short packets of both kinds, each stored over the excess of the one
  // before, then packets of no samples, which decode nothing.
  Bytes shortPackets, shortSamples;
  for (uint8_t k = 1; k <= 9; ++k) {
    shortPackets.insert(shortPackets.end(), {k, static_cast<uint8_t>(0x10 + k)});
    shortSamples.insert(shortSamples.end(), k, static_cast<uint8_t>(0x10 + k));
    shortPackets.push_back(static_cast<uint8_t>(0x80 + k));
    for (uint8_t j = 0; j < k; ++j) {
      shortPackets.push_back(static_cast<uint8_t>(0x40 + j));
      shortSamples.push_back(static_cast<uint8_t>(0x40 + j));
    }
  }
  shortPackets.insert(shortPackets.end(), 60, 0x80);
  cases.push_back({"short packets end inside a wide row", shortPackets, shortSamples.size() + 60,
                   shortSamples});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeInto(c.data, c.width, false), c.expected);
  }
}

Bytes Units(std::initializer_list<uint16_t> units) {
  Bytes b;
  for (uint16_t u : units) {
    b.push_back(static_cast<uint8_t>(u >> 8));
    b.push_back(static_cast<uint8_t>(u));
  }
  return b;
}

// n 16-bit samples whose high bytes count up from `first`.
Bytes CountingUnits(uint8_t first, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.insert(b.end(), {static_cast<uint8_t>(first + i), 0x5C});
  return b;
}

TEST(DecodeRleRow16, WalksUnitsAndDeliversHighBytes) {
  const struct {
    const char* name;
    Bytes data;
    size_t width;
    Bytes expected;
  } cases[] = {
      {"run with terminator", Units({0x0003, 0x4111, 0x0000}), 3, {0x41, 0x41, 0x41}},
      {"run without terminator", Units({0x0003, 0x41FF}), 3, {0x41, 0x41, 0x41}},
      {"literal", Units({0x0082, 0x4201, 0x4302, 0x0000}), 2, {0x42, 0x43}},
      {"mixed",
       Units({0x0002, 0x4100, 0x0082, 0x4200, 0x4300, 0x0003, 0x4400, 0x0000}),
       7,
       {0x41, 0x41, 0x42, 0x43, 0x44, 0x44, 0x44}},
      {"zero run",
       Units({0x0002, 0x4100, 0x0000, 0x5500, 0x0002, 0x4600, 0x0000}),
       4,
       {0x41, 0x41, 0x46, 0x46}},
      {"zero literal",
       Units({0x0002, 0x4100, 0x0080, 0x0002, 0x4600, 0x0000}),
       4,
       {0x41, 0x41, 0x46, 0x46}},
      {"count at the last unit", Units({0x0081, 0x4200, 0x0001}), 2, {0x42}},
      {"one unit", Units({0x0005}), 2, {}},
      {"odd length: the last byte is no unit", {0x00, 0x81, 0x42, 0x00, 0x00}, 2, {0x42}},
      {"a row of one sample", Units({0x007F, 0x3300}), 1, {0x33}},
      {"run past the row is cut", Units({0x007F, 0x4100}), 16, Bytes(16, 0x41)},
      {"literal past the data", Units({0x0085, 0x0100, 0x0200}), 4, {1, 2}},
      {"a long literal, then a run ending at the width",
       Joined({Units({0x00E4}), CountingUnits(1, 100), Units({0x0014, 0x0900})}), 120,
       Joined({Counting(1, 100), Bytes(20, 9)})},
      {"a long literal reaching past the width", Joined({Units({0x00FF}), CountingUnits(1, 127)}),
       90, Counting(1, 90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeInto(c.data, c.width, true), c.expected);
  }
}

using Words = std::vector<uint16_t>;

Bytes WordsBe(const Words& words) {
  Bytes b;
  for (uint16_t w : words)
    b.insert(b.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
  return b;
}

// n whole 16-bit samples counting up from `first`, low bytes unlike high.
Words CountingWords(uint16_t first, size_t n) {
  Words w(n);
  for (size_t i = 0; i < n; ++i) w[i] = static_cast<uint16_t>(first + 0x0101 * i);
  return w;
}

Words JoinedWords(std::initializer_list<Words> parts) {
  Words all;
  for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The walk into whole samples, with the buffers the loader gives it and
// guards after the row's slack. Its high bytes must be what the high-byte
// walk delivers from the same packets.
Words DecodeSamplesInto(const Bytes& data, size_t width) {
  Bytes packets(data);
  packets.resize(data.size() + sgi::kRlePacketSlack, 0x77);
  constexpr size_t kGuard = 16;
  Words row(width + sgi::kRleRowSlack + kGuard, 0xEEEE);
  const uint32_t written = sgi::DecodeRleSamples16(
      packets.data(), static_cast<uint32_t>(data.size()), row.data(), static_cast<uint32_t>(width));
  EXPECT_LE(written, width);
  EXPECT_EQ(Words(row.end() - kGuard, row.end()), Words(kGuard, 0xEEEE)) << "guard written";
  row.resize(std::min<size_t>(written, width));
  Bytes high;
  for (uint16_t v : row) high.push_back(static_cast<uint8_t>(v >> 8));
  EXPECT_EQ(high, DecodeInto(data, width, true)) << "the two 16-bit walks disagree";
  return row;
}

TEST(DecodeRleSamples16, WalksUnitsIntoWholeSamples) {
  const Words lit127 = CountingWords(0x1001, 127);
  const Words lit300 = CountingWords(0x2003, 300);
  const struct {
    const char* name;
    Bytes data;
    size_t width;
    Words expected;
  } cases[] = {
      {"a row of one sample, by a run", Units({0x0001, 0xABCD}), 1, {0xABCD}},
      {"a row of one sample, by a literal", Units({0x0081, 0x1234, 0x0000}), 1, {0x1234}},
      {"a run of 127", Units({0x007F, 0xBEEF}), 127, Words(127, 0xBEEF)},
      {"128 by a run of 127 and one of 1", Units({0x007F, 0xBEEF, 0x0001, 0xBEEF}), 128,
       Words(128, 0xBEEF)},
      {"a literal of 127", Joined({Units({0x00FF}), WordsBe(lit127)}), 127, lit127},
      {"128 by a literal of 127 and one of 1",
       Joined({Units({0x00FF}), WordsBe(lit127), Units({0x0081, 0x0102})}), 128,
       JoinedWords({lit127, {0x0102}})},
      {"a long literal in three packets",
       Joined({Units({0x00FF}), WordsBe(Words(lit300.begin(), lit300.begin() + 127)),
               Units({0x00FF}), WordsBe(Words(lit300.begin() + 127, lit300.begin() + 254)),
               Units({0x00AE}), WordsBe(Words(lit300.begin() + 254, lit300.end()))}),
       300, lit300},
      {"with the end packet", Units({0x0082, 0x0102, 0x0304, 0x0000}), 2, {0x0102, 0x0304}},
      {"without the end packet", Units({0x0082, 0x0102, 0x0304}), 2, {0x0102, 0x0304}},
      {"the count's high byte is not part of it",
       Units({0xFF03, 0x0102, 0x7F81, 0x0506}),
       4,
       {0x0102, 0x0102, 0x0102, 0x0506}},
      {"a run of no samples passes over its value",
       Units({0x0000, 0x7777, 0x0002, 0x0304}),
       2,
       {0x0304, 0x0304}},
      {"a truncated literal takes what is there",
       Units({0x0085, 0x0A0B, 0x0C0D, 0x0E0F}),
       5,
       {0x0A0B, 0x0C0D, 0x0E0F}},
      {"a run without its value decodes nothing", Units({0x0081, 0x1111, 0x0005}), 6, {0x1111}},
      {"odd length: the last byte is no unit", {0x00, 0x81, 0x42, 0x43, 0x99}, 1, {0x4243}},
      {"a run past the row is cut", Units({0x007F, 0x4142}), 16, Words(16, 0x4142)},
      {"a literal past the row is cut", Joined({Units({0x00FF}), WordsBe(lit127)}), 90,
       Words(lit127.begin(), lit127.begin() + 90)},
      {"a long run after a long literal, past the width",
       Joined({Units({0x00C8}), WordsBe(CountingWords(0x0100, 72)), Units({0x007F, 0x0505}),
               Units({0x007F, 0x0606})}),
       250, JoinedWords({CountingWords(0x0100, 72), Words(127, 0x0505), Words(51, 0x0606)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeSamplesInto(c.data, c.width), c.expected);
  }
}

// Two table entries over one run of bytes, the second starting at the
// first's second packet, each decoded by its own start and length.
TEST(DecodeRleSamples16, EntriesSharingPacketsDecodeByTheirOwnStartAndLength) {
  const Bytes packets = Units({0x0002, 0x0A0B, 0x0083, 0x0102, 0x0304, 0x0506, 0x0000});
  EXPECT_EQ(DecodeSamplesInto(packets, 5), (Words{0x0A0B, 0x0A0B, 0x0102, 0x0304, 0x0506}));
  EXPECT_EQ(DecodeSamplesInto(Bytes(packets.begin() + 4, packets.end()), 3),
            (Words{0x0102, 0x0304, 0x0506}));
}

// The walk over a row handed over in two blocks, split at every unit, as
// a reader with a small packet buffer hands it: it stops before a packet
// that reaches past the first block and goes on from there to the same row.
TEST(WalkRlePackets16, ARowSplitAnywhereWalksToTheSameSamples) {
  const Words samples = JoinedWords(
      {CountingWords(0x0100, 70), Words(130, 0xA5A5), {0x0001, 0x0002, 0x0002}, Words(5, 0x0102)});
  const uint32_t width = static_cast<uint32_t>(samples.size());
  Bytes packets(sgi::RleRowCapacity(width, 2, true));
  packets.resize(sgi::EncodeRleRow16(samples.data(), width, packets.data(), true));
  const uint32_t units = static_cast<uint32_t>(packets.size() / 2);
  for (uint32_t split = 0; split <= units; ++split) {
    SCOPED_TRACE(split);
    // Only the first block's units; what follows them is not the row's.
    Bytes buffer(packets.begin(), packets.begin() + 2 * split);
    buffer.resize(buffer.size() + sgi::kRlePacketSlack, 0x77);
    Words row(width + sgi::kRleRowSlack);
    sgi::RleWalk walk{0, 0};
    const uint32_t stopped =
        sgi::WalkRlePackets16(buffer.data(), split, units - 1, row.data(), width, &walk, 100);
    ASSERT_LE(stopped, split);
    ASSERT_TRUE(std::equal(row.begin(), row.begin() + walk.written, samples.begin()));
    Bytes rest(packets.begin() + 2 * stopped, packets.end());
    rest.resize(rest.size() + sgi::kRlePacketSlack);
    sgi::WalkRlePackets16(rest.data(), units - stopped, units - 1 - stopped, row.data(), width,
                          &walk, 100);
    ASSERT_EQ(walk.written, width);
    ASSERT_EQ(Words(row.begin(), row.begin() + width), samples);
  }
}

TEST(LoadRunLength, UnwrittenSamplesKeepThePreviousChannelRow) {
  testkernel::TestKernel k;
  const Shape s{4, 2, 3, 1};
  // Entries c * 2 + y; row 1 is delivered first.
  const std::vector<Bytes> rows = {
      {0x02, 7},               // c0 y0: 7 7, then what c2 of row 1 left
      {},                      // c0 y1: nothing: zeros before the first row
      {0x05},                  // c1 y0: one byte, nothing decoded
      {0x84, 1, 2, 3, 4},      // c1 y1
      {0x84, 10, 11, 12, 13},  // c2 y0
      {0x01, 9},               // c2 y1: 9, then c1's 2 3 4
  };
  k.AddFile("f.sgi", sgitest::RunLength(s, rows));
  const Delivery d = LoadFile("f.sgi", 24);
  ASSERT_EQ(d.result, FLT_SUCCESS);
  ASSERT_EQ(d.pixels.size(), 2u);
  EXPECT_EQ(d.pixels[0], (Bytes{0, 1, 9, 0, 2, 2, 0, 3, 3, 0, 4, 4}));
  EXPECT_EQ(d.pixels[1], (Bytes{7, 7, 10, 7, 7, 11, 3, 3, 12, 4, 4, 13}));
  EXPECT_TRUE(sgitest::KernelClean(k));
}

// Pixel x of file row y as delivered at `delivered` channels from a file of z.
Bytes Expected(uint32_t z, uint32_t delivered, uint32_t y, uint32_t x) {
  auto s = [&](uint32_t c) { return sgitest::Sample(c, y, x); };
  const uint32_t used = delivered == 4 ? std::min(z, 4u) : (z < 3 ? 1 : 3);
  Bytes p;
  if (delivered == 1) {
    if (used == 1) return {s(0)};
    return {static_cast<uint8_t>((299u * s(0) + 587u * s(1) + 114u * s(2) + 500u) / 1000u)};
  }
  if (delivered == 3) {
    if (used == 1) return {s(0), s(0), s(0)};
    return {s(0), s(1), s(2)};
  }
  switch (used) {
    case 1:
      return {s(0), s(0), s(0), 255};
    case 2:
      return {s(0), s(0), s(0), s(1)};
    case 3:
      return {s(0), s(1), s(2), 255};
    default:
      return {s(0), s(1), s(2), s(3)};
  }
}

// Literal packets of the samples given, 127 at most each.
Bytes Literals(const Bytes& samples) {
  Bytes d;
  for (size_t at = 0; at < samples.size(); at += 127) {
    const size_t k = std::min<size_t>(127, samples.size() - at);
    d.push_back(static_cast<uint8_t>(0x80 + k));
    d.insert(d.end(), samples.begin() + at, samples.begin() + at + k);
  }
  return d;
}

// The walk stores past a short row's last decoded sample; those samples must
// still come from the channel row decoded before.
TEST(LoadRunLength, AShortRowAfterAFullOneKeepsThePreviousRowsSamples) {
  const uint32_t w = 300;
  const Bytes full0 = Counting(0, w), full1 = Counting(100, w), full2 = Counting(200, w);
  const Bytes three = {0x03, 9};  // three samples, then nothing
  const struct {
    const char* name;
    uint32_t z;
    std::vector<Bytes> rows;          // entries c * 2 + y; row 1 comes first
    std::vector<Bytes> planesOfRow0;  // per channel, as delivered
  } cases[] = {
      {"one channel", 1, {three, Literals(full0)}, {Joined({Bytes(3, 9), Counting(3, w - 3)})}},
      {"one channel, a long run then the end of the data",
       1,
       {Joined({{0x7F, 9}, {0xFF}, Counting(1, 5)}), Literals(full0)},
       {Joined({Bytes(127, 9), Counting(1, 5), Counting(132, w - 132)})}},
      {"three channels, the first channel short after the last of the row before",
       3,
       {three, Literals(full0), Literals(full1), Literals(full1), Literals(full2), Literals(full2)},
       {Joined({Bytes(3, 9), Counting(203, w - 3)}), full1, full2}},
      {"three channels, a later channel short",
       3,
       {Literals(full0), Literals(full2), three, Literals(full1), Literals(full2), Literals(full0)},
       {full0, Joined({Bytes(3, 9), Counting(3, w - 3)}), full2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkernel::TestKernel k;
    k.AddFile("f.sgi", sgitest::RunLength({w, 2, c.z, 1}, c.rows));
    const Delivery d = LoadFile("f.sgi", static_cast<int32_t>(8 * c.z));
    ASSERT_EQ(d.result, FLT_SUCCESS);
    ASSERT_EQ(d.pixels.size(), 2u);
    Bytes expected(static_cast<size_t>(w) * c.z);
    for (uint32_t ch = 0; ch < c.z; ++ch)
      for (uint32_t x = 0; x < w; ++x) expected[x * c.z + ch] = c.planesOfRow0[ch][x];
    EXPECT_EQ(d.pixels[1], expected);
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

// A row longer than the packet buffer, its packets decoded across blocks.
TEST(LoadRunLength, ARowLongerThanThePacketBufferDecodesAcrossBlocks) {
  const uint32_t w = 200;
  for (const uint32_t padding : {150u, 209u, 300u}) {
    SCOPED_TRACE(testing::Message() << padding << " empty packets first");
    Bytes row(padding, 0x80);
    const Bytes packets = Literals(Counting(0, w));
    row.insert(row.end(), packets.begin(), packets.end());
    row.push_back(0x00);
    testkernel::TestKernel k;
    k.AddFile("f.sgi", sgitest::RunLength({w, 1, 1, 1}, {row}));
    const Delivery d = LoadFile("f.sgi", 8);
    ASSERT_EQ(d.result, FLT_SUCCESS);
    EXPECT_EQ(d.pixels[0], Counting(0, w));
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

TEST(LoadConversion, DeliversTheRequestedDepthFromAnyChannelCount) {
  for (uint32_t storage : {0u, 1u})
    for (uint32_t bpc : {1u, 2u})
      for (uint32_t z : {1u, 2u, 3u, 4u, 5u})
        for (int32_t bpp : {8, 24, 32}) {
          SCOPED_TRACE(testing::Message()
                       << "storage " << storage << " bpc " << bpc << " z " << z << " bpp " << bpp);
          testkernel::TestKernel k;
          const Shape s{5, 3, z, storage, bpc};
          // 16-bit samples carry the 8-bit value in their high byte.
          auto sample = [&](uint32_t c, uint32_t y, uint32_t x) -> uint16_t {
            const uint16_t v = sgitest::Sample(c, y, x);
            return bpc == 2 ? static_cast<uint16_t>(v << 8 | (x * 37 + 5)) : v;
          };
          k.AddFile("f.sgi", storage ? sgitest::RunLengthOfSamples(s, sample)
                                     : sgitest::Verbatim(s, sample));
          const Delivery d = LoadFile("f.sgi", bpp);
          ASSERT_EQ(d.result, FLT_SUCCESS);
          EXPECT_EQ(d.bitmap.bitsPerPixel, bpp);
          EXPECT_EQ(d.bitmap.imageSize, 4u * ((static_cast<uint32_t>(bpp) * 5 + 31) / 32) * 3);
          ASSERT_EQ(d.rows.size(), 3u);
          for (size_t i = 0; i < 3; ++i) {
            Bytes want;
            for (uint32_t x = 0; x < 5; ++x) {
              const Bytes p =
                  Expected(z, static_cast<uint32_t>(bpp) / 8, static_cast<uint32_t>(d.rows[i]), x);
              want.insert(want.end(), p.begin(), p.end());
            }
            EXPECT_EQ(d.pixels[i], want);
          }
          EXPECT_TRUE(sgitest::KernelClean(k));
        }
}

TEST(LoadConversion, ReadsOnlyTheTableEntriesOfTheChannelsUsed) {
  testkernel::TestKernel k;
  const Shape s{2, 3, 5, 1};
  k.AddFile("f.sgi", sgitest::RunLengthOfSamples(s, Sample8));
  ASSERT_EQ(LoadFile("f.sgi", 32).result, FLT_SUCCESS);
  const auto io = FileCalls(k);
  // starttab: 4 channels x 3 rows from 512; then lengthtab from where the
  // file's own begins, 512 + 4 * 3 * 5.
  ASSERT_GE(io.size(), 4u);
  EXPECT_EQ(io[1].op, Op::Read);
  EXPECT_EQ(io[1].offset, 512);
  EXPECT_EQ(io[1].count, 48);
  EXPECT_EQ(io[2].op, Op::Seek);
  EXPECT_EQ(io[2].offset, 572);
  EXPECT_EQ(io[3].op, Op::Read);
  EXPECT_EQ(io[3].count, 48);
  size_t tableBytes = 0;
  for (const auto& a : k.CallsOf(Op::Alloc))
    if (a.count == 48) ++tableBytes;
  EXPECT_EQ(tableBytes, 2u);
}

TEST(LoadDamaged, AVerbatimFileMissingItsLastByteDeliversNothing) {
  testkernel::TestKernel k;
  Bytes f = sgitest::Verbatim({4, 3, 3}, Sample8);
  f.pop_back();
  k.AddFile("f.sgi", f);
  const Delivery d = LoadFile("f.sgi", 24);
  EXPECT_EQ(d.result, FLT_ERR_FILE_READ);
  EXPECT_TRUE(d.rows.empty());
  EXPECT_TRUE(sgitest::KernelClean(k));
}

TEST(LoadDamaged, RowsDeliveredBeforeAShortRowStay) {
  testkernel::TestKernel k;
  const Shape s{4, 3, 1, 1, 1, 2};
  Bytes f = sgitest::RunLengthOfSamples(s, Sample8);
  sgitest::PutBe32(f, 512, 100000);  // row 0 lies past the end of the file
  k.AddFile("f.sgi", f);
  const Delivery d = LoadFile("f.sgi", 8);
  EXPECT_EQ(d.result, FLT_ERR_FILE_READ);
  EXPECT_EQ(d.rows, (std::vector<int32_t>{2, 1}));
  EXPECT_TRUE(sgitest::KernelClean(k));
}

TEST(LoadDamaged, HugeLengthEntriesCostNoMoreMemoryThanTheFileHolds) {
  testkernel::TestKernel k;
  // 600 bytes in all, every lengthtab entry 0xFFFFFFFF.
  const Shape s{16, 4, 3, 1};
  Bytes f = sgitest::Header(s);
  f.resize(512 + 8 * 12, 0);
  for (uint32_t i = 0; i < 12; ++i) {
    sgitest::PutBe32(f, 512 + 4 * i, 512);
    sgitest::PutBe32(f, 512 + 48 + 4 * i, 0xFFFFFFFFu);
  }
  f.resize(600, 0x42);
  k.AddFile("f.sgi", f);
  const Delivery d = LoadFile("f.sgi", 24);
  EXPECT_EQ(d.result, FLT_ERR_FILE_READ);
  const uint64_t rowsAndTables = 16 * 3 + 16 * 3 + 2 * 48;
  EXPECT_LE(k.PeakAllocatedBytes(), rowsAndTables + 4096);
  EXPECT_TRUE(sgitest::KernelClean(k));
}

TEST(LoadOffsets, AreComputedIn64Bits) {
  testkernel::TestKernel k;
  // 16-bit samples: the top row of channel 0 already lies beyond 4 GiB.
  k.AddFile("f.sgi", sgitest::Header({65535, 65535, 3, 0, 2}));
  EXPECT_EQ(LoadFile("f.sgi", 24).result, FLT_ERR_FILE_READ);
  const auto seeks = k.CallsOf(Op::Seek);
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_EQ(seeks[0].offset, 512 + 2ll * 65534 * 65535);
  EXPECT_TRUE(sgitest::KernelClean(k));
}

// Allocation and read counts of a clean load, then each one failed in turn.
struct FaultCase {
  const char* name;
  Shape shape;
  int32_t bitsPerPixel;
};

const FaultCase kFaultCases[] = {
    {"verbatim gray", {5, 3, 1, 0, 1, 2}, 8},   {"verbatim rgb", {5, 3, 3, 0}, 24},
    {"verbatim rgba", {5, 3, 4, 0}, 32},        {"verbatim 16-bit rgb", {5, 3, 3, 0, 2}, 24},
    {"run-length gray", {5, 3, 1, 1, 1, 2}, 8}, {"run-length rgb", {5, 3, 3, 1}, 24},
    {"run-length rgba", {5, 3, 4, 1}, 32},      {"run-length 2 channels", {5, 3, 2, 1}, 32},
};

Bytes FileFor(const Shape& s) {
  return s.storage ? sgitest::RunLengthOfSamples(s, Sample8) : sgitest::Verbatim(s, Sample8);
}

// Frees must follow the row buffer, channel rows, packets, tables order,
// and the file is closed last.
void ExpectReleaseOrder(const testkernel::TestKernel& k) {
  std::map<const void*, int> role;  // allocation order: row, planes, [starttab, lengthtab], packets
  int index = 0;
  std::vector<int> order;
  const auto& calls = k.Calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.op == Op::Alloc && c.pointer) role[c.pointer] = index++;
    // The table pair gives back its first table itself when the second fails.
    const bool pairCleanup = i > 0 && calls[i - 1].op == Op::Alloc && !calls[i - 1].pointer;
    if (c.op == Op::Free && !pairCleanup) order.push_back(role.at(c.pointer));
  }
  // Rank by the release order: 0 row, 1 planes, then packets before the tables.
  auto rank = [&](int r) {
    if (r <= 1) return r;
    const bool hasTables = index >= 4;
    if (!hasTables) return 2;  // the 16-bit verbatim packet buffer
    return r == 4 ? 2 : r + 1;
  };
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(rank(order[i - 1]), rank(order[i]));
  if (!k.CallsOf(Op::Open).empty() && k.CallsOf(Op::Open)[0].result >= 0) {
    EXPECT_EQ(k.Calls().back().op, Op::Close);
  }
}

TEST(LoadFaults, EveryAllocationAndReadFailureIsReportedAndReleased) {
  for (const auto& c : kFaultCases) {
    SCOPED_TRACE(c.name);
    int allocs = 0, reads = 0;
    {
      testkernel::TestKernel k;
      k.AddFile("f.sgi", FileFor(c.shape));
      ASSERT_EQ(LoadFile("f.sgi", c.bitsPerPixel).result, FLT_SUCCESS);
      allocs = k.CallCount(Op::Alloc);
      reads = k.CallCount(Op::Read);
      ExpectReleaseOrder(k);
      EXPECT_TRUE(sgitest::KernelClean(k));
    }
    for (int n = 1; n <= allocs; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n);
      testkernel::TestKernel k;
      k.AddFile("f.sgi", FileFor(c.shape));
      k.FailNth(Op::Alloc, n);
      const Delivery d = LoadFile("f.sgi", c.bitsPerPixel);
      EXPECT_EQ(d.result, FLT_ERR_NO_MEMORY);
      EXPECT_TRUE(d.rows.empty());
      ExpectReleaseOrder(k);
      EXPECT_TRUE(sgitest::KernelClean(k));
    }
    for (int n = 1; n <= reads; ++n) {
      for (bool shortRead : {false, true}) {
        SCOPED_TRACE(testing::Message() << "read " << n << (shortRead ? " short" : " failed"));
        testkernel::TestKernel k;
        k.AddFile("f.sgi", FileFor(c.shape));
        if (shortRead) {
          k.ShortNth(Op::Read, n, 1);
        } else {
          k.FailNth(Op::Read, n);
        }
        const Delivery d = LoadFile("f.sgi", c.bitsPerPixel);
        EXPECT_EQ(d.result, FLT_ERR_FILE_READ);
        ExpectReleaseOrder(k);
        EXPECT_TRUE(sgitest::KernelClean(k));
      }
    }
  }
}

// Bytes the loader read from files, in all.
int64_t BytesRead(const testkernel::TestKernel& k) {
  int64_t bytes = 0;
  for (const auto& c : k.CallsOf(Op::Read)) bytes += c.result > 0 ? c.result : 0;
  return bytes;
}

// Packets of no samples inside a row: up to 2 x XSIZE + 64 are walked over,
// one more stops the load. Each case builds the row from a prefix of real
// packets, the empty packets and a literal that fills the row, so a load
// that gets past the bound shows the literal's samples.
TEST(LoadHostile, EmptyPacketsBeyondTheBoundStopTheLoad) {
  const struct {
    const char* name;
    Shape shape;
    int32_t bitsPerPixel;
    uint8_t empty;    // 0x00 (two bytes with its value) or 0x80 (one byte)
    uint32_t prefix;  // samples of real packets before the empty ones
    uint32_t target;  // the channel row that carries them, c * YSIZE + y
  } cases[] = {
      {"empty literals in a narrow gray row", {4, 1, 1, 1}, 8, 0x80, 0, 0},
      {"empty runs in a narrow gray row", {4, 1, 1, 1}, 8, 0x00, 0, 0},
      {"after real packets, across several blocks of a wide row", {300, 1, 1, 1}, 8, 0x80, 100, 0},
      {"in the last channel of the last row of an RGBA image", {5, 3, 4, 1}, 32, 0x00, 2, 9},
      {"16-bit units", {4, 2, 1, 1, 2}, 8, 0x80, 1, 1},
  };
  for (const auto& c : cases) {
    const uint32_t bound = 2 * c.shape.x + 64;
    for (const uint32_t count : {bound, bound + 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << count << " empty packets");
      // A count is the low byte of a 16-bit unit, a sample its high byte.
      const bool units16 = c.shape.bpc == 2;
      const auto count8 = [units16](Bytes& b, uint8_t v) {
        if (units16) b.push_back(0);
        b.push_back(v);
      };
      const auto sample = [units16](Bytes& b, uint8_t v) {
        b.push_back(v);
        if (units16) b.push_back(0);
      };
      std::vector<Bytes> rows;
      for (uint32_t i = 0; i < c.shape.y * c.shape.z; ++i) {
        Bytes row;
        uint32_t x = 0;
        if (i == c.target) {
          for (; x < c.prefix; ++x) count8(row, 0x01), sample(row, static_cast<uint8_t>(x));
          for (uint32_t k = 0; k < count; ++k) {
            count8(row, c.empty);
            if (c.empty == 0x00) sample(row, 0x33);
          }
        }
        for (; x < c.shape.x; x += 127) {
          const uint32_t n = std::min(127u, c.shape.x - x);
          count8(row, static_cast<uint8_t>(0x80 + n));
          for (uint32_t j = 0; j < n; ++j) sample(row, static_cast<uint8_t>(x + j + 7 * i));
        }
        rows.push_back(row);
      }
      testkernel::TestKernel k;
      k.AddFile("f.sgi", sgitest::RunLength(c.shape, rows));
      const Delivery d = LoadFile("f.sgi", c.bitsPerPixel);
      const uint32_t rowsBefore = c.shape.y - 1 - c.target % c.shape.y;
      if (count == bound) {
        ASSERT_EQ(d.result, FLT_SUCCESS);
        ASSERT_EQ(d.rows.size(), c.shape.y);
        const uint32_t y = c.target % c.shape.y, ch = c.target / c.shape.y;
        const Bytes& pixels = d.pixels[c.shape.y - 1 - y];
        for (uint32_t x = 0; x < c.shape.x; ++x) {
          const uint8_t want = static_cast<uint8_t>(x < c.prefix ? x : x + 7 * c.target);
          ASSERT_EQ(pixels[x * c.shape.z + ch], want) << "x " << x;
        }
      } else {
        EXPECT_EQ(d.result, FLT_ERR_FILE_READ);
        EXPECT_EQ(d.rows.size(), rowsBefore);
      }
      ExpectReleaseOrder(k);
      EXPECT_TRUE(sgitest::KernelClean(k));
    }
  }
}

// The hostile files: one row of gray per line, every lengthtab entry a
// stretch of megabytes over the same bytes. The walk ends when the row is
// full, so the load reads a few bytes per row, not the stretch.
TEST(LoadHostile, LongLengthEntriesOverTheSameBytesAreReadOnlyAsFarAsTheRowNeeds) {
  const struct {
    const char* name;
    uint32_t height;
    uint32_t channels;
    uint32_t stretch;
  } cases[] = {{"1 x 65535 gray, 16 MiB rows", 65535, 1, 16u << 20},
               {"1 x 16384 RGBA, 4 MiB rows", 16384, 4, 4u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape s{1, c.height, c.channels, 1};
    const uint32_t entries = s.y * s.z;
    Bytes f = sgitest::Header(s);
    const uint32_t data = 512 + 8 * entries;
    f.resize(data, 0);
    for (uint32_t i = 0; i < entries; ++i) {
      sgitest::PutBe32(f, 512 + 4 * i, data);
      sgitest::PutBe32(f, 512 + 4 * entries + 4 * i, c.stretch);
    }
    // Runs of one sample, all the way.
    for (uint32_t i = 0; i < c.stretch / 2; ++i) f.push_back(0x01), f.push_back(0x5A);
    testkernel::TestKernel k;
    k.AddFile("f.sgi", std::move(f));
    const Delivery d = LoadFile("f.sgi", c.channels == 1 ? 8 : 32);
    ASSERT_EQ(d.result, FLT_SUCCESS);
    ASSERT_EQ(d.rows.size(), c.height);
    EXPECT_EQ(d.pixels[0], Bytes(c.channels, 0x5A));
    // Tables, then per channel row its last byte and one block of the
    // packet buffer (9 bytes for a width of 1).
    EXPECT_LE(BytesRead(k), 512 + 8 * int64_t{entries} + int64_t{entries} * (1 + 9));
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

// A row longer than the packet buffer is read a block at a time, only as far
// as the walk needs; but it must lie inside the file, as a row read whole
// must.
TEST(LoadHostile, ALongRowIsReadAsTheWalkNeedsItButMustLieInsideTheFile) {
  const uint32_t width = 40;
  const Shape s{width, 1, 1, 1};
  Bytes row;
  for (uint32_t x = 0; x < width; ++x) row.push_back(0x01), row.push_back(static_cast<uint8_t>(x));
  row.resize(100000, 0x80);  // then a long tail the walk never reaches
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the tail's last byte missing" : "the whole tail there");
    Bytes f = sgitest::RunLength(s, {row});
    if (cut) f.pop_back();
    testkernel::TestKernel k;
    k.AddFile("f.sgi", f);
    const Delivery d = LoadFile("f.sgi", 8);
    if (cut) {
      EXPECT_EQ(d.result, FLT_ERR_FILE_READ);
      EXPECT_TRUE(d.rows.empty());
    } else {
      ASSERT_EQ(d.result, FLT_SUCCESS);
      Bytes expected(width);
      for (uint32_t x = 0; x < width; ++x) expected[x] = static_cast<uint8_t>(x);
      EXPECT_EQ(d.pixels[0], expected);
    }
    // 80 bytes of packets fill the row: the header, the tables, the last
    // byte and a few blocks of the 48-byte buffer.
    EXPECT_LE(BytesRead(k), 512 + 8 + 1 + 3 * 48);
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

TEST(LoadBuffers, TakeTheirFlagsAndAreClearedBeforeUse) {
  testkernel::TestKernel k;
  k.AddFile("f.sgi", FileFor({5, 3, 3, 1}));
  ASSERT_EQ(LoadFile("f.sgi", 24).result, FLT_SUCCESS);
  const auto allocs = k.CallsOf(Op::Alloc);
  ASSERT_EQ(allocs.size(), 5u);
  EXPECT_EQ(allocs[0].flags, 1);  // row buffer
  EXPECT_EQ(allocs[0].count, 15);
  EXPECT_EQ(allocs[1].flags, 2);  // channel rows
  EXPECT_EQ(allocs[2].flags, 1);  // starttab
  EXPECT_EQ(allocs[3].flags, 1);  // lengthtab
  EXPECT_EQ(allocs[2].count, 36);
  EXPECT_EQ(allocs[4].flags, 2);  // packets
  for (const auto& a : allocs) {
    EXPECT_EQ(a.path, u"api/filters/sgi/common/sgi");
    EXPECT_GT(a.line, 0);
  }
}

TEST(LoadCorpus, EveryFileGivesWhatTheManifestSays) {
  const std::string corpus = SGI_CORPUS_DIR;
  const auto manifest = testsupport::ReadManifest(corpus);
  if (manifest.empty()) GTEST_SKIP() << "no corpus at " << corpus;
  for (const auto& row : manifest) {
    SCOPED_TRACE(row.file);
    const auto bytes = testsupport::ReadFile(corpus + "/" + row.file);
    ASSERT_TRUE(bytes);
    testkernel::TestKernel k;
    k.AddFile("f.sgi", *bytes);
    const Delivery d = LoadFile("f.sgi", row.requestBpp);
    EXPECT_EQ(d.result, row.load);
    EXPECT_EQ(static_cast<int>(d.rows.size()), row.rows);
    uint32_t crc = 0;
    for (const auto& p : d.pixels) crc = testsupport::Crc32(crc, p.data(), p.size());
    EXPECT_EQ(crc, row.crc32);
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

}  // namespace

namespace {

// A plain model of the walk: one channel row buffer shared by every channel
// and row, written one sample at a time.
std::vector<Bytes> ModelLoad(const Shape& s, const std::vector<Bytes>& rows) {
  Bytes shared(s.x, 0);
  std::vector<Bytes> out;
  for (uint32_t y = s.y; y-- > 0;) {
    Bytes pixels(static_cast<size_t>(s.x) * s.z);
    for (uint32_t c = 0; c < s.z; ++c) {
      const Bytes& d = rows[c * s.y + y];
      const size_t last = d.size() < 2 ? 0 : d.size() - 1;
      size_t p = 0, x = 0;
      while (p < last) {
        const uint8_t b = d[p];
        const size_t n = b & 0x7F;
        if (b & 0x80) {
          for (size_t k = 1; k <= n && p + k <= last; ++k, ++x)
            if (x < s.x) shared[x] = d[p + k];
          p += n + 1;
        } else {
          for (size_t k = 0; k < n; ++k, ++x)
            if (x < s.x) shared[x] = d[p + 1];
          p += 2;
        }
      }
      for (uint32_t i = 0; i < s.x; ++i) pixels[i * s.z + c] = shared[i];
    }
    out.push_back(pixels);
  }
  return out;
}

TEST(LoadRunLength, MatchesAPlainWalkOnDamagedRows) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 400; ++trial) {
    const uint32_t z = 1 + static_cast<uint32_t>(rng() % 4);
    const Shape s{1 + static_cast<uint32_t>(rng() % 120), 1 + static_cast<uint32_t>(rng() % 4), z,
                  1};
    std::vector<Bytes> rows;
    for (uint32_t i = 0; i < s.y * s.z; ++i) {
      Bytes d;
      const size_t packets = rng() % 12;
      for (size_t k = 0; k < packets; ++k) {
        const uint32_t kind = rng() % 8;
        const uint8_t n = static_cast<uint8_t>(kind < 5 ? rng() % 17 : rng() % 128);
        if (kind % 2) {
          d.push_back(static_cast<uint8_t>(0x80 | n));
          for (uint8_t j = 0; j < n; ++j) d.push_back(static_cast<uint8_t>(rng()));
        } else {
          d.push_back(n);
          d.push_back(static_cast<uint8_t>(rng()));
        }
      }
      // Some rows are cut short, some end in padding of empty packets.
      if (rng() % 3 == 0 && !d.empty()) d.resize(rng() % d.size());
      if (rng() % 3 == 0) d.insert(d.end(), rng() % 40, 0x80);
      rows.push_back(d);
    }
    if (z == 2) continue;  // delivered converted; the conversion tests cover it
    SCOPED_TRACE(testing::Message()
                 << "trial " << trial << ": " << s.x << " x " << s.y << " x " << s.z);
    testkernel::TestKernel k;
    k.AddFile("f.sgi", sgitest::RunLength(s, rows));
    const int32_t bpp = z == 1 ? 8 : (z == 4 ? 32 : 24);
    const Delivery d = LoadFile("f.sgi", bpp);
    ASSERT_EQ(d.result, FLT_SUCCESS);
    ASSERT_EQ(d.pixels, ModelLoad(s, rows));
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

}  // namespace
