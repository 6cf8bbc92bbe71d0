/* gdk-pixbuf loader for SGI images (.sgi, .rgb, .rgba, .bw, .int, .inta),
 * reading and writing through libofsgiu.
 *
 * Loading, whole or incremental, gathers the file's bytes and decodes them
 * from memory: as soon as the bytes the header (and for run-length storage
 * the offset tables) call for are all there, else when the caller stops.
 * The gathered bytes never exceed what the header allows for, so a hostile
 * header cannot make the buffer grow without end; the image's own size is
 * bounded by the library, which refuses what it cannot hold. */
/* mremap */
#define _GNU_SOURCE
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gmodule.h>
#include <ofsgiu/ofsgiu.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define SGI_HEADER_BYTES 512u
/* Bytes always gathered before giving up on a header's row offsets. */
#define SGI_GATHER_FLOOR ((guint64)64 << 20)
/* Rows announced to updated_func at a time. */
#define SGI_UPDATE_ROWS 64u

typedef struct SgiContext {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;

  guint8* data;         /* the bytes so far */
  gsize size;           /* bytes held */
  gsize capacity;       /* bytes allocated */
  gboolean data_mapped; /* data is a mapping of its own (large files), not from malloc */
  const guint8* view;   /* else: the bytes of a mapped file, decoded in place */
  gsize view_size;
  gsize needed; /* bytes the file needs, 0 while not yet known */
  gboolean header_read;
  gboolean tables_read; /* run-length offset tables seen (or not needed) */
  gboolean done;        /* decoded, or failed: later bytes are ignored */
  ofsgiu_info info;

  /* During a decode. */
  GdkPixbuf* pixbuf; /* full size, being filled */
  guint8* pixels;    /* its pixels */
  int rowstride;
  guint32 channels; /* 3 or 4 */
  int want_width;   /* what size_func asked for */
  int want_height;
  gboolean scale; /* smaller than the image: scaled at the end */
  guint32 rows_done;
  guint32 rows_announced;
  GError* sink_error; /* set by the sink when it stops the read */
} SgiContext;

static GQuark sgi_error_domain(void) { return GDK_PIXBUF_ERROR; }

static int sgi_error_code(int result) {
  switch (result) {
    case OFSGIU_ERR_NOT_SGI:
      return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case OFSGIU_ERR_TRUNCATED:
    case OFSGIU_ERR_UNSUPPORTED:
      return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    case OFSGIU_ERR_TOO_LARGE:
    case OFSGIU_ERR_NO_MEMORY:
      return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    default:
      return GDK_PIXBUF_ERROR_FAILED;
  }
}

/* The library's message without the name it gives the bytes ("memory"):
 * gdk-pixbuf names the file itself. */
static void sgi_set_library_error(GError** error, int result, const ofsgiu_error* e) {
  const char* message = e->reason_offset < sizeof e->message ? e->message + e->reason_offset : "";
  if (message[0] == '\0') message = "the SGI image could not be read";
  g_set_error_literal(error, sgi_error_domain(), sgi_error_code(result), message);
}

static guint32 sgi_be32(const guint8* p) {
  return ((guint32)p[0] << 24) | ((guint32)p[1] << 16) | ((guint32)p[2] << 8) | (guint32)p[3];
}

/* Bytes a writer makes of a file with this header at most: the header, for
 * run-length storage the two offset tables, and the rows of the (at most 4)
 * channels a decode reads: verbatim exactly their samples, run-length every
 * sample a literal (one count per 127 samples) and a terminating count. */
static guint64 sgi_writers_largest(const ofsgiu_info* info) {
  const guint64 bytes = info->bits_per_sample == 16 ? 2 : 1;
  const guint64 read_rows = (guint64)info->height * MIN(info->channels, 4u);
  if (!info->rle) return SGI_HEADER_BYTES + read_rows * info->width * bytes;
  const guint64 table_rows = (guint64)info->height * info->channels; /* < 2^32 */
  const guint64 row = ((guint64)info->width + (info->width + 126) / 127 + 1) * bytes;
  return SGI_HEADER_BYTES + table_rows * 8 + read_rows * row;
}

/* The most bytes gathered for a header: room for loose writers (rows longer
 * than their packets, gaps) beyond what any writer makes, but not the 8 GiB
 * that a hostile file's offsets and lengths can claim. */
static guint64 sgi_gather_limit(const ofsgiu_info* info) {
  const guint64 limit = MAX(2 * sgi_writers_largest(info), SGI_GATHER_FLOOR);
  return MIN(limit, (guint64)G_MAXSIZE);
}

/* Memory of large images and buffers: a mapping of its own, in huge pages
 * where the system offers them, since faulting in 4 KiB pages costs more
 * than decoding. Fresh mappings are zero. */
#define SGI_MAP_FROM ((gsize)4 << 20)
#define SGI_HUGE_PAGE ((gsize)2 << 20)

static guint8* sgi_map(gsize size) {
  if (size > G_MAXSIZE - SGI_HUGE_PAGE) return NULL;
  const gsize span = size + SGI_HUGE_PAGE;
  void* p = mmap(NULL, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return NULL;
  /* Aligned to a huge page, the rest given back. */
  guint8* start = p;
  guint8* aligned =
      (guint8*)(((guintptr)start + SGI_HUGE_PAGE - 1) & ~(guintptr)(SGI_HUGE_PAGE - 1));
  const gsize page = (gsize)sysconf(_SC_PAGESIZE);
  const gsize length = (size + page - 1) / page * page;
  if (aligned > start) munmap(start, (gsize)(aligned - start));
  if (start + span > aligned + length)
    munmap(aligned + length, (gsize)(start + span - aligned - length));
#ifdef MADV_HUGEPAGE
  madvise(aligned, length, MADV_HUGEPAGE);
#endif
  return aligned;
}

static void sgi_unmap(guint8* p, gsize size) {
  if (p) munmap(p, size);
}

static guint64 sgi_table_rows(const ofsgiu_info* info) {
  return info->rle ? (guint64)info->height * info->channels : 0;
}

static gboolean sgi_reserve(SgiContext* context, gsize wanted, GError** error) {
  if (wanted <= context->capacity) return TRUE;
  gsize capacity = context->capacity ? context->capacity : 64 * 1024;
  while (capacity < wanted) capacity = capacity > G_MAXSIZE / 2 ? wanted : capacity * 2;
  /* Once the file's size is known, all of it at once (it is only address
   * space until written), up to 1 GiB at a time. */
  if (context->needed && wanted <= context->needed)
    capacity = MAX(wanted, MIN(context->needed, (gsize)1 << 30));
  guint8* grown = NULL;
  if (context->data_mapped) {
    void* moved = mremap(context->data, context->capacity, capacity, MREMAP_MAYMOVE);
    grown = moved == MAP_FAILED ? NULL : moved;
  } else if (capacity >= SGI_MAP_FROM) {
    grown = sgi_map(capacity);
    if (grown) {
      if (context->size) memcpy(grown, context->data, context->size);
      g_free(context->data);
      context->data_mapped = TRUE;
    }
  } else {
    grown = g_try_realloc(context->data, capacity);
  }
  if (!grown) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory for %" G_GSIZE_FORMAT " bytes of an SGI file", wanted);
    return FALSE;
  }
  context->data = grown;
  context->capacity = capacity;
  return TRUE;
}

static void sgi_free_data(SgiContext* context) {
  if (context->data_mapped) {
    sgi_unmap(context->data, context->capacity);
  } else {
    g_free(context->data);
  }
  context->data = NULL;
  context->data_mapped = FALSE;
  context->size = context->capacity = 0;
}

/* --- Decoding: rows from the library straight into the pixbuf. */

static void sgi_announce(SgiContext* context) {
  if (context->scale || !context->updated_func) return;
  if (context->rows_done == context->rows_announced) return;
  context->updated_func(context->pixbuf, 0, (int)context->rows_announced, (int)context->info.width,
                        (int)(context->rows_done - context->rows_announced), context->user_data);
  context->rows_announced = context->rows_done;
}

/* Pixels from sgi_alloc_pixels; `data` holds their size when mapped. */
static void sgi_free_pixels(guchar* pixels, gpointer data) {
  const gsize mapped = GPOINTER_TO_SIZE(data);
  if (mapped) {
    sgi_unmap(pixels, mapped);
  } else {
    g_free(pixels);
  }
}

static guint8* sgi_alloc_pixels(gsize size, gsize* mapped) {
  *mapped = 0;
  if (size >= SGI_MAP_FROM) {
    guint8* p = sgi_map(size);
    if (p) {
      *mapped = size;
      return p;
    }
  }
  return g_try_malloc0(size);
}

static int sgi_sink_start(void* user, uint32_t width, uint32_t height, uint32_t channels) {
  SgiContext* context = user;
  if (channels != context->channels || width != context->info.width ||
      height != context->info.height || width == 0 || height == 0) {
    g_set_error(&context->sink_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "the image's size changed while it was read");
    return 1;
  }
  /* Rows are padded to 4 bytes, as gdk-pixbuf lays them out; zeroed memory
   * (fresh pages for large images) so that a file that fails part way shows
   * black rather than stale bytes. */
  const guint64 rowstride = ((guint64)width * channels + 3) & ~(guint64)3;
  if (rowstride > G_MAXINT || height > G_MAXINT || rowstride * height > G_MAXSIZE) {
    g_set_error(&context->sink_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "an SGI image of %u x %u is too large", (unsigned)width, (unsigned)height);
    return 1;
  }
  gsize mapped;
  guint8* pixels = sgi_alloc_pixels((gsize)(rowstride * height), &mapped);
  if (!pixels) {
    g_set_error(&context->sink_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory for an SGI image of %u x %u", (unsigned)width, (unsigned)height);
    return 1;
  }
  context->pixbuf = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, channels == 4, 8,
                                             (int)width, (int)height, (int)rowstride,
                                             sgi_free_pixels, GSIZE_TO_POINTER(mapped));
  if (!context->pixbuf) {
    sgi_free_pixels(pixels, GSIZE_TO_POINTER(mapped));
    g_set_error(&context->sink_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory for an SGI image of %u x %u", (unsigned)width, (unsigned)height);
    return 1;
  }
  context->pixels = pixels;
  context->rowstride = (int)rowstride;
  if (!context->scale && context->prepared_func)
    context->prepared_func(context->pixbuf, NULL, context->user_data);
  return 0;
}

static int sgi_sink_row(void* user, uint32_t y, const uint8_t* samples) {
  SgiContext* context = user;
  if (y >= context->info.height) return 1;
  memcpy(context->pixels + (gsize)y * (gsize)context->rowstride, samples,
         (gsize)context->info.width * context->channels);
  /* Rows come from the top down. */
  context->rows_done = y + 1;
  if (context->rows_done - context->rows_announced >= SGI_UPDATE_ROWS) sgi_announce(context);
  return 0;
}

/* Channels the pixbuf gets: RGB for gray and RGB files, RGBA where there is
 * alpha (2 channels, 4, or more, of which the first 4 are kept). */
static guint32 sgi_pixbuf_channels(guint32 file_channels) {
  return file_channels <= 1 || file_channels == 3 ? 3 : 4;
}

/* Calls size_func with the image's size; FALSE when the caller asked for no
 * pixels (a zero size, as gdk_pixbuf_get_file_info does). */
static gboolean sgi_ask_size(SgiContext* context, GError** error) {
  int width = (int)MIN(context->info.width, (guint32)G_MAXINT);
  int height = (int)MIN(context->info.height, (guint32)G_MAXINT);
  context->want_width = width;
  context->want_height = height;
  if (!context->size_func) return TRUE;
  context->size_func(&width, &height, context->user_data);
  if (width <= 0 || height <= 0) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "loading the SGI image was stopped after its size");
    return FALSE;
  }
  context->want_width = width;
  context->want_height = height;
  context->scale = (guint32)width < context->info.width || (guint32)height < context->info.height;
  return TRUE;
}

/* Decodes the bytes held; the pixbuf (owned by the context) on success. */
static gboolean sgi_decode(SgiContext* context, GError** error) {
  context->done = TRUE;
  const guint8* bytes = context->view ? context->view : context->data;
  const gsize size = context->view ? context->view_size : context->size;
  ofsgiu_error e;
  memset(&e, 0, sizeof e);
  int result = OFSGIU_OK;
  if (!context->header_read) {
    result = ofsgiu_info_memory(bytes, size, &context->info, &e);
    if (result != OFSGIU_OK) {
      sgi_set_library_error(error, result, &e);
      return FALSE;
    }
    context->header_read = TRUE;
    if (!sgi_ask_size(context, error)) return FALSE;
  }
  context->channels = sgi_pixbuf_channels(context->info.channels);
  const ofsgiu_row_sink sink = {sgi_sink_start, sgi_sink_row, context};
  result = ofsgiu_read_rows_memory(bytes, size, (int)context->channels, &sink, &e);
  if (result != OFSGIU_OK) {
    if (context->sink_error) {
      g_propagate_error(error, context->sink_error);
      context->sink_error = NULL;
    } else {
      sgi_set_library_error(error, result, &e);
    }
    if (context->pixbuf) sgi_announce(context); /* the rows that were read */
    return FALSE;
  }
  if (!context->pixbuf || context->rows_done != context->info.height) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                        "the SGI image ended before its last row");
    return FALSE;
  }
  /* The bytes are no longer needed. */
  sgi_free_data(context);
  if (context->scale) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(context->pixbuf, context->want_width,
                                                context->want_height, GDK_INTERP_BILINEAR);
    if (!scaled) {
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                          "not enough memory to scale the SGI image");
      return FALSE;
    }
    g_object_unref(context->pixbuf);
    context->pixbuf = scaled;
    if (context->prepared_func) context->prepared_func(scaled, NULL, context->user_data);
    if (context->updated_func)
      context->updated_func(scaled, 0, 0, gdk_pixbuf_get_width(scaled),
                            gdk_pixbuf_get_height(scaled), context->user_data);
  } else {
    sgi_announce(context);
  }
  return TRUE;
}

/* --- Incremental loading. */

static gpointer sgi_begin_load(GdkPixbufModuleSizeFunc size_func,
                               GdkPixbufModulePreparedFunc prepared_func,
                               GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data,
                               GError** error) {
  (void)error;
  SgiContext* context = g_new0(SgiContext, 1);
  context->size_func = size_func;
  context->prepared_func = prepared_func;
  context->updated_func = updated_func;
  context->user_data = user_data;
  return context;
}

static void sgi_free_context(SgiContext* context) {
  if (context->pixbuf) g_object_unref(context->pixbuf);
  if (context->sink_error) g_error_free(context->sink_error);
  sgi_free_data(context);
  g_free(context);
}

/* Looks at the bytes so far: the header once it is there, the run-length
 * tables once they are, each narrowing the bytes the file needs. */
static gboolean sgi_learn(SgiContext* context, GError** error) {
  if (!context->header_read && context->size >= SGI_HEADER_BYTES) {
    ofsgiu_error e;
    memset(&e, 0, sizeof e);
    const int result = ofsgiu_info_memory(context->data, SGI_HEADER_BYTES, &context->info, &e);
    if (result != OFSGIU_OK) {
      context->done = TRUE;
      sgi_set_library_error(error, result, &e);
      return FALSE;
    }
    context->header_read = TRUE;
    if (!sgi_ask_size(context, error)) {
      context->done = TRUE;
      return FALSE;
    }
    const guint64 limit = sgi_gather_limit(&context->info);
    const guint64 pixels = (guint64)context->info.width * context->info.height *
                           sgi_pixbuf_channels(context->info.channels);
    const guint64 tables_end = SGI_HEADER_BYTES + sgi_table_rows(&context->info) * 8;
    if (pixels > OFSGIU_MAX_IMAGE_BYTES) {
      /* More than the library holds: it refuses the file, in its words,
       * once it has what it reads before the size (the tables). */
      context->needed =
          (gsize)MIN(context->info.rle ? tables_end : SGI_HEADER_BYTES, SGI_GATHER_FLOOR);
      context->tables_read = TRUE;
    } else if (!context->info.rle) {
      context->needed = (gsize)sgi_writers_largest(&context->info);
      context->tables_read = TRUE;
    } else {
      context->needed = (gsize)MIN(tables_end, limit);
      context->tables_read = tables_end > limit;
    }
  }
  if (context->header_read && !context->tables_read && context->size >= context->needed) {
    /* The furthest byte a decode reads: every row read must lie whole in
     * the file. */
    const guint64 rows = sgi_table_rows(&context->info);
    const guint8* starts = context->data + SGI_HEADER_BYTES;
    const guint8* lengths = starts + rows * 4;
    const guint64 read_rows = (guint64)context->info.height * MIN(context->info.channels, 4u);
    guint64 end = context->size;
    for (guint64 i = 0; i < read_rows; i++) {
      const guint64 row_end = (guint64)sgi_be32(starts + i * 4) + sgi_be32(lengths + i * 4);
      if (row_end > end) end = row_end;
    }
    context->needed = (gsize)MIN(end, sgi_gather_limit(&context->info));
    context->tables_read = TRUE;
  }
  return TRUE;
}

static gboolean sgi_load_increment(gpointer data, const guchar* buf, guint size, GError** error) {
  SgiContext* context = data;
  if (context->done) return TRUE; /* bytes past the end of the image */
  while (size > 0) {
    /* Take bytes up to the next point where something is learnt. */
    gsize take = size;
    if (!context->header_read) {
      take = MIN(take, SGI_HEADER_BYTES - context->size);
    } else if (context->size + take > context->needed) {
      take = context->needed - context->size;
    }
    if (take > 0) {
      if (!sgi_reserve(context, context->size + take, error)) {
        context->done = TRUE;
        return FALSE;
      }
      memcpy(context->data + context->size, buf, take);
      context->size += take;
      buf += take;
      size -= (guint)take;
    }
    if (!sgi_learn(context, error)) return FALSE;
    if (context->header_read && context->tables_read && context->size >= context->needed)
      return sgi_decode(context, error);
    if (take == 0) break; /* nothing more can be taken; never spin */
  }
  return TRUE;
}

static gboolean sgi_stop_load(gpointer data, GError** error) {
  SgiContext* context = data;
  gboolean ok = TRUE;
  if (!context->done) {
    if (context->size == 0) {
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                          "the SGI file is empty");
      ok = FALSE;
    } else {
      ok = sgi_decode(context, error);
    }
  } else if (!context->pixbuf || context->rows_done != context->info.height) {
    /* Failed earlier; that error was reported then. */
    if (error && !*error)
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                          "the SGI image could not be read");
    ok = FALSE;
  }
  sgi_free_context(context);
  return ok;
}

/* --- Whole files: the same path, fed from the file. */

/* A regular file is decoded where it lies, mapped; anything else is read
 * as a stream would be. */
static GdkPixbuf* sgi_load(FILE* f, GError** error) {
  SgiContext* context = sgi_begin_load(NULL, NULL, NULL, NULL, error);
  gboolean ok = TRUE;
  struct stat st;
  const off_t at = ftello(f);
  void* map = MAP_FAILED;
  gsize map_size = 0;
  if (at >= 0 && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > at &&
      (guint64)st.st_size <= G_MAXSIZE) {
    map_size = (gsize)st.st_size;
    map = mmap(NULL, map_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(f), 0);
  }
  if (map != MAP_FAILED) {
    context->view = (const guint8*)map + at;
    context->view_size = map_size - (gsize)at;
    ok = sgi_decode(context, error);
    munmap(map, map_size);
  } else {
    guchar* chunk = g_malloc(1 << 16);
    size_t got;
    while (ok && !context->done && (got = fread(chunk, 1, 1 << 16, f)) > 0)
      ok = sgi_load_increment(context, chunk, (guint)got, error);
    g_free(chunk);
    if (ok && !context->done && ferror(f)) {
      g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_IO, "the SGI file could not be read");
      ok = FALSE;
    }
    if (ok && !context->done) {
      if (context->size > 0) {
        ok = sgi_decode(context, error);
      } else {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "the SGI file is empty");
        ok = FALSE;
      }
    }
  }
  GdkPixbuf* pixbuf = ok ? g_object_ref(context->pixbuf) : NULL;
  sgi_free_context(context);
  return pixbuf;
}

/* --- Saving. */

static gboolean sgi_parse_options(gchar** keys, gchar** values, int* flags, GError** error) {
  *flags = OFSGIU_WRITE_VERBATIM;
  for (int i = 0; keys && keys[i]; i++) {
    if (strcmp(keys[i], "compression") != 0) {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                  "SGI saving has no option \"%s\"", keys[i]);
      return FALSE;
    }
    if (strcmp(values[i], "rle") == 0) {
      *flags = OFSGIU_WRITE_RLE;
    } else if (strcmp(values[i], "verbatim") == 0 || strcmp(values[i], "none") == 0) {
      *flags = OFSGIU_WRITE_VERBATIM;
    } else {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                  "SGI compression must be \"rle\" or \"verbatim\", not \"%s\"", values[i]);
      return FALSE;
    }
  }
  return TRUE;
}

/* The pixbuf as SGI bytes in memory (freed with ofsgiu_free). */
static gboolean sgi_encode(GdkPixbuf* pixbuf, gchar** keys, gchar** values, void** out,
                           size_t* out_size, GError** error) {
  int flags;
  if (!sgi_parse_options(keys, values, &flags, error)) return FALSE;
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || (channels != 3 && channels != 4)) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
                        "SGI saving takes 8-bit RGB or RGBA images");
    return FALSE;
  }
  const gsize row_bytes = (gsize)width * (gsize)channels;
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  guint8* packed = NULL;
  /* The library takes rows without padding. */
  if ((gsize)rowstride != row_bytes) {
    packed = g_try_malloc((gsize)height * row_bytes);
    if (!packed) {
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                          "not enough memory to save the SGI image");
      return FALSE;
    }
    for (int y = 0; y < height; y++)
      memcpy(packed + (gsize)y * row_bytes, pixels + (gsize)y * (gsize)rowstride, row_bytes);
    pixels = packed;
  }
  ofsgiu_image image;
  memset(&image, 0, sizeof image);
  image.width = (uint32_t)width;
  image.height = (uint32_t)height;
  image.channels = (uint32_t)channels;
  image.pixels = (void*)pixels;
  image.bits_per_sample = 8;
  ofsgiu_error e;
  memset(&e, 0, sizeof e);
  const int result = ofsgiu_write_memory(&image, flags, out, out_size, &e);
  g_free(packed);
  if (result != OFSGIU_OK) {
    sgi_set_library_error(error, result, &e);
    return FALSE;
  }
  return TRUE;
}

static gboolean sgi_save_to_callback(GdkPixbufSaveFunc save_func, gpointer user_data,
                                     GdkPixbuf* pixbuf, gchar** keys, gchar** values,
                                     GError** error) {
  void* bytes = NULL;
  size_t size = 0;
  if (!sgi_encode(pixbuf, keys, values, &bytes, &size, error)) return FALSE;
  const gboolean ok = save_func(bytes, size, error, user_data);
  ofsgiu_free(bytes);
  if (!ok && error && !*error)
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "the SGI image could not be written");
  return ok;
}

static gboolean sgi_save(FILE* f, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
  void* bytes = NULL;
  size_t size = 0;
  if (!sgi_encode(pixbuf, keys, values, &bytes, &size, error)) return FALSE;
  const gboolean ok = fwrite(bytes, 1, size, f) == size;
  ofsgiu_free(bytes);
  if (!ok)
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_IO, "the SGI image could not be written");
  return ok;
}

static gboolean sgi_is_save_option_supported(const gchar* option_key) {
  return strcmp(option_key, "compression") == 0;
}

/* --- The module's two entry points. */

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->load = sgi_load;
  module->begin_load = sgi_begin_load;
  module->stop_load = sgi_stop_load;
  module->load_increment = sgi_load_increment;
  module->save = sgi_save;
  module->save_to_callback = sgi_save_to_callback;
  module->is_save_option_supported = sgi_is_save_option_supported;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  static GdkPixbufModulePattern signature[] = {{(char*)"\x01\xda", NULL, 100}, {NULL, NULL, 0}};
  static gchar* mime_types[] = {(gchar*)"image/x-sgi", (gchar*)"image/x-rgb", NULL};
  static gchar* extensions[] = {(gchar*)"sgi", (gchar*)"rgb", (gchar*)"rgba",
                                (gchar*)"bw",  (gchar*)"int", (gchar*)"inta",
                                NULL};
  info->name = (gchar*)"sgi";
  info->signature = signature;
  info->domain = NULL;
  info->description = (gchar*)"SGI image";
  info->mime_types = mime_types;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = (gchar*)"MIT";
}
