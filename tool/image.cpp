#include "image.h"

#include <cstring>
#include <limits>

namespace sgitool {

bool CheckImageShape(uint64_t width, uint64_t height, uint64_t channels, std::string* error,
                     uint32_t bits) {
  if (width == 0 || height == 0) {
    *error = "image has no pixels";
    return false;
  }
  if (width > UINT32_MAX || height > UINT32_MAX || channels == 0 || channels > 4 ||
      (bits != 8 && bits != 16)) {
    *error = "image size is out of range";
    return false;
  }
  // Each factor fits in 32 bits, so the products cannot wrap in 64.
  if (width * height > kMaxStreamedSamples / channels) {
    *error = "image of " + std::to_string(width) + " x " + std::to_string(height) + " x " +
             std::to_string(channels) + " samples is too large (limit 2^48 samples)";
    return false;
  }
  return true;
}

bool CheckImageSize(uint64_t width, uint64_t height, uint64_t channels, std::string* error,
                    uint32_t bits) {
  if (!CheckImageShape(width, height, channels, error, bits)) return false;
  const uint64_t bytes = width * height * channels * (bits / 8);
  if (bytes > kMaxImageBytes || bytes > std::numeric_limits<size_t>::max()) {
    *error = "image of " + std::to_string(width) + " x " + std::to_string(height) + " x " +
             std::to_string(channels) + (bits == 16 ? " x 2" : "") +
             " bytes is too large to hold in memory (limit " +
             std::to_string(kMaxImageBytes >> 20) + " MiB)";
    return false;
  }
  return true;
}

bool CheckSgiSize(uint64_t width, uint64_t height, std::string* error) {
  if (width == 0 || height == 0) {
    *error = "image has no pixels";
    return false;
  }
  if (width > 65535 || height > 65535) {
    *error = "an SGI file holds at most 65535 x 65535 pixels; the image is " +
             std::to_string(width) + " x " + std::to_string(height);
    return false;
  }
  return true;
}

bool AllocateImage(Image* image, uint64_t width, uint64_t height, uint64_t channels,
                   std::string* error, uint32_t bits) {
  if (!CheckImageSize(width, height, channels, error, bits)) return false;
  if (!image->pixels.Allocate(static_cast<size_t>(width * height * channels * (bits / 8)))) {
    *error = "out of memory";
    return false;
  }
  image->width = static_cast<uint32_t>(width);
  image->height = static_cast<uint32_t>(height);
  image->channels = static_cast<uint32_t>(channels);
  image->bits = bits;
  return true;
}

void GrayAlphaToRgba(const uint8_t* in, uint8_t* out, uint64_t pixels) {
  for (uint64_t i = 0; i < pixels; ++i, in += 2, out += 4) {
    out[0] = out[1] = out[2] = in[0];
    out[3] = in[1];
  }
}

void GrayAlphaToRgba(const uint16_t* in, uint16_t* out, uint64_t pixels) {
  for (uint64_t i = 0; i < pixels; ++i, in += 2, out += 4) {
    out[0] = out[1] = out[2] = in[0];
    out[3] = in[1];
  }
}

void ConvertDepth(const uint8_t* in, uint32_t fromBits, uint8_t* out, uint32_t toBits,
                  uint64_t count) {
  if (fromBits == toBits) {
    if (in != out) memcpy(out, in, static_cast<size_t>(count * (toBits / 8)));
  } else if (fromBits == 16) {
    for (uint64_t i = 0; i < count; ++i) {
      uint16_t v;
      memcpy(&v, in + 2 * i, 2);
      out[i] = Reduce16(v);
    }
  } else {
    for (uint64_t i = 0; i < count; ++i) {
      const uint16_t v = Widen8(in[i]);
      memcpy(out + 2 * i, &v, 2);
    }
  }
}

}  // namespace sgitool
