#include "png_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "image.h"
#include "thread_pool.h"

namespace sgitool {

namespace {

// What deflate may refer back to, and so what primes each stripe.
constexpr uint64_t kWindow = 32768;
// What zlib takes Z_DEFAULT_COMPRESSION for.
constexpr int kZlibDefaultLevel = 6;
// A palette image at the default level: its indices are few bytes (a
// quarter of RGBA's), so a longer search, a larger hash and fewer sync
// flushes cost little. The poster of bench/compare_png.sh: 6.868 MB against
// 6.911 at zlib's default, SGI to PNG 0.31 s against 0.24 s.
constexpr int kPaletteDefaultLevel = 7;
constexpr int kPaletteMemLevel = 9;
constexpr int kMemLevel = 8;  // zlib's default
constexpr uint64_t kMinStripe = 128 << 10;
constexpr uint64_t kMaxStripe = 1 << 20;
// Stripes that may wait in the pool's queue beyond its idle workers, so that
// a worker that finishes one finds the next while this thread reads rows.
constexpr size_t kBacklog = 2;
// zlib counts its input in 32 bits.
constexpr uint64_t kLargestStripe = uint64_t{1} << 30;

void PutBig32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// A chunk of `size` data bytes at `chunk` + 8, its length, type and CRC
// filled in around them.
void SealChunk(uint8_t* chunk, const char* type, size_t size) {
  PutBig32(chunk, static_cast<uint32_t>(size));
  memcpy(chunk + 4, type, 4);
  const uint32_t crc = static_cast<uint32_t>(crc32_z(0, chunk + 4, size + 4));
  PutBig32(chunk + 8 + size, crc);
}

std::vector<uint8_t> MakeChunk(const char* type, const uint8_t* data, size_t size) {
  std::vector<uint8_t> chunk(size + 12);
  if (size != 0) memcpy(chunk.data() + 8, data, size);
  SealChunk(chunk.data(), type, size);
  return chunk;
}

inline unsigned Cost(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t Paeth(int a, int b, int c) {
  const int p = b - c;
  const int q = a - c;
  const int pa = p < 0 ? -p : p;
  const int pb = q < 0 ? -q : q;
  const int pc = (p + q) < 0 ? -(p + q) : p + q;
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

template <int kType>
inline int Predict(int a, int b, int c) {
  if constexpr (kType == 1) return a;
  if constexpr (kType == 2) return b;
  if constexpr (kType == 3) return (a + b) >> 1;
  if constexpr (kType == 4) return Paeth(a, b, c);
  return 0;
}

// One filter type into out[1..], its cost returned; stops early once worse
// than `best`, whose caller then drops it. Summed in blocks, whose loops the
// compiler can vectorise, the early stop tested between them.
template <int kType>
uint64_t TryFilter(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out,
                   uint64_t best) {
  out[0] = static_cast<uint8_t>(kType);
  uint8_t* d = out + 1;
  uint64_t sum = 0;
  const size_t head = std::min(bpp, n);
  for (size_t i = 0; i < head; ++i) {
    d[i] = static_cast<uint8_t>(row[i] - Predict<kType>(0, above[i], 0));
    sum += Cost(d[i]);
  }
  for (size_t i = head; i < n;) {
    const size_t stop = std::min(n, i + 512);
    unsigned block = 0;
    for (; i < stop; ++i) {
      const uint8_t v =
          static_cast<uint8_t>(row[i] - Predict<kType>(row[i - bpp], above[i], above[i - bpp]));
      d[i] = v;
      block += Cost(v);
    }
    sum += block;
    if (sum > best) return sum;
  }
  return sum;
}

}  // namespace

void FilterPngRow(const uint8_t* row, const uint8_t* above, size_t rowBytes, size_t pixelBytes,
                  uint8_t* out, uint8_t* scratch) {
  static const uint8_t kZeros[4096] = {};
  std::vector<uint8_t> zeros;
  if (above == nullptr) {
    if (rowBytes <= sizeof kZeros) {
      above = kZeros;
    } else {
      zeros.assign(rowBytes, 0);
      above = zeros.data();
    }
  }
  // None first: its cost, then each other filter kept only where cheaper.
  uint64_t best = 0;
  for (size_t i = 0; i < rowBytes; ++i) best += Cost(row[i]);
  uint8_t* chosen = nullptr;  // null: none
  uint8_t* trial = scratch;
  uint8_t* spare = scratch + rowBytes + 1;
  const auto consider = [&](uint64_t cost) {
    if (cost < best) {
      best = cost;
      chosen = trial;
      std::swap(trial, spare);
    }
  };
  consider(TryFilter<1>(row, above, rowBytes, pixelBytes, trial, best));
  consider(TryFilter<2>(row, above, rowBytes, pixelBytes, trial, best));
  consider(TryFilter<3>(row, above, rowBytes, pixelBytes, trial, best));
  consider(TryFilter<4>(row, above, rowBytes, pixelBytes, trial, best));
  if (chosen == nullptr) {
    out[0] = 0;
    memcpy(out + 1, row, rowBytes);
  } else {
    memcpy(out, chosen, rowBytes + 1);
  }
}

void FilterPngRowAs(int type, const uint8_t* row, const uint8_t* above, size_t rowBytes,
                    size_t pixelBytes, uint8_t* out, uint8_t* scratch) {
  if (type < 0) {
    FilterPngRow(row, above, rowBytes, pixelBytes, out, scratch);
    return;
  }
  if (type == 0) {
    out[0] = 0;
    memcpy(out + 1, row, rowBytes);
    return;
  }
  std::vector<uint8_t> zeros;
  if (above == nullptr) {
    zeros.assign(rowBytes, 0);
    above = zeros.data();
  }
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  if (type == 1) TryFilter<1>(row, above, rowBytes, pixelBytes, out, kAll);
  if (type == 2) TryFilter<2>(row, above, rowBytes, pixelBytes, out, kAll);
  if (type == 3) TryFilter<3>(row, above, rowBytes, pixelBytes, out, kAll);
  if (type == 4) TryFilter<4>(row, above, rowBytes, pixelBytes, out, kAll);
}

// One stripe of the filtered bytes, [start, end), and what it became.
struct PngEncoder::Stripe {
  size_t number = 0;
  bool last = false;
  uint64_t dictionaryStart = 0, start = 0, end = 0;
  // Unfiltered rows from rowsFirst on: from the row above the one that holds
  // dictionaryStart, where there is one, to the one that holds end - 1.
  std::vector<uint8_t> rows;
  uint64_t rowsFirst = 0;
  // Made by the task: the stripe's IDAT chunk and the checksum of its bytes.
  std::vector<uint8_t> chunk;
  uint32_t adler = 1;
  std::string error;
  ThreadPool::TaskPtr task;
};

namespace {

// What a stripe's task needs of the image.
struct Shape {
  uint64_t stride;
  size_t rowBytes;
  size_t pixelBytes;
  int level;
  int memLevel;
  int filter;
};

// Feeds `size` bytes to the compressor, growing the chunk as it fills.
// `used` counts the chunk's bytes so far; four are kept free for the CRC.
bool Deflate(z_stream* z, const uint8_t* data, size_t size, int flush, std::vector<uint8_t>* chunk,
             size_t* used) {
  z->next_in = const_cast<Bytef*>(data);
  z->avail_in = static_cast<uInt>(size);
  for (;;) {
    if (chunk->size() - *used < 64 + 4) chunk->resize(chunk->size() + chunk->size() / 2 + 4096);
    z->next_out = chunk->data() + *used;
    z->avail_out = static_cast<uInt>(chunk->size() - 4 - *used);
    const int status = deflate(z, flush);
    *used = chunk->size() - 4 - z->avail_out;
    if (status == Z_STREAM_END) return true;
    if (status != Z_OK && status != Z_BUF_ERROR) return false;
    // All taken, and for a flush all written: output space was left.
    if (z->avail_in == 0 && (flush == Z_NO_FLUSH || z->avail_out != 0) && flush != Z_FINISH) {
      return true;
    }
  }
}

// Filters and compresses one stripe into an IDAT chunk, a row at a time, so
// that it holds its unfiltered rows, its output and two rows more. Runs on
// any thread.
void CompressStripe(const Shape& shape, bool fail, bool first, uint64_t rowsFirst,
                    uint64_t dictionaryStart, uint64_t start, uint64_t end, bool last,
                    const std::vector<uint8_t>& rows, std::vector<uint8_t>* chunk, uint32_t* adler,
                    std::string* error) {
  const uint64_t stride = shape.stride;
  const size_t rowBytes = shape.rowBytes;
  const uint64_t firstRow = dictionaryStart / stride;
  const uint64_t lastRow = (end - 1) / stride;
  std::vector<uint8_t> filtered(stride);
  std::vector<uint8_t> scratch(2 * stride);
  // Filtered row `y` into `filtered`.
  const auto filter = [&](uint64_t y) {
    const uint8_t* row = rows.data() + (y - rowsFirst) * rowBytes;
    FilterPngRowAs(shape.filter, row, y > 0 ? row - rowBytes : nullptr, rowBytes, shape.pixelBytes,
                   filtered.data(), scratch.data());
  };

  z_stream z{};
  // Raw deflate: the zlib header and checksum are the whole stream's, and
  // are written around the stripes.
  // Filtered rows are mostly small values, which Z_FILTERED suits; rows
  // unfiltered (a palette's indices, mostly) are long repeats, which the
  // default strategy finds better.
  const int strategy = shape.filter == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
  if (fail || deflateInit2(&z, shape.level, Z_DEFLATED, -15, shape.memLevel, strategy) != Z_OK) {
    *error = "out of memory for the compressor";
    return;
  }
  struct Ender {
    z_stream* z;
    ~Ender() { deflateEnd(z); }
  } ender{&z};

  uint64_t y = firstRow;
  if (start > dictionaryStart) {
    std::vector<uint8_t> dictionary;
    dictionary.reserve(static_cast<size_t>(start - dictionaryStart));
    for (; y * stride < start; ++y) {
      filter(y);
      const uint64_t from = std::max(dictionaryStart, y * stride);
      const uint64_t to = std::min(start, (y + 1) * stride);
      dictionary.insert(dictionary.end(),
                        filtered.begin() + static_cast<ptrdiff_t>(from - y * stride),
                        filtered.begin() + static_cast<ptrdiff_t>(to - y * stride));
    }
    if (deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK) {
      *error = "compression failed";
      return;
    }
    // The row holding `start` is filtered again below, unless start begins it.
    if (y * stride > start) --y;
  }

  // Room for the stripe's output at about a half; it grows if need be.
  chunk->resize(static_cast<size_t>(std::min<uint64_t>(end - start, 1 << 20) / 2 + 4096));
  size_t used = 8;
  if (first) {
    // Window 32 KiB; the level's hint as zlib writes it.
    const int level = shape.level;
    const unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned cmf = (0x78u << 8) | (flags << 6);
    cmf += 31 - cmf % 31;
    (*chunk)[used++] = static_cast<uint8_t>(cmf >> 8);
    (*chunk)[used++] = static_cast<uint8_t>(cmf);
  }
  uint32_t sum = static_cast<uint32_t>(adler32_z(0, nullptr, 0));
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (; y <= lastRow; ++y) {
    filter(y);
    const uint64_t from = std::max(start, y * stride);
    const uint64_t to = std::min(end, (y + 1) * stride);
    const uint8_t* piece = filtered.data() + (from - y * stride);
    const size_t size = static_cast<size_t>(to - from);
    sum = static_cast<uint32_t>(adler32_z(sum, piece, size));
    if (!Deflate(&z, piece, size, y == lastRow ? flush : Z_NO_FLUSH, chunk, &used)) {
      *error = "compression failed";
      return;
    }
  }
  *adler = sum;
  chunk->resize(used + 4);
  SealChunk(chunk->data(), "IDAT", used - 8);
}

}  // namespace

PngEncoder::PngEncoder(ThreadPool* pool, PngByteSink sink) : pool_(pool), sink_(std::move(sink)) {}

PngEncoder::~PngEncoder() {
  params_.cancelled = true;
  Drain();
}

bool PngEncoder::Emit(const uint8_t* data, size_t size) {
  if (!error_.empty()) return false;
  if (sink_(data, size, &error_)) return true;
  if (error_.empty()) error_ = "write failed";
  return false;
}

bool PngEncoder::Failed(std::string* error) {
  if (error_.empty()) return false;
  *error = error_;
  return true;
}

bool PngEncoder::Start(uint32_t width, uint32_t height, uint32_t channels,
                       const PngDeflateOptions& options, std::string* error) {
  if (channels < 1 || channels > 4) {
    *error = "unsupported channel count";
    return false;
  }
  // PNG counts in 31 bits and holds no empty image.
  constexpr uint32_t kLargest = 0x7FFFFFFF;
  if (width == 0 || height == 0 || width > kLargest || height > kLargest) {
    *error = "a PNG holds 1 to 2147483647 rows and columns";
    return false;
  }
  if (options.level < -1 || options.level > 9) {
    *error = "compression level out of range";
    return false;
  }
  static const uint8_t kColorTypes[] = {0, 4, 2, 6};
  const int colorType = options.colorType < 0 ? kColorTypes[channels - 1] : options.colorType;
  const uint32_t bits = options.bits;
  const bool low = bits == 1 || bits == 2 || bits == 4;
  const bool depthOk = colorType == 3   ? (low || bits == 8)
                       : colorType == 0 ? (low || bits == 8 || bits == 16)
                                        : (bits == 8 || bits == 16);
  static const uint32_t kChannelsOf[] = {1, 0, 3, 1, 2, 0, 4};
  if (colorType > 6 || kChannelsOf[colorType] != channels || !depthOk) {
    *error = "unsupported bit depth";
    return false;
  }
  const size_t entries = options.palette.size() / 3;
  if (colorType == 3 ? (entries == 0 || entries > (size_t{1} << bits) ||
                        options.palette.size() % 3 != 0 || options.transparency.size() > entries)
                     : (!options.palette.empty() || !options.transparency.empty())) {
    *error = "a palette of 1 to 2^depth colours, for a palette image only";
    return false;
  }
  if (pool_ == nullptr) {
    ownPool_ = std::make_unique<ThreadPool>(1);
    pool_ = ownPool_.get();
  }
  // Packed below 8 bits; the filters step back a whole byte there.
  params_.rowBytes = static_cast<size_t>((uint64_t{width} * channels * bits + 7) / 8);
  params_.pixelBytes = std::max<size_t>(1, size_t{channels} * bits / 8);
  params_.swap = bits == 16;
  const bool palette = colorType == 3 && !options.whole;
  params_.level = options.level != -1 ? options.level
                  : palette           ? kPaletteDefaultLevel
                                      : kZlibDefaultLevel;
  params_.memLevel = palette && options.level == -1 ? kPaletteMemLevel : kMemLevel;
  params_.filter = options.filter;
  params_.whole = options.whole;
  params_.failStripe = options.failStripe;
  height_ = height;
  stride_ = uint64_t{params_.rowBytes} + 1;
  total_ = stride_ * height;
  const uint64_t threads = pool_->Threads();
  stripeBytes_ = options.stripeBytes != 0 ? options.stripeBytes
                 : palette                ? kMaxStripe
                           : std::clamp<uint64_t>(total_ / (16 * threads), kMinStripe, kMaxStripe);
  stripeBytes_ = std::min(stripeBytes_, kLargestStripe);
  inFlightMax_ = options.stripesInFlight != 0 ? options.stripesInFlight
                                              : static_cast<size_t>(threads + kBacklog + 2);
  started_ = true;

  uint8_t header[8 + 25] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t* ihdr = header + 8;
  PutBig32(ihdr + 8, width);
  PutBig32(ihdr + 12, height);
  ihdr[16] = static_cast<uint8_t>(bits);
  ihdr[17] = static_cast<uint8_t>(colorType);
  ihdr[18] = 0;  // deflate
  ihdr[19] = 0;  // the five filters
  ihdr[20] = 0;  // not interlaced
  SealChunk(ihdr, "IHDR", 13);
  if (!Emit(header, sizeof header)) return !Failed(error);
  try {
    if (!options.palette.empty()) {
      const auto plte = MakeChunk("PLTE", options.palette.data(), options.palette.size());
      if (!Emit(plte.data(), plte.size())) return !Failed(error);
    }
    if (!options.transparency.empty()) {
      const auto trns = MakeChunk("tRNS", options.transparency.data(), options.transparency.size());
      Emit(trns.data(), trns.size());
    }
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
  }
  return !Failed(error);
}

bool PngEncoder::PutWhole(const uint8_t* row) {
  const size_t rowBytes = params_.rowBytes;
  row_.assign(row, row + rowBytes);
  if (params_.swap) SwapToBig16(row_.data(), row_.data(), rowBytes / 2);
  scratch_.resize(2 * (rowBytes + 1));
  const size_t at = filtered_.size();
  filtered_.resize(at + rowBytes + 1);
  FilterPngRowAs(params_.filter, row_.data(), received_ > 0 ? above_.data() : nullptr, rowBytes,
                 params_.pixelBytes, filtered_.data() + at, scratch_.data());
  std::swap(row_, above_);
  ++received_;
  return true;
}

bool PngEncoder::FinishWhole() {
  if (params_.failStripe && params_.failStripe(0)) {
    error_ = "out of memory for the compressor";
    return false;
  }
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(params_.level), libdeflate_free_compressor);
  if (compressor == nullptr) {
    error_ = "out of memory for the compressor";
    return false;
  }
  std::vector<uint8_t> stream(libdeflate_zlib_compress_bound(compressor.get(), filtered_.size()));
  const size_t size = libdeflate_zlib_compress(compressor.get(), filtered_.data(), filtered_.size(),
                                               stream.data(), stream.size());
  if (size == 0) {
    error_ = "compression failed";
    return false;
  }
  filtered_ = std::vector<uint8_t>();
  // In chunks of 1 MiB, as a reader may want to take them.
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> chunk;
  for (size_t at = 0; at < size && error_.empty(); at += kChunk) {
    const size_t piece = std::min(kChunk, size - at);
    chunk.resize(piece + 12);
    memcpy(chunk.data() + 8, stream.data() + at, piece);
    SealChunk(chunk.data(), "IDAT", piece);
    Emit(chunk.data(), chunk.size());
  }
  return error_.empty();
}

bool PngEncoder::Put(const uint8_t* row, std::string* error) {
  if (Failed(error)) return false;
  if (received_ == height_) {
    *error = error_ = "more rows than the image holds";
    return false;
  }
  if (params_.whole) {
    try {
      PutWhole(row);
    } catch (const std::bad_alloc&) {
      error_ = "out of memory";
    }
    return !Failed(error);
  }
  try {
    rows_.insert(rows_.end(), row, row + params_.rowBytes);
    if (params_.swap) {
      // PNG's samples are big-endian.
      uint8_t* at = rows_.data() + rows_.size() - params_.rowBytes;
      SwapToBig16(at, at, params_.rowBytes / 2);
    }
    ++received_;
    while (nextStart_ < total_ &&
           received_ * stride_ >= std::min(nextStart_ + stripeBytes_, total_)) {
      Cut();
      // Stripes done are written as they come, so that few are held.
      const auto done = [this](const Stripe& s) {
        return s.task == nullptr || pool_->Done(s.task);
      };
      while (error_.empty() && !inFlight_.empty() && done(*inFlight_.front())) {
        WriteOldest();
      }
      // At the limit, waits for the oldest stripe (compressing it here if no
      // worker has taken it), rather than taking a newer one: this thread
      // compressing keeps it from cutting stripes while the workers run dry.
      // Gray 8192 x 8192 to PNG takes 0.86 of the time it took when this
      // thread compressed the newest waiting stripe.
      while (error_.empty() && inFlight_.size() >= inFlightMax_) WriteOldest();
    }
  } catch (const std::bad_alloc&) {
    if (error_.empty()) error_ = "out of memory";
  }
  if (!error_.empty()) {
    params_.cancelled = true;
    Drain();
  }
  return !Failed(error);
}

void PngEncoder::Cut() {
  auto stripe = std::make_shared<Stripe>();
  stripe->number = stripes_++;
  stripe->start = nextStart_;
  stripe->end = std::min(nextStart_ + stripeBytes_, total_);
  stripe->last = stripe->end == total_;
  stripe->dictionaryStart = stripe->start > kWindow ? stripe->start - kWindow : 0;
  nextStart_ = stripe->end;
  // The stripe takes the rows held; those the next one reads again (its
  // priming rows and the row above them) are copied back.
  stripe->rowsFirst = rowsFirst_;
  if (stripe->last) {
    stripe->rows = std::move(rows_);
    rows_ = std::vector<uint8_t>();
  } else {
    const uint64_t nextFirst = (nextStart_ > kWindow ? nextStart_ - kWindow : 0) / stride_;
    const uint64_t keep = nextFirst > 0 ? nextFirst - 1 : 0;
    const auto from =
        rows_.begin() + static_cast<ptrdiff_t>((keep - rowsFirst_) * params_.rowBytes);
    std::vector<uint8_t> kept;
    kept.reserve(static_cast<size_t>(stripeBytes_ + kWindow + 2 * stride_));
    kept.assign(from, rows_.end());
    stripe->rows = std::move(rows_);
    rows_ = std::move(kept);
    rowsFirst_ = keep;
  }

  Stripe* s = stripe.get();
  const bool fail = params_.failStripe && params_.failStripe(s->number);
  Params* params = &params_;
  const Shape shape{stride_,       params_.rowBytes, params_.pixelBytes,
                    params_.level, params_.memLevel, params_.filter};
  auto work = [s, params, shape, fail] {
    if (params->cancelled) {
      s->error = "cancelled";
      return;
    }
    try {
      CompressStripe(shape, fail, s->number == 0, s->rowsFirst, s->dictionaryStart, s->start,
                     s->end, s->last, s->rows, &s->chunk, &s->adler, &s->error);
    } catch (const std::bad_alloc&) {
      s->error = "out of memory";
    }
    s->rows = std::vector<uint8_t>();
  };
  inFlight_.push_back(stripe);
  // Where every worker is busy (a batch's other files), the stripe is
  // compressed here and now, so that stripes do not pile up unread.
  if (pool_->Threads() == 1 || !pool_->HasRoom(kBacklog)) {
    work();
    return;  // task stays null: done
  }
  stripe->task = pool_->Submit(std::move(work));
}

void PngEncoder::WriteOldest() {
  std::shared_ptr<Stripe> stripe = std::move(inFlight_.front());
  inFlight_.pop_front();
  if (stripe->task != nullptr) pool_->Wait(stripe->task);
  if (!error_.empty()) return;
  if (!stripe->error.empty()) {
    error_ = stripe->error;
    return;
  }
  const uint64_t size = stripe->end - stripe->start;
  adler_ = stripe->number == 0 ? stripe->adler
                               : static_cast<uint32_t>(adler32_combine64(
                                     adler_, stripe->adler, static_cast<z_off64_t>(size)));
  Emit(stripe->chunk.data(), stripe->chunk.size());
}

void PngEncoder::Drain() {
  while (!inFlight_.empty()) {
    std::shared_ptr<Stripe> stripe = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (stripe->task != nullptr) {
      try {
        pool_->Wait(stripe->task);
      } catch (...) {
        // Its failure is already another's; the stripe is dropped.
      }
    }
  }
}

bool PngEncoder::Finish(std::string* error) {
  if (Failed(error)) return false;
  if (!started_ || received_ != height_) {
    *error = error_ = "fewer rows than the image holds";
    params_.cancelled = true;
    Drain();
    return false;
  }
  if (params_.whole) {
    try {
      if (!FinishWhole()) return !Failed(error);
      const std::vector<uint8_t> iend = MakeChunk("IEND", nullptr, 0);
      Emit(iend.data(), iend.size());
    } catch (const std::bad_alloc&) {
      error_ = "out of memory";
    }
    return !Failed(error);
  }
  while (error_.empty() && !inFlight_.empty()) WriteOldest();
  if (!error_.empty()) {
    params_.cancelled = true;
    Drain();
    return !Failed(error);
  }
  uint8_t trailer[4];
  PutBig32(trailer, adler_);
  try {
    const std::vector<uint8_t> idat = MakeChunk("IDAT", trailer, sizeof trailer);
    const std::vector<uint8_t> iend = MakeChunk("IEND", nullptr, 0);
    Emit(idat.data(), idat.size()) && Emit(iend.data(), iend.size());
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
  }
  return !Failed(error);
}

}  // namespace sgitool
