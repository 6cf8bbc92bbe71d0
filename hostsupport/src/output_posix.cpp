// Outputs on POSIX: an unnamed file linked in at the end, or a file in a
// private folder reached only through the folder's descriptor.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostsupport/output.h"
#include "hostsupport/platform.h"
#include "hostsupport/text.h"

namespace hostsupport {

namespace {

constexpr char kFileName[] = "part";

int Saved(Output* output) {
  const int saved = errno;
  DiscardOutput(output);
  return saved;
}

void CloseAll(Output* output) {
  if (output->fd >= 0) close(output->fd);
  if (output->folderFd >= 0) close(output->folderFd);
  if (output->dirFd >= 0) close(output->dirFd);
  *output = Output();
}

// The private folder `stem` + suffix in the target's folder (mode 0700),
// checked to be the one made, and the file in it.
bool MakePrivate(Output* output) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = output->stem + RandomSuffix();
    if (mkdirat(output->dirFd, folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    output->folder = folder;
    output->folderFd =
        openat(output->dirFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (output->folderFd < 0 || fstat(output->folderFd, &status) != 0 ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
      // Swapped between the mkdir and the open: not ours to use or remove.
      const int saved = output->folderFd < 0 ? errno : EEXIST;
      if (output->folderFd >= 0) close(output->folderFd);
      output->folderFd = -1;
      output->folder.clear();
      errno = saved;
      return false;
    }
    // 0666 and the umask: a new file's mode, in a folder only we may enter.
    output->fd = openat(output->folderFd, kFileName,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (output->fd < 0) {
      const int saved = errno;
      close(output->folderFd);
      output->folderFd = -1;
      unlinkat(output->dirFd, folder.c_str(), AT_REMOVEDIR);
      output->folder.clear();
      errno = saved;
      return false;
    }
    return true;
  }
  errno = EEXIST;
  return false;
}

std::string SelfPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file is linked under a new name beside the target and renamed
// over it; the target is then checked to be this file, since another
// process may have swapped the name in between.
bool PublishUnnamed(Output* output) {
  const std::string self = SelfPath(output->fd);
  std::string name;
  bool linked = false;
  for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
    name = output->stem + RandomSuffix();
    if (linkat(AT_FDCWD, self.c_str(), output->dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      linked = true;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (!linked) {
    errno = EEXIST;
    return false;
  }
  if (renameat(output->dirFd, name.c_str(), output->dirFd, output->target.c_str()) != 0) {
    const int saved = errno;
    unlinkat(output->dirFd, name.c_str(), 0);
    errno = saved;
    return false;
  }
  struct stat published {
  }, own{};
  if (fstatat(output->dirFd, output->target.c_str(), &published, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstat(output->fd, &own) != 0 || published.st_dev != own.st_dev ||
      published.st_ino != own.st_ino) {
    errno = EBUSY;
    return false;
  }
  return true;
}

}  // namespace

bool CreateOutput(const std::string& target, const char* mark, Output* output) {
  *output = Output();
  const size_t slash = target.rfind('/');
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
  // A dot name keeps a half-made file out of casual listings; the stem is
  // cut so that stem and suffix fit wherever the target's name fits.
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
  output->stem.swap(stem);
#if defined(O_TMPFILE)
  // 0666 and the umask: a new file's mode. It has no name to swap or to
  // leave behind, whatever ends the process, until it is published.
  if (access("/proc/self/fd", X_OK) == 0) {
    output->fd = openat(output->dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (output->fd >= 0) {
      output->unnamed = true;
      return true;
    }
  }
#endif
  if (!MakePrivate(output)) {
    errno = Saved(output);
    return false;
  }
  return true;
}

bool PublishOutput(Output* output) {
  if (output->fd < 0) {
    errno = EBADF;
    return false;
  }
  // A replaced target keeps its mode, so that a private file stays private,
  // and where the process may, its owner and group.
  struct stat existing {};
  if (fstatat(output->dirFd, output->target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(existing.st_mode)) {
    struct stat own {};
    if (fstat(output->fd, &own) == 0 &&
        (own.st_uid != existing.st_uid || own.st_gid != existing.st_gid)) {
      // Root may give the file back to its owner; an owner may give it its group.
      if (fchown(output->fd, geteuid() == 0 ? existing.st_uid : static_cast<uid_t>(-1),
                 existing.st_gid) != 0 &&
          geteuid() == 0) {
        errno = Saved(output);
        return false;
      }
    }
    if (fchmod(output->fd, existing.st_mode & 0777) != 0) {
      errno = Saved(output);
      return false;
    }
  }
  bool published;
  if (output->unnamed) {
    published = PublishUnnamed(output);
  } else {
    published = renameat(output->folderFd, kFileName, output->dirFd, output->target.c_str()) == 0;
  }
  const int saved = errno;
  if (published && !output->unnamed) {
    unlinkat(output->dirFd, output->folder.c_str(), AT_REMOVEDIR);
  }
  if (published) {
    CloseAll(output);
  } else {
    DiscardOutput(output);
  }
  errno = saved;
  return published;
}

void DiscardOutput(Output* output) {
  if (output->folderFd >= 0) {
    unlinkat(output->folderFd, kFileName, 0);
    unlinkat(output->dirFd, output->folder.c_str(), AT_REMOVEDIR);
  }
  CloseAll(output);
}

}  // namespace hostsupport
