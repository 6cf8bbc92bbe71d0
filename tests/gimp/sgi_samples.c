/* libofsgiu's own answer for a file, for the GIMP tests to hold the plug-in
 * against, and the library's writes for their fixtures.
 *
 *   sgi_samples read FILE CHANNELS OUT [DEPTH]
 *     reads FILE at its own depth, or at DEPTH 8 (CHANNELS: 0 for the
 *     file's own, or 1, 3, 4), prints "WIDTH HEIGHT CHANNELS BITS RLE NAME" and writes the
 *     samples to OUT, 16-bit ones big-endian; on failure prints
 *     "error REASON" and exits 1.
 *   sgi_samples write IN OUT WIDTH HEIGHT CHANNELS BITS RLE NAME
 *     writes the samples of IN (as read writes them) to the SGI file OUT. */
#include <ofsgiu/ofsgiu.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* reason(const ofsgiu_error* e) {
  return e->reason_offset < sizeof e->message ? e->message + e->reason_offset : e->message;
}

static size_t sample_count(const ofsgiu_image* image) {
  return (size_t)image->width * image->height * image->channels;
}

static int read_file(const char* path, int channels, const char* out_path, int depth) {
  const ofsgiu_source source = ofsgiu_source_file(path);
  ofsgiu_info info;
  ofsgiu_image image;
  ofsgiu_error e;
  const ofsgiu_options options = {depth, channels, 0, NULL, 0};
  if (ofsgiu_read_info(&source, &info, &e) != OFSGIU_OK ||
      ofsgiu_read(&source, &options, &image, &e) != OFSGIU_OK) {
    printf("error %s\n", reason(&e));
    return 1;
  }
  FILE* out = fopen(out_path, "wb");
  if (!out) {
    perror(out_path);
    ofsgiu_free_image(&image);
    return 2;
  }
  const size_t n = sample_count(&image);
  int ok = 1;
  if (image.bits_per_sample == 16) {
    const uint16_t* s = image.pixels;
    for (size_t i = 0; i < n && ok; i++) {
      const unsigned char be[2] = {(unsigned char)(s[i] >> 8), (unsigned char)s[i]};
      ok = fwrite(be, 1, 2, out) == 2;
    }
  } else {
    ok = fwrite(image.pixels, 1, n, out) == n;
  }
  ok = fclose(out) == 0 && ok;
  printf("%u %u %u %u %d %s\n", image.width, image.height, image.channels, image.bits_per_sample,
         info.rle, image.name);
  ofsgiu_free_image(&image);
  return ok ? 0 : 2;
}

static int write_file(char** argv) {
  ofsgiu_image image = {0};
  image.width = (uint32_t)strtoul(argv[4], NULL, 10);
  image.height = (uint32_t)strtoul(argv[5], NULL, 10);
  image.channels = (uint32_t)strtoul(argv[6], NULL, 10);
  image.bits_per_sample = (uint32_t)strtoul(argv[7], NULL, 10);
  const size_t bytes = sample_count(&image) * (image.bits_per_sample == 16 ? 2 : 1);
  unsigned char* raw = malloc(bytes ? bytes : 1);
  FILE* in = fopen(argv[2], "rb");
  if (!raw || !in || fread(raw, 1, bytes, in) != bytes) {
    fprintf(stderr, "%s: cannot read %zu bytes\n", argv[2], bytes);
    if (in) fclose(in);
    free(raw);
    return 2;
  }
  fclose(in);
  if (image.bits_per_sample == 16) {
    uint16_t* s = (uint16_t*)(void*)raw;
    for (size_t i = 0; i < bytes / 2; i++) s[i] = (uint16_t)(raw[2 * i] << 8 | raw[2 * i + 1]);
  }
  image.pixels = raw;
  const ofsgiu_target target = ofsgiu_target_file(argv[3]);
  const ofsgiu_options options = {OFSGIU_DEPTH_FILE, 0, atoi(argv[8]), argv[9], 0};
  ofsgiu_error e;
  const int result = ofsgiu_write(&target, &image, &options, &e);
  free(raw);
  if (result != OFSGIU_OK) {
    fprintf(stderr, "%s\n", e.message);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "read") == 0)
    return read_file(argv[2], atoi(argv[3]), argv[4],
                     argc == 6 ? atoi(argv[5]) : OFSGIU_DEPTH_FILE);
  if (argc == 10 && strcmp(argv[1], "write") == 0) return write_file(argv);
  fprintf(stderr,
          "usage: sgi_samples read FILE CHANNELS OUT [DEPTH]\n"
          "       sgi_samples write IN OUT WIDTH HEIGHT CHANNELS BITS RLE NAME\n");
  return 2;
}
