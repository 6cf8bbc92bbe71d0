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
  // An offset at or past the end falls back to the whole message: with 20 characters, offset 12
  // leaves the last 8, and offset 20 gives all 20.
  const size_t offset = error.reason_offset < length ? error.reason_offset : 0;
  return std::string(error.message + offset, length - offset);
}

struct ReadContext {
  RowSink* sink = nullptr;
  Progress* progress = nullptr;
  std::string error;  // the sink's reason for stopping
};

// Called from the library's C code: nothing may throw out of it.
int StartRows(void* user, const ofsgiu_image* shape) {
  auto* context = static_cast<ReadContext*>(user);
  try {
    return context->sink->Start(shape->width, shape->height, shape->channels, &context->error) ? 0
                                                                                               : 1;
  } catch (const std::bad_alloc&) {
    context->error = "out of memory";
    return 1;
  }
}

int TakeRow(void* user, uint32_t y, const void* samples) {
  auto* context = static_cast<ReadContext*>(user);
  try {
    if (!context->sink->Put(y, static_cast<const uint8_t*>(samples), &context->error)) return 1;
  } catch (const std::bad_alloc&) {
    context->error = "out of memory";
    return 1;
  }
  if (context->progress != nullptr) context->progress->Advance();
  return 0;
}

struct WriteContext {
  RowSource* rows = nullptr;
  Progress* progress = nullptr;
  // Kept apart from `error`, so that a source that stops without giving a reason still counts as
  // the one that failed.
  bool failed = false;
  std::string error;
};

// Called from the library's C code: nothing may throw out of it.
const void* GiveRow(void* user, uint32_t y, void* scratch) {
  auto* context = static_cast<WriteContext*>(user);
  try {
    const uint8_t* row = context->rows->Row(y, static_cast<uint8_t*>(scratch), &context->error);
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

Probe ProbeFile(int fd) {
  Probe probe;
  const ofsgiu_source source = ofsgiu_source_fd(fd, nullptr);
  ofsgiu_error failure{};
  const int code = ofsgiu_read_info(&source, &probe.info, &failure);
  return Probed(code, probe, failure);
}

Probe ProbeBytes(const uint8_t* bytes, size_t size) {
  Probe probe;
  const ofsgiu_source source = ofsgiu_source_memory(bytes, size);
  ofsgiu_error failure{};
  const int code = ofsgiu_read_info(&source, &probe.info, &failure);
  return Probed(code, probe, failure);
}

namespace {

bool ReadSgiFrom(const ofsgiu_source& source, uint32_t channels, RowSink* sink, std::string* error,
                 Progress* progress) {
  ReadContext context;
  context.sink = sink;
  context.progress = progress;
  const ofsgiu_sink rows{StartRows, TakeRow, &context};
  ofsgiu_options options{};
  options.depth = OFSGIU_DEPTH_FILE;
  options.channels = static_cast<int>(channels);
  ofsgiu_error failure{};
  const int code = ofsgiu_read_to(&source, &options, &rows, &failure);
  if (code == OFSGIU_OK) return true;
  *error = code == OFSGIU_ERR_STOPPED && !context.error.empty() ? context.error : ReasonOf(failure);
  return false;
}

}  // namespace

bool ReadSgi(int fd, uint32_t channels, RowSink* sink, std::string* error, Progress* progress) {
  return ReadSgiFrom(ofsgiu_source_fd(fd, nullptr), channels, sink, error, progress);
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
  source.row = GiveRow;
  source.user = &context;
  ofsgiu_options options{};
  options.depth = OFSGIU_DEPTH_FILE;
  options.storage = save.runLength ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  options.name = save.name.c_str();
  // The file is the caller's, made where no one else can reach it, and
  // written where it is through its descriptor.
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

// Reads IN through the descriptor given, already probed: from a mapping of
// the file where it can be had (read by position, a file costs a call a
// channel row), else by the descriptor.
class SgiReader : public ImageReader {
 public:
  SgiReader(int fd, const Probe& probe) : fd_(fd), probe_(probe) {}
  ~SgiReader() override { UnmapFile(&mapped_); }
  SgiReader(const SgiReader&) = delete;
  SgiReader& operator=(const SgiReader&) = delete;

  bool Open(FILE* in, std::string* error) override {
    if (probe_.result != ProbeResult::kSgi) {
      *error = probe_.result == ProbeResult::kNoChannels ? "SGI file of 0 channels" : probe_.reason;
      return false;
    }
#if !defined(_WIN32)
    // Elsewhere a mapping is a copy.
    // Unwatched (every slot taken), a mapping cut short would end the process.
    if (in == nullptr || !MapFileReadOnly(in, probe_.info.file_size, &mapped_) ||
        mapped_.guard < 0) {
      UnmapFile(&mapped_);
    }
#else
    (void)in;
#endif
    bits_ = probe_.info.bits_per_sample;
    // At the file's depth; of 5 or more channels the first 4; 8-bit
    // gray+alpha as RGBA, as the tool has always given it, 16-bit kept.
    const uint32_t stored = probe_.info.channels;
    asked_ = stored > 4 || (stored == 2 && bits_ == 8) ? 4 : 0;
    shape_ = {probe_.info.width, probe_.info.height, asked_ != 0 ? asked_ : stored, bits_};
    return true;
  }
  ImageShape Shape() const override { return shape_; }
  bool Read(RowSink* sink, std::string* error) override {
    if (mapped_.data == nullptr) return ReadSgi(fd_, asked_, sink, error);
    const bool read =
        ReadSgiFrom(ofsgiu_source_memory(mapped_.data, mapped_.size), asked_, sink, error, nullptr);
    if (MappedFileLost(mapped_)) {
      *error = kInputShrank;
      return false;
    }
    return read;
  }
  uint32_t BitsPerSample() const override { return bits_; }

 private:
  int fd_;
  Probe probe_;
  ImageShape shape_;
  uint32_t bits_ = 8;
  uint32_t asked_ = 0;  // the channels asked of the library; 0 the file's own
  MappedFile mapped_;
};

// Asks for each row once, top first, and keeps an SGI IN's name unless
// --name gives one.
class SgiWriter : public ImageWriter {
 public:
  explicit SgiWriter(const WriteOptions& options) {
    save_.runLength = options.runLength;
    save_.name = options.name != nullptr ? *options.name : options.keptName.substr(0, kMaxSgiName);
  }
  bool TakesGrayAlpha() const override { return false; }
  bool Accepts(const ImageShape& shape, std::string* error) override {
    return CheckSgiSize(shape.width, shape.height, error);
  }
  bool AsksForRows() const override { return true; }
  uint32_t AsksPerRow(const ImageShape& /*shape*/) const override { return 1; }
  bool Write(OutputFile* output, const ImageShape& shape, RowSource* rows, std::string* error,
             bool* rowsFailed) override {
    const int fd = output->Descriptor(error);
    if (fd < 0) return false;
    return WriteSgi(fd, shape, rows, save_, error, rowsFailed);
  }

 private:
  SgiSaveOptions save_;
};

}  // namespace

// The reader never closes `fd`; it stays the caller's and must outlive the reading.
std::unique_ptr<ImageReader> MakeSgiReaderOf(int fd, const Probe& probe) {
  return std::make_unique<SgiReader>(fd, probe);
}

std::unique_ptr<ImageWriter> MakeSgiWriter(const WriteOptions& options) {
  return std::make_unique<SgiWriter>(options);
}

}  // namespace sgitool
