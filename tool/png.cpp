// PNG through libpng.
#include <png.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform.h"
#include "png_deflate.h"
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

PngWriter::PngWriter() = default;
PngWriter::~PngWriter() = default;
void PngWriter::EncoderDelete::operator()(PngEncoder* encoder) const { delete encoder; }

bool PngWriter::Start(FILE* file, uint32_t width, uint32_t height, uint32_t channels, int level,
                      std::string* error, ThreadPool* pool) {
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
