/* Preloaded into the tool: another user's moves, made at the worst moment.
 *
 * SGITOOL_TEST_SWAP (a folder's full path) and SGITOOL_TEST_SWAP_TO: the
 * folder is moved aside and a symbolic link to SWAP_TO put in its place,
 * once: just after the tool makes the folder, with SGITOOL_TEST_SWAP_AT
 * "mkdir", or else just before the tool's Nth open of the folder or of
 * anything under it (SWAP_AT = N), however it names it (a path, or a name
 * under an open folder).
 *
 * SGITOOL_TEST_PLANT (a file's full path): the file is made, holding
 * "planted", when the tool first makes a temporary file (an unnamed file,
 * or its private folder). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "preload_open.h"

static int swapped;
static int hits;
static int planted;

/* The full name of `path` under `dir` as the tool names it, "/." and a
 * trailing "/" dropped; "" if it cannot be had. */
static void FullName(int dir, const char* path, char* out, size_t size) {
  out[0] = '\0';
  if (path == NULL) return;
  /* A name through an open descriptor's own name is a name under it. */
  if (strncmp(path, "/proc/self/fd/", 14) == 0) {
    char* rest = NULL;
    const long fd = strtol(path + 14, &rest, 10);
    if (rest != path + 14 && (*rest == '\0' || *rest == '/')) {
      FullName((int)fd, *rest == '/' ? rest + 1 : ".", out, size);
      return;
    }
  }
  char base[PATH_MAX] = "";
  if (path[0] != '/') {
    if (dir == AT_FDCWD) {
      if (getcwd(base, sizeof base) == NULL) return;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
      const ssize_t got = readlink(link, base, sizeof base - 1);
      if (got <= 0) return;
      base[got] = '\0';
    }
  }
  if (snprintf(out, size, "%s%s%s", base, base[0] != '\0' ? "/" : "", path) >= (int)size) {
    out[0] = '\0';
    return;
  }
  size_t length = strlen(out);
  for (;;) {
    if (length > 2 && strcmp(out + length - 2, "/.") == 0) {
      length -= 2;
    } else if (length > 1 && out[length - 1] == '/') {
      length -= 1;
    } else {
      break;
    }
    out[length] = '\0';
  }
}

static void Swap(const char* folder) {
  char aside[PATH_MAX];
  snprintf(aside, sizeof aside, "%s.moved", folder);
  swapped = 1;
  if (rename(folder, aside) != 0 || symlink(getenv("SGITOOL_TEST_SWAP_TO"), folder) != 0) {
    perror("meddling: swap");
  }
}

/* Whether `name` is the swapped folder or lies under it. */
static int Under(const char* name, const char* folder) {
  const size_t length = strlen(folder);
  return strncmp(name, folder, length) == 0 && (name[length] == '\0' || name[length] == '/');
}

static void BeforeOpen(int dir, const char* path) {
  const char* folder = getenv("SGITOOL_TEST_SWAP");
  const char* at = getenv("SGITOOL_TEST_SWAP_AT");
  if (swapped || folder == NULL || at == NULL || strcmp(at, "mkdir") == 0) return;
  char name[PATH_MAX];
  FullName(dir, path, name, sizeof name);
  if (name[0] == '\0' || !Under(name, folder)) return;
  if (__atomic_add_fetch(&hits, 1, __ATOMIC_SEQ_CST) == atoi(at)) Swap(folder);
}

static void AfterMkdir(int dir, const char* path) {
  const char* folder = getenv("SGITOOL_TEST_SWAP");
  const char* at = getenv("SGITOOL_TEST_SWAP_AT");
  if (swapped || folder == NULL || at == NULL || strcmp(at, "mkdir") != 0) return;
  char name[PATH_MAX];
  FullName(dir, path, name, sizeof name);
  if (strcmp(name, folder) == 0) Swap(folder);
}

static void BeforeTemporary(void) {
  const char* plant = getenv("SGITOOL_TEST_PLANT");
  if (plant == NULL || __atomic_exchange_n(&planted, 1, __ATOMIC_SEQ_CST)) return;
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = real(plant, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, "planted", 7) != 7) perror("meddling: plant");
  if (fd >= 0) close(fd);
}

static void MeddleOnOpen(int dir, const char* path, int flags) {
  BeforeOpen(dir, path);
  if ((flags & O_TMPFILE) == O_TMPFILE) BeforeTemporary();
}

PRELOAD_FORWARD_OPEN(open, MeddleOnOpen)
PRELOAD_FORWARD_OPEN(open64, MeddleOnOpen)
PRELOAD_FORWARD_OPEN(__open_2, MeddleOnOpen)
PRELOAD_FORWARD_OPEN(__open64_2, MeddleOnOpen)
PRELOAD_FORWARD_OPENAT(openat, MeddleOnOpen)
PRELOAD_FORWARD_OPENAT(openat64, MeddleOnOpen)
PRELOAD_FORWARD_OPENAT(__openat_2, MeddleOnOpen)
PRELOAD_FORWARD_OPENAT(__openat64_2, MeddleOnOpen)

FILE* fopen(const char* path, const char* mode) {
  BeforeOpen(AT_FDCWD, path);
  FILE* (*real)(const char*, const char*) =
      (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  BeforeOpen(AT_FDCWD, path);
  FILE* (*real)(const char*, const char*) =
      (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
  return real(path, mode);
}

DIR* opendir(const char* path) {
  BeforeOpen(AT_FDCWD, path);
  DIR* (*real)(const char*) = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  return real(path);
}

int mkdir(const char* path, mode_t mode) {
  int (*real)(const char*, mode_t) = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  const int made = real(path, mode);
  if (made == 0) AfterMkdir(AT_FDCWD, path);
  return made;
}

int mkdirat(int dir, const char* path, mode_t mode) {
  int (*real)(int, const char*, mode_t) =
      (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  if (strstr(path, ".sgitool-") != NULL) BeforeTemporary();
  const int made = real(dir, path, mode);
  if (made == 0) AfterMkdir(dir, path);
  return made;
}
