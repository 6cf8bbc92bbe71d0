// What libofsgiu needs from Windows: UTF-8 names as UTF-16, the module
// loaded beside this DLL, temporary files and their move over the target.
#include <io.h>
#include <sys/stat.h>

#include "hostsupport/windows.h"
// windows.h maps ReplaceFile to ReplaceFileW; ours is the library's own.
#undef ReplaceFile

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"

namespace ofsgiu {

using hostsupport::SetErrnoFromLastError;
using hostsupport::Widen;

std::string LibraryDirectory() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ofsgiu_version), &self)) {
    return "";
  }
  return hostsupport::DirectoryOfPath(hostsupport::ModuleFilePath(self));
}

std::string Environment(const char* name) {
  const std::wstring wide = Widen(name);
  const DWORD length = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (length == 0) return "";
  std::vector<wchar_t> value(length);
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), length);
  return got == 0 || got >= length ? "" : hostsupport::Narrow(value.data(), got);
}

void* OpenLibrary(const std::string& path, std::string* error) {
  // The altered search order looks for the module's own imports (Ockrnu.dll)
  // in the module's folder first.
  const std::wstring name = Widen(path);
  HMODULE module = LoadLibraryExW(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) *error = hostsupport::LastErrorText();
  return module;
}

void* FindExport(void* library, const char* name) {
  const FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
  void* pointer = nullptr;
  static_assert(sizeof pointer == sizeof address);
  std::memcpy(&pointer, &address, sizeof pointer);
  return pointer;
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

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

bool TruncateDescriptor(int fd) {
  const errno_t error = _chsize_s(fd, 0);
  if (error != 0) errno = error;
  return error == 0;
}

int64_t KeepDescriptorOffset(int fd) { return _lseeki64(fd, 0, SEEK_CUR); }

void RestoreDescriptorOffset(int fd, int64_t offset) {
  if (offset >= 0) _lseeki64(fd, offset, SEEK_SET);
}

std::string CreateTempFileBeside(const std::string& target) {
  const size_t slash = hostsupport::LastPathSeparator(target);
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A component holds 255 UTF-16 units, never more than its UTF-8 bytes.
  constexpr size_t kNameMax = 255, kAdded = 1 + 8 + 6;
  base.resize(hostsupport::Utf8CutLength(base, kNameMax - kAdded));
  unsigned long long seed = hostsupport::SuffixSeed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        directory + "." + base + ".ofsgiu-" + hostsupport::NextHexSuffix(&seed);
    const int made = hostsupport::CreateNewFile(name);
    if (made > 0) return name;
    if (made < 0) return "";
  }
  errno = EEXIST;
  return "";
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  const std::wstring source = Widen(from);
  const std::wstring destination = Widen(to);
  if (MoveFileExW(source.c_str(), destination.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  SetErrnoFromLastError();
  return false;
}

void RemoveFile(const std::string& path) {
  const std::wstring wide = Widen(path);
  DeleteFileW(wide.c_str());
}

}  // namespace ofsgiu
