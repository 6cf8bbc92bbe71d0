// SGI image file filter: the module's four entry points and the codec.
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
//   16     4    PIXMAX     largest sample (written as 255)
//   20     4    reserved
//   24     80   IMAGENAME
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
// or a 16-bit unit when BPC is 2): bit 7 set is a literal of n = count & 0x7F
// samples that follow; bit 7 clear is a run of n copies of the one sample that
// follows. A row ends by its length; a count of 0 is a packet of no samples.
//
// Rows cross the boundary one at a time, interleaved, one byte per sample,
// channel 0 first. 16-bit samples are delivered as their high byte.

#include "sgi.h"

#include <cstring>

#include "kernel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// A 256-bit channel gather for processors that have AVX2, chosen per save.
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define SGI_WIDE_GATHER 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Exports come from the module-definition file, which also gives their numbers.
#define SGI_EXPORT
#else
#define SGI_EXPORT __attribute__((visibility("default")))
#endif

namespace sgi {
namespace {

constexpr char16_t kSourcePath[] = u"api/filters/sgi/common/sgi";

#define SGI_ALLOC(flag, size) KernelAlloc((flag), (size), __LINE__, kSourcePath)
#define SGI_FREE(pointer) KernelFree((pointer), __LINE__, kSourcePath)

constexpr int32_t kOpenForLoad = FLT_OPEN_READONLY;
constexpr int32_t kModeForLoad = FLT_MODE_READ;
// Truncation too: a save over a longer file must not leave its old bytes behind.
constexpr int32_t kOpenForSave = FLT_OPEN_CREATE | FLT_OPEN_READWRITE | FLT_OPEN_TRUNCATE;
constexpr int32_t kModeForSave = FLT_MODE_WRITE;

constexpr uint8_t kReserveByte = 0x30;
constexpr uint32_t kMaxDimension = 65535;
// Largest single read; longer rows are read in pieces.
constexpr uint32_t kMaxReadPiece = 1u << 30;
constexpr uint32_t kPage = 4096;

struct HeaderFields {
  uint32_t storage;
  uint32_t bpc;
  uint32_t xsize;
  uint32_t ysize;
  uint32_t zsize;
};

HeaderFields ReadFields(const SgiHeader& header) {
  const uint8_t* b = header.bytes;
  return HeaderFields{b[2], b[3], ReadBe16(b + 6), ReadBe16(b + 8), ReadBe16(b + 10)};
}

void Seek(int32_t handle, uint64_t offset, int32_t origin) {
  KernelSeek(handle, static_cast<uint32_t>(offset), static_cast<int32_t>(offset >> 32), origin);
}

// Row size in bytes padded to 32 bits, taken modulo 2^32 as the host does.
uint32_t PaddedStride(uint32_t bitsPerPixel, uint32_t width) {
  const uint32_t bits = bitsPerPixel * width + 31u;
  return 4u * (bits / 32u);
}

// Bounded copy of a UTF-16 name with its terminator; units after it are kept.
void CopyName(char16_t* field, uint32_t capacity, const char16_t* name) {
  for (uint32_t i = 0; i < capacity; ++i) {
    field[i] = name[i];
    if (name[i] == 0) return;
  }
}

#if defined(__SSE2__)
// The walk's select masks: none of a run's bytes come from the packet, all of
// a literal's. Read-only.
struct KindMasks {
  alignas(16) uint8_t bytes[2][16];
};
constexpr KindMasks kKindMasks = {{{0},
                                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
#endif

// The walk over one channel row of run-length packets, in units of kUnit
// bytes (a 16-bit unit delivers its high byte). Returns how many leading
// samples of row it wrote; samples after those, inside the row, may have
// been overwritten too.
template <uint32_t kUnit>
uint32_t WalkRleRow(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width) {
  const uint32_t units = length / kUnit;
  if (units < 2) return 0;
  const uint32_t last = units - 1;  // the unit at `last` is never a count
  uint32_t p = 0;
  uint32_t out = 0;
  while (p < last && out < width) {
    const uint32_t count = kUnit == 1 ? data[p] : ReadBe16(data + 2 * p);
    const uint32_t n = count & 0x7Fu;
#if defined(__SSE2__)
    // Packets away from both ends are written in whole 16-byte stores of
    // either the literal bytes or the run value, chosen by a mask rather than
    // a branch: three stores for a packet of up to 48 (most packets of a
    // photograph), else always eight, so that a packet's kind costs no
    // misprediction and its length seldom does. The bytes stored past
    // the packet's own lie inside the row; later packets overwrite them, and
    // the loader fills whatever the walk leaves unwritten.
    constexpr uint32_t kShort = 48;
    // Room for any packet is tested first: it does not wait for the count.
    if (kUnit == 1 && ((p + 128 <= last && out + 128 <= width) ||
                       (n <= kShort && p + kShort <= last && out + kShort <= width))) {
      const uint32_t isLiteral = count >> 7;
      // The run value spread by a multiply, and the mask taken from a table:
      // byte broadcasts would cost four shuffles each.
      const uint64_t spread = data[p + 1] * uint64_t{0x0101010101010101};
      const __m128i run = _mm_set1_epi64x(static_cast<long long>(spread));
      const __m128i literalMask =
          _mm_load_si128(reinterpret_cast<const __m128i*>(kKindMasks.bytes[isLiteral]));
      const uint8_t* from = data + p + 1;
      const auto store = [&](uint32_t k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(row + out + k),
            _mm_or_si128(_mm_and_si128(literalMask, bytes), _mm_andnot_si128(literalMask, run)));
      };
      for (uint32_t k = 0; k < kShort; k += 16) store(k);
      if (n > kShort) {
        for (uint32_t k = kShort; k < 128; k += 16) store(k);
      }
      out += n;
      p += isLiteral ? n + 1 : 2;
      continue;
    }
#endif
    const uint32_t room = width - out;
    if (count & 0x80u) {
      const uint32_t avail = last - p;  // units p + 1 .. last
      uint32_t take = n < avail ? n : avail;
      if (take > room) take = room;
      if constexpr (kUnit == 1) {
        std::memcpy(row + out, data + p + 1, take);
      } else {
        const uint8_t* src = data + 2 * (p + 1);
        for (uint32_t k = 0; k < take; ++k) row[out + k] = src[2 * k];
      }
      out += take;
      p += n + 1;
    } else {
      const uint8_t value = kUnit == 1 ? data[p + 1] : data[2 * (p + 1)];
      const uint32_t take = n < room ? n : room;
      std::memset(row + out, value, take);
      out += take;
      p += 2;
    }
  }
  return out;
}

// Channel counts of a load: the file's first `used` channels are read and
// delivered as `delivered` channels.
uint32_t ChannelsUsed(uint32_t delivered, uint32_t zsize) {
  if (delivered == 4) return zsize < 4 ? zsize : 4;
  return zsize < 3 ? 1 : 3;
}

// Builds one delivered row from the `used` planes of the channel row buffer.
void InterleaveRow(const uint8_t* planes, uint32_t width, uint32_t used, uint32_t delivered,
                   uint8_t* __restrict row) {
  // Planes past the ones used are never read; their pointers stay in bounds.
  const auto plane = [&](uint32_t c) {
    return planes + static_cast<uint64_t>(c < used ? c : 0) * width;
  };
  const uint8_t* __restrict p0 = planes;
  const uint8_t* __restrict p1 = plane(1);
  const uint8_t* __restrict p2 = plane(2);
  const uint8_t* __restrict p3 = plane(3);
  if (used == delivered) {
    switch (used) {
      case 1:
        std::memcpy(row, p0, width);
        return;
      case 3: {
        uint32_t x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Four pixels from one 32-bit load per plane into three 32-bit words.
        for (; x + 4 <= width; x += 4) {
          uint32_t r, g, b;
          std::memcpy(&r, p0 + x, 4);
          std::memcpy(&g, p1 + x, 4);
          std::memcpy(&b, p2 + x, 4);
          const uint32_t w[3] = {
              (r & 0xFFu) | (g & 0xFFu) << 8 | (b & 0xFFu) << 16 | (r & 0xFF00u) << 16,
              (g >> 8 & 0xFFu) | (b & 0xFF00u) | (r & 0xFF0000u) | (g & 0xFF0000u) << 8,
              (b >> 16 & 0xFFu) | (r >> 24) << 8 | (g >> 24) << 16 | (b & 0xFF000000u)};
          std::memcpy(row + 3 * x, w, 12);
        }
#endif
        for (; x < width; ++x) {
          row[3 * x] = p0[x];
          row[3 * x + 1] = p1[x];
          row[3 * x + 2] = p2[x];
        }
        return;
      }
      default: {
        uint32_t x = 0;
#if defined(__SSE2__)
        for (; x + 16 <= width; x += 16) {
          const auto load = [x](const uint8_t* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
          };
          const __m128i r = load(p0), g = load(p1), b = load(p2), a = load(p3);
          const __m128i rgLow = _mm_unpacklo_epi8(r, g), rgHigh = _mm_unpackhi_epi8(r, g);
          const __m128i baLow = _mm_unpacklo_epi8(b, a), baHigh = _mm_unpackhi_epi8(b, a);
          auto* out = reinterpret_cast<__m128i*>(row + 4 * x);
          _mm_storeu_si128(out, _mm_unpacklo_epi16(rgLow, baLow));
          _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(rgLow, baLow));
          _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(rgHigh, baHigh));
          _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(rgHigh, baHigh));
        }
#endif
        for (; x < width; ++x) {
          row[4 * x] = p0[x];
          row[4 * x + 1] = p1[x];
          row[4 * x + 2] = p2[x];
          row[4 * x + 3] = p3[x];
        }
        return;
      }
    }
  }
  if (delivered == 1) {  // from RGB
    for (uint32_t x = 0; x < width; ++x) {
      row[x] = static_cast<uint8_t>((299u * p0[x] + 587u * p1[x] + 114u * p2[x] + 500u) / 1000u);
    }
  } else if (delivered == 3) {  // from gray
    for (uint32_t x = 0; x < width; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = p0[x];
  } else {  // RGBA from gray, gray + alpha or RGB
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t r = p0[x];
      row[4 * x] = r;
      row[4 * x + 1] = used == 3 ? p1[x] : r;
      row[4 * x + 2] = used == 3 ? p2[x] : r;
      row[4 * x + 3] = used == 2 ? p1[x] : 255;
    }
  }
}

// Everything one load owns, released in one place.
struct LoadState {
  int32_t handle = -1;
  uint8_t* row = nullptr;
  uint8_t* planes = nullptr;
  uint8_t* packets = nullptr;     // as allocated
  uint8_t* packetData = nullptr;  // where rows are read: packetCapacity bytes
  uint32_t packetCapacity = 0;
  RleTables tables{nullptr, nullptr};
  bool tablesMade = false;
};

int32_t ReleaseLoad(LoadState& s, int32_t result) {
  if (s.row) SGI_FREE(s.row);
  if (s.planes) SGI_FREE(s.planes);
  if (s.packets) SGI_FREE(s.packets);
  if (s.tablesMade) FreeRleTables(&s.tables);
  KernelClose(s.handle);
  return result;
}

// Reads `length` bytes into the packet buffer. A row longer than the buffer
// is read in pieces, and the buffer grows only as bytes actually arrive, so a
// hostile length costs no more memory than the file really holds.
int32_t ReadRow(LoadState& s, uint32_t length) {
  uint32_t got = 0;
  for (;;) {
    uint32_t want = (length < s.packetCapacity ? length : s.packetCapacity) - got;
    if (want > kMaxReadPiece) want = kMaxReadPiece;
    const int32_t read = KernelRead(s.handle, s.packetData + got, static_cast<int32_t>(want));
    if (read < 0 || static_cast<uint32_t>(read) != want) return FLT_ERR_FILE_READ;
    got += want;
    if (got == length) return FLT_SUCCESS;
    if (got < s.packetCapacity) continue;
    const uint64_t doubled = 2 * static_cast<uint64_t>(s.packetCapacity);
    const uint32_t grown = doubled < length ? static_cast<uint32_t>(doubled) : length;
    auto* bigger = static_cast<uint8_t*>(SGI_ALLOC(FLT_ALLOC_SECONDARY, grown));
    if (!bigger) return FLT_ERR_NO_MEMORY;
    std::memcpy(bigger, s.packetData, got);
    SGI_FREE(s.packets);
    s.packets = s.packetData = bigger;
    s.packetCapacity = grown;
  }
}

int32_t Load(LoadRequest* request) {
  BitmapDesc* bitmap = request->bitmap;
  const int32_t requested = bitmap->bitsPerPixel;
  if (requested == 8) {
    KernelPrepareBitmap8(bitmap);
  } else if (requested != 24 && requested != 32) {
    return FLT_ERR_BAD_BITS_PER_PIXEL;
  }
  if (request->fileName == nullptr) return FLT_ERR_NO_FILE_NAME;

  LoadState s;
  s.handle = KernelOpen(request->fileName, kOpenForLoad, kModeForLoad);
  if (s.handle == -1) return FLT_ERR_FILE_OPEN;

  SgiHeader header;
  if (KernelRead(s.handle, header.bytes, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) {
    return ReleaseLoad(s, FLT_ERR_FILE_READ);
  }
  if (ValidateSgiHeader(&header) != FLT_SUCCESS) return ReleaseLoad(s, FLT_ERR_BAD_FORMAT);
  const HeaderFields f = ReadFields(header);
  if (f.zsize == 0) return ReleaseLoad(s, FLT_ERR_BAD_FORMAT);  // no samples to deliver

  const uint32_t delivered = static_cast<uint32_t>(requested) / 8;
  const uint32_t used = ChannelsUsed(delivered, f.zsize);
  const uint32_t width = f.xsize;
  const uint32_t height = f.ysize;
  const uint32_t bpc = f.bpc;

  bitmap->width = static_cast<int32_t>(width);
  bitmap->height = static_cast<int32_t>(height);
  bitmap->bitsPerPixel = requested;
  bitmap->orientation = FLT_ORIENTATION_BOTTOM_UP;
  bitmap->channelOrder = 0;
  bitmap->imageSize = PaddedStride(static_cast<uint32_t>(requested), width) * height;

  // Sizes below are bounded: width and height < 2^16, channels <= 4.
  s.row = static_cast<uint8_t*>(SGI_ALLOC(FLT_ALLOC_PRIMARY, width * delivered));
  if (!s.row) return ReleaseLoad(s, FLT_ERR_NO_MEMORY);
  const bool rle = f.storage == 1;
  // One plane per channel used, and for a one-channel run-length file a
  // second one that the rows take in turn, so that each row's walk can fill
  // what it leaves unwritten from the row before. Cleared so that no stale
  // memory reaches the host.
  const uint32_t planeCount = rle && used == 1 ? 2 : used;
  s.planes = static_cast<uint8_t*>(SGI_ALLOC(FLT_ALLOC_SECONDARY, width * planeCount));
  if (!s.planes) return ReleaseLoad(s, FLT_ERR_NO_MEMORY);
  std::memset(s.planes, 0, width * planeCount);

  const uint32_t entries = height * used;
  if (rle) {
    const uint32_t tableSize = entries * 4;
    if (AllocRleTables(&s.tables, tableSize) != FLT_SUCCESS) {
      return ReleaseLoad(s, FLT_ERR_NO_MEMORY);
    }
    s.tablesMade = true;
    if (KernelRead(s.handle, s.tables.starttab, static_cast<int32_t>(tableSize)) !=
        static_cast<int32_t>(tableSize)) {
      return ReleaseLoad(s, FLT_ERR_FILE_READ);
    }
    // The file's lengthtab starts after all of its starttab entries.
    if (used < f.zsize) Seek(s.handle, kHeaderSize + 4ull * height * f.zsize, FLT_SEEK_SET);
    if (KernelRead(s.handle, s.tables.lengthtab, static_cast<int32_t>(tableSize)) !=
        static_cast<int32_t>(tableSize)) {
      return ReleaseLoad(s, FLT_ERR_FILE_READ);
    }
    // Sized from the longest row, up to a bound that holds any row an encoder
    // writes; longer rows grow the buffer as they are read.
    uint32_t longest = 1;
    for (uint32_t i = 0; i < entries; ++i) {
      const uint32_t length = ReadBe32(s.tables.lengthtab + 4 * i);
      if (length > longest) longest = length;
    }
    const uint32_t bound = bpc * (width + width / 64 + 8);
    s.packetCapacity = longest < bound ? longest : bound;
  } else if (bpc == 2) {
    s.packetCapacity = 2 * width > 0 ? 2 * width : 1;
  }
  if (s.packetCapacity > 0) {
    // Rows of a page or more are read half a page away from the channel
    // rows, counted modulo 4 KiB. At nearly the same offset, as the buffers
    // fall from the allocator, the walk's loads would seem to the processor
    // to wait on its stores (4K aliasing), costing several per cent.
    const uint32_t skewRoom = s.packetCapacity >= kPage ? kPage : 0;
    s.packets = static_cast<uint8_t*>(SGI_ALLOC(FLT_ALLOC_SECONDARY, s.packetCapacity + skewRoom));
    if (!s.packets) return ReleaseLoad(s, FLT_ERR_NO_MEMORY);
    const uintptr_t apart =
        reinterpret_cast<uintptr_t>(s.planes) + kPage / 2 - reinterpret_cast<uintptr_t>(s.packets);
    s.packetData = s.packets + (skewRoom > 0 ? apart % kPage : 0);
  }

  const uint64_t plane = static_cast<uint64_t>(width) * height;
  const uint32_t rowBytes = bpc * width;
  // An 8-bit gray row is read straight into the row buffer.
  const bool direct = !rle && bpc == 1 && used == 1 && delivered == 1;
  uint8_t* rowPlanes = s.planes;
  for (uint32_t y = height; y-- > 0;) {
    // The channel row decoded last, before this row's first.
    const uint8_t* lastChannel = rowPlanes + static_cast<uint64_t>(used - 1) * width;
    if (planeCount > used) rowPlanes = rowPlanes == s.planes ? s.planes + width : s.planes;
    for (uint32_t c = 0; c < used; ++c) {
      uint8_t* channel = rowPlanes + static_cast<uint64_t>(c) * width;
      if (rle) {
        const uint32_t i = c * height + y;
        const uint32_t start = ReadBe32(s.tables.starttab + 4 * i);
        const uint32_t length = ReadBe32(s.tables.lengthtab + 4 * i);
        Seek(s.handle, start, FLT_SEEK_SET);
        const int32_t r = ReadRow(s, length);
        if (r != FLT_SUCCESS) return ReleaseLoad(s, r);
        const uint32_t written = bpc == 1 ? WalkRleRow<1>(s.packetData, length, channel, width)
                                          : WalkRleRow<2>(s.packetData, length, channel, width);
        // Samples the walk left unwritten keep the previous channel row's.
        if (written < width) {
          const uint8_t* previous = c > 0 ? channel - width : lastChannel;
          std::memcpy(channel + written, previous + written, width - written);
        }
      } else {
        Seek(s.handle, kHeaderSize + bpc * (c * plane + static_cast<uint64_t>(y) * width),
             FLT_SEEK_SET);
        uint8_t* target = direct ? s.row : (bpc == 1 ? channel : s.packetData);
        if (KernelRead(s.handle, target, static_cast<int32_t>(rowBytes)) !=
            static_cast<int32_t>(rowBytes)) {
          return ReleaseLoad(s, FLT_ERR_FILE_READ);
        }
        if (bpc == 2) {
          for (uint32_t x = 0; x < width; ++x) channel[x] = s.packetData[2 * x];
        }
      }
    }
    if (!direct) InterleaveRow(rowPlanes, width, used, delivered, s.row);
    const int32_t flags =
        y == 0 ? FLT_ROW_LAST : (y == height - 1 ? FLT_ROW_FIRST : FLT_ROW_MIDDLE);
    const int32_t r = request->rowsCallback(request->hostContext, bitmap, s.row, flags,
                                            static_cast<int32_t>(y), 1, request->userData);
    if (r != FLT_SUCCESS) return ReleaseLoad(s, r);
  }
  return ReleaseLoad(s, FLT_SUCCESS);
}

#if defined(SGI_WIDE_GATHER)
// Thirty-two pixels of four channels at a time, as below; the packs work
// within each 128-bit half, so a final permute puts the dwords in order.
__attribute__((target("avx2"))) uint32_t GatherChannel4Wide(const uint8_t* __restrict row,
                                                            uint32_t width, uint32_t c,
                                                            uint8_t* __restrict out) {
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(8 * c));
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i v[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i pixels =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * x + 32 * k));
      v[k] = _mm256_and_si256(_mm256_srl_epi32(pixels, shift), low);
    }
    const __m256i packed =
        _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_permutevar8x32_epi32(packed, order));
  }
  _mm256_zeroupper();
  return x;
}
#endif

}  // namespace

bool HasWideVectors() {
#if defined(SGI_WIDE_GATHER)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  // The system must save the 256-bit registers across task switches.
  unsigned saved, high;
  __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
  if ((saved & 6u) != 6u || __get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
#else
  return false;
#endif
}

void GatherChannel(const uint8_t* __restrict row, uint32_t width, uint32_t channels, uint32_t c,
                   uint8_t* __restrict out, bool wide) {
  uint32_t x = 0;
#if defined(SGI_WIDE_GATHER)
  if (wide && channels == 4) x = GatherChannel4Wide(row, width, c, out);
#else
  (void)wide;
#endif
#if defined(__SSE2__)
  if (channels == 4) {
    // Sixteen pixels at a time: shift the channel to the low byte of each
    // 32-bit pixel, then pack 32 -> 16 -> 8 bits.
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(8 * c));
    const __m128i low = _mm_set1_epi32(0xFF);
    for (; x + 16 <= width; x += 16) {
      __m128i v[4];
      for (int k = 0; k < 4; ++k) {
        const __m128i pixels =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x + 16 * k));
        v[k] = _mm_and_si128(_mm_srl_epi32(pixels, shift), low);
      }
      const __m128i packed =
          _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
    }
  }
#endif
  for (; x < width; ++x) out[x] = row[x * channels + c];
}

namespace {

// Everything one save owns, released in one place.
struct SaveState {
  SaveRequest* request;
  BitmapDesc* bitmap;
  void* saveContext = nullptr;
  void* userData = nullptr;
  uint8_t* rowData = nullptr;
  void* saveExtra = nullptr;
  int32_t handle = -1;
  uint8_t* channel = nullptr;
  uint8_t* packets = nullptr;
  RleTables tables{nullptr, nullptr};
  bool tablesMade = false;
};

void CallEnd(SaveState& s) {
  s.request->endCallback(s.bitmap, &s.saveContext, &s.userData, &s.rowData, &s.saveExtra);
}

int32_t ReleaseSave(SaveState& s, int32_t result) {
  if (s.tablesMade) FreeRleTables(&s.tables);
  CallEnd(s);
  if (s.channel) SGI_FREE(s.channel);
  if (s.packets) SGI_FREE(s.packets);
  KernelClose(s.handle);
  return result;
}

bool WriteAll(int32_t handle, const void* data, uint32_t count) {
  return KernelWrite(handle, data, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
}

int32_t Save(SaveRequest* request) {
  const int32_t bitsPerPixel = request->bitsPerPixel;
  if (bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) {
    return FLT_ERR_BAD_BITS_PER_PIXEL;
  }
  BitmapDesc* bitmap = request->bitmap;
  // The header holds 16-bit dimensions; anything else would describe another image.
  if (bitmap->width < 0 || bitmap->height < 0 ||
      static_cast<uint32_t>(bitmap->width) > kMaxDimension ||
      static_cast<uint32_t>(bitmap->height) > kMaxDimension ||
      (request->format != FLT_FORMAT_SGI && request->format != FLT_FORMAT_SGI_RLE)) {
    return FLT_ERR_BAD_FORMAT;
  }
  const uint32_t channels = static_cast<uint32_t>(bitsPerPixel) / 8;
  const bool rle = request->format == FLT_FORMAT_SGI_RLE;

  SaveState s;
  s.request = request;
  s.bitmap = bitmap;
  s.userData = request->userData;
  const int32_t begun =
      request->beginCallback(bitmap, &s.saveContext, bitsPerPixel, &s.userData, &s.rowData, 1,
                             request->hostParam1, request->hostParam2, &s.saveExtra);
  if (begun != FLT_SUCCESS) {
    CallEnd(s);
    return begun;
  }
  s.handle = KernelOpen(request->fileName, kOpenForSave, kModeForSave);
  if (s.handle == -1) {
    CallEnd(s);
    return FLT_ERR_FILE_CREATE;
  }

  // Read after begin: the host keeps them unchanged for the whole save.
  const uint32_t width = static_cast<uint32_t>(bitmap->width) & 0xFFFFu;
  const uint32_t height = static_cast<uint32_t>(bitmap->height) & 0xFFFFu;
  const uint64_t plane = static_cast<uint64_t>(width) * height;
  const uint32_t tableSize = height * channels * 4;

  SgiHeader header;
  std::memset(header.bytes, 0, sizeof header.bytes);
  WriteBe16(header.bytes, kMagic);
  header.bytes[2] = rle ? 1 : 0;
  header.bytes[3] = 1;
  WriteBe16(header.bytes + 4, channels == 1 ? 2 : 3);
  WriteBe16(header.bytes + 6, width);
  WriteBe16(header.bytes + 8, height);
  WriteBe16(header.bytes + 10, channels);
  WriteBe32(header.bytes + 16, 255);
  if (!WriteAll(s.handle, header.bytes, kHeaderSize)) return ReleaseSave(s, FLT_ERR_FILE_WRITE);

  s.channel = static_cast<uint8_t*>(SGI_ALLOC(FLT_ALLOC_PRIMARY, width));
  if (!s.channel) return ReleaseSave(s, FLT_ERR_NO_MEMORY);

  const uint8_t reserve = kReserveByte;
  if (rle) {
    if (tableSize > 0) {
      Seek(s.handle, 2ull * tableSize - 1, FLT_SEEK_CUR);
      if (!WriteAll(s.handle, &reserve, 1)) return ReleaseSave(s, FLT_ERR_FILE_WRITE);
    }
    if (AllocRleTables(&s.tables, tableSize) != FLT_SUCCESS) {
      return ReleaseSave(s, FLT_ERR_NO_MEMORY);
    }
    s.tablesMade = true;
    s.packets = static_cast<uint8_t*>(SGI_ALLOC(FLT_ALLOC_SECONDARY, width + 2 + width / 127));
    if (!s.packets) return ReleaseSave(s, FLT_ERR_NO_MEMORY);
  } else if (channels > 1 && plane > 0) {
    // Extends the file once to its full length; unchecked, as the rows'
    // writes report any failure.
    Seek(s.handle, plane * channels - 1, FLT_SEEK_CUR);
    KernelWrite(s.handle, &reserve, 1);
  }

  const bool bottomUp = bitmap->orientation == FLT_ORIENTATION_BOTTOM_UP;
  const bool wide = (channels == 4 || rle) && HasWideVectors();
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t r = 0; r < height; ++r) {
      const int32_t got =
          request->rowsCallback(bitmap, s.saveContext, s.rowData, static_cast<int32_t>(r), 1,
                                s.userData, request->hostParam1, request->hostParam2, s.saveExtra);
      if (got != FLT_SUCCESS) return ReleaseSave(s, got);
      const uint8_t* samples = s.rowData;
      if (channels > 1) {
        GatherChannel(s.rowData, width, channels, c, s.channel, wide);
        samples = s.channel;
      }
      const uint32_t y = bottomUp ? r : height - 1 - r;
      if (!rle) {
        Seek(s.handle, kHeaderSize + c * plane + static_cast<uint64_t>(y) * width, FLT_SEEK_SET);
        if (!WriteAll(s.handle, samples, width)) return ReleaseSave(s, FLT_ERR_FILE_WRITE);
        continue;
      }
      const int32_t n = EncodeRleRow(samples, s.packets, static_cast<int32_t>(width), wide);
      const int64_t position = KernelSeek(s.handle, 0, 0, FLT_SEEK_CUR);
      // starttab holds 32 bits: a row beyond 4 GiB cannot be recorded.
      if (position < 0 || position > 0xFFFFFFFFll) return ReleaseSave(s, FLT_ERR_FILE_WRITE);
      const uint32_t i = c * height + y;
      WriteBe32(s.tables.starttab + 4 * i, static_cast<uint32_t>(position));
      WriteBe32(s.tables.lengthtab + 4 * i, static_cast<uint32_t>(n));
      if (!WriteAll(s.handle, s.packets, static_cast<uint32_t>(n))) {
        return ReleaseSave(s, FLT_ERR_FILE_WRITE);
      }
    }
  }
  if (rle) {
    Seek(s.handle, kHeaderSize, FLT_SEEK_SET);
    if (!WriteAll(s.handle, s.tables.starttab, tableSize) ||
        !WriteAll(s.handle, s.tables.lengthtab, tableSize)) {
      return ReleaseSave(s, FLT_ERR_FILE_WRITE);
    }
  }
  return ReleaseSave(s, FLT_SUCCESS);
}

}  // namespace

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

int32_t ValidateSgiHeader(const SgiHeader* header) {
  const uint8_t* b = header->bytes;
  const uint32_t dimension = ReadBe16(b + 4);
  const bool ok = ReadBe16(b) == kMagic && b[2] <= 1 && (b[3] == 1 || b[3] == 2) &&
                  dimension >= 1 && dimension <= 3 && b[107] <= 3;
  return ok ? FLT_SUCCESS : FLT_ERR_BAD_FORMAT;
}

int32_t AllocRleTables(RleTables* tables, uint32_t size) {
  tables->starttab = static_cast<uint8_t*>(SGI_ALLOC(FLT_ALLOC_PRIMARY, size));
  tables->lengthtab = nullptr;
  if (!tables->starttab) return FLT_ERR_NO_MEMORY;
  tables->lengthtab = static_cast<uint8_t*>(SGI_ALLOC(FLT_ALLOC_PRIMARY, size));
  if (!tables->lengthtab) {
    SGI_FREE(tables->starttab);
    tables->starttab = nullptr;
    return FLT_ERR_NO_MEMORY;
  }
  return FLT_SUCCESS;
}

void FreeRleTables(RleTables* tables) {
  SGI_FREE(tables->starttab);
  SGI_FREE(tables->lengthtab);
  tables->starttab = nullptr;
  tables->lengthtab = nullptr;
}

uint32_t DecodeRleRow(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width) {
  return WalkRleRow<1>(data, length, row, width);
}

uint32_t DecodeRleRow16(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width) {
  return WalkRleRow<2>(data, length, row, width);
}

uint32_t RleWorstCase(uint32_t n) {
  if (n < 4) return n == 0 ? 0 : n + 1;
  return n + 1 + (n - 1 + 126) / 127;
}

// Copies k bytes, 0 to 127, without touching a byte outside either range:
// a library memcpy of a variable size costs more than the copy itself here.
inline void CopyShort(uint8_t* __restrict d, const uint8_t* __restrict s, uint32_t k) {
#if defined(__SSE2__)
  if (k >= 16) {
    for (uint32_t i = 0; i + 16 < k; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k - 16)));
    return;
  }
#endif
  // Two overlapping copies of the largest width that fits.
  const auto pair = [&](auto word) {
    constexpr uint32_t w = sizeof(word);
    decltype(word) head, tail;
    std::memcpy(&head, s, w);
    std::memcpy(&tail, s + k - w, w);
    std::memcpy(d, &head, w);
    std::memcpy(d + k - w, &tail, w);
  };
  if (k >= 8) {
    for (uint32_t i = 0; i + 8 < k; i += 8) std::memcpy(d + i, s + i, 8);
    pair(uint64_t{});
  } else if (k >= 4) {
    pair(uint32_t{});
  } else if (k >= 2) {
    pair(uint16_t{});
  } else if (k == 1) {
    d[0] = s[0];
  }
}

// Bit j of word k: sample 64 k + j equals the one before it (bit 0 of word 0,
// and bits past the row, are clear).
static uint64_t EqualNeighbours(const uint8_t* s, int32_t n, int32_t k) {
  const int32_t base = 64 * k;
  uint64_t bits = 0;
#if defined(__SSE2__)
  // Word 0 compares samples 1 to 64 with 0 to 63 and moves the result up one.
  if (base + 64 < n || (base >= 1 && base + 64 == n)) {
    const int32_t from = base > 0 ? base : 1;
    for (int32_t q = 0; q < 4; ++q) {
      const uint8_t* p = s + from + 16 * q;
      const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1)));
      bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(same))) << (16 * q);
    }
    return base > 0 ? bits : bits << 1;
  }
#endif
  const int32_t end = base + 64 < n ? base + 64 : n;
  for (int32_t j = base > 1 ? base : 1; j < end; ++j) {
    if (s[j] == s[j - 1]) bits |= uint64_t{1} << (j - base);
  }
  return bits;
}

#if defined(SGI_WIDE_GATHER)
// Bit j: sample p[j] equals p[j - 1], for j = 0 to 31.
__attribute__((target("avx2"))) inline uint64_t EqualHalfWide(const uint8_t* p) {
  const __m256i same =
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1)));
  return static_cast<uint32_t>(_mm256_movemask_epi8(same));
}

// Words 0 to count - 1 of EqualNeighbours, for a row of at least 64 count
// samples and at least 65: word 0 reads sample 64.
__attribute__((target("avx2"))) void EqualNeighboursWide(const uint8_t* s, int32_t count,
                                                         uint64_t* words) {
  words[0] = (EqualHalfWide(s + 1) | EqualHalfWide(s + 33) << 32) << 1;
  for (int32_t k = 1; k < count; ++k) {
    const uint8_t* p = s + 64 * k;
    words[k] = EqualHalfWide(p) | EqualHalfWide(p + 32) << 32;
  }
  _mm256_zeroupper();
}
#endif

// EqualNeighbours of a whole row, computed once for rows the saver can write
// and word by word for longer ones.
class NeighbourBits {
 public:
  static constexpr int32_t kMaxSamples = 65536;
  NeighbourBits(const uint8_t* s, int32_t n, bool wide) : s_(s), n_(n), cached_(n <= kMaxSamples) {
    if (!cached_) return;
    int32_t k = 0;
#if defined(SGI_WIDE_GATHER)
    // Every word whose loads stay inside the row.
    const int32_t full = n > 64 ? n / 64 : 0;
    if (wide && full > 0) {
      EqualNeighboursWide(s, full, words_);
      k = full;
    }
#else
    (void)wide;
#endif
    for (; 64 * k < n; ++k) words_[k] = EqualNeighbours(s, n, k);
  }
  uint64_t Word(int32_t k) const {
    if (64 * k >= n_) return 0;
    return cached_ ? words_[k] : EqualNeighbours(s_, n_, k);
  }

  // The first j >= i where the sample changes (s[j] != s[j - 1]), or n.
  int32_t NextChange(int32_t i) const {
    for (int32_t k = i / 64; 64 * k < n_; ++k) {
      uint64_t changes = ~Word(k);
      if (k == i / 64) changes &= ~uint64_t{0} << (i % 64);
      if (changes) {
        const int32_t j = 64 * k + __builtin_ctzll(changes);
        return j < n_ ? j : n_;
      }
    }
    return n_;
  }

  // The first a >= i that starts three equal samples, or n.
  int32_t NextTriple(int32_t i) const {
    int32_t k = i / 64;
    uint64_t equal = Word(k);
    for (; 64 * k < n_; ++k) {
      const uint64_t next = Word(k + 1);
      uint64_t triples = ((equal >> 1) | (next << 63)) & ((equal >> 2) | (next << 62));
      if (k == i / 64) triples &= ~uint64_t{0} << (i % 64);
      if (triples) return 64 * k + __builtin_ctzll(triples);
      equal = next;
    }
    return n_;
  }

 private:
  const uint8_t* s_;
  int32_t n_;
  bool cached_;
  uint64_t words_[kMaxSamples / 64];
};

// The rules, stretch by stretch. A run of three or more samples (a triple
// starting at position 2 to n - 3, or the row's first run) is written as
// run packets of up to 127; a remainder of one becomes a literal, and a
// remainder of two a pair. Everything between such runs is one literal
// stretch: a pair there, or a pair that a run's end leaves behind, joins
// it. A pair becomes the run packet (2, v) only where no literal is pending
// and it ends the row or a run of three follows it. A row whose second and
// third samples are equal and unlike the first starts with (1, s[0]).
// Literal stretches are contiguous in the row and are copied from it.
int32_t EncodeRleRow(const uint8_t* s, uint8_t* output, int32_t sampleCount, bool wide) {
  if (sampleCount <= 0) return 0;
  const int32_t n = sampleCount;
  uint8_t* o = output;
  auto run = [&o](int32_t count, uint8_t value) {
    *o++ = static_cast<uint8_t>(count);
    *o++ = value;
  };
  // Away from the ends of the row and of the output, a literal is copied in
  // whole 16-byte moves: one for a short packet, else always eight, so that
  // its length costs no misprediction. What lands past the packet is
  // overwritten by the next one or lies past the returned length.
  const uint8_t* const limit = output + RleWorstCase(static_cast<uint32_t>(n));
  auto literal = [&o, s, n, limit](int32_t from, int32_t to) {
    while (from < to) {
      const int32_t k = to - from < 127 ? to - from : 127;
      *o++ = static_cast<uint8_t>(0x80 + k);
#if defined(__SSE2__)
      if (from + 128 <= n && limit - o >= 128) {
        const auto move = [&](int32_t at) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + at),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from + at)));
        };
        move(0);
        if (k > 16) {
          for (int32_t at = 16; at < 128; at += 16) move(at);
        }
      } else
#endif
      {
        CopyShort(o, s + from, static_cast<uint32_t>(k));
      }
      o += k;
      from += k;
    }
  };
  if (n == 1) {
    run(1, s[0]);
    return 2;
  }
  const NeighbourBits bits(s, n, wide);
  int32_t runStart = 0;  // in run mode: where the current run begins
  int32_t litStart = 0;  // in literal mode: the pending stretch [litStart, next)
  int32_t next = 0;      // in literal mode: where the search for a run resumes
  bool literalMode = false;
  if (s[1] != s[0]) {
    if (n >= 3 && s[2] == s[1]) {
      run(1, s[0]);
      runStart = 1;
    } else {
      literalMode = true;
      next = 2;
    }
  }
  for (;;) {
    if (literalMode) {
      const int32_t a = bits.NextTriple(next);
      literal(litStart, a);
      if (a == n) break;
      runStart = a;
      literalMode = false;
    }
    const int32_t end = bits.NextChange(runStart + 1);
    const uint8_t v = s[runStart];
    int32_t length = end - runStart;
    for (; length > 127; length -= 127) run(127, v);
    if (length == 1) {  // a single sample left after full runs
      litStart = end - 1;
      next = end;
      literalMode = true;
      continue;
    }
    if (end == n) {
      run(length, v);
      break;
    }
    if (end >= 2 && end + 3 <= n && s[end + 1] == s[end] && s[end + 2] == s[end]) {
      run(length, v);  // a run of three follows directly
      runStart = end;
      continue;
    }
    if (length >= 3) {
      run(length, v);
      litStart = end;
    } else {
      litStart = end - 2;  // the pair joins the literal stretch
    }
    next = end + 1;
    literalMode = true;
  }
  return static_cast<int32_t>(o - output);
}

}  // namespace sgi

using sgi::SgiHeader;

extern "C" {

SGI_EXPORT int32_t fltInfo(InfoRequest* request) {
  SgiHeader header;
  std::memset(header.bytes, 0, sizeof header.bytes);
  KernelSeek(request->fileHandle, 0, 0, FLT_SEEK_SET);
  if (KernelRead(request->fileHandle, header.bytes, sgi::kHeaderSize) !=
      static_cast<int32_t>(sgi::kHeaderSize)) {
    return FLT_ERR_SHORT_HEADER;
  }
  if (sgi::ValidateSgiHeader(&header) != FLT_SUCCESS) return FLT_ERR_BAD_FORMAT;
  const sgi::HeaderFields f = sgi::ReadFields(header);
  ImageFileInfo* info = request->info;
  info->format = f.storage == 1 ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
  info->width = static_cast<int32_t>(f.xsize);
  info->height = static_cast<int32_t>(f.ysize);
  info->bitsPerPixel = static_cast<int32_t>(8 * f.zsize);
  info->channelOrder = 0;
  info->orientation = FLT_ORIENTATION_BOTTOM_UP;
  info->imageSize = static_cast<uint64_t>(sgi::PaddedStride(8 * f.zsize, f.xsize)) * f.ysize;
  sgi::CopyName(info->compression, FLT_COMPRESSION_CHARS, f.storage == 1 ? u"Run Length" : u"None");
  return FLT_SUCCESS;
}

SGI_EXPORT int32_t fltLoad(LoadRequest* request) { return sgi::Load(request); }

SGI_EXPORT int32_t fltSave(SaveRequest* request) { return sgi::Save(request); }

// Exported as "_ORCA_Load@0" (an alias made at link time).
SGI_EXPORT int32_t FLT_STDCALL ORCA_Load(void) {
  return KernelOnFilterLoad(reinterpret_cast<void*>(&ORCA_Load));
}

}  // extern "C"

#if defined(_WIN32)
// Process and thread notifications: there is nothing to set up or tear down.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
