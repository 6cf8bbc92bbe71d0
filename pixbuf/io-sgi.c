/* gdk-pixbuf loader for SGI images (.sgi, .rgb, .rgba, .bw, .int, .inta),
 * a thin adapter over libofsgiu's push reader.
 *
 * Loading, whole or incremental, feeds the file's bytes to the push reader
 * as they come; it decodes as soon as the bytes the rows need are in, rows
 * going straight into the pixbuf at 8 bits (16-bit samples rounded). Files
 * are read with plain reads, never mapped, so a file that changes while it
 * is read is an error, never a signal. The reader gathers no more than a
 * header allows for; the image's size is bounded by the library.
 *
 * Asked for a smaller size (a thumbnail), the loader decodes only the rows
 * it needs, one for each row of the smaller image, and reduces each as it
 * comes (each pixel the mean of the row's pixels it covers), so that a
 * thumbnail costs memory of its own size and time in proportion to its
 * rows, whatever size the file declares. */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gmodule.h>
#include <ofsgiu/ofsgiu.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define SGI_HEADER_BYTES 512u
/* Rows announced to updated_func at a time. */
#define SGI_UPDATE_ROWS 64u

typedef struct SgiContext {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;

  /* The header's bytes, held until the reader can be made for them. */
  guint8 header[SGI_HEADER_BYTES];
  gsize header_size;
  ofsgiu_push* push; /* made once the header is in */
  gboolean done;     /* decoded, or failed: later bytes are ignored */
  gboolean failed;
  ofsgiu_info info;

  GdkPixbuf* pixbuf; /* out_width x out_height, being filled */
  guint8* pixels;    /* its pixels */
  int rowstride;
  guint32 channels; /* 3 or 4 */
  int want_width;   /* what size_func asked for */
  int want_height;
  guint32 out_width; /* decoded: the image's size, or less where less was asked for */
  guint32 out_height;
  gboolean reduce;   /* out_width x out_height is less than the image */
  gboolean scale;    /* out_width x out_height is not what was asked for: scaled at the end */
  guint32 rows_done; /* rows of the pixbuf filled, from the top */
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

/* Memory of large images: a mapping of its own, in huge pages where the
 * system offers them, since faulting in 4 KiB pages costs more than
 * decoding. Fresh mappings are zero. */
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

/* --- Decoding: rows from the library straight into the pixbuf. */

static void sgi_announce(SgiContext* context) {
  if (context->scale || !context->updated_func || !context->pixbuf) return;
  if (context->rows_done == context->rows_announced) return;
  context->updated_func(context->pixbuf, 0, (int)context->rows_announced, (int)context->out_width,
                        (int)(context->rows_done - context->rows_announced), context->user_data);
  context->rows_announced = context->rows_done;
}

/* Pixels from sgi_alloc_pixels; `data` holds their size when mapped. */
static void sgi_free_pixels(guchar* pixels, gpointer data) {
  const gsize mapped = GPOINTER_TO_SIZE(data);
  if (mapped) {
    munmap(pixels, mapped);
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

static int sgi_sink_start(void* user, const ofsgiu_image* shape) {
  SgiContext* context = user;
  const guint32 width = shape->width, height = shape->height, channels = shape->channels;
  if (channels != context->channels || width != context->info.width ||
      height != context->info.height || width == 0 || height == 0 || shape->bits_per_sample != 8) {
    g_set_error(&context->sink_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "the image's size changed while it was read");
    return 1;
  }
  /* Rows are padded to 4 bytes, as gdk-pixbuf lays them out; zeroed memory
   * (fresh pages for large images) so that a file that fails part way shows
   * black rather than stale bytes. */
  const guint64 rowstride = ((guint64)context->out_width * channels + 3) & ~(guint64)3;
  const guint32 out_height = context->out_height;
  if (rowstride > G_MAXINT || out_height > G_MAXINT || rowstride * out_height > G_MAXSIZE) {
    g_set_error(&context->sink_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "an SGI image of %u x %u is too large", (unsigned)width, (unsigned)height);
    return 1;
  }
  gsize mapped;
  guint8* pixels = sgi_alloc_pixels((gsize)(rowstride * out_height), &mapped);
  if (!pixels) {
    g_set_error(&context->sink_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory for an SGI image of %u x %u", (unsigned)width, (unsigned)height);
    return 1;
  }
  context->pixbuf = gdk_pixbuf_new_from_data(
      pixels, GDK_COLORSPACE_RGB, channels == 4, 8, (int)context->out_width, (int)out_height,
      (int)rowstride, sgi_free_pixels, GSIZE_TO_POINTER(mapped));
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

/* The image's row that row `out` of the reduced image shows: the one at its
 * middle. */
static guint32 sgi_source_row(const SgiContext* context, guint32 out) {
  return (guint32)(((guint64)2 * out + 1) * context->info.height /
                   ((guint64)2 * context->out_height));
}

/* Asked by the reader for each row, from the top: only the rows the reduced
 * image shows are decoded. */
static int sgi_wanted(void* user, uint32_t y) {
  const SgiContext* context = user;
  return context->rows_done < context->out_height &&
         y == sgi_source_row(context, context->rows_done);
}

/* A row of the image as a row of the reduced one: each pixel the mean of
 * the pixels of the row it covers. */
static void sgi_reduce_row(const SgiContext* context, const guint8* in, guint8* out) {
  const guint32 n = context->channels;
  const guint64 width = context->info.width, out_width = context->out_width;
  for (guint32 x = 0; x < out_width; x++) {
    const guint32 first = (guint32)(x * width / out_width);
    const guint32 end = (guint32)((x + 1) * width / out_width);
    const guint32 count = end - first; /* at least 1: out_width <= width */
    for (guint32 c = 0; c < n; c++) {
      guint64 sum = 0;
      for (guint32 i = first; i < end; i++) sum += in[(gsize)i * n + c];
      out[(gsize)x * n + c] = (guint8)((sum + count / 2) / count);
    }
  }
}

static int sgi_sink_row(void* user, uint32_t y, const void* samples) {
  SgiContext* context = user;
  if (y >= context->info.height || context->rows_done >= context->out_height) return 1;
  guint8* out = context->pixels + (gsize)context->rows_done * (gsize)context->rowstride;
  if (context->reduce) {
    sgi_reduce_row(context, samples, out);
  } else {
    memcpy(out, samples, (gsize)context->info.width * context->channels);
  }
  /* Rows come from the top down. */
  context->rows_done++;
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
  context->out_width = context->info.width;
  context->out_height = context->info.height;
  if (!context->size_func) return TRUE;
  context->size_func(&width, &height, context->user_data);
  if (width <= 0 || height <= 0) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "loading the SGI image was stopped after its size");
    return FALSE;
  }
  context->want_width = width;
  context->want_height = height;
  /* Decoded at the smaller of the two sizes in each direction; gdk-pixbuf's
   * scaling makes the rest where more was asked for than the image has. */
  context->out_width = MIN((guint32)width, context->info.width);
  context->out_height = MIN((guint32)height, context->info.height);
  context->reduce =
      context->out_width < context->info.width || context->out_height < context->info.height;
  context->scale = context->out_width != (guint32)width || context->out_height != (guint32)height;
  return TRUE;
}

/* A failed feed or finish, in the library's words or the sink's. */
static gboolean sgi_fail(SgiContext* context, int result, const ofsgiu_error* e, GError** error) {
  context->done = TRUE;
  context->failed = TRUE;
  if (context->sink_error) {
    g_propagate_error(error, context->sink_error);
    context->sink_error = NULL;
  } else {
    sgi_set_library_error(error, result, e);
  }
  sgi_announce(context); /* the rows that were read */
  return FALSE;
}

/* Once every row is in: scaled where the caller asked for another size. */
static gboolean sgi_finish_pixbuf(SgiContext* context, GError** error) {
  context->done = TRUE;
  if (context->scale) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(context->pixbuf, context->want_width,
                                                context->want_height, GDK_INTERP_BILINEAR);
    if (!scaled) {
      context->failed = TRUE;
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

/* The header is in: the size asked for, and the reader made for it. */
static gboolean sgi_start(SgiContext* context, GError** error) {
  ofsgiu_error e;
  memset(&e, 0, sizeof e);
  const ofsgiu_source source = ofsgiu_source_memory(context->header, context->header_size);
  int result = ofsgiu_read_info(&source, &context->info, &e);
  if (result != OFSGIU_OK) return sgi_fail(context, result, &e, error);
  if (!sgi_ask_size(context, error)) {
    context->done = context->failed = TRUE;
    return FALSE;
  }
  context->channels = sgi_pixbuf_channels(context->info.channels);
  ofsgiu_options options;
  memset(&options, 0, sizeof options);
  options.depth = 8;
  options.channels = (int)context->channels;
  const ofsgiu_sink sink = {sgi_sink_start, sgi_sink_row, context};
  const ofsgiu_row_choice choice = {context->reduce ? sgi_wanted : NULL, context};
  context->push = ofsgiu_push_new_chosen(&options, &choice, &sink, NULL, &e);
  if (!context->push) return sgi_fail(context, e.code, &e, error);
  result = ofsgiu_push_feed(context->push, context->header, context->header_size, &e);
  if (result != OFSGIU_OK) return sgi_fail(context, result, &e, error);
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
  ofsgiu_push_free(context->push);
  g_free(context);
}

static gboolean sgi_complete(SgiContext* context) {
  return context->pixbuf && context->rows_done == context->out_height;
}

static gboolean sgi_load_increment(gpointer data, const guchar* buf, guint size, GError** error) {
  SgiContext* context = data;
  if (context->done) return !context->failed; /* bytes past the end of the image */
  if (!context->push) {
    const gsize take = MIN((gsize)size, SGI_HEADER_BYTES - context->header_size);
    memcpy(context->header + context->header_size, buf, take);
    context->header_size += take;
    buf += take;
    size -= (guint)take;
    if (context->header_size < SGI_HEADER_BYTES) return TRUE;
    if (!sgi_start(context, error)) return FALSE;
  }
  if (size > 0) {
    ofsgiu_error e;
    memset(&e, 0, sizeof e);
    const int result = ofsgiu_push_feed(context->push, buf, size, &e);
    if (result != OFSGIU_OK) return sgi_fail(context, result, &e, error);
  }
  if (sgi_complete(context)) return sgi_finish_pixbuf(context, error);
  return TRUE;
}

static gboolean sgi_stop_load(gpointer data, GError** error) {
  SgiContext* context = data;
  gboolean ok = TRUE;
  if (!context->done) {
    ofsgiu_error e;
    memset(&e, 0, sizeof e);
    if (context->header_size == 0) {
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                          "the SGI file is empty");
      ok = FALSE;
    } else if (!context->push) {
      /* Shorter than a header: the library says what it is. */
      ok = sgi_start(context, error);
      if (ok) {
        const int result = ofsgiu_push_finish(context->push, NULL, &e);
        ok = result == OFSGIU_OK || !sgi_fail(context, result, &e, error);
      }
    } else {
      const int result = ofsgiu_push_finish(context->push, NULL, &e);
      if (result != OFSGIU_OK) {
        ok = sgi_fail(context, result, &e, error);
      } else if (!sgi_complete(context)) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "the SGI image ended before its last row");
        ok = FALSE;
      } else {
        ok = sgi_finish_pixbuf(context, error);
      }
    }
  } else if (context->failed || !sgi_complete(context)) {
    /* Failed earlier; that error was reported then. */
    if (error && !*error)
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                          "the SGI image could not be read");
    ok = FALSE;
  }
  sgi_free_context(context);
  return ok;
}

/* --- Whole files: the same path, fed from the file by plain reads. */

static GdkPixbuf* sgi_load(FILE* f, GError** error) {
  SgiContext* context = sgi_begin_load(NULL, NULL, NULL, NULL, error);
  gboolean ok = TRUE;
  guchar* chunk = g_malloc(1 << 16);
  size_t got;
  while (ok && !context->done && (got = fread(chunk, 1, 1 << 16, f)) > 0)
    ok = sgi_load_increment(context, chunk, (guint)got, error);
  g_free(chunk);
  if (ok && !context->done && ferror(f)) {
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_IO, "the SGI file could not be read");
    ok = FALSE;
  }
  GdkPixbuf* pixbuf = NULL;
  if (ok && context->done && sgi_complete(context)) pixbuf = g_object_ref(context->pixbuf);
  /* stop_load frees the context, finishing a file that ended early. */
  GError* stop_error = NULL;
  GdkPixbuf* kept = context->pixbuf ? g_object_ref(context->pixbuf) : NULL;
  const gboolean stopped = sgi_stop_load(context, ok ? &stop_error : NULL);
  if (ok && !pixbuf && stopped && kept) pixbuf = g_object_ref(kept);
  if (ok && !stopped) {
    g_propagate_error(error, stop_error);
    stop_error = NULL;
  }
  if (stop_error) g_error_free(stop_error);
  if (kept) g_object_unref(kept);
  return pixbuf;
}

/* --- Saving. */

static gboolean sgi_parse_options(gchar** keys, gchar** values, int* storage, GError** error) {
  *storage = OFSGIU_STORAGE_VERBATIM;
  for (int i = 0; keys && keys[i]; i++) {
    if (strcmp(keys[i], "compression") != 0) {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                  "SGI saving has no option \"%s\"", keys[i]);
      return FALSE;
    }
    if (strcmp(values[i], "rle") == 0) {
      *storage = OFSGIU_STORAGE_RLE;
    } else if (strcmp(values[i], "verbatim") == 0 || strcmp(values[i], "none") == 0) {
      *storage = OFSGIU_STORAGE_VERBATIM;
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
  ofsgiu_options options;
  memset(&options, 0, sizeof options);
  if (!sgi_parse_options(keys, values, &options.storage, error)) return FALSE;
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
  const ofsgiu_target target = ofsgiu_target_memory(out, out_size);
  const int result = ofsgiu_write(&target, &image, &options, &e);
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
