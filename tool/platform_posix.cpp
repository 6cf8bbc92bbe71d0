#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform.h"

namespace sgitool {

NativePath ToNativePath(const std::string& utf8) { return utf8; }

FILE* OpenFile(const std::string& utf8, const char* mode) { return fopen(utf8.c_str(), mode); }

bool SeekFile(FILE* file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool TellFile(FILE* file, uint64_t* offset) {
  const off_t position = ftello(file);
  if (position < 0) return false;
  *offset = static_cast<uint64_t>(position);
  return true;
}

bool RegularFileSize(FILE* file, uint64_t* size) {
  struct stat status {};
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

int64_t ReadFileAt(FILE* file, uint64_t offset, void* buffer, size_t size) {
  const int fd = fileno(file);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    const uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      errno = EOVERFLOW;
      return -1;
    }
    const ssize_t got = pread(fd, out + done, size - done, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;  // the end of the file
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

MemoryBlock AllocateBlock(size_t size) {
  MemoryBlock block;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size >= kHugePage && size <= std::numeric_limits<size_t>::max() - 2 * kHugePage) {
    // Map a huge page more than needed, then give back the ends so that the
    // block starts on a huge page boundary.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = (size + page - 1) / page * page;
    const size_t span = length + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      const uintptr_t first = reinterpret_cast<uintptr_t>(raw);
      const uintptr_t start = (first + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
      const size_t head = static_cast<size_t>(start - first);
      if (head > 0) munmap(raw, head);
      if (span - head > length) {
        munmap(reinterpret_cast<void*>(start + length), span - head - length);
      }
      // Without transparent huge pages this fails and the block keeps small
      // pages, which is fine.
      madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
      block.data = reinterpret_cast<uint8_t*>(start);
      block.size = size;
      block.mapped = true;
      return block;
    }
  }
#endif
  block.data = static_cast<uint8_t*>(calloc(size == 0 ? 1 : size, 1));
  if (block.data != nullptr) block.size = size;
  return block;
}

void FreeBlock(MemoryBlock* block) {
  if (block->mapped) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    munmap(block->data, (block->size + page - 1) / page * page);
  } else {
    free(block->data);
  }
  *block = MemoryBlock();
}

Library OpenLibrary(const std::string& path, std::string* error) {
  Library library;
  // RTLD_LOCAL: the module's symbols stay out of the tool's namespace.
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "cannot load library";
  }
  return library;
}

void* FindExport(const Library& library, const char* name) {
  if (library.handle == nullptr) return nullptr;
  return dlsym(library.handle, name);
}

void CloseLibrary(Library* library) {
  if (library->handle != nullptr) dlclose(library->handle);
  library->handle = nullptr;
}

std::string ExecutableDirectory() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return "";
  std::string path(buffer.data(), static_cast<size_t>(length));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string CreateTempFileBeside(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A dot name keeps the half-written file out of casual listings.
  std::string pattern = directory + "." + base + ".sgitool-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return "";
  // mkstemp makes the file private; give it the mode a new file would get.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    int saved = errno;
    close(fd);
    unlink(name.data());
    errno = saved;
    return "";
  }
  close(fd);
  return std::string(name.data());
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int StderrColumns() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

long long NowMilliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace sgitool
