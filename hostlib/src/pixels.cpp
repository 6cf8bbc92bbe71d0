// The pixels of images the library returns. Each block has a small record
// just before the pixels saying how it was made, so that ofsgiu_free_image
// frees it the same way. On Linux a block of 2 MiB or more is mapped on a
// 2 MiB boundary and offered to transparent huge pages: filling a fresh
// image then takes a page fault per 2 MiB rather than per 4 KiB, which is
// most of the cost of a whole-image read into new memory.
#include <cstdint>
#include <cstdlib>

#include "internal.h"

namespace ofsgiu {

namespace {

struct Record {
  void* base;     // what malloc gave; null for a mapped block
  size_t mapped;  // the size asked of MapHugeBlock; 0 for malloc
};
// The pixels start this far past the record (and malloc's alignment kept).
constexpr size_t kRecordRoom = 64;
static_assert(sizeof(Record) <= kRecordRoom);

}  // namespace

uint8_t* AllocatePixels(size_t size) {
// Under AddressSanitizer every block comes from malloc, whose bounds and
// leaks it checks.
#if !defined(__SANITIZE_ADDRESS__)
  if (uint8_t* pixels = hostsupport::MapHugeBlock(size, kRecordRoom)) {
    *reinterpret_cast<Record*>(pixels - kRecordRoom) = Record{nullptr, size};
    return pixels;
  }
#endif
  if (size > SIZE_MAX - kRecordRoom) return nullptr;
  void* raw = std::malloc(size + kRecordRoom);
  if (raw == nullptr) return nullptr;
  auto* pixels = static_cast<uint8_t*>(raw) + kRecordRoom;
  *reinterpret_cast<Record*>(raw) = Record{raw, 0};
  return pixels;
}

void FreePixels(uint8_t* pixels) {
  if (pixels == nullptr) return;
  const Record record = *reinterpret_cast<const Record*>(pixels - kRecordRoom);
  if (record.mapped != 0) {
    hostsupport::UnmapHugeBlock(pixels, record.mapped, kRecordRoom);
    return;
  }
  std::free(record.base);
}

}  // namespace ofsgiu
