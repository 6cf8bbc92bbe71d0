// Sources read by position: a file the library opens by name itself, a
// caller's descriptor, bytes in memory, a caller's reading function.
#include <cerrno>
#include <cstring>

#include "codec_io.h"

namespace ofsgiu {

std::string SourceLabel(const ofsgiu_source* source) {
  if (source == nullptr) return std::string();
  switch (source->kind) {
    case OFSGIU_SOURCE_FILE:
      return source->path == nullptr ? std::string() : Quoted(source->path);
    case OFSGIU_SOURCE_MEMORY:
    case OFSGIU_SOURCE_READER:
      return "memory";
    case OFSGIU_SOURCE_FD:
      return source->path != nullptr && source->path[0] != '\0'
                 ? Quoted(source->path)
                 : "descriptor " + std::to_string(source->fd);
    default:
      return std::string();
  }
}

Input::~Input() {
  if (ownsFd_ && fd_ >= 0) CloseDescriptor(fd_);
  if (!ownsFd_ && fd_ >= 0) RestoreDescriptorOffset(fd_, keptOffset_);
}

namespace {

// What a descriptor is; false, with the reason, for anything but a regular
// file: a FIFO or a device would be waited on, or read without end.
bool CheckRegular(int fd, const char* what, uint64_t* size, Failure* failure) {
  int error = 0;
  switch (KindOfDescriptor(fd, size, &error)) {
    case PathKind::kMissing:
      return Fail(failure, OFSGIU_ERR_OPEN, WithReason(what, error), error);
    case PathKind::kDirectory:
      return Fail(failure, OFSGIU_ERR_OPEN, WithReason(what, EISDIR), EISDIR);
    case PathKind::kOther:
      return Fail(failure, OFSGIU_ERR_OPEN, kNotRegularFile, ESPIPE);
    case PathKind::kRegular:
      break;
  }
  return true;
}

}  // namespace

bool Input::Open(const ofsgiu_source& source, Failure* failure) {
  label_ = SourceLabel(&source);
  switch (source.kind) {
    case OFSGIU_SOURCE_FILE: {
      if (source.path == nullptr || source.path[0] == '\0') {
        return Fail(failure, OFSGIU_ERR_ARGUMENT, "no file name");
      }
      // Opened here by name, so that no name is ever taken for anything
      // but the file it names.
      fd_ = OpenForReading(source.path);
      if (fd_ < 0) {
        int error = errno;
        uint64_t ignored = 0;
        int unused = 0;
        // Windows opens no folder as a file, and says only that access is denied.
        if (KindOfPath(source.path, &ignored, &unused) == PathKind::kDirectory) error = EISDIR;
        return Fail(failure, OFSGIU_ERR_OPEN, WithReason("cannot open file", error), error);
      }
      ownsFd_ = true;
      return CheckRegular(fd_, "cannot open file", &size_, failure);
    }
    case OFSGIU_SOURCE_FD:
      if (source.fd < 0) {
        return Fail(failure, OFSGIU_ERR_ARGUMENT,
                    "no descriptor (" + std::to_string(source.fd) + ")");
      }
      if (!CheckRegular(source.fd, "cannot read file", &size_, failure)) return false;
      if (!DescriptorReadable(source.fd)) {
        return Fail(failure, OFSGIU_ERR_OPEN, kDescriptorNotReadable, EBADF);
      }
      fd_ = source.fd;
      keptOffset_ = KeepDescriptorOffset(fd_);
      return true;
    case OFSGIU_SOURCE_MEMORY:
      if (source.data == nullptr) {
        return Fail(failure, OFSGIU_ERR_ARGUMENT, "no bytes (a null pointer)");
      }
      if (source.size == 0) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no bytes (size 0)");
      OpenBytes(static_cast<const uint8_t*>(source.data), source.size);
      return true;
    case OFSGIU_SOURCE_READER: {
      const auto* reader = static_cast<const ofsgiu_reader*>(source.data);
      if (reader == nullptr || reader->read_at == nullptr) {
        return Fail(failure, OFSGIU_ERR_ARGUMENT, "no reading function");
      }
      if (source.size == 0) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no bytes (size 0)");
      reader_ = reader;
      size_ = source.size;
      return true;
    }
    default:
      return Fail(failure, OFSGIU_ERR_ARGUMENT,
                  "unknown kind of source " + std::to_string(source.kind));
  }
}

void Input::OpenBytes(const uint8_t* data, size_t size) {
  data_ = data;
  size_ = size;
}

bool Input::ReadAt(uint64_t offset, void* out, size_t count, Failure* failure) const {
  if (offset > size_ || count > size_ - offset) {
    return Fail(failure, OFSGIU_ERR_TRUNCATED, "file is truncated");
  }
  if (count == 0) return true;
  if (data_ != nullptr) {
    std::memcpy(out, data_ + offset, count);
    return true;
  }
  if (reader_ != nullptr) {
    if (reader_->read_at(reader_->user, offset, out, count) != 0) {
      return Fail(failure, OFSGIU_ERR_TRUNCATED, "cannot read the bytes");
    }
    return true;
  }
  auto* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < count) {
    const int64_t got = ReadAtOffset(fd_, offset + done, bytes + done, count - done);
    if (got < 0) {
      const int error = errno;
      return Fail(failure, OFSGIU_ERR_TRUNCATED, WithReason("cannot read file", error), error);
    }
    if (got == 0) return Fail(failure, OFSGIU_ERR_TRUNCATED, "file shrank while it was read");
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace ofsgiu
