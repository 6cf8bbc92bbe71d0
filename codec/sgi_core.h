// The SGI codec core: the one owner of the file format. The module and the
// library build on it; it knows nothing of either.
//
// File layout (all integers big-endian, unsigned):
//
//   offset size field
//   0      2    MAGIC      474 (01 DA)
//   2      1    STORAGE    0 verbatim, 1 run-length
//   3      1    BPC        bytes per sample: 1 or 2
//   4      2    DIMENSION  1, 2 or 3
//   6      2    XSIZE      width in pixels
//   8      2    YSIZE      height in rows
//   10     2    ZSIZE      channels
//   12     4    PIXMIN     smallest sample (not used on reading)
//   16     4    PIXMAX     largest sample
//   20     4    reserved
//   24     80   IMAGENAME  up to its first zero byte
//   104    4    COLORMAP   only byte 107 is checked: 0..3
//   108    404  reserved
//
// Samples are kept as channel planes. Rows count from the bottom: file row 0
// is the bottom row. A channel row is the XSIZE samples of channel c in file
// row y, identified as entry c * YSIZE + y.
//
// Verbatim (STORAGE 0): channel row (c, y) stands at
//   512 + BPC * (c * XSIZE * YSIZE + y * XSIZE), BPC * XSIZE bytes long.
//
// Run-length (STORAGE 1): two tables of YSIZE * ZSIZE 4-byte entries follow
// the header, starttab at 512 and lengthtab at 512 + 4 * YSIZE * ZSIZE. Entry
// i of starttab is the file offset of channel row i's packets, entry i of
// lengthtab their length in bytes. Each packet starts with a count (a byte,
// or a 16-bit unit when BPC is 2, whose low byte holds the count): bit 7 set
// is a literal of n = count & 0x7F samples that follow; bit 7 clear is a run
// of n copies of the one sample that follows. A row ends by its length; a
// count of 0 is a packet of no samples, which many writers put after a row's
// last packet and some readers need there.
//
// Bytes after the data belong to nothing and readers ignore them. The
// library writes a few zero bytes there for Blender 3.4, which loses a
// verbatim gray or RGB file's last row without them and refuses run-length
// files shorter than 512 + 32 bytes per channel row.
//
// Rules for this code: no exceptions, RTTI, global state, I/O or allocation
// (the caller passes every buffer and the functions say how much room they
// need), and nothing of the C++ runtime, so that the module, linked as C,
// can take it in.
#ifndef SGI_CODEC_CORE_H
#define SGI_CODEC_CORE_H

#include <cstdint>

namespace sgi {

// ---------------------------------------------------------------------------
// Limits and fixed places of the format.

inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kMagic = 474;
// XSIZE, YSIZE and ZSIZE are 16-bit fields.
inline constexpr uint32_t kMaxDimension = 65535;
// IMAGENAME's bytes; a name holds at most one fewer, to keep its zero.
inline constexpr uint32_t kNameBytes = 80;
inline constexpr uint32_t kMaxNameLength = kNameBytes - 1;
// starttab holds 32-bit offsets: no channel row may start past this.
inline constexpr uint64_t kMaxRowOffset = 0xFFFFFFFFu;
inline constexpr uint32_t kStorageVerbatim = 0;
inline constexpr uint32_t kStorageRle = 1;

// The codec's speed layers, each of which a benchmark build can swap for its
// plain version by setting its bit in SGI_PLAIN, to measure what it gains.
#ifndef SGI_PLAIN
#define SGI_PLAIN 0
#endif
// Each covers both depths; the gains are stated where each layer is made.
inline constexpr uint32_t kLayerWideStores = 1;   // the walk's block stores
inline constexpr uint32_t kLayerNeighbours = 2;   // the encoder's 64-bit neighbour words
inline constexpr uint32_t kLayerLiteralCopy = 4;  // the encoder's 16-byte literal moves
inline constexpr uint32_t kLayerShuffles = 8;     // vector interleave, gather and swaps
inline constexpr uint32_t kLayerCursor = 32;      // the encoder's change after the last
inline constexpr bool Plain(uint32_t layer) { return (SGI_PLAIN & layer) != 0; }

// Integers in the file, taken apart and put together byte by byte.
uint32_t ReadBe16(const uint8_t* p);
uint32_t ReadBe32(const uint8_t* p);
void WriteBe16(uint8_t* p, uint32_t value);
void WriteBe32(uint8_t* p, uint32_t value);

// ---------------------------------------------------------------------------
// The header.

// Every field of a header as it stands, unchecked.
struct HeaderFacts {
  uint32_t magic;
  uint32_t storage;
  uint32_t bpc;
  uint32_t dimension;
  uint32_t xsize;
  uint32_t ysize;
  uint32_t zsize;
  uint32_t pixmin;
  uint32_t pixmax;
  uint32_t colormap;
  char name[kNameBytes + 1];  // IMAGENAME up to its first zero, always ended
};

// Reads the kHeaderSize bytes at `bytes`.
void ReadHeader(const uint8_t* bytes, HeaderFacts* facts);

// What the check finds, the first of these that applies, in this order.
enum class HeaderStatus : uint32_t {
  kOk = 0,
  kNotSgi,                // MAGIC is not 474
  kUnsupportedStorage,    // STORAGE is neither 0 nor 1
  kUnsupportedDepth,      // BPC is neither 1 nor 2
  kUnsupportedDimension,  // DIMENSION is not 1, 2 or 3
  kUnsupportedColormap,   // COLORMAP's low byte is above 3
  kNoChannels,            // ZSIZE 0: a header, but no image to deliver
  kNoPixels,              // XSIZE or YSIZE 0
  kTooLarge,              // (writing) a size past the 16-bit fields
  kNameTooLong,           // (writing) a name of more than kMaxNameLength bytes
};

// The one check of a header read from a file: the fields a reader relies
// on, and nothing else.
HeaderStatus CheckHeader(const HeaderFacts& facts);
// kNotSgi to kUnsupportedColormap: the bytes are not an SGI header that any
// reader takes. The others describe an acceptable header.
constexpr bool IsFormatError(HeaderStatus s) {
  return s != HeaderStatus::kOk && s != HeaderStatus::kNoChannels && s != HeaderStatus::kNoPixels;
}
// A short English phrase for each status, for messages.
const char* HeaderStatusText(HeaderStatus s);

// What a writer says of the image it writes.
struct ImageFacts {
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  uint32_t bpc;      // 1 or 2
  uint32_t storage;  // kStorageVerbatim or kStorageRle
  const char* name;  // zero-ended, or null for none
  uint32_t pixmin;
  uint32_t pixmax;
};

// The check of a header to be written: kOk, kUnsupportedStorage,
// kUnsupportedDepth, kNoChannels, kTooLarge or kNameTooLong. An image of no
// pixels may be written.
HeaderStatus CheckImageFacts(const ImageFacts& facts);
// Writes the kHeaderSize bytes of the header for facts (checked or not:
// sizes are taken modulo 2^16, the name cut at kMaxNameLength). DIMENSION is
// 2 for one channel, else 3; reserved fields and COLORMAP are 0.
void WriteHeader(const ImageFacts& facts, uint8_t* bytes);

// ---------------------------------------------------------------------------
// Where the data stands.

// Bytes of each of a run-length file's two tables.
constexpr uint64_t RleTableBytes(uint32_t ysize, uint32_t zsize) { return 4ull * ysize * zsize; }
constexpr uint64_t RleStartTableOffset() { return kHeaderSize; }
constexpr uint64_t RleLengthTableOffset(uint32_t ysize, uint32_t zsize) {
  return kHeaderSize + RleTableBytes(ysize, zsize);
}
// The first byte after both tables, where a writer puts the first row.
constexpr uint64_t RleDataOffset(uint32_t ysize, uint32_t zsize) {
  return kHeaderSize + 2 * RleTableBytes(ysize, zsize);
}
// The table entry of channel row (c, y).
constexpr uint32_t ChannelRowIndex(uint32_t c, uint32_t y, uint32_t ysize) { return c * ysize + y; }
// Entry i of a table as it stands in the file, and setting it.
uint32_t RleTableEntry(const uint8_t* table, uint32_t i);
void SetRleTableEntry(uint8_t* table, uint32_t i, uint32_t value);
// Whether a channel row of `length` bytes at `start` lies inside a file of
// fileSize bytes, after the header.
constexpr bool RleRowInFile(uint32_t start, uint32_t length, uint64_t fileSize) {
  return start >= kHeaderSize && uint64_t{start} + length <= fileSize;
}
// The offset of verbatim channel row (c, y).
constexpr uint64_t VerbatimRowOffset(uint32_t c, uint32_t y, uint32_t xsize, uint32_t ysize,
                                     uint32_t bpc) {
  return kHeaderSize + uint64_t{bpc} * (uint64_t{c} * xsize * ysize + uint64_t{y} * xsize);
}

// ---------------------------------------------------------------------------
// The run-length walk.

// The walk stores every packet as one block of 64 samples, or 128 for a
// packet of more than 64 (into whole 16-bit samples: 32, 64 or 128), from
// the packet's first sample on, whatever the packet's length: the next
// packet stores over what lands past its end. So
// every row it writes has kRleRowSlack samples of room after its width, and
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
// The same walk over 16-bit units into whole samples (machine order).
uint32_t WalkRlePackets16(const uint8_t* data, uint32_t units, uint32_t last, uint16_t* row,
                          uint32_t width, RleWalk* walk, uint32_t emptyLimit);
// The walk over a whole channel row of `length` bytes: in bytes, in 16-bit
// units delivering their high bytes, and in 16-bit units delivering whole
// samples. Returns how many leading samples it decoded. Both buffers have
// the slack above.
uint32_t DecodeRleRow(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width);
uint32_t DecodeRleRow16(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width);
uint32_t DecodeRleSamples16(const uint8_t* data, uint32_t length, uint16_t* row, uint32_t width);

// ---------------------------------------------------------------------------
// The run-length encoder. Both depths choose the same packets for the same
// sequence of samples.

// Encodes n samples into output, which must hold RleWorstCase(n) bytes.
// Returns the length of the encoded row; bytes of output after it may have
// been overwritten too, never past RleWorstCase(n). No end packet.
int32_t EncodeRleRow(const uint8_t* samples, uint8_t* output, int32_t sampleCount);
// The longest output EncodeRleRow can give for n samples.
uint32_t RleWorstCase(uint32_t n);
// The room, in bytes, that EncodeRleRow8 or EncodeRleRow16 needs for n
// samples of bpc bytes, with or without the end packet.
uint64_t RleRowCapacity(uint32_t n, uint32_t bpc, bool endPacket);
// Encode n <= kMaxDimension samples into output (RleRowCapacity bytes), and
// with endPacket a count of 0 after the last packet. Return the bytes of the
// row; 0 for a row longer than kMaxDimension, of which nothing is written.
uint32_t EncodeRleRow8(const uint8_t* samples, uint32_t n, uint8_t* output, bool endPacket);
uint32_t EncodeRleRow16(const uint16_t* samples, uint32_t n, uint8_t* output, bool endPacket);

// ---------------------------------------------------------------------------
// Verbatim rows at 16 bits: n big-endian samples to machine order and back
// (in and out may be the same), and to their high bytes, as the module
// delivers them.

void Be16ToSamples(const uint8_t* in, uint32_t n, uint16_t* out);
void SamplesToBe16(const uint16_t* in, uint32_t n, uint8_t* out);
void Be16HighBytes(const uint8_t* in, uint32_t n, uint8_t* out);

// ---------------------------------------------------------------------------
// Channels and depths.

// Takes channel c of a row of `channels` interleaved samples per pixel into
// out (width samples).
void GatherChannel(const uint8_t* row, uint32_t width, uint32_t channels, uint32_t c, uint8_t* out);
void GatherChannel16(const uint16_t* row, uint32_t width, uint32_t channels, uint32_t c,
                     uint16_t* out);
// Takes every channel of such a row into its plane in one pass: channel c's
// width samples at planes + c * stride (stride >= width).
void GatherChannels(const uint8_t* row, uint32_t width, uint32_t channels, uint8_t* planes,
                    uint32_t stride);
void GatherChannels16(const uint16_t* row, uint32_t width, uint32_t channels, uint16_t* planes,
                      uint32_t stride);
// The same into big-endian samples, as a verbatim file holds them: channel
// c at planes + 2 * c * stride bytes.
void GatherChannelsBe16(const uint16_t* row, uint32_t width, uint32_t channels, uint8_t* planes,
                        uint32_t stride);
// Builds one row of `delivered` channels per pixel from the `used` planes
// of width samples each, `stride` samples apart. Both counts are 1 to 4:
// gray, gray + alpha, RGB, RGBA. Any pair converts: gray from colour is
// (299 R + 587 G + 114 B + 500) / 1000, colour from gray repeats it, alpha
// is kept where both have it, opaque where only the row has it, and dropped
// where only the planes have it.
void InterleaveRow(const uint8_t* planes, uint32_t stride, uint32_t width, uint32_t used,
                   uint32_t delivered, uint8_t* row);
void InterleaveRow16(const uint16_t* planes, uint32_t stride, uint32_t width, uint32_t used,
                     uint32_t delivered, uint16_t* row);

// 16 to 8 bits for a host that holds only 8: rounded to the nearest.
constexpr uint8_t To8(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }
// 16 to 8 bits as the module delivers them: the high byte.
constexpr uint8_t HighByte(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
// 8 to 16 bits: 0 and 255 to 0 and 65535, and back by To8 exactly.
constexpr uint16_t To16(uint8_t v) { return static_cast<uint16_t>(v * 257u); }
void SamplesTo8(const uint16_t* in, uint32_t n, uint8_t* out);
void SamplesHighBytes(const uint16_t* in, uint32_t n, uint8_t* out);
void SamplesTo16(const uint8_t* in, uint32_t n, uint16_t* out);

}  // namespace sgi

#endif
