// Reads of files opened read-only, through a few windows of the file.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ockrnu_files.h"

namespace ockrnu {
namespace {

// Measured on whole 4096 x 4096 conversions beside the plain version (see
// bench/compare_conversions.sh): the read windows make SGI to PAM and PGM take
// 0.83 to 1.01 times as long as one system call per read.
constexpr int64_t kBlockBytes = 128 * 1024;
constexpr int64_t kPageBytes = 4096;
// Longer reads gain nothing from a copy through a window.
constexpr int32_t kCachedReadLimit = 64 * 1024;

// Fills a window with the part of the file that a read from pos to end
// needs first: all of pos's block when a window holds that block or one next
// to it, else only the pages of the read inside that block. Null when the
// read fails, or when there is no memory for the window (noMemory).
Window* Fill(KeptFile& f, int64_t pos, int64_t end, bool* noMemory) {
  const int64_t block = pos / kBlockBytes;
  const int64_t blockStart = block * kBlockBytes;
  bool nearby = false;
  Window* victim = &f.windows[0];
  for (Window& w : f.windows) {
    if (w.size > 0) {
      const int64_t b = w.start / kBlockBytes;
      if (b == block) {  // a few pages of this block: the whole block replaces them
        nearby = true;
        victim = &w;
        break;
      }
      if (b == block - 1 || b == block + 1) nearby = true;
    }
    if (w.lastUse < victim->lastUse) victim = &w;
  }
  int64_t start = blockStart;
  int64_t stop = blockStart + kBlockBytes;
  if (!nearby) {
    start = pos / kPageBytes * kPageBytes;
    const int64_t pagesEnd = (end + kPageBytes - 1) / kPageBytes * kPageBytes;
    if (pagesEnd < stop) stop = pagesEnd;
  }
  if (victim->data == nullptr) {
    victim->data = static_cast<uint8_t*>(std::malloc(kBlockBytes));
    if (victim->data == nullptr) {
      *noMemory = true;
      return nullptr;
    }
  }
  victim->size = 0;
  const int32_t n = ReadAt(f.fd, victim->data, static_cast<int32_t>(stop - start), start);
  if (n < 0) return nullptr;
  victim->start = start;
  victim->size = n;
  return victim;
}

}  // namespace

int32_t CachedRead(KeptFile& f, uint8_t* out, int32_t count) {
  const int64_t pos = f.position;
  if (count > kCachedReadLimit || pos > INT64_MAX - 2 * kBlockBytes) {
    const int32_t n = ReadAt(f.fd, out, count, pos);
    if (n > 0) f.position += n;
    return n;
  }
  const int64_t end = pos + count;
  int64_t at = pos;
  // A read crosses at most one block boundary, so at most two windows serve it.
  while (at < end) {
    Window* hit = nullptr;
    for (Window& w : f.windows) {
      if (w.size > 0 && w.start <= at && at < w.start + w.size) {
        hit = &w;
        break;
      }
    }
    if (hit == nullptr) {
      bool noMemory = false;
      hit = Fill(f, at, end, &noMemory);
      if (hit == nullptr && noMemory) {  // read the rest without a window
        const int32_t n = ReadAt(f.fd, out + (at - pos), static_cast<int32_t>(end - at), at);
        if (n > 0) at += n;
        if (n < 0 && at == pos) return -1;
        break;
      }
      if (hit == nullptr) {
        if (at == pos) return -1;
        break;  // the bytes before the error are the read's result
      }
      // Short only at the end of the file, where a fill ends early.
      if (hit->start + hit->size <= at) break;
    }
    hit->lastUse = ++f.clock;
    const int64_t held = hit->start + hit->size - at;
    const int64_t n = held < end - at ? held : end - at;
    std::memcpy(out + (at - pos), hit->data + (at - hit->start), static_cast<size_t>(n));
    at += n;
  }
  f.position = at;
  return static_cast<int32_t>(at - pos);
}

}  // namespace ockrnu
