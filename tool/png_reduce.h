// The smallest PNG colour type and bit depth that holds an image's pixels
// exactly, found from its rows as they come: a palette for at most 256
// colours (alpha counted), gray where every pixel has R = G = B, gray at 1, 2
// or 4 bits where its values are exact there, no alpha where every pixel is
// opaque. 16-bit samples stay 16-bit. The rows are held, in the smallest
// form still possible (palette indices, then samples without the channels
// not needed), until every reduction is ruled out or the image ends.
#ifndef SGITOOL_PNG_REDUCE_H
#define SGITOOL_PNG_REDUCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline.h"
#include "png_deflate.h"

namespace sgitool {

// Colours found in 8-bit pixels, up to a limit, in the order first seen: a
// table of open addressing, bounded whatever the image.
class PngColours {
 public:
  static constexpr size_t kMost = 256;
  // The index of `key` (R | G << 8 | B << 16 | A << 24), added where new;
  // -1 once more than `most` colours have been seen.
  int Find(uint32_t key, size_t most);
  const std::vector<uint32_t>& Keys() const { return keys_; }

 private:
  static constexpr size_t kSlots = 1024;  // a power of two, at most a quarter full
  uint32_t slotKey_[kSlots] = {};
  uint16_t slotIndex_[kSlots] = {};  // index + 1; 0 empty
  std::vector<uint32_t> keys_;
};

// What the encoder is given: its options' colour type, depth, palette and
// transparency, and the channels of the rows OutRow makes.
struct PngChoice {
  uint32_t channels = 0;
  PngDeflateOptions options;
  std::vector<uint8_t> remap;  // a palette's: index as held to index written
};

class PngReducer {
 public:
  explicit PngReducer(const ImageShape& shape);

  // The next row, as the pipeline gives it. False with a reason.
  bool Put(const uint8_t* row, std::string* error);
  // No reduction remains possible: the rows held are the image's own, and
  // the rest need not be held.
  bool Settled() const;
  uint64_t HeldRows() const { return rows_; }
  // Row y as the pipeline gave it, while Settled.
  const uint8_t* HeldRow(uint64_t y) const { return held_.data() + y * heldStride_; }
  void Release();

  // After the last row: the smallest form.
  PngChoice Choose() const;
  // Row y in the chosen form, as the encoder takes it (OutRowBytes): into
  // `scratch`, of ScratchBytes, or where it is held.
  size_t OutRowBytes(const PngChoice& choice) const;
  size_t ScratchBytes() const { return size_t{shape_.width} * 4 * sampleBytes_; }
  const uint8_t* OutRow(const PngChoice& choice, uint64_t y, uint8_t* scratch) const;

 private:
  template <typename T>
  void Scan(const T* row, bool* gray, bool* opaque, bool* palette);
  // The held rows rewritten from the form held to the current one.
  void Reform(bool wasIndices, bool oldGray, bool oldAlpha);
  bool FormGray() const { return shape_.channels < 3 || gray_; }
  bool FormAlpha() const { return (shape_.channels == 2 || shape_.channels == 4) && !opaque_; }
  uint32_t FormChannels() const { return (FormGray() ? 1 : 3) + (FormAlpha() ? 1 : 0); }
  // Writes pixel samples of `from` channels (the input's) in the current form.
  template <typename T>
  void ToForm(const T* in, T* out) const;

  ImageShape shape_;
  size_t sampleBytes_;
  bool gray_ = true;
  bool opaque_ = true;
  bool palette_;
  size_t most_;  // colours a palette may have and still win
  // Whether every gray value so far is exact at 1, 2 and 4 bits.
  bool grayAt_[3] = {true, true, true};
  PngColours colours_;
  std::vector<uint8_t> indices_;  // this row's, while a palette is possible
  std::vector<uint8_t> above_;    // the row before, as it came (8 bits)
  // The rows so far: palette indices while a palette is possible, else
  // samples in the form FormGray and FormAlpha give.
  std::vector<uint8_t> held_;
  size_t heldStride_ = 0;
  uint64_t rows_ = 0;
};

}  // namespace sgitool

#endif
