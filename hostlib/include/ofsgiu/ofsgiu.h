/* libofsgiu: SGI images read and written in a few calls. C99; usable from
 * C and C++.
 *
 * Each job is one call on a source (a file name, bytes in memory, an open
 * descriptor) or a target, with options: ofsgiu_read_info, ofsgiu_read,
 * ofsgiu_read_to (rows to a sink), ofsgiu_write, ofsgiu_write_from (rows
 * from the caller), and the push reader for bytes that arrive in pieces
 * (ofsgiu_push_*). They do their own I/O over the codec core, with no
 * module and no kernel.
 *
 * Images in memory hold 8- or 16-bit samples (16-bit ones as uint16_t in
 * the machine's byte order), the samples of a pixel side by side, rows from
 * the top of the image, with no padding between rows.
 *
 * Every call is complete in itself and thread-safe for distinct images.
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
  OFSGIU_ERR_MODULE = -2,      /* no longer returned: the library loads no module */
  OFSGIU_ERR_OPEN = -3,        /* the file cannot be opened */
  OFSGIU_ERR_NOT_SGI = -4,     /* not an SGI file, or too short for an SGI header */
  OFSGIU_ERR_TRUNCATED = -5,   /* truncated or damaged */
  OFSGIU_ERR_UNSUPPORTED = -6, /* a header the library does not read (no channels, say) */
  OFSGIU_ERR_TOO_LARGE = -7,   /* more pixels than the library holds or a header keeps */
  OFSGIU_ERR_NO_MEMORY = -8,
  OFSGIU_ERR_CREATE = -9,  /* the output cannot be created */
  OFSGIU_ERR_WRITE = -10,  /* the output cannot be written, renamed or closed */
  OFSGIU_ERR_STOPPED = -11 /* a callback of the caller's returned non-zero */
} ofsgiu_result;

#define OFSGIU_MESSAGE_CHARS 512

/* Reads refuse images of more bytes (at the channels and depth delivered) with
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
  /* As the Ofsgiu module describes the file to its hosts. */
  int32_t format;          /* 142 verbatim, 143 run-length */
  uint32_t bits_per_pixel; /* 8 x ZSIZE */
  uint64_t image_size;     /* bytes at that depth, rows padded to 4 bytes */
  char compression[64];    /* "None" or "Run Length" */
  uint32_t dimension;      /* DIMENSION: 1, 2 or 3 */
  uint32_t colormap;       /* COLORMAP */
} ofsgiu_info;

/* An image: one the library allocated (free it with ofsgiu_free_image, never
 * with free: the pixels need not come from malloc), or one the caller
 * describes for a write. */
typedef struct ofsgiu_image {
  uint32_t width;
  uint32_t height;
  uint32_t channels;        /* any count a read gives; 1 to 65535 for a write */
  void* pixels;             /* width x height x channels samples */
  uint32_t bits_per_sample; /* 8 or 16; 0 is taken as 8 */
  char name[81];            /* IMAGENAME, zero-terminated; "" for none */
} ofsgiu_image;

/* ---- Sources, targets and options ---- */

#define OFSGIU_SOURCE_FILE 1   /* path: a file's name (UTF-8) */
#define OFSGIU_SOURCE_MEMORY 2 /* data, size */
#define OFSGIU_SOURCE_FD 3     /* fd; path, if not null, names it in messages */
#define OFSGIU_SOURCE_READER 4 /* data: an ofsgiu_reader; size */

/* Where a read's bytes come from. A file or a descriptor must be a regular
 * file: a FIFO, a socket or a device is refused at once with
 * OFSGIU_ERR_OPEN. A descriptor is read by position from the file's first
 * byte; its offset stays where it was (on Windows, where reads move it, it
 * is put back), and it stays the caller's, open. A file that shrinks while
 * read fails with OFSGIU_ERR_TRUNCATED. */
typedef struct ofsgiu_source {
  int kind;
  const char* path;
  const void* data;
  size_t size;
  int fd;
} ofsgiu_source;

#define OFSGIU_TARGET_FILE 1   /* path */
#define OFSGIU_TARGET_MEMORY 2 /* data, size */
#define OFSGIU_TARGET_FD 3     /* fd; path, if not null, names it in messages */

/* Where a write's bytes go. A file is written to a file no one else can
 * reach (an unnamed one where the system has them), which replaces `path`
 * only once complete, keeping a replaced file's permission bits (its
 * set-user-ID, set-group-ID and sticky bits are dropped) and, where the
 * process may, its owner and group; nothing is left behind on failure. Memory: bytes
 * the library allocates into *data and *size, freed with ofsgiu_free. A
 * descriptor (a regular file open for writing, not for appending) is
 * written from offset 0 and cut to what was written; a write that fails
 * once it has begun leaves it empty. */
typedef struct ofsgiu_target {
  int kind;
  const char* path;
  int fd;
  void** data;
  size_t* size;
} ofsgiu_target;

/* Bytes a caller's function gives by position, for bytes the library cannot
 * address (a JavaScript array seen from WebAssembly): read_at puts exactly
 * `count` bytes from `offset` (never past the source's size) at `out` and
 * returns 0, or anything else to fail the read as truncated. Messages name it
 * "memory", as they do bytes in memory. */
typedef struct ofsgiu_reader {
  void* user;
  int (*read_at)(void* user, uint64_t offset, void* out, size_t count);
} ofsgiu_reader;

static inline ofsgiu_source ofsgiu_source_file(const char* path) {
  ofsgiu_source s = {OFSGIU_SOURCE_FILE, path, 0, 0, -1};
  return s;
}
static inline ofsgiu_source ofsgiu_source_memory(const void* data, size_t size) {
  ofsgiu_source s = {OFSGIU_SOURCE_MEMORY, 0, data, size, -1};
  return s;
}
static inline ofsgiu_source ofsgiu_source_fd(int fd, const char* name) {
  ofsgiu_source s = {OFSGIU_SOURCE_FD, name, 0, 0, fd};
  return s;
}
static inline ofsgiu_source ofsgiu_source_reader(const ofsgiu_reader* reader, size_t size) {
  ofsgiu_source s = {OFSGIU_SOURCE_READER, 0, reader, size, -1};
  return s;
}
static inline ofsgiu_target ofsgiu_target_file(const char* path) {
  ofsgiu_target t = {OFSGIU_TARGET_FILE, path, -1, 0, 0};
  return t;
}
static inline ofsgiu_target ofsgiu_target_memory(void** data, size_t* size) {
  ofsgiu_target t = {OFSGIU_TARGET_MEMORY, 0, -1, data, size};
  return t;
}
static inline ofsgiu_target ofsgiu_target_fd(int fd, const char* name) {
  ofsgiu_target t = {OFSGIU_TARGET_FD, name, fd, 0, 0};
  return t;
}

/* Depths. A read gives the file's own (OFSGIU_DEPTH_FILE) or 8 bits, 16-bit
 * samples v becoming (v * 255 + 32767) / 65535. A write writes the image's
 * own depth (OFSGIU_DEPTH_FILE) or 8 or 16 bits: 8-bit samples v become
 * v * 257, 16-bit ones are rounded as on reading. */
#define OFSGIU_DEPTH_FILE 0

/* Channel counts a read may ask for. OFSGIU_CHANNELS_FILE gives the file's
 * own as stored, any count (2: gray and alpha; 5 or more as they are). 1, 3
 * or 4 converts: gray is spread to RGB, RGB becomes gray as (299 R + 587 G +
 * 114 B + 500) / 1000, alpha is dropped, or added as the largest sample;
 * 2 channels are gray and alpha, and of 5 or more the first 4 are used. */
#define OFSGIU_CHANNELS_FILE 0

#define OFSGIU_STORAGE_VERBATIM 0
#define OFSGIU_STORAGE_RLE 1

/* Write flags. To a file: write `path` itself, created or truncated, with no
 * temporary file; for callers that make and publish their own. */
#define OFSGIU_WRITE_IN_PLACE 2

/* Options of a job; a null pointer gives the defaults, all zero. */
typedef struct ofsgiu_options {
  int depth;        /* OFSGIU_DEPTH_FILE, 8 or (writes) 16 */
  int channels;     /* reads: OFSGIU_CHANNELS_FILE, 1, 3 or 4 */
  int storage;      /* writes: OFSGIU_STORAGE_VERBATIM or OFSGIU_STORAGE_RLE */
  const char* name; /* writes: IMAGENAME (at most 79 bytes); null: the image's own */
  int flags;        /* writes: OFSGIU_WRITE_IN_PLACE */
} ofsgiu_options;

/* ---- Reads ---- */

/* The header's facts, without reading pixels. A header of ZSIZE 0 fails with
 * OFSGIU_ERR_UNSUPPORTED. On failure *info is zeroed. */
OFSGIU_API int ofsgiu_read_info(const ofsgiu_source* source, ofsgiu_info* info,
                                ofsgiu_error* error);

/* A whole image, into pixels the library allocates; image->name is the
 * file's IMAGENAME. Images of more than OFSGIU_MAX_IMAGE_BYTES (at the
 * depth and channels given) fail with OFSGIU_ERR_TOO_LARGE before any pixel
 * is decoded. On failure *image is empty. */
OFSGIU_API int ofsgiu_read(const ofsgiu_source* source, const ofsgiu_options* options,
                           ofsgiu_image* image, ofsgiu_error* error);
OFSGIU_API void ofsgiu_free_image(ofsgiu_image* image);

/* Row by row: `start` (may be null) once, with the image's shape (pixels
 * null); then `row` once per row, from the top (y = 0) down, with width x
 * channels samples lent until it returns. A non-zero result from either ends
 * the read with OFSGIU_ERR_STOPPED. */
typedef struct ofsgiu_sink {
  int (*start)(void* user, const ofsgiu_image* shape);
  int (*row)(void* user, uint32_t y, const void* samples);
  void* user;
} ofsgiu_sink;
OFSGIU_API int ofsgiu_read_to(const ofsgiu_source* source, const ofsgiu_options* options,
                              const ofsgiu_sink* sink, ofsgiu_error* error);

/* The push reader, for bytes that arrive in pieces (a network, a loader
 * fed by its host): made with the read's options and the name its messages
 * give ("memory" if null), fed the file's bytes in order in pieces of any
 * size, then finished. The header is checked as soon as its bytes are in,
 * so a feed fails early on a file that is not SGI or too large. The rows go
 * to the sink (if not null) as soon as every byte they need is in (for a
 * verbatim file, whose top row is stored last, that is at the end);
 * ofsgiu_push_finish fails with OFSGIU_ERR_TRUNCATED if they never are.
 * Bytes after those are not kept, and a run-length header whose rows lie
 * past twice the largest file any writer makes of it (and past 64 MiB) is
 * decoded with what that much holds, so a hostile header cannot make the
 * reader gather without end.
 * Without a sink the reader keeps the image, and finish gives it where
 * `image` is not null (with a sink, finish leaves *image empty). A failure
 * is final: every later call on the reader gives it again. */
typedef struct ofsgiu_push ofsgiu_push;
OFSGIU_API ofsgiu_push* ofsgiu_push_new(const ofsgiu_options* options, const ofsgiu_sink* sink,
                                        const char* name, ofsgiu_error* error);
OFSGIU_API int ofsgiu_push_feed(ofsgiu_push* push, const void* data, size_t size,
                                ofsgiu_error* error);
/* The header's facts once its bytes are in; OFSGIU_ERR_TRUNCATED before. */
OFSGIU_API int ofsgiu_push_info(const ofsgiu_push* push, ofsgiu_info* info);
OFSGIU_API int ofsgiu_push_finish(ofsgiu_push* push, ofsgiu_image* image, ofsgiu_error* error);
OFSGIU_API void ofsgiu_push_free(ofsgiu_push* push);

/* ---- Writes ---- */

/* Writes an image of 1 to 65535 channels, verbatim or run-length, at 8 or
 * 16 bits. PIXMIN and PIXMAX are 0 and the depth's largest sample (255 or
 * 65535), as other writers set them: readers that take them for the range
 * of the samples (netpbm) then read the samples as they are. Every
 * run-length row ends with a packet of no samples, which some readers
 * need. */
OFSGIU_API int ofsgiu_write(const ofsgiu_target* target, const ofsgiu_image* image,
                            const ofsgiu_options* options, ofsgiu_error* error);

/* Rows on demand, for images not held whole: `row` is asked for each row
 * once, from the top (y = 0) down, and returns its width x channels samples
 * (at shape.bits_per_sample) where the caller keeps them, or written into
 * `scratch` (room for one row); the pointer must stay valid until the next
 * call. Null ends the write with OFSGIU_ERR_STOPPED. */
typedef struct ofsgiu_rows {
  ofsgiu_image shape; /* pixels unused */
  const void* (*row)(void* user, uint32_t y, void* scratch);
  void* user;
} ofsgiu_rows;
OFSGIU_API int ofsgiu_write_from(const ofsgiu_target* target, const ofsgiu_rows* rows,
                                 const ofsgiu_options* options, ofsgiu_error* error);

OFSGIU_API void ofsgiu_free(void* data);

/* The library's version, "MAJOR.MINOR.PATCH". */
OFSGIU_API const char* ofsgiu_version(void);

/* ---- Chosen rows ----
 * For hosts that need only some rows (a thumbnail, a shrunk image, the
 * rows a region shows): each row is decoded on its own, a run-length row
 * through the file's tables and a verbatim one at its place, so a read
 * costs the rows it gives, not the image. Before the first row, every
 * row's bytes are checked against the file, and the packets of any row
 * longer than a writer makes one, so a file a full read fails on, part way,
 * fails here too (with the same code), whichever rows are chosen, and
 * rows then fail only where the file cannot be read (it shrank). A
 * damaged row whose packets give too few samples is completed as a full
 * read completes it, from the rows above it, decoding up to 32 of them
 * again where they were not decoded just before; a longer chain of such
 * rows, which no writer makes, ends in zeros. */

/* Which rows a read gives: `wanted` is asked once for each row, from the
 * top (y = 0) down, after the sink's start; non-zero: the row is decoded
 * and handed to the sink's row, else it is skipped undecoded. */
typedef struct ofsgiu_row_choice {
  int (*wanted)(void* user, uint32_t y);
  void* user;
} ofsgiu_row_choice;

/* ofsgiu_read_to for the chosen rows (a null choice or callback: all). */
OFSGIU_API int ofsgiu_read_chosen_to(const ofsgiu_source* source, const ofsgiu_options* options,
                                     const ofsgiu_row_choice* choice, const ofsgiu_sink* sink,
                                     ofsgiu_error* error);

/* ofsgiu_push_new for the chosen rows: the sink (not null) gets only them. */
OFSGIU_API ofsgiu_push* ofsgiu_push_new_chosen(const ofsgiu_options* options,
                                               const ofsgiu_row_choice* choice,
                                               const ofsgiu_sink* sink, const char* name,
                                               ofsgiu_error* error);

/* A decoder for rows in any order, asked for as often as wanted: opening
 * reads and checks the header and the tables (failing as ofsgiu_read would
 * on every fault it finds there, and on any row past the end of the file),
 * and keeps the source: a file stays open, a descriptor must stay open and
 * bytes in memory valid until the decoder is closed. Rows are read by
 * position with buffers of each call's own, so several threads may ask for
 * rows of one decoder at once. Options as for ofsgiu_read (depth,
 * channels); the image's size is judged as a read judges it. */
typedef struct ofsgiu_decoder ofsgiu_decoder;
OFSGIU_API ofsgiu_decoder* ofsgiu_decoder_open(const ofsgiu_source* source,
                                               const ofsgiu_options* options, ofsgiu_error* error);
/* The rows' shape (pixels null, name the file's IMAGENAME) and the
 * header's facts. */
OFSGIU_API int ofsgiu_decoder_shape(const ofsgiu_decoder* decoder, ofsgiu_image* shape,
                                    ofsgiu_info* info);
/* Rows y to y + count - 1 (from the top) into `pixels`, `stride` bytes
 * apart (at least a row's width x channels samples; for 16-bit samples,
 * pixels and stride aligned to 2 bytes). */
OFSGIU_API int ofsgiu_decoder_rows(const ofsgiu_decoder* decoder, uint32_t y, uint32_t count,
                                   void* pixels, size_t stride, ofsgiu_error* error);
OFSGIU_API void ofsgiu_decoder_close(ofsgiu_decoder* decoder);

/* ---- A file's extent ----
 * How many bytes from its start a file's image needs, told from its first
 * bytes, fed in order and in pieces of any size: for a copy from a pipe or
 * a device to stop where the image ends. ofsgiu_extent_needed returns
 * OFSGIU_OK once it knows: the bytes a read of the whole file (its channels,
 * its depth) reads, the end of the furthest run-length row (rows of length 0
 * lie nowhere) or of the verbatim planes, and for a header no read takes,
 * the header's bytes, enough for a read to say why. Before it knows, it
 * returns OFSGIU_ERR_TRUNCATED and the bytes it needs to know more. Memory
 * stays under 1.1 MiB: run-length tables of more than 262144 channel rows
 * give a bound instead (the largest start plus the largest length), never
 * short of the rows. */
typedef struct ofsgiu_extent ofsgiu_extent;
OFSGIU_API ofsgiu_extent* ofsgiu_extent_new(void);
/* OFSGIU_ERR_ARGUMENT for a null extent, or null data with a size. */
OFSGIU_API int ofsgiu_extent_feed(ofsgiu_extent* extent, const void* data, size_t size);
OFSGIU_API int ofsgiu_extent_needed(const ofsgiu_extent* extent, uint64_t* bytes);
OFSGIU_API void ofsgiu_extent_free(ofsgiu_extent* extent);

/* ---- Older calls ----
 * Kept, as wrappers over the calls above, until their callers have moved:
 * 8-bit samples only (16-bit files give their samples' high bytes, as the
 * Ofsgiu module gives them), and OFSGIU_CHANNELS_FILE gives 1, 3 or 4
 * channels, 2 channels as 4 (gray, gray, gray, alpha) and 5 or more as their
 * first 4. */

#define OFSGIU_WRITE_VERBATIM 0
#define OFSGIU_WRITE_RLE 1

OFSGIU_API int ofsgiu_info_file(const char* path, ofsgiu_info* info, ofsgiu_error* error);
OFSGIU_API int ofsgiu_info_memory(const void* data, size_t size, ofsgiu_info* info,
                                  ofsgiu_error* error);
OFSGIU_API int ofsgiu_info_fd(int fd, const char* name, ofsgiu_info* info, ofsgiu_error* error);
OFSGIU_API int ofsgiu_read_file(const char* path, int channels, ofsgiu_image* image,
                                ofsgiu_error* error);
OFSGIU_API int ofsgiu_read_memory(const void* data, size_t size, int channels, ofsgiu_image* image,
                                  ofsgiu_error* error);
OFSGIU_API int ofsgiu_read_fd(int fd, const char* name, int channels, ofsgiu_image* image,
                              ofsgiu_error* error);

typedef struct ofsgiu_row_sink {
  int (*start)(void* user, uint32_t width, uint32_t height, uint32_t channels);
  int (*row)(void* user, uint32_t y, const uint8_t* samples);
  void* user;
} ofsgiu_row_sink;
OFSGIU_API int ofsgiu_read_rows_file(const char* path, int channels, const ofsgiu_row_sink* sink,
                                     ofsgiu_error* error);
OFSGIU_API int ofsgiu_read_rows_memory(const void* data, size_t size, int channels,
                                       const ofsgiu_row_sink* sink, ofsgiu_error* error);
OFSGIU_API int ofsgiu_read_rows_fd(int fd, const char* name, int channels,
                                   const ofsgiu_row_sink* sink, ofsgiu_error* error);

/* Flags: OFSGIU_WRITE_VERBATIM or OFSGIU_WRITE_RLE, and OFSGIU_WRITE_IN_PLACE. */
OFSGIU_API int ofsgiu_write_file(const char* path, const ofsgiu_image* image, int flags,
                                 ofsgiu_error* error);
OFSGIU_API int ofsgiu_write_memory(const ofsgiu_image* image, int flags, void** data, size_t* size,
                                   ofsgiu_error* error);
OFSGIU_API int ofsgiu_write_fd(int fd, const char* name, const ofsgiu_image* image, int flags,
                               ofsgiu_error* error);

/* Rows asked for in any order and more than once (the older writes). */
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
OFSGIU_API int ofsgiu_write_rows_fd(int fd, const char* name, const ofsgiu_row_source* source,
                                    int flags, ofsgiu_error* error);

#ifdef __cplusplus
}
#endif

#endif
