// Reads arbitrary bytes with sgitool's own readers, PNG and netpbm (P2, P3,
// P5, P6, P7), the one its magic bytes choose: whatever the file holds, a
// reader that opens it gives a size the tool accepts and then every row
// once, each row readable to its end. The first byte of the input chooses
// the way the file is read, as the tool reads its inputs: 0 a regular file
// (netpbm maps it), 1 a stream that cannot be mapped (a pipe), 2 the rows
// served again where they lie, in any order, as an SGI save asks for them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness_bytes.h"
#include "image.h"
#include "netpbm.h"
#include "pipeline.h"
#include "png_io.h"

namespace {

using fuzzbytes::SumBytes;

using sgitool::ImageReader;
using sgitool::ImageShape;
using sgitool::RowSink;
using sgitool::RowSource;

// Images above this many samples are opened but not read: only their
// header's checks matter, and reading them would only make the run slow.
constexpr uint64_t kReadSamples = uint64_t{1} << 22;

[[noreturn]] void Fail(const char* what, unsigned long long a = 0, unsigned long long b = 0) {
  std::fprintf(stderr, "fuzz_readers: %s (%llu, %llu)\n", what, a, b);
  abort();
}

class CheckingSink : public RowSink {
 public:
  explicit CheckingSink(const ImageShape& shape) : shape_(shape) {}

  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* error) override {
    if (started_) Fail("Start twice");
    started_ = true;
    // The rows' size may differ from the header's only where the reader says
    // so; the channels are the header's.
    if (channels != shape_.channels)
      Fail("channels differ from the header", channels, shape_.channels);
    if (width == 0 || height == 0) Fail("an empty image started", width, height);
    width_ = width;
    seen_.assign(height, false);
    if (uint64_t{width} * height * channels > kReadSamples) {
      *error = "large";
      return false;
    }
    return true;
  }

  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    if (!started_) Fail("a row before Start");
    if (y >= seen_.size()) Fail("row out of the image", y, seen_.size());
    if (seen_[y]) Fail("row given twice", y);
    seen_[y] = true;
    ++rows_;
    sum_ += SumBytes(row, size_t{width_} * shape_.channels * (shape_.bits / 8));
    return true;
  }

  size_t rows() const { return rows_; }
  size_t height() const { return seen_.size(); }

 private:
  ImageShape shape_;
  bool started_ = false;
  uint32_t width_ = 0;
  std::vector<bool> seen_;
  size_t rows_ = 0;
  uint32_t sum_ = 0;
};

// The file as the tool would hold it open: a regular file, or a stream with
// no descriptor, which no reader can map.
FILE* OpenAs(int way, const uint8_t* data, size_t size) {
  if (way == 1) return fmemopen(const_cast<uint8_t*>(data), size, "rb");
  const int fd = memfd_create("fuzz_readers", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) close(fd);
  return file;
}

void ReadWith(std::unique_ptr<ImageReader> reader, int way, const uint8_t* data, size_t size) {
  FILE* file = OpenAs(way, data, size);
  if (file == nullptr) return;
  std::string error;
  if (reader->Open(file, &error)) {
    const ImageShape shape = reader->Shape();
    if (shape.width == 0 || shape.height == 0) Fail("opened an empty image");
    if (shape.channels < 1 || shape.channels > 4) Fail("channels", shape.channels);
    const uint64_t samples = uint64_t{shape.width} * shape.height * shape.channels;
    RowSource* rows = way == 2 ? reader->Rows(shape.channels == 2 ? 4 : shape.channels) : nullptr;
    if (rows != nullptr && samples <= kReadSamples) {
      const uint32_t channels = shape.channels == 2 ? 4 : shape.channels;
      std::vector<uint8_t> scratch(size_t{shape.width} * 4 * (shape.bits / 8));
      uint32_t sum = 0;
      // Bottom up, then the top row again, as a save may ask.
      for (uint32_t y = shape.height; y-- > 0;) {
        const uint8_t* row = rows->Row(y, scratch.data(), &error);
        if (row == nullptr) break;
        sum += SumBytes(row, size_t{shape.width} * channels * (shape.bits / 8));
      }
      if (const uint8_t* row = rows->Row(0, scratch.data(), &error)) sum += row[0];
      rows->Intact(&error);
      (void)sum;
    } else if (samples <= kReadSamples) {
      CheckingSink sink(shape);
      if (reader->Read(&sink, &error) && sink.rows() != sink.height()) {
        Fail("a read that succeeded missed rows", sink.rows(), sink.height());
      }
    }
  }
  reader.reset();
  fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int way = data[0] % 3;
  ++data;
  --size;
  if (data[0] == 0x89) {
    ReadWith(sgitool::MakePngReader(), way, data, size);
  } else if (data[0] == 'P') {
    ReadWith(sgitool::MakeNetpbmReader(), way, data, size);
  }
  return 0;
}
