// What libofsgiu needs from a POSIX system.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"

namespace ofsgiu {

std::string LibraryDirectory() {
  Dl_info info{};
  // Any function of this library tells where the loader found it.
  if (dladdr(reinterpret_cast<void*>(&ofsgiu_version), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  const std::string path = info.dli_fname;
  if (hostsupport::LastPathSeparator(path) == std::string::npos) return ".";
  return hostsupport::DirectoryOfPath(path);
}

std::string Environment(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

void* OpenLibrary(const std::string& path, std::string* error) {
  // RTLD_LOCAL: the module's symbols stay out of the host's namespace.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "cannot load library";
  }
  return library;
}

void* FindExport(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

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

bool TruncateDescriptor(int fd) {
  int truncated;
  do {
    truncated = ftruncate(fd, 0);
  } while (truncated != 0 && errno == EINTR);
  return truncated == 0;
}

// The kernel reads and writes served descriptors with pread and pwrite,
// which leave the offset alone.
int64_t KeepDescriptorOffset(int /*fd*/) { return -1; }
void RestoreDescriptorOffset(int /*fd*/, int64_t /*offset*/) {}

std::string CreateTempFileBeside(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A dot name keeps the half-written file out of casual listings; the stem
  // is shortened so that the name fits wherever the target's fits.
  static const char kMark[] = ".ofsgiu-XXXXXX";
  const size_t added = 1 + (sizeof kMark - 1);
  long nameMax = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  const size_t room =
      static_cast<size_t>(nameMax) > added ? static_cast<size_t>(nameMax) - added : 0;
  base.resize(hostsupport::Utf8CutLength(base, room));
  // The file lives in a folder of its own (mode 0700) beside the target:
  // the module opens it by name, and no other user who may write the
  // target's folder can put anything else under that name.
  std::string folder = directory + "." + base + kMark;
  if (mkdtemp(folder.data()) == nullptr) return "";
  const std::string name = folder + "/image";
  // A replaced file keeps its permissions, so that a private file stays
  // private; a new one is made as any new file, the umask deciding.
  struct stat existing {};
  const bool replacing = stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
  if (fd < 0 || (replacing && fchmod(fd, existing.st_mode & 0777) != 0)) {
    const int saved = errno;
    if (fd >= 0) close(fd);
    unlink(name.c_str());
    rmdir(folder.c_str());
    errno = saved;
    return "";
  }
  close(fd);
  return name;
}

namespace {
// The private folder CreateTempFileBeside made for `temp`.
std::string FolderOf(const std::string& temp) { return temp.substr(0, temp.rfind('/')); }
}  // namespace

bool ReplaceFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return false;
  rmdir(FolderOf(from).c_str());
  return true;
}

void RemoveFile(const std::string& path) {
  unlink(path.c_str());
  rmdir(FolderOf(path).c_str());
}

}  // namespace ofsgiu
