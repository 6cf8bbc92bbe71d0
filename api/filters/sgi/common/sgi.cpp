// SGI image file filter: the module's four entry points, the probe, the
// loader and the saver, the adapter from the host's records and the kernel's
// services to the codec core. The file format is described at the top of
// codec/sgi_core.h, which owns it; the row work is the core's too.
//
// Rows cross the boundary one at a time, interleaved, one byte per sample,
// channel 0 first. 16-bit samples are delivered as their high byte.

#include "sgi.h"

#include <cstring>

#include "kernel.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Exports come from the module-definition file, which also gives their numbers.
#define SGI_EXPORT
#else
#define SGI_EXPORT __attribute__((visibility("default")))
#endif

namespace sgi {

// Every allocation carries the caller's line and this path.
constexpr char16_t kSourcePath[] = u"api/filters/sgi/common/sgi";

#define SGI_ALLOC(flag, size) KernelAlloc((flag), (size), __LINE__, kSourcePath)
#define SGI_FREE(pointer) KernelFree((pointer), __LINE__, kSourcePath)
// A size counted in 64 bits, refused when KernelAlloc cannot take it.
#define SGI_ALLOC64(flag, size) \
  ((size) > UINT32_MAX ? nullptr : SGI_ALLOC((flag), static_cast<uint32_t>(size)))

// The one header check, shared by the probe and the loader: the fields a
// reader relies on, and nothing else.
namespace {
HeaderStatus CheckBytes(const SgiHeader& header, HeaderFacts* facts) {
  ReadHeader(header.bytes, facts);
  return CheckHeader(*facts);
}
}  // namespace

int32_t ValidateSgiHeader(const SgiHeader* header) {
  HeaderFacts facts;
  return IsFormatError(CheckBytes(*header, &facts)) ? FLT_ERR_BAD_FORMAT : FLT_SUCCESS;
}

// The table pair of a run-length file; a failure leaves nothing allocated.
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

namespace {

constexpr int32_t kOpenForLoad = FLT_OPEN_READONLY;
constexpr int32_t kModeForLoad = FLT_MODE_READ;
// Truncation too: a save over a longer file must not leave its old bytes behind.
constexpr int32_t kOpenForSave = FLT_OPEN_CREATE | FLT_OPEN_READWRITE | FLT_OPEN_TRUNCATE;
constexpr int32_t kModeForSave = FLT_MODE_WRITE;

constexpr uint8_t kReserveByte = 0x30;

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

// The probe: the header alone, into the host's ImageFileInfo.
int32_t Probe(InfoRequest* request) {
  SgiHeader header;
  std::memset(header.bytes, 0, sizeof header.bytes);
  KernelSeek(request->fileHandle, 0, 0, FLT_SEEK_SET);
  if (KernelRead(request->fileHandle, header.bytes, kHeaderSize) !=
      static_cast<int32_t>(kHeaderSize)) {
    return FLT_ERR_SHORT_HEADER;
  }
  HeaderFacts f;
  if (IsFormatError(CheckBytes(header, &f))) return FLT_ERR_BAD_FORMAT;
  ImageFileInfo* info = request->info;
  info->format = f.storage == kStorageRle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
  info->width = static_cast<int32_t>(f.xsize);
  info->height = static_cast<int32_t>(f.ysize);
  info->bitsPerPixel = static_cast<int32_t>(8 * f.zsize);
  info->channelOrder = 0;
  info->orientation = FLT_ORIENTATION_BOTTOM_UP;
  info->imageSize = static_cast<uint64_t>(PaddedStride(8 * f.zsize, f.xsize)) * f.ysize;
  CopyName(info->compression, FLT_COMPRESSION_CHARS,
           f.storage == kStorageRle ? u"Run Length" : u"None");
  return FLT_SUCCESS;
}

// Channel counts of a load: the file's first `used` channels are read and
// delivered as `delivered` channels.
uint32_t ChannelsUsed(uint32_t delivered, uint32_t zsize) {
  if (delivered == 4) return zsize < 4 ? zsize : 4;
  return zsize < 3 ? 1 : 3;
}

// Everything one load owns, released in one place.
struct LoadState {
  int32_t handle = -1;
  uint8_t* row = nullptr;
  uint8_t* planes = nullptr;
  uint8_t* packets = nullptr;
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

bool ReadAll(int32_t handle, uint8_t* data, uint32_t count) {
  return KernelRead(handle, data, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
}

// Reads and walks one run-length channel row of `length` bytes, a block of
// the packet buffer at a time. A row that fits the buffer, as every row a
// writer makes does, is read whole in one read. A longer row is read on only
// while the walk needs more of it, so a row costs reading and walking in
// proportion to its samples, not to its length entry: the walk ends when the
// row is full, and packets of no samples, the one way left to walk long
// without output, are bounded.
int32_t LoadRleRow(LoadState& s, uint32_t start, uint32_t length, uint32_t bpc, uint8_t* channel,
                   uint32_t width, uint32_t* written) {
  // No writer puts a packet of no samples inside a row; the only one any
  // writer emits is a terminator after the last packet. Twice the width plus
  // a margin leaves room even for one beside each of a row's at most XSIZE
  // real packets, with padding, while keeping the walk over a hostile row
  // linear in XSIZE.
  const uint32_t emptyLimit = 2 * width + 64;
  if (length > s.packetCapacity) {
    // A row must lie inside the file even where the walk needs only part of
    // it: its last byte is read first, and a row past the end fails as a
    // short read of the whole row would.
    Seek(s.handle, uint64_t{start} + length - 1, FLT_SEEK_SET);
    if (!ReadAll(s.handle, s.packets, 1)) return FLT_ERR_FILE_READ;
  }
  Seek(s.handle, start, FLT_SEEK_SET);
  const uint32_t units = length / bpc;
  const uint32_t last = units >= 2 ? units - 1 : 0;  // never read as a count
  RleWalk walk{0, 0};
  uint32_t done = 0;  // bytes of the row before the buffer's first
  uint32_t have = 0;  // bytes of the row in the buffer
  for (;;) {
    // The buffer holds any one packet that a row of this width needs (see
    // Load), so each pass reads at least one byte.
    const uint32_t rest = length - done - have;
    const uint32_t room = s.packetCapacity - have;
    const uint32_t want = rest < room ? rest : room;
    if (!ReadAll(s.handle, s.packets + have, want)) return FLT_ERR_FILE_READ;
    have += want;
    const uint32_t first = done / bpc;  // the buffer's first unit
    if (first >= last) break;
    const uint32_t p =
        WalkRlePackets(s.packets, have / bpc, last - first, bpc, channel, width, &walk, emptyLimit);
    if (walk.empty > emptyLimit) return FLT_ERR_FILE_READ;
    if (walk.written == width || first + p >= last || done + have == length) break;
    // The next packet reaches past the buffer: keep what there is of it.
    const uint32_t consumed = p * bpc;
    std::memmove(s.packets, s.packets + consumed, have - consumed);
    done += consumed;
    have -= consumed;
  }
  *written = walk.written;
  return FLT_SUCCESS;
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
  if (!ReadAll(s.handle, header.bytes, kHeaderSize)) return ReleaseLoad(s, FLT_ERR_FILE_READ);
  HeaderFacts f;
  const HeaderStatus status = CheckBytes(header, &f);
  // A header of no channels has no samples to deliver.
  if (IsFormatError(status) || status == HeaderStatus::kNoChannels) {
    return ReleaseLoad(s, FLT_ERR_BAD_FORMAT);
  }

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

  const bool rle = f.storage == kStorageRle;
  // Sizes below are bounded: width and height < 2^16, channels <= 4; each
  // is still taken in 64 bits and checked against what KernelAlloc takes.
  s.row = static_cast<uint8_t*>(SGI_ALLOC64(FLT_ALLOC_PRIMARY, uint64_t{width} * delivered));
  if (!s.row) return ReleaseLoad(s, FLT_ERR_NO_MEMORY);
  // One plane per channel used, each with room after its samples for the
  // walk's packet stores (kRleRowSlack), and for a one-channel run-length
  // file a second one that the rows take in turn: a row's samples that its
  // walk does not reach are taken from the channel row decoded before it.
  // Cleared, so that before the first row they hold no stale memory.
  const uint32_t stride = width + kRleRowSlack;
  const uint32_t planeCount = rle && used == 1 ? 2 : used;
  const uint64_t planesSize = uint64_t{stride} * planeCount;
  s.planes = static_cast<uint8_t*>(SGI_ALLOC64(FLT_ALLOC_SECONDARY, planesSize));
  if (!s.planes) return ReleaseLoad(s, FLT_ERR_NO_MEMORY);
  std::memset(s.planes, 0, planesSize);

  const uint32_t entries = height * used;
  if (rle) {
    const uint32_t tableSize = entries * 4;
    if (AllocRleTables(&s.tables, tableSize) != FLT_SUCCESS) {
      return ReleaseLoad(s, FLT_ERR_NO_MEMORY);
    }
    s.tablesMade = true;
    if (!ReadAll(s.handle, s.tables.starttab, tableSize)) return ReleaseLoad(s, FLT_ERR_FILE_READ);
    // The file's lengthtab starts after all of its starttab entries.
    if (used < f.zsize) Seek(s.handle, RleLengthTableOffset(height, f.zsize), FLT_SEEK_SET);
    if (!ReadAll(s.handle, s.tables.lengthtab, tableSize)) return ReleaseLoad(s, FLT_ERR_FILE_READ);
    // Sized from the longest row, up to a bound that holds any row an encoder
    // writes; longer rows are read through it a block at a time. The bound
    // also holds the largest part of one packet that a row of this width can
    // use, 1 + XSIZE units, which the block reading relies on.
    uint32_t longest = 1;
    for (uint32_t i = 0; i < entries; ++i) {
      const uint32_t length = RleTableEntry(s.tables.lengthtab, i);
      if (length > longest) longest = length;
    }
    const uint32_t bound = bpc * (width + width / 64 + 8);
    s.packetCapacity = longest < bound ? longest : bound;
  } else if (bpc == 2) {
    s.packetCapacity = 2 * width > 0 ? 2 * width : 1;
  }
  if (s.packetCapacity > 0) {
    // Room after the data for the walk's reads past a packet's end; cleared
    // so that those read only bytes of this load.
    const uint64_t size = uint64_t{s.packetCapacity} + kRlePacketSlack;
    s.packets = static_cast<uint8_t*>(SGI_ALLOC64(FLT_ALLOC_SECONDARY, size));
    if (!s.packets) return ReleaseLoad(s, FLT_ERR_NO_MEMORY);
    std::memset(s.packets, 0, size);
  }

  const uint32_t rowBytes = bpc * width;
  uint8_t* rowPlanes = s.planes;
  for (uint32_t y = height; y-- > 0;) {
    const uint8_t* lastDecoded = rowPlanes + uint64_t{used - 1} * stride;
    if (planeCount > used) rowPlanes = rowPlanes == s.planes ? s.planes + stride : s.planes;
    for (uint32_t c = 0; c < used; ++c) {
      uint8_t* channel = rowPlanes + uint64_t{c} * stride;
      if (rle) {
        const uint32_t i = ChannelRowIndex(c, y, height);
        uint32_t written = 0;
        const int32_t r =
            LoadRleRow(s, RleTableEntry(s.tables.starttab, i), RleTableEntry(s.tables.lengthtab, i),
                       bpc, channel, width, &written);
        if (r != FLT_SUCCESS) return ReleaseLoad(s, r);
        // Samples the walk did not reach keep those of the channel row decoded
        // before it, as in one shared channel row buffer: this row's previous
        // channel, or the previous row's last.
        if (written < width) {
          const uint8_t* previous = c > 0 ? channel - stride : lastDecoded;
          std::memcpy(channel + written, previous + written, width - written);
        }
      } else {
        Seek(s.handle, VerbatimRowOffset(c, y, width, height, bpc), FLT_SEEK_SET);
        uint8_t* target = bpc == 1 ? channel : s.packets;
        if (!ReadAll(s.handle, target, rowBytes)) return ReleaseLoad(s, FLT_ERR_FILE_READ);
        if (bpc == 2) Be16HighBytes(s.packets, width, channel);
      }
    }
    InterleaveRow(rowPlanes, stride, width, used, delivered, s.row);
    const int32_t flags =
        y == 0 ? FLT_ROW_LAST : (y == height - 1 ? FLT_ROW_FIRST : FLT_ROW_MIDDLE);
    const int32_t r = request->rowsCallback(request->hostContext, bitmap, s.row, flags,
                                            static_cast<int32_t>(y), 1, request->userData);
    if (r != FLT_SUCCESS) return ReleaseLoad(s, r);
  }
  return ReleaseLoad(s, FLT_SUCCESS);
}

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
  // At most 65535 rows of 4 channels: well inside 32 bits.
  const uint32_t tableSize = static_cast<uint32_t>(RleTableBytes(height, channels));

  SgiHeader header;
  const ImageFacts facts{width,   height, channels, 1, rle ? kStorageRle : kStorageVerbatim,
                         nullptr, 0,      255};
  WriteHeader(facts, header.bytes);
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
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t r = 0; r < height; ++r) {
      const int32_t got =
          request->rowsCallback(bitmap, s.saveContext, s.rowData, static_cast<int32_t>(r), 1,
                                s.userData, request->hostParam1, request->hostParam2, s.saveExtra);
      if (got != FLT_SUCCESS) return ReleaseSave(s, got);
      const uint8_t* samples = s.rowData;
      if (channels > 1) {
        GatherChannel(s.rowData, width, channels, c, s.channel);
        samples = s.channel;
      }
      const uint32_t y = bottomUp ? r : height - 1 - r;
      if (!rle) {
        Seek(s.handle, VerbatimRowOffset(c, y, width, height, 1), FLT_SEEK_SET);
        if (!WriteAll(s.handle, samples, width)) return ReleaseSave(s, FLT_ERR_FILE_WRITE);
        continue;
      }
      const int32_t n = EncodeRleRow(samples, s.packets, static_cast<int32_t>(width));
      const int64_t position = KernelSeek(s.handle, 0, 0, FLT_SEEK_CUR);
      // starttab holds 32 bits: a row beyond 4 GiB cannot be recorded.
      if (position < 0 || static_cast<uint64_t>(position) > kMaxRowOffset) {
        return ReleaseSave(s, FLT_ERR_FILE_WRITE);
      }
      const uint32_t i = ChannelRowIndex(c, y, height);
      SetRleTableEntry(s.tables.starttab, i, static_cast<uint32_t>(position));
      SetRleTableEntry(s.tables.lengthtab, i, static_cast<uint32_t>(n));
      if (!WriteAll(s.handle, s.packets, static_cast<uint32_t>(n))) {
        return ReleaseSave(s, FLT_ERR_FILE_WRITE);
      }
    }
  }
  if (rle) {
    Seek(s.handle, RleStartTableOffset(), FLT_SEEK_SET);
    if (!WriteAll(s.handle, s.tables.starttab, tableSize) ||
        !WriteAll(s.handle, s.tables.lengthtab, tableSize)) {
      return ReleaseSave(s, FLT_ERR_FILE_WRITE);
    }
  }
  return ReleaseSave(s, FLT_SUCCESS);
}

}  // namespace
}  // namespace sgi

extern "C" {

SGI_EXPORT int32_t fltInfo(InfoRequest* request) { return sgi::Probe(request); }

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
