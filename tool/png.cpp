// PNG through libpng.
#include <png.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "platform.h"
#include "png_io.h"

namespace sgitool {

namespace {

struct PngMessage {
  char text[160];
};

void PngError(png_structp png, png_const_charp message) {
  auto* out = static_cast<PngMessage*>(png_get_error_ptr(png));
  snprintf(out->text, sizeof out->text, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// The setjmp frames below hold only C data, so a longjmp out of libpng skips
// no destructor.
bool PngReadHeader(png_structp png, png_infop info, FILE* file, png_uint_32* width,
                   png_uint_32* height, int* channels) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_bit_depth(png, info) != 8) png_error(png, "unsupported bit depth");
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  *channels = png_get_channels(png, info);
  return true;
}

bool PngReadRows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

bool PngWriteAll(png_structp png, png_infop info, FILE* file, png_uint_32 width, png_uint_32 height,
                 int colorType, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

bool RowPointers(const Image& image, std::vector<png_bytep>* rows, std::string* error) {
  try {
    rows->resize(image.height);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  for (uint32_t y = 0; y < image.height; ++y) {
    (*rows)[y] = const_cast<png_bytep>(image.Row(y));
  }
  return true;
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

bool ReadPng(const std::string& path, Image* image, std::string* error) {
  std::unique_ptr<FILE, FileCloser> file(OpenFile(path, "rb"));
  if (!file) {
    *error = std::string("cannot open file: ") + strerror(errno);
    return false;
  }
  PngMessage message{};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, PngError, PngWarning);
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
  int channels = 0;
  bool ok = PngReadHeader(png, info, file.get(), &width, &height, &channels);
  if (!ok) {
    *error = std::string("bad PNG file: ") + message.text;
  } else {
    ok = AllocateImage(image, width, height, static_cast<uint64_t>(channels), error);
  }
  std::vector<png_bytep> rows;
  if (ok) ok = RowPointers(*image, &rows, error);
  if (ok && !PngReadRows(png, info, rows.data())) {
    *error = std::string("bad PNG file: ") + message.text;
    ok = false;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

bool WritePng(FILE* file, const Image& image, std::string* error) {
  static const int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                    PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  if (image.channels < 1 || image.channels > 4) {
    *error = "unsupported channel count";
    return false;
  }
  std::vector<png_bytep> rows;
  if (!RowPointers(image, &rows, error)) return false;
  PngMessage message{};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, PngError, PngWarning);
  if (png == nullptr) {
    *error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  bool ok = info != nullptr;
  if (!ok) {
    *error = "out of memory";
  } else if (!PngWriteAll(png, info, file, image.width, image.height,
                          kColorTypes[image.channels - 1], rows.data())) {
    *error = std::string("PNG write failed: ") + message.text;
    ok = false;
  }
  png_destroy_write_struct(&png, &info);
  return ok;
}

}  // namespace sgitool
