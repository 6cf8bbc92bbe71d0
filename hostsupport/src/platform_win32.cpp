/*
 * Converts names between UTF-8 and UTF-16, turns the thread's last error into errno or text,
 * splits and joins paths, and creates files under fresh names. Text stays UTF-8 in std::string and
 * is widened just before a wide system call. An error must be read before another system call
 * replaces it, so the error functions belong right after the call that failed. SuffixSeed starts a
 * seed that the caller owns and NextHexSuffix advances; CreateNewFile then tells a taken name,
 * worth another suffix, from other failures.
 */
#include <cerrno>
#include <cstdio>
#include <vector>

#include "hostsupport/platform.h"
#include "hostsupport/windows.h"

namespace hostsupport {

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  // The first call only measures. The size is passed explicitly, so no terminating zero is counted
  // and zeros inside the text are converted too.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(const wchar_t* wide, size_t count) {
  if (count == 0) return std::string();
  const int size = static_cast<int>(count);
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

NativePath ToNativePath(const std::string& utf8) { return Widen(utf8); }

void SetErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    default:
      errno = EIO;
      break;
  }
}

std::string LastErrorText() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  // The system allocates the text and stores its address in `text`, hence the cast and the
  // LocalFree. Inserts are ignored because no arguments are passed for placeholders such as %1.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text != nullptr ? Narrow(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '\\' || directory.back() == '/') return directory + name;
  return directory + "\\" + name;
}

size_t LastPathSeparator(const std::string& path) { return path.find_last_of("\\/"); }

std::string DirectoryOfPath(const std::string& path) {
  const size_t slash = LastPathSeparator(path);
  if (slash == std::string::npos) return "";
  // The separator stays for a root, because "C:" alone means the current folder of that drive:
  // "C:\a.dll" gives "C:\", and "C:\b\a.dll" gives "C:\b".
  return path.substr(0, slash == 0 || path[slash - 1] == ':' ? slash + 1 : slash);
}

std::string ModuleFilePath(void* module) {
  // The path may exceed MAX_PATH; grow until it fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    if (length == 0) return "";
    // A length equal to the buffer size means the path was cut. Doubling from 260 goes up to
    // 33280, and a path cut even there gives "".
    if (length < buffer.size()) return Narrow(buffer.data(), length);
    if (buffer.size() >= 32768) return "";
    buffer.resize(buffer.size() * 2);
  }
}

unsigned long long SuffixSeed() {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<unsigned long long>(counter.QuadPart) ^
         (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
         (static_cast<unsigned long long>(GetCurrentThreadId()) << 16);
}

std::string NextHexSuffix(unsigned long long* seed) {
  *seed = *seed * 6364136223846793005ULL + 1442695040888963407ULL;
  char suffix[16];
  // The top 24 bits make exactly six digits; the low bits of such a generator repeat after short
  // periods.
  snprintf(suffix, sizeof suffix, "%06llx", (*seed >> 40) & 0xFFFFFF);
  return suffix;
}

int CreateNewFile(const std::string& name) {
  const std::wstring wide = Widen(name);
  // CREATE_NEW fails on a name already taken, so a clash only costs a retry.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return 1;
  }
  const DWORD failure = GetLastError();
  if (failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS) return 0;
  // SetErrnoFromLastError reads the thread's last error, so the saved code is put back for it to
  // map.
  SetLastError(failure);
  SetErrnoFromLastError();
  return -1;
}

// Large pages need a privilege that users seldom hold.
uint8_t* MapHugeBlock(size_t /*size*/, size_t /*headroom*/) { return nullptr; }

// MapHugeBlock hands out no block here, so there is nothing to release.
void UnmapHugeBlock(uint8_t* /*data*/, size_t /*size*/, size_t /*headroom*/) {}

}  // namespace hostsupport
