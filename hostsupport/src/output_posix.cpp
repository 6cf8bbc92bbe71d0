// Outputs on POSIX (output.h): an unnamed file linked in at the end, or a
// dot file of its own beside the target, each used through descriptors.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostsupport/output.h"
#include "hostsupport/platform.h"
#include "hostsupport/temp_registry.h"
#include "hostsupport/text.h"

namespace hostsupport {

namespace {

// An unnamed file in `output->dirFd` where the system has them: no name
// exists to swap or to leave behind until it is published. One to be
// linked in needs its descriptor's own name.
bool MakeUnnamed(Output* output, bool linked) {
#if defined(O_TMPFILE)
  if (linked && !HaveProcFd()) return false;
  output->fd = openat(output->dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (output->fd < 0) return false;
  output->path = "/proc/self/fd/" + std::to_string(output->fd);
  output->unnamed = true;
  return true;
#else
  (void)output;
  (void)linked;
  return false;
#endif
}

#if !defined(__EMSCRIPTEN__)
// What a watcher needs, all of it ready before the fork: after it the
// child of a multi-threaded host may only make system calls.
struct WatchJob {
  int socketFd;  // the watcher's end
  int dirFd;
  unsigned maxFd;  // where close_range is missing
};

// The reply to a name the watcher was asked to make: 0 or its errno, and
// the new file's descriptor alongside.
struct Made {
  int error;
};

// Sends `made`, with `fd` alongside where it is one.
void SendMade(int socketFd, int error, int fd) {
  Made made{error};
  iovec part{&made, sizeof made};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  while (sendmsg(socketFd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The watcher: in a process group of its own (a terminal's Ctrl-C ends the
// writer, not it), deaf to signals a host's handlers would take, holding
// nothing of the host's but its socket and the folder (FUSE keeps the name
// of a removed file that is still open). It makes the file itself, from
// the names the writer sends, and hands it over: so no moment exists when
// the file is there and unwatched. An empty message then means the name
// is no longer ours (published, removed, taken by another); the end of the
// socket without one, that the writer died with the file unfinished: the
// name is removed if it is still that very file.
[[noreturn]] void Watch(const WatchJob& job) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  setpgid(0, 0);
  const int socketFd = fcntl(job.socketFd, F_DUPFD, 3);
  const int dirFd = fcntl(job.dirFd, F_DUPFD, 3);
  if (socketFd < 0 || dirFd < 0 || dup2(socketFd, 0) != 0 || dup2(dirFd, 1) != 1) _exit(1);
#if defined(__linux__)
  const bool closed = close_range(2, ~0u, 0) == 0;
#else
  const bool closed = false;  // no close_range: one by one
#endif
  if (!closed) {
    for (unsigned fd = 2; fd < job.maxFd; ++fd) close(static_cast<int>(fd));
  }
  char name[NAME_MAX + 1];
  struct stat made {};
  bool have = false;
  for (;;) {
    const ssize_t got = recv(0, name, NAME_MAX, MSG_TRUNC);  // the whole length, even if cut
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (have || name[0] == '\0') _exit(0);
    if (got > NAME_MAX) {
      SendMade(0, ENAMETOOLONG, -1);
      continue;
    }
    name[got] = '\0';
    const int fd = openat(1, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && fstat(fd, &made) != 0) {
      const int error = errno;
      close(fd);
      unlinkat(1, name, 0);
      SendMade(0, error, -1);
      continue;
    }
    SendMade(0, fd < 0 ? errno : 0, fd);
    if (fd >= 0) {
      close(fd);
      have = true;
    }
  }
  struct stat named {};
  if (have && fstatat(1, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == made.st_dev &&
      named.st_ino == made.st_ino) {
    unlinkat(1, name, 0);
  }
  _exit(0);
}

// Starts the watcher of a named output in `output->dirFd`. Without one (no
// process to be had) the file is made here, as safe as before but for a
// SIGKILL. Its cost, on a bindfs mount, one 64 x 64 RGB write by a small
// process, side by side with the library before it and an identical copy
// as the control: 1.24 ms without, 1.63 ms with (1.31 times; control
// 1.00). A host with a large address space pays more for the fork.
void StartWatcher(Output* output) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  struct rlimit limit {};
  unsigned maxFd = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 65536) {
    maxFd = static_cast<unsigned>(limit.rlim_cur);
  }
  const WatchJob job{ends[1], output->dirFd, maxFd};
  const pid_t child = fork();
  if (child == 0) Watch(job);
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return;
  }
  output->watcher = child;
  output->watchFd = ends[0];
}

// Tells the watcher that the name is no longer ours to remove, and reaps it
// where no handler of the host's did first.
void StopWatcher(Output* output) {
  if (output->watchFd < 0) return;
  const char none = '\0';
  while (send(output->watchFd, &none, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  close(output->watchFd);
  while (waitpid(output->watcher, nullptr, 0) < 0 && errno == EINTR) {
  }
  output->watchFd = -1;
  output->watcher = -1;
}

// Has the watcher make `name`: its descriptor, or -1 with errno set (EIO
// where the watcher is gone).
int MakeByWatcher(int socketFd, const std::string& name) {
  ssize_t sent;
  while ((sent = send(socketFd, name.data(), name.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  Made made{EIO};
  iovec part{&made, sizeof made};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = -1;
  if (sent == static_cast<ssize_t>(name.size())) {
    while ((got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
  }
  int fd = -1;
  for (cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
  }
  if (got != static_cast<ssize_t>(sizeof made)) made.error = EIO;
  if (made.error == 0 && fd >= 0) return fd;
  if (fd >= 0) close(fd);
  errno = made.error != 0 ? made.error : EIO;
  return -1;
}

#else
// WebAssembly has no processes to watch with: the file is made here.
void StartWatcher(Output* /*output*/) {}
void StopWatcher(Output* /*output*/) {}
int MakeByWatcher(int /*socketFd*/, const std::string& /*name*/) {
  errno = ENOSYS;
  return -1;
}
#endif

// Makes the new file `stem` + suffix inside `output->dirFd` (mode 0600),
// recording it before the lock goes: through the watcher where there is
// one. O_EXCL and O_NOFOLLOW: a name someone else made first, or a link
// planted there, is never taken for it.
bool MakeNamed(const std::string& stem, Output* output) {
  StartWatcher(output);
  const std::lock_guard<std::mutex> held(TempLock());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = stem + RandomSuffix();
    if (output->watchFd >= 0) {
      output->fd = MakeByWatcher(output->watchFd, name);
    } else {
      output->fd = openat(output->dirFd, name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (output->fd < 0) {
      if (errno == EEXIST) continue;
      const int saved = errno;
      StopWatcher(output);
      errno = saved;
      return false;
    }
    output->name = name;
    output->recordId = RecordTempLocked(output->dirFd, name);
    return true;
  }
  StopWatcher(output);
  errno = EEXIST;
  return false;
}

// Makes the named file, or closes the folder and fails with errno kept.
bool MakeNamedOrFail(const std::string& stem, Output* output) {
  if (MakeNamed(stem, output)) return true;
  const int saved = errno;
  close(output->dirFd);
  *output = Output();
  errno = saved;
  return false;
}

}  // namespace

bool CreateOutput(const std::string& target, const char* mark, Output* output) {
  *output = Output();
  const size_t slash = LastPathSeparator(target);
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) {
    errno = EISDIR;
    return false;
  }
  output->dirFd =
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (output->dirFd < 0) return false;
  output->target = base;
  // A dot name keeps the half-written file out of casual listings. The
  // stem is shortened so that the name fits wherever the target's fits.
  const size_t added = 1 + strlen(mark) + 6;
  long nameMax = fpathconf(output->dirFd, _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  const size_t room =
      static_cast<size_t>(nameMax) > added ? static_cast<size_t>(nameMax) - added : 0;
  // Built in a buffer of its own: GCC 12 warns wrongly (-Wrestrict) of
  // the shorter ways.
  std::string stem(1, '.');
  stem.append(base.data(), Utf8CutLength(base, room));
  stem.append(mark);
  if (MakeUnnamed(output, true)) {
    output->name = stem;  // the stem of its name at publication
    return true;
  }
  return MakeNamedOrFail(stem, output);
}

bool CreatePrivateOutput(const std::string& directory, const char* stem, Output* output) {
  *output = Output();
  output->dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (output->dirFd < 0) return false;
  return MakeUnnamed(output, false) || MakeNamedOrFail(stem, output);
}

int OutputDescriptor(Output* output) {
  if (output->fd < 0) errno = EBADF;
  return output->fd;
}

FILE* OutputStream(const Output& output, const char* mode) {
  const int fd = dup(output.fd);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (fseeko(file, 0, SEEK_SET) != 0) {
    const int saved = errno;
    fclose(file);
    errno = saved;
    return nullptr;
  }
  return file;
}

namespace {

// Whether the file `dirFd`/`name` is the open file `fd`: another process
// that swapped the name in between would otherwise have its file taken for
// the output.
bool NameIsFile(int dirFd, const std::string& name, int fd) {
  struct stat named {
  }, own{};
  return fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &own) == 0 &&
         named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

// Whether the target is the file written; EBUSY if another process changed
// the name meanwhile.
bool Ours(const Output* output) {
  if (NameIsFile(output->dirFd, output->target, output->fd)) return true;
  errno = EBUSY;
  return false;
}

// The two steps that give an unnamed file the target's name: linked in
// under a new name beside it, then moved over it. What the steps found.
struct LinkAndMove {
  const char* self;  // /proc/self/fd/N
  int dirFd;
  const char* name;
  const char* target;
  bool linked = false;
  bool moved = false;
  int error = 0;
};

// The two steps in a child, which takes a process group of its own before
// the first, so that a SIGKILL of the caller's group does not reach it
// either, and leaves no name of its making if the move fails. Only system
// calls, as a vfork child may make, and writes to nothing but errno. The
// exit status says what happened: 0 moved, 1 to 127 the link's errno, 128
// and up the move's.
[[noreturn]] void LinkAndMoveInChild(const LinkAndMove& job) {
  setpgid(0, 0);
  if (linkat(AT_FDCWD, job.self, job.dirFd, job.name, AT_SYMLINK_FOLLOW) != 0) {
    _exit(errno > 0 && errno < 128 ? errno : EIO);
  }
  if (renameat(job.dirFd, job.name, job.dirFd, job.target) != 0) {
    const int saved = errno;
    unlinkat(job.dirFd, job.name, 0);
    _exit(128 + (saved > 0 && saved < 128 ? saved : EIO));
  }
  _exit(0);
}

// Runs the two steps in a short-lived child (LinkAndMoveInChild) and waits
// for it. vfork: this thread waits while the child runs in the same memory,
// so that no copy of the page tables is made (with fork, 400 small files
// replacing their outputs took 2.9 times as long as publishing in place;
// with vfork, 1.3 times). The thread sanitizer makes it a fork. False with
// errno where no child can be started.
bool RunApart(LinkAndMove* job, int fd) {
  const pid_t child = vfork();
  if (child < 0) return false;
  if (child == 0) LinkAndMoveInChild(*job);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != child || !WIFEXITED(status)) {
    // Reaped by no one here (SIGCHLD ignored, or reaped by another's
    // handler), or killed: the target tells whether the move was made; the
    // child removes its name if not.
    job->moved = NameIsFile(job->dirFd, job->target, fd);
    job->linked = true;
    job->error = EIO;
    return true;
  }
  const int code = WEXITSTATUS(status);
  job->moved = code == 0;
  job->linked = code >= 128;
  job->error = code >= 128 ? code - 128 : code;
  return true;
}

// The same two steps here, where no process can be started: the new name
// is recorded, so that a cleanup on an ending signal between the steps
// removes it (a SIGKILL leaves it).
void LinkAndMoveHere(LinkAndMove* job) {
  int id = -1;
  {
    const std::lock_guard<std::mutex> held(TempLock());
    if (linkat(AT_FDCWD, job->self, job->dirFd, job->name, AT_SYMLINK_FOLLOW) != 0) {
      job->error = errno;
      return;
    }
    job->linked = true;
    id = RecordTempLocked(job->dirFd, job->name);
  }
  job->moved = renameat(job->dirFd, job->name, job->dirFd, job->target) == 0;
  job->error = errno;
  if (!job->moved) unlinkat(job->dirFd, job->name, 0);
  ForgetTemp(id);
}

// Publishes an unnamed file: linked straight to the target where it must
// not be replaced or does not exist (a link fails on an existing name, and
// leaves no other name); else, and for a target made meanwhile, linked under
// a new name and moved over the target by a child (RunApart). Then checked
// to be the target.
bool PublishUnnamed(Output* output, bool noClobber, bool replacing) {
  const std::string self = output->path;
  if (noClobber || !replacing) {
    const bool linked = linkat(AT_FDCWD, self.c_str(), output->dirFd, output->target.c_str(),
                               AT_SYMLINK_FOLLOW) == 0;
    if (noClobber || (!linked && errno != EEXIST)) return linked;
    if (linked) return Ours(output);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = output->name + RandomSuffix();
    LinkAndMove job{self.c_str(), output->dirFd, name.c_str(), output->target.c_str()};
    if (!RunApart(&job, output->fd)) LinkAndMoveHere(&job);
    if (job.moved) break;
    if (job.linked || job.error != EEXIST) {
      errno = job.error;
      return false;
    }
    if (attempt == 99) {
      errno = EEXIST;
      return false;
    }
  }
  return Ours(output);
}

// Closes what the record holds and empties it.
void CloseOutput(Output* output) {
  StopWatcher(output);
  if (output->fd >= 0) close(output->fd);
  if (output->dirFd >= 0) close(output->dirFd);
  *output = Output();
}

// Discards the file with errno kept, and fails.
bool DiscardFailed(Output* output) {
  const int saved = errno;
  DiscardOutput(output);
  errno = saved;
  return false;
}

// Moves a named file over the target: with `noClobber` never over one that
// exists (renameat2, else a hard link, which fails the same way).
bool MoveNamed(Output* output, bool noClobber) {
  const char* name = output->name.c_str();
  const char* target = output->target.c_str();
  if (!noClobber) return renameat(output->dirFd, name, output->dirFd, target) == 0;
#if defined(RENAME_NOREPLACE)
  if (renameat2(output->dirFd, name, output->dirFd, target, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  if (linkat(output->dirFd, name, output->dirFd, target, 0) != 0) return false;
  unlinkat(output->dirFd, name, 0);
  return true;
}

}  // namespace

bool PublishOutput(Output* output, unsigned newFileMode, bool noClobber) {
  if (output->fd < 0) {
    errno = EBADF;
    return false;
  }
  // Set on the descriptor, before the file has the target's name: a
  // replaced target's mode without its set-id and sticky bits, and where
  // the process may, its owner and group.
  struct stat existing {};
  mode_t mode = 0;
  const bool replacing =
      fstatat(output->dirFd, output->target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!replacing || !S_ISREG(existing.st_mode)) {
    mode = (newFileMode == kUmaskMode ? NewFileMode(false) : newFileMode) & 0777;
  } else {
    mode = existing.st_mode & 0777;
    struct stat own {};
    if (fstat(output->fd, &own) == 0 &&
        (own.st_uid != existing.st_uid || own.st_gid != existing.st_gid)) {
      // Root may give the file back to its owner; an owner may give it its group.
      if (fchown(output->fd, geteuid() == 0 ? existing.st_uid : static_cast<uid_t>(-1),
                 existing.st_gid) != 0 &&
          geteuid() == 0) {
        return DiscardFailed(output);
      }
    }
  }
  if (fchmod(output->fd, mode) != 0) return DiscardFailed(output);
  if (output->unnamed) {
    const bool published = PublishUnnamed(output, noClobber, replacing);
    const int saved = errno;
    CloseOutput(output);
    errno = saved;
    return published;
  }
  // Another process that may write the folder can swap the file's name for
  // a link of its own: checked before the move, and after it, where the
  // swap fell in between, what took the target's place is removed, so that
  // no planted link stands there for a later writer to follow.
  if (!NameIsFile(output->dirFd, output->name, output->fd)) {
    ForgetTemp(output->recordId);  // the name is no longer ours to remove
    CloseOutput(output);
    errno = EBUSY;
    return false;
  }
  if (!MoveNamed(output, noClobber)) return DiscardFailed(output);
  ForgetTemp(output->recordId);
  const bool ours = Ours(output);
  const int saved = errno;
  if (!ours) unlinkat(output->dirFd, output->target.c_str(), 0);
  CloseOutput(output);
  errno = saved;
  return ours;
}

void DiscardOutput(Output* output) {
  if (!output->unnamed && !output->name.empty()) {
    // Closed before its name goes: a file system that keeps the removed
    // name of an open file (FUSE) then has nothing to keep.
    if (output->fd >= 0) close(output->fd);
    output->fd = -1;
    unlinkat(output->dirFd, output->name.c_str(), 0);
    ForgetTemp(output->recordId);
  }
  CloseOutput(output);
}

void DropOutputName(Output* output) { DiscardOutput(output); }

void RemoveTempEntry(const TempEntry& entry) { unlinkat(entry.dirFd, entry.name.c_str(), 0); }

unsigned NewFileMode(bool noOtherThread) {
  unsigned mask = 077;
  bool found = false;
  if (FILE* status = fopen("/proc/self/status", "re")) {
    char line[256];
    while (!found && fgets(line, sizeof line, status) != nullptr) {
      found = sscanf(line, "Umask: %o", &mask) == 1;
    }
    fclose(status);
  }
  if (!found && noOtherThread) {
    const mode_t set = umask(0);
    umask(set);
    mask = set;
  }
  return 0666 & ~mask;
}

}  // namespace hostsupport
