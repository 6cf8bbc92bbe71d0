#include "png_inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "thread_pool.h"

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

namespace {

constexpr size_t kWindow = 32768;
// The two made-up windows: byte i of the first is i's low byte, of the
// second its high byte (below 128) plus the low one plus 1, never the same
// as the first's.
inline uint8_t WindowA(size_t i) { return static_cast<uint8_t>(i); }
inline uint8_t WindowB(size_t i) { return static_cast<uint8_t>((i >> 8) + (i & 0xFF) + 1); }

uint32_t Big32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// One stripe of raw deflate, from a block boundary: inflated after a stored
// block of `window` bytes (made up by `fill`) and before an empty final one,
// into `buffer`; true where it gives exactly `size` bytes more.
bool InflateAfter(libdeflate_decompressor* d, const uint8_t* data, size_t dataSize, size_t window,
                  uint8_t (*fill)(size_t), size_t size, std::vector<uint8_t>* input,
                  std::vector<uint8_t>* buffer) {
  input->resize(5 + window + dataSize + 5);
  uint8_t* p = input->data();
  p[0] = 0;  // stored, not final
  p[1] = static_cast<uint8_t>(window);
  p[2] = static_cast<uint8_t>(window >> 8);
  p[3] = static_cast<uint8_t>(~window);
  p[4] = static_cast<uint8_t>(~window >> 8);
  for (size_t i = 0; i < window; ++i) p[5 + i] = fill(i);
  memcpy(p + 5 + window, data, dataSize);
  static const uint8_t kEnd[5] = {1, 0, 0, 0xFF, 0xFF};  // stored, final, empty
  memcpy(p + 5 + window + dataSize, kEnd, 5);
  buffer->resize(window + size);
  size_t got = 0;
  return libdeflate_deflate_decompress(d, p, input->size(), buffer->data(), buffer->size(), &got) ==
             LIBDEFLATE_SUCCESS &&
         got == buffer->size();
}

struct StripeFix {
  std::vector<uint32_t> at;      // offsets in the stripe of bytes copied from its window
  std::vector<uint16_t> source;  // and which window byte each copies
  bool ok = false;
};

}  // namespace

void InflatePngStripes(const uint8_t* in, size_t inSize, const size_t* chunkStarts, size_t chunks,
                       uint8_t* out, size_t outSize, ThreadPool* pool, bool* done) {
  *done = false;
  // Two stripes at least, then the checksum's chunk.
  if (chunks < 4 || inSize - chunkStarts[chunks - 1] != 4 || chunkStarts[1] < 2) return;
  const size_t stripes = chunks - 1;
  for (size_t k = 0; k + 1 < stripes; ++k) {
    const size_t end = chunkStarts[k + 1];
    if (end < chunkStarts[k] + 4 || memcmp(in + end - 4, "\0\0\xFF\xFF", 4) != 0) return;
  }
  // zlib's header: deflate, no preset dictionary.
  if ((in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 || (in[1] & 0x20) != 0 ||
      ((unsigned{in[0]} << 8) | in[1]) % 31 != 0) {
    return;
  }
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> first(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (first == nullptr) return;
  try {
    // The first stripe, from the start: its size is every stripe's but the last.
    std::vector<uint8_t> input(chunkStarts[1] - 2 + 5);
    memcpy(input.data(), in + 2, chunkStarts[1] - 2);
    static const uint8_t kEnd[5] = {1, 0, 0, 0xFF, 0xFF};
    memcpy(input.data() + input.size() - 5, kEnd, 5);
    size_t stripe = 0;
    if (libdeflate_deflate_decompress(first.get(), input.data(), input.size(), out, outSize,
                                      &stripe) != LIBDEFLATE_SUCCESS ||
        stripe == 0 || (stripes - 1) > (outSize - 1) / stripe) {
      return;
    }
    const size_t lastSize = outSize - (stripes - 1) * stripe;
    if (lastSize == 0 || lastSize > stripe) return;

    std::vector<StripeFix> fixes(stripes);
    // Every task queued is waited for, whatever ends this, before what it
    // refers to goes.
    struct Tasks {
      ThreadPool* pool;
      std::vector<ThreadPool::TaskPtr> list;
      ~Tasks() {
        for (const auto& task : list) pool->Wait(task);
      }
    } tasks{pool, {}};
    tasks.list.reserve(stripes);
    // A task a run of stripes, its buffers kept from one to the next: fresh
    // memory for each would cost more in page faults than the inflate.
    const size_t groups = std::min<size_t>(stripes - 1, size_t{pool->Threads()} * 2);
    for (size_t g = 0; g < groups; ++g) {
      const size_t from = 1 + (stripes - 1) * g / groups;
      const size_t to = 1 + (stripes - 1) * (g + 1) / groups;
      StripeFix* fix = fixes.data();
      tasks.list.push_back(pool->Submit([=]() noexcept {
        try {
          std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
              libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
          if (d == nullptr) return;
          std::vector<uint8_t> scratch, a, b;
          for (size_t k = from; k < to; ++k) {
            const size_t start = k * stripe;
            const size_t size = k + 1 == stripes ? lastSize : stripe;
            const size_t window = std::min(kWindow, start);
            const uint8_t* data = in + chunkStarts[k];
            const size_t dataSize = chunkStarts[k + 1] - chunkStarts[k];
            if (!InflateAfter(d.get(), data, dataSize, window, WindowA, size, &scratch, &a) ||
                !InflateAfter(d.get(), data, dataSize, window, WindowB, size, &scratch, &b)) {
              return;
            }
            uint8_t* target = out + start;
            StripeFix& f = fix[k];
            for (size_t j = 0; j < size; ++j) {
              const uint8_t x = a[window + j], y = b[window + j];
              if (x == y) {
                target[j] = x;
                continue;
              }
              const size_t source = x + (size_t{static_cast<uint8_t>(y - x - 1)} << 8);
              if (source >= window) return;
              f.at.push_back(static_cast<uint32_t>(j));
              f.source.push_back(static_cast<uint16_t>(source));
            }
            f.ok = true;
          }
        } catch (const std::bad_alloc&) {
          // The stripes not marked ok fail the whole.
        }
      }));
    }
    bool ok = true;
    for (const auto& task : tasks.list) pool->Wait(task);
    tasks.list.clear();
    for (size_t k = 1; k < stripes && ok; ++k) ok = fixes[k].ok;
    if (!ok) return;
    // In order: each stripe's window is whole once the stripes before it are.
    for (size_t k = 1; k < stripes; ++k) {
      uint8_t* to = out + k * stripe;
      const uint8_t* window = to - std::min(kWindow, k * stripe);
      const StripeFix& fix = fixes[k];
      for (size_t i = 0; i < fix.at.size(); ++i) to[fix.at[i]] = window[fix.source[i]];
    }
    const uint32_t sum = Big32(in + inSize - 4);
    *done = libdeflate_adler32(1, out, outSize) == sum;
  } catch (const std::bad_alloc&) {
    *done = false;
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
