// The decoder: the header checked by the core, the run-length tables and
// rows read by position from the input, each channel row decoded by the
// core's walk at the file's depth, and the planes interleaved at the depth
// and channels asked for.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "codec_io.h"

namespace ofsgiu {

namespace {

using sgi::HeaderFacts;
using sgi::HeaderStatus;

}  // namespace

bool CheckHeaderFacts(const HeaderFacts& facts, Failure* failure) {
  const HeaderStatus status = sgi::CheckHeader(facts);
  if (status == HeaderStatus::kNotSgi) return Fail(failure, OFSGIU_ERR_NOT_SGI, "not an SGI file");
  // One reason for every header no reader takes, which hosts that try other
  // formats next match.
  if (sgi::IsFormatError(status)) return Fail(failure, OFSGIU_ERR_NOT_SGI, "not an SGI file");
  if (status == HeaderStatus::kNoChannels) {
    return Fail(failure, OFSGIU_ERR_UNSUPPORTED,
                "SGI file of 0 channels (ZSIZE 0), which holds no image");
  }
  return true;
}

bool ReadHeaderOf(const Input& input, HeaderFacts* facts, Failure* failure) {
  uint8_t bytes[sgi::kHeaderSize];
  if (input.size() < sgi::kHeaderSize) {
    // Too short to be SGI at all: hosts that try other formats next treat
    // it as any other file that is not SGI.
    return Fail(failure, OFSGIU_ERR_NOT_SGI, "file is too short for an SGI header");
  }
  if (!input.ReadAt(0, bytes, sizeof bytes, failure)) return false;
  sgi::ReadHeader(bytes, facts);
  return CheckHeaderFacts(*facts, failure);
}

void FillInfo(const HeaderFacts& facts, uint64_t fileSize, ofsgiu_info* info) {
  *info = ofsgiu_info{};
  info->width = facts.xsize;
  info->height = facts.ysize;
  info->channels = facts.zsize;
  info->bits_per_sample = 8 * facts.bpc;
  info->rle = facts.storage == sgi::kStorageRle ? 1 : 0;
  std::memcpy(info->image_name, facts.name, sizeof info->image_name);
  info->image_name[sizeof info->image_name - 1] = '\0';
  info->pix_min = facts.pixmin;
  info->pix_max = facts.pixmax;
  info->file_size = fileSize;
  info->dimension = facts.dimension;
  info->colormap = facts.colormap;
  // As the module describes the file to its hosts: its format numbers, 8
  // bits per channel, rows padded to 32 bits (taken modulo 2^32 as there).
  info->format = info->rle ? 143 : 142;
  info->bits_per_pixel = 8 * facts.zsize;
  const uint32_t stride =
      static_cast<uint32_t>(((uint64_t{8} * facts.zsize * facts.xsize + 31) / 32) * 4);
  info->image_size = uint64_t{stride} * facts.ysize;
  std::strcpy(info->compression, info->rle ? "Run Length" : "None");
}

bool PlanRead(const HeaderFacts& facts, const ofsgiu_options& options, ReadShape* shape,
              Failure* failure) {
  if (options.depth != OFSGIU_DEPTH_FILE && options.depth != 8) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT,
                "depth " + std::to_string(options.depth) + " is not 0 (the file's) or 8");
  }
  const int channels = options.channels;
  if (channels != OFSGIU_CHANNELS_FILE && channels != 1 && channels != 3 && channels != 4) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT,
                "channel count " + std::to_string(channels) + " is not 0 (the file's), 1, 3 or 4");
  }
  if (facts.xsize == 0 || facts.ysize == 0) {
    return Fail(failure, OFSGIU_ERR_TRUNCATED, "image has no pixels");
  }
  *shape = ReadShape{};
  shape->width = facts.xsize;
  shape->height = facts.ysize;
  if (channels == OFSGIU_CHANNELS_FILE) {
    shape->stored = true;
    shape->delivered = shape->used = facts.zsize;
  } else {
    // The file's first channels that the count asked for is made from, as
    // the module takes them: RGBA from up to 4, gray or RGB from 1 or 3.
    shape->delivered = static_cast<uint32_t>(channels);
    if (channels == 4) {
      shape->used = std::min<uint32_t>(facts.zsize, 4);
    } else {
      shape->used = facts.zsize < 3 ? 1 : 3;
    }
  }
  shape->bits = options.depth == 8 ? 8 : 8 * facts.bpc;
  // Each factor fits in 16 bits, so the product cannot wrap in 64.
  const uint64_t bytes =
      uint64_t{shape->width} * shape->height * shape->delivered * (shape->bits / 8);
  if (bytes > kMaxImageBytes || bytes > SIZE_MAX) {
    return Fail(failure, OFSGIU_ERR_TOO_LARGE,
                "image of " + std::to_string(shape->width) + " x " + std::to_string(shape->height) +
                    " x " + std::to_string(shape->delivered) +
                    (shape->bits == 16 ? " 16-bit" : "") + " samples is too large (limit " +
                    std::to_string(kMaxImageBytes >> 20) + " MiB)");
  }
  return true;
}

uint64_t BytesNeeded(const HeaderFacts& facts, const ReadShape& shape, const uint8_t* bytes,
                     uint64_t have) {
  const uint32_t height = facts.ysize;
  if (facts.storage != sgi::kStorageRle) {
    return sgi::VerbatimRowOffset(shape.used - 1, height - 1, facts.xsize, height, facts.bpc) +
           uint64_t{facts.bpc} * facts.xsize;
  }
  const uint64_t lengths = sgi::RleLengthTableOffset(height, facts.zsize);
  const uint64_t entries = uint64_t{height} * shape.used;
  const uint64_t tablesEnd = lengths + 4 * entries;
  if (have < tablesEnd) return 0;
  uint64_t end = tablesEnd;
  for (uint64_t i = 0; i < entries; ++i) {
    end = PastRleRow(end, sgi::RleTableEntry(bytes + sgi::kHeaderSize, static_cast<uint32_t>(i)),
                     sgi::RleTableEntry(bytes + lengths, static_cast<uint32_t>(i)));
  }
  return end;
}

uint64_t GatherLimit(const HeaderFacts& facts, const ReadShape& shape) {
  const uint64_t bpc = facts.bpc, width = facts.xsize;
  const uint64_t rows = uint64_t{facts.ysize} * shape.used;
  uint64_t largest;
  if (facts.storage == sgi::kStorageRle) {
    const uint64_t row = (width + (width + 126) / 127 + 1) * bpc;
    largest = sgi::RleDataOffset(facts.ysize, facts.zsize) + rows * row;
  } else {
    largest = BytesNeeded(facts, shape, nullptr, 0);
  }
  return std::max<uint64_t>(2 * largest, uint64_t{64} << 20);
}

namespace {

// About this many bytes of a verbatim file are read at once. Against one
// read per channel row, 16-bit SGI to PAM and PGM take 0.93 to 0.95 of the
// time; against blocks of 4 MiB, 0.90 to 0.95 (the block stays in the
// cache while its rows are delivered).
constexpr uint64_t kReadBlockBytes = uint64_t{64} << 10;

// The tables of a run-length file, for the channels used, and the size of
// the packet buffer a row is read through; shared by every row's work.
struct Tables {
  std::vector<uint8_t> starts, lengths;
  uint32_t capacity = 0;  // of a work's packet buffer, before its slack
};

// A row's buffers: planes of samples of the file's depth, one per channel
// used, each with the walk's slack after it; for a one-channel run-length
// file two, which its rows take in turn (see Decoder::Row).
template <typename T>
class Work : public RowWork {
 public:
  std::vector<T> planes;
  std::vector<uint8_t> packets;
  std::vector<uint16_t> wide;  // a row at 16 bits, for 16-bit files read at 8
  std::vector<uint8_t> low;    // planes of high bytes, for the older reads
  T* rowPlanes = nullptr;      // the planes the last row went to
  int64_t lastTop = -1;        // that row, from the top; -1 for none
  // Verbatim files: file rows [blockLow, blockLow + blockCount) of channel c
  // at block + c * blockCount rows, read one call per channel.
  std::vector<uint8_t> block;
  uint32_t blockLow = 0, blockCount = 0;
};

// The most rows above a chosen row that are decoded to complete it.
constexpr uint32_t kCarryRows = 32;

template <typename T>
class Decoder : public RowDecoder {
 public:
  Decoder(const Input& input, const HeaderFacts& facts, const ReadShape& shape)
      : input_(input), f_(facts), shape_(shape), stride_(facts.xsize + sgi::kRleRowSlack) {}

  bool Prepare(bool every, Failure* failure) override;
  std::unique_ptr<RowWork> NewWork() const override;
  bool Row(RowWork* work, uint32_t top, void* out, Failure* failure) const override;

 private:
  // Room for a terminator beside each of a row's at most XSIZE packets:
  // a row of more empty packets is damaged.
  uint32_t EmptyLimit() const { return 2 * f_.xsize + 64; }
  bool Planes(Work<T>& work, uint32_t top, bool follows, uint32_t* first, uint32_t* most,
              Failure* failure) const;
  bool ReadTables(bool every, Failure* failure);
  bool RleRow(Work<T>& work, uint32_t start, uint32_t length, T* channel, uint32_t* written,
              Failure* failure) const;
  bool ReadBlock(Work<T>& work, uint32_t y, Failure* failure) const;
  void Deliver(Work<T>& work, const T* planes, void* row) const;

  const Input& input_;
  const HeaderFacts& f_;
  const ReadShape& shape_;
  const uint32_t stride_;
  Tables tables_;
};

template <typename T>
bool Decoder<T>::ReadTables(bool every, Failure* failure) {
  const uint32_t height = f_.ysize;
  const uint64_t bytes = 4 * uint64_t{height} * shape_.used;
  // The tables must lie in the file before they are given memory.
  const uint64_t lengthAt = sgi::RleLengthTableOffset(height, f_.zsize);
  if (lengthAt + bytes > input_.size()) {
    return Fail(failure, OFSGIU_ERR_TRUNCATED, "file is truncated");
  }
  tables_.starts.resize(bytes);
  tables_.lengths.resize(bytes);
  if (!input_.ReadAt(sgi::RleStartTableOffset(), tables_.starts.data(), bytes, failure) ||
      !input_.ReadAt(lengthAt, tables_.lengths.data(), bytes, failure)) {
    return false;
  }
  // Sized from the longest row, up to a bound that holds any row an encoder
  // writes and the largest part of one packet that a row of this width can
  // use; longer rows are read through it a block at a time.
  uint32_t longest = 1;
  for (uint32_t i = 0; i < height * shape_.used; ++i) {
    const uint32_t length = sgi::RleTableEntry(tables_.lengths.data(), i);
    longest = std::max(longest, length);
    // The failure a full read meets at this row, met before any row when
    // rows are chosen, so that no choice hides it.
    if (every && length != 0 &&
        uint64_t{sgi::RleTableEntry(tables_.starts.data(), i)} + length > input_.size()) {
      return Fail(failure, OFSGIU_ERR_TRUNCATED, "file is truncated");
    }
  }
  const uint64_t bound = uint64_t{f_.bpc} * (f_.xsize + f_.xsize / 64 + 8);
  tables_.capacity = static_cast<uint32_t>(std::min<uint64_t>(longest, bound));
  if (!every || longest / f_.bpc <= EmptyLimit()) return true;
  // Only a row longer than the bound on empty packets can fail as it is
  // decoded (no writer makes one): such rows are walked now, so that once
  // prepared, rows fail only where the file cannot be read.
  const std::unique_ptr<RowWork> base = NewWork();
  auto& work = *static_cast<Work<T>*>(base.get());
  for (uint32_t i = 0; i < height * shape_.used; ++i) {
    const uint32_t length = sgi::RleTableEntry(tables_.lengths.data(), i);
    if (length / f_.bpc <= EmptyLimit()) continue;
    uint32_t written = 0;
    if (!RleRow(work, sgi::RleTableEntry(tables_.starts.data(), i), length, work.planes.data(),
                &written, failure)) {
      return false;
    }
  }
  return true;
}

template <typename T>
bool Decoder<T>::Prepare(bool every, Failure* failure) {
  if (f_.storage == sgi::kStorageRle) return ReadTables(every, failure);
  // Every channel row read must lie in the file: checked before any
  // memory is given to the image.
  if (BytesNeeded(f_, shape_, nullptr, 0) > input_.size()) {
    return Fail(failure, OFSGIU_ERR_TRUNCATED, "file is truncated");
  }
  return true;
}

template <typename T>
std::unique_ptr<RowWork> Decoder<T>::NewWork() const {
  auto work = std::make_unique<Work<T>>();
  const uint32_t width = f_.xsize, used = shape_.used;
  const bool rle = f_.storage == sgi::kStorageRle;
  if (rle) work->packets.assign(size_t{tables_.capacity} + sgi::kRlePacketSlack, 0);
  const uint32_t planeCount = rle && used == 1 ? 2 : used;
  // Cleared, so that before the first row they hold no stale memory.
  work->planes.assign(size_t{stride_} * planeCount, 0);
  work->rowPlanes = work->planes.data();
  if (sizeof(T) == 2 && shape_.bits == 8) work->wide.assign(size_t{width} * shape_.delivered, 0);
  if (sizeof(T) == 2 && shape_.highBytes) work->low.assign(size_t{stride_} * used, 0);
  return work;
}

// A channel row's packets, read a block at a time while the walk needs more
// of them: a row costs in proportion to its samples, whatever its length
// entry says, and packets of no samples are bounded.
template <typename T>
bool Decoder<T>::RleRow(Work<T>& work, uint32_t start, uint32_t length, T* channel,
                        uint32_t* written, Failure* failure) const {
  const uint32_t width = f_.xsize;
  const uint32_t bpc = f_.bpc;
  const uint32_t capacity = tables_.capacity;
  const uint32_t emptyLimit = EmptyLimit();
  // A row of no bytes lies nowhere, wherever its start entry points, and
  // gives no samples.
  if (length == 0) {
    *written = 0;
    return true;
  }
  if (uint64_t{start} + length > input_.size()) {
    return Fail(failure, OFSGIU_ERR_TRUNCATED, "file is truncated");
  }
  const uint32_t units = length / bpc;
  const uint32_t last = units >= 2 ? units - 1 : 0;  // never read as a count
  sgi::RleWalk walk{0, 0};
  uint32_t done = 0;  // bytes of the row before the buffer's first
  uint32_t have = 0;  // bytes of the row in the buffer
  uint8_t* packets = work.packets.data();
  for (;;) {
    const uint32_t rest = length - done - have;
    const uint32_t room = capacity - have;
    const uint32_t want = rest < room ? rest : room;
    if (!input_.ReadAt(uint64_t{start} + done + have, packets + have, want, failure)) return false;
    have += want;
    const uint32_t first = done / bpc;  // the buffer's first unit
    if (first >= last) break;
    uint32_t p;
    if constexpr (sizeof(T) == 1) {
      p = sgi::WalkRlePackets(packets, have / bpc, last - first, bpc, channel, width, &walk,
                              emptyLimit);
    } else {
      p = sgi::WalkRlePackets16(packets, have / 2, last - first, channel, width, &walk, emptyLimit);
    }
    if (walk.empty > emptyLimit) {
      return Fail(failure, OFSGIU_ERR_TRUNCATED,
                  "file is damaged (a run-length row of too many empty packets)");
    }
    if (walk.written == width || first + p >= last || done + have == length) break;
    // The next packet reaches past the buffer: keep what there is of it.
    const uint32_t consumed = p * bpc;
    std::memmove(packets, packets + consumed, have - consumed);
    done += consumed;
    have -= consumed;
  }
  *written = walk.written;
  return true;
}

// Five or more planes side by side: the core interleaves up to four.
template <typename T>
void InterleaveAny(const T* planes, uint32_t stride, uint32_t width, uint32_t count, T* row) {
  for (uint32_t c = 0; c < count; ++c) {
    const T* plane = planes + uint64_t{c} * stride;
    T* out = row + c;
    for (uint32_t x = 0; x < width; ++x, out += count) *out = plane[x];
  }
}

template <typename T>
void Interleave(const T* planes, uint32_t stride, const ReadShape& shape, T* row) {
  if (shape.delivered > 4) {
    InterleaveAny(planes, stride, shape.width, shape.delivered, row);
  } else if constexpr (sizeof(T) == 1) {
    sgi::InterleaveRow(planes, stride, shape.width, shape.used, shape.delivered, row);
  } else {
    sgi::InterleaveRow16(planes, stride, shape.width, shape.used, shape.delivered, row);
  }
}

// 16-bit samples read at 8 bits are rounded once the row is made, so that
// the 8-bit read of a file is the rounding of its 16-bit read.
template <typename T>
void Decoder<T>::Deliver(Work<T>& work, const T* planes, void* row) const {
  if constexpr (sizeof(T) == 2) {
    if (shape_.highBytes) {
      for (uint32_t c = 0; c < shape_.used; ++c) {
        sgi::SamplesHighBytes(planes + uint64_t{c} * stride_, shape_.width,
                              work.low.data() + uint64_t{c} * stride_);
      }
      Interleave<uint8_t>(work.low.data(), stride_, shape_, static_cast<uint8_t*>(row));
      return;
    }
    if (shape_.bits == 8) {
      Interleave<uint16_t>(planes, stride_, shape_, work.wide.data());
      sgi::SamplesTo8(work.wide.data(), static_cast<uint32_t>(work.wide.size()),
                      static_cast<uint8_t*>(row));
      return;
    }
  }
  Interleave<T>(planes, stride_, shape_, static_cast<T*>(row));
}

// The block of verbatim file rows that ends at file row y (rows are taken
// from the top, so downwards in the file): at most kReadBlockBytes of every
// channel used, and at least row y.
template <typename T>
bool Decoder<T>::ReadBlock(Work<T>& work, uint32_t y, Failure* failure) const {
  const uint32_t width = f_.xsize, height = f_.ysize, used = shape_.used;
  const uint64_t rowBytes = uint64_t{f_.bpc} * width;
  const uint32_t blockRows =
      static_cast<uint32_t>(std::clamp<uint64_t>(kReadBlockBytes / (rowBytes * used), 1, height));
  work.blockCount = 0;
  const uint32_t count = std::min(blockRows, y + 1);
  work.block.resize(static_cast<size_t>(uint64_t{count} * rowBytes * used));
  const uint32_t low = y + 1 - count;
  for (uint32_t c = 0; c < used; ++c) {
    if (!input_.ReadAt(sgi::VerbatimRowOffset(c, low, width, height, f_.bpc),
                       work.block.data() + uint64_t{c} * count * rowBytes, count * rowBytes,
                       failure)) {
      return false;
    }
  }
  work.blockLow = low;
  work.blockCount = count;
  return true;
}

// Row `top`'s channels into the work's next planes. `follows`: the planes
// before them hold the row above, whose last channel completes this row's
// first where its packets stop short (as the module does); else zeros do.
// *first is what the first channel's packets wrote, *most the most any
// channel's did.
template <typename T>
bool Decoder<T>::Planes(Work<T>& work, uint32_t top, bool follows, uint32_t* first, uint32_t* most,
                        Failure* failure) const {
  const uint32_t width = f_.xsize, height = f_.ysize, used = shape_.used;
  const bool rle = f_.storage == sgi::kStorageRle;
  const uint32_t y = height - 1 - top;  // file rows count from the bottom
  const T* lastDecoded = work.rowPlanes + uint64_t{used - 1} * stride_;
  T* rowPlanes = work.rowPlanes;
  if (work.planes.size() > size_t{stride_} * used)
    rowPlanes = rowPlanes == work.planes.data() ? rowPlanes + stride_ : work.planes.data();
  work.rowPlanes = rowPlanes;
  work.lastTop = -1;  // until this row is whole
  *first = *most = width;
  for (uint32_t c = 0; c < used; ++c) {
    T* channel = rowPlanes + uint64_t{c} * stride_;
    if (rle) {
      const uint32_t i = sgi::ChannelRowIndex(c, y, height);
      uint32_t written = 0;
      if (!RleRow(work, sgi::RleTableEntry(tables_.starts.data(), i),
                  sgi::RleTableEntry(tables_.lengths.data(), i), channel, &written, failure)) {
        return false;
      }
      if (c == 0) *first = *most = written;
      *most = std::max(*most, written);
      // Samples the walk did not reach keep those of the channel row
      // decoded before it, as the module gives them: this row's previous
      // channel, or the previous row's last.
      if (written < width) {
        if (c > 0) {
          std::memcpy(channel + written, channel - stride_ + written,
                      sizeof(T) * (width - written));
        } else if (follows) {
          std::memcpy(channel + written, lastDecoded + written, sizeof(T) * (width - written));
        } else {
          std::fill(channel + written, channel + width, T{0});
        }
      }
    } else {
      if (c == 0 &&
          (work.blockCount == 0 || y < work.blockLow || y >= work.blockLow + work.blockCount)) {
        if (!ReadBlock(work, y, failure)) return false;
      }
      const uint64_t rowBytes = uint64_t{f_.bpc} * width;
      const uint8_t* from =
          work.block.data() + (uint64_t{c} * work.blockCount + (y - work.blockLow)) * rowBytes;
      if constexpr (sizeof(T) == 1) {
        std::memcpy(channel, from, width);
      } else {
        sgi::Be16ToSamples(from, width, channel);
      }
    }
  }
  work.lastTop = top;
  return true;
}

template <typename T>
bool Decoder<T>::Row(RowWork* base, uint32_t top, void* out, Failure* failure) const {
  auto& work = *static_cast<Work<T>*>(base);
  const uint32_t width = f_.xsize;
  const bool follows = work.lastTop + 1 == int64_t{top};
  uint32_t first = 0, most = 0;
  if (!Planes(work, top, follows, &first, &most, failure)) return false;
  if (!follows && top > 0 && first < width) {
    // Stopped short, with the row above not at hand: the rows above it
    // that complete it are found (each the first to reach further than
    // those below it), and decoded again from the highest down, as a full
    // read decodes them.
    uint32_t from = top, reached = first;
    while (reached < width && from > 0 && top - from < kCarryRows) {
      --from;
      if (!Planes(work, from, false, &first, &most, failure)) return false;
      reached = std::max(reached, most);
    }
    if (!Planes(work, from, false, &first, &most, failure)) return false;
    for (uint32_t t = from + 1; t <= top; ++t) {
      if (!Planes(work, t, true, &first, &most, failure)) return false;
    }
  }
  Deliver(work, work.rowPlanes, out);
  return true;
}

}  // namespace

std::unique_ptr<RowDecoder> MakeRowDecoder(const Input& input, const HeaderFacts& facts,
                                           const ReadShape& shape) {
  if (facts.bpc == 1) return std::make_unique<Decoder<uint8_t>>(input, facts, shape);
  return std::make_unique<Decoder<uint16_t>>(input, facts, shape);
}

ofsgiu_image ShapeOf(const HeaderFacts& facts, const ReadShape& shape) {
  ofsgiu_image started{};
  started.width = shape.width;
  started.height = shape.height;
  started.channels = shape.delivered;
  started.bits_per_sample = shape.bits;
  std::memcpy(started.name, facts.name, sizeof started.name);
  started.name[sizeof started.name - 1] = '\0';
  return started;
}

bool Decode(const Input& input, const HeaderFacts& facts, const ReadShape& shape, SampleSink* sink,
            Failure* failure, const ofsgiu_row_choice* choice) {
  const bool chosen = choice != nullptr && choice->wanted != nullptr;
  const std::unique_ptr<RowDecoder> decoder = MakeRowDecoder(input, facts, shape);
  if (!decoder->Prepare(chosen, failure)) return false;
  const std::unique_ptr<RowWork> work = decoder->NewWork();
  std::vector<uint8_t> row(size_t{shape.width} * shape.delivered * (shape.bits / 8));
  if (!sink->Start(ShapeOf(facts, shape), failure)) return false;
  for (uint32_t top = 0; top < shape.height; ++top) {
    if (chosen && choice->wanted(choice->user, top) == 0) continue;
    if (!decoder->Row(work.get(), top, row.data(), failure) || !sink->Put(top, row.data(), failure))
      return false;
  }
  return true;
}

ImageSink::~ImageSink() { FreePixels(static_cast<uint8_t*>(image_.pixels)); }

bool ImageSink::Start(const ofsgiu_image& shape, Failure* failure) {
  image_ = shape;
  rowBytes_ = size_t{shape.width} * shape.channels * (shape.bits_per_sample / 8);
  // The size is checked: at most OFSGIU_MAX_IMAGE_BYTES, and within size_t.
  image_.pixels = AllocatePixels(rowBytes_ * shape.height);
  if (image_.pixels == nullptr) return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
  return true;
}

bool ImageSink::Put(uint32_t y, const void* row, Failure* /*failure*/) {
  std::memcpy(static_cast<uint8_t*>(image_.pixels) + size_t{y} * rowBytes_, row, rowBytes_);
  return true;
}

void ImageSink::Give(ofsgiu_image* image) {
  *image = image_;
  image_ = ofsgiu_image{};
}

}  // namespace ofsgiu
