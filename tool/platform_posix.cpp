#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform.h"
#include "temp_registry.h"

namespace sgitool {

NativePath ToNativePath(const std::string& utf8) { return utf8; }

FILE* OpenFile(const std::string& utf8, const char* mode) { return fopen(utf8.c_str(), mode); }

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

OpenFileKind KindOfOpenFile(FILE* file) {
  struct stat status {};
  if (fstat(fileno(file), &status) != 0) return OpenFileKind::kOther;
  if (S_ISREG(status.st_mode)) return OpenFileKind::kRegular;
  if (S_ISDIR(status.st_mode)) return OpenFileKind::kDirectory;
  return OpenFileKind::kOther;
}

void SetBinaryMode(FILE* /*file*/) {}

int64_t ReadSome(FILE* file, void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = read(fileno(file), buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

bool IsDirectoryPath(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool FileIdentity(const std::string& path, std::string* id) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  *id = std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
        std::to_string(static_cast<unsigned long long>(status.st_ino));
  return true;
}

unsigned ProcessorCount() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

MemoryBlock AllocateBlock(size_t size) {
  MemoryBlock block;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Huge pages: a 4096 x 4096 RGBA run-length to verbatim conversion, which
  // holds the image here, takes 0.50 to 0.53 times as long as with calloc's
  // pages.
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

bool MapFileReadOnly(FILE* file, uint64_t size, MappedFile* mapped) {
  *mapped = MappedFile();
  if (size == 0 || static_cast<size_t>(size) != size) {
    errno = size == 0 ? EINVAL : EOVERFLOW;
    return false;
  }
  void* data = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fileno(file), 0);
  if (data == MAP_FAILED) return false;
  mapped->data = static_cast<const uint8_t*>(data);
  mapped->size = static_cast<size_t>(size);
  return true;
}

void UnmapFile(MappedFile* mapped) {
  if (mapped->data != nullptr) munmap(const_cast<uint8_t*>(mapped->data), mapped->size);
  *mapped = MappedFile();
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
  size_t slash = LastPathSeparator(path);
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

size_t LastPathSeparator(const std::string& path) { return path.rfind('/'); }

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

namespace {

// The process's umask, read once at start: umask() can only be read by
// setting it, which other threads must not see.
std::atomic<mode_t> startUmask{022};

void UnlinkForHandler(const char* path) { unlink(path); }

// Removes the temporary files, then ends the process by the same signal, so
// that the parent sees what happened. Only async-signal-safe calls.
extern "C" void OnEndingSignal(int signal) {
  const int saved = errno;
  if (signal == SIGBUS) {
    // The one cause in the tool: a page of a mapped input lost to truncation.
    static const char kMessage[] = "sgitool: the input changed size while it was read\n";
    ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
  }
  RemoveRegisteredTemps(UnlinkForHandler);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  errno = saved;
  // Blocked while the handler runs, so delivered as it returns.
  raise(signal);
}

// Six letters and digits, different for every call in the process and
// unlikely to repeat across processes.
std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
               (static_cast<uint64_t>(now.tv_sec) << 20) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // splitmix64's finaliser spreads every input bit over the output.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i, x /= 62) out += kLetters[x % 62];
  return out;
}

}  // namespace

void InstallSignalCleanup() {
  const mode_t mask = umask(0);
  umask(mask);
  startUmask = mask;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGBUS}) {
    struct sigaction old {};
    // A signal ignored at start (nohup, a background job) stays ignored.
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int other : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGBUS}) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, nullptr);
  }
  // A write past the file size limit then fails with EFBIG, and the
  // conversion cleans up and says so, instead of dying.
  signal(SIGXFSZ, SIG_IGN);
}

std::string TempDirectory() {
  const char* directory = getenv("TMPDIR");
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

std::string CreateTempFileBeside(const std::string& target) {
  const size_t slash = LastPathSeparator(target);
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A dot name keeps the half-written file out of casual listings. The
  // stem is shortened so that the name fits wherever OUT's name fits.
  static const char kMark[] = ".sgitool-";
  const size_t added = 1 + (sizeof kMark - 1) + 6;
  long nameMax = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  if (base.size() + added > static_cast<size_t>(nameMax)) {
    size_t keep = static_cast<size_t>(nameMax) > added ? static_cast<size_t>(nameMax) - added : 0;
    // Not inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    base.resize(keep);
  }
  // A replaced OUT keeps its permissions, so that a private file stays
  // private; a new one gets those of any new file.
  struct stat existing {};
  const mode_t mode = stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                          ? (existing.st_mode & 0777)
                          : (0666 & ~startUmask.load());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = directory + "." + base + kMark + RandomSuffix();
    // Recorded before it exists, so that a signal at any moment finds it.
    if (!RegisterTemp(name)) {
      errno = EMFILE;
      return "";
    }
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int saved = errno;
      UnregisterTemp(name);
      if (saved == EEXIST) continue;
      errno = saved;
      return "";
    }
    if (mode != 0600 && fchmod(fd, mode) != 0) {
      const int saved = errno;
      close(fd);
      RemoveFile(name);
      errno = saved;
      return "";
    }
    close(fd);
    return name;
  }
  errno = EEXIST;
  return "";
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return false;
  UnregisterTemp(from);
  return true;
}

bool MoveFileNoReplace(const std::string& from, const std::string& to) {
#if defined(RENAME_NOREPLACE)
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    UnregisterTemp(from);
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // Where the filesystem cannot rename without replacing, a hard link
  // fails the same way on an existing name.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  RemoveFile(from);
  return true;
}

void RemoveFile(const std::string& path) {
  unlink(path.c_str());
  UnregisterTemp(path);
}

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
