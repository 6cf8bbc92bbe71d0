/* Writes raw samples as an SGI file through libofsgiu's ofsgiu_write, for the
 * readers test: the library's own bytes, as a program that uses it gets them.
 *
 *   sgi_write WIDTH HEIGHT CHANNELS BITS verbatim|rle RAW OUT
 *
 * RAW holds WIDTH x HEIGHT x CHANNELS interleaved samples, top row first, of
 * BITS 8 or 16 (16-bit samples little-endian). Exit status 0, 1 on a failed
 * read or write, 2 on bad arguments. */
#include <ofsgiu/ofsgiu.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Number(const char* text, unsigned long limit, uint32_t* out) {
  char* end = NULL;
  const unsigned long value = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value > limit) return 0;
  *out = (uint32_t)value;
  return 1;
}

int main(int argc, char** argv) {
  uint32_t width, height, channels, bits;
  if (argc != 8 || !Number(argv[1], 65535, &width) || !Number(argv[2], 65535, &height) ||
      !Number(argv[3], 65535, &channels) || !Number(argv[4], 16, &bits) ||
      (bits != 8 && bits != 16) ||
      (strcmp(argv[5], "verbatim") != 0 && strcmp(argv[5], "rle") != 0)) {
    fprintf(stderr, "usage: sgi_write WIDTH HEIGHT CHANNELS 8|16 verbatim|rle RAW OUT\n");
    return 2;
  }
  const uint64_t samples = (uint64_t)width * height * channels;
  const uint64_t bytes = samples * (bits / 8);
  if (bytes > SIZE_MAX) {
    fprintf(stderr, "sgi_write: image too large\n");
    return 1;
  }
  uint8_t* raw = malloc((size_t)bytes);
  if (raw == NULL) {
    fprintf(stderr, "sgi_write: out of memory\n");
    return 1;
  }
  FILE* in = fopen(argv[6], "rb");
  const int complete = in != NULL && fread(raw, 1, (size_t)bytes, in) == bytes && fgetc(in) == EOF;
  if (in != NULL) fclose(in);
  if (!complete) {
    fprintf(stderr, "sgi_write: %s: not %llu bytes of samples\n", argv[6],
            (unsigned long long)bytes);
    free(raw);
    return 1;
  }
  uint16_t* wide = NULL;
  void* pixels = raw;
  if (bits == 16) {
    wide = malloc((size_t)samples * sizeof *wide);
    if (wide == NULL) {
      fprintf(stderr, "sgi_write: out of memory\n");
      free(raw);
      return 1;
    }
    for (uint64_t i = 0; i < samples; ++i) wide[i] = (uint16_t)(raw[2 * i] | raw[2 * i + 1] << 8);
    pixels = wide;
  }
  ofsgiu_image image;
  memset(&image, 0, sizeof image);
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.bits_per_sample = bits;
  image.pixels = pixels;
  ofsgiu_options options;
  memset(&options, 0, sizeof options);
  options.storage = strcmp(argv[5], "rle") == 0 ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  const ofsgiu_target target = ofsgiu_target_file(argv[7]);
  ofsgiu_error error;
  const int result = ofsgiu_write(&target, &image, &options, &error);
  free(wide);
  free(raw);
  if (result != OFSGIU_OK) {
    fprintf(stderr, "sgi_write: %s\n", error.message);
    return 1;
  }
  return 0;
}
