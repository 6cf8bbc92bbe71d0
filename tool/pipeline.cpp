#include "pipeline.h"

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

// Rows of gray+alpha as RGBA, for a writer that does not take them.
const uint8_t* AsChannels(const uint8_t* row, uint32_t from, uint32_t to, uint32_t width,
                          std::vector<uint8_t>* scratch) {
  if (from == to) return row;
  GrayAlphaToRgba(row, scratch->data(), width);
  return scratch->data();
}

// The image as the writer gets it: gray+alpha as RGBA where it does not
// take gray+alpha.
ImageShape AsWritten(ImageShape shape, const ImageWriter& writer) {
  if (shape.channels == 2 && !writer.TakesGrayAlpha()) shape.channels = 4;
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
  StreamingSink(ImageWriter* writer, const std::string& out, bool noClobber, Progress* progress)
      : writer_(writer), out_(out), noClobber_(noClobber), progress_(progress) {}

  // The rows' size as they come, which the header only foretold.
  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* error) override {
    file_ = {width, height, channels};
    const ImageShape shape = AsWritten(file_, *writer_);
    channels_ = shape.channels;
    if (!writer_->Accepts(shape, error)) return false;
    scratch_.resize(size_t{width} * 4);
    progress_->SetTotal(height, height);
    if (output_.Create(out_, noClobber_, &outError_)) writer_->Start(&output_, shape, &outError_);
    return true;
  }

  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    // std::bad_alloc is the reader's to report: the read stops out of memory.
    const uint8_t* rows = AsChannels(row, file_.channels, channels_, file_.width, &scratch_);
    if (y != next_) {
      waiting_.emplace(y, std::vector<uint8_t>(rows, rows + size_t{file_.width} * channels_));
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
  uint32_t channels_ = 0;  // as written
  const std::string& out_;
  bool noClobber_;
  Progress* progress_;
  std::vector<uint8_t> scratch_;
  uint32_t next_ = 0;  // the row the writer takes next
  std::map<uint32_t, std::vector<uint8_t>> waiting_;
  OutputFile output_;
  std::string outError_;
};

// The image in memory, at the channels the writer takes.
class HoldingSink : public RowSink {
 public:
  HoldingSink(Image* image, MemoryHold* hold, ImageWriter* writer, Progress* progress)
      : image_(image), hold_(hold), writer_(writer), progress_(progress) {}

  // The rows' size as they come, which the header only foretold. Reading a
  // row weighs as much as the writer's asking for it once per channel.
  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* error) override {
    file_ = {width, height, channels};
    shape_ = AsWritten(file_, *writer_);
    const ImageShape& shape = shape_;
    channels_ = shape.channels;
    if (!writer_->Accepts(shape, error) ||
        !CheckImageSize(shape.width, shape.height, shape.channels, error)) {
      return false;
    }
    scratch_.resize(size_t{width} * 4);
    progress_->SetTotal(2 * uint64_t{height} * channels_, height);
    progress_->Weigh(channels_);
    if (!hold_->Take(uint64_t{width} * height * channels_, error)) return false;
    return AllocateImage(image_, width, height, channels_, error);
  }
  const ImageShape& shape() const { return shape_; }

  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    const uint8_t* rows = AsChannels(row, file_.channels, channels_, file_.width, &scratch_);
    memcpy(image_->Row(y), rows, static_cast<size_t>(image_->RowBytes()));
    progress_->Advance();
    return true;
  }

 private:
  Image* image_;
  MemoryHold* hold_;
  ImageWriter* writer_;
  ImageShape file_;
  ImageShape shape_;
  uint32_t channels_ = 0;
  Progress* progress_;
  std::vector<uint8_t> scratch_;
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
                bool noClobber, Progress* progress) {
  std::string error;
  if (in == nullptr) return Failed(Fault::kInput, std::string("read failed: ") + strerror(errno));
  if (!reader->Open(in, &error)) return Failed(Fault::kInput, error);
  const uint32_t bits = reader->BitsPerSample();
  const ImageShape shape = AsWritten(reader->Shape(), *writer);
  // Judged as the image the writer gets, before a row is decoded, so that a
  // small file that claims a huge image costs nothing. Rows that stream
  // are never held whole: only the format's own limits apply.
  if (!writer->Accepts(shape, &error)) return Failed(Fault::kInput, error);
  if (writer->AsksForRows() && !CheckImageSize(shape.width, shape.height, shape.channels, &error)) {
    return Failed(Fault::kInput, error);
  }
  const uint64_t height = shape.height;
  PumpResult result;
  if (!writer->AsksForRows()) {
    StreamingSink sink(writer, out, noClobber, progress);
    try {
      if (!reader->Read(&sink, &error)) return Failed(Fault::kInput, error);
    } catch (const std::bad_alloc&) {
      return Failed(Fault::kInput, "out of memory");
    }
    if (!sink.Finish(&error)) return Failed(Fault::kOutput, error);
  } else if (RowSource* rows = reader->Rows(shape.channels); rows != nullptr) {
    // A step per row the writer asks for: once per channel.
    progress->SetTotal(height * shape.channels, height);
    result = WriteWhole(writer, shape, rows, out, noClobber, progress);
  } else {
    // The hold is declared before the image, which is freed first.
    MemoryHold hold;
    Image image;
    HoldingSink sink(&image, &hold, writer, progress);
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
  return result;
}

}  // namespace sgitool
