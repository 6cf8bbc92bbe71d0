// The C API's calls over the codec core: sources opened, options checked,
// targets made safely, and every failure put in words. Nothing may throw
// out of a C entry point.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "codec_io.h"
#include "hostsupport/output.h"

namespace ofsgiu {

namespace {

const ofsgiu_options kDefaults{};

const ofsgiu_options& OptionsOr(const ofsgiu_options* options) {
  return options != nullptr ? *options : kDefaults;
}

bool OpenSource(const ofsgiu_source* source, Input* input, Failure* failure) {
  if (source == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no source (a null pointer)");
  return input->Open(*source, failure);
}

// The caller's sink, at the read's depth.
class CallerSink : public SampleSink {
 public:
  explicit CallerSink(const ofsgiu_sink& sink) : sink_(sink) {}
  bool Start(const ofsgiu_image& shape, Failure* failure) override {
    if (sink_.start != nullptr && sink_.start(sink_.user, &shape) != 0) {
      return Fail(failure, OFSGIU_ERR_STOPPED, "the caller stopped the read");
    }
    return true;
  }
  bool Put(uint32_t y, const void* row, Failure* failure) override {
    if (sink_.row(sink_.user, y, row) != 0) {
      return Fail(failure, OFSGIU_ERR_STOPPED,
                  "the caller stopped the read at row " + std::to_string(y));
    }
    return true;
  }

 private:
  const ofsgiu_sink& sink_;
};

bool ReadInto(const ofsgiu_source* source, const ofsgiu_options& options, SampleSink* sink,
              Failure* failure, const ofsgiu_row_choice* choice = nullptr) {
  Input input;
  sgi::HeaderFacts facts{};
  ReadShape shape;
  return OpenSource(source, &input, failure) && ReadHeaderOf(input, &facts, failure) &&
         PlanRead(facts, options, &shape, failure) &&
         Decode(input, facts, shape, sink, failure, choice);
}

const void* ImageRow(void* user, uint32_t y, void* /*scratch*/) {
  const auto* image = static_cast<const ofsgiu_image*>(user);
  const uint32_t bytes = image->bits_per_sample == 16 ? 2 : 1;
  return static_cast<const uint8_t*>(image->pixels) +
         size_t{y} * image->width * image->channels * bytes;
}

// Large images are written by a thread of their own while the next rows
// are encoded (OverlappedTarget): a write then costs about the larger of the
// two, not their sum. Measured on 4096 x 4096 writes to ext4 (15 rounds in
// random order, a copy of the build as control within 0.97-1.03), beside
// writing each block straight: 8-bit RGB and RGBA verbatim 0.70 and 0.77 of
// the time, run-length 0.80 to 0.87, gray 0.94 and 0.96; 16 bits 0.82 and
// 0.87 (measured with blocks of 4 MiB).
constexpr uint64_t kOverlapFrom = uint64_t{8} << 20;

bool EncodeToDescriptor(int fd, const RowFeed& feed, const ofsgiu_options& options,
                        Failure* failure) {
  DescriptorTarget file(fd);
  const uint64_t bytes = uint64_t{feed.shape.width} * feed.shape.height * feed.shape.channels;
  if (bytes < kOverlapFrom) return Encode(feed, options, &file, failure);
  OverlappedTarget overlapped(&file);
  return Encode(feed, options, &overlapped, failure);
}

// A write to a descriptor: from offset 0, cut to what was written; emptied
// if the write fails once it has begun.
bool WriteToDescriptor(int fd, const RowFeed& feed, const ofsgiu_options& options,
                       Failure* failure) {
  uint64_t size = 0;
  int error = 0;
  switch (KindOfDescriptor(fd, &size, &error)) {
    case PathKind::kMissing:
      return Fail(failure, OFSGIU_ERR_CREATE, WithReason("cannot write file", error), error);
    case PathKind::kDirectory:
      return Fail(failure, OFSGIU_ERR_CREATE, WithReason("cannot write file", EISDIR), EISDIR);
    case PathKind::kOther:
      return Fail(failure, OFSGIU_ERR_CREATE, kNotRegularFile, ESPIPE);
    case PathKind::kRegular:
      break;
  }
  if (!DescriptorWritable(fd)) {
    return Fail(failure, OFSGIU_ERR_CREATE,
                "descriptor is not open for writing (or only for appending)", EBADF);
  }
  const int64_t offset = KeepDescriptorOffset(fd);
  const bool written = EncodeToDescriptor(fd, feed, options, failure);
  // No part of an image stays behind to be taken for a whole one.
  if (!written) TruncateDescriptor(fd);
  RestoreDescriptorOffset(fd, offset);
  return written;
}

}  // namespace

bool WriteTo(const ofsgiu_target* target, const RowFeed& feed, const ofsgiu_options& options,
             Failure* failure) {
  if (target == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no target (a null pointer)");
  if (target->kind == OFSGIU_TARGET_MEMORY) {
    if (target->data == nullptr || target->size == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "nowhere to put the bytes (a null pointer)");
    }
    *target->data = nullptr;
    *target->size = 0;
  }
  if (feed.row == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no rows (a null pointer)");
  if (!CheckWriteOf(feed, options, failure)) return false;
  switch (target->kind) {
    case OFSGIU_TARGET_MEMORY: {
      if (options.flags & OFSGIU_WRITE_IN_PLACE) {
        return Fail(failure, OFSGIU_ERR_ARGUMENT, "OFSGIU_WRITE_IN_PLACE is for files");
      }
      MemoryTarget bytes;
      if (!Encode(feed, options, &bytes, failure)) return false;
      bytes.Give(target->data, target->size);
      return true;
    }
    case OFSGIU_TARGET_FD:
      if (target->fd < 0) {
        return Fail(failure, OFSGIU_ERR_ARGUMENT,
                    "no descriptor (" + std::to_string(target->fd) + ")");
      }
      return WriteToDescriptor(target->fd, feed, options, failure);
    case OFSGIU_TARGET_FILE:
      break;
    default:
      return Fail(failure, OFSGIU_ERR_ARGUMENT,
                  "unknown kind of target " + std::to_string(target->kind));
  }
  const char* path = target->path;
  if (path == nullptr || path[0] == '\0') return Fail(failure, OFSGIU_ERR_ARGUMENT, "no file name");
  if (options.flags & OFSGIU_WRITE_IN_PLACE) {
    const int fd = OpenForWriting(path);
    if (fd < 0) {
      const int error = errno;
      return Fail(failure, OFSGIU_ERR_CREATE, WithReason("cannot create file", error), error);
    }
    const bool written = WriteToDescriptor(fd, feed, options, failure);
    CloseDescriptor(fd);
    return written;
  }
  hostsupport::Output output;
  if (!hostsupport::CreateOutput(path, ".ofsgiu-", &output)) {
    const int error = errno;
    return Fail(failure, OFSGIU_ERR_CREATE, WithReason("cannot create file", error), error);
  }
  const int fd = hostsupport::OutputDescriptor(&output);
  if (fd < 0) {
    const int error = errno;
    hostsupport::DiscardOutput(&output);
    return Fail(failure, OFSGIU_ERR_CREATE, WithReason("cannot create file", error), error);
  }
  if (!EncodeToDescriptor(fd, feed, options, failure)) {
    hostsupport::DiscardOutput(&output);
    return false;
  }
  if (!hostsupport::PublishOutput(&output, hostsupport::kUmaskMode, false)) {
    const int error = errno;
    return Fail(failure, OFSGIU_ERR_WRITE, WithReason("cannot replace file", error), error);
  }
  return true;
}

bool InfoOf(const ofsgiu_source& source, ofsgiu_info* info, Failure* failure) {
  Input input;
  sgi::HeaderFacts facts{};
  if (!input.Open(source, failure) || !ReadHeaderOf(input, &facts, failure)) return false;
  FillInfo(facts, input.size(), info);
  return true;
}

bool ReadAsModule(const ofsgiu_source& source, int channels, SampleSink* sink, Failure* failure) {
  Input input;
  sgi::HeaderFacts facts{};
  if (!input.Open(source, failure) || !ReadHeaderOf(input, &facts, failure)) return false;
  ofsgiu_options options{};
  options.depth = 8;
  options.channels = channels;
  if (channels == OFSGIU_CHANNELS_FILE) {
    options.channels = facts.zsize == 1 || facts.zsize == 3 ? static_cast<int>(facts.zsize) : 4;
  }
  ReadShape shape;
  // Judged at the most channels of the module's rows and the rows asked
  // for, as these calls always judged it.
  const uint32_t z = facts.zsize;
  ofsgiu_options widest = options;
  widest.channels = std::max(options.channels, z == 1 || z == 3 ? static_cast<int>(z) : 4);
  if (!PlanRead(facts, widest, &shape, failure) || !PlanRead(facts, options, &shape, failure)) {
    return false;
  }
  shape.highBytes = facts.bpc == 2;
  return Decode(input, facts, shape, sink, failure);
}

namespace {

std::string TargetLabel(const ofsgiu_target* target) {
  if (target == nullptr) return std::string();
  ofsgiu_source named{};
  named.kind = target->kind;  // the kinds share their numbers
  named.path = target->path;
  named.fd = target->fd;
  return SourceLabel(&named);
}

}  // namespace

// ---- The push reader ----------------------------------------------------------

}  // namespace ofsgiu

struct ofsgiu_push {
  ofsgiu_options options{};
  const ofsgiu_sink* sink = nullptr;
  ofsgiu_sink sinkCopy{};
  ofsgiu_row_choice choice{};  // wanted null: every row
  std::string label;
  std::vector<uint8_t> bytes;
  bool headerChecked = false;
  sgi::HeaderFacts facts{};
  ofsgiu::ReadShape shape;
  bool decoded = false;
  ofsgiu::Failure failed;  // a failure is final: every later call gives it
  std::unique_ptr<ofsgiu::ImageSink> image;
};

namespace ofsgiu {

namespace {

// Both the caller's sink (if any) and the image (if kept).
class PushSink : public SampleSink {
 public:
  PushSink(SampleSink* first, SampleSink* second) : first_(first), second_(second) {}
  bool Start(const ofsgiu_image& shape, Failure* failure) override {
    return (first_ == nullptr || first_->Start(shape, failure)) &&
           (second_ == nullptr || second_->Start(shape, failure));
  }
  bool Put(uint32_t y, const void* row, Failure* failure) override {
    return (first_ == nullptr || first_->Put(y, row, failure)) &&
           (second_ == nullptr || second_->Put(y, row, failure));
  }

 private:
  SampleSink* first_;
  SampleSink* second_;
};

bool PushDecode(ofsgiu_push* push, Failure* failure) {
  Input input;
  input.OpenBytes(push->bytes.data(), push->bytes.size());
  // Rows go to the caller's sink, or else into the image finish gives.
  std::unique_ptr<CallerSink> caller;
  if (push->sink != nullptr) {
    caller = std::make_unique<CallerSink>(push->sinkCopy);
  } else {
    push->image = std::make_unique<ImageSink>();
  }
  PushSink both(caller.get(), push->image.get());
  push->decoded = true;
  return Decode(input, push->facts, push->shape, &both, failure, &push->choice);
}

// Checks the header once its bytes are in, and decodes once every byte the
// rows need is.
bool PushAdvance(ofsgiu_push* push, Failure* failure) {
  if (!push->headerChecked) {
    if (push->bytes.size() < sgi::kHeaderSize) return true;
    sgi::ReadHeader(push->bytes.data(), &push->facts);
    if (!CheckHeaderFacts(push->facts, failure) ||
        !PlanRead(push->facts, push->options, &push->shape, failure)) {
      return false;
    }
    push->headerChecked = true;
  }
  if (push->decoded) return true;
  const uint64_t have = push->bytes.size();
  const uint64_t limit = GatherLimit(push->facts, push->shape);
  const uint64_t needed = BytesNeeded(push->facts, push->shape, push->bytes.data(), have);
  // Decoded once the rows' bytes are in, or with what there is once no file
  // of this header could be longer.
  if (have < limit && (needed == 0 || needed > have)) return true;
  return PushDecode(push, failure);
}

}  // namespace

}  // namespace ofsgiu

using namespace ofsgiu;

extern "C" {

OFSGIU_API int ofsgiu_read_info(const ofsgiu_source* source, ofsgiu_info* info,
                                ofsgiu_error* error) {
  return Guarded(error, SourceLabel(source), [&](Failure* failure) {
    if (info == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no info record (a null pointer)");
    }
    *info = ofsgiu_info{};
    Input input;
    sgi::HeaderFacts facts{};
    if (!OpenSource(source, &input, failure) || !ReadHeaderOf(input, &facts, failure)) {
      return false;
    }
    FillInfo(facts, input.size(), info);
    return true;
  });
}

OFSGIU_API int ofsgiu_read(const ofsgiu_source* source, const ofsgiu_options* options,
                           ofsgiu_image* image, ofsgiu_error* error) {
  return Guarded(error, SourceLabel(source), [&](Failure* failure) {
    if (image == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
    *image = ofsgiu_image{};
    ImageSink sink;
    if (!ReadInto(source, OptionsOr(options), &sink, failure)) return false;
    sink.Give(image);
    return true;
  });
}

OFSGIU_API int ofsgiu_read_to(const ofsgiu_source* source, const ofsgiu_options* options,
                              const ofsgiu_sink* sink, ofsgiu_error* error) {
  return Guarded(error, SourceLabel(source), [&](Failure* failure) {
    if (sink == nullptr || sink->row == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no row callback (a null pointer)");
    }
    CallerSink rows(*sink);
    return ReadInto(source, OptionsOr(options), &rows, failure);
  });
}

OFSGIU_API int ofsgiu_read_chosen_to(const ofsgiu_source* source, const ofsgiu_options* options,
                                     const ofsgiu_row_choice* choice, const ofsgiu_sink* sink,
                                     ofsgiu_error* error) {
  return Guarded(error, SourceLabel(source), [&](Failure* failure) {
    if (sink == nullptr || sink->row == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no row callback (a null pointer)");
    }
    CallerSink rows(*sink);
    return ReadInto(source, OptionsOr(options), &rows, failure, choice);
  });
}

OFSGIU_API int ofsgiu_write(const ofsgiu_target* target, const ofsgiu_image* image,
                            const ofsgiu_options* options, ofsgiu_error* error) {
  return Guarded(error, TargetLabel(target), [&](Failure* failure) {
    if (image == nullptr || image->pixels == nullptr) {
      if (target != nullptr && target->kind == OFSGIU_TARGET_MEMORY && target->data != nullptr &&
          target->size != nullptr) {
        *target->data = nullptr;
        *target->size = 0;
      }
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
    }
    RowFeed feed;
    feed.shape = *image;
    feed.row = ImageRow;
    feed.user = const_cast<ofsgiu_image*>(image);
    return WriteTo(target, feed, OptionsOr(options), failure);
  });
}

OFSGIU_API int ofsgiu_write_from(const ofsgiu_target* target, const ofsgiu_rows* rows,
                                 const ofsgiu_options* options, ofsgiu_error* error) {
  return Guarded(error, TargetLabel(target), [&](Failure* failure) {
    if (rows == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no rows (a null pointer)");
    RowFeed feed;
    feed.shape = rows->shape;
    feed.row = rows->row;
    feed.user = rows->user;
    return WriteTo(target, feed, OptionsOr(options), failure);
  });
}

OFSGIU_API ofsgiu_push* ofsgiu_push_new(const ofsgiu_options* options, const ofsgiu_sink* sink,
                                        const char* name, ofsgiu_error* error) {
  return ofsgiu_push_new_chosen(options, nullptr, sink, name, error);
}

OFSGIU_API ofsgiu_push* ofsgiu_push_new_chosen(const ofsgiu_options* options,
                                               const ofsgiu_row_choice* choice,
                                               const ofsgiu_sink* sink, const char* name,
                                               ofsgiu_error* error) {
  ofsgiu_push* made = nullptr;
  const std::string label = name != nullptr && name[0] != '\0' ? Quoted(name) : "memory";
  Guarded(error, label, [&](Failure* failure) {
    if (sink != nullptr && sink->row == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no row callback (a null pointer)");
    }
    const bool chosen = choice != nullptr && choice->wanted != nullptr;
    // Without a sink the reader keeps a whole image, which chosen rows
    // would leave part empty.
    if (chosen && sink == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "chosen rows need a sink (a null pointer)");
    }
    auto push = std::make_unique<ofsgiu_push>();
    push->options = OptionsOr(options);
    if (sink != nullptr) {
      push->sinkCopy = *sink;
      push->sink = &push->sinkCopy;
    }
    if (chosen) push->choice = *choice;
    push->label = label;
    made = push.release();
    return true;
  });
  return made;
}

OFSGIU_API int ofsgiu_push_feed(ofsgiu_push* push, const void* data, size_t size,
                                ofsgiu_error* error) {
  return Guarded(error, push != nullptr ? push->label : "memory", [&](Failure* failure) {
    if (push == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no reader (a null pointer)");
    if (push->failed.code != OFSGIU_OK) {
      *failure = push->failed;
      return false;
    }
    if (data == nullptr && size != 0) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no bytes (a null pointer)");
    }
    // Bytes after what the rows need are kept no more.
    if (!push->decoded && size != 0) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      push->bytes.insert(push->bytes.end(), bytes, bytes + size);
    }
    if (!PushAdvance(push, failure)) {
      push->failed = *failure;
      return false;
    }
    return true;
  });
}

OFSGIU_API int ofsgiu_push_info(const ofsgiu_push* push, ofsgiu_info* info) {
  if (push == nullptr || info == nullptr) return OFSGIU_ERR_ARGUMENT;
  *info = ofsgiu_info{};
  if (!push->headerChecked) return OFSGIU_ERR_TRUNCATED;
  FillInfo(push->facts, push->bytes.size(), info);
  return OFSGIU_OK;
}

OFSGIU_API int ofsgiu_push_finish(ofsgiu_push* push, ofsgiu_image* image, ofsgiu_error* error) {
  return Guarded(error, push != nullptr ? push->label : "memory", [&](Failure* failure) {
    if (image != nullptr) *image = ofsgiu_image{};
    if (push == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no reader (a null pointer)");
    if (push->failed.code != OFSGIU_OK) {
      *failure = push->failed;
      return false;
    }
    if (!push->headerChecked) {
      if (push->bytes.empty()) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no bytes (size 0)");
      return Fail(failure, OFSGIU_ERR_NOT_SGI, "file is too short for an SGI header");
    }
    // Decoded with what there is: a file cut short fails as truncated.
    if (!push->decoded && !PushDecode(push, failure)) {
      push->failed = *failure;
      return false;
    }
    if (image != nullptr && push->image) push->image->Give(image);
    return true;
  });
}

OFSGIU_API void ofsgiu_push_free(ofsgiu_push* push) { delete push; }

}  // extern "C"
