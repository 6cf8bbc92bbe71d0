#include "netpbm.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform.h"

namespace sgitool {

namespace {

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
// The header of the file `in` holds, read from its start.
bool ReadHeaderFromStart(FILE* in, NetpbmHeader* header, std::string* error) {
  if (fseek(in, 0, SEEK_SET) != 0) {
    *error = std::string("read failed: ") + strerror(errno);
    return false;
  }
  return ReadNetpbmHeader(in, header, error);
}

// `count` samples of a P2 or P3 file: decimal numbers up to maxval,
// separated by white space (comments allowed between them, as in the
// header), scaled to 0..255, or for maxval above 255 to 0..65535 as
// uint16_t.
bool ReadPlainSamples(FILE* file, uint64_t maxval, uint8_t* out, uint64_t count,
                      std::string* error) {
  const bool wide = maxval > 255;
  const uint64_t top = wide ? 65535 : 255;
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
    const uint64_t scaled = (value * top + maxval / 2) / maxval;
    if (wide) {
      const uint16_t sample = static_cast<uint16_t>(scaled);
      memcpy(out + 2 * i, &sample, 2);
    } else {
      out[i] = static_cast<uint8_t>(scaled);
    }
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
  return CheckImageShape(header->width, header->height, header->depth, error);
}

// ---- NetpbmRowReader ----

NetpbmRowReader::~NetpbmRowReader() { UnmapFile(&file_); }

NetpbmRowReader::Opened NetpbmRowReader::Open(FILE* in, std::string* error, bool wide) {
  NetpbmHeader header;
  if (KindOfOpenFile(in) != OpenFileKind::kRegular) {
    // Not to be read at chosen places, nor rewound for the reader that
    // reads front to back: its header is left unread.
    return Opened::kUnsuitable;
  }
  if (!ReadHeaderFromStart(in, &header, error)) return Opened::kFailed;
  uint64_t offset = 0, size = 0;
  const bool twoBytes = wide && header.maxval == 65535;
  if ((header.maxval != 255 && !twoBytes) || header.plain || !TellFile(in, &offset) ||
      !RegularFileSize(in, &size)) {
    return Opened::kUnsuitable;
  }
  // CheckImageShape has bounded every factor, so nothing here wraps.
  const uint64_t stride = header.width * header.depth * (twoBytes ? 2 : 1);
  if (size < offset || (size - offset) / stride < header.height) {
    *error = "file is truncated";
    return Opened::kFailed;
  }
  // Handed out as RGBA, gray+alpha must fit the limits at 4 channels too.
  if (header.depth == 2 && !CheckImageShape(header.width, header.height, 4, error)) {
    return Opened::kFailed;
  }
  // The mapping outlives the stream; bytes after the last row are left out.
  UnmapFile(&file_);
  if (!MapFileReadOnly(in, offset + header.height * stride, &file_)) {
    *error = errno == ENOMEM ? std::string("out of memory")
                             : std::string("read failed: ") + strerror(errno);
    return Opened::kFailed;
  }
  width_ = static_cast<uint32_t>(header.width);
  height_ = static_cast<uint32_t>(header.height);
  fileChannels_ = static_cast<uint32_t>(header.depth);
  fileBits_ = twoBytes ? 16 : 8;
  rasterOffset_ = offset;
  stride_ = stride;
  return Opened::kReady;
}

bool NetpbmRowReader::Intact(std::string* error) {
  if (!MappedFileLost(file_)) return true;
  *error = kInputShrank;
  return false;
}

const uint8_t* NetpbmRowReader::Row(uint32_t y, uint8_t* scratch, std::string* error) {
  if (!Intact(error)) return nullptr;
  const uint8_t* row = file_.data + rasterOffset_ + y * stride_;
  if (fileBits_ == 16) {
    // Big-endian in the file: swapped into machine order, gray+alpha
    // spread to RGBA on the way.
    if (fileChannels_ != 2) {
      SwapToBig16(row, scratch, static_cast<size_t>(stride_ / 2));
      return scratch;
    }
    for (uint32_t x = 0; x < width_; ++x) {
      uint16_t pixel[4];
      SwapToBig16(row + 4 * size_t{x}, reinterpret_cast<uint8_t*>(pixel), 2);
      pixel[3] = pixel[1];
      pixel[1] = pixel[2] = pixel[0];
      memcpy(scratch + 8 * size_t{x}, pixel, sizeof pixel);
    }
    return scratch;
  }
  if (fileChannels_ != 2) return row;
  GrayAlphaToRgba(row, scratch, width_);
  return scratch;
}

// ---- NetpbmWriter ----

namespace {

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

// The same from 16-bit samples in machine order to the file's big-endian
// ones.
inline uint16_t Sample16(const uint8_t* in, size_t i) {
  uint16_t v;
  memcpy(&v, in + 2 * i, 2);
  return v;
}
inline void PutBig16(uint8_t* out, size_t i, uint16_t v) {
  out[2 * i] = static_cast<uint8_t>(v >> 8);
  out[2 * i + 1] = static_cast<uint8_t>(v);
}

template <uint32_t kChannels>
void CopyRow16(const uint8_t* in, uint8_t* out, uint32_t width) {
  SwapToBig16(in, out, size_t{width} * kChannels);
}

template <uint32_t kChannels>
void RgbRow16(const uint8_t* in, uint8_t* out, uint32_t width) {
  if constexpr (kChannels == 4) {
    // A pixel at a time: its four samples swapped in one word, alpha left out.
    for (uint32_t x = 0; x < width; ++x, in += 8, out += 6) {
      uint64_t v;
      memcpy(&v, in, 8);
      if constexpr (std::endian::native == std::endian::little) {
        v = ((v & 0x00FF00FF00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFu);
        memcpy(out, &v, 6);
      } else {
        memcpy(out, in, 6);
      }
    }
    return;
  }
  for (uint32_t x = 0; x < width; ++x, in += 2 * kChannels, out += 6) {
    const uint16_t r = Sample16(in, 0);
    PutBig16(out, 0, r);
    PutBig16(out, 1, kChannels < 3 ? r : Sample16(in, 1));
    PutBig16(out, 2, kChannels < 3 ? r : Sample16(in, 2));
  }
}

template <uint32_t kChannels>
void GrayRow16(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += 2 * kChannels) {
    PutBig16(
        out, x,
        kChannels < 3 ? Sample16(in, 0) : Luma(Sample16(in, 0), Sample16(in, 1), Sample16(in, 2)));
  }
}

// About this many bytes of rows gather before they are written.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

std::string WriteFailure(int error) {
  return std::string("write failed: ") + strerror(error != 0 ? error : EIO);
}

}  // namespace

// Batches in flight beside the one filling: one, so that a write and a fill
// overlap. Against three, SGI to PAM and PGM take 0.93 to 0.97 of the time
// (fewer pages to fault in, fewer hand-overs); against none, RGBA SGI to PAM
// 0.82.
constexpr size_t kQueuedBatches = 1;

namespace {

// The batch a writer on this thread let go, kept for the next file: many
// small files would otherwise each take fresh pages from the system (the
// allocator gives a freed batch back at once), at a page fault apiece.
constexpr size_t kMaxKeptBatch = size_t{2} << 20;
struct KeptBatch {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};
thread_local KeptBatch keptBatch;

std::unique_ptr<uint8_t[]> TakeBatch(size_t size) {
  if (keptBatch.data != nullptr && keptBatch.size == size) return std::move(keptBatch.data);
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

}  // namespace

NetpbmWriter::~NetpbmWriter() {
  Abandon();
  const size_t size = static_cast<size_t>(rowBytes_ * batchRows_);
  if (batch_ != nullptr && size <= kMaxKeptBatch) {
    keptBatch.data = std::move(batch_);
    keptBatch.size = size;
  }
}

void NetpbmWriter::Abandon() {
  if (drain_ != nullptr) {
    pool_->Wait(drain_);
    drain_ = nullptr;
  }
}

bool NetpbmWriter::Start(FILE* file, NetpbmKind kind, uint32_t width, uint32_t height,
                         uint32_t channels, std::string* error, ThreadPool* pool, uint32_t bits) {
  static const char* const kTupleTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  static const ConvertRow kCopy[2][4] = {{CopyRow<1>, CopyRow<2>, CopyRow<3>, CopyRow<4>},
                                         {CopyRow16<1>, CopyRow16<2>, CopyRow16<3>, CopyRow16<4>}};
  static const ConvertRow kRgb[2][4] = {{RgbRow<1>, RgbRow<2>, CopyRow<3>, RgbRow<4>},
                                        {RgbRow16<1>, RgbRow16<2>, CopyRow16<3>, RgbRow16<4>}};
  static const ConvertRow kGray[2][4] = {{CopyRow<1>, GrayRow<2>, GrayRow<3>, GrayRow<4>},
                                         {CopyRow16<1>, GrayRow16<2>, GrayRow16<3>, GrayRow16<4>}};
  if (channels < 1 || channels > 4) {
    *error = "unsupported channel count";
    return false;
  }
  if (bits != 8 && bits != 16) {
    *error = "unsupported bit depth";
    return false;
  }
  const size_t wide = bits == 16 ? 1 : 0;
  const unsigned maxval = bits == 16 ? 65535 : 255;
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
                        "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
                        width, height, channels, maxval, kTupleTypes[channels - 1]);
      convert_ = kCopy[wide][channels - 1];
      break;
    case NetpbmKind::kPpm:
      length = snprintf(header, sizeof header, "P6\n%u %u\n%u\n", width, height, maxval);
      outChannels = 3;
      convert_ = kRgb[wide][channels - 1];
      break;
    case NetpbmKind::kPgm:
      length = snprintf(header, sizeof header, "P5\n%u %u\n%u\n", width, height, maxval);
      outChannels = 1;
      convert_ = kGray[wide][channels - 1];
      break;
  }
  file_ = file;
  width_ = width;
  rowBytes_ = static_cast<uint64_t>(width) * outChannels * (bits / 8);
  const uint64_t rows = kBatchBytes / rowBytes_;
  batchRows_ = rows < 1 ? 1 : rows > height ? height : static_cast<uint32_t>(rows);
  const size_t batchBytes = static_cast<size_t>(rowBytes_ * batchRows_);
  batch_ = TakeBatch(batchBytes);
  if (!batch_) {
    *error = "out of memory";
    return false;
  }
  // More batches only where there is more than one to write.
  pool_ = batchRows_ < height ? pool : nullptr;
  if (pool_ != nullptr) {
    for (size_t i = 0; i < kQueuedBatches; ++i) {
      Buffer spare(new (std::nothrow) uint8_t[batchBytes]);
      if (!spare) break;
      free_.push_back(std::move(spare));
    }
    if (free_.empty()) pool_ = nullptr;
  }
  count_ = 0;
  failed_ = false;
  // The batches are large: the stream's own buffer would only copy them.
  setvbuf(file_, nullptr, _IONBF, 0);
  errno = 0;
  if (length <= 0 ||
      fwrite(header, 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length)) {
    failed_ = true;
    writeErrno_ = errno != 0 ? errno : EIO;
    *error = WriteFailure(writeErrno_);
    return false;
  }
  return true;
}

bool NetpbmWriter::Failed(std::string* error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!failed_) return false;
  *error = WriteFailure(writeErrno_);
  return true;
}

void NetpbmWriter::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queued_.empty()) {
    std::pair<Buffer, size_t> batch = std::move(queued_.front());
    queued_.pop_front();
    const bool skip = failed_;
    lock.unlock();
    int reason = 0;
    if (!skip) {
      errno = 0;
      if (fwrite(batch.first.get(), 1, batch.second, file_) != batch.second) {
        reason = errno != 0 ? errno : EIO;
      }
    }
    lock.lock();
    if (reason != 0 && !failed_) {
      failed_ = true;
      writeErrno_ = reason;
    }
    free_.push_back(std::move(batch.first));
    freed_.notify_one();
  }
  draining_ = false;
  freed_.notify_one();
}

bool NetpbmWriter::WriteBatch(std::string* error) {
  const size_t bytes = static_cast<size_t>(rowBytes_ * count_);
  count_ = 0;
  if (pool_ == nullptr) {
    errno = 0;
    if (fwrite(batch_.get(), 1, bytes, file_) == bytes) return true;
    failed_ = true;
    writeErrno_ = errno != 0 ? errno : EIO;
    *error = WriteFailure(writeErrno_);
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (failed_) {
    *error = WriteFailure(writeErrno_);
    return false;
  }
  // Queued behind the writes in flight, which keep the file's order.
  queued_.emplace_back(std::move(batch_), bytes);
  if (!draining_) {
    draining_ = true;
    lock.unlock();
    // Where no thread is free, the batches are written here, now.
    bool queuedTask = false;
    if (pool_->HasRoom()) {
      try {
        drain_ = pool_->Submit([this] { Drain(); });
        queuedTask = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!queuedTask) Drain();
    lock.lock();
  }
  while (free_.empty()) {
    // A Drain no worker has taken yet runs here rather than be waited for.
    lock.unlock();
    const bool ran = drain_ != nullptr && pool_->TryRunHere(drain_);
    lock.lock();
    if (!ran && free_.empty()) freed_.wait(lock);
  }
  batch_ = std::move(free_.back());
  free_.pop_back();
  return true;
}

bool NetpbmWriter::Put(const uint8_t* row, std::string* error) {
  if (file_ == nullptr || Failed(error)) {
    if (error->empty()) *error = "write failed";
    return false;
  }
  convert_(row, batch_.get() + count_ * rowBytes_, width_);
  return ++count_ < batchRows_ || WriteBatch(error);
}

bool NetpbmWriter::Finish(std::string* error) {
  if (file_ == nullptr) {
    *error = "write failed";
    return false;
  }
  if (count_ > 0 && !WriteBatch(error)) {
    Abandon();
    return false;
  }
  Abandon();
  return !Failed(error);
}

// ---- the format table's reader and writers ----

namespace {

class NetpbmReader : public ImageReader {
 public:
  bool Open(FILE* in, std::string* error) override {
    switch (rows_.Open(in, error, true)) {
      case NetpbmRowReader::Opened::kReady:
        mapped_ = true;
        shape_ = {rows_.width(), rows_.height(), rows_.fileChannels(), rows_.fileBits()};
        return CheckImageShape(shape_.width, shape_.height, shape_.channels, error, shape_.bits);
      case NetpbmRowReader::Opened::kFailed:
        return false;
      case NetpbmRowReader::Opened::kUnsuitable:
        break;
    }
    // Samples to scale, or a file that cannot be read at chosen places:
    // read front to back.
    file_ = in;
    if (KindOfOpenFile(in) == OpenFileKind::kRegular) {
      if (!ReadHeaderFromStart(in, &header_, error)) return false;
    } else if (!ReadNetpbmHeader(in, &header_, error)) {
      return false;
    }
    // Above 255, two bytes a sample: kept at 16 bits.
    shape_ = {static_cast<uint32_t>(header_.width), static_cast<uint32_t>(header_.height),
              static_cast<uint32_t>(header_.depth), header_.maxval > 255 ? 16u : 8u};
    return CheckImageShape(shape_.width, shape_.height, shape_.channels, error, shape_.bits);
  }

  ImageShape Shape() const override { return shape_; }

  RowSource* Rows(uint32_t channels) override {
    return mapped_ && channels == rows_.channels() ? &rows_ : nullptr;
  }

  bool Read(RowSink* sink, std::string* error) override {
    if (!sink->Start(shape_.width, shape_.height, shape_.channels, error)) return false;
    if (mapped_ && shape_.bits == 8) {
      for (uint32_t y = 0; y < shape_.height; ++y) {
        if (!sink->Put(y, rows_.FileRow(y), error)) return false;
      }
      return rows_.Intact(error);
    }
    if (mapped_) {
      // Maxval 65535, kept as it is: each row swapped out of the mapping.
      std::vector<uint8_t> row(static_cast<size_t>(shape_.RowBytes()));
      for (uint32_t y = 0; y < shape_.height; ++y) {
        SwapToBig16(rows_.FileRow(y), row.data(), row.size() / 2);
        if (!sink->Put(y, row.data(), error)) return false;
      }
      return rows_.Intact(error);
    }
    const uint64_t samples = uint64_t{shape_.width} * shape_.channels;
    const bool wide = header_.maxval > 255;
    std::vector<uint8_t> row(static_cast<size_t>(shape_.RowBytes()));
    std::vector<uint8_t> raw;
    std::vector<uint8_t> scale;
    std::vector<uint16_t> scale16;
    if (!header_.plain) {
      raw.resize(static_cast<size_t>(samples * (wide ? 2 : 1)));
      // Every sample value scaled with rounding to 0..255, or for two-byte
      // samples to 0..65535 (maxval 65535 kept as it is); above maxval clamps.
      const uint64_t maxval = header_.maxval;
      if (wide && maxval != 65535) {
        scale16.resize(65536);
        for (uint64_t v = 0; v < scale16.size(); ++v) {
          const uint64_t clamped = v > maxval ? maxval : v;
          scale16[v] = static_cast<uint16_t>((clamped * 65535 + maxval / 2) / maxval);
        }
      } else if (!wide) {
        scale.resize(256);
        for (uint64_t v = 0; v < scale.size(); ++v) {
          const uint64_t clamped = v > maxval ? maxval : v;
          scale[v] = static_cast<uint8_t>((clamped * 255 + maxval / 2) / maxval);
        }
      }
    }
    for (uint32_t y = 0; y < shape_.height; ++y) {
      if (header_.plain) {
        if (!ReadPlainSamples(file_, header_.maxval, row.data(), samples, error)) {
          return false;
        }
      } else {
        if (fread(raw.data(), 1, raw.size(), file_) != raw.size()) {
          *error = "file is truncated";
          return false;
        }
        if (wide && header_.maxval == 65535) {
          SwapToBig16(raw.data(), row.data(), static_cast<size_t>(samples));  // kept as they are
        } else if (wide) {
          uint16_t* out = reinterpret_cast<uint16_t*>(row.data());
          for (uint64_t i = 0; i < samples; ++i) {
            out[i] = scale16[(size_t{raw[2 * i]} << 8) | raw[2 * i + 1]];
          }
        } else {
          for (uint64_t i = 0; i < samples; ++i) row[i] = scale[raw[i]];
        }
      }
      if (!sink->Put(y, row.data(), error)) return false;
    }
    return true;
  }

 private:
  NetpbmRowReader rows_;
  bool mapped_ = false;
  FILE* file_ = nullptr;  // the caller's
  NetpbmHeader header_;
  ImageShape shape_;
};

class NetpbmFileWriter : public StreamWriter {
 public:
  NetpbmFileWriter(NetpbmKind kind, ThreadPool* pool) : kind_(kind), pool_(pool) {}
  // Stops the batches still being written before the stream is closed.
  ~NetpbmFileWriter() override { writer_.Abandon(); }

  bool Put(const uint8_t* row, std::string* error) override { return writer_.Put(row, error); }

 private:
  bool StartStream(FILE* file, const ImageShape& shape, std::string* error) override {
    return writer_.Start(file, kind_, shape.width, shape.height, shape.channels, error, pool_,
                         shape.bits);
  }
  bool FinishStream(std::string* error) override { return writer_.Finish(error); }

  NetpbmKind kind_;
  ThreadPool* pool_;
  NetpbmWriter writer_;
};

}  // namespace

std::unique_ptr<ImageReader> MakeNetpbmReader() { return std::make_unique<NetpbmReader>(); }
std::unique_ptr<ImageWriter> MakePamWriter(const WriteOptions& options) {
  return std::make_unique<NetpbmFileWriter>(NetpbmKind::kPam, options.pool);
}
std::unique_ptr<ImageWriter> MakePpmWriter(const WriteOptions& options) {
  return std::make_unique<NetpbmFileWriter>(NetpbmKind::kPpm, options.pool);
}
std::unique_ptr<ImageWriter> MakePgmWriter(const WriteOptions& options) {
  return std::make_unique<NetpbmFileWriter>(NetpbmKind::kPgm, options.pool);
}

}  // namespace sgitool
