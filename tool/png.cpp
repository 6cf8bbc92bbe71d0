// PNG through libpng.
#include <libdeflate.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "memory_budget.h"
#include "output_file.h"
#include "platform.h"
#include "png_deflate.h"
#include "png_inflate.h"
#include "png_io.h"
#include "png_reduce.h"
#include "thread_pool.h"

namespace sgitool {

namespace {

constexpr size_t kMessageBytes = 160;
// Bytes past a row that Expand may write.
constexpr size_t kExpandSlack = 4;
// The least level at which an image held whole is deflated whole.
constexpr int kWholeLevel = 7;

void PngError(png_structp png, png_const_charp message) {
  auto* out = static_cast<char*>(png_get_error_ptr(png));
  snprintf(out, kMessageBytes, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// libpng reads through this, so that the bytes of the last chunk header it
// read (the first IDAT's, once the header is read) are known: the image data
// is then read here.
struct PngInput {
  FILE* file = nullptr;
  uint8_t last[8] = {};
  bool lastWasHeader = false;
};

void PngReadData(png_structp png, png_bytep data, size_t size) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (fread(data, 1, size, input->file) != size) png_error(png, "Read Error");
  input->lastWasHeader = size == 8;
  if (size == 8) memcpy(input->last, data, 8);
}

// The file's own colour type, depth, palette (256 entries, black past its
// end, as libpng has it) and alphas (255 past tRNS).
struct PngFileFacts {
  int color = 0;
  int depth = 8;
  bool transparency = false;
  uint8_t palette[256 * 3] = {};
  uint8_t alpha[256] = {};
};

// The setjmp frames below hold only C data, so a longjmp out of libpng skips
// no destructor.
bool PngReadHeader(png_structp png, png_infop info, PngInput* input, png_uint_32* width,
                   png_uint_32* height, int* channels, int* bits, int* passes,
                   PngFileFacts* facts) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, input, PngReadData);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  facts->color = color;
  facts->depth = depth;
  facts->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  memset(facts->alpha, 0xFF, sizeof facts->alpha);
  png_colorp colors = nullptr;
  int count = 0;
  if (color == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &colors, &count) != 0) {
    for (int i = 0; i < count && i < 256; ++i) {
      facts->palette[3 * i] = colors[i].red;
      facts->palette[3 * i + 1] = colors[i].green;
      facts->palette[3 * i + 2] = colors[i].blue;
    }
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    if (facts->transparency && png_get_tRNS(png, info, &alphas, &alphaCount, nullptr) != 0) {
      for (int i = 0; i < alphaCount && i < 256; ++i) facts->alpha[i] = alphas[i];
    }
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (facts->transparency) png_set_tRNS_to_alpha(png);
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

uint32_t Big32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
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
// depths widened to 8, 16-bit samples kept; 1 to 4 channels. A non-interlaced
// image is read whole (its data inflated by libdeflate and unfiltered in
// place, each row handed to the sink as it is done) where the budget has
// room for it, with libpng checking its header; otherwise, and for an
// interlaced one, libpng decodes the rows, an interlaced image whole first.
class PngReader : public ImageReader {
 public:
  ~PngReader() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
  }

  bool Open(FILE* in, std::string* error) override {
    input_.file = in;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, message_, PngError, PngWarning);
    if (png_ == nullptr || (info_ = png_create_info_struct(png_)) == nullptr) {
      *error = "out of memory";
      return false;
    }
    png_uint_32 width = 0, height = 0;
    int channels = 0, bits = 8;
    if (!PngReadHeader(png_, info_, &input_, &width, &height, &channels, &bits, &passes_,
                       &facts_)) {
      *error = std::string("bad PNG file: ") + message_;
      return false;
    }
    shape_ = {width, height, static_cast<uint32_t>(channels), static_cast<uint32_t>(bits)};
    for (size_t i = 0; i < 256; ++i) {
      const uint8_t rgba[4] = {facts_.palette[3 * i], facts_.palette[3 * i + 1],
                               facts_.palette[3 * i + 2], facts_.alpha[i]};
      memcpy(&entries_[i], rgba, 4);
    }
    return CheckImageShape(width, height, shape_.channels, error, shape_.bits);
  }

  ImageShape Shape() const override { return shape_; }

  bool Read(RowSink* sink, std::string* error) override {
    bool whole = false;
    if (!ReadWhole(sink, &whole, error)) return false;
    if (whole) return true;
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
  // The file's samples a pixel: palette indices count as one.
  uint32_t FileChannels() const {
    switch (facts_.color) {
      case PNG_COLOR_TYPE_RGB:
        return 3;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
      default:
        return 1;
    }
  }

  // Reads the chunk of `size` bytes whose 8-byte header is `head` into
  // `data` (null: read and dropped), its CRC checked where `check`.
  bool ReadChunk(const uint8_t* head, uint32_t size, std::vector<uint8_t>* data, bool check,
                 std::string* error) {
    FILE* file = input_.file;
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    uint8_t buffer[1 << 14];
    const size_t at = data != nullptr ? data->size() : 0;
    if (data != nullptr) data->resize(at + size);
    for (uint32_t done = 0; done < size;) {
      const size_t piece = std::min<size_t>(sizeof buffer, size - done);
      uint8_t* to = data != nullptr ? data->data() + at + done : buffer;
      if (fread(to, 1, piece, file) != piece) {
        *error = "bad PNG file: Read Error";
        return false;
      }
      if (check) crc = libdeflate_crc32(crc, to, piece);
      done += static_cast<uint32_t>(piece);
    }
    uint8_t tail[4];
    if (fread(tail, 1, 4, file) != 4) {
      *error = "bad PNG file: Read Error";
      return false;
    }
    if (check && Big32(tail) != crc) {
      *error = std::string("bad PNG file: ") +
               std::string(reinterpret_cast<const char*>(head + 4), 4) + ": CRC error";
      return false;
    }
    return true;
  }

  bool ReadHeader(uint8_t* head, std::string* error) {
    if (fread(head, 1, 8, input_.file) != 8) {
      *error = "bad PNG file: Read Error";
      return false;
    }
    if (Big32(head) > 0x7FFFFFFF) {
      *error = "bad PNG file: PNG unsigned integer out of range";
      return false;
    }
    return true;
  }

  // Whether the image can be read whole: not interlaced, libpng stopped at
  // the first IDAT, no tRNS that libpng must expand, its size in a size_t.
  bool WholeApplies() const {
    const int color = facts_.color;
    const bool grayOrRgb = color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_RGB;
    return passes_ == 1 && !(grayOrRgb && facts_.transparency) && input_.lastWasHeader &&
           memcmp(input_.last + 4, "IDAT", 4) == 0 &&
           FilteredBytes() <= std::numeric_limits<size_t>::max() / 2;
  }
  uint64_t FileRowBytes() const {
    return (uint64_t{shape_.width} * FileChannels() * static_cast<uint32_t>(facts_.depth) + 7) / 8;
  }
  uint64_t FilteredBytes() const { return (FileRowBytes() + 1) * shape_.height; }

  // The whole-image path, where it applies and the budget has room (*whole
  // then true).
  bool ReadWhole(RowSink* sink, bool* whole, std::string* error) {
    std::string why;
    if (!WholeApplies() || !hold_.Take(FilteredBytes(), &why)) return true;
    *whole = true;
    if (!Load(error)) return false;
    if (!sink->Start(shape_.width, shape_.height, shape_.channels, error)) return false;
    return Deliver(filtered_.get(), static_cast<size_t>(FileRowBytes()), sink, error);
  }

  // Every IDAT chunk read and checked, the chunks after them to IEND, the
  // data inflated into filtered_.
  bool Load(std::string* error) {
    const uint64_t total = FilteredBytes();
    std::vector<uint8_t> compressed;
    std::vector<size_t> starts;  // of each IDAT chunk's data in `compressed`
    uint8_t head[8];
    memcpy(head, input_.last, 8);
    // A stream grows by a few bytes in 16 KiB at worst: more is no image.
    const uint64_t most = total + total / 64 + (1 << 20);
    // Room for the rest of a file as large as the image's data may be, so
    // that the buffer is not moved as it grows.
    struct stat st {};
    const long at = ftell(input_.file);
    if (fstat(fileno(input_.file), &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size > at) {
      compressed.reserve(static_cast<size_t>(std::min<uint64_t>(most, st.st_size - at)));
    }
    while (memcmp(head + 4, "IDAT", 4) == 0) {
      const uint32_t size = Big32(head);
      if (compressed.size() + uint64_t{size} > most) {
        *error = "bad PNG file: too much image data";
        return false;
      }
      starts.push_back(compressed.size());
      if (!ReadChunk(head, size, &compressed, true, error) || !ReadHeader(head, error)) {
        return false;
      }
    }
    for (;;) {
      const uint32_t size = Big32(head);
      const bool end = memcmp(head + 4, "IEND", 4) == 0;
      // Critical chunks (an upper-case first letter) other than IEND have
      // no place after the image data; ancillary ones are skipped.
      const bool critical = (head[4] & 0x20) == 0;
      if (critical && !end) {
        *error = std::string("bad PNG file: ") +
                 std::string(reinterpret_cast<const char*>(head + 4), 4) + " after the image data";
        return false;
      }
      if (!ReadChunk(head, size, nullptr, critical, error)) return false;
      if (end) break;
      if (!ReadHeader(head, error)) return false;
    }
    filtered_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(total)]);
    if (filtered_ == nullptr) {
      *error = "out of memory";
      return false;
    }
    // This tool's own files, in stripes, on every processor; any other in one.
    bool done = false;
    if (starts.size() >= 4) {
      ThreadPool pool(0);
      InflatePngStripes(compressed.data(), compressed.size(), starts.data(), starts.size(),
                        filtered_.get(), static_cast<size_t>(total), &pool, &done);
    }
    std::string why;
    if (!done && !InflatePngData(compressed.data(), compressed.size(), filtered_.get(),
                                 static_cast<size_t>(total), &why)) {
      *error = "bad PNG file: " + why;
      return false;
    }
    return true;
  }

  // The rows of an image read whole, unfiltered in place and, at 16 bits,
  // put in machine order: for a writer that asks for rows, which then needs
  // no copy of the image. Palette indices and gray below 8 bits are expanded
  // as each row is asked for.
  class WholeRows : public RowSource {
   public:
    explicit WholeRows(PngReader* reader) : reader_(reader) {}
    const uint8_t* Row(uint32_t y, uint8_t* /*scratch*/, std::string* error) override {
      if (!loaded_) {
        loaded_ = true;
        ok_ = reader_->Load(&error_) &&
              reader_->Deliver(reader_->filtered_.get(),
                               static_cast<size_t>(reader_->FileRowBytes()), nullptr, &error_);
      }
      if (!ok_) {
        *error = error_;
        return nullptr;
      }
      // 16-bit rows were moved down to be aligned (Deliver).
      const uint64_t rowBytes = reader_->FileRowBytes();
      const uint8_t* row = reader_->filtered_.get() +
                           (reader_->facts_.depth == 16 ? y * rowBytes : y * (rowBytes + 1) + 1);
      if (!reader_->Expands()) return row;
      // Expanded as it is asked for, cheaper than a copy of the image; a
      // row asked again (a writer that asks once a channel) is kept.
      if (y == expandedRow_) return expanded_.data();
      expanded_.resize(static_cast<size_t>(reader_->shape_.RowBytes()) + kExpandSlack);
      reader_->Expand(row, expanded_.data());
      expandedRow_ = y;
      return expanded_.data();
    }

   private:
    PngReader* reader_;
    std::vector<uint8_t> expanded_;
    int64_t expandedRow_ = -1;  // the row expanded_ holds
    bool loaded_ = false;
    bool ok_ = false;
    std::string error_;
  };

 public:
  RowSource* Rows(uint32_t channels) override {
    std::string why;
    if (channels != shape_.channels || !WholeApplies() || !hold_.Take(FilteredBytes(), &why)) {
      return nullptr;
    }
    return &wholeRows_;
  }

 private:
  // Unfilters the rows in place and hands them to `sink`, or with none
  // leaves them, all unfiltered, in place.
  bool Deliver(uint8_t* data, size_t rowBytes, RowSink* sink, std::string* error) {
    const size_t stride = rowBytes + 1;
    const uint32_t depth = static_cast<uint32_t>(facts_.depth);
    const size_t pixelBytes = std::max<size_t>(1, size_t{FileChannels()} * depth / 8);
    const bool direct = depth == 8 && facts_.color != PNG_COLOR_TYPE_PALETTE;
    const bool swap = depth == 16 && std::endian::native == std::endian::little;
    std::vector<uint8_t> out;
    if (!direct && depth != 16) out.resize(static_cast<size_t>(shape_.RowBytes()) + kExpandSlack);
    const uint8_t* prior = nullptr;
    for (uint32_t y = 0; y < shape_.height; ++y) {
      uint8_t* row = data + size_t{y} * stride;
      if (!UnfilterPngRow(row, prior, rowBytes, pixelBytes)) {
        *error = "bad PNG file: bad adaptive filter value";
        return false;
      }
      prior = row + 1;
      if (direct) {
        if (sink != nullptr && !sink->Put(y, row + 1, error)) return false;
      } else if (depth == 16) {
        // Moved down to y * rowBytes, where 16-bit samples are aligned; the
        // row above, no longer needed as it is, put in machine order.
        uint8_t* compact = data + size_t{y} * rowBytes;
        memmove(compact, row + 1, rowBytes);
        prior = compact;
        if (y > 0) {
          uint8_t* above = compact - rowBytes;
          if (swap) SwapToBig16(above, above, rowBytes / 2);
          if (sink != nullptr && !sink->Put(y - 1, above, error)) return false;
        }
      } else if (sink != nullptr) {
        Expand(row + 1, out.data());
        if (!sink->Put(y, out.data(), error)) return false;
      }
    }
    if (depth == 16) {
      uint8_t* last = data + size_t{shape_.height - 1} * rowBytes;
      if (swap) SwapToBig16(last, last, rowBytes / 2);
      if (sink != nullptr && !sink->Put(shape_.height - 1, last, error)) return false;
    }
    return true;
  }

  // Whether the file's rows are palette indices or gray below 8 bits, which
  // Expand makes into the rows the sink takes.
  bool Expands() const { return facts_.color == PNG_COLOR_TYPE_PALETTE || facts_.depth < 8; }
  // A row of palette indices or of gray below 8 bits, as the sink takes it,
  // into a buffer of the row's bytes and kExpandSlack more.
  void Expand(const uint8_t* in, uint8_t* out) const {
    const uint32_t depth = static_cast<uint32_t>(facts_.depth);
    const uint32_t width = shape_.width;
    const unsigned mask = (1u << depth) - 1;
    const auto value = [in, depth, mask](uint32_t x) -> unsigned {
      if (depth == 8) return in[x];
      const uint32_t bit = x * depth;
      return (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
    };
    if (facts_.color == PNG_COLOR_TYPE_PALETTE) {
      // Each entry as 4 bytes, stored whole: RGB rows take one byte of slack
      // past their end (kExpandSlack).
      const uint32_t* entries = entries_;
      const size_t step = shape_.channels;
      if (depth == 8) {
        for (uint32_t x = 0; x < width; ++x, out += step) memcpy(out, &entries[in[x]], 4);
      } else {
        for (uint32_t x = 0; x < width; ++x, out += step) memcpy(out, &entries[value(x)], 4);
      }
      return;
    }
    const unsigned scale = 255 / mask;
    for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(value(x) * scale);
  }

  PngInput input_;
  char message_[kMessageBytes] = {};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int passes_ = 1;
  ImageShape shape_;
  PngFileFacts facts_;
  uint32_t entries_[256] = {};  // the palette's RGBA (RGB and a spare byte) in memory order
  MemoryHold hold_;
  std::unique_ptr<uint8_t[]> filtered_;  // the image data, read whole
  WholeRows wholeRows_{this};
};

// The filter for an image held whole: each candidate tried on a few bands
// of rows spread over it, the smallest kept. Adaptive filtering suits photos;
// palette and few-colour images mostly compress best unfiltered.
// False with the reason where a trial fails (its compressor out of memory).
bool ChooseFilter(const PngReducer& reducer, const PngChoice& choice, uint32_t width,
                  uint32_t height, int level, bool whole, int* chosen, std::string* error) {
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
    options.whole = whole;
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
    hold_.Release();
    return true;
  }

 private:
  bool StartStream(FILE* file, const ImageShape& shape, std::string* error) override {
    file_ = file;
    shape_ = shape;
    // The rows held until the form is known are taken from the memory
    // budget, at most the image's own size; where it has no room for them,
    // the image is written as it comes, unreduced.
    std::string why;
    if (!hold_.Take(shape.RowBytes() * shape.height, &why)) {
      PngDeflateOptions options;
      options.bits = shape_.bits;
      return StartEncoder(shape_.channels, options, error);
    }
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
        // At level 7 and above an image held whole is deflated whole, by
        // libdeflate, whose stream is the smaller (the poster of the
        // benchmark: 6.76 MB at 9 against zlib's 6.83); below, in stripes on
        // the pool, which is the faster (libdeflate at 6, on one thread, took
        // the poster's SGI to PNG from 0.23 s to 0.39 s).
        options.whole = level_ >= kWholeLevel;
        options.level = level_;
        if (!ChooseFilter(*reducer_, choice, shape_.width, shape_.height, options.level,
                          options.whole, &options.filter, error) ||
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
    if (options.level == kPngDefaultLevel) options.level = level_;
    return encoder_->Start(shape_.width, shape_.height, channels, options, error);
  }

  int level_;
  ThreadPool* pool_;
  FILE* file_ = nullptr;  // the stream writer's
  ImageShape shape_;
  MemoryHold hold_;  // for the reducer's rows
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
