// The run-length encoder: the exact packets it chooses, its worst case, and
// that every row it writes walks back to the same samples.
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

}  // namespace
