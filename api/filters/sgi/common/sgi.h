// Internals of the SGI codec, for the unit tests, fuzzers and benchmarks that
// link the codec directly. Nothing here is exported from the module.
#ifndef SGI_CODEC_INTERNAL_H
#define SGI_CODEC_INTERNAL_H

#include <cstdint>

#include "filter.h"

namespace sgi {

inline constexpr uint32_t kHeaderSize = 512;

// The codec's speed layers, each of which a benchmark build can swap for its
// plain version by setting its bit in SGI_PLAIN, to measure what it gains.
#ifndef SGI_PLAIN
#define SGI_PLAIN 0
#endif
inline constexpr uint32_t kLayerWideStores = 1;   // the walk's block stores
inline constexpr uint32_t kLayerNeighbours = 2;   // the encoder's 64-bit neighbour words
inline constexpr uint32_t kLayerLiteralCopy = 4;  // the encoder's 16-byte literal moves
inline constexpr uint32_t kLayerShuffles = 8;     // vector interleave and gather
inline constexpr uint32_t kLayerCursor = 32;      // the encoder's change after the last
inline constexpr bool Plain(uint32_t layer) { return (SGI_PLAIN & layer) != 0; }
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

// The run-length walk stores every packet as one block of 64 samples, or 128
// for a packet of more than 64, from the packet's first sample on, whatever
// the packet's length: the next packet stores over what lands past its end.
// So every row it writes has kRleRowSlack bytes of room after its width, and
// every packet buffer it reads kRlePacketSlack readable bytes after its data.
inline constexpr uint32_t kRleRowSlack = 128;
inline constexpr uint32_t kRlePacketSlack = 2 * kRleRowSlack;

// Where a channel row's walk stands, carried from one block of its packets
// to the next.
struct RleWalk {
  uint32_t written;  // samples of the row written so far
  uint32_t empty;    // packets of no samples met so far
};

// Walks the packets that lie wholly inside data[0, units), units of bpc
// bytes (1 or 2; a 16-bit unit delivers its high byte), into row (width
// samples), from where `walk` stands. `last` is the row's last unit, never
// read as a count, counted from data; it may lie beyond the units at hand.
// Stops at the end of the row, when the row is full, before a packet that
// reaches past the units at hand, or when more than emptyLimit packets of no
// samples have been met. Returns the unit where it stopped. The first
// walk->written samples are the decoded ones; the samples after them, up to
// kRleRowSlack past the width, may have been overwritten.
uint32_t WalkRlePackets(const uint8_t* data, uint32_t units, uint32_t last, uint32_t bpc,
                        uint8_t* row, uint32_t width, RleWalk* walk, uint32_t emptyLimit);
// The walk over a whole channel row of `length` bytes, in bytes or in
// 16-bit units; returns how many leading samples it decoded. Both buffers
// have the slack above.
uint32_t DecodeRleRow(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width);
uint32_t DecodeRleRow16(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width);

// Encodes n samples into output, which must hold RleWorstCase(n) bytes.
// Returns the length of the encoded row; bytes of output after it may have
// been overwritten too, never past RleWorstCase(n).
int32_t EncodeRleRow(const uint8_t* samples, uint8_t* output, int32_t sampleCount);
// The longest output EncodeRleRow can give for n samples.
uint32_t RleWorstCase(uint32_t n);

// Takes channel c of a row of `channels` interleaved samples per pixel into
// out (width samples).
void GatherChannel(const uint8_t* row, uint32_t width, uint32_t channels, uint32_t c, uint8_t* out);
// Builds one delivered row of `delivered` channels per pixel from the `used`
// planes of width samples each, `stride` bytes apart: the same count copied,
// or converted (gray from RGB, RGB from gray, RGBA from gray, gray + alpha or
// RGB).
void InterleaveRow(const uint8_t* planes, uint32_t stride, uint32_t width, uint32_t used,
                   uint32_t delivered, uint8_t* row);

}  // namespace sgi

extern "C" {
int32_t fltInfo(InfoRequest* request);
int32_t fltLoad(LoadRequest* request);
int32_t fltSave(SaveRequest* request);
// Exported under the name "_ORCA_Load@0".
int32_t FLT_STDCALL ORCA_Load(void);
}

#endif
