/* Loads an image through gdk-pixbuf, as a viewer does, and touches every
 * row: `pixbuf_load whole FILE` (gdk_pixbuf_new_from_file) or
 * `pixbuf_load increments FILE` (a GdkPixbufLoader fed 64 KiB at a time).
 * Prints the size and a checksum, so that nothing is optimised away. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "whole") != 0 && strcmp(argv[1], "increments") != 0)) {
    fprintf(stderr, "usage: pixbuf_load whole|increments FILE\n");
    return 2;
  }
  GError* error = NULL;
  GdkPixbuf* pixbuf = NULL;
  GdkPixbufLoader* loader = NULL;
  if (strcmp(argv[1], "whole") == 0) {
    pixbuf = gdk_pixbuf_new_from_file(argv[2], &error);
  } else {
    FILE* f = fopen(argv[2], "rb");
    if (!f) {
      perror(argv[2]);
      return 1;
    }
    loader = gdk_pixbuf_loader_new();
    static guchar chunk[64 * 1024];
    size_t got;
    gboolean ok = TRUE;
    while (ok && (got = fread(chunk, 1, sizeof chunk, f)) > 0)
      ok = gdk_pixbuf_loader_write(loader, chunk, got, &error);
    fclose(f);
    if (ok && gdk_pixbuf_loader_close(loader, &error))
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  }
  if (!pixbuf) {
    fprintf(stderr, "%s: %s\n", argv[2], error ? error->message : "failed");
    return 1;
  }
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  guint32 sum = 0;
  for (int y = 0; y < height; y++) sum += pixels[(gsize)y * stride];
  printf("%d x %d x %d, %u\n", gdk_pixbuf_get_width(pixbuf), height,
         gdk_pixbuf_get_n_channels(pixbuf), sum);
  if (loader)
    g_object_unref(loader);
  else
    g_object_unref(pixbuf);
  return 0;
}
