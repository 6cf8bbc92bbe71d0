/* What crosses the boundary between a host and a filter module: the records,
 * the callbacks, the result codes, the format identifiers and the module's
 * four exports. Usable from C and C++. */
#ifndef OCKRNU_FILTER_H
#define OCKRNU_FILTER_H

#include <stdint.h>
#if !defined(__cplusplus)
#include <uchar.h>
#endif

#ifdef __cplusplus
typedef char16_t FltChar16;
#else
typedef char16_t FltChar16; /* from <uchar.h> */
#endif

/* File names: UTF-8 on POSIX, UTF-16 on Windows. */
#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t FltPathChar;
#else
typedef char FltPathChar;
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define FLT_STDCALL __stdcall
#else
#define FLT_STDCALL
#endif

/* Result codes. */
#define FLT_SUCCESS 1
#define FLT_ERR_SHORT_HEADER 0
#define FLT_ERR_NO_MEMORY (-1)
#define FLT_ERR_FILE_WRITE (-5)
#define FLT_ERR_FILE_READ (-7)
#define FLT_ERR_NO_FILE_NAME (-8)
#define FLT_ERR_BAD_FORMAT (-9)
#define FLT_ERR_FILE_OPEN (-10)
#define FLT_ERR_FILE_CREATE (-14)
#define FLT_ERR_BAD_BITS_PER_PIXEL (-27)

/* Format identifiers. */
#define FLT_FORMAT_SGI 142     /* verbatim storage */
#define FLT_FORMAT_SGI_RLE 143 /* run-length storage */

/* orientation 4: row 0 is the bottom row. */
#define FLT_ORIENTATION_BOTTOM_UP 4

/* LoadRowsCallback flags. */
#define FLT_ROW_FIRST 5
#define FLT_ROW_MIDDLE 0
#define FLT_ROW_LAST 10

#define FLT_COMPRESSION_CHARS 20

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ImageFileInfo {
  int32_t format;
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;
  uint64_t imageSize;
  FltChar16 compression[FLT_COMPRESSION_CHARS];
  int32_t orientation;
  int32_t channelOrder;
} ImageFileInfo;

typedef struct BitmapDesc {
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;
  int32_t orientation;
  int32_t channelOrder;
  uint32_t imageSize;
  /* The host's own fields; a filter never touches them. */
  uint8_t* pixels;
  int64_t rowStride;
  void* hostData;
} BitmapDesc;

typedef struct InfoRequest {
  int32_t fileHandle;
  ImageFileInfo* info;
} InfoRequest;

typedef int32_t (*LoadRowsCallback)(void* hostContext, BitmapDesc* bitmap, uint8_t* rowBuffer,
                                    int32_t flags, int32_t row, int32_t rowCount,
                                    void* userData);

typedef struct LoadRequest {
  const FltPathChar* fileName;
  BitmapDesc* bitmap;
  LoadRowsCallback rowsCallback;
  void* userData;
  void* hostContext;
} LoadRequest;

typedef int32_t (*SaveBeginCallback)(BitmapDesc* bitmap, void** saveContext,
                                     int32_t bitsPerPixel, void** userData, uint8_t** rowData,
                                     int32_t rowCount, void* hostParam1, void* hostParam2,
                                     void** saveExtra);
typedef int32_t (*SaveEndCallback)(BitmapDesc* bitmap, void** saveContext, void** userData,
                                   uint8_t** rowData, void** saveExtra);
typedef int32_t (*SaveRowsCallback)(BitmapDesc* bitmap, void* saveContext, uint8_t* rowData,
                                    int32_t row, int32_t rowCount, void* userData,
                                    void* hostParam1, void* hostParam2, void* saveExtra);

typedef struct SaveRequest {
  const FltPathChar* fileName;
  BitmapDesc* bitmap;
  int32_t bitsPerPixel;
  int32_t format;
  void* userData;
  void* hostParam1;
  void* hostParam2;
  SaveBeginCallback beginCallback;
  SaveEndCallback endCallback;
  SaveRowsCallback rowsCallback;
} SaveRequest;

/* The module's exports, by name and number: fltInfo (1), fltLoad (2),
 * fltSave (3) and "_ORCA_Load@0" (4). A host resolves them by name. */
typedef int32_t (*FltInfoFunc)(InfoRequest* request);
typedef int32_t (*FltLoadFunc)(LoadRequest* request);
typedef int32_t (*FltSaveFunc)(SaveRequest* request);
typedef int32_t(FLT_STDCALL* FltOnLoadFunc)(void);

#define FLT_EXPORT_INFO "fltInfo"
#define FLT_EXPORT_LOAD "fltLoad"
#define FLT_EXPORT_SAVE "fltSave"
#define FLT_EXPORT_ON_LOAD "_ORCA_Load@0"

#ifdef __cplusplus
}
#endif

#endif
