/* Preloaded into the tool: notes every open by name of the file named by
 * SGITOOL_TEST_OPENS_OF, and every open of a descriptor's own name
 * (/proc/self/fd/N), one line each in the file SGITOOL_TEST_OPENS_LOG, so
 * that a test can tell how many times a run opened its input. Covers the
 * calls the tool, the library and the kernel open files with. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "preload_open.h"

/* A descriptor's own name, /proc/self/fd/N: not a name inside a folder
 * reached through its descriptor (/proc/self/fd/N/NAME). */
static int IsDescriptorName(const char* path) {
  if (strncmp(path, "/proc/self/fd/", 14) != 0 || path[14] == '\0') return 0;
  return path[14 + strspn(path + 14, "0123456789")] == '\0';
}

static void Note(const char* path) {
  const char* watched = getenv("SGITOOL_TEST_OPENS_OF");
  const char* log = getenv("SGITOOL_TEST_OPENS_LOG");
  if (path == NULL || log == NULL) return;
  if ((watched == NULL || strcmp(path, watched) != 0) && !IsDescriptorName(path)) return;
  int (*real_open)(const char*, int, ...) =
      (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  /* One write a line, so that lines of threads at once stay whole. */
  char line[4096];
  const int length = snprintf(line, sizeof line, "%s\n", path);
  if (length > 0 && (size_t)length < sizeof line) {
    ssize_t ignored = write(fd, line, (size_t)length);
    (void)ignored;
  }
  close(fd);
}

static void NoteOpen(int dir, const char* path, int flags) {
  (void)dir;
  (void)flags;
  Note(path);
}

#define FORWARD_FOPEN(name)                                             \
  FILE* name(const char* path, const char* how) {                       \
    Note(path);                                                         \
    FILE* (*real)(const char*, const char*) =                           \
        (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #name); \
    return real(path, how);                                             \
  }

PRELOAD_FORWARD_OPEN(open, NoteOpen)
PRELOAD_FORWARD_OPEN(open64, NoteOpen)
PRELOAD_FORWARD_OPENAT(openat, NoteOpen)
PRELOAD_FORWARD_OPENAT(openat64, NoteOpen)
FORWARD_FOPEN(fopen)
FORWARD_FOPEN(fopen64)
