// libofsgiu's older calls: by name and from memory as wrappers over the
// codec-core reads and writes (8 bits as the module gives them); on a
// descriptor still through the module (host.cpp), which hosts may name.
// Nothing may throw out of a C entry point.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec_io.h"
#include "hostsupport/output.h"
#include "internal.h"
#include "kernel.h"
#include "kernel_descriptor.h"

namespace ofsgiu {

namespace {

const char kMemoryLabel[] = "memory";

bool ValidChannels(int channels) {
  return channels == OFSGIU_CHANNELS_FILE || channels == 1 || channels == 3 || channels == 4;
}

bool BadChannels(int channels, Failure* failure) {
  return Fail(failure, OFSGIU_ERR_ARGUMENT,
              "channel count " + std::to_string(channels) + " is not 1, 3 or 4");
}

// A descriptor of the caller's served as a file for as long as this lives;
// its offset is put back where the system's transfers move it.
class DescriptorSource {
 public:
  ~DescriptorSource() {
    if (!served_) return;
    OckrnuReleaseDescriptor(&file_);
    RestoreDescriptorOffset(fd_, offset_);
  }
  bool Serve(int fd, bool forWriting, Source* source, Failure* failure) {
    if (fd < 0) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no descriptor (" + std::to_string(fd) + ")");
    }
    const int code = forWriting ? OFSGIU_ERR_CREATE : OFSGIU_ERR_OPEN;
    const char* what = forWriting ? "cannot write file" : "cannot read file";
    uint64_t size = 0;
    int error = 0;
    switch (KindOfDescriptor(fd, &size, &error)) {
      case PathKind::kMissing:
        return Fail(failure, code, WithReason(what, error), error);
      case PathKind::kDirectory:
        return Fail(failure, code, WithReason(what, EISDIR), EISDIR);
      case PathKind::kOther:
        // The module seeks about the file, and the kernel keeps a position
        // of its own, which only a regular file has.
        return Fail(failure, code,
                    std::string("not a regular file (a pipe, a socket or a device), which "
                                "cannot be ") +
                        (forWriting ? "written" : "read") + " at chosen places",
                    ESPIPE);
      case PathKind::kRegular:
        break;
    }
    if (!forWriting && !DescriptorReadable(fd)) {
      return Fail(failure, code, kDescriptorNotReadable, EBADF);
    }
    if (forWriting && !DescriptorWritable(fd)) {
      return Fail(failure, OFSGIU_ERR_CREATE,
                  "descriptor is not open for writing (or only for appending)", EBADF);
    }
    if (OckrnuServeDescriptor(fd, &file_) != FLT_SUCCESS) {
      return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
    }
    served_ = true;
    fd_ = fd;
    offset_ = KeepDescriptorOffset(fd);
    source->name = file_.name;
    source->size = size;
    return true;
  }

 private:
  OckrnuServedDescriptor file_{};
  bool served_ = false;
  int fd_ = -1;
  int64_t offset_ = -1;
};

std::string Label(const char* path) { return path == nullptr ? std::string() : Quoted(path); }

// The caller's name for a descriptor, quoted, or "descriptor N".
std::string DescriptorLabel(int fd, const char* name) {
  return name != nullptr && name[0] != '\0' ? Quoted(name) : "descriptor " + std::to_string(fd);
}

// The C record of a row sink.
class CallbackSink : public RowSink {
 public:
  explicit CallbackSink(const ofsgiu_row_sink& sink) : sink_(sink) {}
  bool Start(uint32_t width, uint32_t height, uint32_t channels, Failure* failure) override {
    if (sink_.start != nullptr && sink_.start(sink_.user, width, height, channels) != 0) {
      return Fail(failure, OFSGIU_ERR_STOPPED, "the caller stopped the read");
    }
    return true;
  }
  bool Put(uint32_t y, const uint8_t* row, Failure* failure) override {
    if (sink_.row(sink_.user, y, row) != 0) {
      return Fail(failure, OFSGIU_ERR_STOPPED,
                  "the caller stopped the read at row " + std::to_string(y));
    }
    return true;
  }

 private:
  const ofsgiu_row_sink& sink_;
};

// Rows into pixels the library allocates.
class ModuleImageSink : public RowSink {
 public:
  ~ModuleImageSink() { FreePixels(pixels_); }
  bool Start(uint32_t width, uint32_t height, uint32_t channels, Failure* failure) override {
    rowBytes_ = size_t{width} * channels;
    // The size is checked: at most 4 GiB, and within size_t.
    pixels_ = AllocatePixels(rowBytes_ * height);
    if (pixels_ == nullptr) return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
    width_ = width;
    height_ = height;
    channels_ = channels;
    return true;
  }
  bool Put(uint32_t y, const uint8_t* row, Failure* /*failure*/) override {
    std::memcpy(pixels_ + size_t{y} * rowBytes_, row, rowBytes_);
    return true;
  }
  void Give(ofsgiu_image* image) {
    image->width = width_;
    image->height = height_;
    image->channels = channels_;
    image->pixels = pixels_;
    image->bits_per_sample = 8;
    pixels_ = nullptr;
  }

 private:
  uint8_t* pixels_ = nullptr;
  size_t rowBytes_ = 0;
  uint32_t width_ = 0, height_ = 0, channels_ = 0;
};

bool Info(const Source& source, ofsgiu_info* info, Failure* failure) {
  const Module* module = GetModule(failure);
  if (module == nullptr) return false;
  ImageFileInfo probed{};
  if (!Probe(*module, source, &probed, info, failure)) {
    *info = ofsgiu_info{};
    return false;
  }
  return true;
}

bool Read(const Source& source, int channels, RowSink* sink, Failure* failure) {
  const Module* module = GetModule(failure);
  if (module == nullptr) return false;
  ImageFileInfo probed{};
  ofsgiu_info info{};
  return Probe(*module, source, &probed, &info, failure) &&
         Load(*module, source, probed, channels, sink, failure);
}

// Checks what a write is given; false with the reason.
bool CheckWrite(const ofsgiu_row_source* rows, int flags, Failure* failure) {
  if (rows == nullptr || rows->row == nullptr) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
  }
  if ((flags & ~(OFSGIU_WRITE_RLE | OFSGIU_WRITE_IN_PLACE)) != 0) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "unknown write flags " + std::to_string(flags));
  }
  if (rows->channels != 1 && rows->channels != 3 && rows->channels != 4) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT,
                "unsupported channel count " + std::to_string(rows->channels));
  }
  if (rows->width == 0 || rows->height == 0) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "image has no pixels");
  }
  if (rows->width > 65535 || rows->height > 65535) {
    return Fail(failure, OFSGIU_ERR_TOO_LARGE,
                "an SGI file holds at most 65535 x 65535 pixels; the image is " +
                    std::to_string(rows->width) + " x " + std::to_string(rows->height));
  }
  return true;
}

int32_t FormatOf(int flags) {
  return (flags & OFSGIU_WRITE_RLE) ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
}

bool WriteDescriptor(int fd, const ofsgiu_row_source* rows, int flags, Failure* failure) {
  if (!CheckWrite(rows, flags, failure)) return false;
  const Module* module = GetModule(failure);
  if (module == nullptr) return false;
  Source target;
  DescriptorSource served;
  if (!served.Serve(fd, true, &target, failure)) return false;
  if (Save(*module, target.name, *rows, FormatOf(flags), failure)) return true;
  // No part of an image stays behind to be taken for a whole one.
  TruncateDescriptor(fd);
  return false;
}

// The older rows' record as the encoder takes it.
const void* OlderRow(void* user, uint32_t y, void* scratch) {
  const auto* rows = static_cast<const ofsgiu_row_source*>(user);
  return rows->row(rows->user, y, static_cast<uint8_t*>(scratch));
}

// An older write by name or to memory, over the encoder: 8-bit rows of 1, 3
// or 4 channels, the storage and OFSGIU_WRITE_IN_PLACE from the flags.
bool WriteOlder(const ofsgiu_target& target, const ofsgiu_row_source* rows, int flags,
                Failure* failure) {
  if (target.kind == OFSGIU_TARGET_MEMORY) {
    if (target.data == nullptr || target.size == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "nowhere to put the bytes (a null pointer)");
    }
    *target.data = nullptr;
    *target.size = 0;
  }
  if (target.kind == OFSGIU_TARGET_FILE && (target.path == nullptr || target.path[0] == '\0')) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "no file name");
  }
  if (!CheckWrite(rows, flags, failure)) return false;
  RowFeed feed;
  feed.shape.width = rows->width;
  feed.shape.height = rows->height;
  feed.shape.channels = rows->channels;
  feed.shape.bits_per_sample = 8;
  feed.row = OlderRow;
  feed.user = const_cast<ofsgiu_row_source*>(rows);
  ofsgiu_options options{};
  options.storage = (flags & OFSGIU_WRITE_RLE) ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  options.flags = flags & OFSGIU_WRITE_IN_PLACE;
  return WriteTo(&target, feed, options, failure);
}

// The older reads' row callbacks.
class OlderSink : public SampleSink {
 public:
  explicit OlderSink(const ofsgiu_row_sink& sink) : sink_(sink) {}
  bool Start(const ofsgiu_image& shape, Failure* failure) override {
    if (sink_.start != nullptr &&
        sink_.start(sink_.user, shape.width, shape.height, shape.channels) != 0) {
      return Fail(failure, OFSGIU_ERR_STOPPED, "the caller stopped the read");
    }
    return true;
  }
  bool Put(uint32_t y, const void* row, Failure* failure) override {
    if (sink_.row(sink_.user, y, static_cast<const uint8_t*>(row)) != 0) {
      return Fail(failure, OFSGIU_ERR_STOPPED,
                  "the caller stopped the read at row " + std::to_string(y));
    }
    return true;
  }

 private:
  const ofsgiu_row_sink& sink_;
};

const uint8_t* ImageRow(void* user, uint32_t y, uint8_t* /*scratch*/) {
  const auto* image = static_cast<const ofsgiu_image*>(user);
  return static_cast<const uint8_t*>(image->pixels) + size_t{y} * image->width * image->channels;
}

// The rows of a whole image, or false for an image that is not one.
bool ImageSource(const ofsgiu_image* image, ofsgiu_row_source* rows, Failure* failure) {
  if (image == nullptr || image->pixels == nullptr) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
  }
  if (image->bits_per_sample != 0 && image->bits_per_sample != 8) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "this call writes 8-bit images only");
  }
  rows->width = image->width;
  rows->height = image->height;
  rows->channels = image->channels;
  rows->row = ImageRow;
  rows->user = const_cast<ofsgiu_image*>(image);
  return true;
}

}  // namespace

}  // namespace ofsgiu

using namespace ofsgiu;

extern "C" {

OFSGIU_API int ofsgiu_info_file(const char* path, ofsgiu_info* info, ofsgiu_error* error) {
  return Guarded(error, Label(path), [&](Failure* failure) {
    if (info == nullptr)
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no info record (a null pointer)");
    *info = ofsgiu_info{};
    return InfoOf(ofsgiu_source_file(path), info, failure);
  });
}

OFSGIU_API int ofsgiu_info_memory(const void* data, size_t size, ofsgiu_info* info,
                                  ofsgiu_error* error) {
  return Guarded(error, kMemoryLabel, [&](Failure* failure) {
    if (info == nullptr)
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no info record (a null pointer)");
    *info = ofsgiu_info{};
    return InfoOf(ofsgiu_source_memory(data, size), info, failure);
  });
}

namespace {

int ReadOlder(const ofsgiu_source& source, const std::string& label, int channels,
              ofsgiu_image* image, ofsgiu_error* error) {
  return Guarded(error, label, [&](Failure* failure) {
    if (image == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
    *image = ofsgiu_image{};
    if (!ValidChannels(channels)) return BadChannels(channels, failure);
    ImageSink sink;
    if (!ReadAsModule(source, channels, &sink, failure)) return false;
    sink.Give(image);
    return true;
  });
}

int ReadRowsOlder(const ofsgiu_source& source, const std::string& label, int channels,
                  const ofsgiu_row_sink* sink, ofsgiu_error* error) {
  return Guarded(error, label, [&](Failure* failure) {
    if (sink == nullptr || sink->row == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no row callback (a null pointer)");
    }
    if (!ValidChannels(channels)) return BadChannels(channels, failure);
    OlderSink rows(*sink);
    return ReadAsModule(source, channels, &rows, failure);
  });
}

}  // namespace

OFSGIU_API int ofsgiu_read_file(const char* path, int channels, ofsgiu_image* image,
                                ofsgiu_error* error) {
  return ReadOlder(ofsgiu_source_file(path), Label(path), channels, image, error);
}

OFSGIU_API int ofsgiu_read_memory(const void* data, size_t size, int channels, ofsgiu_image* image,
                                  ofsgiu_error* error) {
  return ReadOlder(ofsgiu_source_memory(data, size), kMemoryLabel, channels, image, error);
}

OFSGIU_API void ofsgiu_free_image(ofsgiu_image* image) {
  if (image == nullptr) return;
  FreePixels(static_cast<uint8_t*>(image->pixels));
  *image = ofsgiu_image{};
}

OFSGIU_API int ofsgiu_read_rows_file(const char* path, int channels, const ofsgiu_row_sink* sink,
                                     ofsgiu_error* error) {
  return ReadRowsOlder(ofsgiu_source_file(path), Label(path), channels, sink, error);
}

OFSGIU_API int ofsgiu_read_rows_memory(const void* data, size_t size, int channels,
                                       const ofsgiu_row_sink* sink, ofsgiu_error* error) {
  return ReadRowsOlder(ofsgiu_source_memory(data, size), kMemoryLabel, channels, sink, error);
}

OFSGIU_API int ofsgiu_write_file(const char* path, const ofsgiu_image* image, int flags,
                                 ofsgiu_error* error) {
  return Guarded(error, Label(path), [&](Failure* failure) {
    ofsgiu_row_source rows{};
    return ImageSource(image, &rows, failure) &&
           WriteOlder(ofsgiu_target_file(path), &rows, flags, failure);
  });
}

OFSGIU_API int ofsgiu_write_memory(const ofsgiu_image* image, int flags, void** data, size_t* size,
                                   ofsgiu_error* error) {
  return Guarded(error, kMemoryLabel, [&](Failure* failure) {
    ofsgiu_row_source rows{};
    if (data != nullptr) *data = nullptr;
    if (size != nullptr) *size = 0;
    return ImageSource(image, &rows, failure) &&
           WriteOlder(ofsgiu_target_memory(data, size), &rows, flags, failure);
  });
}

OFSGIU_API int ofsgiu_write_rows_file(const char* path, const ofsgiu_row_source* source, int flags,
                                      ofsgiu_error* error) {
  return Guarded(error, Label(path), [&](Failure* failure) {
    return WriteOlder(ofsgiu_target_file(path), source, flags, failure);
  });
}

OFSGIU_API int ofsgiu_write_rows_memory(const ofsgiu_row_source* source, int flags, void** data,
                                        size_t* size, ofsgiu_error* error) {
  return Guarded(error, kMemoryLabel, [&](Failure* failure) {
    return WriteOlder(ofsgiu_target_memory(data, size), source, flags, failure);
  });
}

}  // extern "C"

namespace {

// The descriptor calls through a module a host named (ofsgiu_load_module).
int ModuleInfoFd(int fd, const char* name, ofsgiu_info* info, ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    if (info == nullptr)
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no info record (a null pointer)");
    *info = ofsgiu_info{};
    Source source;
    DescriptorSource served;
    return served.Serve(fd, false, &source, failure) && Info(source, info, failure);
  });
}

int ModuleReadFd(int fd, const char* name, int channels, ofsgiu_image* image, ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    if (image == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
    *image = ofsgiu_image{};
    if (!ValidChannels(channels)) return BadChannels(channels, failure);
    Source source;
    DescriptorSource served;
    ModuleImageSink sink;
    if (!served.Serve(fd, false, &source, failure) || !Read(source, channels, &sink, failure)) {
      return false;
    }
    sink.Give(image);
    return true;
  });
}

int ModuleReadRowsFd(int fd, const char* name, int channels, const ofsgiu_row_sink* sink,
                     ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    if (sink == nullptr || sink->row == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no row callback (a null pointer)");
    }
    if (!ValidChannels(channels)) return BadChannels(channels, failure);
    Source source;
    DescriptorSource served;
    CallbackSink rows(*sink);
    return served.Serve(fd, false, &source, failure) && Read(source, channels, &rows, failure);
  });
}

int ModuleWriteFd(int fd, const char* name, const ofsgiu_image* image, int flags,
                  ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    ofsgiu_row_source rows{};
    return ImageSource(image, &rows, failure) && WriteDescriptor(fd, &rows, flags, failure);
  });
}

int ModuleWriteRowsFd(int fd, const char* name, const ofsgiu_row_source* source, int flags,
                      ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name),
                 [&](Failure* failure) { return WriteDescriptor(fd, source, flags, failure); });
}

// Bytes from malloc: the library's, and the kernel's (KernelAlloc is malloc).

// Whether a host named the module: the descriptor calls then go through it.
bool ThroughModule() { return LoadedModulePath() != nullptr; }

}  // namespace

extern "C" {

OFSGIU_API int ofsgiu_info_fd(int fd, const char* name, ofsgiu_info* info, ofsgiu_error* error) {
  if (ThroughModule()) return ModuleInfoFd(fd, name, info, error);
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    if (info == nullptr)
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no info record (a null pointer)");
    *info = ofsgiu_info{};
    return InfoOf(ofsgiu_source_fd(fd, name), info, failure);
  });
}

OFSGIU_API int ofsgiu_read_fd(int fd, const char* name, int channels, ofsgiu_image* image,
                              ofsgiu_error* error) {
  if (ThroughModule()) return ModuleReadFd(fd, name, channels, image, error);
  return ReadOlder(ofsgiu_source_fd(fd, name), DescriptorLabel(fd, name), channels, image, error);
}

OFSGIU_API int ofsgiu_read_rows_fd(int fd, const char* name, int channels,
                                   const ofsgiu_row_sink* sink, ofsgiu_error* error) {
  if (ThroughModule()) return ModuleReadRowsFd(fd, name, channels, sink, error);
  return ReadRowsOlder(ofsgiu_source_fd(fd, name), DescriptorLabel(fd, name), channels, sink,
                       error);
}

OFSGIU_API int ofsgiu_write_fd(int fd, const char* name, const ofsgiu_image* image, int flags,
                               ofsgiu_error* error) {
  if (ThroughModule()) return ModuleWriteFd(fd, name, image, flags, error);
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    ofsgiu_row_source rows{};
    return ImageSource(image, &rows, failure) &&
           WriteOlder(ofsgiu_target_fd(fd, name), &rows, flags, failure);
  });
}

OFSGIU_API int ofsgiu_write_rows_fd(int fd, const char* name, const ofsgiu_row_source* source,
                                    int flags, ofsgiu_error* error) {
  if (ThroughModule()) return ModuleWriteRowsFd(fd, name, source, flags, error);
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    return WriteOlder(ofsgiu_target_fd(fd, name), source, flags, failure);
  });
}

OFSGIU_API void ofsgiu_free(void* data) { std::free(data); }

OFSGIU_API int ofsgiu_load_module(const char* path, ofsgiu_error* error) {
  return Guarded(error, std::string(), [&](Failure* failure) {
    if (path == nullptr) return GetModule(failure) != nullptr;
    if (path[0] == '\0') return Fail(failure, OFSGIU_ERR_ARGUMENT, "no module path");
    return UseModule(path, failure);
  });
}

OFSGIU_API const char* ofsgiu_module_path(void) { return LoadedModulePath(); }

OFSGIU_API const char* ofsgiu_version(void) { return OFSGIU_VERSION; }

}  // extern "C"
