// The codec core on its own: header facts, the check's reasons, headers
// written from facts, where rows stand, verbatim 16-bit rows, the shuffles
// and channel conversions, and the depth conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sgi_core.h"
#include "sgi_files.h"

namespace {

using sgitest::Bytes;
using Words = std::vector<uint16_t>;

TEST(ReadHeader, TakesEveryFieldFromItsOffset) {
  Bytes h(512, 0);
  const uint8_t fields[] = {0x01, 0xDA, 0x01, 0x02, 0x00, 0x03, 0x12, 0x34, 0x56, 0x78,
                            0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0xFF, 0xFE};
  std::memcpy(h.data(), fields, sizeof fields);
  std::memcpy(h.data() + 24, "a name", 6);
  h[107] = 2;
  h[104] = 1;
  sgi::HeaderFacts f;
  sgi::ReadHeader(h.data(), &f);
  EXPECT_EQ(f.magic, 474u);
  EXPECT_EQ(f.storage, 1u);
  EXPECT_EQ(f.bpc, 2u);
  EXPECT_EQ(f.dimension, 3u);
  EXPECT_EQ(f.xsize, 0x1234u);
  EXPECT_EQ(f.ysize, 0x5678u);
  EXPECT_EQ(f.zsize, 4u);
  EXPECT_EQ(f.pixmin, 7u);
  EXPECT_EQ(f.pixmax, 0xFFFEu);
  EXPECT_EQ(f.colormap, 0x01000002u);
  EXPECT_STREQ(f.name, "a name");
}

TEST(ReadHeader, TheNameEndsAtItsFirstZeroOrAfterAllItsBytes) {
  for (const size_t length : {0, 1, 79, 80}) {
    SCOPED_TRACE(length);
    Bytes h = sgitest::Header({1, 1, 1});
    for (size_t i = 0; i < length; ++i) h[24 + i] = static_cast<uint8_t>('a' + i % 26);
    if (length < 80) {
      h[24 + length + 1] = 'z';  // not part of the name: after its zero
    } else {
      h[104] = 0x55;  // COLORMAP's first byte, straight after the name
    }
    sgi::HeaderFacts f;
    std::memset(f.name, 'x', sizeof f.name);
    sgi::ReadHeader(h.data(), &f);
    EXPECT_EQ(std::string(f.name),
              std::string(reinterpret_cast<const char*>(h.data() + 24), length));
    EXPECT_EQ(f.name[sgi::kNameBytes], '\0');
  }
}

TEST(CheckHeader, GivesTheFirstReasonThatApplies) {
  const struct {
    const char* name;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // set over a valid RGB header
    sgi::HeaderStatus expected;
  } cases[] = {
      {"valid", {}, sgi::HeaderStatus::kOk},
      {"magic swapped", {{0, 0xDA}, {1, 0x01}}, sgi::HeaderStatus::kNotSgi},
      {"magic wrong and bpc wrong", {{1, 0xDB}, {3, 3}}, sgi::HeaderStatus::kNotSgi},
      {"storage 2", {{2, 2}}, sgi::HeaderStatus::kUnsupportedStorage},
      {"storage 2 and dimension 0", {{2, 2}, {5, 0}}, sgi::HeaderStatus::kUnsupportedStorage},
      {"bpc 0", {{3, 0}}, sgi::HeaderStatus::kUnsupportedDepth},
      {"bpc 3", {{3, 3}}, sgi::HeaderStatus::kUnsupportedDepth},
      {"dimension 0", {{5, 0}}, sgi::HeaderStatus::kUnsupportedDimension},
      {"dimension 0x0103", {{4, 1}}, sgi::HeaderStatus::kUnsupportedDimension},
      {"colormap 4", {{107, 4}}, sgi::HeaderStatus::kUnsupportedColormap},
      {"colormap 0x100: only its low byte counts", {{106, 1}}, sgi::HeaderStatus::kOk},
      {"zsize 0", {{11, 0}}, sgi::HeaderStatus::kNoChannels},
      {"zsize 0 and xsize 0", {{11, 0}, {7, 0}}, sgi::HeaderStatus::kNoChannels},
      {"xsize 0", {{7, 0}}, sgi::HeaderStatus::kNoPixels},
      {"ysize 0", {{9, 0}}, sgi::HeaderStatus::kNoPixels},
      {"zsize 5 and the largest sizes",
       {{11, 5}, {6, 0xFF}, {7, 0xFF}, {8, 0xFF}, {9, 0xFF}},
       sgi::HeaderStatus::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes h = sgitest::Header({2, 2, 3});
    for (auto [at, v] : c.bytes) h[at] = v;
    sgi::HeaderFacts f;
    sgi::ReadHeader(h.data(), &f);
    const sgi::HeaderStatus status = sgi::CheckHeader(f);
    EXPECT_EQ(status, c.expected);
    const bool formatError = c.expected != sgi::HeaderStatus::kOk &&
                             c.expected != sgi::HeaderStatus::kNoChannels &&
                             c.expected != sgi::HeaderStatus::kNoPixels;
    EXPECT_EQ(sgi::IsFormatError(status), formatError);
    EXPECT_STRNE(sgi::HeaderStatusText(status), "unknown");
  }
}

sgi::ImageFacts Facts(uint32_t width, uint32_t height, uint32_t channels, uint32_t bpc = 1,
                      uint32_t storage = sgi::kStorageRle, const char* name = nullptr) {
  return sgi::ImageFacts{width, height, channels, bpc, storage, name, 0, bpc == 2 ? 65535u : 255u};
}

TEST(CheckImageFacts, RefusesWhatNoHeaderCanSay) {
  const std::string name79(79, 'n'), name80(80, 'n');
  const struct {
    const char* name;
    sgi::ImageFacts facts;
    sgi::HeaderStatus expected;
  } cases[] = {
      {"largest", Facts(65535, 65535, 65535, 2), sgi::HeaderStatus::kOk},
      {"no pixels may be written", Facts(0, 0, 3), sgi::HeaderStatus::kOk},
      {"width 65536", Facts(65536, 1, 1), sgi::HeaderStatus::kTooLarge},
      {"height 65536", Facts(1, 65536, 1), sgi::HeaderStatus::kTooLarge},
      {"channels 65536", Facts(1, 1, 65536), sgi::HeaderStatus::kTooLarge},
      {"no channels", Facts(1, 1, 0), sgi::HeaderStatus::kNoChannels},
      {"bpc 4", Facts(1, 1, 1, 4), sgi::HeaderStatus::kUnsupportedDepth},
      {"storage 2", Facts(1, 1, 1, 1, 2), sgi::HeaderStatus::kUnsupportedStorage},
      {"a name of 79 bytes", Facts(1, 1, 1, 1, 0, name79.c_str()), sgi::HeaderStatus::kOk},
      {"a name of 80 bytes", Facts(1, 1, 1, 1, 0, name80.c_str()), sgi::HeaderStatus::kNameTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sgi::CheckImageFacts(c.facts), c.expected);
  }
}

TEST(WriteHeader, WritesTheFactsAndZeroesEverythingElse) {
  uint8_t b[512];
  std::memset(b, 0xCC, sizeof b);
  const sgi::ImageFacts facts{300, 200, 4, 2, sgi::kStorageRle, "name", 3, 65000};
  sgi::WriteHeader(facts, b);
  Bytes expected(512, 0);
  const uint8_t fields[] = {0x01, 0xDA, 0x01, 0x02, 0x00, 0x03, 0x01, 0x2C, 0x00, 0xC8,
                            0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0xFD, 0xE8};
  std::memcpy(expected.data(), fields, sizeof fields);
  std::memcpy(expected.data() + 24, "name", 4);
  EXPECT_EQ(Bytes(b, b + 512), expected);

  // One channel is DIMENSION 2; a name is cut to the bytes that keep its zero.
  const std::string longName(100, 'q');
  sgi::WriteHeader(Facts(5, 6, 1, 1, sgi::kStorageVerbatim, longName.c_str()), b);
  sgi::HeaderFacts back;
  sgi::ReadHeader(b, &back);
  EXPECT_EQ(back.dimension, 2u);
  EXPECT_EQ(back.storage, 0u);
  EXPECT_EQ(std::string(back.name), std::string(79, 'q'));
  EXPECT_EQ(sgi::CheckHeader(back), sgi::HeaderStatus::kOk);
}

TEST(RleRowInFile, TheRowMustLieAfterTheHeaderAndInsideTheFile) {
  const struct {
    uint32_t start, length;
    uint64_t fileSize;
    bool inside;
  } cases[] = {
      {512, 10, 522, true},
      {512, 11, 522, false},
      {511, 1, 522, false},
      {600, 0, 600, true},
      // The end is counted in 64 bits: no wrap around 2^32.
      {0xFFFFFFFFu, 2, 0x100000000ull, false},
      {0xFFFFFFFFu, 1, 0x100000000ull, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " + " << c.length << " in " << c.fileSize);
    EXPECT_EQ(sgi::RleRowInFile(c.start, c.length, c.fileSize), c.inside);
  }
}

// The places of a small file the module writes, as the core computes them.
TEST(RowPlaces, MatchAFileTheModuleWrote) {
  // 2 x 3 RGB, rows counted from the bottom: entry c * 3 + y.
  EXPECT_EQ(sgi::RleLengthTableOffset(3, 3), 512u + 36u);
  EXPECT_EQ(sgi::RleDataOffset(3, 3), 512u + 72u);
  EXPECT_EQ(sgi::ChannelRowIndex(2, 1, 3), 7u);
  // Verbatim channel 1, row 2 of 16-bit samples: after plane 0 and two rows.
  EXPECT_EQ(sgi::VerbatimRowOffset(1, 2, 2, 3, 2), 512u + 2u * (6 + 4));
  EXPECT_EQ(sgi::VerbatimRowOffset(3, 65534, 65535, 65535, 2),
            512ull + 2ull * (3ull * 65535 * 65535 + 65534ull * 65535));
  uint8_t table[8] = {};
  sgi::SetRleTableEntry(table, 1, 0x01020304);
  EXPECT_EQ(Bytes(table + 4, table + 8), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(sgi::RleTableEntry(table, 1), 0x01020304u);
}

TEST(Verbatim16, BigEndianRowsToSamplesAndBack) {
  const Bytes be = {0x12, 0x34, 0xFF, 0x00, 0x00, 0xFF};
  Words samples(3);
  sgi::Be16ToSamples(be.data(), 3, samples.data());
  EXPECT_EQ(samples, (Words{0x1234, 0xFF00, 0x00FF}));
  Bytes back(6);
  sgi::SamplesToBe16(samples.data(), 3, back.data());
  EXPECT_EQ(back, be);
  Bytes high(3);
  sgi::Be16HighBytes(be.data(), 3, high.data());
  EXPECT_EQ(high, (Bytes{0x12, 0xFF, 0x00}));
}

TEST(DepthConversion, RoundsToTheNearestAndWidensExactly) {
  const std::pair<uint16_t, uint8_t> edges[] = {{0, 0},       {128, 0},     {129, 1},
                                                {32767, 127}, {32768, 128}, {65406, 254},
                                                {65407, 255}, {65535, 255}};
  for (auto [v, expected] : edges) EXPECT_EQ(sgi::To8(v), expected) << v;
  // Nearest for every sample: |v * 255 / 65535 - To8(v)| <= 1/2.
  for (uint32_t v = 0; v <= 65535; ++v) {
    const int64_t error = int64_t{v} * 255 - int64_t{sgi::To8(static_cast<uint16_t>(v))} * 65535;
    ASSERT_LE(2 * (error < 0 ? -error : error), 65535) << v;
  }
  for (uint32_t v = 0; v <= 255; ++v) {
    ASSERT_EQ(sgi::To16(static_cast<uint8_t>(v)), v * 257);
    ASSERT_EQ(sgi::To8(sgi::To16(static_cast<uint8_t>(v))), v);
    ASSERT_EQ(sgi::HighByte(sgi::To16(static_cast<uint8_t>(v))), v);
  }
  // Where the two rules differ: the high byte rounds down.
  EXPECT_EQ(sgi::HighByte(0xFF00), 0xFF);
  EXPECT_EQ(sgi::To8(0xFF00), 254);
  const Words row = {0, 32767, 32768, 0xFF00, 65535};
  Bytes rounded(5), high(5);
  sgi::SamplesTo8(row.data(), 5, rounded.data());
  sgi::SamplesHighBytes(row.data(), 5, high.data());
  EXPECT_EQ(rounded, (Bytes{0, 127, 128, 254, 255}));
  EXPECT_EQ(high, (Bytes{0, 0x7F, 0x80, 0xFF, 0xFF}));
  Words wide(3);
  const Bytes narrow = {0, 1, 255};
  sgi::SamplesTo16(narrow.data(), 3, wide.data());
  EXPECT_EQ(wide, (Words{0, 257, 65535}));
}

TEST(Shuffles16, GatherAndInterleaveWithTheModulesConversions) {
  // Planes of two pixels, 3 samples apart (stride 3).
  const Words r = {0xFFFF, 0x0102}, g = {0x0000, 0x0304}, b = {0x0000, 0x0506},
              a = {0x8001, 0x0708};
  Words planes;
  for (const Words* p : {&r, &g, &b, &a}) planes.insert(planes.end(), {(*p)[0], (*p)[1], 0xEEEE});
  const struct {
    const char* name;
    uint32_t used, delivered;
    Words expected;
  } cases[] = {
      {"gray", 1, 1, {0xFFFF, 0x0102}},
      {"RGB", 3, 3, {0xFFFF, 0, 0, 0x0102, 0x0304, 0x0506}},
      {"RGBA", 4, 4, {0xFFFF, 0, 0, 0x8001, 0x0102, 0x0304, 0x0506, 0x0708}},
      // (299 R + 587 G + 114 B + 500) / 1000.
      {"gray from RGB",
       3,
       1,
       {19595, (299u * 0x0102 + 587u * 0x0304 + 114u * 0x0506 + 500) / 1000}},
      {"RGB from gray", 1, 3, {0xFFFF, 0xFFFF, 0xFFFF, 0x0102, 0x0102, 0x0102}},
      {"RGBA from gray", 1, 4, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0102, 0x0102, 0x0102, 0xFFFF}},
      {"RGBA from gray and alpha",
       2,
       4,
       {0xFFFF, 0xFFFF, 0xFFFF, 0, 0x0102, 0x0102, 0x0102, 0x0304}},
      {"RGBA from RGB", 3, 4, {0xFFFF, 0, 0, 0xFFFF, 0x0102, 0x0304, 0x0506, 0xFFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Words row(c.expected.size() + 1, 0xDDDD);
    sgi::InterleaveRow16(planes.data(), 3, 2, c.used, c.delivered, row.data());
    EXPECT_EQ(row.back(), 0xDDDD);
    row.pop_back();
    EXPECT_EQ(row, c.expected);
  }
  const Words rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (uint32_t c = 0; c < 4; ++c) {
    Words out(3);
    sgi::GatherChannel16(rgba.data(), 3, 4, c, out.data());
    EXPECT_EQ(out, (Words{static_cast<uint16_t>(1 + c), static_cast<uint16_t>(5 + c),
                          static_cast<uint16_t>(9 + c)}));
  }
}

// Every pair of plane and row channel counts (gray, gray + alpha, RGB,
// RGBA), at both depths: two pixels of samples below 256, so that the
// luminance is the same at both; kO stands for opaque, 0xFF or 0xFFFF.
TEST(InterleaveRow, ConvertsEveryPairOfChannelCounts) {
  constexpr int kO = -1;
  const int planes[4][2] = {{10, 11}, {20, 21}, {30, 31}, {40, 41}};
  // (299 * 10 + 587 * 20 + 114 * 30 + 500) / 1000 = 18, and 19 for pixel 1.
  const struct {
    uint32_t used, delivered;
    std::vector<int> expected;
  } cases[] = {
      {1, 1, {10, 11}},
      {2, 1, {10, 11}},
      {3, 1, {18, 19}},
      {4, 1, {18, 19}},
      {1, 2, {10, kO, 11, kO}},
      {2, 2, {10, 20, 11, 21}},
      {3, 2, {18, kO, 19, kO}},
      {4, 2, {18, 40, 19, 41}},
      {1, 3, {10, 10, 10, 11, 11, 11}},
      {2, 3, {10, 10, 10, 11, 11, 11}},
      {3, 3, {10, 20, 30, 11, 21, 31}},
      {4, 3, {10, 20, 30, 11, 21, 31}},
      {1, 4, {10, 10, 10, kO, 11, 11, 11, kO}},
      {2, 4, {10, 10, 10, 20, 11, 11, 11, 21}},
      {3, 4, {10, 20, 30, kO, 11, 21, 31, kO}},
      {4, 4, {10, 20, 30, 40, 11, 21, 31, 41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.used << " planes to " << c.delivered << " channels");
    // Stride 3: the sample after each plane's two is never read.
    Bytes narrow;
    Words wide;
    for (uint32_t p = 0; p < c.used; ++p) {
      for (int v : {planes[p][0], planes[p][1], 0xEE}) {
        narrow.push_back(static_cast<uint8_t>(v));
        wide.push_back(static_cast<uint16_t>(v));
      }
    }
    Bytes expected8;
    Words expected16;
    for (int v : c.expected) {
      expected8.push_back(static_cast<uint8_t>(v == kO ? 0xFF : v));
      expected16.push_back(static_cast<uint16_t>(v == kO ? 0xFFFF : v));
    }
    Bytes row8(expected8.size() + 1, 0xDD);
    Words row16(expected16.size() + 1, 0xDDDD);
    sgi::InterleaveRow(narrow.data(), 3, 2, c.used, c.delivered, row8.data());
    sgi::InterleaveRow16(wide.data(), 3, 2, c.used, c.delivered, row16.data());
    EXPECT_EQ(row8.back(), 0xDD);
    EXPECT_EQ(row16.back(), 0xDDDD);
    row8.pop_back();
    row16.pop_back();
    EXPECT_EQ(row8, expected8);
    EXPECT_EQ(row16, expected16);
  }
}

// The shuffles' vector blocks (16 pixels at 8 bits, 8 at 16) and their
// scalar tails: every channel count the library writes, 1 to 6, at widths
// around the blocks. Planes are gathered with a gap after each, which must
// stay untouched (at 16 bits also big-endian), and interleaved back into the
// row they came from.
template <typename T>
void CheckShufflesAtEveryWidth() {
  constexpr T kGap = static_cast<T>(0xA5A5);
  for (uint32_t channels = 1; channels <= 6; ++channels) {
    for (uint32_t width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 100u}) {
      SCOPED_TRACE(testing::Message()
                   << 8 * sizeof(T) << " bits, " << channels << " channels, " << width << " wide");
      std::vector<T> row(size_t{width} * channels);
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<T>(i * 40503u + 7);
      const uint32_t stride = width + 3;
      std::vector<T> planes(size_t{stride} * channels, kGap);
      if constexpr (sizeof(T) == 1) {
        sgi::GatherChannels(row.data(), width, channels, planes.data(), stride);
      } else {
        sgi::GatherChannels16(row.data(), width, channels, planes.data(), stride);
      }
      for (uint32_t c = 0; c < channels; ++c) {
        for (uint32_t x = 0; x < stride; ++x) {
          const T expected = x < width ? row[size_t{x} * channels + c] : kGap;
          ASSERT_EQ(planes[size_t{c} * stride + x], expected) << "channel " << c << ", x " << x;
        }
      }
      if constexpr (sizeof(T) == 2) {
        // And big-endian, as a verbatim file holds them.
        Bytes be(2 * planes.size(), 0xA5);
        sgi::GatherChannelsBe16(row.data(), width, channels, be.data(), stride);
        for (size_t i = 0; i < planes.size(); ++i) {
          ASSERT_EQ(be[2 * i], static_cast<uint8_t>(planes[i] >> 8)) << i;
          ASSERT_EQ(be[2 * i + 1], static_cast<uint8_t>(planes[i])) << i;
        }
      }
      if (channels > 4) continue;  // the core interleaves up to four
      std::vector<T> back(row.size() + 1, kGap);
      if constexpr (sizeof(T) == 1) {
        sgi::InterleaveRow(planes.data(), stride, width, channels, channels, back.data());
      } else {
        sgi::InterleaveRow16(planes.data(), stride, width, channels, channels, back.data());
      }
      EXPECT_EQ(back.back(), kGap);
      back.pop_back();
      EXPECT_EQ(back, row);
    }
  }
}

TEST(Shuffles, GatherEveryChannelInOnePassAndInterleaveBack) {
  CheckShufflesAtEveryWidth<uint8_t>();
  CheckShufflesAtEveryWidth<uint16_t>();
}

// The swaps' vector blocks of 8 samples and their tails, into another
// buffer and in place.
TEST(Verbatim16, SwapsAtEveryLengthAndInPlace) {
  for (uint32_t n = 0; n <= 33; ++n) {
    SCOPED_TRACE(n);
    Words samples(n);
    Bytes expected(2 * size_t{n});
    for (uint32_t i = 0; i < n; ++i) {
      samples[i] = static_cast<uint16_t>(0x0102 * (i + 1) + 0x8000 * (i & 1));
      expected[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
      expected[2 * i + 1] = static_cast<uint8_t>(samples[i]);
    }
    Bytes be(2 * size_t{n} + 1, 0xDD);
    sgi::SamplesToBe16(samples.data(), n, be.data());
    EXPECT_EQ(be.back(), 0xDD);
    be.pop_back();
    EXPECT_EQ(be, expected);
    Words back(n + 1, 0xDDDD);
    sgi::Be16ToSamples(be.data(), n, back.data());
    EXPECT_EQ(back.back(), 0xDDDD);
    back.pop_back();
    EXPECT_EQ(back, samples);
    // In place, as the library swaps a block of verbatim rows.
    Words swapped = samples;
    sgi::SamplesToBe16(swapped.data(), n, reinterpret_cast<uint8_t*>(swapped.data()));
    EXPECT_EQ(0, n == 0 ? 0 : std::memcmp(swapped.data(), expected.data(), expected.size()));
    sgi::Be16ToSamples(reinterpret_cast<const uint8_t*>(swapped.data()), n, swapped.data());
    EXPECT_EQ(swapped, samples);
  }
}

}  // namespace
