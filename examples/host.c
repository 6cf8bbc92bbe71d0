/* A small host of the Ofsgiu module: it loads the module by path, probes an
 * SGI file, loads it row by row and prints its size and the Adler-32 of its
 * pixels (rows from the top, the samples of a pixel side by side, as a PAM
 * raster holds them).
 *
 *   ofsgiu_example FILE [MODULE]
 *
 * MODULE defaults to the installed module's path given at build time. */
#include <dlfcn.h>
#include <errno.h>
#include <ofsgiu/kernel.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifndef OFSGIU_MODULE
#define OFSGIU_MODULE "Ofsgiu.so"
#endif

struct Checksum {
  uint32_t a, b;
  int32_t rows;
};

/* The module lends each row for the length of the call only. */
static int32_t TakeRows(void* hostContext, BitmapDesc* bitmap, uint8_t* rowBuffer, int32_t flags,
                        int32_t row, int32_t rowCount, void* userData) {
  struct Checksum* sum = hostContext;
  const size_t bytes = (size_t)bitmap->width * (size_t)(bitmap->bitsPerPixel / 8);
  (void)flags;
  (void)row;
  (void)userData;
  if (rowCount != 1) return -1000; /* this host takes one row at a time */
  for (size_t i = 0; i < bytes; ++i) {
    sum->a = (sum->a + rowBuffer[i]) % 65521u;
    sum->b = (sum->b + sum->a) % 65521u;
  }
  ++sum->rows;
  return FLT_SUCCESS;
}

/* dlsym returns an object pointer; POSIX guarantees it converts to the
 * function's type. */
static int Find(void* library, const char* name, void* function) {
  void* address = dlsym(library, name);
  if (address == NULL) {
    fprintf(stderr, "ofsgiu_example: the module lacks the export %s\n", name);
    return 0;
  }
  memcpy(function, &address, sizeof address);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: ofsgiu_example FILE [MODULE]\n");
    return 2;
  }
  const char* file = argv[1];
  const char* modulePath = argc == 3 ? argv[2] : OFSGIU_MODULE;

  void* library = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "ofsgiu_example: cannot load %s: %s\n", modulePath, dlerror());
    return 2;
  }
  FltInfoFunc info;
  FltLoadFunc load;
  FltOnLoadFunc onLoad;
  if (!Find(library, FLT_EXPORT_INFO, &info) || !Find(library, FLT_EXPORT_LOAD, &load) ||
      !Find(library, FLT_EXPORT_ON_LOAD, &onLoad)) {
    dlclose(library);
    return 2;
  }
  int status = 1;
  if (onLoad() != FLT_SUCCESS) {
    fprintf(stderr, "ofsgiu_example: the module refused to load\n");
    goto done;
  }

  /* The probe reads the header of a file that the host opened. */
  errno = 0;
  const int32_t handle = KernelOpen(file, FLT_OPEN_READONLY, FLT_MODE_READ);
  if (handle == -1) {
    fprintf(stderr, "ofsgiu_example: %s: %s\n", file, strerror(errno));
    goto done;
  }
  ImageFileInfo fileInfo;
  memset(&fileInfo, 0, sizeof fileInfo);
  InfoRequest probe = {handle, &fileInfo};
  const int32_t probed = info(&probe);
  KernelClose(handle);
  if (probed != FLT_SUCCESS) {
    fprintf(stderr, "ofsgiu_example: %s: not an SGI file (code %d)\n", file, (int)probed);
    goto done;
  }

  /* The module delivers 8, 24 or 32 bits per pixel; other files come as 32. */
  const int32_t depth = fileInfo.bitsPerPixel;
  BitmapDesc bitmap;
  memset(&bitmap, 0, sizeof bitmap);
  bitmap.bitsPerPixel = depth == 8 || depth == 24 || depth == 32 ? depth : 32;
  struct Checksum sum = {1, 0, 0};
  LoadRequest request = {file, &bitmap, TakeRows, NULL, &sum};
  const int32_t loaded = load(&request);
  if (loaded != FLT_SUCCESS || sum.rows != bitmap.height) {
    fprintf(stderr, "ofsgiu_example: %s: load failed (code %d)\n", file, (int)loaded);
    goto done;
  }
  printf("%s: %d x %d, %d bits per pixel, adler32 %08x\n", file, (int)bitmap.width,
         (int)bitmap.height, (int)bitmap.bitsPerPixel, (unsigned)(sum.b << 16 | sum.a));
  status = 0;
done:
  dlclose(library);
  return status;
}
