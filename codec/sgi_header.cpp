// The header: reading it into facts, the one check, and writing it.
#include <cstring>

#include "sgi_core.h"

namespace sgi {

uint32_t ReadBe16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void WriteBe16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

void WriteBe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

namespace {

constexpr uint32_t kNameOffset = 24;

}  // namespace

void ReadHeader(const uint8_t* b, HeaderFacts* facts) {
  facts->magic = ReadBe16(b);
  facts->storage = b[2];
  facts->bpc = b[3];
  facts->dimension = ReadBe16(b + 4);
  facts->xsize = ReadBe16(b + 6);
  facts->ysize = ReadBe16(b + 8);
  facts->zsize = ReadBe16(b + 10);
  facts->pixmin = ReadBe32(b + 12);
  facts->pixmax = ReadBe32(b + 16);
  facts->colormap = ReadBe32(b + 104);
  uint32_t length = 0;
  while (length < kNameBytes && b[kNameOffset + length] != 0) ++length;
  std::memcpy(facts->name, b + kNameOffset, length);
  std::memset(facts->name + length, 0, sizeof facts->name - length);
}

HeaderStatus CheckHeader(const HeaderFacts& f) {
  if (f.magic != kMagic) return HeaderStatus::kNotSgi;
  if (f.storage != kStorageVerbatim && f.storage != kStorageRle) {
    return HeaderStatus::kUnsupportedStorage;
  }
  if (f.bpc != 1 && f.bpc != 2) return HeaderStatus::kUnsupportedDepth;
  if (f.dimension < 1 || f.dimension > 3) return HeaderStatus::kUnsupportedDimension;
  // Readers have only ever looked at the low byte.
  if ((f.colormap & 0xFFu) > 3) return HeaderStatus::kUnsupportedColormap;
  if (f.zsize == 0) return HeaderStatus::kNoChannels;
  if (f.xsize == 0 || f.ysize == 0) return HeaderStatus::kNoPixels;
  return HeaderStatus::kOk;
}

const char* HeaderStatusText(HeaderStatus s) {
  switch (s) {
    case HeaderStatus::kOk:
      return "acceptable";
    case HeaderStatus::kNotSgi:
      return "not an SGI file";
    case HeaderStatus::kUnsupportedStorage:
      return "unsupported storage (neither verbatim nor run-length)";
    case HeaderStatus::kUnsupportedDepth:
      return "unsupported depth (neither 1 nor 2 bytes per sample)";
    case HeaderStatus::kUnsupportedDimension:
      return "unsupported dimension (not 1, 2 or 3)";
    case HeaderStatus::kUnsupportedColormap:
      return "unsupported colormap";
    case HeaderStatus::kNoChannels:
      return "no channels (ZSIZE 0)";
    case HeaderStatus::kNoPixels:
      return "no pixels";
    case HeaderStatus::kTooLarge:
      return "too large for an SGI file";
    case HeaderStatus::kNameTooLong:
      return "image name longer than 79 bytes";
  }
  return "unknown";
}

HeaderStatus CheckImageFacts(const ImageFacts& f) {
  if (f.storage != kStorageVerbatim && f.storage != kStorageRle) {
    return HeaderStatus::kUnsupportedStorage;
  }
  if (f.bpc != 1 && f.bpc != 2) return HeaderStatus::kUnsupportedDepth;
  if (f.channels == 0) return HeaderStatus::kNoChannels;
  if (f.width > kMaxDimension || f.height > kMaxDimension || f.channels > kMaxDimension) {
    return HeaderStatus::kTooLarge;
  }
  if (f.name != nullptr) {
    uint32_t length = 0;
    while (length <= kMaxNameLength && f.name[length] != 0) ++length;
    if (length > kMaxNameLength) return HeaderStatus::kNameTooLong;
  }
  return HeaderStatus::kOk;
}

void WriteHeader(const ImageFacts& f, uint8_t* b) {
  std::memset(b, 0, kHeaderSize);
  WriteBe16(b, kMagic);
  b[2] = static_cast<uint8_t>(f.storage);
  b[3] = static_cast<uint8_t>(f.bpc);
  WriteBe16(b + 4, f.channels == 1 ? 2 : 3);
  WriteBe16(b + 6, f.width);
  WriteBe16(b + 8, f.height);
  WriteBe16(b + 10, f.channels);
  WriteBe32(b + 12, f.pixmin);
  WriteBe32(b + 16, f.pixmax);
  if (f.name != nullptr) {
    for (uint32_t i = 0; i < kMaxNameLength && f.name[i] != 0; ++i) {
      b[kNameOffset + i] = static_cast<uint8_t>(f.name[i]);
    }
  }
}

uint32_t RleTableEntry(const uint8_t* table, uint32_t i) {
  return ReadBe32(table + uint64_t{4} * i);
}

void SetRleTableEntry(uint8_t* table, uint32_t i, uint32_t value) {
  WriteBe32(table + uint64_t{4} * i, value);
}

}  // namespace sgi
