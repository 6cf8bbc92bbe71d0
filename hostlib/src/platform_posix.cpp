// What libofsgiu needs from a POSIX system.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "codec_io.h"
#include "internal.h"

namespace ofsgiu {

PathKind KindOfPath(const std::string& path, uint64_t* size, int* error) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    *error = errno;
    return PathKind::kMissing;
  }
  if (S_ISDIR(status.st_mode)) return PathKind::kDirectory;
  if (!S_ISREG(status.st_mode)) return PathKind::kOther;
  *size = static_cast<uint64_t>(status.st_size);
  return PathKind::kRegular;
}

PathKind KindOfDescriptor(int fd, uint64_t* size, int* error) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    *error = errno;
    return PathKind::kMissing;
  }
  if (S_ISDIR(status.st_mode)) return PathKind::kDirectory;
  if (!S_ISREG(status.st_mode)) return PathKind::kOther;
  *size = static_cast<uint64_t>(status.st_size);
  return PathKind::kRegular;
}

bool DescriptorWritable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && !(flags & O_APPEND);
}

bool DescriptorReadable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return false;
#if defined(O_PATH)
  if ((flags & O_PATH) == O_PATH) return false;
#endif
  return true;
}

int OpenForReading(const std::string& path) {
  // O_NONBLOCK: a FIFO opens at once, to be refused for what it is.
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int OpenForWriting(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
}

void CloseDescriptor(int fd) { close(fd); }

int64_t ReadAtOffset(int fd, uint64_t offset, void* out, size_t count) {
  for (;;) {
    const ssize_t got = pread(fd, out, count, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

int64_t WriteAtOffset(int fd, uint64_t offset, const void* data, size_t count) {
  for (;;) {
    const ssize_t put = pwrite(fd, data, count, static_cast<off_t>(offset));
    if (put >= 0 || errno != EINTR) return put;
  }
}

bool TruncateDescriptorTo(int fd, uint64_t size) {
  int truncated;
  do {
    truncated = ftruncate(fd, static_cast<off_t>(size));
  } while (truncated != 0 && errno == EINTR);
  return truncated == 0;
}

bool TruncateDescriptor(int fd) {
  int truncated;
  do {
    truncated = ftruncate(fd, 0);
  } while (truncated != 0 && errno == EINTR);
  return truncated == 0;
}

// Reads and writes are positional (pread and pwrite, here and in the
// kernel), which leave the offset alone.
int64_t KeepDescriptorOffset(int /*fd*/) { return -1; }
void RestoreDescriptorOffset(int /*fd*/, int64_t /*offset*/) {}

}  // namespace ofsgiu
