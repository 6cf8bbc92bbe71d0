#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cgroup_limits.h"
#include "hostsupport/output.h"
#include "hostsupport/temp_registry.h"
#include "hostsupport/text.h"
#include "platform.h"

namespace sgitool {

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
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return OpenFileKind::kDevice;
  return OpenFileKind::kOther;
}

void SetBinaryMode(FILE* /*file*/) {}

int64_t ReadSome(FILE* file, void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = read(fileno(file), buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

using hostsupport::HaveProcFd;

int DescriptorOf(FILE* file) { return fileno(file); }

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

std::string NameAsCompared(const std::string& utf8) { return utf8; }

namespace {

// The process's control groups and where they are mounted, read once: they
// are the same for the whole run.
struct OwnCgroups {
  std::string mountinfo = ReadSystemFile("/proc/self/mountinfo");
  std::string cgroups = ReadSystemFile("/proc/self/cgroup");
};

// Each limit read when first asked for, and only its own controller's files:
// a conversion that starts no second thread and holds no image reads none
// (about 0.3 ms of a run's start, mostly /proc/self/mountinfo).
CgroupLimits OwnCgroupLimit(CgroupWanted wanted) {
  static const OwnCgroups own;
  return ReadCgroupLimits(own.mountinfo, own.cgroups, "", wanted);
}

unsigned OwnCpuQuota() {
  static const unsigned cpus = OwnCgroupLimit({.cpu = true, .memory = false}).cpus;
  return cpus;
}

uint64_t OwnMemoryLeft() {
  static const uint64_t left = OwnCgroupLimit({.cpu = false, .memory = true}).memoryLeft;
  return left;
}

}  // namespace

unsigned ProcessorCount() {
  unsigned count = 0;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    count = static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  if (count == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  const unsigned quota = OwnCpuQuota();
  return quota != 0 && quota < count ? quota : count;
}

uint64_t MemoryBeforeKill() {
  uint64_t allowance = UINT64_MAX;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) allowance = static_cast<uint64_t>(pages) * pageSize;
  // Under a memory cgroup, three quarters of what its limit leaves: the
  // rest is for rows, streams and the outputs' page cache.
  const uint64_t groupLeft = OwnMemoryLeft();
  if (groupLeft != UINT64_MAX && groupLeft / 4 * 3 < allowance) allowance = groupLeft / 4 * 3;
  return allowance;
}

uint64_t MemoryAllowance() {
  uint64_t allowance = MemoryBeforeKill();
  const long pageSize = sysconf(_SC_PAGESIZE);
  // An address-space or data limit leaves what the process does not use yet.
  unsigned long long size = 0, resident = 0;
  const std::string statm = ReadSystemFile("/proc/self/statm");
  const uint64_t used = sscanf(statm.c_str(), "%llu %llu", &size, &resident) == 2 && pageSize > 0
                            ? static_cast<uint64_t>(size) * pageSize
                            : 0;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    const uint64_t left = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    if (left / 4 * 3 < allowance) allowance = left / 4 * 3;
  }
  return allowance;
}

void FitAllocatorToLimits() {
#if defined(M_ARENA_MAX)
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      mallopt(M_ARENA_MAX, 1);
      return;
    }
  }
#endif
}

unsigned DescriptorRoom(unsigned perJob) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 16;
  // The descriptors open now (the terminal, a few of libc's)
  // and a margin for what the kernel and libraries open of their own.
  const unsigned long long cap = limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
  unsigned open = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (readdir(fds) != nullptr) ++open;  // ".", ".." and its own stand for the margin
    closedir(fds);
  } else {
    for (unsigned long long fd = 0; fd < cap && fd < 1024; ++fd) {
      if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
  }
  const long long room = static_cast<long long>(cap) - open - 8;
  const long long jobs = room / static_cast<long long>(perJob == 0 ? 1 : perJob);
  return jobs < 1 ? 1 : static_cast<unsigned>(jobs > 65536 ? 65536 : jobs);
}

MemoryBlock AllocateBlock(size_t size) {
  MemoryBlock block;
  // Huge pages: a 4096 x 4096 RGBA run-length to verbatim conversion, which
  // holds the image here, takes 0.52 to 0.53 times as long as with calloc's
  // pages.
  block.data = hostsupport::MapHugeBlock(size, 0);
  if (block.data != nullptr) {
    block.size = size;
    block.mapped = true;
    return block;
  }
  block.data = static_cast<uint8_t*>(calloc(size == 0 ? 1 : size, 1));
  if (block.data != nullptr) block.size = size;
  return block;
}

void FreeBlock(MemoryBlock* block) {
  if (block->mapped) {
    hostsupport::UnmapHugeBlock(block->data, block->size, 0);
  } else {
    free(block->data);
  }
  *block = MemoryBlock();
}

namespace {

// The mappings of inputs, where a SIGBUS means the file was cut short while
// read. A fixed table, so that the handler needs no lock and no allocation.
struct Guard {
  std::atomic<int> taken{0};
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> length{0};
  std::atomic<int> lost{0};
};
constexpr int kGuards = 4096;
Guard guards[kGuards];
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "the handler needs lock-free atomics");

// The slot now watching [data, data + size), or -1 when every slot is taken
// (a lost page then ends the process by SIGBUS, as for any other).
int GuardMapping(const uint8_t* data, size_t size) {
  for (int i = 0; i < kGuards; ++i) {
    int expected = 0;
    if (guards[i].taken.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      guards[i].lost.store(0, std::memory_order_relaxed);
      guards[i].length.store(size, std::memory_order_relaxed);
      guards[i].start.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
      return i;
    }
  }
  return -1;
}

// A page of a watched mapping lost to truncation is replaced by a page of
// zeros, the mapping marked lost, and the read goes on; the conversion then
// fails that file alone. Any other SIGBUS ends the process as it would.
extern "C" void OnBusError(int signal, siginfo_t* info, void* /*context*/) {
  const int saved = errno;
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Guard& guard : guards) {
    const uintptr_t start = guard.start.load(std::memory_order_acquire);
    if (start == 0 || address < start ||
        address - start >= guard.length.load(std::memory_order_relaxed)) {
      continue;
    }
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* at = reinterpret_cast<void*>(address & ~(page - 1));
    if (mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      guard.lost.store(1, std::memory_order_release);
      errno = saved;
      return;
    }
    break;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  errno = saved;
  // Returning re-runs the access, which now ends the process by SIGBUS.
}

}  // namespace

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
  mapped->guard = GuardMapping(mapped->data, mapped->size);
  return true;
}

bool MappedFileLost(const MappedFile& mapped) {
  return mapped.guard >= 0 && guards[mapped.guard].lost.load(std::memory_order_acquire) != 0;
}

void UnmapFile(MappedFile* mapped) {
  if (mapped->guard >= 0) {
    guards[mapped->guard].start.store(0, std::memory_order_release);
    guards[mapped->guard].lost.store(0, std::memory_order_relaxed);
    guards[mapped->guard].taken.store(0, std::memory_order_release);
  }
  if (mapped->data != nullptr) munmap(const_cast<uint8_t*>(mapped->data), mapped->size);
  *mapped = MappedFile();
}

namespace {

// A new file's mode under the umask the tool started with, read once at
// start, before any thread (hostsupport::NewFileMode).
std::atomic<mode_t> startMode{0644};
// LimitNewFileMode's limit, for the outputs this thread publishes.
thread_local mode_t newFileModeLimit = 0777;

// The ending signals that were not ignored at start: blocked in every thread,
// and waited for by the signal thread.
sigset_t endingSignals;

// Takes the ending signals. Holding the lock under which temporary files are
// made, it finds every one made so far, removes them, and ends the process
// by the same signal, so that the parent sees what happened.
extern "C" void* SignalThread(void*) {
  for (;;) {
    int signal = 0;
    if (sigwait(&endingSignals, &signal) != 0) continue;
    // Never let go: no file is made from here on.
    hostsupport::TempLock().lock();
    hostsupport::RemoveAllTempsLocked();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // Pending on this thread, delivered as it is unblocked.
    pthread_kill(pthread_self(), signal);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    _exit(128 + signal);  // not reached: the signal's default action ends the process
  }
}

// Set before any thread starts, read only after.
bool stdoutClosedAtStart = false;

// Descriptors 0, 1 and 2 that are closed get the null device, so that the
// tool's own files never take their numbers (a message for stderr would go
// into an output).
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdoutClosedAtStart = true;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace

void InstallSignalCleanup() {
  OpenStandardDescriptors();
  startMode = static_cast<mode_t>(hostsupport::NewFileMode(true));
  sigemptyset(&endingSignals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU, SIGALRM, SIGVTALRM,
                     SIGPROF, SIGUSR1, SIGUSR2}) {
    struct sigaction old {};
    // A signal ignored at start (nohup, a background job) stays ignored.
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&endingSignals, signal);
  }
  pthread_sigmask(SIG_BLOCK, &endingSignals, nullptr);
  // Every thread made from here on inherits the mask; this one waits.
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 64 << 10);
  if (pthread_create(&thread, &attributes, SignalThread, nullptr) != 0) {
    // Without the thread the signals keep their default actions.
    pthread_sigmask(SIG_UNBLOCK, &endingSignals, nullptr);
  }
  pthread_attr_destroy(&attributes);
  struct sigaction bus {};
  bus.sa_sigaction = OnBusError;
  bus.sa_flags = SA_SIGINFO;
  sigemptyset(&bus.sa_mask);
  sigaction(SIGBUS, &bus, nullptr);
  // A write past the file size limit then fails with EFBIG, and the
  // conversion cleans up and says so, instead of dying.
  signal(SIGXFSZ, SIG_IGN);
}

bool StandardOutputClosedAtStart() { return stdoutClosedAtStart; }

void EndBySignal(int signal) {
  if (sigismember(&endingSignals, signal) != 1) return;  // ignored at start
  kill(getpid(), signal);
  // The signal thread ends the process; this thread, which blocks the
  // signal, waits for it.
  for (;;) pause();
}

std::string TempDirectory() {
  const char* directory = getenv("TMPDIR");
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

unsigned NewOutputMode() { return startMode.load() & newFileModeLimit; }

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

unsigned LimitNewFileMode(unsigned mode) {
  const unsigned before = newFileModeLimit;
  newFileModeLimit = static_cast<mode_t>(mode & 0777);
  return before;
}

namespace {

// Takes `fd` into `folder` when it is a folder; closes it otherwise.
bool AdoptFolder(int fd, const std::string& path, Folder* folder) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
    const int saved = S_ISDIR(status.st_mode) ? errno : ENOTDIR;
    close(fd);
    errno = saved;
    return false;
  }
  folder->fd = fd;
  folder->path = path;
  folder->id = std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(status.st_ino));
  folder->mode = static_cast<unsigned>(status.st_mode & 07777);
  return true;
}

// A link met where links are not followed fails as a link, whatever else
// the open would have said of it.
int ReasonAt(int dirFd, const std::string& name, int saved) {
  struct stat status {};
  if (fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
    return ELOOP;
  }
  return saved;
}

// One name in a folder: not empty, not "." or "..", without a separator.
bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool OpenFolder(const std::string& path, Folder* folder) {
  *folder = Folder();
  const int fd = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 && AdoptFolder(fd, path, folder);
}

bool OpenSubfolder(const Folder& parent, const std::string& name, bool followLinks,
                   Folder* folder) {
  *folder = Folder();
  if (!IsEntryName(name)) {
    errno = EINVAL;
    return false;
  }
  const int fd = openat(parent.fd, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    errno = followLinks ? errno : ReasonAt(parent.fd, name, errno);
    return false;
  }
  return AdoptFolder(fd, JoinPath(parent.path, name), folder);
}

bool MakeSubfolder(const Folder& parent, const std::string& name, unsigned mode, Folder* folder) {
  *folder = Folder();
  if (!IsEntryName(name)) {
    errno = EINVAL;
    return false;
  }
  if (mkdirat(parent.fd, name.c_str(), static_cast<mode_t>(mode & 07777)) != 0 && errno != EEXIST) {
    return false;
  }
  return OpenSubfolder(parent, name, false, folder);
}

bool MakeFolders(const std::string& path, Folder* folder) {
  if (OpenFolder(path, folder) || errno != ENOENT) return folder->fd >= 0;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string above = slash == std::string::npos ? "" : trimmed.substr(0, slash + 1);
  if (!IsEntryName(name)) {
    errno = ENOENT;
    return false;
  }
  Folder parent;
  if (!MakeFolders(above, &parent)) return false;
  const bool made = MakeSubfolder(parent, name, 0777, folder);
  const int saved = errno;
  CloseFolder(&parent);
  if (made) folder->path = path;
  errno = saved;
  return made;
}

bool ReadFolder(const Folder& folder, bool followLinks, std::vector<FolderEntry>* entries) {
  entries->clear();
  // A descriptor of its own: the listing's position is not shared.
  const int fd = openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    FolderEntry found;
    found.name = entry->d_name;
    if (found.name == "." || found.name == "..") continue;
    struct stat status {};
    if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if (S_ISLNK(status.st_mode)) {
      found.link = true;
      if (!followLinks || fstatat(fd, entry->d_name, &status, 0) != 0) {
        found.kind = followLinks ? FolderEntry::Kind::kOther : FolderEntry::Kind::kLink;
        entries->push_back(found);
        continue;
      }
    }
    found.kind = S_ISREG(status.st_mode)   ? FolderEntry::Kind::kFile
                 : S_ISDIR(status.st_mode) ? FolderEntry::Kind::kFolder
                                           : FolderEntry::Kind::kOther;
    entries->push_back(found);
  }
  const int saved = errno;
  closedir(listing);
  errno = saved;
  return saved == 0;
}

void CloseFolder(Folder* folder) {
  if (folder->fd >= 0) close(folder->fd);
  *folder = Folder();
}

std::string PathInFolder(const Folder& parent, const std::string& name) {
  if (parent.fd >= 0 && HaveProcFd()) {
    return "/proc/self/fd/" + std::to_string(parent.fd) + "/" + name;
  }
  return JoinPath(parent.path, name);
}

bool OpenFileInFolder(const Folder& parent, const std::string& name, bool followLinks,
                      FolderFile* file) {
  *file = FolderFile();
  if (!IsEntryName(name)) {
    errno = EINVAL;
    return false;
  }
  // Not blocking on a FIFO put in the file's place; a regular file reads the
  // same either way.
  const int fd =
      openat(parent.fd, name.c_str(),
             O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    errno = followLinks ? errno : ReasonAt(parent.fd, name, errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int saved = S_ISREG(status.st_mode) ? errno : EINVAL;
    close(fd);
    errno = saved;
    return false;
  }
  file->fd = fd;
  file->mode = static_cast<unsigned>(status.st_mode & 0777);
  file->path = HaveProcFd() ? "/proc/self/fd/" + std::to_string(fd) : JoinPath(parent.path, name);
  return true;
}

void CloseFolderFile(FolderFile* file) {
  if (file->fd >= 0) close(file->fd);
  *file = FolderFile();
}

}  // namespace sgitool
