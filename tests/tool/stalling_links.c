/* Preloaded into the tool: a link made under one of the tool's temporary
 * names (".NAME.sgitool-XXXXXX") stalls once made. The file
 * SGITOOL_TEST_LINKED is then created, and the link returns only once the
 * FIFO SGITOOL_TEST_GO has been opened for writing and closed, so that a
 * test can send a signal at exactly that moment of publishing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int (*real_linkat)(int, const char*, int, const char*, int);

/* Looked up at load, not in the call, which may run in a process that
 * shares the tool's memory. */
__attribute__((constructor)) static void Find(void) {
  real_linkat = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const int result = real_linkat(fromDir, from, toDir, to, flags);
  const char* linked = getenv("SGITOOL_TEST_LINKED");
  const char* go = getenv("SGITOOL_TEST_GO");
  if (result != 0 || linked == NULL || go == NULL || strstr(to, ".sgitool-") == NULL) return result;
  const int mark = open(linked, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (mark >= 0) close(mark);
  const int wait = open(go, O_RDONLY | O_CLOEXEC);
  if (wait >= 0) {
    char byte;
    while (read(wait, &byte, 1) > 0) {
    }
    close(wait);
  }
  return result;
}
