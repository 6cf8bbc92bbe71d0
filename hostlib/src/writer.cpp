// The encoder: one pass over the rows from the top, every channel of a row
// taken at once. Run-length rows are encoded by the core (each ending with a
// packet of no samples) and written one after another, the tables and the
// header last; verbatim rows gather into blocks of each channel's plane,
// written whole. A few spare bytes follow the data where a reader needs
// them (see SpareBytes).
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "codec_io.h"

namespace ofsgiu {

namespace {

// Blocks of 1 MiB, not 4: the block is still in the cache when it is
// written, and has a quarter of the pages to fault in. 4096 x 4096 gray PGM
// to SGI took 0.81 of the time verbatim and 0.84 run-length, RGB 0.96 and
// 0.95, RGBA run-length 0.93, 16-bit writes 0.82 to 0.87 (9 rounds, random
// order, control within 0.96-1.08).
constexpr size_t kBlockBytes = size_t{1} << 20;

uint32_t OutputBits(const RowFeed& feed, const ofsgiu_options& options) {
  if (options.depth == 8 || options.depth == 16) return static_cast<uint32_t>(options.depth);
  return feed.shape.bits_per_sample == 16 ? 16 : 8;
}

const char* NameOf(const RowFeed& feed, const ofsgiu_options& options) {
  return options.name != nullptr ? options.name : feed.shape.name;
}

// A row at the output's depth.
class RowConverter {
 public:
  RowConverter(uint32_t inBits, uint32_t outBits, size_t samples)
      : inBits_(inBits), outBits_(outBits), converted_(samples * (outBits / 8)) {}
  const void* Convert(const void* row, size_t samples) {
    if (inBits_ == 8 && outBits_ == 16) {
      sgi::SamplesTo16(static_cast<const uint8_t*>(row), static_cast<uint32_t>(samples),
                       reinterpret_cast<uint16_t*>(converted_.data()));
      return converted_.data();
    }
    if (inBits_ == 16 && outBits_ == 8) {
      sgi::SamplesTo8(static_cast<const uint16_t*>(row), static_cast<uint32_t>(samples),
                      converted_.data());
      return converted_.data();
    }
    return row;
  }

 private:
  uint32_t inBits_, outBits_;
  std::vector<uint8_t> converted_;
};

// Sequential bytes through a buffer, each piece put straight into it.
class Appender {
 public:
  // `most`: the most bytes one Room asks for.
  Appender(ByteTarget* target, uint64_t start, size_t most)
      : target_(target), next_(start), buffer_(std::max(kBlockBytes, most)) {}
  // Room for `count` (at most `most`) bytes after those held, which are
  // written first where they would not fit; null if that write fails.
  uint8_t* Room(size_t count, Failure* failure) {
    if (used_ + count > buffer_.size() && !Flush(failure)) return nullptr;
    return buffer_.data() + used_;
  }
  // The first `count` bytes of the last Room are held.
  void Took(size_t count) { used_ += count; }
  bool Flush(Failure* failure) {
    if (used_ == 0) return true;
    // Handed over, not copied, where the target takes it (OverlappedTarget):
    // 4096 x 4096 8-bit run-length writes took 0.87 (gray) to 0.94 of the time.
    if (!target_->WriteTaking(next_, &buffer_, used_, failure)) return false;
    next_ += used_;
    used_ = 0;
    return true;
  }
  // Where the next byte goes.
  uint64_t Position() const { return next_ + used_; }

 private:
  ByteTarget* target_;
  uint64_t next_;
  size_t used_ = 0;
  std::vector<uint8_t> buffer_;
};

// Zero bytes after the data, which readers ignore: Blender 3.4 loses a
// verbatim gray or RGB file's last stored row unless 4 - ZSIZE bytes follow
// it, and takes no run-length file shorter than 512 + 32 bytes per channel
// row as SGI at all.
uint64_t SpareBytes(bool rle, uint64_t dataEnd, uint32_t height, uint32_t channels) {
  if (!rle) return channels < 4 ? 4 - channels : 0;
  const uint64_t least = sgi::kHeaderSize + uint64_t{32} * height * channels;
  return dataEnd < least ? least - dataEnd : 0;
}

bool WriteZeros(ByteTarget* target, uint64_t at, uint64_t count, Failure* failure) {
  const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(count, kBlockBytes)));
  while (count > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
    if (!target->WriteAt(at, zeros.data(), piece, failure)) return false;
    at += piece;
    count -= piece;
  }
  return true;
}

bool Stopped(uint32_t y, Failure* failure) {
  return Fail(failure, OFSGIU_ERR_STOPPED,
              "the caller's rows stopped the write at row " + std::to_string(y));
}

// Every channel of a row into its plane, channel c at planes + c * stride.
template <typename T>
void GatherPlanes(const void* row, uint32_t width, uint32_t channels, T* planes, uint32_t stride) {
  if constexpr (sizeof(T) == 1) {
    sgi::GatherChannels(static_cast<const uint8_t*>(row), width, channels, planes, stride);
  } else {
    sgi::GatherChannels16(static_cast<const uint16_t*>(row), width, channels, planes, stride);
  }
}

// `end` gets where the rows' bytes end.
template <typename T>
bool EncodeRle(const RowFeed& feed, RowConverter* converter, ByteTarget* target, uint64_t* end,
               Failure* failure) {
  const uint32_t width = feed.shape.width, height = feed.shape.height;
  const uint32_t channels = feed.shape.channels;
  const uint64_t tableBytes = sgi::RleTableBytes(height, channels);
  std::vector<uint8_t> starts(tableBytes), lengths(tableBytes);
  const size_t samples = size_t{width} * channels;
  std::vector<uint8_t> scratch(samples * (feed.shape.bits_per_sample / 8));
  // A row's channels, gathered in one pass. The encoder may read a little
  // past a row's last sample: 64 bytes of room after each.
  const uint32_t stride = width + 64;
  std::vector<T> planes(size_t{stride} * channels);
  // Rows are encoded straight into the buffer of what is to be written, not
  // copied there: RGB and RGBA run-length writes of 4096 x 4096 took 0.93
  // to 0.97 of the time, gray no gain (15 rounds, control within 0.99-1.02).
  const size_t rowCapacity = static_cast<size_t>(sgi::RleRowCapacity(width, sizeof(T), true));
  Appender out(target, sgi::RleDataOffset(height, channels), rowCapacity);
  for (uint32_t y = 0; y < height; ++y) {
    const void* given = feed.row(feed.user, y, scratch.data());
    if (given == nullptr) return Stopped(y, failure);
    const void* row = converter->Convert(given, samples);
    const uint32_t fileRow = height - 1 - y;
    GatherPlanes<T>(row, width, channels, planes.data(), stride);
    for (uint32_t c = 0; c < channels; ++c) {
      const T* channel = planes.data() + size_t{c} * stride;
      uint8_t* const encoded = out.Room(rowCapacity, failure);
      if (encoded == nullptr) return false;
      uint32_t length;
      if constexpr (sizeof(T) == 1) {
        length = sgi::EncodeRleRow8(channel, width, encoded, true);
      } else {
        length = sgi::EncodeRleRow16(channel, width, encoded, true);
      }
      const uint64_t at = out.Position();
      if (at + length > sgi::kMaxRowOffset) {
        return Fail(failure, OFSGIU_ERR_TOO_LARGE,
                    "run-length data past 4 GiB, beyond what its tables can hold");
      }
      const uint32_t i = sgi::ChannelRowIndex(c, fileRow, height);
      sgi::SetRleTableEntry(starts.data(), i, static_cast<uint32_t>(at));
      sgi::SetRleTableEntry(lengths.data(), i, length);
      out.Took(length);
    }
  }
  *end = out.Position();
  return out.Flush(failure) &&
         target->WriteAt(sgi::RleStartTableOffset(), starts.data(), tableBytes, failure) &&
         target->WriteAt(sgi::RleLengthTableOffset(height, channels), lengths.data(), tableBytes,
                         failure);
}

template <typename T>
bool EncodeVerbatim(const RowFeed& feed, RowConverter* converter, ByteTarget* target,
                    Failure* failure) {
  const uint32_t width = feed.shape.width, height = feed.shape.height;
  const uint32_t channels = feed.shape.channels;
  const size_t samples = size_t{width} * channels;
  const size_t rowBytes = size_t{width} * sizeof(T);  // of one channel row in the file
  std::vector<uint8_t> scratch(samples * (feed.shape.bits_per_sample / 8));
  // Rows from the top fill each plane's block from its end, since the file
  // stores rows from the bottom: a block of k rows is k channel rows side
  // by side in each plane, written at once.
  const uint64_t perRow = uint64_t{rowBytes} * channels;
  const uint32_t blockRows =
      static_cast<uint32_t>(std::clamp<uint64_t>(kBlockBytes / perRow, 1, height));
  std::vector<T> block(size_t{blockRows} * width * channels);
  auto* bytes = reinterpret_cast<uint8_t*>(block.data());
  for (uint32_t y0 = 0; y0 < height; y0 += blockRows) {
    const uint32_t k = std::min(blockRows, height - y0);
    for (uint32_t j = 0; j < k; ++j) {
      const uint32_t y = y0 + j;
      const void* given = feed.row(feed.user, y, scratch.data());
      if (given == nullptr) return Stopped(y, failure);
      const void* row = converter->Convert(given, samples);
      // Each channel's plane in the block holds k rows: a stride of k rows.
      // 16-bit samples go in as the file holds them, big-endian: 0.88 to
      // 0.90 of the time of 16-bit PGM and PAM to SGI with the block swapped
      // in a pass of its own.
      T* const planes = block.data() + size_t{k - 1 - j} * width;
      if constexpr (sizeof(T) == 1) {
        sgi::GatherChannels(static_cast<const uint8_t*>(row), width, channels, planes, k * width);
      } else {
        sgi::GatherChannelsBe16(static_cast<const uint16_t*>(row), width, channels,
                                reinterpret_cast<uint8_t*>(planes), k * width);
      }
    }
    const uint32_t lowest = height - y0 - k;  // the block's first file row
    for (uint32_t c = 0; c < channels; ++c) {
      if (!target->WriteAt(sgi::VerbatimRowOffset(c, lowest, width, height, sizeof(T)),
                           bytes + size_t{c} * k * rowBytes, size_t{k} * rowBytes, failure)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool CheckWriteOf(const RowFeed& feed, const ofsgiu_options& options, Failure* failure) {
  const ofsgiu_image& shape = feed.shape;
  if (shape.bits_per_sample != 0 && shape.bits_per_sample != 8 && shape.bits_per_sample != 16) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT,
                "bits per sample " + std::to_string(shape.bits_per_sample) + " is not 8 or 16");
  }
  if (options.depth != OFSGIU_DEPTH_FILE && options.depth != 8 && options.depth != 16) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT,
                "depth " + std::to_string(options.depth) + " is not 0 (the image's), 8 or 16");
  }
  if (options.storage != OFSGIU_STORAGE_VERBATIM && options.storage != OFSGIU_STORAGE_RLE) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "unknown storage " + std::to_string(options.storage));
  }
  if ((options.flags & ~OFSGIU_WRITE_IN_PLACE) != 0) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT,
                "unknown write flags " + std::to_string(options.flags));
  }
  if (shape.channels == 0) return Fail(failure, OFSGIU_ERR_ARGUMENT, "image has no channels");
  if (shape.width == 0 || shape.height == 0) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "image has no pixels");
  }
  if (shape.width > sgi::kMaxDimension || shape.height > sgi::kMaxDimension ||
      shape.channels > sgi::kMaxDimension) {
    return Fail(failure, OFSGIU_ERR_TOO_LARGE,
                "an SGI file holds at most 65535 x 65535 pixels of 65535 channels; the image is " +
                    std::to_string(shape.width) + " x " + std::to_string(shape.height) + " x " +
                    std::to_string(shape.channels));
  }
  const char* name = NameOf(feed, options);
  if (name != nullptr && std::strlen(name) > sgi::kMaxNameLength) {
    return Fail(failure, OFSGIU_ERR_ARGUMENT, "image name longer than 79 bytes");
  }
  return true;
}

bool Encode(const RowFeed& feed, const ofsgiu_options& options, ByteTarget* target,
            Failure* failure) {
  RowFeed in = feed;
  if (in.shape.bits_per_sample == 0) in.shape.bits_per_sample = 8;
  const uint32_t bits = OutputBits(in, options);
  const uint32_t bpc = bits / 8;
  const bool rle = options.storage == OFSGIU_STORAGE_RLE;
  const ofsgiu_image& s = in.shape;
  // A verbatim file's data ends here; a run-length one's where its rows do.
  uint64_t end = sgi::kHeaderSize + uint64_t{bpc} * s.width * s.height * s.channels;
  if (!rle && !target->Reserve(end + SpareBytes(false, end, s.height, s.channels), failure)) {
    return false;
  }
  RowConverter converter(in.shape.bits_per_sample, bits, size_t{s.width} * s.channels);
  bool ok;
  if (bits == 8) {
    ok = rle ? EncodeRle<uint8_t>(in, &converter, target, &end, failure)
             : EncodeVerbatim<uint8_t>(in, &converter, target, failure);
  } else {
    ok = rle ? EncodeRle<uint16_t>(in, &converter, target, &end, failure)
             : EncodeVerbatim<uint16_t>(in, &converter, target, failure);
  }
  if (!ok) return false;
  const char* name = NameOf(in, options);
  const sgi::ImageFacts facts{s.width, s.height, s.channels, bpc,
                              rle ? sgi::kStorageRle : sgi::kStorageVerbatim,
                              name != nullptr && name[0] != '\0' ? name : nullptr, 0,
                              // The whole range of the depth, as other writers say: readers
                              // that take PIXMIN and PIXMAX for the samples' range (netpbm)
                              // then read the samples as they are.
                              bpc == 2 ? 65535u : 255u};
  uint8_t header[sgi::kHeaderSize];
  sgi::WriteHeader(facts, header);
  if (!target->WriteAt(0, header, sizeof header, failure)) return false;
  const uint64_t spare = SpareBytes(rle, end, s.height, s.channels);
  return WriteZeros(target, end, spare, failure) && target->Finish(end + spare, failure);
}

// ---- Targets ----------------------------------------------------------------

bool DescriptorTarget::WriteAt(uint64_t offset, const void* data, size_t count, Failure* failure) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < count) {
    const int64_t put = WriteAtOffset(fd_, offset + done, bytes + done, count - done);
    if (put <= 0) {
      const int error = put < 0 ? errno : ENOSPC;
      return Fail(failure, OFSGIU_ERR_WRITE, WithReason("write failed", error), error);
    }
    done += static_cast<size_t>(put);
  }
  end_ = std::max(end_, offset + count);
  return true;
}

bool DescriptorTarget::Reserve(uint64_t /*size*/, Failure* /*failure*/) { return true; }

bool DescriptorTarget::Finish(uint64_t size, Failure* failure) {
  // Cut to what was written: an old, longer file leaves nothing behind.
  if (!TruncateDescriptorTo(fd_, size != 0 ? size : end_)) {
    const int error = errno;
    return Fail(failure, OFSGIU_ERR_WRITE, WithReason("write failed", error), error);
  }
  return true;
}

struct OverlappedTarget::State {
  struct Block {
    uint64_t offset;
    std::vector<uint8_t> bytes;
    size_t count;  // of `bytes` to write
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Block> waiting;
  // Buffers of blocks written, taken again for the next ones: fresh ones
  // would each fault in their pages anew. 16-bit writes of 4096 x 4096
  // images take 0.58 to 0.69 of the time they took with fresh buffers, and
  // named 8-bit RGBA ones 0.63.
  std::vector<std::vector<uint8_t>> spare;
  bool writing = false;  // a block is being written
  bool closing = false;
  Failure failure;  // the first write that failed
  std::thread thread;
};

namespace {
constexpr size_t kWaitingBlocks = 3;
}  // namespace

OverlappedTarget::OverlappedTarget(ByteTarget* inner) : inner_(inner), state_(new State) {
  State* s = state_;
  s->thread = std::thread([s, inner] {
    std::unique_lock<std::mutex> held(s->lock);
    for (;;) {
      s->changed.wait(held, [s] { return s->closing || !s->waiting.empty(); });
      if (s->waiting.empty()) return;  // closing, and nothing left
      State::Block block = std::move(s->waiting.front());
      s->waiting.pop_front();
      s->writing = true;
      const bool ok = s->failure.code == OFSGIU_OK;
      held.unlock();
      Failure failure;
      const bool written =
          !ok || inner->WriteAt(block.offset, block.bytes.data(), block.count, &failure);
      held.lock();
      if (!written && s->failure.code == OFSGIU_OK) s->failure = failure;
      s->spare.push_back(std::move(block.bytes));
      s->writing = false;
      s->changed.notify_all();
    }
  });
}

OverlappedTarget::~OverlappedTarget() {
  {
    const std::lock_guard<std::mutex> held(state_->lock);
    state_->closing = true;
  }
  state_->changed.notify_all();
  state_->thread.join();
  delete state_;
}

bool OverlappedTarget::AwaitRoom(std::unique_lock<std::mutex>* held, Failure* failure) {
  state_->changed.wait(*held, [this] {
    return state_->waiting.size() < kWaitingBlocks || state_->failure.code != OFSGIU_OK;
  });
  if (state_->failure.code == OFSGIU_OK) return true;
  *failure = state_->failure;
  return false;
}

bool OverlappedTarget::WriteAt(uint64_t offset, const void* data, size_t count, Failure* failure) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::unique_lock<std::mutex> held(state_->lock);
  if (!AwaitRoom(&held, failure)) return false;
  State::Block block{offset, {}, count};
  if (!state_->spare.empty()) {
    block.bytes = std::move(state_->spare.back());
    state_->spare.pop_back();
  }
  held.unlock();
  block.bytes.assign(bytes, bytes + count);
  held.lock();
  state_->waiting.push_back(std::move(block));
  state_->changed.notify_all();
  return true;
}

bool OverlappedTarget::WriteTaking(uint64_t offset, std::vector<uint8_t>* bytes, size_t count,
                                   Failure* failure) {
  const size_t size = bytes->size();
  std::unique_lock<std::mutex> held(state_->lock);
  if (!AwaitRoom(&held, failure)) return false;
  std::vector<uint8_t> other;
  if (!state_->spare.empty()) {
    other = std::move(state_->spare.back());
    state_->spare.pop_back();
  }
  state_->waiting.push_back(State::Block{offset, std::move(*bytes), count});
  state_->changed.notify_all();
  held.unlock();
  if (other.size() < size) other.resize(size);
  *bytes = std::move(other);
  return true;
}

bool OverlappedTarget::Drain(Failure* failure) {
  std::unique_lock<std::mutex> held(state_->lock);
  state_->changed.wait(held, [this] { return state_->waiting.empty() && !state_->writing; });
  if (state_->failure.code != OFSGIU_OK) {
    *failure = state_->failure;
    return false;
  }
  return true;
}

bool OverlappedTarget::Reserve(uint64_t size, Failure* failure) {
  return inner_->Reserve(size, failure);
}

bool OverlappedTarget::Finish(uint64_t size, Failure* failure) {
  return Drain(failure) && inner_->Finish(size, failure);
}

MemoryTarget::~MemoryTarget() { std::free(bytes_); }

bool MemoryTarget::Grow(uint64_t size, Failure* failure) {
  if (size <= capacity_) return true;
  if (size > SIZE_MAX) return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
  uint64_t capacity = std::max<uint64_t>(capacity_ * 2, 1 << 16);
  capacity = std::max(capacity, size);
  if (capacity > SIZE_MAX) capacity = size;
  void* grown = std::realloc(bytes_, static_cast<size_t>(capacity));
  if (grown == nullptr) return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
  bytes_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
  return true;
}

bool MemoryTarget::WriteAt(uint64_t offset, const void* data, size_t count, Failure* failure) {
  if (!Grow(offset + count, failure)) return false;
  // Bytes skipped over (a table written after the rows) are zero until then.
  if (offset > size_) std::memset(bytes_ + size_, 0, static_cast<size_t>(offset - size_));
  std::memcpy(bytes_ + offset, data, count);
  size_ = std::max(size_, offset + count);
  return true;
}

bool MemoryTarget::Reserve(uint64_t size, Failure* failure) { return Grow(size, failure); }

bool MemoryTarget::Finish(uint64_t size, Failure* /*failure*/) {
  if (size != 0) size_ = size;
  return true;
}

void MemoryTarget::Give(void** data, size_t* size) {
  *data = bytes_;
  *size = static_cast<size_t>(size_);
  bytes_ = nullptr;
  capacity_ = size_ = 0;
}

}  // namespace ofsgiu
