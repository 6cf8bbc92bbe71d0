/* libofsgiu: SGI images read and written in a few calls, through the Ofsgiu
 * module and the Ockrnu kernel. C99; usable from C and C++.
 *
 * Images in memory hold 8-bit samples, the samples of a pixel side by side
 * (gray; RGB; RGBA), rows from the top of the image, with no padding between
 * rows. 16-bit files give their samples' high bytes.
 *
 * Every call is complete in itself and thread-safe for distinct images. The
 * module is found and loaded once, on the first call that needs it: beside
 * this library, then in ../lib/ofsgiu/ from the library's folder, then at
 * the path in the environment variable OFSGIU_MODULE (the installed layout's
 * module folder is looked in too, where it is not ../lib/ofsgiu/). A host
 * that locates the module itself names it with ofsgiu_load_module first.
 *
 * Every call returns OFSGIU_OK or a negative ofsgiu_result. Where the caller
 * passes an ofsgiu_error, a failure fills it with the code and a one-line
 * message naming the file (or "memory" for bytes in memory, "descriptor N"
 * for an open file the caller names no other way) and the reason.
 * The library prints nothing. */
#ifndef OFSGIU_OFSGIU_H
#define OFSGIU_OFSGIU_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(OFSGIU_BUILDING)
#define OFSGIU_API __declspec(dllexport)
#else
#define OFSGIU_API __declspec(dllimport)
#endif
#else
#define OFSGIU_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ofsgiu_result {
  OFSGIU_OK = 0,
  OFSGIU_ERR_ARGUMENT = -1,    /* a null pointer, a zero size, a bad channel count or flag */
  OFSGIU_ERR_MODULE = -2,      /* the module cannot be found or loaded */
  OFSGIU_ERR_OPEN = -3,        /* the file cannot be opened */
  OFSGIU_ERR_NOT_SGI = -4,     /* not an SGI file, or too short for an SGI header */
  OFSGIU_ERR_TRUNCATED = -5,   /* truncated or damaged */
  OFSGIU_ERR_UNSUPPORTED = -6, /* a header the codec does not read (no channels, say) */
  OFSGIU_ERR_TOO_LARGE = -7,   /* more pixels than the library holds or a header keeps */
  OFSGIU_ERR_NO_MEMORY = -8,
  OFSGIU_ERR_CREATE = -9,  /* the output cannot be created */
  OFSGIU_ERR_WRITE = -10,  /* the output cannot be written, renamed or closed */
  OFSGIU_ERR_STOPPED = -11 /* a callback of the caller's returned non-zero */
} ofsgiu_result;

#define OFSGIU_MESSAGE_CHARS 512

/* Reads refuse images of more samples (at the channel count delivered) with
 * OFSGIU_ERR_TOO_LARGE, judged from the header before any pixel is read. */
#define OFSGIU_MAX_IMAGE_BYTES ((uint64_t)1 << 32)

typedef struct ofsgiu_error {
  int code;                           /* an ofsgiu_result */
  int system_error;                   /* errno behind the failure, or 0 */
  char message[OFSGIU_MESSAGE_CHARS]; /* one line, UTF-8, no newline */
  /* Where the reason starts in message, after the name and ": ", for hosts
   * that name the file their own way; 0 when the message names no file. */
  uint32_t reason_offset;
} ofsgiu_error;

/* The header's facts. */
typedef struct ofsgiu_info {
  uint32_t width;           /* XSIZE */
  uint32_t height;          /* YSIZE */
  uint32_t channels;        /* ZSIZE */
  uint32_t bits_per_sample; /* 8 or 16 */
  int rle;                  /* 1 for run-length storage, 0 for verbatim */
  char image_name[81];      /* IMAGENAME (80 bytes) up to its first zero byte, zero-terminated */
  uint32_t pix_min;         /* PIXMIN */
  uint32_t pix_max;         /* PIXMAX */
  uint64_t file_size;       /* bytes in the file or the buffer */
  /* What the module's probe reports. */
  int32_t format;          /* the module's format number: 142 verbatim, 143 run-length */
  uint32_t bits_per_pixel; /* the depth the module loads at: 8 x ZSIZE, at most 32 */
  uint64_t image_size;     /* bytes at that depth, rows padded to 4 bytes */
  char compression[64];    /* the compression's name, UTF-8, zero-terminated */
} ofsgiu_info;

/* An image the library allocated (free it with ofsgiu_free_image, never with
 * free: the pixels need not come from malloc), or one the caller describes
 * for a write. */
typedef struct ofsgiu_image {
  uint32_t width;
  uint32_t height;
  uint32_t channels; /* 1, 3 or 4 */
  uint8_t* pixels;   /* width x height x channels bytes */
} ofsgiu_image;

/* Channel counts a read may ask for. OFSGIU_CHANNELS_FILE keeps the file's
 * own: 1, 3 or 4, with 2 channels given as 4 (gray, gray, gray, alpha) and 5
 * or more as their first 4. A count other than the file's converts: gray
 * is spread to RGB, RGB becomes gray as (299 R + 587 G + 114 B + 500) / 1000,
 * alpha is dropped, or added as 255. */
#define OFSGIU_CHANNELS_FILE 0

/* Write flags. */
#define OFSGIU_WRITE_VERBATIM 0
#define OFSGIU_WRITE_RLE 1
/* To a file: write `path` itself, created or truncated, with no temporary
 * file; for callers that make and publish their own. */
#define OFSGIU_WRITE_IN_PLACE 2

/* The header of a file or of bytes in memory, without reading pixels. A
 * header of ZSIZE 0 fails with OFSGIU_ERR_UNSUPPORTED. On failure *info is
 * zeroed. */
OFSGIU_API int ofsgiu_info_file(const char* path, ofsgiu_info* info, ofsgiu_error* error);
OFSGIU_API int ofsgiu_info_memory(const void* data, size_t size, ofsgiu_info* info,
                                  ofsgiu_error* error);

/* A whole image, into pixels the library allocates. `channels` is
 * OFSGIU_CHANNELS_FILE, 1, 3 or 4. On failure *image is empty. */
OFSGIU_API int ofsgiu_read_file(const char* path, int channels, ofsgiu_image* image,
                                ofsgiu_error* error);
OFSGIU_API int ofsgiu_read_memory(const void* data, size_t size, int channels, ofsgiu_image* image,
                                  ofsgiu_error* error);
OFSGIU_API void ofsgiu_free_image(ofsgiu_image* image);

/* Row by row, for images too large to hold. `start` (may be null) is called
 * once with the image's size and the channel count of the rows; then `row`
 * once per row, from the top (y = 0) down, with width x channels samples
 * lent until it returns. A non-zero result from either ends the read with
 * OFSGIU_ERR_STOPPED. */
typedef struct ofsgiu_row_sink {
  int (*start)(void* user, uint32_t width, uint32_t height, uint32_t channels);
  int (*row)(void* user, uint32_t y, const uint8_t* samples);
  void* user;
} ofsgiu_row_sink;
OFSGIU_API int ofsgiu_read_rows_file(const char* path, int channels, const ofsgiu_row_sink* sink,
                                     ofsgiu_error* error);
OFSGIU_API int ofsgiu_read_rows_memory(const void* data, size_t size, int channels,
                                       const ofsgiu_row_sink* sink, ofsgiu_error* error);

/* Writes an image of 1, 3 or 4 channels, verbatim or run-length. To a file:
 * written to a temporary file beside `path`, moved over it when complete; a
 * replaced file keeps its mode, a new one follows the umask. To memory: into
 * bytes the library allocates, freed with ofsgiu_free. */
OFSGIU_API int ofsgiu_write_file(const char* path, const ofsgiu_image* image, int flags,
                                 ofsgiu_error* error);
OFSGIU_API int ofsgiu_write_memory(const ofsgiu_image* image, int flags, void** data, size_t* size,
                                   ofsgiu_error* error);

/* Rows on demand, for images not held whole. `row` returns row y (counted
 * from the top, width x channels samples) where the caller keeps it, or
 * written into `scratch` (room for one row); the pointer must stay valid
 * until the next call. Rows may be asked for in any order and more than once;
 * null ends the write with OFSGIU_ERR_STOPPED. */
typedef struct ofsgiu_row_source {
  uint32_t width;
  uint32_t height;
  uint32_t channels; /* 1, 3 or 4 */
  const uint8_t* (*row)(void* user, uint32_t y, uint8_t* scratch);
  void* user;
} ofsgiu_row_source;
OFSGIU_API int ofsgiu_write_rows_file(const char* path, const ofsgiu_row_source* source, int flags,
                                      ofsgiu_error* error);
OFSGIU_API int ofsgiu_write_rows_memory(const ofsgiu_row_source* source, int flags, void** data,
                                        size_t* size, ofsgiu_error* error);

OFSGIU_API void ofsgiu_free(void* data);

/* The same on a file the caller has open: `fd` is a descriptor of the C
 * runtime (on Windows one from _open or _fileno, of the runtime this library
 * uses), of a regular file; a pipe, a socket or a device fails with
 * OFSGIU_ERR_OPEN (OFSGIU_ERR_CREATE for a write), since the module reads
 * and writes at chosen places. The file is read, or written, from its first
 * byte whatever the descriptor's offset, and the offset is the same after
 * the call (on Windows, whose reads and writes move it, only where no other
 * call uses the descriptor at the same time). Calls on one descriptor may
 * run on many threads at once. The descriptor stays the caller's, open, on success and failure
 * alike. Messages name the file `name` (UTF-8) where given, else
 * "descriptor N".
 *
 * A write needs a descriptor open for writing (else OFSGIU_ERR_CREATE) and
 * not for appending, and writes the file where it is, as
 * OFSGIU_WRITE_IN_PLACE does a named file: from offset 0, the file truncated
 * to what was written. A write that fails once the file is reached (the
 * rows' source stopping it, say) leaves it empty; one refused for its
 * arguments leaves it untouched. */
OFSGIU_API int ofsgiu_info_fd(int fd, const char* name, ofsgiu_info* info, ofsgiu_error* error);
OFSGIU_API int ofsgiu_read_fd(int fd, const char* name, int channels, ofsgiu_image* image,
                              ofsgiu_error* error);
OFSGIU_API int ofsgiu_read_rows_fd(int fd, const char* name, int channels,
                                   const ofsgiu_row_sink* sink, ofsgiu_error* error);
OFSGIU_API int ofsgiu_write_fd(int fd, const char* name, const ofsgiu_image* image, int flags,
                               ofsgiu_error* error);
OFSGIU_API int ofsgiu_write_rows_fd(int fd, const char* name, const ofsgiu_row_source* source,
                                    int flags, ofsgiu_error* error);

/* Loads the module at `path` (UTF-8) rather than searching for it, or with
 * a null path searches now, so that a host learns at once why it cannot be
 * had. Once a module is loaded, the same path succeeds and any other fails
 * with OFSGIU_ERR_MODULE. Messages name the module, not a file. */
OFSGIU_API int ofsgiu_load_module(const char* path, ofsgiu_error* error);
/* The loaded module's path, or null before one is loaded. */
OFSGIU_API const char* ofsgiu_module_path(void);

/* The library's version, "MAJOR.MINOR.PATCH". */
OFSGIU_API const char* ofsgiu_version(void);

#ifdef __cplusplus
}
#endif

#endif
