// Small SGI files built byte by byte, and a host that collects what a load
// delivers, for the codec tests.
#ifndef SGI_TEST_SGI_FILES_H
#define SGI_TEST_SGI_FILES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filter.h"
#include "sgi.h"
#include "testkernel.h"

namespace sgitest {

using Bytes = std::vector<uint8_t>;

// A file name as the kernel takes it (wide on Windows); the test kernel
// keys its files by the UTF-8 name.
using NativeName = std::basic_string<FltPathChar>;
inline NativeName Native(const char* name) { return NativeName(name, name + std::strlen(name)); }

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void PutBe16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

struct Shape {
  uint32_t x, y, z;
  uint32_t storage = 0;
  uint32_t bpc = 1;
  uint32_t dimension = 3;
};

inline Bytes Header(const Shape& s) {
  Bytes h(512, 0);
  PutBe16(h, 0, 474);
  h[2] = static_cast<uint8_t>(s.storage);
  h[3] = static_cast<uint8_t>(s.bpc);
  PutBe16(h, 4, s.dimension);
  PutBe16(h, 6, s.x);
  PutBe16(h, 8, s.y);
  PutBe16(h, 10, s.z);
  PutBe32(h, 16, 255);
  return h;
}

// Sample (c, y, x) of the test images: distinct for small images.
inline uint8_t Sample(uint32_t c, uint32_t y, uint32_t x) {
  return static_cast<uint8_t>(64 * c + 8 * y + x + 1);
}

using SampleFn = std::function<uint16_t(uint32_t c, uint32_t y, uint32_t x)>;

// A verbatim file; 16-bit samples are stored big-endian when bpc is 2.
inline Bytes Verbatim(Shape s, const SampleFn& sample) {
  s.storage = 0;
  Bytes f = Header(s);
  for (uint32_t c = 0; c < s.z; ++c)
    for (uint32_t y = 0; y < s.y; ++y)
      for (uint32_t x = 0; x < s.x; ++x) {
        const uint16_t v = sample(c, y, x);
        if (s.bpc == 2) f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v));
      }
  return f;
}

// A run-length file from the packet bytes of each channel row (index
// c * y + row), laid out one after another behind the tables.
inline Bytes RunLength(Shape s, const std::vector<Bytes>& rows) {
  s.storage = 1;
  Bytes f = Header(s);
  const uint32_t entries = s.y * s.z;
  f.resize(512 + 8 * entries, 0);
  for (uint32_t i = 0; i < entries; ++i) {
    PutBe32(f, 512 + 4 * i, static_cast<uint32_t>(f.size()));
    PutBe32(f, 512 + 4 * entries + 4 * i, static_cast<uint32_t>(rows[i].size()));
    f.insert(f.end(), rows[i].begin(), rows[i].end());
  }
  return f;
}

// Each channel row as one literal packet of its samples.
inline Bytes RunLengthOfSamples(Shape s, const SampleFn& sample) {
  std::vector<Bytes> rows;
  for (uint32_t c = 0; c < s.z; ++c)
    for (uint32_t y = 0; y < s.y; ++y) {
      Bytes row;
      for (uint32_t x0 = 0; x0 < s.x; x0 += 127) {
        const uint32_t k = std::min<uint32_t>(127, s.x - x0);
        if (s.bpc == 2) row.push_back(0);
        row.push_back(static_cast<uint8_t>(0x80 + k));
        for (uint32_t x = x0; x < x0 + k; ++x) {
          const uint16_t v = sample(c, y, x);
          if (s.bpc == 2) row.push_back(static_cast<uint8_t>(v >> 8));
          row.push_back(static_cast<uint8_t>(v));
        }
      }
      rows.push_back(row);
    }
  return RunLength(s, rows);
}

// What a load delivered.
struct Delivery {
  int32_t result = 0;
  std::vector<int32_t> rows;
  std::vector<int32_t> flags;
  std::vector<Bytes> pixels;  // one entry per row, as delivered
  BitmapDesc bitmap{};
  int stopAfter = -1;  // return stopValue on this call (0-based)
  int32_t stopValue = 0;
};

inline int32_t CollectRow(void* hostContext, BitmapDesc* bitmap, uint8_t* row, int32_t flags,
                          int32_t y, int32_t rowCount, void* userData) {
  auto* d = static_cast<Delivery*>(hostContext);
  (void)userData;
  (void)rowCount;
  d->rows.push_back(y);
  d->flags.push_back(flags);
  const size_t bytes = static_cast<size_t>(bitmap->width) * (bitmap->bitsPerPixel / 8);
  d->pixels.emplace_back(row, row + bytes);
  if (d->stopAfter >= 0 && static_cast<int>(d->rows.size()) == d->stopAfter + 1) {
    return d->stopValue;
  }
  return FLT_SUCCESS;
}

inline Delivery LoadFile(const char* name, int32_t bitsPerPixel, int stopAfter = -1,
                         int32_t stopValue = 0) {
  Delivery d;
  d.stopAfter = stopAfter;
  d.stopValue = stopValue;
  d.bitmap.bitsPerPixel = bitsPerPixel;
  const NativeName native = Native(name);
  LoadRequest req{native.c_str(), &d.bitmap, CollectRow, nullptr, &d};
  d.result = fltLoad(&req);
  return d;
}

// Every allocation freed, every handle closed, no misuse of the kernel.
inline ::testing::AssertionResult KernelClean(const testkernel::TestKernel& k) {
  if (!k.LiveAllocations().empty())
    return ::testing::AssertionFailure() << k.LiveAllocations().size() << " allocations leaked";
  if (k.OpenHandles() != 0)
    return ::testing::AssertionFailure() << k.OpenHandles() << " handles left open";
  if (!k.Errors().empty()) return ::testing::AssertionFailure() << k.Errors().front();
  return ::testing::AssertionSuccess();
}

}  // namespace sgitest

#endif
