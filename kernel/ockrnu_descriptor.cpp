// Served descriptors (kernel_descriptor.h): a host's open file handed to a
// filter under a name the kernel makes. The served names are kept in a small
// table under a lock taken only to serve, open and release; an open takes a
// duplicate of the host's descriptor, which from then on is a file like any
// other the kernel keeps (ockrnu_file_table.cpp), with a position of its own.

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "kernel_descriptor.h"
#include "ockrnu_files.h"
#include "ockrnu_names.h"
#include "ockrnu_os.h"

namespace ockrnu {

namespace {

// "\1ockrnu-fd-" and the id in hex (ockrnu_names.h).
constexpr char kPrefix[] = "\1ockrnu-fd-";

struct Served {
  uint64_t id;
  int fd;
};

constinit Lock gLock;
Served* gServed = nullptr;
size_t gCount = 0;
size_t gCapacity = 0;
uint64_t gLastId = 0;

// The served descriptor of the id, or -1; with the lock held.
int FindServed(uint64_t id) {
  for (size_t i = 0; i < gCount; ++i) {
    if (gServed[i].id == id) return gServed[i].fd;
  }
  return -1;
}

// Keeps a duplicate just made if it may be opened as asked, truncated if
// asked; else closes it. The duplicate, or -1 with errno set.
int Checked(int own, int32_t flags) {
  int error = 0;
  const bool writable = (flags & FLT_OPEN_READWRITE) != 0;
  // The kernel reads and writes these at positions of its own, which only a
  // regular file has.
  if (!IsRegularFile(own)) {
    error = ESPIPE;
  } else if (writable && !OsWritable(own)) {
    error = EBADF;
  } else if (writable && (flags & FLT_OPEN_TRUNCATE) && OsTruncateEmpty(own) != 0) {
    error = errno;
  }
  if (error == 0) return own;
  OsClose(own);
  errno = error;
  return -1;
}

}  // namespace

bool DescriptorOpen(const FltPathChar* name, int32_t flags, int* fd) {
  uint64_t id = 0;
  if (!ParseServedName(kPrefix, name, &id)) return false;
  int own = -1;
  int error = ENOENT;
  {
    Held held(gLock);
    // Duplicated under the lock, so that a release on another thread cannot
    // come between the lookup and the duplicate (after which the host may
    // close the descriptor and its number name another file).
    const int served = FindServed(id);
    if (served >= 0) {
      own = OsDuplicate(served);
      error = errno;
    }
  }
  if (own < 0) {
    errno = error;
    *fd = -1;
    return true;
  }
  *fd = Checked(own, flags);
  return true;
}

}  // namespace ockrnu

using namespace ockrnu;

extern "C" {

OCKRNU_API int32_t OckrnuServeDescriptor(int32_t fd, OckrnuServedDescriptor* served) {
  if (served == nullptr || fd < 0) return -1;
  Held held(gLock);
  if (gCount == gCapacity) {
    const size_t capacity = gCapacity < 16 ? 16 : 2 * gCapacity;
    auto* grown = static_cast<Served*>(std::realloc(gServed, capacity * sizeof(Served)));
    if (grown == nullptr) return -1;
    gServed = grown;
    gCapacity = capacity;
  }
  const uint64_t id = ++gLastId;
  gServed[gCount++] = Served{id, fd};
  served->id = id;
  WriteServedName(kPrefix, id, served->name);
  return FLT_SUCCESS;
}

OCKRNU_API int32_t OckrnuReleaseDescriptor(OckrnuServedDescriptor* served) {
  if (served == nullptr) return -1;
  Held held(gLock);
  for (size_t i = 0; i < gCount; ++i) {
    if (gServed[i].id == served->id) {
      gServed[i] = gServed[--gCount];
      return FLT_SUCCESS;
    }
  }
  return -1;
}

}  // extern "C"
