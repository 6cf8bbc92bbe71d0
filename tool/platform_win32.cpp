#include <fcntl.h>
#include <io.h>

#include "hostsupport/windows.h"
// windows.h maps ReplaceFile to ReplaceFileW; ours is the tool's own.
#undef ReplaceFile

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hostsupport/temp_registry.h"
#include "hostsupport/text.h"
#include "platform.h"

namespace sgitool {

using hostsupport::Narrow;
using hostsupport::SetErrnoFromLastError;
using hostsupport::Widen;

FILE* OpenFile(const std::string& utf8, const char* mode) {
  const std::wstring name = Widen(utf8);
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return _wfopen(name.c_str(), wideMode.c_str());
}

bool TellFile(FILE* file, uint64_t* offset) {
  const __int64 position = _ftelli64(file);
  if (position < 0) return false;
  *offset = static_cast<uint64_t>(position);
  return true;
}

namespace {

HANDLE HandleOf(FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

}  // namespace

bool RegularFileSize(FILE* file, uint64_t* size) {
  const HANDLE handle = HandleOf(file);
  LARGE_INTEGER length{};
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileSizeEx(handle, &length) || length.QuadPart < 0) {
    return false;
  }
  *size = static_cast<uint64_t>(length.QuadPart);
  return true;
}

OpenFileKind KindOfOpenFile(FILE* file) {
  const HANDLE handle = HandleOf(file);
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE) return OpenFileKind::kOther;
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_CHAR) return OpenFileKind::kDevice;
  if (type != FILE_TYPE_DISK) return OpenFileKind::kOther;
  if (GetFileInformationByHandle(handle, &information) &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return OpenFileKind::kDirectory;
  }
  return OpenFileKind::kRegular;
}

void SetBinaryMode(FILE* file) { _setmode(_fileno(file), _O_BINARY); }

bool FileIdentity(const std::string& path, std::string* id) {
  const std::wstring wide = Widen(path);
  // FILE_FLAG_BACKUP_SEMANTICS opens folders too.
  HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool ok = GetFileInformationByHandle(file, &information) != 0;
  CloseHandle(file);
  if (!ok) return false;
  *id = std::to_string(information.dwVolumeSerialNumber) + ":" +
        std::to_string((static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
                       information.nFileIndexLow);
  return true;
}

unsigned ProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

int64_t ReadSome(FILE* file, void* buffer, size_t size) {
  const unsigned count = size > 0x40000000 ? 0x40000000u : static_cast<unsigned>(size);
  return _read(_fileno(file), buffer, count);
}

bool FileExists(const std::string& path) {
  const std::wstring wide = Widen(path);
  return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectoryPath(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Reads `size` bytes at `offset` from the file's start, past the stream's
// buffer, retrying after short reads until the end of the file. Returns the
// bytes read, fewer than `size` only at the end, or -1 with errno set.
static int64_t ReadFileAt(FILE* file, uint64_t offset, void* buffer, size_t size) {
  const HANDLE handle = HandleOf(file);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    // On a handle opened for synchronous access, the offset in OVERLAPPED
    // makes this a read at that place.
    const uint64_t at = offset + done;
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    const size_t left = size - done;
    const DWORD chunk = left > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(handle, out + done, chunk, &got, &place)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      SetErrnoFromLastError();
      return -1;
    }
    if (got == 0) break;  // the end of the file
    done += got;
  }
  return static_cast<int64_t>(done);
}

// Large pages need a privilege that users seldom hold; the C runtime's
// calloc serves every size.
MemoryBlock AllocateBlock(size_t size) {
  MemoryBlock block;
  block.data = static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  if (block.data != nullptr) block.size = size;
  return block;
}

void FreeBlock(MemoryBlock* block) {
  std::free(block->data);
  *block = MemoryBlock();
}

// Read rather than mapped: a view of a file that another process cuts short
// raises an exception the tool would have to catch around every row.
bool MapFileReadOnly(FILE* file, uint64_t size, MappedFile* mapped) {
  *mapped = MappedFile();
  if (size == 0 || static_cast<size_t>(size) != size) {
    errno = size == 0 ? EINVAL : EOVERFLOW;
    return false;
  }
  MemoryBlock block = AllocateBlock(static_cast<size_t>(size));
  if (block.data == nullptr) {
    errno = ENOMEM;
    return false;
  }
  const int64_t got = ReadFileAt(file, 0, block.data, block.size);
  if (got < 0 || static_cast<uint64_t>(got) != size) {
    const int saved = got < 0 ? errno : EIO;
    FreeBlock(&block);
    errno = saved;
    return false;
  }
  mapped->copy = block;
  mapped->data = block.data;
  mapped->size = block.size;
  return true;
}

void UnmapFile(MappedFile* mapped) {
  FreeBlock(&mapped->copy);
  *mapped = MappedFile();
}

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(Narrow(argv[i], wcslen(argv[i])));
  return arguments;
}

namespace {

// Runs on a thread of its own that the system starts, not in a signal
// context. Holding the lock under which temporary files are made, it removes
// them; returning FALSE then lets the default handler end the process.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    hostsupport::TempLock().lock();  // never let go: the process ends
    hostsupport::RemoveAllTempsLocked();
  }
  return FALSE;
}

}  // namespace

void FitAllocatorToLimits() {}

void InstallSignalCleanup() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

// No handle (-1), or none for a process without a console (-2).
bool StandardOutputClosedAtStart() { return _get_osfhandle(1) < 0; }

void EndBySignal(int /*signal*/) {
  // Windows has no signal to end by; the cleanup and a failure status stand
  // for it.
  {
    hostsupport::TempLock().lock();
    hostsupport::RemoveAllTempsLocked();
  }
  ExitProcess(3);
}

std::string TempDirectory() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return ".";
  return Narrow(buffer, length);
}

unsigned NewOutputMode() { return 0666; }

bool MappedFileLost(const MappedFile& /*mapped*/) { return false; }

int DescriptorOf(FILE* file) { return _fileno(file); }

std::string NameAsCompared(const std::string& utf8) {
  std::wstring wide = Widen(utf8);
  // The system's upper case, as NTFS and FAT compare names.
  if (!wide.empty()) CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return Narrow(wide.data(), wide.size());
}

uint64_t MemoryBeforeKill() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : UINT64_MAX;
}

// Windows kills no process for memory: a commit past its limit fails.
uint64_t MemoryAllowance() { return MemoryBeforeKill(); }

// Handles are not limited as descriptors are; the C runtime's table is.
unsigned DescriptorRoom(unsigned perJob) {
  return static_cast<unsigned>(_getmaxstdio() / static_cast<int>(perJob == 0 ? 1 : perJob));
}

bool StderrIsTerminal() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return false;
  }
  // The bar erases itself with an escape sequence; a console that cannot
  // take it gets no bar rather than stray characters.
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

long long NowMilliseconds() { return static_cast<long long>(GetTickCount64()); }

// The walk by path: Windows has no openat; links (reparse points) are told
// by their own status, and folders by the identity of what a path opens.
namespace {

std::filesystem::path WidePath(const std::string& utf8) { return Widen(utf8); }

bool IsLinkPath(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(WidePath(path), error));
}

bool AdoptFolderPath(const std::string& path, Folder* folder) {
  if (!IsDirectoryPath(path)) {
    errno = FileExists(path) ? ENOTDIR : ENOENT;
    return false;
  }
  folder->path = path;
  if (!FileIdentity(path, &folder->id)) folder->id = "name " + NameAsCompared(path);
  return true;
}

bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos;
}

// The path of entry `name` of `parent`, refused (errno set) for a name that
// is not an entry's, or for a link unless links are followed.
bool EntryPath(const Folder& parent, const std::string& name, bool followLinks, std::string* path) {
  if (!IsEntryName(name)) {
    errno = EINVAL;
    return false;
  }
  *path = JoinPath(parent.path, name);
  if (!followLinks && IsLinkPath(*path)) {
    errno = ELOOP;
    return false;
  }
  return true;
}

}  // namespace

bool OpenFolder(const std::string& path, Folder* folder) {
  *folder = Folder();
  return AdoptFolderPath(path.empty() ? "." : path, folder);
}

bool OpenSubfolder(const Folder& parent, const std::string& name, bool followLinks,
                   Folder* folder) {
  *folder = Folder();
  std::string path;
  return EntryPath(parent, name, followLinks, &path) && AdoptFolderPath(path, folder);
}

bool MakeFolders(const std::string& path, Folder* folder) {
  *folder = Folder();
  std::error_code error;
  std::filesystem::create_directories(WidePath(path), error);
  if (error) {
    errno = error.value() == 0 ? EIO : ENOENT;
    if (!IsDirectoryPath(path)) return false;
  }
  return OpenFolder(path, folder);
}

bool MakeSubfolder(const Folder& parent, const std::string& name, unsigned /*mode*/,
                   Folder* folder) {
  *folder = Folder();
  if (!IsEntryName(name)) {
    errno = EINVAL;
    return false;
  }
  const std::wstring wide = Widen(JoinPath(parent.path, name));
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    SetErrnoFromLastError();
    return false;
  }
  return OpenSubfolder(parent, name, false, folder);
}

bool ReadFolder(const Folder& folder, bool followLinks, std::vector<FolderEntry>* entries) {
  entries->clear();
  std::error_code error;
  std::filesystem::directory_iterator it(WidePath(folder.path.empty() ? "." : folder.path), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    FolderEntry found;
    const std::wstring wide = it->path().filename().wstring();
    found.name = Narrow(wide.c_str(), wide.size());
    std::error_code ignored;
    std::filesystem::file_status status = it->symlink_status(ignored);
    if (std::filesystem::is_symlink(status)) {
      found.link = true;
      if (!followLinks) {
        found.kind = FolderEntry::Kind::kLink;
        entries->push_back(found);
        continue;
      }
      status = it->status(ignored);
    }
    found.kind = std::filesystem::is_regular_file(status) ? FolderEntry::Kind::kFile
                 : std::filesystem::is_directory(status)  ? FolderEntry::Kind::kFolder
                                                          : FolderEntry::Kind::kOther;
    entries->push_back(found);
  }
  if (error) {
    errno = error.value() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return false;
  }
  return true;
}

void CloseFolder(Folder* folder) { *folder = Folder(); }

std::string PathInFolder(const Folder& parent, const std::string& name) {
  return JoinPath(parent.path, name);
}

bool OpenFileInFolder(const Folder& parent, const std::string& name, bool followLinks,
                      FolderFile* file) {
  *file = FolderFile();
  std::string path;
  if (!EntryPath(parent, name, followLinks, &path)) return false;
  std::error_code error;
  if (!std::filesystem::is_regular_file(WidePath(path), error)) {
    errno = FileExists(path) ? EINVAL : ENOENT;
    return false;
  }
  file->path = path;
  return true;
}

void CloseFolderFile(FolderFile* file) { *file = FolderFile(); }

// Windows files carry no permission bits to pass on.
unsigned LimitNewFileMode(unsigned /*mode*/) { return 0777; }

}  // namespace sgitool
