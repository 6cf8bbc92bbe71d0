// The run-length encoder at both depths: the exact packets it chooses, its
// worst case, the end packet, and that every row it writes walks back to the
// same samples.
#include <gtest/gtest.h>

#include <random>

#include "reference_encoder.h"
#include "sgi_files.h"

namespace {

using sgitest::Bytes;
using sgitest::Cat;

Bytes Encode(const Bytes& row) {
  const size_t capacity = sgi::RleWorstCase(static_cast<uint32_t>(row.size()));
  Bytes out(capacity + 16, 0xEE);
  const int32_t n = sgi::EncodeRleRow(row.data(), out.data(), static_cast<int32_t>(row.size()));
  EXPECT_GE(n, 0);
  // Nothing is written past the worst case, the size the caller provides.
  for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes Repeat(uint8_t v, size_t n) { return Bytes(n, v); }

TEST(EncodeRleRow, ChoosesExactlyThesePackets) {
  Bytes counting(200);
  for (int i = 0; i < 200; ++i) counting[i] = static_cast<uint8_t>(i);
  Bytes countingPackets = {0xFF};
  countingPackets.insert(countingPackets.end(), counting.begin(), counting.begin() + 127);
  countingPackets.push_back(0xC9);
  countingPackets.insert(countingPackets.end(), counting.begin() + 127, counting.end());
  const struct {
    Bytes row;
    Bytes packets;
  } cases[] = {
      {{}, {}},
      {{0x41}, {0x01, 0x41}},
      {{0x41, 0x41}, {0x02, 0x41}},
      {{0x41, 0x42}, {0x82, 0x41, 0x42}},
      {{0x41, 0x41, 0x42}, {0x83, 0x41, 0x41, 0x42}},
      {{0x41, 0x42, 0x42}, {0x01, 0x41, 0x02, 0x42}},
      {{0x41, 0x42, 0x42, 0x43}, {0x01, 0x41, 0x83, 0x42, 0x42, 0x43}},
      {{0x41, 0x41, 0x41, 0x42, 0x42}, {0x03, 0x41, 0x82, 0x42, 0x42}},
      {{0x41, 0x41, 0x42, 0x42, 0x42, 0x43, 0x43}, {0x02, 0x41, 0x03, 0x42, 0x82, 0x43, 0x43}},
      {{0x41, 0x42, 0x43, 0x43, 0x43, 0x44, 0x45},
       {0x82, 0x41, 0x42, 0x03, 0x43, 0x82, 0x44, 0x45}},
      {{0x41, 0x41, 0x41, 0x42, 0x42, 0x43, 0x43, 0x43},
       {0x03, 0x41, 0x82, 0x42, 0x42, 0x03, 0x43}},
      {{0x41, 0x42, 0x43, 0x43, 0x44, 0x45, 0x46, 0x46, 0x47, 0x48},
       {0x8A, 0x41, 0x42, 0x43, 0x43, 0x44, 0x45, 0x46, 0x46, 0x47, 0x48}},
      {Repeat(0x41, 127), {0x7F, 0x41}},
      {Repeat(0x41, 128), {0x7F, 0x41, 0x81, 0x41}},
      {Repeat(0x41, 129), {0x7F, 0x41, 0x02, 0x41}},
      {Cat(Repeat(0x41, 128), {0x42, 0x42, 0x42}), {0x7F, 0x41, 0x81, 0x41, 0x03, 0x42}},
      {Cat(Repeat(0x41, 129), {0x42}), {0x7F, 0x41, 0x83, 0x41, 0x41, 0x42}},
      {counting, countingPackets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row of " << c.row.size());
    EXPECT_EQ(Encode(c.row), c.packets);
  }
}

TEST(EncodeRleRow, ReachesButNeverPassesTheWorstCase) {
  for (uint32_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    const uint32_t bound = n < 4 ? (n == 0 ? 0 : n + 1) : n + 1 + (n - 1 + 126) / 127;
    EXPECT_EQ(sgi::RleWorstCase(n), bound);
    if (n >= 1) {
      EXPECT_LE(bound, n + 2 + n / 127);
    }
    // The row that reaches it: second and third equal and unlike the first,
    // no two neighbours equal from the third on.
    Bytes row;
    for (uint32_t i = 0; i < n; ++i) {
      row.push_back(i == 0 ? 9 : (i <= 2 ? 1 : static_cast<uint8_t>(2 + i % 2)));
    }
    if (n == 2) row = {1, 2};
    EXPECT_EQ(Encode(row).size(), bound);
  }
}

TEST(EncodeRleRow, EveryRowWalksBackExactly) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t n = trial < 300 ? static_cast<size_t>(trial) : rng() % 4000;
    Bytes row(n);
    const int kind = trial % 3;
    uint8_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (kind == 0) {
        row[i] = static_cast<uint8_t>(rng());
      } else {
        // Run-heavy: long and short runs of few values.
        if (rng() % (kind == 1 ? 3 : 40) == 0) v = static_cast<uint8_t>(rng() % 4);
        row[i] = v;
      }
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n);
    const Bytes packets = Encode(row);
    ASSERT_LE(packets.size(), sgi::RleWorstCase(static_cast<uint32_t>(n)));
    // Two different fills show that every sample is written.
    Bytes padded(packets);
    padded.resize(packets.size() + sgi::kRlePacketSlack);
    for (uint8_t fill : {0x00, 0xFF}) {
      Bytes back(n + sgi::kRleRowSlack, fill);
      ASSERT_EQ(sgi::DecodeRleRow(padded.data(), static_cast<uint32_t>(packets.size()), back.data(),
                                  static_cast<uint32_t>(n)),
                n);
      ASSERT_EQ(Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n)), row);
    }
    // Count bytes are never 0x00 or 0x80, and the packets cover n samples.
    size_t p = 0, samples = 0;
    while (p < packets.size()) {
      const uint8_t b = packets[p];
      ASSERT_NE(b & 0x7F, 0);
      samples += b & 0x7F;
      p += (b & 0x80) ? 1 + (b & 0x7F) : 2;
    }
    EXPECT_EQ(p, packets.size());
    EXPECT_EQ(samples, n);
  }
}

// Rows of every texture: noise, pairs and triples, runs around 127 and
// longer, and mixtures, compared packet for packet with the plain rules.
TEST(EncodeRleRow, ChoosesThePacketsThatThePlainRulesChoose) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 20000; ++trial) {
    // Every length up to 200 covers the ends of the first 64-sample words.
    size_t n = trial < 200 ? static_cast<size_t>(trial) : 1 + rng() % 700;
    if (trial % 1000 == 999) n = 65535;
    Bytes row;
    row.reserve(n);
    const uint32_t texture = rng() % 5;
    while (row.size() < n) {
      size_t len = 1;
      switch (texture) {
        case 0:
          len = 1;
          break;  // noise
        case 1:
          len = 1 + rng() % 3;
          break;  // pairs and triples
        case 2:
          len = 120 + rng() % 20;
          break;  // around one full run
        case 3:
          len = rng() % 2 ? 1 + rng() % 4 : 250 + rng() % 140;
          break;  // long and short
        default:
          len = 1 + rng() % (1 + rng() % 300);
          break;  // anything
      }
      // Few values, so that neighbouring runs sometimes share one.
      const uint8_t v = static_cast<uint8_t>(rng() % (texture == 0 ? 256 : 3));
      for (size_t k = 0; k < len && row.size() < n; ++k) row.push_back(v);
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n);
    const Bytes expected = sgitest::ReferenceEncode(row);
    ASSERT_EQ(Encode(row), expected);
  }
}

TEST(EncodeRleRow, NeedsNoKernelMemory) {
  testkernel::TestKernel k;
  const Bytes row = {1, 2, 3, 3, 3, 4, 5, 5};
  Encode(row);
  EXPECT_TRUE(k.Calls().empty());
}

using Words = std::vector<uint16_t>;

// Encodes at 16 bits into the room RleRowCapacity gives, and checks that
// nothing lands past it.
Bytes Encode16(const Words& row, bool endPacket) {
  const uint32_t n = static_cast<uint32_t>(row.size());
  const size_t capacity = sgi::RleRowCapacity(n, 2, endPacket);
  Bytes out(capacity + 16, 0xEE);
  const uint32_t length = sgi::EncodeRleRow16(row.data(), n, out.data(), endPacket);
  EXPECT_LE(length, capacity);
  for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  out.resize(length);
  return out;
}

Bytes Encode8(const Bytes& row, bool endPacket) {
  const uint32_t n = static_cast<uint32_t>(row.size());
  const size_t capacity = sgi::RleRowCapacity(n, 1, endPacket);
  Bytes out(capacity + 16, 0xEE);
  const uint32_t length = sgi::EncodeRleRow8(row.data(), n, out.data(), endPacket);
  EXPECT_LE(length, capacity);
  for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  out.resize(length);
  return out;
}

// Each byte of an 8-bit encoding as the 16-bit word of the same value.
Bytes Widen(const Bytes& bytes) {
  Bytes words;
  for (uint8_t b : bytes) words.insert(words.end(), {0, b});
  return words;
}

Bytes Be(std::initializer_list<uint16_t> words) {
  Bytes b;
  for (uint16_t w : words)
    b.insert(b.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
  return b;
}

Words Distinct(size_t n) {  // no two neighbours equal, high and low bytes unlike
  Words w(n);
  for (size_t i = 0; i < n; ++i) w[i] = static_cast<uint16_t>(0x1020 + 0x0103 * i);
  return w;
}

Bytes BeOf(const Words& words) {
  Bytes b;
  for (uint16_t w : words)
    b.insert(b.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
  return b;
}

TEST(EncodeRleRow16, WritesCountWordsAndWholeSamples) {
  const Words d127 = Distinct(127), d128 = Distinct(128);
  const struct {
    const char* name;
    Words row;
    Bytes packets;  // without the end packet
  } cases[] = {
      {"empty", {}, {}},
      {"one sample", {0x1234}, Be({0x0001, 0x1234})},
      {"a pair", {0xABCD, 0xABCD}, Be({0x0002, 0xABCD})},
      {"equal low bytes are not equal samples",
       {0x0141, 0x0241, 0x0341},
       Be({0x0083, 0x0141, 0x0241, 0x0341})},
      {"equal high bytes are not equal samples",
       {0x4101, 0x4102, 0x4103, 0x4103, 0x4103},
       Be({0x0082, 0x4101, 0x4102, 0x0003, 0x4103})},
      {"a run of 127", Words(127, 0xFFFF), Be({0x007F, 0xFFFF})},
      {"a run of 128", Words(128, 0xFFFF), Be({0x007F, 0xFFFF, 0x0081, 0xFFFF})},
      {"a run of 129", Words(129, 0x8000), Be({0x007F, 0x8000, 0x0002, 0x8000})},
      {"a literal of 127", d127, Cat(Be({0x00FF}), BeOf(d127))},
      {"a literal of 128", d128,
       Cat(Cat(Be({0x00FF}), BeOf(Words(d128.begin(), d128.begin() + 127))),
           Be({0x0081, d128[127]}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode16(c.row, false), c.packets);
    // The end packet is one count word of 0 after the last packet.
    EXPECT_EQ(Encode16(c.row, true), Cat(c.packets, {0x00, 0x00}));
  }
}

// Both depths follow one set of rules: rows of values below 256 give the
// same packets, the 16-bit ones in words. The 8-bit encoder with the end
// packet is the module's encoding and one zero byte.
TEST(EncodeRleRow16, ChoosesThePacketsOfThe8BitEncoder) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t n = trial < 300 ? static_cast<size_t>(trial) : 1 + rng() % 2000;
    Bytes row8(n);
    const uint32_t values = trial % 2 ? 256 : 3;
    uint8_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (values == 256 || rng() % 30 == 0) v = static_cast<uint8_t>(rng() % values);
      row8[i] = v;
    }
    const Words row16(row8.begin(), row8.end());
    SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n);
    const Bytes module = Encode(row8);
    ASSERT_EQ(Encode8(row8, false), module);
    ASSERT_EQ(Encode8(row8, true), Cat(module, {0x00}));
    ASSERT_EQ(Encode16(row16, false), Widen(module));
    ASSERT_EQ(Encode16(row16, true), Widen(Cat(module, {0x00})));
  }
}

TEST(EncodeRleRow16, EveryRowWalksBackWithOrWithoutTheEndPacket) {
  std::mt19937 rng(4242);
  for (int trial = 0; trial < 2000; ++trial) {
    const size_t n = trial < 200 ? static_cast<size_t>(trial) : rng() % 3000;
    Words row(n);
    uint16_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      // Noise, or runs of values that share a high or a low byte.
      if (trial % 3 == 0 || rng() % 20 == 0) {
        v = trial % 3 == 0 ? static_cast<uint16_t>(rng())
                           : static_cast<uint16_t>(0x0101 * (rng() % 3) + 0x1100 * (rng() % 2));
      }
      row[i] = v;
    }
    for (const bool endPacket : {false, true}) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n << " end " << endPacket);
      const Bytes packets = Encode16(row, endPacket);
      Bytes padded(packets);
      padded.resize(packets.size() + sgi::kRlePacketSlack);
      Words back(n + sgi::kRleRowSlack, 0xDEAD);
      ASSERT_EQ(sgi::DecodeRleSamples16(padded.data(), static_cast<uint32_t>(packets.size()),
                                        back.data(), static_cast<uint32_t>(n)),
                n);
      ASSERT_EQ(Words(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n)), row);
      // And the 8-bit rows of the low bytes, through the byte walk.
      Bytes low(n);
      for (size_t i = 0; i < n; ++i) low[i] = static_cast<uint8_t>(row[i]);
      const Bytes packets8 = Encode8(low, endPacket);
      Bytes padded8(packets8);
      padded8.resize(packets8.size() + sgi::kRlePacketSlack);
      Bytes back8(n + sgi::kRleRowSlack, 0xAD);
      ASSERT_EQ(sgi::DecodeRleRow(padded8.data(), static_cast<uint32_t>(packets8.size()),
                                  back8.data(), static_cast<uint32_t>(n)),
                n);
      ASSERT_EQ(Bytes(back8.begin(), back8.begin() + static_cast<std::ptrdiff_t>(n)), low);
    }
  }
}

TEST(EncodeRleRow16, RowsLongerThanTheFormatHoldsWriteNothing) {
  const uint32_t n = sgi::kMaxDimension + 1;
  const Words row16(n, 7);
  const Bytes row8(n, 7);
  Bytes out(64, 0xEE);
  EXPECT_EQ(sgi::EncodeRleRow16(row16.data(), n, out.data(), true), 0u);
  EXPECT_EQ(sgi::EncodeRleRow8(row8.data(), n, out.data(), true), 0u);
  EXPECT_EQ(out, Bytes(64, 0xEE));
  // The longest row the format holds, every sample unlike the one before.
  Words widest(sgi::kMaxDimension);
  for (uint32_t i = 0; i < sgi::kMaxDimension; ++i) widest[i] = static_cast<uint16_t>(i * 3);
  EXPECT_EQ(Encode16(widest, true).size(), 2u * (sgi::kMaxDimension + 517 + 1));
}

}  // namespace
