// What libofsgiu needs from Windows: UTF-8 names as UTF-16, files opened by
// name.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec_io.h"
#include "hostsupport/windows.h"
#include "internal.h"

namespace ofsgiu {

using hostsupport::SetErrnoFromLastError;
using hostsupport::Widen;

PathKind KindOfPath(const std::string& path, uint64_t* size, int* error) {
  const std::wstring wide = Widen(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    SetErrnoFromLastError();
    *error = errno;
    return PathKind::kMissing;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kDirectory;
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return PathKind::kRegular;
}

PathKind KindOfDescriptor(int fd, uint64_t* size, int* error) {
  struct _stat64 status {};
  if (_fstat64(fd, &status) != 0) {
    *error = errno;
    return PathKind::kMissing;
  }
  if ((status.st_mode & _S_IFMT) == _S_IFDIR) return PathKind::kDirectory;
  if ((status.st_mode & _S_IFMT) != _S_IFREG) return PathKind::kOther;
  *size = static_cast<uint64_t>(status.st_size);
  return PathKind::kRegular;
}

// The runtime keeps no access mode; the kernel asks the system when the
// module opens the file, and refuses a write there.
bool DescriptorWritable(int /*fd*/) { return true; }

bool DescriptorReadable(int /*fd*/) { return true; }

int OpenForReading(const std::string& path) {
  const std::wstring wide = Widen(path);
  return _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int OpenForWriting(const std::string& path) {
  const std::wstring wide = Widen(path);
  return _wopen(wide.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

void CloseDescriptor(int fd) { _close(fd); }

// Positional transfers on the system's handle behind the descriptor: the
// offset given in an OVERLAPPED record, so that calls on one descriptor may
// run on many threads at once (they move the file pointer, which the caller
// puts back: KeepDescriptorOffset).
namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

int64_t ReadAtOffset(int fd, uint64_t offset, void* out, size_t count) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  const DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
  OVERLAPPED at = At(offset);
  DWORD got = 0;
  if (!ReadFile(handle, out, chunk, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    SetErrnoFromLastError();
    return -1;
  }
  return got;
}

int64_t WriteAtOffset(int fd, uint64_t offset, const void* data, size_t count) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  const DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
  OVERLAPPED at = At(offset);
  DWORD put = 0;
  if (!WriteFile(handle, data, chunk, &put, &at)) {
    SetErrnoFromLastError();
    return -1;
  }
  return put;
}

bool TruncateDescriptorTo(int fd, uint64_t size) {
  const errno_t error = _chsize_s(fd, static_cast<__int64>(size));
  if (error != 0) errno = error;
  return error == 0;
}

bool TruncateDescriptor(int fd) {
  const errno_t error = _chsize_s(fd, 0);
  if (error != 0) errno = error;
  return error == 0;
}

int64_t KeepDescriptorOffset(int fd) { return _lseeki64(fd, 0, SEEK_CUR); }

void RestoreDescriptorOffset(int fd, int64_t offset) {
  if (offset >= 0) _lseeki64(fd, offset, SEEK_SET);
}

}  // namespace ofsgiu
