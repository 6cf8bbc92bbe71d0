#include "stream_extent.h"

#include <ofsgiu/ofsgiu.h>

#include <algorithm>
#include <string>

#include "netpbm.h"
#include "png_io.h"

namespace sgitool {

namespace {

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
    sgi_.reset(ofsgiu_extent_new());
    // Settled at once: the library's extent says how far to read. Without
    // memory for it, the bytes at hand serve, and the reader says what it
    // lacks.
    needed_ = size;
    settled_ = true;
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
  if (kind_ == Kind::kSgi && sgi_ != nullptr) FeedSgi(bytes, size);
  if (kind_ == Kind::kPng) FeedPngChunks(offset, bytes, size);
}

void StreamExtent::SgiExtentFree::operator()(ofsgiu_extent* extent) const {
  ofsgiu_extent_free(extent);
}

// Fed in order from the start, as the library's extent takes them: until
// it knows, it asks for the bytes it needs to know more.
void StreamExtent::FeedSgi(const uint8_t* bytes, size_t size) {
  uint64_t needed = 0;
  if (ofsgiu_extent_feed(sgi_.get(), bytes, size) != OFSGIU_OK) return;
  ofsgiu_extent_needed(sgi_.get(), &needed);
  needed_ = needed;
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
