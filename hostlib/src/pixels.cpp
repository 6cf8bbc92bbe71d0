// The pixels of images the library returns. Each block has a small record
// just before the pixels saying how it was made, so that ofsgiu_free_image
// frees it the same way. On Linux a block of 2 MiB or more is mapped on a
// 2 MiB boundary and offered to transparent huge pages: filling a fresh
// image then takes a page fault per 2 MiB rather than per 4 KiB, which is
// most of the cost of a whole-image read into new memory.
#include <cstdint>
#include <cstdlib>

#include "internal.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ofsgiu {

namespace {

struct Record {
  void* base;     // what malloc or mmap gave
  size_t length;  // mapped bytes; 0 for malloc
};
// The pixels start this far past the record (and malloc's alignment kept).
constexpr size_t kRecordRoom = 64;
static_assert(sizeof(Record) <= kRecordRoom);

}  // namespace

uint8_t* AllocatePixels(size_t size) {
// Under AddressSanitizer every block comes from malloc, whose bounds and
// leaks it checks.
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size >= kHugePage && size <= SIZE_MAX - 2 * kHugePage) {
    const size_t length = size + 2 * kHugePage;
    void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + kRecordRoom;
      auto* pixels =
          reinterpret_cast<uint8_t*>((first + kHugePage - 1) & ~uintptr_t{kHugePage - 1});
      // Without transparent huge pages this fails, and small pages do.
      madvise(pixels, size, MADV_HUGEPAGE);
      *reinterpret_cast<Record*>(pixels - kRecordRoom) = Record{raw, length};
      return pixels;
    }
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
#if defined(__linux__)
  if (record.length != 0) {
    munmap(record.base, record.length);
    return;
  }
#endif
  std::free(record.base);
}

}  // namespace ofsgiu
