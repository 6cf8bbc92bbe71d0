#include "sgi_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform.h"

namespace sgitool {

namespace {

// The library's message names the file; the tool names it its own way.
std::string ReasonOf(const ofsgiu_error& error) {
  const size_t length = strnlen(error.message, sizeof error.message);
  const size_t offset = error.reason_offset < length ? error.reason_offset : 0;
  return std::string(error.message + offset, length - offset);
}

struct ReadContext {
  RowSink* sink = nullptr;
  Progress* progress = nullptr;
  std::string error;  // the sink's reason for stopping
};

// Called from the library's C code: nothing may throw out of it.
int StartRows(void* user, uint32_t width, uint32_t height, uint32_t channels) {
  auto* context = static_cast<ReadContext*>(user);
  try {
    return context->sink->Start(width, height, channels, &context->error) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    context->error = "out of memory";
    return 1;
  }
}

int TakeRow(void* user, uint32_t y, const uint8_t* samples) {
  auto* context = static_cast<ReadContext*>(user);
  try {
    if (!context->sink->Put(y, samples, &context->error)) return 1;
  } catch (const std::bad_alloc&) {
    context->error = "out of memory";
    return 1;
  }
  if (context->progress != nullptr) context->progress->Advance();
  return 0;
}

// Keeps the rows in an image.
class ImageSink : public RowSink {
 public:
  explicit ImageSink(Image* image) : image_(image) {}
  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* error) override {
    return AllocateImage(image_, width, height, channels, error);
  }
  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    memcpy(image_->Row(y), row, static_cast<size_t>(image_->RowBytes()));
    return true;
  }

 private:
  Image* image_;
};

struct WriteContext {
  RowSource* rows = nullptr;
  Progress* progress = nullptr;
  bool failed = false;
  std::string error;
};

const uint8_t* GiveRow(void* user, uint32_t y, uint8_t* scratch) {
  auto* context = static_cast<WriteContext*>(user);
  try {
    const uint8_t* row = context->rows->Row(y, scratch, &context->error);
    if (row == nullptr) {
      context->failed = true;
      return nullptr;
    }
    if (context->progress != nullptr) context->progress->Advance();
    return row;
  } catch (const std::bad_alloc&) {
    context->error = "out of memory";
    context->failed = true;
    return nullptr;
  }
}

// The same for the library's single-pass writer.
const void* GiveEachRow(void* user, uint32_t y, void* scratch) {
  return GiveRow(user, y, static_cast<uint8_t*>(scratch));
}

}  // namespace

bool FilterModule::Open(const std::string& path, std::string* error) {
  ofsgiu_error failure{};
  if (ofsgiu_load_module(path.c_str(), &failure) == OFSGIU_OK) return true;
  *error = failure.message;
  return false;
}

namespace {

Probe Probed(int code, Probe probe, const ofsgiu_error& failure) {
  if (code == OFSGIU_OK) {
    probe.result = ProbeResult::kSgi;
    return probe;
  }
  probe.reason = ReasonOf(failure);
  probe.result = code == OFSGIU_ERR_NOT_SGI       ? ProbeResult::kNotSgi
                 : code == OFSGIU_ERR_UNSUPPORTED ? ProbeResult::kNoChannels
                                                  : ProbeResult::kFailed;
  return probe;
}

}  // namespace

Probe ProbeFile(const FilterModule& /*module*/, int fd) {
  Probe probe;
  ofsgiu_error failure{};
  const int code = ofsgiu_info_fd(fd, nullptr, &probe.info, &failure);
  return Probed(code, probe, failure);
}

Probe ProbeBytes(const FilterModule& /*module*/, const uint8_t* bytes, size_t size) {
  Probe probe;
  ofsgiu_error failure{};
  const int code = ofsgiu_info_memory(bytes, size, &probe.info, &failure);
  return Probed(code, probe, failure);
}

bool LoadSgi(const FilterModule& /*module*/, int fd, RowSink* sink, std::string* error,
             Progress* progress) {
  ReadContext context;
  context.sink = sink;
  context.progress = progress;
  const ofsgiu_row_sink rows{StartRows, TakeRow, &context};
  ofsgiu_error failure{};
  const int code = ofsgiu_read_rows_fd(fd, nullptr, OFSGIU_CHANNELS_FILE, &rows, &failure);
  if (code == OFSGIU_OK) return true;
  *error = code == OFSGIU_ERR_STOPPED && !context.error.empty() ? context.error : ReasonOf(failure);
  return false;
}

namespace {

// The library's sink, called from its C code: nothing may throw out of it.
int StartDeepRows(void* user, const ofsgiu_image* shape) {
  return StartRows(user, shape->width, shape->height, shape->channels);
}

int TakeDeepRow(void* user, uint32_t y, const void* samples) {
  return TakeRow(user, y, static_cast<const uint8_t*>(samples));
}

}  // namespace

bool ReadSgi(int fd, uint32_t channels, RowSink* sink, std::string* error, Progress* progress) {
  ReadContext context;
  context.sink = sink;
  context.progress = progress;
  const ofsgiu_sink rows{StartDeepRows, TakeDeepRow, &context};
  ofsgiu_options options{};
  options.depth = OFSGIU_DEPTH_FILE;
  options.channels = static_cast<int>(channels);
  const ofsgiu_source source = ofsgiu_source_fd(fd, nullptr);
  ofsgiu_error failure{};
  const int code = ofsgiu_read_to(&source, &options, &rows, &failure);
  if (code == OFSGIU_OK) return true;
  *error = code == OFSGIU_ERR_STOPPED && !context.error.empty() ? context.error : ReasonOf(failure);
  return false;
}

bool LoadSgi(const FilterModule& module, int fd, Image* image, std::string* error,
             Progress* progress) {
  *image = Image();
  ImageSink sink(image);
  return LoadSgi(module, fd, &sink, error, progress);
}

bool SaveSgi(const FilterModule& /*module*/, int fd, uint32_t width, uint32_t height,
             uint32_t channels, RowSource* rows, bool runLength, std::string* error,
             bool* rowsFailed, Progress* progress) {
  *rowsFailed = false;
  WriteContext context;
  context.rows = rows;
  context.progress = progress;
  const ofsgiu_row_source source{width, height, channels, GiveRow, &context};
  ofsgiu_error failure{};
  // The file is the caller's, made where no one else can reach it, and
  // written where it is through its descriptor.
  const int flags = runLength ? OFSGIU_WRITE_RLE : OFSGIU_WRITE_VERBATIM;
  const int code = ofsgiu_write_rows_fd(fd, nullptr, &source, flags, &failure);
  if (code == OFSGIU_OK) return true;
  if (code == OFSGIU_ERR_STOPPED && context.failed) {
    *rowsFailed = true;
    *error = context.error;
  } else {
    *error = ReasonOf(failure);
  }
  return false;
}

bool WriteSgi(int fd, const ImageShape& shape, RowSource* rows, const SgiSaveOptions& save,
              std::string* error, bool* rowsFailed, Progress* progress) {
  *rowsFailed = false;
  if (save.name.size() > kMaxSgiName) {
    *error = "an SGI image name holds at most " + std::to_string(kMaxSgiName) + " bytes";
    return false;
  }
  WriteContext context;
  context.rows = rows;
  context.progress = progress;
  ofsgiu_rows source{};
  source.shape.width = shape.width;
  source.shape.height = shape.height;
  source.shape.channels = shape.channels;
  source.shape.bits_per_sample = shape.bits;
  source.row = GiveEachRow;
  source.user = &context;
  ofsgiu_options options{};
  options.depth = OFSGIU_DEPTH_FILE;
  options.storage = save.runLength ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  options.name = save.name.c_str();
  // Written where it is through its descriptor, as SaveSgi writes.
  const ofsgiu_target target = ofsgiu_target_fd(fd, nullptr);
  ofsgiu_error failure{};
  const int code = ofsgiu_write_from(&target, &source, &options, &failure);
  if (code == OFSGIU_OK) return true;
  if (code == OFSGIU_ERR_STOPPED && context.failed) {
    *rowsFailed = true;
    *error = context.error;
  } else {
    *error = ReasonOf(failure);
  }
  return false;
}

namespace {

// Reads IN through one descriptor: the one given, already probed, or that
// of the stream Open is given.
class SgiReader : public ImageReader {
 public:
  SgiReader() = default;
  SgiReader(int fd, const Probe& probe) : fd_(fd), probe_(probe), given_(true) {}

  bool Open(FILE* in, std::string* error) override {
    if (!given_) {
      fd_ = DescriptorOf(in);
      probe_ = ProbeFile(FilterModule(), fd_);
    }
    if (probe_.result != ProbeResult::kSgi) {
      *error = probe_.result == ProbeResult::kNoChannels ? "SGI file of 0 channels" : probe_.reason;
      return false;
    }
    bits_ = probe_.info.bits_per_sample;
    // Two routes for now. 16-bit files are read by the library's own reader
    // at 16 bits, gray+alpha kept and of 5 or more channels the first 4.
    // 8-bit files still go through the module, 8 bits a channel (2 channels
    // as 4, 5 or more as their first 4), because the tests of failing,
    // stalling and meddling modules reach the tool only that way; the module
    // route goes once those faults are made without a module in its place.
    deep_ = bits_ == 16;
    const uint32_t channels = probe_.info.channels;
    if (deep_) {
      shape_ = {probe_.info.width, probe_.info.height, channels > 4 ? 4 : channels, 16};
    } else {
      shape_ = {probe_.info.width, probe_.info.height,
                channels == 2 || channels > 4 ? 4 : channels};
    }
    return true;
  }
  ImageShape Shape() const override { return shape_; }
  bool Read(RowSink* sink, std::string* error) override {
    if (deep_) return ReadSgi(fd_, probe_.info.channels > 4 ? 4 : 0, sink, error);
    return LoadSgi(FilterModule(), fd_, sink, error);
  }
  uint32_t BitsPerSample() const override { return bits_; }

 private:
  int fd_ = -1;
  Probe probe_;
  bool given_ = false;
  ImageShape shape_;
  uint32_t bits_ = 8;
  bool deep_ = false;  // read by the library at 16 bits
};

// 8-bit images go through the module's save (SaveSgi), which asks for each
// row once per channel; 16-bit ones and those --name names through the
// library's own writer (WriteSgi), which asks once for each and keeps an
// SGI IN's name.
class SgiWriter : public ImageWriter {
 public:
  explicit SgiWriter(const WriteOptions& options) : named_(options.name != nullptr) {
    save_.runLength = options.runLength;
    // IN's name is kept by the library's writer alone; the module's save
    // writes none.
    save_.name = named_ ? *options.name : options.keptName.substr(0, kMaxSgiName);
  }
  bool TakesGrayAlpha() const override { return false; }
  bool Accepts(const ImageShape& shape, std::string* error) override {
    return CheckSgiSize(shape.width, shape.height, error);
  }
  bool AsksForRows() const override { return true; }
  uint32_t AsksPerRow(const ImageShape& shape) const override {
    return ByModule(shape) ? shape.channels : 1;
  }
  bool Write(OutputFile* output, const ImageShape& shape, RowSource* rows, std::string* error,
             bool* rowsFailed) override {
    const int fd = output->Descriptor(error);
    if (fd < 0) return false;
    if (!ByModule(shape)) return WriteSgi(fd, shape, rows, save_, error, rowsFailed);
    return SaveSgi(FilterModule(), fd, shape.width, shape.height, shape.channels, rows,
                   save_.runLength, error, rowsFailed);
  }

 private:
  bool ByModule(const ImageShape& shape) const { return shape.bits == 8 && !named_; }

  SgiSaveOptions save_;
  bool named_;  // by --name
};

}  // namespace

std::unique_ptr<ImageReader> MakeSgiReader() { return std::make_unique<SgiReader>(); }

std::unique_ptr<ImageReader> MakeSgiReaderOf(int fd, const Probe& probe) {
  return std::make_unique<SgiReader>(fd, probe);
}

std::unique_ptr<ImageWriter> MakeSgiWriter(const WriteOptions& options) {
  return std::make_unique<SgiWriter>(options);
}

}  // namespace sgitool
