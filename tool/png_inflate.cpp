#include "png_inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <memory>

namespace sgitool {

namespace {

// zlib, for a stream longer than the image: it stops where the image does.
bool InflateWithZlib(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                     std::string* error) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    *error = "out of memory for the decompressor";
    return false;
  }
  size_t inAt = 0, outAt = 0;
  int status = Z_OK;
  // zlib counts in 32 bits: fed in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  while (status == Z_OK && outAt < outSize) {
    z.next_in = const_cast<Bytef*>(in + inAt);
    z.avail_in = static_cast<uInt>(std::min(kPiece, inSize - inAt));
    z.next_out = out + outAt;
    z.avail_out = static_cast<uInt>(std::min(kPiece, outSize - outAt));
    const uInt inBefore = z.avail_in, outBefore = z.avail_out;
    status = inflate(&z, Z_NO_FLUSH);
    inAt += inBefore - z.avail_in;
    outAt += outBefore - z.avail_out;
    if (status == Z_BUF_ERROR && inAt == inSize) break;
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  inflateEnd(&z);
  if (outAt == outSize) return true;
  *error = status == Z_DATA_ERROR || status == Z_NEED_DICT ? "damaged image data"
                                                           : "the image data ends early";
  return false;
}

inline uint8_t Paeth(unsigned a, unsigned b, unsigned c) {
  const int p = static_cast<int>(b) - static_cast<int>(c);
  const int q = static_cast<int>(a) - static_cast<int>(c);
  const int pa = p < 0 ? -p : p;
  const int pb = q < 0 ? -q : q;
  const int pc = (p + q) < 0 ? -(p + q) : p + q;
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Each filter with the pixel's bytes known to the compiler, so that its
// loops over them unroll.
template <size_t kBpp>
void Unfilter(int type, uint8_t* d, const uint8_t* prior, size_t n, size_t bppRuntime) {
  const size_t bpp = kBpp != 0 ? kBpp : bppRuntime;
  const size_t head = bpp < n ? bpp : n;
  switch (type) {
    case 1:
      for (size_t i = bpp; i < n; ++i) d[i] = static_cast<uint8_t>(d[i] + d[i - bpp]);
      break;
    case 2:
      if (prior != nullptr) {
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(d[i] + prior[i]);
      }
      break;
    case 3:
      if (prior == nullptr) {
        for (size_t i = bpp; i < n; ++i) d[i] = static_cast<uint8_t>(d[i] + (d[i - bpp] >> 1));
      } else {
        for (size_t i = 0; i < head; ++i) d[i] = static_cast<uint8_t>(d[i] + (prior[i] >> 1));
        for (size_t i = bpp; i < n; ++i) {
          d[i] = static_cast<uint8_t>(d[i] + ((unsigned{d[i - bpp]} + prior[i]) >> 1));
        }
      }
      break;
    case 4:
      if (prior == nullptr) {
        // Paeth of a first row is Sub.
        for (size_t i = bpp; i < n; ++i) d[i] = static_cast<uint8_t>(d[i] + d[i - bpp]);
      } else {
        for (size_t i = 0; i < head; ++i) d[i] = static_cast<uint8_t>(d[i] + prior[i]);
        for (size_t i = bpp; i < n; ++i) {
          d[i] = static_cast<uint8_t>(d[i] + Paeth(d[i - bpp], prior[i], prior[i - bpp]));
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

bool InflatePngData(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                    std::string* error) {
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (d == nullptr) {
    *error = "out of memory for the decompressor";
    return false;
  }
  size_t got = 0;
  switch (libdeflate_zlib_decompress(d.get(), in, inSize, out, outSize, &got)) {
    case LIBDEFLATE_SUCCESS:
      if (got == outSize) return true;
      *error = "the image data ends early";
      return false;
    case LIBDEFLATE_SHORT_OUTPUT:
      *error = "the image data ends early";
      return false;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return InflateWithZlib(in, inSize, out, outSize, error);
    default:
      *error = "damaged image data";
      return false;
  }
}

bool UnfilterPngRow(uint8_t* row, const uint8_t* prior, size_t rowBytes, size_t pixelBytes) {
  const int type = row[0];
  if (type > 4) return false;
  if (type == 0) return true;
  uint8_t* d = row + 1;
  switch (pixelBytes) {
    case 1:
      Unfilter<1>(type, d, prior, rowBytes, 1);
      break;
    case 2:
      Unfilter<2>(type, d, prior, rowBytes, 2);
      break;
    case 3:
      Unfilter<3>(type, d, prior, rowBytes, 3);
      break;
    case 4:
      Unfilter<4>(type, d, prior, rowBytes, 4);
      break;
    case 6:
      Unfilter<6>(type, d, prior, rowBytes, 6);
      break;
    case 8:
      Unfilter<8>(type, d, prior, rowBytes, 8);
      break;
    default:
      Unfilter<0>(type, d, prior, rowBytes, pixelBytes);
      break;
  }
  return true;
}

}  // namespace sgitool
