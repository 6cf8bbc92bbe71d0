/*
 * Reads PNG and netpbm files into 8-bit images, writes PNG, and streams netpbm rows in both
 * directions with the help of threads. NetpbmRowReader splits the raster into blocks, each with a
 * state that moves from empty through reading to read or failed; background threads and the caller
 * of Row both claim blocks under one mutex. NetpbmWriter passes a few row batches round a cycle:
 * the caller fills one, Submit queues it, the writer thread writes it and puts it back on the free
 * list. Start comes before Put, and Finish is needed at the end to write a batch that is only
 * partly full. Both classes use one condition variable for every kind of wake-up.
 */
#include "image_io.h"

#include <algorithm>

#if !defined(SGITOOL_NO_PNG)
#include <png.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include "platform.h"

namespace sgitool {

// Zero sizes are refused first, so callers that get true may divide by the width or by a row's
// byte count.
bool CheckImageSize(uint64_t width, uint64_t height, uint64_t channels, std::string* error) {
  // Each factor fits in 32 bits, so the products cannot wrap in 64.
  if (width == 0 || height == 0) {
    *error = "image has no pixels";
    return false;
  }
  if (width > UINT32_MAX || height > UINT32_MAX || channels == 0 || channels > 4) {
    *error = "image size is out of range";
    return false;
  }
  uint64_t bytes = width * height * channels;
  // The limit is inclusive at 4096 MiB, which is what the message prints after the shift by 20.
  // The second comparison only matters where size_t is narrower than 64 bits.
  if (bytes > kMaxImageBytes || bytes > std::numeric_limits<size_t>::max()) {
    *error = "image of " + std::to_string(width) + " x " + std::to_string(height) + " x " +
             std::to_string(channels) + " bytes is too large (limit " +
             std::to_string(kMaxImageBytes >> 20) + " MiB)";
    return false;
  }
  return true;
}

bool AllocateImage(Image* image, uint64_t width, uint64_t height, uint64_t channels,
                   std::string* error) {
  if (!CheckImageSize(width, height, channels, error)) return false;
  if (!image->pixels.Allocate(static_cast<size_t>(width * height * channels))) {
    *error = "out of memory";
    return false;
  }
  // The dimensions are set only once the buffer exists, so width, height and channels describe the
  // new pixels.
  image->width = static_cast<uint32_t>(width);
  image->height = static_cast<uint32_t>(height);
  image->channels = static_cast<uint32_t>(channels);
  return true;
}

// Does nothing for other channel counts. The RGBA copy is twice the size, and both buffers exist
// until the move, so peak memory is three times the input.
bool ExpandGrayAlpha(Image* image, std::string* error) {
  if (image->channels != 2) return true;
  Image rgba;
  if (!AllocateImage(&rgba, image->width, image->height, 4, error)) return false;
  const uint64_t pixels = static_cast<uint64_t>(image->width) * image->height;
  const uint8_t* from = image->pixels.data();
  uint8_t* to = rgba.pixels.data();
  for (uint64_t i = 0; i < pixels; ++i, from += 2, to += 4) {
    to[0] = to[1] = to[2] = from[0];
    to[3] = from[1];
  }
  *image = std::move(rgba);
  return true;
}

namespace {

// unique_ptr calls this only for a non-null pointer, so a failed OpenFile needs no special case.
struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

#if !defined(SGITOOL_NO_PNG)
// ---- PNG ----

struct PngMessage {
  // A fixed buffer in the frame of ReadPng or WritePng: it needs no allocation inside libpng's
  // error path and is still there after the jump. Longer messages are cut to 159 characters.
  char text[160];
};

// libpng requires that an error handler does not return. The jump lands in the setjmp of whichever
// Png function below is running, which then returns false, and its caller reads the text.
void PngError(png_structp png, png_const_charp message) {
  auto* out = static_cast<PngMessage*>(png_get_error_ptr(png));
  snprintf(out->text, sizeof out->text, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are dropped, so a file that libpng only complains about is still read.
void PngWarning(png_structp, png_const_charp) {}

// The setjmp frames below hold only C data, so a longjmp out of libpng skips
// no destructor.
bool PngReadHeader(png_structp png, png_infop info, FILE* file, png_uint_32* width,
                   png_uint_32* height, int* channels) {
  // Each of these functions calls setjmp itself, because a jump into a frame that has already
  // returned is undefined. The first pass yields 0; a libpng error comes back here with 1.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // The transformations bring each PNG layout to 8-bit gray, gray+alpha, RGB or RGBA. They must be
  // requested before png_read_update_info, which applies them to the info that the queries after
  // it read. A palette image with a tRNS chunk, for example, ends up with 4 channels.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // png_error does not return: it goes through PngError to the setjmp at the top, so the outputs
  // stay unset.
  if (png_get_bit_depth(png, info) != 8) png_error(png, "unsupported bit depth");
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  *channels = png_get_channels(png, info);
  return true;
}

bool PngReadRows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // Reads the chunks after the pixels too, so a file cut off behind its image data still counts as
  // bad.
  png_read_end(png, info);
  return true;
}

bool PngWriteAll(png_structp png, png_infop info, FILE* file, png_uint_32 width, png_uint_32 height,
                 int colorType, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // libpng needs the header written before any row, and png_write_end closes the chunk sequence;
  // an error in any of these calls jumps back to the setjmp.
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// Builds the row table that libpng's whole-image calls take. The pointers lead into the image's
// own buffer, so the image must not be reallocated while they are in use. Memory failure is caught
// here, before any libpng frame is on the stack.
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
#else
constexpr char kNoPng[] = "this sgitool was built without PNG support; use PAM, PPM or PGM";
#endif

// ---- netpbm ----

// What a NetpbmRowReader thread reads at once.
constexpr uint64_t kBlockBytes = uint64_t{1} << 20;

// Reads one header token of P5/P6, skipping white space and comments.
bool ReadToken(FILE* file, std::string* token) {
  token->clear();
  int c = fgetc(file);
  for (;;) {
    if (c == '#') {
      while (c != EOF && c != '\n' && c != '\r') c = fgetc(file);
    } else if (c != EOF && isspace(c)) {
      c = fgetc(file);
    } else {
      break;
    }
  }
  while (c != EOF && !isspace(c) && c != '#') {
    token->push_back(static_cast<char>(c));
    // Keeps a file without white space from growing the token without end. No valid number comes
    // near 20 characters.
    if (token->size() > 20) return false;
    c = fgetc(file);
  }
  // The comment start goes back to the stream, so that the next call sees it and skips the comment
  // from its beginning.
  if (c == '#') ungetc(c, file);
  // The single white space after the last token is consumed with it.
  return !token->empty() && c != EOF;
}

// Accepts plain decimal digits only: no sign, no spaces. At most 12 digits are taken, which keeps
// the sum below 10^12 and far from wrapping in 64 bits; the limit is compared afterwards. *value
// is written only on success.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  uint64_t result = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    result = result * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (result > limit) return false;
  *value = result;
  return true;
}

// Returns a line without its newline. A last line that lacks one still counts, and the following
// call then fails because nothing was read. A line longer than 1025 bytes fails as well, which
// bounds the memory a file without newlines can take.
bool ReadLine(FILE* file, std::string* line) {
  line->clear();
  for (;;) {
    int c = fgetc(file);
    if (c == EOF) return !line->empty();
    if (c == '\n') return true;
    if (line->size() > 1024) return false;
    line->push_back(static_cast<char>(c));
  }
}

struct NetpbmHeader {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t depth = 0;
  uint64_t maxval = 0;
};

bool ReadPamHeader(FILE* file, NetpbmHeader* header, std::string* error) {
  // These flags tell a missing field from one that was given as 0. If a key is repeated, the later
  // value wins.
  bool seenWidth = false, seenHeight = false, seenDepth = false, seenMaxval = false;
  std::string line;
  for (;;) {
    if (!ReadLine(file, &line)) {
      *error = "PAM header is incomplete";
      return false;
    }
    // The carriage return counts as white space, so headers with CRLF line ends parse the same
    // way. Blank lines and comment lines are skipped.
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t end = line.find_first_of(" \t\r", start);
    // For "WIDTH  640" start is 0 and end is 5, so the key is "WIDTH" and the value, trimmed on
    // both sides, is "640". A key alone on its line leaves the value empty, which ParseNumber
    // refuses.
    std::string key = line.substr(start, end == std::string::npos ? end : end - start);
    std::string value;
    if (end != std::string::npos) {
      size_t valueStart = line.find_first_not_of(" \t\r", end);
      if (valueStart != std::string::npos) {
        size_t valueEnd = line.find_last_not_of(" \t\r");
        value = line.substr(valueStart, valueEnd - valueStart + 1);
      }
    }
    if (key == "ENDHDR") break;
    bool ok = true;
    if (key == "WIDTH") {
      ok = ParseNumber(value, UINT32_MAX, &header->width);
      seenWidth = true;
    } else if (key == "HEIGHT") {
      ok = ParseNumber(value, UINT32_MAX, &header->height);
      seenHeight = true;
    } else if (key == "DEPTH") {
      ok = ParseNumber(value, UINT32_MAX, &header->depth);
      seenDepth = true;
    } else if (key == "MAXVAL") {
      ok = ParseNumber(value, 65535, &header->maxval);
      seenMaxval = true;
    }
    // TUPLTYPE and unknown keys are not needed: DEPTH decides the layout.
    if (!ok) {
      *error = "PAM header has a bad " + key + " value";
      return false;
    }
  }
  if (!seenWidth || !seenHeight || !seenDepth || !seenMaxval) {
    *error = "PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL";
    return false;
  }
  // The depth becomes the image's channel count, and only 1 to 4 have a layout here.
  if (header->depth < 1 || header->depth > 4) {
    *error = "PAM depth " + std::to_string(header->depth) + " is not supported (1 to 4)";
    return false;
  }
  return true;
}

// Opens a P5, P6 or P7 file and reads its header, leaving the stream at the
// first sample. Null with a message for a file that cannot be opened, a bad
// header or a size CheckImageSize refuses.
FilePtr OpenNetpbm(const std::string& path, NetpbmHeader* header, std::string* error) {
  FilePtr file(OpenFile(path, "rb"));
  if (!file) {
    *error = std::string("cannot open file: ") + strerror(errno);
    return nullptr;
  }
  char magic[3] = {};
  if (fread(magic, 1, 2, file.get()) != 2 || magic[0] != 'P') {
    *error = "not a PAM, PPM or PGM file";
    return nullptr;
  }
  if (magic[1] == '7') {
    // In a PAM file the newline must follow the magic directly; P5 and P6 leave any white space to
    // ReadToken.
    if (fgetc(file.get()) != '\n') {
      *error = "bad PAM header";
      return nullptr;
    }
    if (!ReadPamHeader(file.get(), header, error)) return nullptr;
  } else if (magic[1] == '5' || magic[1] == '6') {
    std::string width, height, maxval;
    if (!ReadToken(file.get(), &width) || !ReadToken(file.get(), &height) ||
        !ReadToken(file.get(), &maxval) || !ParseNumber(width, UINT32_MAX, &header->width) ||
        !ParseNumber(height, UINT32_MAX, &header->height) ||
        !ParseNumber(maxval, 65535, &header->maxval)) {
      *error = std::string("bad ") + (magic[1] == '5' ? "PGM" : "PPM") + " header";
      return nullptr;
    }
    // P5 and P6 state no depth: it follows from the magic, 1 sample per pixel for gray and 3 for
    // RGB.
    header->depth = magic[1] == '5' ? 1 : 3;
  } else {
    *error = "not a PAM, PPM or PGM file";
    return nullptr;
  }
  // The samples are later scaled by dividing by maxval, so 0 must not get past this point.
  if (header->maxval == 0) {
    *error = "maxval 0 is not valid";
    return nullptr;
  }
  if (!CheckImageSize(header->width, header->height, header->depth, error)) return nullptr;
  return file;
}

}  // namespace

// Decides by content, not by name. A file that cannot be opened gives kUnknown, the same as one
// with unfamiliar bytes, so the caller learns no reason here.
FileKind SniffFile(const std::string& path) {
  FilePtr file(OpenFile(path, "rb"));
  if (!file) return FileKind::kUnknown;
  unsigned char magic[8] = {};
  size_t got = fread(magic, 1, sizeof magic, file.get());
#if !defined(SGITOOL_NO_PNG)
  if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) return FileKind::kPng;
#else
  // Still recognised, so that reading one says why it cannot be done.
  static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (got == 8 && memcmp(magic, kPngSignature, 8) == 0) return FileKind::kPng;
#endif
  // The white space after the digit is required, so text that merely begins with "P5" is less
  // likely to pass as an image.
  if (got >= 3 && magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6' || magic[1] == '7') &&
      isspace(magic[2])) {
    return FileKind::kNetpbm;
  }
  return FileKind::kUnknown;
}

#if defined(SGITOOL_NO_PNG)
bool ReadPng(const std::string&, Image*, std::string* error) {
  *error = kNoPng;
  return false;
}
#else
bool ReadPng(const std::string& path, Image* image, std::string* error) {
  FilePtr file(OpenFile(path, "rb"));
  if (!file) {
    *error = std::string("cannot open file: ") + strerror(errno);
    return false;
  }
  // PngError writes into this through the pointer given to libpng, so it must outlive the read
  // struct.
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
  // The header is read first because its dimensions size the image; the rows are then decoded
  // straight into that buffer. Each later step runs only while ok holds, and every path from here
  // meets at the one call that destroys the libpng structs.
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
#endif

bool ReadNetpbm(const std::string& path, Image* image, std::string* error) {
  NetpbmHeader header;
  FilePtr file = OpenNetpbm(path, &header, error);
  if (!file) return false;
  if (!AllocateImage(image, header.width, header.height, header.depth, error)) return false;
  const uint64_t maxval = header.maxval;
  // Above 255 a sample takes two bytes in the file, the high byte first.
  const bool wide = maxval > 255;
  const uint64_t rowSamples = image->RowBytes();
  if (maxval == 255) {  // samples as they stand: read the rows in place
    const size_t bytes = static_cast<size_t>(rowSamples * image->height);
    // The raster has the same layout as the image, so one read fills all the rows.
    if (fread(image->Row(0), 1, bytes, file.get()) != bytes) {
      *error = "file is truncated";
      return false;
    }
    return true;
  }
  std::vector<uint8_t> raw;
  std::vector<uint8_t> scale;
  try {
    raw.resize(static_cast<size_t>(rowSamples * (wide ? 2 : 1)));
    // Every sample value scaled to 0..255 with rounding; above maxval clamps.
    scale.resize(wide ? 65536 : 256);
    // The table has an entry for every value a raw sample can take, so the lookup below needs no
    // range check. With maxval 100, a sample of 50 gives (12750 + 50) / 100 = 128, and a stray 200
    // is clamped to 100 and gives 255.
    for (uint64_t v = 0; v < scale.size(); ++v) {
      const uint64_t clamped = v > maxval ? maxval : v;
      scale[v] = static_cast<uint8_t>((clamped * 255 + maxval / 2) / maxval);
    }
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  for (uint32_t y = 0; y < image->height; ++y) {
    if (fread(raw.data(), 1, raw.size(), file.get()) != raw.size()) {
      *error = "file is truncated";
      return false;
    }
    uint8_t* out = image->Row(y);
    for (uint64_t i = 0; i < rowSamples; ++i) {
      // Bytes 0x01 and 0x02 of a wide sample form index 258.
      out[i] = scale[wide ? (size_t{raw[2 * i]} << 8) | raw[2 * i + 1] : raw[i]];
    }
  }
  return true;
}

// The threads use file_ and raster_, so they are joined before the file is closed. A reader looks
// at stopping_ only between blocks; this may therefore wait for a block that is being read.
NetpbmRowReader::~NetpbmRowReader() {
  stopping_.store(true);
  for (std::thread& reader : readers_) reader.join();
  if (file_ != nullptr) fclose(file_);
}

// Has three outcomes. kFailed comes with a message; kUnsuitable means the header is fine but the
// raster cannot be handed out as it lies, or the size of the file is not known, and leaves *error
// alone so that the caller can choose another way; kReady means Row may be called.
NetpbmRowReader::Opened NetpbmRowReader::Open(const std::string& path, std::string* error) {
  NetpbmHeader header;
  FilePtr file = OpenNetpbm(path, &header, error);
  if (!file) return Opened::kFailed;
  uint64_t offset = 0, size = 0;
  if (header.maxval != 255 || !TellFile(file.get(), &offset) ||
      !RegularFileSize(file.get(), &size)) {
    return Opened::kUnsuitable;
  }
  // CheckImageSize has bounded every factor, so nothing here wraps.
  const uint64_t stride = header.width * header.depth;
  // Dividing the bytes that remain by the stride compares whole rows, so a partial last row counts
  // as missing.
  if (size < offset || (size - offset) / stride < header.height) {
    *error = "file is truncated";
    return Opened::kFailed;
  }
  // Handed out as RGBA, gray+alpha must fit the size limit at 4 channels too.
  if (header.depth == 2 && !CheckImageSize(header.width, header.height, 4, error)) {
    return Opened::kFailed;
  }
  // About 1 MiB per block, but at least one row. A 1000 x 1000 RGB raster has a stride of 3000,
  // which gives 349 rows per block and (1000 + 348) / 349 = 3 blocks, the last with 302 rows.
  const uint64_t rows =
      std::max<uint64_t>(1, std::min<uint64_t>(header.height, kBlockBytes / stride));
  const uint64_t blocks = (header.height + rows - 1) / rows;
  state_.reset(new (std::nothrow) std::atomic<uint8_t>[static_cast<size_t>(blocks)]);
  if (!state_ || !raster_.Allocate(static_cast<size_t>(header.height * stride))) {
    *error = "out of memory";
    return Opened::kFailed;
  }
  try {
    failure_.resize(static_cast<size_t>(blocks));
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return Opened::kFailed;
  }
  // Relaxed stores are enough, as no reader thread exists yet.
  for (uint64_t k = 0; k < blocks; ++k) state_[k].store(kEmpty, std::memory_order_relaxed);
  blockRows_ = static_cast<uint32_t>(rows);
  blocks_ = static_cast<uint32_t>(blocks);
  // From here the destructor closes the file; on each earlier return the FilePtr did.
  file_ = file.release();
  width_ = static_cast<uint32_t>(header.width);
  height_ = static_cast<uint32_t>(header.height);
  fileChannels_ = static_cast<uint32_t>(header.depth);
  rasterOffset_ = offset;
  stride_ = stride;
  return Opened::kReady;
}

// The caller must have set block k to kReading. That makes it the only thread writing this part of
// the raster, so the read runs without the lock. The mutex must not be held on entry, because it
// is taken below.
void NetpbmRowReader::ReadBlock(uint32_t k) {
  const uint64_t first = uint64_t{k} * blockRows_;
  // The last block may be shorter than the others.
  const uint64_t count = std::min<uint64_t>(blockRows_, height_ - first);
  const size_t bytes = static_cast<size_t>(count * stride_);
  const int64_t got =
      ReadFileAt(file_, rasterOffset_ + first * stride_, raster_.data() + first * stride_, bytes);
  const char* reason = nullptr;
  int saved = 0;
  if (got < 0) {
    // Saved at once, since later calls may overwrite errno.
    saved = errno;
    reason = "read failed: ";
  } else if (static_cast<uint64_t>(got) != bytes) {
    reason = "file is truncated";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (reason != nullptr) {
    try {
      failure_[k] = saved != 0 ? std::string(reason) + strerror(saved) : std::string(reason);
    } catch (const std::bad_alloc&) {
      failure_[k].clear();  // reported as "out of memory"
    }
  }
  // The release store pairs with the acquire load in Row: a thread that sees kRead also sees the
  // bytes. Storing under the lock keeps a thread in AwaitBlock from missing the notification
  // between its check and its wait.
  state_[k].store(reason == nullptr ? kRead : kFailed, std::memory_order_release);
  changed_.notify_all();
}

void NetpbmRowReader::RunReader() {
  for (;;) {
    // Each value is handed out once, so two readers never try the same block.
    const uint32_t i = claimed_.fetch_add(1);
    if (i >= blocks_ || stopping_.load()) return;
    // The blocks in the order the rows were first wanted in, wrapping round.
    const uint32_t k =
        upwards_ ? (firstBlock_ + blocks_ - i) % blocks_ : (firstBlock_ + i) % blocks_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The caller of Row may have claimed this block already, when it needed it before a reader
      // got there.
      if (state_[k].load(std::memory_order_relaxed) != kEmpty) continue;
      state_[k].store(kReading, std::memory_order_relaxed);
    }
    ReadBlock(k);
  }
}

// Called under the lock.
void NetpbmRowReader::StartReaders(uint32_t y) {
  started_ = true;
  // A single block is read by the caller itself, so a thread would gain nothing.
  if (blocks_ < 2) return;
  firstBlock_ = y / blockRows_;
  // A first request in the lower half is taken as the sign of a consumer that works from the
  // bottom row up.
  upwards_ = y >= height_ / 2;
  // Copying from the page cache runs at a few GB/s per thread, but memory
  // new to the process can cost more: a virtual machine may have to supply
  // each page on its first touch, at well under 1 GB/s. That cost shares out
  // over threads, so there are more of them than the copying alone needs,
  // though no more than the system's processors less two, for the save and
  // its writer. (Confined to fewer processors, the readers just share them:
  // a save on one processor takes as long with eight readers as with three.)
  const unsigned processors = std::thread::hardware_concurrency();
  // Four processors give 2 readers and sixteen give the cap of 8. An unknown count, reported as 0,
  // gives 1.
  const unsigned readers = std::min(processors > 2 ? processors - 2 : 1u, 8u);
  for (unsigned i = 0; i < readers; ++i) {
    try {
      readers_.emplace_back([this] { RunReader(); });
    } catch (const std::exception&) {
      break;  // the blocks no thread takes are read when they are wanted
    }
  }
}

// The slow path of Row: returns once the block holding row y is in memory, or false with the
// reason. The first call also starts the readers, so that their order can follow the first row
// wanted.
bool NetpbmRowReader::AwaitBlock(uint32_t y, std::string* error) {
  const uint32_t k = y / blockRows_;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) StartReaders(y);
  for (;;) {
    switch (state_[k].load(std::memory_order_relaxed)) {
      case kRead:
        return true;
      case kFailed:
        *error = failure_[k].empty() ? "out of memory" : failure_[k];
        // The failure is reported once and the block is empty again, so another request for it
        // tries the read anew.
        state_[k].store(kEmpty, std::memory_order_relaxed);
        return false;
      case kEmpty:
        state_[k].store(kReading, std::memory_order_relaxed);
        // ReadBlock locks the same mutex, so it must be free here. The kReading mark set just
        // before keeps the readers away, and the next turn of the loop picks up the result.
        lock.unlock();
        ReadBlock(k);
        lock.lock();
        break;
      default:
        // Another thread is reading the block. The wait may end because of some other block, so
        // the state is checked again.
        changed_.wait(lock);
        break;
    }
  }
}

const uint8_t* NetpbmRowReader::Row(uint32_t y, uint8_t* scratch, std::string* error) {
  const uint32_t k = y / blockRows_;
  // A block that is already in memory costs one atomic load and no lock.
  if (state_[k].load(std::memory_order_acquire) != kRead && !AwaitBlock(y, error)) return nullptr;
  const uint8_t* row = raster_.data() + y * stride_;
  // The pointer leads into the raster and stays good as long as the reader lives. Only gray+alpha
  // rows are converted, into scratch, which must hold 4 bytes per pixel.
  if (fileChannels_ != 2) return row;
  uint8_t* out = scratch;
  for (uint32_t x = 0; x < width_; ++x, row += 2, out += 4) {
    out[0] = out[1] = out[2] = row[0];
    out[3] = row[1];
  }
  return scratch;
}

#if defined(SGITOOL_NO_PNG)
bool WritePng(FILE*, const Image&, std::string* error) {
  *error = kNoPng;
  return false;
}
#else
bool WritePng(FILE* file, const Image& image, std::string* error) {
  // Indexed by channels - 1, so the order must stay gray, gray+alpha, RGB, RGBA.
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
  // Reached with a null info as well, which libpng accepts. The file is left open for the caller.
  png_destroy_write_struct(&png, &info);
  return ok;
}
#endif

namespace {

// The row conversions: out holds 1, 3 or the input's channels per pixel.
template <uint32_t kChannels>
void CopyRow(const uint8_t* in, uint8_t* out, uint32_t width) {
  memcpy(out, in, static_cast<size_t>(width) * kChannels);
}

// The channel count is a template argument, so the test inside the loop is settled when the code
// is compiled. Alpha is dropped, not blended with a background.
template <uint32_t kChannels>
void RgbRow(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += kChannels, out += 3) {
    if (kChannels < 3) {
      out[0] = out[1] = out[2] = in[0];
    } else {
      memcpy(out, in, 3);
    }
  }
}

template <uint32_t kChannels>
void GrayRow(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += kChannels) {
    // One or two channels already start with the gray value; colour is weighted by Luma.
    out[x] = kChannels < 3 ? in[0] : Luma(in[0], in[1], in[2]);
  }
}

// About this many bytes of rows go to the file in each write.
constexpr uint64_t kWriteBytes = uint64_t{1} << 20;
// The batches are the only row memory of the writer, so a larger number lets the caller run
// further ahead at about 1 MiB each.
constexpr int kBatches = 3;

}  // namespace

bool NetpbmWriter::Start(FILE* file, NetpbmKind kind, uint32_t width, uint32_t height,
                         uint32_t channels, std::string* error) {
  static const char* const kTupleTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  // The tables are indexed by the input's channels less one. Where the input already has the
  // output's layout, the entry is a plain copy.
  static const ConvertRow kCopy[] = {CopyRow<1>, CopyRow<2>, CopyRow<3>, CopyRow<4>};
  static const ConvertRow kRgb[] = {RgbRow<1>, RgbRow<2>, CopyRow<3>, RgbRow<4>};
  static const ConvertRow kGray[] = {CopyRow<1>, GrayRow<2>, GrayRow<3>, GrayRow<4>};
  if (channels < 1 || channels > 4) {
    *error = "unsupported channel count";
    return false;
  }
  if (width == 0 || height == 0) {
    *error = "image has no pixels";
    return false;
  }
  char header[160];
  int length = 0;
  uint32_t outChannels = channels;
  switch (kind) {
    case NetpbmKind::kPam:
      length = snprintf(header, sizeof header,
                        "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                        width, height, channels, kTupleTypes[channels - 1]);
      convert_ = kCopy[channels - 1];
      break;
    case NetpbmKind::kPpm:
      length = snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
      outChannels = 3;
      convert_ = kRgb[channels - 1];
      break;
    case NetpbmKind::kPgm:
      length = snprintf(header, sizeof header, "P5\n%u %u\n255\n", width, height);
      outChannels = 1;
      convert_ = kGray[channels - 1];
      break;
  }
  file_ = file;
  width_ = width;
  height_ = height;
  rowBytes_ = static_cast<uint64_t>(width) * outChannels;
  // The zero width refused above would divide by zero here. A PPM row of 4000 pixels is 12000
  // bytes, which gives 87 rows per batch; a row above 1 MiB gives a batch of one.
  const uint64_t rows = kWriteBytes / rowBytes_;
  batchRows_ = rows < 1 ? 1 : rows > height ? height : static_cast<uint32_t>(rows);
  // One batch fills while one is written and one waits: the caller stalls
  // only when the disk is slower than it.
  try {
    for (int i = 0; i < kBatches; ++i) {
      auto batch = std::make_unique<Batch>();
      batch->rows.reset(new uint8_t[static_cast<size_t>(rowBytes_ * batchRows_)]);
      // The row memory starts uninitialised, and these flags keep slots that were never filled out
      // of the file.
      batch->filled.assign(batchRows_, false);
      free_.push_back(std::move(batch));
    }
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  current_ = std::move(free_.back());
  free_.pop_back();
  headerBytes_ = static_cast<uint64_t>(length);
  // Tracks where the stream stands, so that Write seeks only when a run begins somewhere else.
  position_ = headerBytes_;
  // The buffer above already gathers the rows; the stream's own would only
  // split each write in two.
  setvbuf(file, nullptr, _IONBF, 0);
  if (length <= 0 ||
      fwrite(header, 1, static_cast<size_t>(length), file) != static_cast<size_t>(length)) {
    *error = "write failed";
    return false;
  }
  // An image that fits in one batch is written by Finish or the last Put, so it needs no thread.
  if (height > batchRows_) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Without a thread the batches are written in Submit, as they fill.
    }
  }
  return true;
}

bool NetpbmWriter::Put(uint32_t y, const uint8_t* row, std::string* error) {
  if (current_ == nullptr) {  // a write has failed
    *error = "write failed";
    return false;
  }
  Batch& batch = *current_;
  // The row lies outside the range of the current batch, so that batch goes out even if it has
  // gaps; Write copes with these.
  if (batch.count > 0 && (y < batch.firstRow || y - batch.firstRow >= batchRows_)) {
    if (!Submit(error)) return false;
  }
  Batch& target = *current_;
  // Batches start at multiples of batchRows_, whichever row comes first. With 87 rows per batch,
  // row 100 gives firstRow 87 and slot 13, so rows that arrive from the bottom up still lie in
  // file order.
  if (target.count == 0) target.firstRow = y - y % batchRows_;
  const uint32_t slot = y - target.firstRow;
  convert_(row, target.rows.get() + slot * rowBytes_, width_);
  // A row that comes twice replaces its bytes but is counted once, otherwise the batch would seem
  // full too early.
  if (!target.filled[slot]) {
    target.filled[slot] = true;
    ++target.count;
  }
  // The last batch of the image may hold fewer rows.
  const uint32_t rows = std::min(height_ - target.firstRow, batchRows_);
  return target.count < rows || Submit(error);
}

bool NetpbmWriter::Submit(std::string* error) {
  // Without a thread the write happens here, and the same batch is used again.
  if (!thread_.joinable()) {
    const bool ok = Write(*current_, error);
    current_->count = 0;
    return ok;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!failure_.empty()) {
    *error = failure_;
    return false;
  }
  queued_.push_back(std::move(current_));
  changed_.notify_all();
  // Blocks while all other batches are queued or being written, which limits how far the caller
  // can get ahead. A failure ends the wait too, and current_ then stays null, which makes later
  // calls of Put fail.
  changed_.wait(lock, [this] { return !free_.empty() || !failure_.empty(); });
  if (!failure_.empty()) {
    *error = failure_;
    return false;
  }
  current_ = std::move(free_.back());
  free_.pop_back();
  return true;
}

void NetpbmWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    // Stopping alone does not end the thread while batches are queued: they are written first,
    // unless a write has failed.
    if (queued_.empty() || (stopping_ && !failure_.empty())) return;
    std::unique_ptr<Batch> batch = std::move(queued_.front());
    queued_.pop_front();
    const bool failed = !failure_.empty();  // nothing more is written then
    // The disk write runs without the lock, so the caller can queue a batch in the meantime.
    lock.unlock();
    std::string error;
    bool ok = failed;
    if (!failed) {
      try {
        ok = Write(*batch, &error);
      } catch (const std::bad_alloc&) {
        ok = false;
        error = "out of memory";
      }
    }
    batch->count = 0;
    lock.lock();
    // Only the first failure is kept, as the later ones tend to follow from it.
    if (!ok && failure_.empty()) failure_ = error.empty() ? "write failed" : error;
    // The batch returns to the free list even after a failure; the notification wakes a caller
    // waiting in Submit.
    free_.push_back(std::move(batch));
    changed_.notify_all();
  }
}

bool NetpbmWriter::Finish(std::string* error) {
  if (!thread_.joinable()) {
    if (current_ == nullptr) {  // not started
      *error = "write failed";
      return false;
    }
    // The last batch goes out here if the rows did not fill it.
    return current_->count == 0 || Submit(error);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The partly filled batch is queued before stopping_ is set, both under one lock, so the
    // thread cannot leave without writing it.
    if (current_ != nullptr && current_->count > 0) queued_.push_back(std::move(current_));
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
  // After the join no other thread touches failure_, so it is read without the lock.
  if (!failure_.empty()) {
    *error = failure_;
    return false;
  }
  return true;
}

// Gives up the output: queued batches are discarded, while a write in progress is allowed to end
// before the join returns.
void NetpbmWriter::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.clear();
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

bool NetpbmWriter::Write(Batch& batch, std::string* error) {
  // Each run of filled slots is one write at its place in the file.
  for (uint32_t slot = 0; slot < batchRows_;) {
    // With slots 0, 1 and 4 filled, the loop makes two writes, one of two rows and one of a single
    // row.
    if (!batch.filled[slot]) {
      ++slot;
      continue;
    }
    uint32_t end = slot;
    while (end < batchRows_ && batch.filled[end]) batch.filled[end++] = false;
    const uint64_t offset =
        headerBytes_ + (static_cast<uint64_t>(batch.firstRow) + slot) * rowBytes_;
    const size_t bytes = static_cast<size_t>((end - slot) * rowBytes_);
    // Batches that arrive in file order need no seek, so such output also works on a stream that
    // cannot seek.
    if (offset != position_ && !SeekFile(file_, offset)) {
      *error = std::string("write failed: ") + strerror(errno);
      return false;
    }
    if (fwrite(batch.rows.get() + slot * rowBytes_, 1, bytes, file_) != bytes) {
      *error = "write failed";
      return false;
    }
    position_ = offset + bytes;
    slot = end;
  }
  return true;
}

}  // namespace sgitool
