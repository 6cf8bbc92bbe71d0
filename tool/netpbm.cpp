#include "netpbm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform.h"

namespace sgitool {

namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A header byte of P5/P6 as netpbm reads them: a comment, from '#' to the
// end of its line, stands for the line end that closes it.
int HeaderByte(FILE* file) {
  int c = fgetc(file);
  if (c == '#') {
    do {
      c = fgetc(file);
    } while (c != EOF && c != '\n' && c != '\r');
  }
  return c;
}

bool IsHeaderSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one number of a P5/P6 header: white space and comments before it, then
// its digits, then the one byte that ends it, which is consumed. After
// maxval, that byte (white space, or the line end of a comment that follows
// the digits) ends the header.
bool ReadHeaderNumber(FILE* file, uint64_t limit, uint64_t* value) {
  int c = HeaderByte(file);
  while (IsHeaderSpace(c)) c = HeaderByte(file);
  if (c < '0' || c > '9') return false;
  uint64_t result = 0;
  for (; c >= '0' && c <= '9'; c = HeaderByte(file)) {
    result = result * 10 + static_cast<uint64_t>(c - '0');
    if (result > limit) return false;
  }
  *value = result;
  return c != EOF;
}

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

bool ReadPamHeader(FILE* file, NetpbmHeader* header, std::string* error) {
  bool seenWidth = false, seenHeight = false, seenDepth = false, seenMaxval = false;
  std::string line;
  for (;;) {
    if (!ReadLine(file, &line)) {
      *error = "PAM header is incomplete";
      return false;
    }
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t end = line.find_first_of(" \t\r", start);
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
  if (header->depth < 1 || header->depth > 4) {
    *error = "PAM depth " + std::to_string(header->depth) + " is not supported (1 to 4)";
    return false;
  }
  return true;
}

// Opens a netpbm file and reads its header. Null with a message for a file
// that cannot be opened or one that ReadNetpbmHeader refuses.
FilePtr OpenNetpbm(const std::string& path, NetpbmHeader* header, std::string* error) {
  FilePtr file(OpenFile(path, "rb"));
  if (!file) {
    *error = std::string("cannot open file: ") + strerror(errno);
    return nullptr;
  }
  if (!ReadNetpbmHeader(file.get(), header, error)) return nullptr;
  return file;
}

// The samples of a P2 or P3 file: decimal numbers up to maxval, separated by
// white space (comments allowed between them, as in the header), scaled to
// 0..255.
bool ReadPlainSamples(FILE* file, const NetpbmHeader& header, Image* image, std::string* error) {
  const uint64_t maxval = header.maxval;
  const uint64_t count = image->RowBytes() * image->height;
  uint8_t* out = image->Row(0);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t value = 0;
    int c = HeaderByte(file);
    while (IsHeaderSpace(c)) c = HeaderByte(file);
    if (c < '0' || c > '9') {
      *error = c == EOF ? "file is truncated" : "bad sample in a plain netpbm file";
      return false;
    }
    for (; c >= '0' && c <= '9'; c = HeaderByte(file)) {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > maxval) {
        *error = "sample above maxval in a plain netpbm file";
        return false;
      }
    }
    out[i] = static_cast<uint8_t>((value * 255 + maxval / 2) / maxval);
  }
  return true;
}

}  // namespace

bool ReadNetpbmHeader(FILE* file, NetpbmHeader* header, std::string* error) {
  *header = NetpbmHeader();
  char magic[3] = {};
  if (fread(magic, 1, 2, file) != 2 || magic[0] != 'P') {
    *error = "not a PAM, PPM or PGM file";
    return false;
  }
  if (magic[1] == '7') {
    // The rest of the magic number's line is ignored, a comment or not.
    int c = fgetc(file);
    while (c != EOF && c != '\n') c = fgetc(file);
    if (c == EOF) {
      *error = "PAM header is incomplete";
      return false;
    }
    if (!ReadPamHeader(file, header, error)) return false;
  } else if (magic[1] == '5' || magic[1] == '6' || magic[1] == '2' || magic[1] == '3') {
    const bool gray = magic[1] == '5' || magic[1] == '2';
    if (!ReadHeaderNumber(file, UINT32_MAX, &header->width) ||
        !ReadHeaderNumber(file, UINT32_MAX, &header->height) ||
        !ReadHeaderNumber(file, 65535, &header->maxval)) {
      *error = std::string("bad ") + (gray ? "PGM" : "PPM") + " header";
      return false;
    }
    header->depth = gray ? 1 : 3;
    header->plain = magic[1] == '2' || magic[1] == '3';
  } else {
    *error = "not a PAM, PPM or PGM file";
    return false;
  }
  if (header->maxval == 0) {
    *error = "maxval 0 is not valid";
    return false;
  }
  return CheckImageSize(header->width, header->height, header->depth, error);
}

bool ReadNetpbm(const std::string& path, Image* image, std::string* error,
                const std::function<void(const NetpbmHeader&)>& sized) {
  NetpbmHeader header;
  FilePtr file = OpenNetpbm(path, &header, error);
  if (!file) return false;
  if (sized) sized(header);
  if (!AllocateImage(image, header.width, header.height, header.depth, error)) return false;
  const uint64_t maxval = header.maxval;
  const bool wide = maxval > 255;
  const uint64_t rowSamples = image->RowBytes();
  if (header.plain) return ReadPlainSamples(file.get(), header, image, error);
  if (maxval == 255) {  // samples as they stand: read the rows in place
    const size_t bytes = static_cast<size_t>(rowSamples * image->height);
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
      out[i] = scale[wide ? (size_t{raw[2 * i]} << 8) | raw[2 * i + 1] : raw[i]];
    }
  }
  return true;
}

// ---- NetpbmRowReader ----

NetpbmRowReader::~NetpbmRowReader() { UnmapFile(&file_); }

NetpbmRowReader::Opened NetpbmRowReader::Open(const std::string& path, std::string* error) {
  NetpbmHeader header;
  FilePtr file = OpenNetpbm(path, &header, error);
  if (!file) return Opened::kFailed;
  uint64_t offset = 0, size = 0;
  if (header.maxval != 255 || header.plain || !TellFile(file.get(), &offset) ||
      !RegularFileSize(file.get(), &size)) {
    return Opened::kUnsuitable;
  }
  // CheckImageSize has bounded every factor, so nothing here wraps.
  const uint64_t stride = header.width * header.depth;
  if (size < offset || (size - offset) / stride < header.height) {
    *error = "file is truncated";
    return Opened::kFailed;
  }
  // Handed out as RGBA, gray+alpha must fit the size limit at 4 channels too.
  if (header.depth == 2 && !CheckImageSize(header.width, header.height, 4, error)) {
    return Opened::kFailed;
  }
  // The mapping outlives the stream; bytes after the last row are left out.
  UnmapFile(&file_);
  if (!MapFileReadOnly(file.get(), offset + header.height * stride, &file_)) {
    *error = errno == ENOMEM ? std::string("out of memory")
                             : std::string("read failed: ") + strerror(errno);
    return Opened::kFailed;
  }
  width_ = static_cast<uint32_t>(header.width);
  height_ = static_cast<uint32_t>(header.height);
  fileChannels_ = static_cast<uint32_t>(header.depth);
  rasterOffset_ = offset;
  stride_ = stride;
  return Opened::kReady;
}

constexpr char kInputShrank[] = "the input changed size while it was read";

bool NetpbmRowReader::Intact(std::string* error) {
  if (!MappedFileLost(file_)) return true;
  *error = kInputShrank;
  return false;
}

const uint8_t* NetpbmRowReader::Row(uint32_t y, uint8_t* scratch, std::string* error) {
  if (!Intact(error)) return nullptr;
  const uint8_t* row = file_.data + rasterOffset_ + y * stride_;
  if (fileChannels_ != 2) return row;
  GrayAlphaToRgba(row, scratch, width_);
  return scratch;
}

// ---- NetpbmWriter ----

namespace {

// "write failed: " and the system's reason: the first failure the scope
// recorded (its writer's), else `error` (the errno of the failed call on
// this thread); without either, "write failed" alone.
std::string WriteFailure(OckrnuWriteScope* scope, int error) {
  int reason = scope != nullptr
                   ? std::atomic_ref<int32_t>(scope->failed).load(std::memory_order_relaxed)
                   : 0;
  if (reason <= 0) reason = error;
  return reason > 0 ? std::string("write failed: ") + strerror(reason) : "write failed";
}

// The row conversions: out holds 1, 3 or the input's channels per pixel.
template <uint32_t kChannels>
void CopyRow(const uint8_t* in, uint8_t* out, uint32_t width) {
  memcpy(out, in, static_cast<size_t>(width) * kChannels);
}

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
    out[x] = kChannels < 3 ? in[0] : Luma(in[0], in[1], in[2]);
  }
}

// About this many bytes of neighbouring rows gather before they are written.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;
// The batch goes to the kernel in pieces of this size: well below the size
// the kernel writes straight through on the caller's thread, so that its
// writer thread writes them.
constexpr uint64_t kPieceBytes = uint64_t{64} << 10;

}  // namespace

NetpbmWriter::~NetpbmWriter() { Close(); }

bool NetpbmWriter::Start(const std::string& path, NetpbmKind kind, uint32_t width, uint32_t height,
                         uint32_t channels, std::string* error) {
  static const char* const kTupleTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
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
  width_ = width;
  height_ = height;
  rowBytes_ = static_cast<uint64_t>(width) * outChannels;
  const uint64_t rows = kBatchBytes / rowBytes_;
  batchRows_ = rows < 1 ? 1 : rows > height ? height : static_cast<uint32_t>(rows);
  batch_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(rowBytes_ * batchRows_)]);
  if (!batch_) {
    *error = "out of memory";
    return false;
  }
  try {
    filled_.assign(batchRows_, false);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  headerBytes_ = static_cast<uint64_t>(length);
  // The scope covers the files this thread opens while it is open.
  scoped_ = OckrnuBeginBufferedWrites(&scope_) == FLT_SUCCESS;
  const NativePath name = ToNativePath(path);
  // Opened without truncation: truncating, even an empty file, makes ext4
  // write the file back as soon as it is closed.
  errno = 0;
  handle_ = KernelOpen(name.c_str(), FLT_OPEN_READWRITE, 0);
  if (handle_ == -1) {
    *error = std::string("cannot create file: ") + strerror(errno != 0 ? errno : EIO);
    return false;
  }
  if (length <= 0 || !WriteAt(0, reinterpret_cast<const uint8_t*>(header), headerBytes_)) {
    *error = WriteFailure(scoped_ ? &scope_ : nullptr, writeErrno_);
    return false;
  }
  return true;
}

bool NetpbmWriter::WriteAt(uint64_t offset, const uint8_t* data, uint64_t size) {
  errno = 0;
  if (KernelSeek(handle_, static_cast<uint32_t>(offset), static_cast<int32_t>(offset >> 32),
                 FLT_SEEK_SET) != static_cast<int64_t>(offset)) {
    writeErrno_ = errno;
    return false;
  }
  for (uint64_t done = 0; done < size;) {
    const int32_t piece = static_cast<int32_t>(std::min(size - done, kPieceBytes));
    if (KernelWrite(handle_, data + done, piece) != piece) {
      writeErrno_ = errno;
      return false;
    }
    done += static_cast<uint64_t>(piece);
  }
  return true;
}

bool NetpbmWriter::WriteBatch() {
  // Each run of filled slots is one stretch of the file.
  bool ok = true;
  for (uint32_t slot = 0; slot < batchRows_;) {
    if (!filled_[slot]) {
      ++slot;
      continue;
    }
    uint32_t end = slot;
    while (end < batchRows_ && filled_[end]) filled_[end++] = false;
    const uint64_t offset = headerBytes_ + (static_cast<uint64_t>(firstRow_) + slot) * rowBytes_;
    if (ok) ok = WriteAt(offset, batch_.get() + slot * rowBytes_, (end - slot) * rowBytes_);
    slot = end;
  }
  count_ = 0;
  return ok;
}

bool NetpbmWriter::Put(uint32_t y, const uint8_t* row, std::string* error) {
  if (failed_ || handle_ == -1) {
    *error = WriteFailure(scoped_ ? &scope_ : nullptr, writeErrno_);
    return false;
  }
  if (count_ > 0 && (y < firstRow_ || y - firstRow_ >= batchRows_) && !WriteBatch()) {
    failed_ = true;
    *error = WriteFailure(scoped_ ? &scope_ : nullptr, writeErrno_);
    return false;
  }
  if (count_ == 0) firstRow_ = y - y % batchRows_;
  const uint32_t slot = y - firstRow_;
  convert_(row, batch_.get() + slot * rowBytes_, width_);
  if (!filled_[slot]) {
    filled_[slot] = true;
    ++count_;
  }
  // The last batch of the image may hold fewer rows.
  const uint32_t rows = std::min(height_ - firstRow_, batchRows_);
  if (count_ == rows && !WriteBatch()) {
    failed_ = true;
    *error = WriteFailure(scoped_ ? &scope_ : nullptr, writeErrno_);
    return false;
  }
  return true;
}

bool NetpbmWriter::Finish(std::string* error) {
  bool ok = !failed_ && handle_ != -1 && (count_ == 0 || WriteBatch());
  // The last bytes may reach the file only at the close; the scope then
  // holds why they did not.
  OckrnuWriteScope found{};
  errno = 0;
  if (!Close(&found)) {
    ok = false;
    if (writeErrno_ == 0) writeErrno_ = errno;
  }
  if (!ok) *error = WriteFailure(&found, writeErrno_);
  return ok;
}

bool NetpbmWriter::Close(OckrnuWriteScope* found) {
  bool ok = true;
  if (handle_ != -1) {
    ok = KernelClose(handle_) == 0;
    handle_ = -1;
  }
  if (scoped_) {
    ok = OckrnuEndBufferedWrites(&scope_) == FLT_SUCCESS && ok;
    scoped_ = false;
    if (found != nullptr) found->failed = scope_.failed;
  }
  return ok;
}

}  // namespace sgitool
