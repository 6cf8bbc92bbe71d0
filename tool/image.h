// The tool's in-memory image, the size limits every conversion checks, and
// the row interfaces between the readers and writers of the files the
// tool reads and writes.
#ifndef SGITOOL_IMAGE_H
#define SGITOOL_IMAGE_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform.h"

namespace sgitool {

// Zero-filled bytes from AllocateBlock; empty until allocated.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  ~PixelBuffer() { FreeBlock(&block_); }
  PixelBuffer(PixelBuffer&& other) noexcept : block_(other.block_) { other.block_ = {}; }
  PixelBuffer& operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
      FreeBlock(&block_);
      block_ = other.block_;
      other.block_ = {};
    }
    return *this;
  }
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Replaces the contents with `size` zero bytes; false when memory runs out.
  bool Allocate(size_t size) {
    FreeBlock(&block_);
    block_ = AllocateBlock(size);
    return block_.data != nullptr;
  }
  uint8_t* data() { return block_.data; }
  const uint8_t* data() const { return block_.data; }
  size_t size() const { return block_.size; }
  bool empty() const { return block_.data == nullptr; }

 private:
  MemoryBlock block_;
};

// Samples of 8 bits, or of 16 (uint16_t in machine order), interleaved, top
// row first. channels: 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t bits = 8;
  PixelBuffer pixels;

  uint64_t RowBytes() const { return static_cast<uint64_t>(width) * channels * (bits / 8); }
  uint8_t* Row(uint32_t y) { return pixels.data() + y * RowBytes(); }
  const uint8_t* Row(uint32_t y) const { return pixels.data() + y * RowBytes(); }
};

// The longest SGI image name the library writes: IMAGENAME holds 80 bytes,
// the last of them zero.
constexpr size_t kMaxSgiName = 79;

// Larger images are not held in memory: a conversion whose output needs the
// whole image (SGI) refuses them rather than attempts them.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 32;
// What any image may have, streamed row by row: few enough samples that
// sizes in bytes, even at two bytes a sample, stay far from wrapping.
constexpr uint64_t kMaxStreamedSamples = uint64_t{1} << 48;

// False with a message for an image without pixels or of dimensions out of
// range (each within 32 bits, 1 to 4 channels, kMaxStreamedSamples, `bits` 8
// or 16 a sample): what a reader checks of any header.
bool CheckImageShape(uint64_t width, uint64_t height, uint64_t channels, std::string* error,
                     uint32_t bits = 8);
// CheckImageShape, and false with a message for an image too large to hold
// (kMaxImageBytes) at `bits` a sample: where a conversion holds the image.
bool CheckImageSize(uint64_t width, uint64_t height, uint64_t channels, std::string* error,
                    uint32_t bits = 8);

// An SGI header keeps 16 bits of each dimension. False with a message for an
// image of no pixels or of more than 65535 columns or rows.
bool CheckSgiSize(uint64_t width, uint64_t height, std::string* error);

// Sizes the pixel buffer; false with a message for sizes CheckImageSize
// refuses or when memory runs out.
bool AllocateImage(Image* image, uint64_t width, uint64_t height, uint64_t channels,
                   std::string* error, uint32_t bits = 8);

// `pixels` gray+alpha pairs as RGBA (R = G = B = gray).
void GrayAlphaToRgba(const uint8_t* in, uint8_t* out, uint64_t pixels);
void GrayAlphaToRgba(const uint16_t* in, uint16_t* out, uint64_t pixels);

// The one rule every format's 16-bit samples take to 8 bits: rounded to the
// nearest of the 256 levels.
inline uint8_t Reduce16(uint32_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }
// 8 bits widened so that 0 stays 0 and 255 becomes 65535.
inline uint16_t Widen8(uint32_t v) { return static_cast<uint16_t>(v * 257u); }

// `count` 16-bit samples between machine order and big-endian (the same
// either way); `in` and `out` may be the same.
inline void SwapToBig16(const uint8_t* in, uint8_t* out, size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    if (in != out) memcpy(out, in, count * 2);
  } else {
    for (size_t i = 0; i < count; ++i) {
      uint16_t v;
      memcpy(&v, in + 2 * i, 2);
      v = static_cast<uint16_t>((v >> 8) | (v << 8));
      memcpy(out + 2 * i, &v, 2);
    }
  }
}

// `count` samples from `fromBits` to `toBits` (8 or 16 each), by Reduce16 and
// Widen8; `in` and `out` do not overlap unless the depths are equal.
void ConvertDepth(const uint8_t* in, uint32_t fromBits, uint8_t* out, uint32_t toBits,
                  uint64_t count);

// (299 R + 587 G + 114 B + 500) / 1000, at either depth.
inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}
inline uint16_t Luma(uint16_t r, uint16_t g, uint16_t b) {
  return static_cast<uint16_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// Receives the rows of an image as they are produced (an SGI load).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, before the first row, with a size CheckImageShape accepts. False
  // with a reason stops the producer.
  virtual bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* error) = 0;
  // Row y, counted from the top: width * channels samples, at the depth the
  // producer declared beforehand (its reader's Shape). Every row comes once,
  // in the order the producer chooses. False with a reason stops it.
  virtual bool Put(uint32_t y, const uint8_t* row, std::string* error) = 0;
};

// Hands the rows of an image to a consumer (an SGI save) as it asks for them.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Row y, counted from the top: width * channels samples, either where the
  // source keeps them or written into `scratch` (a buffer of one row). The
  // pointer must stay valid until the next call. The consumer may ask for
  // any row, and for each row more than once (the save asks once per
  // channel). Null with a reason stops it.
  virtual const uint8_t* Row(uint32_t y, uint8_t* scratch, std::string* error) = 0;
  // After the consumer is done: false with the reason when the rows it had
  // cannot be trusted (an input cut short while it was read).
  virtual bool Intact(std::string* /*error*/) { return true; }
};

// The rows of an image held in memory.
class ImageRows : public RowSource {
 public:
  explicit ImageRows(const Image& image) : image_(image) {}
  const uint8_t* Row(uint32_t y, uint8_t* /*scratch*/, std::string* /*error*/) override {
    return image_.Row(y);
  }

 private:
  const Image& image_;
};

}  // namespace sgitool

#endif
