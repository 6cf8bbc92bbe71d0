/* Reads an SGI file and writes it back through libofsgiu's C API, then
 * prints the image's size:
 *   ofsgiu_roundtrip IN OUT [--rle]
 * Exit status 1 with the library's message when either step fails. */
#include <ofsgiu/ofsgiu.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "--rle") != 0)) {
    fprintf(stderr, "usage: %s IN OUT [--rle]\n", argv[0]);
    return 2;
  }
  ofsgiu_image image;
  ofsgiu_error error;
  if (ofsgiu_read_file(argv[1], OFSGIU_CHANNELS_FILE, &image, &error) != OFSGIU_OK) {
    fprintf(stderr, "%s\n", error.message);
    return 1;
  }
  const int flags = argc == 4 ? OFSGIU_WRITE_RLE : OFSGIU_WRITE_VERBATIM;
  const int result = ofsgiu_write_file(argv[2], &image, flags, &error);
  if (result == OFSGIU_OK) {
    printf("%s: %u x %u, %u channels, written to %s\n", argv[1], (unsigned)image.width,
           (unsigned)image.height, (unsigned)image.channels, argv[2]);
  } else {
    fprintf(stderr, "%s\n", error.message);
  }
  ofsgiu_free_image(&image);
  return result == OFSGIU_OK ? 0 : 1;
}
