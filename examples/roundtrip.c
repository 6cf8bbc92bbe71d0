/* Reads an SGI file and writes it back through libofsgiu's C API, keeping its
 * depth (8 or 16 bits), its channels as stored and its name, then prints the
 * image's size:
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
  const ofsgiu_source in = ofsgiu_source_file(argv[1]);
  const ofsgiu_target out = ofsgiu_target_file(argv[2]);
  ofsgiu_options options;
  memset(&options, 0, sizeof options); /* the file's depth and channels */
  ofsgiu_image image;
  ofsgiu_error error;
  if (ofsgiu_read(&in, &options, &image, &error) != OFSGIU_OK) {
    fprintf(stderr, "%s\n", error.message);
    return 1;
  }
  options.storage = argc == 4 ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  const int result = ofsgiu_write(&out, &image, &options, &error);
  if (result == OFSGIU_OK) {
    printf("%s: %u x %u, %u channels of %u bits, written to %s\n", argv[1], (unsigned)image.width,
           (unsigned)image.height, (unsigned)image.channels, (unsigned)image.bits_per_sample,
           argv[2]);
  } else {
    fprintf(stderr, "%s\n", error.message);
  }
  ofsgiu_free_image(&image);
  return result == OFSGIU_OK ? 0 : 1;
}
