/* A module whose saver writes part of a file and then fails, to check that
 * the tool removes its temporary file and leaves OUT alone. It knows no
 * format: every probe and load fails. Its file is the kernel's to open. */
#include "kernel.h"
#include "saving_module.h"

EXPORT int32_t fltSave(SaveRequest* request) {
  void* context = 0;
  void* userData = request->userData;
  uint8_t* rowData = 0;
  void* extra = 0;
  int32_t result =
      request->beginCallback(request->bitmap, &context, request->bitsPerPixel, &userData, &rowData,
                             1, request->hostParam1, request->hostParam2, &extra);
  if (result == FLT_SUCCESS) {
    const int32_t file = KernelOpen(request->fileName, FLT_OPEN_READWRITE, 0);
    if (file >= 0) {
      KernelWrite(file, "partial", 7);
      KernelClose(file);
    }
    result = request->rowsCallback(request->bitmap, context, rowData, 0, 1, userData,
                                   request->hostParam1, request->hostParam2, extra);
    if (result == FLT_SUCCESS) result = FLT_ERR_FILE_WRITE;
  }
  request->endCallback(request->bitmap, &context, &userData, &rowData, &extra);
  return result;
}
