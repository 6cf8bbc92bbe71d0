// PNG through libpng.
#include <png.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform.h"
#include "png_io.h"

namespace sgitool {

namespace {

constexpr size_t kMessageBytes = 160;

void PngError(png_structp png, png_const_charp message) {
  auto* out = static_cast<char*>(png_get_error_ptr(png));
  snprintf(out, kMessageBytes, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Writes through the stream, keeping the system's reason for a failed write.
void PngWrite(png_structp png, png_bytep data, size_t size) {
  auto* file = static_cast<FILE*>(png_get_io_ptr(png));
  if (fwrite(data, 1, size, file) != size) {
    png_error(png, strerror(errno != 0 ? errno : EIO));
  }
}

void PngFlush(png_structp png) {
  auto* file = static_cast<FILE*>(png_get_io_ptr(png));
  if (fflush(file) != 0) png_error(png, strerror(errno != 0 ? errno : EIO));
}

// The setjmp frames below hold only C data, so a longjmp out of libpng skips
// no destructor.
bool PngReadHeader(png_structp png, png_infop info, FILE* file, png_uint_32* width,
                   png_uint_32* height, int* channels, int* passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_bit_depth(png, info) != 8) png_error(png, "unsupported bit depth");
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  *channels = png_get_channels(png, info);
  return true;
}

// Row by row, so that the bar follows the decoding; an interlaced image is
// complete only in its last pass, which alone is counted.
bool PngReadRows(png_structp png, png_infop info, png_bytepp rows, png_uint_32 height, int passes,
                 Progress* progress) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, rows[y], nullptr);
      if (progress != nullptr && pass + 1 == passes) progress->Advance();
    }
  }
  png_read_end(png, info);
  return true;
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

bool ReadPng(const std::string& path, Image* image, std::string* error, const PngHeaderCheck& check,
             Progress* progress) {
  std::unique_ptr<FILE, FileCloser> file(OpenFile(path, "rb"));
  if (!file) {
    *error = std::string("cannot open file: ") + strerror(errno);
    return false;
  }
  char message[kMessageBytes] = {};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, message, PngError, PngWarning);
  if (png == nullptr) {
    *error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = "out of memory";
    return false;
  }
  png_uint_32 width = 0, height = 0;
  int channels = 0, passes = 1;
  bool ok = PngReadHeader(png, info, file.get(), &width, &height, &channels, &passes);
  if (!ok) {
    *error = std::string("bad PNG file: ") + message;
  } else {
    // The size is judged before a row is decoded, so that a small file that
    // claims a huge image costs nothing.
    ok = (!check || check(width, height, static_cast<uint32_t>(channels), error)) &&
         AllocateImage(image, width, height, static_cast<uint64_t>(channels), error);
  }
  std::vector<png_bytep> rows;
  if (ok) {
    try {
      rows.resize(image->height);
    } catch (const std::bad_alloc&) {
      *error = "out of memory";
      ok = false;
    }
  }
  if (ok) {
    for (uint32_t y = 0; y < image->height; ++y) rows[y] = image->Row(y);
    if (!PngReadRows(png, info, rows.data(), height, passes, progress)) {
      *error = std::string("bad PNG file: ") + message;
      ok = false;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// ---- PngWriter ----

namespace {

bool PngWriteHeader(png_structp png, png_infop info, FILE* file, png_uint_32 width,
                    png_uint_32 height, int colorType, int level) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, file, PngWrite, PngFlush);
  png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (level != kPngDefaultLevel) png_set_compression_level(png, level);
  png_write_info(png, info);
  return true;
}

bool PngWriteRow(png_structp png, const uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool PngWriteEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

}  // namespace

PngWriter::~PngWriter() {
  if (png_ == nullptr) return;
  auto png = static_cast<png_structp>(png_);
  auto info = static_cast<png_infop>(info_);
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
}

bool PngWriter::Start(FILE* file, uint32_t width, uint32_t height, uint32_t channels, int level,
                      std::string* error) {
  static const int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                    PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  if (channels < 1 || channels > 4) {
    *error = "unsupported channel count";
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message_, PngError, PngWarning);
  if (png == nullptr) {
    *error = "out of memory";
    return false;
  }
  png_ = png;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    *error = "out of memory";
    return false;
  }
  info_ = info;
  if (!PngWriteHeader(png, info, file, width, height, kColorTypes[channels - 1], level)) {
    *error = std::string("write failed: ") + message_;
    return false;
  }
  return true;
}

bool PngWriter::Put(const uint8_t* row, std::string* error) {
  if (!PngWriteRow(static_cast<png_structp>(png_), row)) {
    *error = std::string("write failed: ") + message_;
    return false;
  }
  return true;
}

bool PngWriter::Finish(std::string* error) {
  if (!PngWriteEnd(static_cast<png_structp>(png_), static_cast<png_infop>(info_))) {
    *error = std::string("write failed: ") + message_;
    return false;
  }
  return true;
}

}  // namespace sgitool
