/* A module that delivers the rows of a made-up image in the order its input
 * file names, to check that the tool puts each row in its place whatever the
 * order. The input is text: "WIDTH HEIGHT ORDER", ORDER being
 *   0  top row first (file rows from the last down),
 *   1  bottom row first (file rows from 0 up),
 *   2  file rows 7 apart, wrapping around: 0, 7, 14, ...
 * Sample c of pixel x in file row r is ShuffledSample(x, r, c), below and in
 * the test. Every probe succeeds with 32 bits per pixel. Its file is the
 * kernel's to open. */
#include <stdio.h>
#include <stdlib.h>

#include "filter.h"
#include "kernel.h"

#define EXPORT __attribute__((visibility("default")))

static uint8_t ShuffledSample(uint32_t x, uint32_t fileRow, uint32_t c) {
  return (uint8_t)(x * 3u + fileRow * 5u + c * 11u + (x >> 8) * 13u);
}

EXPORT int32_t fltInfo(InfoRequest* request) {
  request->info->format = FLT_FORMAT_SGI;
  request->info->bitsPerPixel = 32;
  return FLT_SUCCESS;
}

EXPORT int32_t fltLoad(LoadRequest* request) {
  unsigned width = 0, height = 0, order = 0;
  const int32_t file = KernelOpen(request->fileName, FLT_OPEN_READONLY, 0);
  if (file < 0) return FLT_ERR_FILE_OPEN;
  char text[64] = {0};
  const int32_t got = KernelRead(file, text, (int32_t)sizeof text - 1);
  KernelClose(file);
  const int fields = got > 0 ? sscanf(text, "%u %u %u", &width, &height, &order) : 0;
  if (fields != 3 || width == 0 || height == 0 || order > 2 || height % 7 == 0) {
    return FLT_ERR_BAD_FORMAT;
  }
  BitmapDesc* bitmap = request->bitmap;
  const uint32_t channels = (uint32_t)bitmap->bitsPerPixel / 8;
  bitmap->width = (int32_t)width;
  bitmap->height = (int32_t)height;
  uint8_t* row = malloc((size_t)width * channels);
  if (row == NULL) return FLT_ERR_NO_MEMORY;
  int32_t result = FLT_SUCCESS;
  for (uint32_t k = 0; k < height && result == FLT_SUCCESS; ++k) {
    const uint32_t r = order == 0   ? height - 1 - k
                       : order == 1 ? k
                                    : (uint32_t)((7ull * k) % height);
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) row[x * channels + c] = ShuffledSample(x, r, c);
    }
    const int32_t flags = k == 0 ? FLT_ROW_FIRST : k + 1 == height ? FLT_ROW_LAST : FLT_ROW_MIDDLE;
    result = request->rowsCallback(request->hostContext, bitmap, row, flags, (int32_t)r, 1,
                                   request->userData);
  }
  free(row);
  return result;
}

EXPORT int32_t fltSave(SaveRequest* request) {
  (void)request;
  return FLT_ERR_BAD_FORMAT;
}

/* Exported as "_ORCA_Load@0" through the linker. */
EXPORT int32_t ORCA_Load(void) { return 1; }
