#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "memory_budget.h"

namespace sgitool {

namespace {

PumpResult Failed(Fault fault, std::string reason) {
  PumpResult result;
  result.fault = fault;
  result.reason = std::move(reason);
  return result;
}

// The reader's rows as the writer takes them: at the depth written, then
// gray+alpha as RGBA where the writer does not take gray+alpha. Rows that
// need neither are handed on as they are.
class RowShaper {
 public:
  void Set(const ImageShape& from, const ImageShape& to) {
    from_ = from;
    to_ = to;
    const size_t samples = size_t{from.width} * from.channels;
    if (from.bits != to.bits) depth_.resize(samples * (to.bits / 8));
    if (from.channels != to.channels) channels_.resize(static_cast<size_t>(to.RowBytes()));
  }
  const uint8_t* Shape(const uint8_t* row) {
    if (from_.bits != to_.bits) {
      ConvertDepth(row, from_.bits, depth_.data(), to_.bits,
                   uint64_t{from_.width} * from_.channels);
      row = depth_.data();
    }
    if (from_.channels != to_.channels) {
      if (to_.bits == 16) {
        GrayAlphaToRgba(reinterpret_cast<const uint16_t*>(row),
                        reinterpret_cast<uint16_t*>(channels_.data()), from_.width);
      } else {
        GrayAlphaToRgba(row, channels_.data(), from_.width);
      }
      row = channels_.data();
    }
    return row;
  }

 private:
  ImageShape from_, to_;
  std::vector<uint8_t> depth_;     // a row at the depth written
  std::vector<uint8_t> channels_;  // a row at the channels written
};

// The image as the writer gets it: at `depth` bits (0: the reader's, as deep
// as the writer holds), gray+alpha as RGBA where it does not take gray+alpha.
ImageShape AsWritten(ImageShape shape, const ImageWriter& writer, uint32_t depth) {
  if (shape.channels == 2 && !writer.TakesGrayAlpha()) shape.channels = 4;
  shape.bits = depth != 0 ? depth : std::min(shape.bits, writer.MaxBits());
  return shape;
}

// The rows the reader gives, once each, handed to a writer that takes them
// top first: a row that comes early waits for the rows above it, so that
// only rows out of order are held. The output is made when the first row
// comes. A failure on OUT's side is kept while the read goes on, the rows
// taken and dropped: a fault in IN is then still the one reported, as when
// a conversion reads IN before it writes.
class StreamingSink : public RowSink {
 public:
  StreamingSink(ImageWriter* writer, const std::string& out, bool noClobber, Progress* progress,
                uint32_t bits, uint32_t depth)
      : writer_(writer),
        out_(out),
        noClobber_(noClobber),
        progress_(progress),
        bits_(bits),
        depth_(depth) {}

  // The rows' size as they come, which the header only foretold.
  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* error) override {
    file_ = {width, height, channels, bits_};
    const ImageShape shape = AsWritten(file_, *writer_, depth_);
    rowBytes_ = static_cast<size_t>(shape.RowBytes());
    if (!writer_->Accepts(shape, error)) return false;
    shaper_.Set(file_, shape);
    progress_->SetTotal(height, height);
    if (output_.Create(out_, noClobber_, &outError_)) writer_->Start(&output_, shape, &outError_);
    return true;
  }

  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    // std::bad_alloc is the reader's to report: the read stops out of memory.
    const uint8_t* rows = shaper_.Shape(row);
    if (y != next_) {
      waiting_.emplace(y, std::vector<uint8_t>(rows, rows + rowBytes_));
    } else {
      Write(rows);
      for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_;
           it = waiting_.erase(it)) {
        Write(it->second.data());
      }
    }
    progress_->Advance();
    return true;
  }

  // After a complete read: the file ended and published.
  bool Finish(std::string* error) {
    bool ok = outError_.empty();
    if (ok && next_ != file_.height) {
      outError_ = "rows are missing";
      ok = false;
    }
    if (ok) ok = writer_->Finish(&outError_) && output_.Publish(&outError_);
    if (!ok) *error = outError_.empty() ? "write failed" : outError_;
    return ok;
  }

 private:
  void Write(const uint8_t* row) {
    ++next_;
    if (outError_.empty()) writer_->Put(row, &outError_);
  }

  ImageWriter* writer_;
  ImageShape file_;
  size_t rowBytes_ = 0;  // as written
  const std::string& out_;
  bool noClobber_;
  Progress* progress_;
  uint32_t bits_;
  uint32_t depth_;
  RowShaper shaper_;
  uint32_t next_ = 0;  // the row the writer takes next
  std::map<uint32_t, std::vector<uint8_t>> waiting_;
  OutputFile output_;
  std::string outError_;
};

// The image in memory, at the channels the writer takes.
class HoldingSink : public RowSink {
 public:
  HoldingSink(Image* image, MemoryHold* hold, ImageWriter* writer, Progress* progress,
              uint32_t bits, uint32_t depth)
      : image_(image),
        hold_(hold),
        writer_(writer),
        progress_(progress),
        bits_(bits),
        depth_(depth) {}

  // The rows' size as they come, which the header only foretold. Reading a
  // row weighs as much as the writer's asks for it.
  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* error) override {
    file_ = {width, height, channels, bits_};
    shape_ = AsWritten(file_, *writer_, depth_);
    const ImageShape& shape = shape_;
    if (!writer_->Accepts(shape, error) ||
        !CheckImageSize(shape.width, shape.height, shape.channels, error, shape.bits)) {
      return false;
    }
    shaper_.Set(file_, shape);
    const uint32_t asks = writer_->AsksPerRow(shape);
    progress_->SetTotal(2 * uint64_t{height} * asks, height);
    progress_->Weigh(asks);
    if (!hold_->Take(shape.RowBytes() * height, error)) return false;
    return AllocateImage(image_, width, height, shape.channels, error, shape.bits);
  }
  const ImageShape& shape() const { return shape_; }

  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    memcpy(image_->Row(y), shaper_.Shape(row), static_cast<size_t>(image_->RowBytes()));
    progress_->Advance();
    return true;
  }

 private:
  Image* image_;
  MemoryHold* hold_;
  ImageWriter* writer_;
  ImageShape file_;
  ImageShape shape_;
  Progress* progress_;
  uint32_t bits_;
  uint32_t depth_;
  RowShaper shaper_;
};

// Counts each row the writer asks for.
class CountedRows : public RowSource {
 public:
  CountedRows(RowSource* rows, Progress* progress) : rows_(rows), progress_(progress) {}
  const uint8_t* Row(uint32_t y, uint8_t* scratch, std::string* error) override {
    const uint8_t* row = rows_->Row(y, scratch, error);
    if (row != nullptr) progress_->Advance();
    return row;
  }
  bool Intact(std::string* error) override { return rows_->Intact(error); }

 private:
  RowSource* rows_;
  Progress* progress_;
};

PumpResult WriteWhole(ImageWriter* writer, const ImageShape& shape, RowSource* source,
                      const std::string& out, bool noClobber, Progress* progress) {
  std::string error;
  OutputFile output;
  if (!output.Create(out, noClobber, &error)) return Failed(Fault::kOutput, error);
  CountedRows rows(source, progress);
  bool rowsFailed = false;
  if (!writer->Write(&output, shape, &rows, &error, &rowsFailed)) {
    return Failed(rowsFailed || !rows.Intact(&error) ? Fault::kInput : Fault::kOutput, error);
  }
  if (!rows.Intact(&error)) return Failed(Fault::kInput, error);
  if (!output.Publish(&error)) return Failed(Fault::kOutput, error);
  return {};
}

}  // namespace

PumpResult Pump(ImageReader* reader, FILE* in, ImageWriter* writer, const std::string& out,
                bool noClobber, Progress* progress, uint32_t depth) {
  std::string error;
  if (depth > writer->MaxBits()) {
    return Failed(Fault::kOutput, "the format holds at most " + std::to_string(writer->MaxBits()) +
                                      " bits a sample");
  }
  if (in == nullptr) return Failed(Fault::kInput, std::string("read failed: ") + strerror(errno));
  if (!reader->Open(in, &error)) return Failed(Fault::kInput, error);
  const uint32_t bits = reader->BitsPerSample();
  const ImageShape read = reader->Shape();
  const ImageShape shape = AsWritten(read, *writer, depth);
  // Judged as the image the writer gets, before a row is decoded, so that a
  // small file that claims a huge image costs nothing. Rows that stream
  // are never held whole: only the format's own limits apply.
  if (!writer->Accepts(shape, &error)) return Failed(Fault::kInput, error);
  if (writer->AsksForRows() &&
      !CheckImageSize(shape.width, shape.height, shape.channels, &error, shape.bits)) {
    return Failed(Fault::kInput, error);
  }
  const uint64_t height = shape.height;
  PumpResult result;
  if (!writer->AsksForRows()) {
    StreamingSink sink(writer, out, noClobber, progress, read.bits, depth);
    try {
      if (!reader->Read(&sink, &error)) return Failed(Fault::kInput, error);
    } catch (const std::bad_alloc&) {
      return Failed(Fault::kInput, "out of memory");
    }
    if (!sink.Finish(&error)) return Failed(Fault::kOutput, error);
  } else if (RowSource* rows = shape.bits == read.bits ? reader->Rows(shape.channels) : nullptr;
             rows != nullptr) {
    // A step per row the writer asks for.
    progress->SetTotal(height * writer->AsksPerRow(shape), height);
    result = WriteWhole(writer, shape, rows, out, noClobber, progress);
  } else {
    // The hold is declared before the image, which is freed first.
    MemoryHold hold;
    Image image;
    HoldingSink sink(&image, &hold, writer, progress, read.bits, depth);
    try {
      if (!reader->Read(&sink, &error)) return Failed(Fault::kInput, error);
    } catch (const std::bad_alloc&) {
      return Failed(Fault::kInput, "out of memory");
    }
    progress->Weigh(1);
    ImageRows held(image);
    result = WriteWhole(writer, sink.shape(), &held, out, noClobber, progress);
  }
  result.bitsPerSample = bits;
  result.readBits = read.bits;
  result.writtenBits = shape.bits;
  return result;
}

}  // namespace sgitool
