/* Preloaded into the tool: the faults a save can meet, made at the tool's
 * boundary, in the positional writes (pwrite) that put an SGI file's bytes
 * in place and in the open that makes an output. The tool writes its other
 * outputs through stdio, so only SGI saves meet them.
 *
 * SGITOOL_TEST_STALL chooses what a save's writes meet:
 *   "fail"         each write puts the first half of its bytes, stalls, then
 *                  fails with EIO: the file is left part-written;
 *   "before-write" the first write stalls before it writes, then goes on;
 *   "after-header" the write of the header (offset 0) writes, then stalls,
 *                  then goes on.
 * The stall: the FIFO named by SGITOOL_TEST_FIFO is opened for writing (a
 * test's open for reading returns once a save has got there) and written
 * without end, blocking once it is full, until the test closes its end.
 * Without a FIFO nothing stalls. With SGITOOL_TEST_STALL_ONCE naming a file
 * to create, only the write that creates it meets the fault; the others
 * fail at once with EIO, so that a batch keeps making and removing files
 * while one save waits.
 *
 * SGITOOL_TEST_SHRINK (a file's full path): the file is cut to its first 16
 * bytes when the tool first makes a file (O_CREAT or O_TMPFILE), which it
 * does once the input is open and before any row is read for the save. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "preload_open.h"

static atomic_int wroteBefore;
static atomic_int shrunk;

static void Stall(void) {
  const char* fifo = getenv("SGITOOL_TEST_FIFO");
  const int fd = fifo != NULL ? open(fifo, O_WRONLY | O_CLOEXEC) : -1;
  for (;;) {
    if (fd < 0 || write(fd, "stall", 5) < 0) break;
  }
  if (fd >= 0) close(fd);
}

/* Whether this write meets the fault; false with errno set if it is to
 * fail at once. */
static int Meets(const char* mode, off_t offset, int* failNow) {
  *failNow = 0;
  if (strcmp(mode, "before-write") == 0) {
    if (atomic_exchange(&wroteBefore, 1) != 0) return 0;
  } else if (strcmp(mode, "after-header") == 0) {
    if (offset != 0) return 0;
  } else if (strcmp(mode, "fail") != 0) {
    return 0;
  }
  const char* once = getenv("SGITOOL_TEST_STALL_ONCE");
  if (once != NULL) {
    const int marker = open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (marker < 0) {
      *failNow = 1;
      return 0;
    }
    close(marker);
  }
  return 1;
}

typedef ssize_t (*Pwrite)(int, const void*, size_t, off_t);

static ssize_t Faulty(Pwrite real, int fd, const void* data, size_t count, off_t offset) {
  const char* mode = getenv("SGITOOL_TEST_STALL");
  if (mode == NULL) return real(fd, data, count, offset);
  int failNow = 0;
  if (!Meets(mode, offset, &failNow)) {
    if (!failNow) return real(fd, data, count, offset);
    errno = EIO;
    return -1;
  }
  if (strcmp(mode, "before-write") == 0) {
    Stall();
    return real(fd, data, count, offset);
  }
  if (strcmp(mode, "after-header") == 0) {
    const ssize_t put = real(fd, data, count, offset);
    Stall();
    return put;
  }
  if (real(fd, data, count / 2 > 0 ? count / 2 : count, offset) < 0) return -1;
  Stall();
  errno = EIO;
  return -1;
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  return Faulty((Pwrite)dlsym(RTLD_NEXT, "pwrite"), fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
  return Faulty((Pwrite)dlsym(RTLD_NEXT, "pwrite64"), fd, data, count, offset);
}

static void ShrinkOnCreate(int dir, const char* path, int flags) {
  (void)dir;
  (void)path;
  const char* victim = getenv("SGITOOL_TEST_SHRINK");
  if (victim == NULL || ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE)) return;
  if (atomic_exchange(&shrunk, 1) != 0) return;
  if (truncate(victim, 16) != 0) perror("save faults: truncate");
}

PRELOAD_FORWARD_OPEN(open, ShrinkOnCreate)
PRELOAD_FORWARD_OPEN(open64, ShrinkOnCreate)
PRELOAD_FORWARD_OPENAT(openat, ShrinkOnCreate)
PRELOAD_FORWARD_OPENAT(openat64, ShrinkOnCreate)
