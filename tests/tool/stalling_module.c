/* A module whose saver stalls on a FIFO, so that a test can act at a known
 * moment of a save: send a signal, or swap names the way another user who
 * may write OUT's folder could. The FIFO is the file named by the
 * environment variable SGITOOL_TEST_FIFO; the test's open for reading returns
 * once the save has reached it. The save then writes to the FIFO without end,
 * blocking once the FIFO is full, until the test closes its end.
 * SGITOOL_TEST_STALL chooses when and how the save ends:
 *   unset or "fail"  write "partial" to the file, stall, fail;
 *   "after-write"    write "partial", stall, then succeed;
 *   "before-open"    stall, then open the file, write "module output", succeed.
 * With SGITOOL_TEST_STALL_ONCE naming a file to create, only the save that
 * creates it stalls; the others fail at once, so that a batch keeps making
 * and removing files while one save waits.
 * Every probe and load fails. Its file is the kernel's to open. POSIX only. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kernel.h"
#include "saving_module.h"

static void Stall(void) {
  const char* once = getenv("SGITOOL_TEST_STALL_ONCE");
  if (once != NULL) {
    const int marker = open(once, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (marker < 0) return;
    close(marker);
  }
  const char* fifo = getenv("SGITOOL_TEST_FIFO");
  const int fd = fifo != NULL ? open(fifo, O_WRONLY) : -1;
  for (;;) {
    if (fd < 0 || write(fd, "stall", 5) < 0) break;
  }
  if (fd >= 0) close(fd);
}

static int WriteFile(const char* name, const char* text) {
  const int32_t file =
      KernelOpen(name, FLT_OPEN_READWRITE | FLT_OPEN_CREATE, FLT_MODE_READ | FLT_MODE_WRITE);
  if (file < 0) return 0;
  const int32_t size = (int32_t)strlen(text);
  const int written = KernelWrite(file, text, size) == size;
  return KernelClose(file) == 0 && written;
}

EXPORT int32_t fltSave(SaveRequest* request) {
  const char* mode = getenv("SGITOOL_TEST_STALL");
  if (mode != NULL && strcmp(mode, "before-open") == 0) {
    Stall();
    return WriteFile(request->fileName, "module output") ? FLT_SUCCESS : FLT_ERR_FILE_CREATE;
  }
  if (!WriteFile(request->fileName, "partial")) return FLT_ERR_FILE_CREATE;
  Stall();
  return mode != NULL && strcmp(mode, "after-write") == 0 ? FLT_SUCCESS : FLT_ERR_FILE_WRITE;
}
