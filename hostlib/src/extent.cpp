// A file's extent (ofsgiu_extent_*): the header read and judged by the same
// calls a read makes, and the run-length tables streamed past, so that the
// bytes it tells are the bytes a read of the whole file reads.
#include <cstring>
#include <new>
#include <vector>

#include "codec_io.h"

namespace {

// Start entries kept to pair with their lengths: 1 MiB of them.
constexpr uint64_t kPairedEntries = uint64_t{1} << 18;

}  // namespace

struct ofsgiu_extent {
  uint8_t header[sgi::kHeaderSize] = {};
  uint64_t fed = 0;
  bool known = false;
  uint64_t needed = sgi::kHeaderSize;
  // Run-length: where the tables are, the entry being read, the starts kept
  // (when paired) and the ends found.
  uint64_t lengthsAt = 0, tablesEnd = 0;
  uint32_t word = 0;
  bool paired = false;
  std::vector<uint32_t> starts;
  uint32_t largestStart = 0, largestLength = 0;
  uint64_t end = 0;
};

namespace ofsgiu {

namespace {

// Judges the header once its bytes are in.
void JudgeHeader(ofsgiu_extent* e) {
  sgi::HeaderFacts facts{};
  sgi::ReadHeader(e->header, &facts);
  Failure failure;
  ReadShape smallest;
  // Refused by every read: a header no read takes, or an image too large
  // even at the fewest bytes a read can deliver (8 bits, one channel).
  ofsgiu_options fewest{};
  fewest.depth = 8;
  fewest.channels = 1;
  if (!CheckHeaderFacts(facts, &failure) || !PlanRead(facts, fewest, &smallest, &failure)) {
    e->known = true;
    return;
  }
  ReadShape whole;
  whole.used = facts.zsize;
  if (facts.storage != sgi::kStorageRle) {
    e->needed = BytesNeeded(facts, whole, nullptr, 0);
    e->known = true;
    return;
  }
  e->lengthsAt = sgi::RleLengthTableOffset(facts.ysize, facts.zsize);
  e->tablesEnd = sgi::RleDataOffset(facts.ysize, facts.zsize);
  e->end = e->tablesEnd;
  e->needed = e->tablesEnd;
  const uint64_t entries = uint64_t{facts.ysize} * facts.zsize;
  if (entries <= kPairedEntries) {
    try {
      e->starts.reserve(static_cast<size_t>(entries));
      e->paired = true;
    } catch (const std::bad_alloc&) {
      e->paired = false;  // the bound serves
    }
  }
}

// The table bytes of [offset, offset + size).
void FeedTables(ofsgiu_extent* e, uint64_t offset, const uint8_t* bytes, size_t size) {
  const uint64_t from = offset > sgi::kHeaderSize ? offset : sgi::kHeaderSize;
  const uint64_t to = offset + size < e->tablesEnd ? offset + size : e->tablesEnd;
  for (uint64_t p = from; p < to; ++p) {
    e->word = e->word << 8 | bytes[p - offset];
    if ((p - sgi::kHeaderSize) % 4 != 3) continue;
    if (p < e->lengthsAt) {
      if (e->paired) e->starts.push_back(e->word);
      if (e->word > e->largestStart) e->largestStart = e->word;
      continue;
    }
    if (e->word != 0 && e->word > e->largestLength) e->largestLength = e->word;
    if (e->paired) {
      const uint64_t i = (p - e->lengthsAt) / 4;
      e->end = PastRleRow(e->end, e->starts[static_cast<size_t>(i)], e->word);
    }
  }
  if (to != e->tablesEnd || from > to) return;
  e->needed = e->paired ? e->end : PastRleRow(e->tablesEnd, e->largestStart, e->largestLength);
  e->known = true;
  e->starts = std::vector<uint32_t>();
}

}  // namespace

}  // namespace ofsgiu

using namespace ofsgiu;

extern "C" {

OFSGIU_API ofsgiu_extent* ofsgiu_extent_new(void) { return new (std::nothrow) ofsgiu_extent(); }

OFSGIU_API int ofsgiu_extent_feed(ofsgiu_extent* extent, const void* data, size_t size) {
  if (extent == nullptr || (data == nullptr && size != 0)) return OFSGIU_ERR_ARGUMENT;
  if (extent->known || size == 0) return OFSGIU_OK;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint64_t offset = extent->fed;
  extent->fed += size;
  if (offset < sgi::kHeaderSize) {
    const uint64_t take = size < sgi::kHeaderSize - offset ? size : sgi::kHeaderSize - offset;
    std::memcpy(extent->header + offset, bytes, static_cast<size_t>(take));
    if (offset + take < sgi::kHeaderSize) return OFSGIU_OK;
    JudgeHeader(extent);
    if (extent->known) return OFSGIU_OK;
  }
  FeedTables(extent, offset, bytes, size);
  return OFSGIU_OK;
}

OFSGIU_API int ofsgiu_extent_needed(const ofsgiu_extent* extent, uint64_t* bytes) {
  if (extent == nullptr || bytes == nullptr) return OFSGIU_ERR_ARGUMENT;
  *bytes = extent->needed;
  return extent->known ? OFSGIU_OK : OFSGIU_ERR_TRUNCATED;
}

OFSGIU_API void ofsgiu_extent_free(ofsgiu_extent* extent) { delete extent; }

}  // extern "C"
