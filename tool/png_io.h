// PNG input and output. png.cpp does them through libpng; a build without
// libpng (the MinGW one) takes png_none.cpp, which refuses them with a
// message saying why.
#ifndef SGITOOL_PNG_IO_H
#define SGITOOL_PNG_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "image.h"
#include "pipeline.h"

namespace sgitool {

// The 8 bytes every PNG file starts with; recognised with or without libpng,
// so that a build without it can say why it cannot read the file.
inline bool LooksLikePng(const uint8_t* bytes, size_t size) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return size >= sizeof kSignature && memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

// PNG in the format table: a reader of every color type and bit depth
// (16-bit samples kept, lower depths as 8), and a writer of 8- or 16-bit
// samples.
std::unique_ptr<ImageReader> MakePngReader();
std::unique_ptr<ImageWriter> MakePngWriter(const WriteOptions& options);

// zlib's default compression level (6), which libpng uses too.
constexpr int kPngDefaultLevel = -1;

class PngEncoder;
class ThreadPool;

// Writes a PNG of 1 to 4 channels, 8 or 16 bits per sample, to an open stream,
// row by row as they come, top row first: the rows are deflated in stripes
// on the pool's threads, a few stripes held at a time.
class PngWriter {
 public:
  PngWriter();
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Writes the header. `level` is zlib's 0 to 9, or kPngDefaultLevel;
  // `pool` runs the stripes, or null for the calling thread alone. `bits`:
  // 8, or 16 with rows of uint16_t in machine order.
  bool Start(FILE* file, uint32_t width, uint32_t height, uint32_t channels, int level,
             std::string* error, ThreadPool* pool = nullptr, uint32_t bits = 8);
  // The next row: width * channels samples.
  bool Put(const uint8_t* row, std::string* error);
  // After the last row: the end of the file. The stream stays open.
  bool Finish(std::string* error);

 private:
  // Defined beside the encoder, so that a build without it needs none.
  struct EncoderDelete {
    void operator()(PngEncoder* encoder) const;
  };
  std::unique_ptr<PngEncoder, EncoderDelete> encoder_;
};

}  // namespace sgitool

#endif
