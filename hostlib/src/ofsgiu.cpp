// libofsgiu's C API over the host side in host.cpp: arguments checked,
// sources named, images allocated, outputs made safely, and every failure
// put in words. Nothing may throw out of a C entry point.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hostsupport/output.h"
#include "internal.h"
#include "kernel.h"
#include "kernel_descriptor.h"
#include "kernel_memory.h"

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

// A file the library opens by name itself, so that no caller's name ever
// reaches the kernel, which could take it for one of the names it makes for
// what it serves (another caller's bytes or descriptor).
class OpenedFile {
 public:
  OpenedFile() = default;
  ~OpenedFile() { Close(); }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  void Close() {
    if (fd_ >= 0) CloseDescriptor(fd_);
    fd_ = -1;
  }
  bool OpenToRead(const char* path, Failure* failure) {
    if (path == nullptr || path[0] == '\0') {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no file name");
    }
    fd_ = OpenForReading(path);
    if (fd_ < 0) return CannotOpen(path, failure);
    uint64_t size = 0;
    int error = 0;
    switch (KindOfDescriptor(fd_, &size, &error)) {
      case PathKind::kMissing:
        return Fail(failure, OFSGIU_ERR_OPEN, WithReason("cannot open file", error), error);
      case PathKind::kDirectory:
        return Fail(failure, OFSGIU_ERR_OPEN, WithReason("cannot open file", EISDIR), EISDIR);
      case PathKind::kOther:
        // Refused at once: a FIFO or a device would be waited on, or read
        // without end.
        return Fail(failure, OFSGIU_ERR_OPEN, "not a regular file (a FIFO, a socket or a device)",
                    ESPIPE);
      case PathKind::kRegular:
        break;
    }
    return true;
  }
  bool OpenToWrite(const char* path, Failure* failure) {
    fd_ = OpenForWriting(path);
    if (fd_ < 0) {
      const int error = errno;
      return Fail(failure, OFSGIU_ERR_CREATE, WithReason("cannot create file", error), error);
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  static bool CannotOpen(const char* path, Failure* failure) {
    int error = errno;
    uint64_t size = 0;
    int ignored = 0;
    // Windows opens no folder as a file, and says only that access is denied.
    if (KindOfPath(path, &size, &ignored) == PathKind::kDirectory) error = EISDIR;
    return Fail(failure, OFSGIU_ERR_OPEN, WithReason("cannot open file", error), error);
  }
  int fd_ = -1;
};

// Bytes served as a file for as long as it lives.
class MemorySource {
 public:
  ~MemorySource() {
    if (served_) OckrnuReleaseMemoryFile(&file_, nullptr, nullptr);
  }
  bool Serve(const void* data, size_t size, Source* source, Failure* failure) {
    if (data == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no bytes (a null pointer)");
    if (size == 0) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no bytes (size 0)");
    if (OckrnuServeMemory(data, size, &file_) != FLT_SUCCESS) {
      return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
    }
    served_ = true;
    source->memory = true;
    source->size = size;
    source->name = file_.name;
    return true;
  }

 private:
  OckrnuMemoryFile file_{};
  bool served_ = false;
};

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
class ImageSink : public RowSink {
 public:
  ~ImageSink() { FreePixels(pixels_); }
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

bool WriteDescriptor(int fd, const ofsgiu_row_source* rows, int flags, Failure* failure);

bool WriteFile(const char* path, const ofsgiu_row_source* rows, int flags, Failure* failure) {
  if (path == nullptr || path[0] == '\0') return Fail(failure, OFSGIU_ERR_ARGUMENT, "no file name");
  if (!CheckWrite(rows, flags, failure)) return false;
  if (flags & OFSGIU_WRITE_IN_PLACE) {
    OpenedFile file;
    return file.OpenToWrite(path, failure) &&
           WriteDescriptor(file.fd(), rows, flags & ~OFSGIU_WRITE_IN_PLACE, failure);
  }
  // Written through the descriptor of a file no one else can reach, which
  // takes the target's place only once complete.
  hostsupport::Output output;
  if (!hostsupport::CreateOutput(path, ".ofsgiu-", &output)) {
    const int error = errno;
    return Fail(failure, OFSGIU_ERR_CREATE, WithReason("cannot create file", error), error);
  }
  if (!WriteDescriptor(output.fd, rows, flags, failure)) {
    hostsupport::DiscardOutput(&output);
    return false;
  }
  if (!hostsupport::PublishOutput(&output)) {
    const int error = errno;
    return Fail(failure, OFSGIU_ERR_WRITE, WithReason("cannot replace file", error), error);
  }
  return true;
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

bool WriteMemory(const ofsgiu_row_source* rows, int flags, void** data, size_t* size,
                 Failure* failure) {
  if (data == nullptr || size == nullptr) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "nowhere to put the bytes (a null pointer)");
  }
  *data = nullptr;
  *size = 0;
  if (!CheckWrite(rows, flags, failure)) return false;
  if (flags & OFSGIU_WRITE_IN_PLACE) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "OFSGIU_WRITE_IN_PLACE is for files");
  }
  const Module* module = GetModule(failure);
  if (module == nullptr) return false;
  OckrnuMemoryFile file{};
  if (OckrnuCreateMemoryFile(&file) != FLT_SUCCESS) {
    return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
  }
  if (!Save(*module, file.name, *rows, FormatOf(flags), failure)) {
    OckrnuReleaseMemoryFile(&file, nullptr, nullptr);
    return false;
  }
  void* bytes = nullptr;
  uint64_t count = 0;
  if (OckrnuReleaseMemoryFile(&file, &bytes, &count) != FLT_SUCCESS || bytes == nullptr ||
      count > SIZE_MAX) {
    KernelFree(bytes, __LINE__, nullptr);
    return Fail(failure, OFSGIU_ERR_WRITE, "the module left the file open");
  }
  *data = bytes;
  *size = static_cast<size_t>(count);
  return true;
}

const uint8_t* ImageRow(void* user, uint32_t y, uint8_t* /*scratch*/) {
  const auto* image = static_cast<const ofsgiu_image*>(user);
  return image->pixels + size_t{y} * image->width * image->channels;
}

// The rows of a whole image, or false for an image that is not one.
bool ImageSource(const ofsgiu_image* image, ofsgiu_row_source* rows, Failure* failure) {
  if (image == nullptr || image->pixels == nullptr) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
  }
  rows->width = image->width;
  rows->height = image->height;
  rows->channels = image->channels;
  rows->row = ImageRow;
  rows->user = const_cast<ofsgiu_image*>(image);
  return true;
}

// Runs `body`, turning anything thrown into a failure.
template <typename Body>
int Guarded(ofsgiu_error* error, const std::string& label, Body body) {
  Failure failure;
  try {
    if (body(&failure)) return Report(error, label, Failure{});
  } catch (const std::bad_alloc&) {
    Fail(&failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
  } catch (...) {
    Fail(&failure, OFSGIU_ERR_NO_MEMORY, "unexpected failure");
  }
  if (failure.code == OFSGIU_OK) Fail(&failure, OFSGIU_ERR_ARGUMENT, "unexpected failure");
  return Report(error, label, failure);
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
    OpenedFile file;
    Source source;
    DescriptorSource served;
    return file.OpenToRead(path, failure) && served.Serve(file.fd(), false, &source, failure) &&
           Info(source, info, failure);
  });
}

OFSGIU_API int ofsgiu_info_memory(const void* data, size_t size, ofsgiu_info* info,
                                  ofsgiu_error* error) {
  return Guarded(error, kMemoryLabel, [&](Failure* failure) {
    if (info == nullptr)
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no info record (a null pointer)");
    *info = ofsgiu_info{};
    Source source;
    MemorySource served;
    return served.Serve(data, size, &source, failure) && Info(source, info, failure);
  });
}

OFSGIU_API int ofsgiu_read_file(const char* path, int channels, ofsgiu_image* image,
                                ofsgiu_error* error) {
  return Guarded(error, Label(path), [&](Failure* failure) {
    if (image == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
    *image = ofsgiu_image{};
    if (!ValidChannels(channels)) return BadChannels(channels, failure);
    OpenedFile file;
    Source source;
    DescriptorSource served;
    ImageSink sink;
    if (!file.OpenToRead(path, failure) || !served.Serve(file.fd(), false, &source, failure) ||
        !Read(source, channels, &sink, failure)) {
      return false;
    }
    sink.Give(image);
    return true;
  });
}

OFSGIU_API int ofsgiu_read_memory(const void* data, size_t size, int channels, ofsgiu_image* image,
                                  ofsgiu_error* error) {
  return Guarded(error, kMemoryLabel, [&](Failure* failure) {
    if (image == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
    *image = ofsgiu_image{};
    if (!ValidChannels(channels)) return BadChannels(channels, failure);
    Source source;
    MemorySource served;
    ImageSink sink;
    if (!served.Serve(data, size, &source, failure) || !Read(source, channels, &sink, failure)) {
      return false;
    }
    sink.Give(image);
    return true;
  });
}

OFSGIU_API void ofsgiu_free_image(ofsgiu_image* image) {
  if (image == nullptr) return;
  FreePixels(image->pixels);
  *image = ofsgiu_image{};
}

OFSGIU_API int ofsgiu_read_rows_file(const char* path, int channels, const ofsgiu_row_sink* sink,
                                     ofsgiu_error* error) {
  return Guarded(error, Label(path), [&](Failure* failure) {
    if (sink == nullptr || sink->row == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no row callback (a null pointer)");
    }
    if (!ValidChannels(channels)) return BadChannels(channels, failure);
    OpenedFile file;
    Source source;
    DescriptorSource served;
    CallbackSink rows(*sink);
    return file.OpenToRead(path, failure) && served.Serve(file.fd(), false, &source, failure) &&
           Read(source, channels, &rows, failure);
  });
}

OFSGIU_API int ofsgiu_read_rows_memory(const void* data, size_t size, int channels,
                                       const ofsgiu_row_sink* sink, ofsgiu_error* error) {
  return Guarded(error, kMemoryLabel, [&](Failure* failure) {
    if (sink == nullptr || sink->row == nullptr) {
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no row callback (a null pointer)");
    }
    if (!ValidChannels(channels)) return BadChannels(channels, failure);
    Source source;
    MemorySource served;
    CallbackSink rows(*sink);
    return served.Serve(data, size, &source, failure) && Read(source, channels, &rows, failure);
  });
}

OFSGIU_API int ofsgiu_write_file(const char* path, const ofsgiu_image* image, int flags,
                                 ofsgiu_error* error) {
  return Guarded(error, Label(path), [&](Failure* failure) {
    ofsgiu_row_source rows{};
    return ImageSource(image, &rows, failure) && WriteFile(path, &rows, flags, failure);
  });
}

OFSGIU_API int ofsgiu_write_memory(const ofsgiu_image* image, int flags, void** data, size_t* size,
                                   ofsgiu_error* error) {
  return Guarded(error, kMemoryLabel, [&](Failure* failure) {
    ofsgiu_row_source rows{};
    if (data != nullptr) *data = nullptr;
    if (size != nullptr) *size = 0;
    return ImageSource(image, &rows, failure) && WriteMemory(&rows, flags, data, size, failure);
  });
}

OFSGIU_API int ofsgiu_write_rows_file(const char* path, const ofsgiu_row_source* source, int flags,
                                      ofsgiu_error* error) {
  return Guarded(error, Label(path),
                 [&](Failure* failure) { return WriteFile(path, source, flags, failure); });
}

OFSGIU_API int ofsgiu_write_rows_memory(const ofsgiu_row_source* source, int flags, void** data,
                                        size_t* size, ofsgiu_error* error) {
  return Guarded(error, kMemoryLabel,
                 [&](Failure* failure) { return WriteMemory(source, flags, data, size, failure); });
}

OFSGIU_API int ofsgiu_info_fd(int fd, const char* name, ofsgiu_info* info, ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    if (info == nullptr)
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no info record (a null pointer)");
    *info = ofsgiu_info{};
    Source source;
    DescriptorSource served;
    return served.Serve(fd, false, &source, failure) && Info(source, info, failure);
  });
}

OFSGIU_API int ofsgiu_read_fd(int fd, const char* name, int channels, ofsgiu_image* image,
                              ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    if (image == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)");
    *image = ofsgiu_image{};
    if (!ValidChannels(channels)) return BadChannels(channels, failure);
    Source source;
    DescriptorSource served;
    ImageSink sink;
    if (!served.Serve(fd, false, &source, failure) || !Read(source, channels, &sink, failure)) {
      return false;
    }
    sink.Give(image);
    return true;
  });
}

OFSGIU_API int ofsgiu_read_rows_fd(int fd, const char* name, int channels,
                                   const ofsgiu_row_sink* sink, ofsgiu_error* error) {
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

OFSGIU_API int ofsgiu_write_fd(int fd, const char* name, const ofsgiu_image* image, int flags,
                               ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    ofsgiu_row_source rows{};
    return ImageSource(image, &rows, failure) && WriteDescriptor(fd, &rows, flags, failure);
  });
}

OFSGIU_API int ofsgiu_write_rows_fd(int fd, const char* name, const ofsgiu_row_source* source,
                                    int flags, ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name),
                 [&](Failure* failure) { return WriteDescriptor(fd, source, flags, failure); });
}

OFSGIU_API void ofsgiu_free(void* data) { KernelFree(data, __LINE__, nullptr); }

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
