// PNG through libpng.
#include <png.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "output_file.h"
#include "platform.h"
#include "png_deflate.h"
#include "png_io.h"
#include "png_reduce.h"

namespace sgitool {

namespace {

constexpr size_t kMessageBytes = 160;

void PngError(png_structp png, png_const_charp message) {
  auto* out = static_cast<char*>(png_get_error_ptr(png));
  snprintf(out, kMessageBytes, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// The setjmp frames below hold only C data, so a longjmp out of libpng skips
// no destructor.
bool PngReadHeader(png_structp png, png_infop info, FILE* file, png_uint_32* width,
                   png_uint_32* height, int* channels, int* bits, int* passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // 16-bit samples kept, in machine order.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *bits = png_get_bit_depth(png, info);
  if (*bits != 8 && *bits != 16) png_error(png, "unsupported bit depth");
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  *channels = png_get_channels(png, info);
  return true;
}

// One row of a non-interlaced image, or every pass of an interlaced one
// into `rows`.
bool PngReadRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool PngReadPasses(png_structp png, png_bytepp rows, png_uint_32 height, int passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, rows[y], nullptr);
  }
  return true;
}

bool PngReadEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

// Every color type and bit depth: palettes and transparency expanded, low
// depths widened to 8, 16-bit samples kept; 1 to 4 channels. The rows of
// a non-interlaced image go to the sink as they are decoded; an interlaced
// one is complete only in its last pass, so it is decoded whole first.
class PngReader : public ImageReader {
 public:
  ~PngReader() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
  }

  bool Open(FILE* in, std::string* error) override {
    file_ = in;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, message_, PngError, PngWarning);
    if (png_ == nullptr || (info_ = png_create_info_struct(png_)) == nullptr) {
      *error = "out of memory";
      return false;
    }
    png_uint_32 width = 0, height = 0;
    int channels = 0, bits = 8;
    if (!PngReadHeader(png_, info_, file_, &width, &height, &channels, &bits, &passes_)) {
      *error = std::string("bad PNG file: ") + message_;
      return false;
    }
    shape_ = {width, height, static_cast<uint32_t>(channels), static_cast<uint32_t>(bits)};
    return CheckImageShape(width, height, shape_.channels, error, shape_.bits);
  }

  ImageShape Shape() const override { return shape_; }

  bool Read(RowSink* sink, std::string* error) override {
    if (!sink->Start(shape_.width, shape_.height, shape_.channels, error)) return false;
    const std::string bad = "bad PNG file: ";
    if (passes_ == 1) {
      std::vector<uint8_t> row(static_cast<size_t>(shape_.RowBytes()));
      for (uint32_t y = 0; y < shape_.height; ++y) {
        if (!PngReadRow(png_, row.data())) {
          *error = bad + message_;
          return false;
        }
        if (!sink->Put(y, row.data(), error)) return false;
      }
    } else {
      Image image;
      if (!AllocateImage(&image, shape_.width, shape_.height, shape_.channels, error,
                         shape_.bits)) {
        return false;
      }
      std::vector<png_bytep> rows(shape_.height);
      for (uint32_t y = 0; y < shape_.height; ++y) rows[y] = image.Row(y);
      if (!PngReadPasses(png_, rows.data(), shape_.height, passes_)) {
        *error = bad + message_;
        return false;
      }
      for (uint32_t y = 0; y < shape_.height; ++y) {
        if (!sink->Put(y, image.Row(y), error)) return false;
      }
    }
    if (!PngReadEnd(png_, info_)) {
      *error = bad + message_;
      return false;
    }
    return true;
  }

 private:
  FILE* file_ = nullptr;  // the caller's
  char message_[kMessageBytes] = {};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int passes_ = 1;
  ImageShape shape_;
};

// The filter for an image held whole: each candidate tried on a few bands
// of rows spread over it, the smallest kept. Adaptive filtering suits photos;
// palette and few-colour images mostly compress best unfiltered.
// False with the reason where a trial fails (its compressor out of memory).
bool ChooseFilter(const PngReducer& reducer, const PngChoice& choice, uint32_t width,
                  uint32_t height, int level, int* chosen, std::string* error) {
  const size_t rowBytes = reducer.OutRowBytes(choice);
  constexpr uint64_t kBandBytes = 96 << 10;
  constexpr uint32_t kBands = 3;
  const uint32_t bandRows =
      static_cast<uint32_t>(std::clamp<uint64_t>(kBandBytes / (rowBytes + 1), 1, height));
  std::vector<uint32_t> rows;
  if (uint64_t{bandRows} * kBands >= height) {
    for (uint32_t y = 0; y < height; ++y) rows.push_back(y);
  } else {
    for (uint32_t band = 0; band < kBands; ++band) {
      const uint32_t first =
          static_cast<uint32_t>(uint64_t{height - bandRows} * band / (kBands - 1));
      for (uint32_t y = first; y < first + bandRows; ++y) rows.push_back(y);
    }
  }
  std::vector<uint8_t> scratch(reducer.ScratchBytes());
  int best = -1;
  uint64_t bestSize = std::numeric_limits<uint64_t>::max();
  for (const int filter : {-1, 0, 2}) {
    uint64_t size = 0;
    PngEncoder encoder(nullptr, [&size](const uint8_t*, size_t n, std::string*) {
      size += n;
      return true;
    });
    PngDeflateOptions options = choice.options;
    options.filter = filter;
    options.level = level;
    bool ok =
        encoder.Start(width, static_cast<uint32_t>(rows.size()), choice.channels, options, error);
    for (size_t i = 0; ok && i < rows.size(); ++i) {
      ok = encoder.Put(reducer.OutRow(choice, rows[i], scratch.data()), error);
    }
    if (!ok || !encoder.Finish(error)) return false;
    if (size < bestSize) {
      bestSize = size;
      best = filter;
    }
  }
  *chosen = best;
  return true;
}

// Rows held by the reducer until the smallest form is known, then written in
// it; once no reduction remains possible, the rest go to the encoder as
// they come.
class PngFileWriter : public StreamWriter {
 public:
  explicit PngFileWriter(const WriteOptions& options)
      : level_(options.pngLevel), pool_(options.pool) {}

  bool Put(const uint8_t* row, std::string* error) override {
    if (encoder_ != nullptr) return encoder_->Put(row, error);
    if (!reducer_->Put(row, error)) return false;
    if (!reducer_->Settled()) return true;
    PngDeflateOptions options;
    options.bits = shape_.bits;
    if (!StartEncoder(shape_.channels, options, error)) return false;
    for (uint64_t y = 0; y < reducer_->HeldRows(); ++y) {
      if (!encoder_->Put(reducer_->HeldRow(y), error)) return false;
    }
    reducer_.reset();
    return true;
  }

 private:
  bool StartStream(FILE* file, const ImageShape& shape, std::string* error) override {
    file_ = file;
    shape_ = shape;
    try {
      reducer_ = std::make_unique<PngReducer>(shape);
    } catch (const std::bad_alloc&) {
      *error = "out of memory";
      return false;
    }
    return true;
  }

  bool FinishStream(std::string* error) override {
    if (encoder_ == nullptr) {
      if (reducer_ == nullptr || reducer_->HeldRows() != shape_.height) {
        *error = "fewer rows than the image holds";
        return false;
      }
      try {
        const PngChoice choice = reducer_->Choose();
        PngDeflateOptions options = choice.options;
        if (!ChooseFilter(*reducer_, choice, shape_.width, shape_.height, level_, &options.filter,
                          error) ||
            !StartEncoder(choice.channels, options, error)) {
          return false;
        }
        std::vector<uint8_t> scratch(reducer_->ScratchBytes());
        for (uint32_t y = 0; y < shape_.height; ++y) {
          if (!encoder_->Put(reducer_->OutRow(choice, y, scratch.data()), error)) return false;
        }
      } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return false;
      }
      reducer_.reset();
    }
    return encoder_->Finish(error);
  }

  bool StartEncoder(uint32_t channels, PngDeflateOptions options, std::string* error) {
    FILE* file = file_;
    // Keeps the system's reason for a failed write.
    auto write = [file](const uint8_t* data, size_t size, std::string* reason) {
      if (fwrite(data, 1, size, file) == size) return true;
      *reason = std::string("write failed: ") + strerror(errno != 0 ? errno : EIO);
      return false;
    };
    try {
      encoder_ = std::make_unique<PngEncoder>(pool_, write);
    } catch (const std::bad_alloc&) {
      *error = "out of memory";
      return false;
    }
    options.level = level_;
    return encoder_->Start(shape_.width, shape_.height, channels, options, error);
  }

  int level_;
  ThreadPool* pool_;
  FILE* file_ = nullptr;  // the stream writer's
  ImageShape shape_;
  std::unique_ptr<PngReducer> reducer_;
  std::unique_ptr<PngEncoder> encoder_;
};

}  // namespace

std::unique_ptr<ImageReader> MakePngReader() { return std::make_unique<PngReader>(); }
std::unique_ptr<ImageWriter> MakePngWriter(const WriteOptions& options) {
  return std::make_unique<PngFileWriter>(options);
}

// ---- PngWriter ----

PngWriter::PngWriter() = default;
PngWriter::~PngWriter() = default;
void PngWriter::EncoderDelete::operator()(PngEncoder* encoder) const { delete encoder; }

bool PngWriter::Start(FILE* file, uint32_t width, uint32_t height, uint32_t channels, int level,
                      std::string* error, ThreadPool* pool, uint32_t bits) {
  // Keeps the system's reason for a failed write.
  auto write = [file](const uint8_t* data, size_t size, std::string* reason) {
    if (fwrite(data, 1, size, file) == size) return true;
    *reason = std::string("write failed: ") + strerror(errno != 0 ? errno : EIO);
    return false;
  };
  try {
    encoder_.reset(new PngEncoder(pool, write));
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  PngDeflateOptions options;
  options.bits = bits;
  options.level = level;
  return encoder_->Start(width, height, channels, options, error);
}

bool PngWriter::Put(const uint8_t* row, std::string* error) {
  return encoder_ != nullptr && encoder_->Put(row, error);
}

bool PngWriter::Finish(std::string* error) {
  return encoder_ != nullptr && encoder_->Finish(error);
}

}  // namespace sgitool
