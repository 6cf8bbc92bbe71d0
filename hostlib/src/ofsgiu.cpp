// libofsgiu's older calls: wrappers over the codec-core reads and writes,
// 8 bits as the module gives them. Nothing may throw out of a C entry point.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec_io.h"
#include "hostsupport/output.h"
#include "internal.h"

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

std::string Label(const char* path) { return path == nullptr ? std::string() : Quoted(path); }

// The caller's name for a descriptor, quoted, or "descriptor N".
std::string DescriptorLabel(int fd, const char* name) {
  return name != nullptr && name[0] != '\0' ? Quoted(name) : "descriptor " + std::to_string(fd);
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

extern "C" {

OFSGIU_API int ofsgiu_info_fd(int fd, const char* name, ofsgiu_info* info, ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    if (info == nullptr)
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "no info record (a null pointer)");
    *info = ofsgiu_info{};
    return InfoOf(ofsgiu_source_fd(fd, name), info, failure);
  });
}

OFSGIU_API int ofsgiu_read_fd(int fd, const char* name, int channels, ofsgiu_image* image,
                              ofsgiu_error* error) {
  return ReadOlder(ofsgiu_source_fd(fd, name), DescriptorLabel(fd, name), channels, image, error);
}

OFSGIU_API int ofsgiu_read_rows_fd(int fd, const char* name, int channels,
                                   const ofsgiu_row_sink* sink, ofsgiu_error* error) {
  return ReadRowsOlder(ofsgiu_source_fd(fd, name), DescriptorLabel(fd, name), channels, sink,
                       error);
}

OFSGIU_API int ofsgiu_write_fd(int fd, const char* name, const ofsgiu_image* image, int flags,
                               ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    ofsgiu_row_source rows{};
    return ImageSource(image, &rows, failure) &&
           WriteOlder(ofsgiu_target_fd(fd, name), &rows, flags, failure);
  });
}

OFSGIU_API int ofsgiu_write_rows_fd(int fd, const char* name, const ofsgiu_row_source* source,
                                    int flags, ofsgiu_error* error) {
  return Guarded(error, DescriptorLabel(fd, name), [&](Failure* failure) {
    return WriteOlder(ofsgiu_target_fd(fd, name), source, flags, failure);
  });
}

OFSGIU_API void ofsgiu_free(void* data) { std::free(data); }

OFSGIU_API const char* ofsgiu_version(void) { return OFSGIU_VERSION; }

}  // extern "C"
