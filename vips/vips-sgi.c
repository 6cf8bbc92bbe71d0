/* libvips module for SGI images (.sgi, .rgb, .rgba, .bw, .int, .inta):
 * sgiload (file, buffer, source) and sgisave (file, buffer, target), an
 * adapter over libofsgiu, which owns everything about the format.
 *
 * Images come at the file's own depth (uchar or ushort bands) and channel
 * count. Files and buffers are decoded as libvips asks for rows, so a large
 * image is never held whole, and with `shrink` only the rows the shrunk
 * image shows are decoded; sources read in pieces are decoded whole as they
 * are opened. Either way a damaged file fails as it is opened. */
#include <glib.h>
#include <gmodule.h>
#include <ofsgiu/ofsgiu.h>
#include <string.h>
#include <vips/vips.h>

#define SGI_HEADER_BYTES 512u
/* Bytes read from a source at a time. */
#define SGI_CHUNK ((size_t)256 << 10)

static const char* sgi_suffixes[] = {".sgi", ".rgb", ".rgba", ".bw", ".int", ".inta", NULL};

/* The library's message; it names the file, or "memory". */
static void sgi_error(const char* domain, int result, const ofsgiu_error* e) {
  if (e->message[0])
    vips_error(domain, "%s", e->message);
  else
    vips_error(domain, "SGI error %d", result);
}

/* --- Loading. */

typedef struct _VipsForeignLoadSgi {
  VipsForeignLoad parent_object;
  int shrink; /* 1, or the factor the image is shrunk by as it loads */
  ofsgiu_info info;
  guint32 width; /* of the image loaded: the file's, or shrunk */
  guint32 height;
  ofsgiu_decoder* decoder; /* files and buffers: rows decoded as regions ask */
  VipsImage* target;       /* during a whole read: the image the rows go to */
  guint32 rows_done;       /* of a whole read, from the top */
  void* reduced;           /* during a whole read: a shrunk row */
  int failed_row;          /* a row could not be written */
} VipsForeignLoadSgi;

typedef VipsForeignLoadClass VipsForeignLoadSgiClass;

G_DEFINE_ABSTRACT_TYPE(VipsForeignLoadSgi, vips_foreign_load_sgi, VIPS_TYPE_FOREIGN_LOAD)

/* A subclass's header facts, and either the source a decoder reads by
 * position (files, buffers) or a whole read (other sources). */
typedef struct _VipsForeignLoadSgiVirtual {
  int (*info)(VipsForeignLoadSgi* sgi, ofsgiu_info* info, ofsgiu_error* e);
  ofsgiu_source (*source)(VipsForeignLoadSgi* sgi);
  int (*read)(VipsForeignLoadSgi* sgi, const ofsgiu_row_choice* choice, const ofsgiu_sink* sink,
              ofsgiu_error* e);
} VipsForeignLoadSgiVirtual;

static const VipsForeignLoadSgiVirtual* sgi_virtual(VipsForeignLoadSgi* sgi);

/* Random access: a region's rows are decoded where they are asked for. */
static VipsForeignFlags vips_foreign_load_sgi_get_flags(VipsForeignLoad* load) {
  (void)load;
  return 0;
}

static void sgi_set_fields(VipsForeignLoadSgi* sgi, VipsImage* image) {
  const ofsgiu_info* info = &sgi->info;
  const gboolean wide = info->bits_per_sample == 16;
  VipsInterpretation interpretation;
  if (info->channels <= 2)
    interpretation = wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W;
  else if (info->channels <= 4)
    interpretation = wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
  else
    interpretation = VIPS_INTERPRETATION_MULTIBAND;
  vips_image_init_fields(image, (int)sgi->width, (int)sgi->height, (int)info->channels,
                         wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                         interpretation, 1.0, 1.0);
  (void)vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, NULL);
  if (info->image_name[0]) vips_image_set_string(image, "sgi-name", info->image_name);
  vips_image_set_int(image, "sgi-rle", info->rle);
}

/* --- Shrinking: one row of the file for each row of the shrunk image (the
 * middle one of those it stands for), each pixel the mean of the row's
 * pixels it stands for, so only the rows shown are decoded. */

static guint32 sgi_source_row(const VipsForeignLoadSgi* sgi, guint32 y) {
  const guint64 s = (guint64)sgi->shrink;
  const guint64 first = y * s;
  const guint64 end = MIN(first + s, (guint64)sgi->info.height);
  return (guint32)((first + end - 1) / 2);
}

static int sgi_wanted(void* user, uint32_t y) {
  const VipsForeignLoadSgi* sgi = user;
  return sgi->rows_done < sgi->height && y == sgi_source_row(sgi, sgi->rows_done);
}

/* Pixels left to left + width of the shrunk row, from the file's row `in`. */
static void sgi_reduce(const VipsForeignLoadSgi* sgi, const void* in, int left, int width,
                       void* out) {
  const guint32 n = sgi->info.channels, s = (guint32)sgi->shrink, w = sgi->info.width;
  const gboolean wide = sgi->info.bits_per_sample == 16;
  for (int x = left; x < left + width; x++) {
    const guint32 first = (guint32)x * s;
    const guint32 end = MIN(first + s, w);
    const guint32 count = end - first;
    for (guint32 c = 0; c < n; c++) {
      guint64 sum = 0;
      for (guint32 i = first; i < end; i++)
        sum +=
            wide ? ((const guint16*)in)[(gsize)i * n + c] : ((const guint8*)in)[(gsize)i * n + c];
      const guint64 mean = (sum + count / 2) / count;
      const gsize at = (gsize)(x - left) * n + c;
      if (wide)
        ((guint16*)out)[at] = (guint16)mean;
      else
        ((guint8*)out)[at] = (guint8)mean;
    }
  }
}

/* --- Whole reads (sources read in pieces): rows into a memory image as
 * the push reader hands them out, so a damaged file fails as it opens. */

static int sgi_sink_start(void* user, const ofsgiu_image* shape) {
  VipsForeignLoadSgi* sgi = user;
  const ofsgiu_info* info = &sgi->info;
  /* The rows must be what the header promised. */
  return shape->width != info->width || shape->height != info->height ||
         shape->channels != info->channels || shape->bits_per_sample != info->bits_per_sample;
}

static int sgi_sink_row(void* user, uint32_t y, const void* samples) {
  VipsForeignLoadSgi* sgi = user;
  (void)y;
  const void* row = samples;
  if (sgi->shrink > 1) {
    sgi_reduce(sgi, samples, 0, (int)sgi->width, sgi->reduced);
    row = sgi->reduced;
  }
  if (vips_image_write_line(sgi->target, (int)sgi->rows_done, (VipsPel*)row)) {
    sgi->failed_row = 1;
    return 1;
  }
  sgi->rows_done++;
  return 0;
}

/* Decodes the whole file into `into`, a fresh image; -1 with libvips'
 * error set if it fails. */
static int sgi_decode(VipsForeignLoadSgi* sgi, VipsImage* into) {
  VipsObjectClass* class = VIPS_OBJECT_GET_CLASS(sgi);
  sgi_set_fields(sgi, into);
  sgi->target = into;
  sgi->failed_row = 0;
  sgi->rows_done = 0;
  sgi->reduced = NULL;
  if (sgi->shrink > 1 && !(sgi->reduced = g_try_malloc((gsize)sgi->width * sgi->info.channels *
                                                       (sgi->info.bits_per_sample / 8)))) {
    vips_error(class->nickname, "out of memory");
    return -1;
  }
  const ofsgiu_sink sink = {sgi_sink_start, sgi_sink_row, sgi};
  const ofsgiu_row_choice choice = {sgi->shrink > 1 ? sgi_wanted : NULL, sgi};
  ofsgiu_error e;
  memset(&e, 0, sizeof e);
  const int result = sgi_virtual(sgi)->read(sgi, &choice, &sink, &e);
  sgi->target = NULL;
  g_free(sgi->reduced);
  sgi->reduced = NULL;
  if (result != OFSGIU_OK) {
    /* A row libvips refused has its own message already. */
    if (!sgi->failed_row) sgi_error(class->nickname, result, &e);
    return -1;
  }
  return 0;
}

/* --- Files and buffers: rows decoded as regions ask for them, by as many
 * threads as libvips runs, each with a row of its own for shrinking. */

/* Each thread's row of the file's whole width, for part rows and shrinking. */
static void* sgi_start(VipsImage* out, void* a, void* b) {
  (void)out;
  (void)b;
  const VipsForeignLoadSgi* sgi = a;
  return g_try_malloc((gsize)sgi->info.width * sgi->info.channels *
                      (sgi->info.bits_per_sample / 8));
}

static int sgi_stop(void* seq, void* a, void* b) {
  (void)a;
  (void)b;
  g_free(seq);
  return 0;
}

static int sgi_generate(VipsRegion* region, void* seq, void* a, void* b, gboolean* stop) {
  (void)b;
  (void)stop;
  VipsForeignLoadSgi* sgi = a;
  VipsObjectClass* class = VIPS_OBJECT_GET_CLASS(sgi);
  const VipsRect* r = &region->valid;
  if (!seq) {
    vips_error(class->nickname, "out of memory");
    return -1;
  }
  ofsgiu_error e;
  memset(&e, 0, sizeof e);
  int result = OFSGIU_OK;
  const gsize pel = VIPS_IMAGE_SIZEOF_PEL(region->im);
  const gsize row_bytes = pel * sgi->info.width;
  if (sgi->shrink == 1 && r->left == 0 && r->width == (int)sgi->width) {
    /* Whole rows, straight into the region. */
    result = ofsgiu_decoder_rows(sgi->decoder, (uint32_t)r->top, (uint32_t)r->height,
                                 VIPS_REGION_ADDR(region, 0, r->top),
                                 (size_t)VIPS_REGION_LSKIP(region), &e);
  } else {
    for (int y = r->top; result == OFSGIU_OK && y < r->top + r->height; y++) {
      const guint32 from = sgi->shrink == 1 ? (guint32)y : sgi_source_row(sgi, (guint32)y);
      result = ofsgiu_decoder_rows(sgi->decoder, from, 1, seq, row_bytes, &e);
      if (result != OFSGIU_OK) break;
      VipsPel* out = VIPS_REGION_ADDR(region, r->left, y);
      if (sgi->shrink == 1)
        memcpy(out, (const guint8*)seq + pel * (gsize)r->left, pel * (gsize)r->width);
      else
        sgi_reduce(sgi, seq, r->left, r->width, out);
    }
  }
  if (result != OFSGIU_OK) {
    sgi_error(class->nickname, result, &e);
    return -1;
  }
  return 0;
}

static int vips_foreign_load_sgi_header(VipsForeignLoad* load) {
  VipsForeignLoadSgi* sgi = (VipsForeignLoadSgi*)load;
  VipsObjectClass* class = VIPS_OBJECT_GET_CLASS(load);
  const VipsForeignLoadSgiVirtual* virtual = sgi_virtual(sgi);
  ofsgiu_error e;
  memset(&e, 0, sizeof e);
  const int result = virtual->info(sgi, &sgi->info, &e);
  if (result != OFSGIU_OK) {
    sgi_error(class->nickname, result, &e);
    return -1;
  }
  /* Refused here, as the library refuses to read it, so that libvips
   * makes no room (in memory or on disc) for an image it will never get. */
  const guint64 bytes = (guint64)sgi->info.width * sgi->info.height * sgi->info.channels *
                        (sgi->info.bits_per_sample / 8);
  if (bytes > OFSGIU_MAX_IMAGE_BYTES || sgi->info.width > G_MAXINT || sgi->info.height > G_MAXINT ||
      sgi->info.channels > G_MAXINT) {
    vips_error(class->nickname, "an SGI image of %u x %u x %u is too large",
               (unsigned)sgi->info.width, (unsigned)sgi->info.height, (unsigned)sgi->info.channels);
    return -1;
  }
  const guint32 s = (guint32)sgi->shrink;
  sgi->width = (sgi->info.width + s - 1) / s;
  sgi->height = (sgi->info.height + s - 1) / s;
  if (virtual->source) {
    /* Opening the decoder checks the header, the tables and that every
     * row lies in the file, so that a damaged file fails here, as it is
     * opened: a failure met later, at a pixel asked for, can be lost
     * between libvips' threads (8.14 writes such a file's image as if it
     * had loaded), and libvips' programs have made their output by then. */
    const ofsgiu_source source = virtual->source(sgi);
    ofsgiu_decoder_close(sgi->decoder);
    sgi->decoder = ofsgiu_decoder_open(&source, NULL, &e);
    if (!sgi->decoder) {
      sgi_error(class->nickname, e.code, &e);
      return -1;
    }
    sgi_set_fields(sgi, load->out);
    return 0;
  }
  /* A source read in pieces: decoded whole here, with the header, for the
   * same reason. */
  VipsImage* decoded = vips_image_new_memory();
  if (!decoded) return -1;
  if (sgi_decode(sgi, decoded) || vips_image_write(decoded, load->out)) {
    g_object_unref(decoded);
    return -1;
  }
  g_object_unref(decoded);
  return 0;
}

static int vips_foreign_load_sgi_load(VipsForeignLoad* load) {
  VipsForeignLoadSgi* sgi = (VipsForeignLoadSgi*)load;
  sgi_set_fields(sgi, load->real);
  return vips_image_generate(load->real, sgi_start, sgi_generate, sgi_stop, sgi, NULL);
}

static void vips_foreign_load_sgi_dispose(GObject* object) {
  VipsForeignLoadSgi* sgi = (VipsForeignLoadSgi*)object;
  ofsgiu_decoder_close(sgi->decoder);
  sgi->decoder = NULL;
  G_OBJECT_CLASS(vips_foreign_load_sgi_parent_class)->dispose(object);
}

static void vips_foreign_load_sgi_class_init(VipsForeignLoadSgiClass* class) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(class);
  VipsObjectClass* object_class = (VipsObjectClass*)class;
  VipsForeignClass* foreign_class = (VipsForeignClass*)class;
  VipsOperationClass* operation_class = (VipsOperationClass*)class;
  VipsForeignLoadClass* load_class = (VipsForeignLoadClass*)class;
  gobject_class->dispose = vips_foreign_load_sgi_dispose;
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "sgiload_base";
  object_class->description = "load SGI image";
  /* Ahead of the general loaders (ImageMagick's) that also read SGI. */
  foreign_class->priority = 50;
  foreign_class->suffs = sgi_suffixes;
  /* The library bounds every read by the file and refuses hostile headers
   * before decoding, so the loader is not marked untrusted. */
  operation_class->flags &= ~VIPS_OPERATION_UNTRUSTED;
  load_class->get_flags = vips_foreign_load_sgi_get_flags;
  load_class->header = vips_foreign_load_sgi_header;
  load_class->load = vips_foreign_load_sgi_load;
  VIPS_ARG_INT(class, "shrink", 20, "Shrink", "Shrink factor on load", VIPS_ARGUMENT_OPTIONAL_INPUT,
               G_STRUCT_OFFSET(VipsForeignLoadSgi, shrink), 1, 65535, 1);
}

static void vips_foreign_load_sgi_init(VipsForeignLoadSgi* sgi) { sgi->shrink = 1; }

/* Whether the first bytes are an SGI header, as the library judges them. */
static gboolean sgi_is_header(const void* data, size_t size) {
  if (!data || size == 0) return FALSE;
  ofsgiu_info info;
  const ofsgiu_source source = ofsgiu_source_memory(data, MIN(size, (size_t)SGI_HEADER_BYTES));
  return ofsgiu_read_info(&source, &info, NULL) == OFSGIU_OK;
}

/* sgiload: a file, read by the library itself. */

typedef struct _VipsForeignLoadSgiFile {
  VipsForeignLoadSgi parent_object;
  char* filename;
} VipsForeignLoadSgiFile;

typedef VipsForeignLoadSgiClass VipsForeignLoadSgiFileClass;

G_DEFINE_TYPE(VipsForeignLoadSgiFile, vips_foreign_load_sgi_file, vips_foreign_load_sgi_get_type())

static int sgi_file_info(VipsForeignLoadSgi* sgi, ofsgiu_info* info, ofsgiu_error* e) {
  const ofsgiu_source source = ofsgiu_source_file(((VipsForeignLoadSgiFile*)sgi)->filename);
  return ofsgiu_read_info(&source, info, e);
}

static ofsgiu_source sgi_file_source(VipsForeignLoadSgi* sgi) {
  return ofsgiu_source_file(((VipsForeignLoadSgiFile*)sgi)->filename);
}

static gboolean vips_foreign_load_sgi_file_is_a(const char* filename) {
  ofsgiu_info info;
  const ofsgiu_source source = ofsgiu_source_file(filename);
  return ofsgiu_read_info(&source, &info, NULL) == OFSGIU_OK;
}

static void vips_foreign_load_sgi_file_class_init(VipsForeignLoadSgiFileClass* class) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(class);
  VipsObjectClass* object_class = (VipsObjectClass*)class;
  VipsForeignLoadClass* load_class = (VipsForeignLoadClass*)class;
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "sgiload";
  object_class->description = "load SGI image from file";
  load_class->is_a = vips_foreign_load_sgi_file_is_a;
  VIPS_ARG_STRING(class, "filename", 1, "Filename", "Filename to load from",
                  VIPS_ARGUMENT_REQUIRED_INPUT, G_STRUCT_OFFSET(VipsForeignLoadSgiFile, filename),
                  NULL);
}

static void vips_foreign_load_sgi_file_init(VipsForeignLoadSgiFile* file) { (void)file; }

/* sgiload_buffer: bytes in memory. */

typedef struct _VipsForeignLoadSgiBuffer {
  VipsForeignLoadSgi parent_object;
  VipsBlob* blob;
} VipsForeignLoadSgiBuffer;

typedef VipsForeignLoadSgiClass VipsForeignLoadSgiBufferClass;

G_DEFINE_TYPE(VipsForeignLoadSgiBuffer, vips_foreign_load_sgi_buffer,
              vips_foreign_load_sgi_get_type())

static ofsgiu_source sgi_buffer_source(VipsForeignLoadSgi* sgi) {
  size_t size = 0;
  const void* data = vips_blob_get(((VipsForeignLoadSgiBuffer*)sgi)->blob, &size);
  return ofsgiu_source_memory(data, size);
}

static int sgi_buffer_info(VipsForeignLoadSgi* sgi, ofsgiu_info* info, ofsgiu_error* e) {
  const ofsgiu_source source = sgi_buffer_source(sgi);
  return ofsgiu_read_info(&source, info, e);
}

static void vips_foreign_load_sgi_buffer_class_init(VipsForeignLoadSgiBufferClass* class) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(class);
  VipsObjectClass* object_class = (VipsObjectClass*)class;
  VipsForeignLoadClass* load_class = (VipsForeignLoadClass*)class;
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "sgiload_buffer";
  object_class->description = "load SGI image from buffer";
  load_class->is_a_buffer = sgi_is_header;
  VIPS_ARG_BOXED(class, "buffer", 1, "Buffer", "Buffer to load from", VIPS_ARGUMENT_REQUIRED_INPUT,
                 G_STRUCT_OFFSET(VipsForeignLoadSgiBuffer, blob), VIPS_TYPE_BLOB);
}

static void vips_foreign_load_sgi_buffer_init(VipsForeignLoadSgiBuffer* buffer) { (void)buffer; }

/* sgiload_source: bytes read from a source in pieces (a pipe, say) and fed
 * to the library's push reader, which hands out each row once its bytes
 * are in. */

typedef struct _VipsForeignLoadSgiSource {
  VipsForeignLoadSgi parent_object;
  VipsSource* source;
} VipsForeignLoadSgiSource;

typedef VipsForeignLoadSgiClass VipsForeignLoadSgiSourceClass;

G_DEFINE_TYPE(VipsForeignLoadSgiSource, vips_foreign_load_sgi_source,
              vips_foreign_load_sgi_get_type())

static int sgi_source_info(VipsForeignLoadSgi* sgi, ofsgiu_info* info, ofsgiu_error* e) {
  VipsSource* source = ((VipsForeignLoadSgiSource*)sgi)->source;
  unsigned char* data = NULL;
  const gint64 got = vips_source_sniff_at_most(source, &data, SGI_HEADER_BYTES);
  /* The header is all a read of the header needs. */
  const ofsgiu_source header = ofsgiu_source_memory(data, got > 0 ? (size_t)got : 0);
  const int result = ofsgiu_read_info(&header, info, e);
  /* Named as libvips names the source, not "memory". */
  if (result != OFSGIU_OK && e && e->reason_offset < sizeof e->message) {
    const char* name = vips_connection_nick(VIPS_CONNECTION(source));
    char reason[OFSGIU_MESSAGE_CHARS];
    g_strlcpy(reason, e->message + e->reason_offset, sizeof reason);
    g_snprintf(e->message, sizeof e->message, "%s: %s", name ? name : "source", reason);
  }
  return result;
}

static int sgi_source_read(VipsForeignLoadSgi* sgi, const ofsgiu_row_choice* choice,
                           const ofsgiu_sink* sink, ofsgiu_error* e) {
  VipsSource* source = ((VipsForeignLoadSgiSource*)sgi)->source;
  if (vips_source_rewind(source)) {
    g_strlcpy(e->message, vips_error_buffer(), sizeof e->message);
    return OFSGIU_ERR_OPEN;
  }
  const char* name = vips_connection_nick(VIPS_CONNECTION(source));
  ofsgiu_push* push = ofsgiu_push_new_chosen(NULL, choice, sink, name, e);
  if (!push) return e->code ? e->code : OFSGIU_ERR_NO_MEMORY;
  unsigned char* chunk = g_try_malloc(SGI_CHUNK);
  int result = chunk ? OFSGIU_OK : OFSGIU_ERR_NO_MEMORY;
  while (result == OFSGIU_OK) {
    const gint64 got = vips_source_read(source, chunk, SGI_CHUNK);
    if (got < 0) {
      g_strlcpy(e->message, vips_error_buffer(), sizeof e->message);
      result = OFSGIU_ERR_TRUNCATED;
    } else if (got == 0) {
      result = ofsgiu_push_finish(push, NULL, e);
      break;
    } else {
      result = ofsgiu_push_feed(push, chunk, (size_t)got, e);
    }
  }
  g_free(chunk);
  ofsgiu_push_free(push);
  return result;
}

static gboolean vips_foreign_load_sgi_source_is_a_source(VipsSource* source) {
  unsigned char* data = NULL;
  const gint64 got = vips_source_sniff_at_most(source, &data, SGI_HEADER_BYTES);
  return got > 0 && sgi_is_header(data, (size_t)got);
}

static void vips_foreign_load_sgi_source_class_init(VipsForeignLoadSgiSourceClass* class) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(class);
  VipsObjectClass* object_class = (VipsObjectClass*)class;
  VipsOperationClass* operation_class = (VipsOperationClass*)class;
  VipsForeignLoadClass* load_class = (VipsForeignLoadClass*)class;
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "sgiload_source";
  object_class->description = "load SGI image from source";
  operation_class->flags |= VIPS_OPERATION_NOCACHE;
  load_class->is_a_source = vips_foreign_load_sgi_source_is_a_source;
  /* Decoded whole by the header (see vips_foreign_load_sgi_header). */
  load_class->load = NULL;
  VIPS_ARG_OBJECT(class, "source", 1, "Source", "Source to load from", VIPS_ARGUMENT_REQUIRED_INPUT,
                  G_STRUCT_OFFSET(VipsForeignLoadSgiSource, source), VIPS_TYPE_SOURCE);
}

static void vips_foreign_load_sgi_source_init(VipsForeignLoadSgiSource* source) { (void)source; }

static const VipsForeignLoadSgiVirtual* sgi_virtual(VipsForeignLoadSgi* sgi) {
  static const VipsForeignLoadSgiVirtual file = {sgi_file_info, sgi_file_source, NULL};
  static const VipsForeignLoadSgiVirtual buffer = {sgi_buffer_info, sgi_buffer_source, NULL};
  static const VipsForeignLoadSgiVirtual source = {sgi_source_info, NULL, sgi_source_read};
  if (G_TYPE_CHECK_INSTANCE_TYPE(sgi, vips_foreign_load_sgi_buffer_get_type())) return &buffer;
  if (G_TYPE_CHECK_INSTANCE_TYPE(sgi, vips_foreign_load_sgi_source_get_type())) return &source;
  return &file;
}

/* --- Saving. */

typedef struct _VipsForeignSaveSgi {
  VipsForeignSave parent_object;
  gboolean rle;
  char* name;
  VipsRegion* region; /* during a write */
} VipsForeignSaveSgi;

typedef VipsForeignSaveClass VipsForeignSaveSgiClass;

G_DEFINE_ABSTRACT_TYPE(VipsForeignSaveSgi, vips_foreign_save_sgi, VIPS_TYPE_FOREIGN_SAVE)

#define UC VIPS_FORMAT_UCHAR
#define US VIPS_FORMAT_USHORT
/* 8-bit files from 8-bit bands, 16-bit files from everything wider. */
static VipsBandFormat sgi_format_table[10] = {UC, UC, US, US, US, US, US, US, US, US};
#undef UC
#undef US

/* Row y of the image, from the region (valid until the next row). */
static const void* sgi_save_row(void* user, uint32_t y, void* scratch) {
  (void)scratch;
  VipsForeignSaveSgi* sgi = user;
  VipsImage* ready = ((VipsForeignSave*)sgi)->ready;
  const VipsRect rect = {0, (int)y, ready->Xsize, 1};
  if (vips_region_prepare(sgi->region, &rect)) return NULL;
  return VIPS_REGION_ADDR(sgi->region, 0, (int)y);
}

/* Writes the ready image to `target` with the save's options. */
static int sgi_save(VipsForeignSaveSgi* sgi, const ofsgiu_target* target) {
  VipsObjectClass* class = VIPS_OBJECT_GET_CLASS(sgi);
  VipsImage* ready = ((VipsForeignSave*)sgi)->ready;
  if (ready->Bands > 65535) {
    vips_error(class->nickname, "an SGI image has at most 65535 channels, not %d", ready->Bands);
    return -1;
  }
  ofsgiu_rows rows;
  memset(&rows, 0, sizeof rows);
  rows.shape.width = (uint32_t)ready->Xsize;
  rows.shape.height = (uint32_t)ready->Ysize;
  rows.shape.channels = (uint32_t)ready->Bands;
  rows.shape.bits_per_sample = ready->BandFmt == VIPS_FORMAT_USHORT ? 16 : 8;
  rows.row = sgi_save_row;
  rows.user = sgi;
  ofsgiu_options options;
  memset(&options, 0, sizeof options);
  options.storage = sgi->rle ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  /* The name asked for, else the one the image was loaded with. */
  char* loaded_name = NULL;
  /* A copy: the metadata's own string need not outlive the call. */
  if (!sgi->name && vips_image_get_typeof(ready, "sgi-name") &&
      vips_image_get_as_string(ready, "sgi-name", &loaded_name))
    loaded_name = NULL;
  options.name = sgi->name ? sgi->name : loaded_name;
  if (!(sgi->region = vips_region_new(ready))) {
    g_free(loaded_name);
    return -1;
  }
  ofsgiu_error e;
  memset(&e, 0, sizeof e);
  const int result = ofsgiu_write_from(target, &rows, &options, &e);
  g_free(loaded_name);
  VIPS_UNREF(sgi->region);
  if (result != OFSGIU_OK) {
    sgi_error(class->nickname, result, &e);
    return -1;
  }
  return 0;
}

static void vips_foreign_save_sgi_class_init(VipsForeignSaveSgiClass* class) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(class);
  VipsObjectClass* object_class = (VipsObjectClass*)class;
  VipsForeignClass* foreign_class = (VipsForeignClass*)class;
  VipsForeignSaveClass* save_class = (VipsForeignSaveClass*)class;
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "sgisave_base";
  object_class->description = "save SGI image";
  foreign_class->suffs = sgi_suffixes;
  save_class->saveable = VIPS_SAVEABLE_ANY;
  save_class->format_table = sgi_format_table;
  VIPS_ARG_BOOL(class, "rle", 100, "RLE", "Store the rows run-length encoded",
                VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(VipsForeignSaveSgi, rle), FALSE);
  VIPS_ARG_STRING(class, "image_name", 101, "Image name", "Image name stored in the header",
                  VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(VipsForeignSaveSgi, name), NULL);
}

static void vips_foreign_save_sgi_init(VipsForeignSaveSgi* sgi) { (void)sgi; }

/* sgisave: a file, written by the library, which replaces it only once
 * complete. */

typedef struct _VipsForeignSaveSgiFile {
  VipsForeignSaveSgi parent_object;
  char* filename;
} VipsForeignSaveSgiFile;

typedef VipsForeignSaveSgiClass VipsForeignSaveSgiFileClass;

G_DEFINE_TYPE(VipsForeignSaveSgiFile, vips_foreign_save_sgi_file, vips_foreign_save_sgi_get_type())

static int vips_foreign_save_sgi_file_build(VipsObject* object) {
  if (VIPS_OBJECT_CLASS(vips_foreign_save_sgi_file_parent_class)->build(object)) return -1;
  const ofsgiu_target target = ofsgiu_target_file(((VipsForeignSaveSgiFile*)object)->filename);
  return sgi_save((VipsForeignSaveSgi*)object, &target);
}

static void vips_foreign_save_sgi_file_class_init(VipsForeignSaveSgiFileClass* class) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(class);
  VipsObjectClass* object_class = (VipsObjectClass*)class;
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "sgisave";
  object_class->description = "save image to SGI file";
  object_class->build = vips_foreign_save_sgi_file_build;
  VIPS_ARG_STRING(class, "filename", 1, "Filename", "Filename to save to",
                  VIPS_ARGUMENT_REQUIRED_INPUT, G_STRUCT_OFFSET(VipsForeignSaveSgiFile, filename),
                  NULL);
}

static void vips_foreign_save_sgi_file_init(VipsForeignSaveSgiFile* file) { (void)file; }

/* sgisave_buffer and sgisave_target: the file made in memory first. */

typedef struct _VipsForeignSaveSgiBuffer {
  VipsForeignSaveSgi parent_object;
  VipsArea* buf;
} VipsForeignSaveSgiBuffer;

typedef VipsForeignSaveSgiClass VipsForeignSaveSgiBufferClass;

G_DEFINE_TYPE(VipsForeignSaveSgiBuffer, vips_foreign_save_sgi_buffer,
              vips_foreign_save_sgi_get_type())

static int sgi_free_bytes(void* data, void* user) {
  (void)user;
  ofsgiu_free(data);
  return 0;
}

static int vips_foreign_save_sgi_buffer_build(VipsObject* object) {
  if (VIPS_OBJECT_CLASS(vips_foreign_save_sgi_buffer_parent_class)->build(object)) return -1;
  void* data = NULL;
  size_t size = 0;
  const ofsgiu_target target = ofsgiu_target_memory(&data, &size);
  if (sgi_save((VipsForeignSaveSgi*)object, &target)) return -1;
  VipsBlob* blob = vips_blob_new(sgi_free_bytes, data, size);
  g_object_set(object, "buffer", blob, NULL);
  vips_area_unref(VIPS_AREA(blob));
  return 0;
}

static void vips_foreign_save_sgi_buffer_class_init(VipsForeignSaveSgiBufferClass* class) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(class);
  VipsObjectClass* object_class = (VipsObjectClass*)class;
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "sgisave_buffer";
  object_class->description = "save image to SGI buffer";
  object_class->build = vips_foreign_save_sgi_buffer_build;
  VIPS_ARG_BOXED(class, "buffer", 1, "Buffer", "Buffer to save to", VIPS_ARGUMENT_REQUIRED_OUTPUT,
                 G_STRUCT_OFFSET(VipsForeignSaveSgiBuffer, buf), VIPS_TYPE_BLOB);
}

static void vips_foreign_save_sgi_buffer_init(VipsForeignSaveSgiBuffer* buffer) { (void)buffer; }

typedef struct _VipsForeignSaveSgiTarget {
  VipsForeignSaveSgi parent_object;
  VipsTarget* target;
} VipsForeignSaveSgiTarget;

typedef VipsForeignSaveSgiClass VipsForeignSaveSgiTargetClass;

G_DEFINE_TYPE(VipsForeignSaveSgiTarget, vips_foreign_save_sgi_target,
              vips_foreign_save_sgi_get_type())

static int vips_foreign_save_sgi_target_build(VipsObject* object) {
  if (VIPS_OBJECT_CLASS(vips_foreign_save_sgi_target_parent_class)->build(object)) return -1;
  void* data = NULL;
  size_t size = 0;
  const ofsgiu_target target = ofsgiu_target_memory(&data, &size);
  if (sgi_save((VipsForeignSaveSgi*)object, &target)) return -1;
  VipsTarget* out = ((VipsForeignSaveSgiTarget*)object)->target;
  const int failed = vips_target_write(out, data, size) || vips_target_end(out);
  ofsgiu_free(data);
  return failed ? -1 : 0;
}

static void vips_foreign_save_sgi_target_class_init(VipsForeignSaveSgiTargetClass* class) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(class);
  VipsObjectClass* object_class = (VipsObjectClass*)class;
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "sgisave_target";
  object_class->description = "save image to SGI target";
  object_class->build = vips_foreign_save_sgi_target_build;
  VIPS_ARG_OBJECT(class, "target", 1, "Target", "Target to save to", VIPS_ARGUMENT_REQUIRED_INPUT,
                  G_STRUCT_OFFSET(VipsForeignSaveSgiTarget, target), VIPS_TYPE_TARGET);
}

static void vips_foreign_save_sgi_target_init(VipsForeignSaveSgiTarget* target) { (void)target; }

/* --- The module's entry point: libvips calls it when it loads the module
 * from its modules folder, as does `vips --plugin`, which then also wants
 * a table of old-style functions (there are none). The types stay
 * registered, so the module is never unloaded. */
typedef struct {
  const char* name;
  int nfuncs;
  void** table;
} SgiOldPackage; /* as libvips' old im_package */
G_MODULE_EXPORT const SgiOldPackage package_table;
G_MODULE_EXPORT const SgiOldPackage package_table = {"sgi", 0, NULL};

G_MODULE_EXPORT const gchar* g_module_check_init(GModule* module);
G_MODULE_EXPORT const gchar* g_module_check_init(GModule* module) {
  g_module_make_resident(module);
  vips_foreign_load_sgi_file_get_type();
  vips_foreign_load_sgi_buffer_get_type();
  vips_foreign_load_sgi_source_get_type();
  vips_foreign_save_sgi_file_get_type();
  vips_foreign_save_sgi_buffer_get_type();
  vips_foreign_save_sgi_target_get_type();
  return NULL;
}
