// The image data of a non-interlaced PNG held whole: inflated in one call
// (libdeflate, several times zlib's speed) and unfiltered in place, a row
// at a time, so that each row is read once more while it is in the cache.
#ifndef SGITOOL_PNG_INFLATE_H
#define SGITOOL_PNG_INFLATE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace sgitool {

// Inflates the zlib stream `in` into exactly `outSize` bytes. Data beyond
// them is ignored, as libpng ignores it. False with the reason where the
// stream is damaged or holds fewer.
bool InflatePngData(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                    std::string* error);

// The image data as this tool's PNG writer makes it, inflated a stripe per
// thread on `pool`: one IDAT chunk a stripe (`chunkStarts`: where each
// starts in `in`, the chunks joined), each but the last ending on a sync
// flush, all of one size but the last, the stream's checksum alone in the
// last chunk. A stripe refers back into the 32 KiB before it, unknown until
// that is inflated, so each is inflated twice, primed with two made-up
// windows: a byte alike in both is its own, one that differs names the
// window byte it copies, filled in once the stripes before it are whole.
// *done false where the data is not laid out so, or fails to inflate so
// (then inflated by InflatePngData, which finds any fault); true once `out`
// holds the image data, its checksum checked.
class ThreadPool;
void InflatePngStripes(const uint8_t* in, size_t inSize, const size_t* chunkStarts, size_t chunks,
                       uint8_t* out, size_t outSize, ThreadPool* pool, bool* done);

// Undoes the filter of one row in place: row[0] its filter type, row[1..]
// its `rowBytes` bytes; `prior` the row above's bytes, unfiltered, or null
// for the first row. False for a filter type above 4.
bool UnfilterPngRow(uint8_t* row, const uint8_t* prior, size_t rowBytes, size_t pixelBytes);

}  // namespace sgitool

#endif
