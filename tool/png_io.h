// PNG input and output. png.cpp does them through libpng; a build without
// libpng (the MinGW one) takes png_none.cpp, which refuses them with a
// message saying why.
#ifndef SGITOOL_PNG_IO_H
#define SGITOOL_PNG_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "image.h"

namespace sgitool {

// The 8 bytes every PNG file starts with; recognised with or without libpng,
// so that a build without it can say why it cannot read the file.
inline bool LooksLikePng(const uint8_t* bytes, size_t size) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return size >= sizeof kSignature && memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

// Every color type and bit depth: palettes and transparency expanded, low
// depths widened, 16-bit samples scaled to 8. The image has 1 to 4 channels.
bool ReadPng(const std::string& path, Image* image, std::string* error);

// Writes an image of 1 to 4 channels, 8 bits per sample, to an open file.
bool WritePng(FILE* file, const Image& image, std::string* error);

}  // namespace sgitool

#endif
