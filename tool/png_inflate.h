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

// Undoes the filter of one row in place: row[0] its filter type, row[1..]
// its `rowBytes` bytes; `prior` the row above's bytes, unfiltered, or null
// for the first row. False for a filter type above 4.
bool UnfilterPngRow(uint8_t* row, const uint8_t* prior, size_t rowBytes, size_t pixelBytes);

}  // namespace sgitool

#endif
