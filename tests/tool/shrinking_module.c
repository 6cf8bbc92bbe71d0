/* A module whose saver cuts its input short while it runs, to check that the
 * tool fails that file, says why, removes the file begun and leaves OUT alone.
 * Once the save has begun, and before it asks for any row, it cuts the file
 * named by the environment variable SGITOOL_TEST_SHRINK to its first 16
 * bytes, then asks for every row of every channel and reads it, as a saver
 * does. It knows no format: every probe and load fails. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "saving_module.h"

static void CutInput(void) {
  const char* path = getenv("SGITOOL_TEST_SHRINK");
  if (path != NULL && truncate(path, 16) != 0) perror("shrinking module: truncate");
}

EXPORT int32_t fltSave(SaveRequest* request) {
  void* context = 0;
  void* userData = request->userData;
  uint8_t* rowData = 0;
  void* extra = 0;
  volatile uint8_t touched = 0;
  int32_t result =
      request->beginCallback(request->bitmap, &context, request->bitsPerPixel, &userData, &rowData,
                             1, request->hostParam1, request->hostParam2, &extra);
  const int32_t channels = request->bitsPerPixel / 8;
  if (result == FLT_SUCCESS) CutInput();
  for (int32_t c = 0; c < channels && result == FLT_SUCCESS; ++c) {
    for (int32_t r = 0; r < request->bitmap->height && result == FLT_SUCCESS; ++r) {
      result = request->rowsCallback(request->bitmap, context, rowData, r, 1, userData,
                                     request->hostParam1, request->hostParam2, extra);
      /* Read the row as a saver does: the host may point at it where it lies. */
      if (result == FLT_SUCCESS) touched += rowData[0];
    }
  }
  request->endCallback(request->bitmap, &context, &userData, &rowData, &extra);
  return result;
}
