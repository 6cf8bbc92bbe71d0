// Run-length row codec: encoding must fit RleWorstCase and decode back to the
// same row; decoding arbitrary packet bytes must stay inside its buffers.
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
  // Reading the row back makes any byte the decoders produced observable.
  volatile uint32_t sum = 0;
  for (uint32_t i = 0; i < width; ++i) sum = sum + row[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t n = size < kMaxSamples ? size : kMaxSamples;
  EncodeDecode(data, static_cast<uint32_t>(n));
  DecodeHostile(data, size);
  return 0;
}
