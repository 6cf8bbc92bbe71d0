// Throughput of the SGI codec in bytes of delivered pixels per second: the
// row codec on its own, whole loads and saves through the real kernel from
// files in the page cache, and a memcpy of the same size as the yardstick.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "filter.h"
#include "kernel.h"
#include "kernel_write_scope.h"
#include "sgi.h"

namespace {

constexpr int32_t kRowSamples = 4096;

uint32_t Next(uint32_t& state) {  // xorshift32: fixed content from run to run
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// A photograph: a smooth gradient with sensor noise of -3..3 on every
// sample. Run-length storage finds about 19 samples a packet and about one
// byte a sample, as in the photographs of the conformance corpus (hopper.sgi:
// 14 samples a packet, 0.99 bytes a sample).
uint8_t PhotoSample(uint32_t x, uint32_t y, uint32_t c, uint32_t& rng) {
  const uint32_t t = (((3 * x + 2 * y) >> 4) + 40 * c) & 0x1FF;
  const int32_t base = static_cast<int32_t>(t < 256 ? t : 511 - t);
  const uint32_t r = Next(rng);
  const int32_t v = base + static_cast<int32_t>((r & 3) + ((r >> 2) & 3)) - 3;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// A posterised picture: flat patches of 8 samples with sparse noise, about 3
// samples a packet; the hardest texture for a packet walk.
uint8_t PosterSample(uint32_t x, uint32_t y, uint32_t c, uint32_t& rng) {
  const int32_t base = static_cast<int32_t>(((x >> 3) + (y >> 2) + 40 * c) & 0xFF);
  const uint32_t r = Next(rng);
  const int32_t noise = (r & 3) == 0 ? static_cast<int32_t>((r >> 2) % 5) - 2 : 0;
  const int32_t v = base + noise;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

enum class Kind { kPhoto, kPoster, kRuns, kFlat, kNoise };

uint8_t TextureSample(Kind kind, uint32_t x, uint32_t y, uint32_t c, uint32_t& rng) {
  return kind == Kind::kPoster ? PosterSample(x, y, c, rng) : PhotoSample(x, y, c, rng);
}

// A run-rich row, as in cartoons, masks and indexed art: runs of 3 to 20
// samples, each of a value unlike the one before.
void RunsRow(uint8_t* row, uint32_t& rng) {
  uint8_t v = 0;
  for (int32_t x = 0; x < kRowSamples;) {
    const uint32_t r = Next(rng);
    v = static_cast<uint8_t>(v + 1 + (r >> 8) % 255);
    for (int32_t end = x + 3 + static_cast<int32_t>(r % 18); x < end && x < kRowSamples; ++x) {
      row[x] = v;
    }
  }
}

// Distinct rows, so that the branch predictor cannot learn one row's packets
// as it would when the same row were decoded over and over.
constexpr int32_t kRows = 64;

std::vector<uint8_t> MakeRows(Kind kind) {
  std::vector<uint8_t> rows(static_cast<size_t>(kRowSamples) * kRows);
  uint32_t rng = 0x9E3779B9u;
  for (int32_t y = 0; y < kRows; ++y) {
    uint8_t* row = rows.data() + static_cast<size_t>(y) * kRowSamples;
    if (kind == Kind::kRuns) {
      RunsRow(row, rng);
      continue;
    }
    for (int32_t x = 0; x < kRowSamples; ++x) {
      switch (kind) {
        case Kind::kPhoto:
        case Kind::kPoster:
        case Kind::kRuns:
          row[x] = TextureSample(kind, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, rng);
          break;
        case Kind::kFlat:  // runs of about 500: a few run packets per row
          row[x] = static_cast<uint8_t>((x + 7 * y) / 500 * 37);
          break;
        case Kind::kNoise:
          row[x] = static_cast<uint8_t>(Next(rng) >> 11);
          break;
      }
    }
  }
  return rows;
}

struct Encoded {
  std::vector<uint8_t> packets;  // row y's packets at offsets[y]
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> lengths;
};

Encoded EncodeRows(const std::vector<uint8_t>& rows) {
  Encoded e;
  std::vector<uint8_t> buffer(sgi::RleWorstCase(kRowSamples));
  for (int32_t y = 0; y < kRows; ++y) {
    const int32_t n = sgi::EncodeRleRow(rows.data() + static_cast<size_t>(y) * kRowSamples,
                                        buffer.data(), kRowSamples);
    e.offsets.push_back(static_cast<uint32_t>(e.packets.size()));
    e.lengths.push_back(static_cast<uint32_t>(n));
    e.packets.insert(e.packets.end(), buffer.begin(), buffer.begin() + n);
  }
  e.packets.resize(e.packets.size() + sgi::kRlePacketSlack);  // the walk's reads past a row
  return e;
}

void BM_DecodeRleRow(benchmark::State& state, Kind kind) {
  const std::vector<uint8_t> rows = MakeRows(kind);
  const Encoded e = EncodeRows(rows);
  // Each row's stores past its end land in the next row, the last one's in
  // the slack.
  std::vector<uint8_t> out(rows.size() + sgi::kRleRowSlack);
  for (auto _ : state) {
    for (int32_t y = 0; y < kRows; ++y) {
      sgi::DecodeRleRow(e.packets.data() + e.offsets[y], e.lengths[y],
                        out.data() + static_cast<size_t>(y) * kRowSamples, kRowSamples);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (!std::equal(rows.begin(), rows.end(), out.begin())) {
    state.SkipWithError("decoded rows differ");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
  state.counters["packet_bytes_per_row"] = static_cast<double>(e.packets.size()) / kRows;
}

void BM_EncodeRleRow(benchmark::State& state, Kind kind) {
  const std::vector<uint8_t> rows = MakeRows(kind);
  std::vector<uint8_t> packets(sgi::RleWorstCase(kRowSamples));
  for (auto _ : state) {
    for (int32_t y = 0; y < kRows; ++y) {
      const int32_t length = sgi::EncodeRleRow(rows.data() + static_cast<size_t>(y) * kRowSamples,
                                               packets.data(), kRowSamples);
      benchmark::DoNotOptimize(length);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

BENCHMARK_CAPTURE(BM_DecodeRleRow, photo, Kind::kPhoto);
BENCHMARK_CAPTURE(BM_DecodeRleRow, poster, Kind::kPoster);
BENCHMARK_CAPTURE(BM_DecodeRleRow, runs, Kind::kRuns);
BENCHMARK_CAPTURE(BM_DecodeRleRow, flat, Kind::kFlat);
BENCHMARK_CAPTURE(BM_DecodeRleRow, noise, Kind::kNoise);
BENCHMARK_CAPTURE(BM_EncodeRleRow, photo, Kind::kPhoto);
BENCHMARK_CAPTURE(BM_EncodeRleRow, poster, Kind::kPoster);
BENCHMARK_CAPTURE(BM_EncodeRleRow, runs, Kind::kRuns);
BENCHMARK_CAPTURE(BM_EncodeRleRow, flat, Kind::kFlat);
BENCHMARK_CAPTURE(BM_EncodeRleRow, noise, Kind::kNoise);

// The same textures at 16 bits, each sample v as v * 257, so that a row has
// the packets of its 8-bit version in words: the 16-bit walk and encoder
// beside the 8-bit ones. Bytes processed count 2 per sample.
std::vector<uint16_t> MakeRows16(Kind kind) {
  const std::vector<uint8_t> rows = MakeRows(kind);
  std::vector<uint16_t> wide(rows.size());
  sgi::SamplesTo16(rows.data(), static_cast<uint32_t>(rows.size()), wide.data());
  return wide;
}

void BM_DecodeRleSamples16(benchmark::State& state, Kind kind) {
  const std::vector<uint16_t> rows = MakeRows16(kind);
  Encoded e;
  std::vector<uint8_t> buffer(sgi::RleRowCapacity(kRowSamples, 2, true));
  for (int32_t y = 0; y < kRows; ++y) {
    const uint32_t n = sgi::EncodeRleRow16(rows.data() + static_cast<size_t>(y) * kRowSamples,
                                           kRowSamples, buffer.data(), true);
    e.offsets.push_back(static_cast<uint32_t>(e.packets.size()));
    e.lengths.push_back(n);
    e.packets.insert(e.packets.end(), buffer.begin(), buffer.begin() + n);
  }
  e.packets.resize(e.packets.size() + sgi::kRlePacketSlack);
  std::vector<uint16_t> out(rows.size() + sgi::kRleRowSlack);
  for (auto _ : state) {
    for (int32_t y = 0; y < kRows; ++y) {
      sgi::DecodeRleSamples16(e.packets.data() + e.offsets[y], e.lengths[y],
                              out.data() + static_cast<size_t>(y) * kRowSamples, kRowSamples);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (!std::equal(rows.begin(), rows.end(), out.begin())) {
    state.SkipWithError("decoded rows differ");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * rows.size()));
  state.counters["packet_bytes_per_row"] = static_cast<double>(e.packets.size()) / kRows;
}

void BM_EncodeRleRow16(benchmark::State& state, Kind kind) {
  const std::vector<uint16_t> rows = MakeRows16(kind);
  std::vector<uint8_t> packets(sgi::RleRowCapacity(kRowSamples, 2, true));
  for (auto _ : state) {
    for (int32_t y = 0; y < kRows; ++y) {
      const uint32_t length = sgi::EncodeRleRow16(
          rows.data() + static_cast<size_t>(y) * kRowSamples, kRowSamples, packets.data(), true);
      benchmark::DoNotOptimize(length);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * rows.size()));
}

BENCHMARK_CAPTURE(BM_DecodeRleSamples16, photo, Kind::kPhoto);
BENCHMARK_CAPTURE(BM_DecodeRleSamples16, poster, Kind::kPoster);
BENCHMARK_CAPTURE(BM_DecodeRleSamples16, runs, Kind::kRuns);
BENCHMARK_CAPTURE(BM_DecodeRleSamples16, flat, Kind::kFlat);
BENCHMARK_CAPTURE(BM_DecodeRleSamples16, noise, Kind::kNoise);
BENCHMARK_CAPTURE(BM_EncodeRleRow16, photo, Kind::kPhoto);
BENCHMARK_CAPTURE(BM_EncodeRleRow16, poster, Kind::kPoster);
BENCHMARK_CAPTURE(BM_EncodeRleRow16, runs, Kind::kRuns);
BENCHMARK_CAPTURE(BM_EncodeRleRow16, flat, Kind::kFlat);
BENCHMARK_CAPTURE(BM_EncodeRleRow16, noise, Kind::kNoise);

// The library's row shuffles, on photograph rows of 4096 pixels of
// `channels` samples (bytes processed: the row's): every channel of a row
// into its plane in one pass, planes back into a row, and 16-bit samples to
// and from the file's big-endian order.
template <typename T>
std::vector<T> PixelRows(uint32_t channels) {
  std::vector<T> rows(size_t{kRowSamples} * channels * kRows);
  uint32_t rng = 0x9E3779B9u;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t x = static_cast<uint32_t>(i / channels % kRowSamples);
    const uint32_t c = static_cast<uint32_t>(i % channels);
    const uint32_t y = static_cast<uint32_t>(i / (size_t{channels} * kRowSamples));
    rows[i] = static_cast<T>(PhotoSample(x, y, c, rng) * (sizeof(T) == 2 ? 257u : 1u));
  }
  return rows;
}

template <typename T>
void BM_GatherChannels(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const std::vector<T> rows = PixelRows<T>(channels);
  std::vector<T> planes(size_t{kRowSamples} * channels);
  for (auto _ : state) {
    for (int32_t y = 0; y < kRows; ++y) {
      const T* row = rows.data() + size_t{kRowSamples} * channels * y;
      if constexpr (sizeof(T) == 1) {
        sgi::GatherChannels(row, kRowSamples, channels, planes.data(), kRowSamples);
      } else {
        sgi::GatherChannels16(row, kRowSamples, channels, planes.data(), kRowSamples);
      }
      benchmark::DoNotOptimize(planes.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(T) * rows.size()));
}

// The same planes by a pass over the row for each channel, as the module's
// save takes them: the one-pass gather's yardstick.
template <typename T>
void BM_GatherEachChannel(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const std::vector<T> rows = PixelRows<T>(channels);
  std::vector<T> planes(size_t{kRowSamples} * channels);
  for (auto _ : state) {
    for (int32_t y = 0; y < kRows; ++y) {
      const T* row = rows.data() + size_t{kRowSamples} * channels * y;
      for (uint32_t c = 0; c < channels; ++c) {
        T* plane = planes.data() + size_t{kRowSamples} * c;
        if constexpr (sizeof(T) == 1) {
          sgi::GatherChannel(row, kRowSamples, channels, c, plane);
        } else {
          sgi::GatherChannel16(row, kRowSamples, channels, c, plane);
        }
      }
      benchmark::DoNotOptimize(planes.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(T) * rows.size()));
}

template <typename T>
void BM_InterleaveRow(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const std::vector<T> planes = PixelRows<T>(channels);  // kRows rows of planes
  std::vector<T> row(size_t{kRowSamples} * channels);
  for (auto _ : state) {
    for (int32_t y = 0; y < kRows; ++y) {
      const T* at = planes.data() + size_t{kRowSamples} * channels * y;
      if constexpr (sizeof(T) == 1) {
        sgi::InterleaveRow(at, kRowSamples, kRowSamples, channels, channels, row.data());
      } else {
        sgi::InterleaveRow16(at, kRowSamples, kRowSamples, channels, channels, row.data());
      }
      benchmark::DoNotOptimize(row.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(T) * planes.size()));
}

void BM_SwapBe16(benchmark::State& state) {
  const std::vector<uint16_t> rows = PixelRows<uint16_t>(4);
  std::vector<uint8_t> be(2 * rows.size());
  std::vector<uint16_t> back(rows.size());
  for (auto _ : state) {
    sgi::SamplesToBe16(rows.data(), static_cast<uint32_t>(rows.size()), be.data());
    sgi::Be16ToSamples(be.data(), static_cast<uint32_t>(rows.size()), back.data());
    benchmark::DoNotOptimize(back.data());
    benchmark::ClobberMemory();
  }
  if (back != rows) state.SkipWithError("samples differ after the swaps there and back");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(4 * rows.size()));
}

BENCHMARK_TEMPLATE(BM_GatherChannels, uint8_t)->Arg(3)->Arg(4);
BENCHMARK_TEMPLATE(BM_GatherChannels, uint16_t)->Arg(3)->Arg(4);
BENCHMARK_TEMPLATE(BM_GatherEachChannel, uint8_t)->Arg(3)->Arg(4);
BENCHMARK_TEMPLATE(BM_GatherEachChannel, uint16_t)->Arg(3)->Arg(4);
BENCHMARK_TEMPLATE(BM_InterleaveRow, uint8_t)->Arg(4);
BENCHMARK_TEMPLATE(BM_InterleaveRow, uint16_t)->Arg(4);
BENCHMARK(BM_SwapBe16);

// A host bitmap: rows of width * bpp / 8 bytes, row 0 at the bottom.
struct HostImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  std::vector<uint8_t> pixels;
  size_t Stride() const { return static_cast<size_t>(width) * (bitsPerPixel / 8); }
  size_t Bytes() const { return Stride() * static_cast<size_t>(height); }
};

HostImage MakeImage(int32_t width, int32_t height, int32_t bitsPerPixel, Kind kind) {
  HostImage image{width, height, bitsPerPixel, {}};
  image.pixels.resize(image.Bytes());
  const uint32_t channels = static_cast<uint32_t>(bitsPerPixel) / 8;
  uint32_t rng = 12345;
  uint8_t* p = image.pixels.data();
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < channels; ++c)
        *p++ = TextureSample(kind, static_cast<uint32_t>(x), static_cast<uint32_t>(y), c, rng);
  return image;
}

int32_t SaveEnd(BitmapDesc*, void**, void**, uint8_t**, void**) { return FLT_SUCCESS; }
int32_t SaveRow(BitmapDesc* bitmap, void*, uint8_t* rowData, int32_t row, int32_t, void* userData,
                void*, void*, void*) {
  auto* image = static_cast<HostImage*>(userData);
  (void)bitmap;
  std::memcpy(rowData, image->pixels.data() + image->Stride() * static_cast<size_t>(row),
              image->Stride());
  return FLT_SUCCESS;
}

// The begin callback hands the codec a row buffer; each rows callback fills it.
struct SaveJob {
  HostImage* image;
  std::vector<uint8_t> row;
};
int32_t SaveBeginBuffer(BitmapDesc*, void**, int32_t, void** userData, uint8_t** rowData, int32_t,
                        void*, void*, void**) {
  auto* job = static_cast<SaveJob*>(*userData);
  job->row.resize(job->image->Stride());
  *rowData = job->row.data();
  *userData = job->image;
  return FLT_SUCCESS;
}

int32_t Save(HostImage& image, const std::string& path, int32_t format) {
  BitmapDesc bitmap{};
  bitmap.width = image.width;
  bitmap.height = image.height;
  bitmap.bitsPerPixel = image.bitsPerPixel;
  bitmap.orientation = FLT_ORIENTATION_BOTTOM_UP;
  SaveJob job{&image, {}};
  SaveRequest request{path.c_str(), &bitmap, image.bitsPerPixel, format,  &job,
                      nullptr,      nullptr, SaveBeginBuffer,    SaveEnd, SaveRow};
  return fltSave(&request);
}

int32_t LoadRow(void* hostContext, BitmapDesc*, uint8_t* rowBuffer, int32_t, int32_t row, int32_t,
                void*) {
  auto* image = static_cast<HostImage*>(hostContext);
  std::memcpy(image->pixels.data() + image->Stride() * static_cast<size_t>(row), rowBuffer,
              image->Stride());
  return FLT_SUCCESS;
}

// A host that only looks at each row, to time the loader alone.
int32_t TouchRow(void* hostContext, BitmapDesc* bitmap, uint8_t* rowBuffer, int32_t, int32_t,
                 int32_t, void*) {
  auto* sum = static_cast<uint64_t*>(hostContext);
  *sum +=
      rowBuffer[0] + rowBuffer[static_cast<size_t>(bitmap->width) * bitmap->bitsPerPixel / 8 - 1];
  return FLT_SUCCESS;
}

int32_t Load(HostImage& image, const std::string& path, int32_t bitsPerPixel, bool copyRows) {
  BitmapDesc bitmap{};
  bitmap.bitsPerPixel = bitsPerPixel;
  uint64_t sum = 0;
  LoadRequest request{path.c_str(), &bitmap, copyRows ? LoadRow : TouchRow, nullptr,
                      copyRows ? static_cast<void*>(&image) : &sum};
  const int32_t result = fltLoad(&request);
  benchmark::DoNotOptimize(sum);
  return result;
}

// The test images and their files, made once per run in a private
// temporary folder: 4096 x 4096 RGBA and RGB and 8192 x 8192 gray, photo and
// posterised, each stored verbatim and run-length.
class Files {
 public:
  static Files& Get() {
    static Files files;
    return files;
  }
  HostImage& Source(int32_t bitsPerPixel, Kind kind) { return images_[Key(bitsPerPixel, kind)]; }
  std::string Path(int32_t bitsPerPixel, Kind kind, int32_t format) const {
    return dir_ + "/" + std::to_string(Key(bitsPerPixel, kind)) +
           (format == FLT_FORMAT_SGI_RLE ? "-rle.sgi" : "-verbatim.sgi");
  }
  std::string Scratch() const { return dir_ + "/saved.sgi"; }
  bool ok() const { return ok_; }

 private:
  static int Key(int32_t bitsPerPixel, Kind kind) {
    return bitsPerPixel * 4 + static_cast<int>(kind);
  }
  Files() {
    char pattern[] = "/tmp/sgi-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    ok_ = true;
    for (int32_t bpp : {32, 24, 8}) {
      for (Kind kind : {Kind::kPhoto, Kind::kPoster}) {
        const int32_t side = bpp == 8 ? 8192 : 4096;
        images_[Key(bpp, kind)] = MakeImage(side, side, bpp, kind);
        for (int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
          const std::string path = Path(bpp, kind, format);
          if (Save(Source(bpp, kind), path, format) != FLT_SUCCESS) ok_ = false;
          // Read once so the timed loads find the file in the page cache.
          std::ifstream in(path, std::ios::binary);
          std::vector<char> sink(1 << 20);
          while (in.read(sink.data(), static_cast<std::streamsize>(sink.size()))) {
          }
        }
      }
    }
  }
  ~Files() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::map<int, HostImage> images_;
  bool ok_ = false;
};

// copyRows: the host copies every row into its bitmap, as a viewer would;
// otherwise it only looks at each row, which times the loader alone.
void BM_Load(benchmark::State& state, int32_t bitsPerPixel, Kind kind, int32_t format,
             bool copyRows) {
  Files& files = Files::Get();
  if (!files.ok()) {
    state.SkipWithError("could not write the image files");
    return;
  }
  const HostImage& source = files.Source(bitsPerPixel, kind);
  HostImage target{source.width, source.height, bitsPerPixel, {}};
  target.pixels.resize(target.Bytes());
  const std::string path = files.Path(bitsPerPixel, kind, format);
  for (auto _ : state) {
    if (Load(target, path, bitsPerPixel, copyRows) != FLT_SUCCESS) {
      state.SkipWithError("load failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  if (copyRows && target.pixels != source.pixels) state.SkipWithError("loaded image differs");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(target.Bytes()));
}

// buffered: the save runs in a buffered-write scope, as sgitool runs it.
void BM_Save(benchmark::State& state, int32_t bitsPerPixel, Kind kind, int32_t format,
             bool buffered) {
  Files& files = Files::Get();
  if (!files.ok()) {
    state.SkipWithError("could not write the image files");
    return;
  }
  HostImage& source = files.Source(bitsPerPixel, kind);
  for (auto _ : state) {
    // Each save makes a new file. Saving over the last one would time the
    // file system too: ext4 writes a file out to disk when it is closed after
    // its old content was truncated.
    state.PauseTiming();
    std::remove(files.Scratch().c_str());
    state.ResumeTiming();
    OckrnuWriteScope scope{};
    if (buffered && OckrnuBeginBufferedWrites(&scope) != FLT_SUCCESS) {
      state.SkipWithError("no buffered-write scope");
      return;
    }
    const int32_t saved = Save(source, files.Scratch(), format);
    if ((buffered && OckrnuEndBufferedWrites(&scope) != FLT_SUCCESS) || saved != FLT_SUCCESS) {
      state.SkipWithError("save failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.Bytes()));
}

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(bytes, 1);
  std::vector<uint8_t> to(bytes, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Memcpy)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

#define SGI_LOAD(name, bpp, kind, format, copy)                   \
  BENCHMARK_CAPTURE(BM_Load, name, bpp, Kind::kind, format, copy) \
      ->Unit(benchmark::kMillisecond)                             \
      ->UseRealTime()
SGI_LOAD(rgba_verbatim, 32, kPhoto, FLT_FORMAT_SGI, true);
SGI_LOAD(rgba_verbatim_rows_only, 32, kPhoto, FLT_FORMAT_SGI, false);
SGI_LOAD(rgba_rle_photo, 32, kPhoto, FLT_FORMAT_SGI_RLE, true);
SGI_LOAD(rgba_rle_photo_rows_only, 32, kPhoto, FLT_FORMAT_SGI_RLE, false);
SGI_LOAD(rgba_rle_poster, 32, kPoster, FLT_FORMAT_SGI_RLE, true);
SGI_LOAD(rgb_verbatim, 24, kPhoto, FLT_FORMAT_SGI, true);
SGI_LOAD(gray_verbatim, 8, kPhoto, FLT_FORMAT_SGI, true);
SGI_LOAD(gray_verbatim_rows_only, 8, kPhoto, FLT_FORMAT_SGI, false);
SGI_LOAD(gray_rle_photo, 8, kPhoto, FLT_FORMAT_SGI_RLE, true);
SGI_LOAD(gray_rle_photo_rows_only, 8, kPhoto, FLT_FORMAT_SGI_RLE, false);
SGI_LOAD(gray_rle_poster, 8, kPoster, FLT_FORMAT_SGI_RLE, true);

#define SGI_SAVE(name, bpp, kind, format, buffered)                   \
  BENCHMARK_CAPTURE(BM_Save, name, bpp, Kind::kind, format, buffered) \
      ->Unit(benchmark::kMillisecond)                                 \
      ->UseRealTime()
SGI_SAVE(rgba_verbatim, 32, kPhoto, FLT_FORMAT_SGI, false);
SGI_SAVE(rgba_verbatim_buffered, 32, kPhoto, FLT_FORMAT_SGI, true);
SGI_SAVE(rgba_rle_photo, 32, kPhoto, FLT_FORMAT_SGI_RLE, false);
SGI_SAVE(rgba_rle_photo_buffered, 32, kPhoto, FLT_FORMAT_SGI_RLE, true);
SGI_SAVE(rgba_rle_poster, 32, kPoster, FLT_FORMAT_SGI_RLE, false);
SGI_SAVE(rgb_verbatim, 24, kPhoto, FLT_FORMAT_SGI, false);
SGI_SAVE(gray_verbatim, 8, kPhoto, FLT_FORMAT_SGI, false);
SGI_SAVE(gray_verbatim_buffered, 8, kPhoto, FLT_FORMAT_SGI, true);
SGI_SAVE(gray_rle_photo, 8, kPhoto, FLT_FORMAT_SGI_RLE, false);
SGI_SAVE(gray_rle_photo_buffered, 8, kPhoto, FLT_FORMAT_SGI_RLE, true);

}  // namespace
