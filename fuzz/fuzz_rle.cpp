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
  // The packets alone, in a buffer of their exact length, so any read past
  // them is caught.
  std::unique_ptr<uint8_t[]> packets(new uint8_t[length > 0 ? length : 1]);
  std::memcpy(packets.get(), out.get(), static_cast<size_t>(length));
  // Every sample starts as the complement of the expected one, so a sample
  // the decoder never writes shows up as a difference.
  std::unique_ptr<uint8_t[]> back(new uint8_t[n > 0 ? n : 1]);
  for (uint32_t i = 0; i < n; ++i) back[i] = static_cast<uint8_t>(~samples[i]);
  sgi::DecodeRleRow(packets.get(), static_cast<uint32_t>(length), back.get(), n);
  if (std::memcmp(back.get(), samples, n) != 0) Fail("decoded row differs", n);
}

// Arbitrary bytes as the packets of one channel row, decoded into a row
// whose width is taken from the first two bytes.
void DecodeHostile(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint32_t width =
      (static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8)) % 1025;
  const uint32_t length = static_cast<uint32_t>(size - 2);
  std::unique_ptr<uint8_t[]> packets(new uint8_t[length > 0 ? length : 1]);
  std::memcpy(packets.get(), data + 2, length);
  std::unique_ptr<uint8_t[]> row(new uint8_t[width > 0 ? width : 1]);
  // The walks write exactly the samples they report: the rest keeps its fill.
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    for (const bool units16 : {false, true}) {
      std::memset(row.get(), fill, width);
      const uint32_t written = units16
                                   ? sgi::DecodeRleRow16(packets.get(), length, row.get(), width)
                                   : sgi::DecodeRleRow(packets.get(), length, row.get(), width);
      if (written > width) Fail("more samples than the row holds", written);
      for (uint32_t i = written; i < width; ++i) {
        if (row[i] != fill) Fail("sample written past those reported", i);
      }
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
