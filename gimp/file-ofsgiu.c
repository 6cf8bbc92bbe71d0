/* GIMP 2.10 plug-in for SGI images (.sgi, .rgb, .rgba, .bw, .int, .inta),
 * reading and writing through libofsgiu.
 *
 * Files load at their own depth: 8-bit files into an 8-bit image, 16-bit
 * ones into a 16-bit integer image, gray or RGB, with an alpha channel for
 * 2 and 4 channels (of 5 or more, the first 4). Rows go into the layer's
 * GEGL buffer a band at a time, so the file is never held whole. A file the
 * library cannot read is an execution error carrying its message, and the
 * image begun for it is deleted, never returned in part.
 *
 * Exports write the image's precision (8 bits, else 16), verbatim or
 * run-length, with an image name: the one given, else the one the file was
 * loaded with (kept as a parasite). */
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>
#include <ofsgiu/ofsgiu.h>
#include <string.h>

#define LOAD_PROC "file-ofsgiu-sgi-load"
#define SAVE_PROC "file-ofsgiu-sgi-save"
#define THUMB_PROC "file-ofsgiu-sgi-load-thumb"
#define PLUG_IN_BINARY "file-ofsgiu"
#define SGI_EXTENSIONS "sgi,rgb,rgba,bw,int,inta"
#define SGI_MAGIC "0,short,474"
#define SGI_MIME "image/x-sgi"
/* GIMP takes, of the handlers for a file, the one of the lowest priority;
 * its own SGI plug-in has the default, 0. */
#define SGI_PRIORITY (-10)
/* The IMAGENAME a file was loaded with, for its export. */
#define NAME_PARASITE "ofsgiu-sgi-image-name"
/* Room for the header's name: 79 bytes and its terminating zero. */
#define NAME_BYTES 79
/* Largest band of rows moved to or from GEGL at once. */
#define BAND_BYTES ((guint64)16 << 20)

typedef struct SaveValues {
  gint storage; /* OFSGIU_STORAGE_VERBATIM or OFSGIU_STORAGE_RLE */
} SaveValues;

static void query(void);
static void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                GimpParam** return_vals);

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()

static void query(void) {
  static const GimpParamDef load_args[] = {
      {GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
      {GIMP_PDB_STRING, "filename", "The name of the file to load"},
      {GIMP_PDB_STRING, "raw-filename", "The name of the file to load, as entered"},
  };
  static const GimpParamDef load_return[] = {{GIMP_PDB_IMAGE, "image", "Output image"}};
  static const GimpParamDef thumb_args[] = {
      {GIMP_PDB_STRING, "filename", "The name of the file to load"},
      {GIMP_PDB_INT32, "thumb-size", "Preferred thumbnail size"},
  };
  static const GimpParamDef thumb_return[] = {
      {GIMP_PDB_IMAGE, "image", "Thumbnail image"},
      {GIMP_PDB_INT32, "image-width", "Width of the full-sized image"},
      {GIMP_PDB_INT32, "image-height", "Height of the full-sized image"},
  };
  static const GimpParamDef save_args[] = {
      {GIMP_PDB_INT32, "run-mode",
       "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), RUN-WITH-LAST-VALS (2) }"},
      {GIMP_PDB_IMAGE, "image", "Input image"},
      {GIMP_PDB_DRAWABLE, "drawable", "Drawable to export"},
      {GIMP_PDB_STRING, "filename", "The name of the file to export the image in"},
      {GIMP_PDB_STRING, "raw-filename", "The name of the file to export the image in, as entered"},
      {GIMP_PDB_INT32, "compression", "Storage { VERBATIM (0), RUN-LENGTH (1) }"},
      {GIMP_PDB_STRING, "image-name",
       "The header's image name (at most 79 bytes); empty for the name the image was loaded with"},
  };

  gimp_install_procedure(LOAD_PROC, "Loads SGI images at their own depth, 8 or 16 bits",
                         "Loads SGI images (verbatim or run-length, 1 to 4 channels and more, "
                         "8 or 16 bits per sample) through libofsgiu. 16-bit files give 16-bit "
                         "integer images.",
                         "Ofsgiu", "Ofsgiu", "2027", "Silicon Graphics IRIS image (16-bit)", NULL,
                         GIMP_PLUGIN, G_N_ELEMENTS(load_args), G_N_ELEMENTS(load_return), load_args,
                         load_return);
  gimp_register_file_handler_mime(LOAD_PROC, SGI_MIME);
  gimp_register_magic_load_handler(LOAD_PROC, SGI_EXTENSIONS, "", SGI_MAGIC);
  gimp_register_file_handler_priority(LOAD_PROC, SGI_PRIORITY);

  /* The whole image, which GIMP scales: the library decodes every row. */
  gimp_install_procedure(THUMB_PROC, "Loads SGI images for thumbnails",
                         "Loads an SGI image whole, for GIMP to make its thumbnail of.", "Ofsgiu",
                         "Ofsgiu", "2027", NULL, NULL, GIMP_PLUGIN, G_N_ELEMENTS(thumb_args),
                         G_N_ELEMENTS(thumb_return), thumb_args, thumb_return);
  gimp_register_thumbnail_loader(LOAD_PROC, THUMB_PROC);

  gimp_install_procedure(SAVE_PROC, "Exports SGI images at 8 or 16 bits",
                         "Exports SGI images through libofsgiu, at 8 bits for 8-bit images and "
                         "16 bits for images of higher precision, verbatim or run-length.",
                         "Ofsgiu", "Ofsgiu", "2027", "Silicon Graphics IRIS image (16-bit)",
                         "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(save_args), 0,
                         save_args, NULL);
  gimp_register_file_handler_mime(SAVE_PROC, SGI_MIME);
  gimp_register_save_handler(SAVE_PROC, SGI_EXTENSIONS, "");
  gimp_register_file_handler_priority(SAVE_PROC, SGI_PRIORITY);
}

static GQuark sgi_quark(void) { return g_quark_from_static_string("file-ofsgiu-error-quark"); }

/* The library's reason, without the file name GIMP gives itself. */
static void set_library_error(GError** error, const ofsgiu_error* e) {
  const char* reason = e->reason_offset < sizeof e->message ? e->message + e->reason_offset : "";
  if (reason[0] == '\0') reason = e->message;
  if (reason[0] == '\0') reason = "the SGI file could not be read";
  g_set_error_literal(error, sgi_quark(), e->code, reason);
}

/* babl's name of the samples GIMP keeps for these channels and depth:
 * perceptual (gamma) values, as SGI files hold. */
static const Babl* sgi_babl_format(guint32 channels, guint32 bits) {
  static const char* const names8[] = {"Y' u8", "Y'A u8", "R'G'B' u8", "R'G'B'A u8"};
  static const char* const names16[] = {"Y' u16", "Y'A u16", "R'G'B' u16", "R'G'B'A u16"};
  return babl_format((bits == 16 ? names16 : names8)[channels - 1]);
}

/* Rows of a band: a row of GIMP's tiles, at most BAND_BYTES (one row at
 * least). */
static guint32 band_rows(guint64 row_bytes, guint32 height) {
  guint64 rows = MIN((guint64)MAX(gimp_tile_height(), 1u), BAND_BYTES / row_bytes);
  if (rows < 1) rows = 1;
  if (rows > height) rows = height;
  return (guint32)rows;
}

/* ---- Load ---- */

typedef struct LoadState {
  const char* filename;
  gint32 image;
  GeglBuffer* buffer;
  const Babl* format;
  guint32 width;
  guint32 height;
  guint64 row_bytes;
  guint8* band; /* rows y0 .. y0 + band_height - 1 */
  guint32 band_height;
  guint32 y0;
  guint32 filled; /* rows of the band received */
  GError* error;  /* set where start or row stops the read */
} LoadState;

static void load_flush(LoadState* s) {
  if (s->filled == 0) return;
  gegl_buffer_set(s->buffer, GEGL_RECTANGLE(0, (gint)s->y0, (gint)s->width, (gint)s->filled), 0,
                  s->format, s->band, (gint)s->row_bytes);
  s->y0 += s->filled;
  s->filled = 0;
  gimp_progress_update((gdouble)s->y0 / s->height);
}

static int load_start(void* user, const ofsgiu_image* shape) {
  LoadState* s = user;
  if (shape->channels < 1 || shape->channels > 4) {
    g_set_error(&s->error, sgi_quark(), 0, "%u channels cannot be shown", shape->channels);
    return 1;
  }
  const gboolean gray = shape->channels <= 2;
  const gboolean alpha = shape->channels == 2 || shape->channels == 4;
  const guint32 bits = shape->bits_per_sample == 16 ? 16 : 8;
  s->width = shape->width;
  s->height = shape->height;
  s->row_bytes = (guint64)shape->width * shape->channels * (bits / 8);
  s->band_height = band_rows(s->row_bytes, shape->height);
  /* At most BAND_BYTES, or one row: SGI sides are 16-bit, within GIMP's largest. */
  s->band = g_try_malloc((gsize)(s->row_bytes * s->band_height));
  if (!s->band) {
    g_set_error(&s->error, sgi_quark(), 0, "no memory for %u rows of the image", s->band_height);
    return 1;
  }
  s->format = sgi_babl_format(shape->channels, bits);

  s->image = gimp_image_new_with_precision(
      (gint)shape->width, (gint)shape->height, gray ? GIMP_GRAY : GIMP_RGB,
      bits == 16 ? GIMP_PRECISION_U16_GAMMA : GIMP_PRECISION_U8_GAMMA);
  if (s->image == -1) {
    g_set_error_literal(&s->error, sgi_quark(), 0, "GIMP could not make the image");
    return 1;
  }
  gimp_image_set_filename(s->image, s->filename);
  const GimpImageType type = gray ? (alpha ? GIMP_GRAYA_IMAGE : GIMP_GRAY_IMAGE)
                                  : (alpha ? GIMP_RGBA_IMAGE : GIMP_RGB_IMAGE);
  const gint32 layer =
      gimp_layer_new(s->image, "Background", (gint)shape->width, (gint)shape->height, type, 100,
                     gimp_image_get_default_new_layer_mode(s->image));
  if (layer == -1 || !gimp_image_insert_layer(s->image, layer, -1, 0)) {
    g_set_error_literal(&s->error, sgi_quark(), 0, "GIMP could not make the image's layer");
    return 1;
  }
  s->buffer = gimp_drawable_get_buffer(layer);
  if (shape->name[0] != '\0') {
    GimpParasite* parasite = gimp_parasite_new(NAME_PARASITE, GIMP_PARASITE_PERSISTENT,
                                               (guint32)strlen(shape->name) + 1, shape->name);
    gimp_image_attach_parasite(s->image, parasite);
    gimp_parasite_free(parasite);
  }
  return 0;
}

static int load_row(void* user, uint32_t y, const void* samples) {
  LoadState* s = user;
  /* The library gives rows from the top, each once. */
  if (y != s->y0 + s->filled || y >= s->height) {
    g_set_error(&s->error, sgi_quark(), 0, "row %u came out of order", y);
    return 1;
  }
  memcpy(s->band + (gsize)s->filled * s->row_bytes, samples, (gsize)s->row_bytes);
  if (++s->filled == s->band_height || y + 1 == s->height) load_flush(s);
  return 0;
}

static gint32 load_image(const gchar* filename, GError** error) {
  gimp_progress_init_printf("Opening '%s'", gimp_filename_to_utf8(filename));
  const ofsgiu_source source = ofsgiu_source_file(filename);
  ofsgiu_error e;
  ofsgiu_info info;
  if (ofsgiu_read_info(&source, &info, &e) != OFSGIU_OK) {
    set_library_error(error, &e);
    return -1;
  }
  /* GIMP shows at most gray or RGB and alpha: of more channels, the first 4. */
  ofsgiu_options options = {0};
  options.depth = OFSGIU_DEPTH_FILE;
  options.channels = info.channels > 4 ? 4 : OFSGIU_CHANNELS_FILE;

  LoadState s = {0};
  s.filename = filename;
  s.image = -1;
  const ofsgiu_sink sink = {load_start, load_row, &s};
  const int result = ofsgiu_read_to(&source, &options, &sink, &e);
  if (result == OFSGIU_OK && s.y0 != s.height)
    g_set_error(&s.error, sgi_quark(), 0, "the file gave %u of its %u rows", s.y0, s.height);
  if (s.buffer) {
    gegl_buffer_flush(s.buffer);
    g_object_unref(s.buffer);
  }
  g_free(s.band);
  if (result != OFSGIU_OK || s.error) {
    if (s.error)
      g_propagate_error(error, s.error);
    else
      set_library_error(error, &e);
    if (s.image != -1) gimp_image_delete(s.image);
    return -1;
  }
  gimp_progress_update(1.0);
  return s.image;
}

/* ---- Export ---- */

typedef struct SaveState {
  GeglBuffer* buffer;
  const Babl* format;
  guint32 width;
  guint32 height;
  guint64 row_bytes;
  guint8* band;
  guint32 band_height;
  guint32 y0;
  guint32 rows; /* rows held in band, from y0 */
} SaveState;

static const void* save_row(void* user, uint32_t y, void* scratch) {
  (void)scratch;
  SaveState* s = user;
  if (y >= s->height) return NULL;
  if (s->rows == 0 || y < s->y0 || y >= s->y0 + s->rows) {
    s->y0 = y;
    s->rows = MIN(s->band_height, s->height - y);
    gegl_buffer_get(s->buffer, GEGL_RECTANGLE(0, (gint)y, (gint)s->width, (gint)s->rows), 1.0,
                    s->format, s->band, (gint)s->row_bytes, GEGL_ABYSS_NONE);
    gimp_progress_update((gdouble)y / s->height);
  }
  return s->band + (gsize)(y - s->y0) * s->row_bytes;
}

/* The IMAGENAME the image was loaded with, or null. */
static gchar* loaded_name(gint32 image) {
  GimpParasite* parasite = gimp_image_get_parasite(image, NAME_PARASITE);
  if (!parasite) return NULL;
  gchar* name = g_strndup(gimp_parasite_data(parasite), gimp_parasite_data_size(parasite));
  gimp_parasite_free(parasite);
  return name;
}

/* The name to write: the one asked for, else the one loaded, cut to what
 * the header holds at a character's boundary. */
static void export_name(gint32 image, const gchar* asked, char out[NAME_BYTES + 1]) {
  gchar* loaded = asked && asked[0] ? NULL : loaded_name(image);
  const gchar* name = loaded ? loaded : asked ? asked : "";
  gsize length = strlen(name);
  if (length > NAME_BYTES) {
    length = NAME_BYTES;
    if (g_utf8_validate(name, -1, NULL)) {
      while (length > 0 && (name[length] & 0xC0) == 0x80) length--;
    }
  }
  memcpy(out, name, length);
  out[length] = '\0';
  g_free(loaded);
}

static gboolean save_image(const gchar* filename, gint32 image, gint32 drawable, gint storage,
                           const gchar* name, GError** error) {
  gimp_progress_init_printf("Exporting '%s'", gimp_filename_to_utf8(filename));
  const gboolean gray = gimp_drawable_is_gray(drawable);
  const gboolean alpha = gimp_drawable_has_alpha(drawable);
  const guint32 channels = (gray ? 1u : 3u) + (alpha ? 1u : 0u);
  const GimpPrecision precision = gimp_image_get_precision(image);
  const guint32 bits =
      precision == GIMP_PRECISION_U8_LINEAR || precision == GIMP_PRECISION_U8_GAMMA ? 8 : 16;

  SaveState s = {0};
  s.buffer = gimp_drawable_get_buffer(drawable);
  s.format = sgi_babl_format(channels, bits);
  s.width = (guint32)gegl_buffer_get_width(s.buffer);
  s.height = (guint32)gegl_buffer_get_height(s.buffer);
  s.row_bytes = (guint64)s.width * channels * (bits / 8);
  s.band_height = band_rows(s.row_bytes, s.height);
  s.band = g_try_malloc((gsize)(s.row_bytes * s.band_height));
  if (!s.band) {
    g_object_unref(s.buffer);
    g_set_error_literal(error, sgi_quark(), 0, "no memory for the rows to export");
    return FALSE;
  }

  ofsgiu_rows rows = {0};
  rows.shape.width = s.width;
  rows.shape.height = s.height;
  rows.shape.channels = channels;
  rows.shape.bits_per_sample = bits;
  export_name(image, name, rows.shape.name);
  rows.row = save_row;
  rows.user = &s;
  ofsgiu_options options = {0};
  options.depth = OFSGIU_DEPTH_FILE;
  options.storage = storage;
  const ofsgiu_target target = ofsgiu_target_file(filename);
  ofsgiu_error e;
  const int result = ofsgiu_write_from(&target, &rows, &options, &e);
  g_free(s.band);
  g_object_unref(s.buffer);
  if (result != OFSGIU_OK) {
    set_library_error(error, &e);
    return FALSE;
  }
  gimp_progress_update(1.0);
  return TRUE;
}

/* The export dialog: storage and image name. */
static gboolean save_dialog(SaveValues* values, gchar** name) {
  gimp_ui_init(PLUG_IN_BINARY, FALSE);
  GtkWidget* dialog = gimp_export_dialog_new("SGI", PLUG_IN_BINARY, SAVE_PROC);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_pack_start(GTK_BOX(gimp_export_dialog_get_content_area(dialog)), box, TRUE, TRUE, 0);

  GtkWidget* frame = gimp_int_radio_group_new(
      TRUE, "Compression", G_CALLBACK(gimp_radio_button_update), &values->storage, values->storage,
      "_No compression", OFSGIU_STORAGE_VERBATIM, NULL, "_Run-length", OFSGIU_STORAGE_RLE, NULL,
      NULL);
  gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* label = gtk_label_new_with_mnemonic("Image _name:");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(entry), NAME_BYTES);
  gtk_entry_set_text(GTK_ENTRY(entry), *name ? *name : "");
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
  gtk_widget_show_all(box);

  const gboolean ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
  if (ok) {
    g_free(*name);
    *name = g_strdup(gtk_entry_get_text(GTK_ENTRY(entry)));
  }
  gtk_widget_destroy(dialog);
  return ok;
}

static void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                GimpParam** return_vals) {
  static GimpParam values[4];
  GimpPDBStatusType status = GIMP_PDB_SUCCESS;
  GError* error = NULL;

  gegl_init(NULL, NULL);
  *nreturn_vals = 1;
  *return_vals = values;
  values[0].type = GIMP_PDB_STATUS;

  if (strcmp(name, LOAD_PROC) == 0 && nparams >= 2) {
    const gint32 image = load_image(param[1].data.d_string, &error);
    if (image != -1) {
      *nreturn_vals = 2;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
    } else {
      status = GIMP_PDB_EXECUTION_ERROR;
    }
  } else if (strcmp(name, THUMB_PROC) == 0 && nparams >= 1) {
    const gint32 image = load_image(param[0].data.d_string, &error);
    if (image != -1) {
      *nreturn_vals = 4;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
      values[2].type = GIMP_PDB_INT32;
      values[2].data.d_int32 = gimp_image_width(image);
      values[3].type = GIMP_PDB_INT32;
      values[3].data.d_int32 = gimp_image_height(image);
    } else {
      status = GIMP_PDB_EXECUTION_ERROR;
    }
  } else if (strcmp(name, SAVE_PROC) == 0 && nparams >= 5) {
    const GimpRunMode run_mode = param[0].data.d_int32;
    gint32 image = param[1].data.d_int32;
    gint32 drawable = param[2].data.d_int32;
    SaveValues save = {OFSGIU_STORAGE_RLE};
    gchar* image_name = NULL;
    GimpExportReturn export = GIMP_EXPORT_IGNORE;

    if (run_mode != GIMP_RUN_NONINTERACTIVE && gimp_get_data_size(SAVE_PROC) == sizeof save) {
      gimp_get_data(SAVE_PROC, &save);
      if (save.storage != OFSGIU_STORAGE_VERBATIM) save.storage = OFSGIU_STORAGE_RLE;
    }
    /* Merging layers for the export needs a display; a batch run without
     * one exports the drawable as it is. */
    if (run_mode == GIMP_RUN_INTERACTIVE ||
        (run_mode == GIMP_RUN_WITH_LAST_VALS && gtk_init_check(NULL, NULL))) {
      gimp_ui_init(PLUG_IN_BINARY, FALSE);
      export = gimp_export_image(
          &image, &drawable, "SGI",
          GIMP_EXPORT_CAN_HANDLE_RGB | GIMP_EXPORT_CAN_HANDLE_GRAY | GIMP_EXPORT_CAN_HANDLE_ALPHA);
      if (export == GIMP_EXPORT_CANCEL) status = GIMP_PDB_CANCEL;
    }
    if (status == GIMP_PDB_SUCCESS) {
      if (run_mode == GIMP_RUN_INTERACTIVE) {
        image_name = loaded_name(image);
        if (!save_dialog(&save, &image_name)) status = GIMP_PDB_CANCEL;
      } else if (run_mode == GIMP_RUN_NONINTERACTIVE) {
        if (nparams < 6 || (param[5].data.d_int32 != OFSGIU_STORAGE_VERBATIM &&
                            param[5].data.d_int32 != OFSGIU_STORAGE_RLE)) {
          status = GIMP_PDB_CALLING_ERROR;
        } else {
          save.storage = param[5].data.d_int32;
          if (nparams >= 7 && param[6].data.d_string) image_name = g_strdup(param[6].data.d_string);
        }
      }
    }
    if (status == GIMP_PDB_SUCCESS) {
      if (save_image(param[3].data.d_string, image, drawable, save.storage, image_name, &error))
        gimp_set_data(SAVE_PROC, &save, sizeof save);
      else
        status = GIMP_PDB_EXECUTION_ERROR;
    }
    if (export == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
    g_free(image_name);
  } else {
    status = GIMP_PDB_CALLING_ERROR;
  }

  if (status != GIMP_PDB_SUCCESS && error) {
    *nreturn_vals = 2;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = error->message;
  }
  values[0].data.d_status = status;
}
