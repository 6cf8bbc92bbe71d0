/* A module whose saver writes part of its file and then stalls, so that a
 * test can end the tool by a signal at a known moment. Beside the file it is
 * asked to write, in the same directory, it opens the FIFO "stall.fifo" for
 * writing: the test's open for reading returns once the partial file
 * exists. It then writes to the FIFO without end, blocking once the FIFO is
 * full, and a write after the test closes its end raises SIGPIPE. Every probe
 * and load fails. POSIX only. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "saving_module.h"

EXPORT int32_t fltSave(SaveRequest* request) {
  FILE* file = fopen(request->fileName, "r+b");
  if (file == NULL) return FLT_ERR_FILE_CREATE;
  fputs("partial", file);
  fflush(file);
  char fifo[4096];
  const char* slash = strrchr(request->fileName, '/');
  const size_t directory = slash == NULL ? 0 : (size_t)(slash - request->fileName) + 1;
  if (directory + sizeof "stall.fifo" > sizeof fifo) return FLT_ERR_FILE_WRITE;
  memcpy(fifo, request->fileName, directory);
  memcpy(fifo + directory, "stall.fifo", sizeof "stall.fifo");
  const int fd = open(fifo, O_WRONLY);
  for (;;) {
    if (fd < 0 || write(fd, "stall", 5) < 0) break;
  }
  fclose(file);
  return FLT_ERR_FILE_WRITE;
}
