// Run-length row codec at 8 and 16 bits: encoding must fit its worst case
// and decode back to the same row, with or without the end packet; decoding
// arbitrary packet bytes must stay inside its buffers, and the two 16-bit
// walks must agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sgi.h"

namespace {

constexpr uint32_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
// EncodeRleRow counts samples in an int32_t; keep inputs well below that.
constexpr size_t kMaxSamples = 1u << 20;

[[noreturn]] void Fail(const char* what, long a = 0) {
  std::fprintf(stderr, "fuzz_rle: %s (%ld)\n", what, a);
  abort();
}

void EncodeDecode(const uint8_t* samples, uint32_t n) {
  const uint32_t worst = sgi::RleWorstCase(n);
  std::unique_ptr<uint8_t[]> out(new uint8_t[worst + kGuard]);
  std::memset(out.get(), kGuardByte, worst + kGuard);
  const int32_t length = sgi::EncodeRleRow(samples, out.get(), static_cast<int32_t>(n));
  if (length < 0 || static_cast<uint32_t>(length) > worst)
    Fail("output beyond RleWorstCase", length);
  if (n > 0 && length == 0) Fail("no output for a non-empty row", n);
  for (uint32_t i = worst; i < worst + kGuard; ++i) {
    if (out[i] != kGuardByte) Fail("guard byte overwritten", i);
  }
  // The packets alone, in a buffer of their length and the walk's read
  // slack, so any read past that is caught.
  std::unique_ptr<uint8_t[]> packets(new uint8_t[length + sgi::kRlePacketSlack]());
  std::memcpy(packets.get(), out.get(), static_cast<size_t>(length));
  // Every sample starts as the complement of the expected one, so a sample
  // the decoder never writes shows up as a difference.
  std::unique_ptr<uint8_t[]> back(new uint8_t[n + sgi::kRleRowSlack]);
  for (uint32_t i = 0; i < n; ++i) back[i] = static_cast<uint8_t>(~samples[i]);
  if (sgi::DecodeRleRow(packets.get(), static_cast<uint32_t>(length), back.get(), n) != n)
    Fail("not every sample decoded", n);
  if (std::memcmp(back.get(), samples, n) != 0) Fail("decoded row differs", n);
}

// The input as big-endian 16-bit samples (at most a row's worth), encoded
// at 16 bits with and without the end packet and walked back whole and as
// high bytes; their low bytes, encoded at 8 bits with the end packet, must
// give the module's encoding and a zero.
void EncodeDecode16(const uint8_t* data, size_t size) {
  const uint32_t n =
      static_cast<uint32_t>(size / 2 < sgi::kMaxDimension ? size / 2 : sgi::kMaxDimension);
  std::unique_ptr<uint16_t[]> samples(new uint16_t[n + 1]);
  sgi::Be16ToSamples(data, n, samples.get());
  for (const bool endPacket : {false, true}) {
    const uint64_t capacity = sgi::RleRowCapacity(n, 2, endPacket);
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity + kGuard]);
    std::memset(out.get(), kGuardByte, capacity + kGuard);
    const uint32_t length = sgi::EncodeRleRow16(samples.get(), n, out.get(), endPacket);
    if (length > capacity) Fail("16-bit output beyond its capacity", length);
    if ((n > 0 || endPacket) && length == 0) Fail("no 16-bit output", n);
    for (uint64_t i = capacity; i < capacity + kGuard; ++i) {
      if (out[i] != kGuardByte) Fail("16-bit guard byte overwritten", static_cast<long>(i));
    }
    std::unique_ptr<uint8_t[]> packets(new uint8_t[length + sgi::kRlePacketSlack]());
    std::memcpy(packets.get(), out.get(), length);
    std::unique_ptr<uint16_t[]> back(new uint16_t[n + sgi::kRleRowSlack]);
    for (uint32_t i = 0; i < n; ++i) back[i] = static_cast<uint16_t>(~samples[i]);
    if (sgi::DecodeRleSamples16(packets.get(), length, back.get(), n) != n)
      Fail("not every 16-bit sample decoded", n);
    if (std::memcmp(back.get(), samples.get(), 2ull * n) != 0) Fail("16-bit row differs", n);
    std::unique_ptr<uint8_t[]> high(new uint8_t[n + sgi::kRleRowSlack]);
    if (sgi::DecodeRleRow16(packets.get(), length, high.get(), n) != n)
      Fail("not every high byte decoded", n);
    for (uint32_t i = 0; i < n; ++i) {
      if (high[i] != sgi::HighByte(samples[i])) Fail("high byte differs", i);
    }
  }
  std::unique_ptr<uint8_t[]> low(new uint8_t[n + 1]);
  for (uint32_t i = 0; i < n; ++i) low[i] = static_cast<uint8_t>(samples[i]);
  std::unique_ptr<uint8_t[]> plain(new uint8_t[sgi::RleWorstCase(n) + 1]);
  std::unique_ptr<uint8_t[]> ended(new uint8_t[sgi::RleRowCapacity(n, 1, true)]);
  const int32_t plainLength = sgi::EncodeRleRow(low.get(), plain.get(), static_cast<int32_t>(n));
  const uint32_t endedLength = sgi::EncodeRleRow8(low.get(), n, ended.get(), true);
  if (endedLength != static_cast<uint32_t>(plainLength) + 1 || ended[plainLength] != 0 ||
      std::memcmp(plain.get(), ended.get(), static_cast<size_t>(plainLength)) != 0) {
    Fail("the end packet changed the 8-bit encoding", plainLength);
  }
}

// Arbitrary bytes as the packets of one channel row, decoded into a row
// whose width is taken from the first two bytes.
void DecodeHostile(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint32_t width =
      (static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8)) % 1025;
  const uint32_t length = static_cast<uint32_t>(size - 2);
  std::unique_ptr<uint8_t[]> packets(new uint8_t[length + sgi::kRlePacketSlack]());
  std::memcpy(packets.get(), data + 2, length);
  // The walks store at most their slack past the row: guards after it.
  const uint32_t room = width + sgi::kRleRowSlack;
  std::unique_ptr<uint8_t[]> row(new uint8_t[room + kGuard]);
  for (const bool units16 : {false, true}) {
    std::memset(row.get(), kGuardByte, room + kGuard);
    const uint32_t written = units16 ? sgi::DecodeRleRow16(packets.get(), length, row.get(), width)
                                     : sgi::DecodeRleRow(packets.get(), length, row.get(), width);
    if (written > width) Fail("more samples than the row holds", written);
    for (uint32_t i = room; i < room + kGuard; ++i) {
      if (row[i] != kGuardByte) Fail("guard byte overwritten", i);
    }
  }
  // The walk into whole samples: the same count, and high bytes equal to
  // what the high-byte walk (the last one above) delivered.
  std::unique_ptr<uint16_t[]> samples(new uint16_t[room + kGuard]);
  for (uint32_t i = 0; i < room + kGuard; ++i) samples[i] = 0xA5A5;
  const uint32_t written = sgi::DecodeRleSamples16(packets.get(), length, samples.get(), width);
  if (written != sgi::DecodeRleRow16(packets.get(), length, row.get(), width))
    Fail("the 16-bit walks decode different counts", written);
  for (uint32_t i = room; i < room + kGuard; ++i) {
    if (samples[i] != 0xA5A5) Fail("16-bit guard sample overwritten", i);
  }
  for (uint32_t i = 0; i < written; ++i) {
    if (sgi::HighByte(samples[i]) != row[i]) Fail("the 16-bit walks disagree", i);
  }
  // Reading the row back makes any byte the decoders produced observable.
  volatile uint32_t sum = 0;
  for (uint32_t i = 0; i < width; ++i) sum = sum + row[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t n = size < kMaxSamples ? size : kMaxSamples;
  EncodeDecode(data, static_cast<uint32_t>(n));
  EncodeDecode16(data, size);
  DecodeHostile(data, size);
  return 0;
}
