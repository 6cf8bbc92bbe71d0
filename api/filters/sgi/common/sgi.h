// Internals of the SGI codec, for the unit tests, fuzzers and benchmarks that
// link the codec directly. Nothing here is exported from the module.
#ifndef SGI_CODEC_INTERNAL_H
#define SGI_CODEC_INTERNAL_H

#include <cstdint>

#include "filter.h"

namespace sgi {

inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kMagic = 474;

// The 512-byte file header as it stands in the file.
struct SgiHeader {
  uint8_t bytes[kHeaderSize];
};

uint32_t ReadBe16(const uint8_t* p);
uint32_t ReadBe32(const uint8_t* p);
void WriteBe16(uint8_t* p, uint32_t value);
void WriteBe32(uint8_t* p, uint32_t value);

// FLT_SUCCESS when the header is acceptable, FLT_ERR_BAD_FORMAT otherwise.
int32_t ValidateSgiHeader(const SgiHeader* header);

// starttab and lengthtab of a run-length file, entries big-endian as in the file.
struct RleTables {
  uint8_t* starttab;
  uint8_t* lengthtab;
};

int32_t AllocRleTables(RleTables* tables, uint32_t size);
void FreeRleTables(RleTables* tables);

// Walks the packets of one channel row (length bytes) into row (width samples)
// and returns how many leading samples it wrote. Nothing beyond width is
// written, but the samples after those may hold bytes of the packets; the
// loader fills them from the previous channel row.
uint32_t DecodeRleRow(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width);
// The same walk over 16-bit big-endian units (floor(length / 2) of them);
// each sample is delivered as its high byte.
uint32_t DecodeRleRow16(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width);

// Encodes n samples into output, which must hold RleWorstCase(n) bytes.
// Returns the length of the encoded row; bytes of output after it may have
// been overwritten too, never past RleWorstCase(n). `wide` allows 256-bit
// vectors (see HasWideVectors); the packets are the same either way.
int32_t EncodeRleRow(const uint8_t* samples, uint8_t* output, int32_t sampleCount,
                     bool wide = false);
// The longest output EncodeRleRow can give for n samples.
uint32_t RleWorstCase(uint32_t n);

// Takes channel c of a row of `channels` interleaved samples per pixel into
// out (width samples). `wide` allows 256-bit vectors, which the caller has
// found with HasWideVectors.
void GatherChannel(const uint8_t* row, uint32_t width, uint32_t channels, uint32_t c, uint8_t* out,
                   bool wide);
bool HasWideVectors();

}  // namespace sgi

extern "C" {
int32_t fltInfo(InfoRequest* request);
int32_t fltLoad(LoadRequest* request);
int32_t fltSave(SaveRequest* request);
// Exported under the name "_ORCA_Load@0".
int32_t FLT_STDCALL ORCA_Load(void);
}

#endif
