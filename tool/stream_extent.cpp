#include "stream_extent.h"

#include <algorithm>
#include <string>

#include "netpbm.h"
#include "png_io.h"

namespace sgitool {

namespace {

uint32_t Big16(const uint8_t* bytes) { return uint32_t{bytes[0]} << 8 | bytes[1]; }

uint32_t Big32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Copies the bytes of [offset, offset + size) that fall in [at, at + length)
// into `into`, which stands for that range.
void Capture(uint64_t offset, const uint8_t* bytes, size_t size, uint64_t at, size_t length,
             uint8_t* into) {
  const uint64_t from = std::max(offset, at);
  const uint64_t to = std::min(offset + size, at + length);
  for (uint64_t p = from; p < to; ++p) into[p - at] = bytes[p - offset];
}

constexpr uint64_t kSgiHeader = 512;
// A plain netpbm sample: its digits, and room for white space and comments
// around it.
constexpr uint64_t kPlainSampleBytes = 32;
// What a PNG may carry besides its image data: text, profiles, chunk
// headers; its image data may take twice the filtered rows (no deflate
// stream worth the name expands them that much).
constexpr uint64_t kPngExtra = uint64_t{64} << 20;
// Far above any image the tool may take, still far from wrapping.
constexpr uint64_t kHuge = uint64_t{1} << 52;

}  // namespace

void StreamExtent::Judge(const uint8_t* start, size_t size) {
  if (LooksLikeSgi(start, size)) {
    kind_ = Kind::kSgi;
    // Short of a header, or a header no reader takes: the reader needs no
    // more than that to say so.
    needed_ = std::min<uint64_t>(size, kSgiHeader);
    settled_ = size >= kSgiHeader;
    if (settled_) {
      const uint32_t storage = start[2], bpc = start[3], dimension = Big16(start + 4);
      const uint64_t x = Big16(start + 6);
      const uint64_t y = dimension < 2 ? 1 : Big16(start + 8);
      const uint64_t z = dimension < 3 ? 1 : Big16(start + 10);
      const bool valid =
          (bpc == 1 || bpc == 2) && dimension >= 1 && dimension <= 3 && x != 0 && y != 0 && z != 0;
      if (valid && storage == 0) {
        needed_ = kSgiHeader + x * y * z * bpc;
      } else if (valid && storage == 1) {
        // Each row's offset, then each row's length; the rows lie within the
        // largest offset plus the largest length.
        lengthsStart_ = kSgiHeader + 4 * y * z;
        tablesEnd_ = kSgiHeader + 8 * y * z;
        needed_ = tablesEnd_;
      }
    }
  } else if (LooksLikePng(start, size)) {
    kind_ = Kind::kPng;
    needed_ = chunk_ + 8;
    settled_ = true;
  } else {
    kind_ = LooksLikeNetpbm(start, size) ? Kind::kNetpbm : Kind::kUnknown;
    needed_ = size;
    // Past the longest magic number, or at a first byte none starts with,
    // no more bytes can make it an image.
    settled_ = kind_ == Kind::kUnknown &&
               (size >= 8 || (size > 0 && start[0] != 0x01 && start[0] != 0x89 && start[0] != 'P'));
  }
  Feed(0, start, size);
}

void StreamExtent::SetNetpbm(const NetpbmExtent& extent) {
  const uint64_t perSample = extent.plain ? kPlainSampleBytes : extent.maxval > 255 ? 2 : 1;
  needed_ = extent.headerBytes + std::min(extent.samples, kHuge / kPlainSampleBytes) * perSample;
  settled_ = true;
}

void StreamExtent::Feed(uint64_t offset, const uint8_t* bytes, size_t size) {
  if (kind_ == Kind::kSgi && tablesEnd_ != 0) FeedSgiTables(offset, bytes, size);
  if (kind_ == Kind::kPng) FeedPngChunks(offset, bytes, size);
}

void StreamExtent::FeedSgiTables(uint64_t offset, const uint8_t* bytes, size_t size) {
  const uint64_t from = std::max(offset, kSgiHeader);
  const uint64_t to = std::min(offset + size, tablesEnd_);
  for (uint64_t p = from; p < to; ++p) {
    word_ = word_ << 8 | bytes[p - offset];
    if ((p - kSgiHeader) % 4 != 3) continue;
    uint64_t& largest = p < lengthsStart_ ? maxOffset_ : maxLength_;
    largest = std::max<uint64_t>(largest, word_);
    if (p + 1 == tablesEnd_) needed_ = std::max(tablesEnd_, maxOffset_ + maxLength_);
  }
}

void StreamExtent::FeedPngChunks(uint64_t offset, const uint8_t* bytes, size_t size) {
  Capture(offset, bytes, size, 16, sizeof imageHeader_, imageHeader_);
  const uint64_t fed = offset + size;
  while (!ended_) {
    Capture(offset, bytes, size, chunk_, sizeof chunkHeader_, chunkHeader_);
    if (fed < chunk_ + 8) return;  // the chunk's header is still to come
    const uint64_t length = Big32(chunkHeader_);
    const bool first = chunk_ == 8;
    if (first && fed < 16 + sizeof imageHeader_) return;  // the image header is still to come
    if (length > 0x7FFFFFFF ||
        (first && (length != 13 || std::string(chunkHeader_ + 4, chunkHeader_ + 8) != "IHDR"))) {
      // Not a chunk a reader takes: the reader needs no more to say so.
      needed_ = chunk_ + 8;
      ended_ = true;
      return;
    }
    const uint64_t end = chunk_ + 12 + length;
    const bool last = std::string(chunkHeader_ + 4, chunkHeader_ + 8) == "IEND";
    if (first) {
      // The image header bounds the rest: every filtered row, twice, and
      // room for the chunks around them.
      const uint64_t width = Big32(imageHeader_), height = Big32(imageHeader_ + 4);
      const uint64_t depth = imageHeader_[8], type = imageHeader_[9];
      const uint64_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
      const uint64_t row = (std::min(width, kHuge) * channels * depth + 7) / 8 + 1;
      const uint64_t rows = std::min(height, kHuge / row);
      pngCap_ = end + 2 * rows * row + kPngExtra;
    }
    chunk_ = end;
    if (last) {
      needed_ = end;
      ended_ = true;
      return;
    }
    needed_ = std::min(end + 8, pngCap_);
    if (needed_ == pngCap_) ended_ = true;
  }
}

}  // namespace sgitool
