// The module and libofsgiu read the same bytes and must agree: what one
// loads the other loads, with the same 8-bit rows, and what one refuses the
// other refuses. The library is asked at the file's own depth, so that a
// 16-bit file's samples are compared by their high byte, which is what the
// module gives (its 8-bit reads round them instead); gray made from a 16-bit
// colour file is left out, since the library makes it from all 16 bits. The
// library is also fed the bytes in two pieces by its push reader, and its
// random-access decoder is asked for every row one at a time, from the
// bottom up and from the top down: each must give the same answer as a read
// of the whole buffer (the decoder's samples where the damaged rows it
// completes are within its reach).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter.h"
#include "harness_declared.h"
#include "harness_kernel.h"
#include "kernel.h"
#include "ofsgiu/ofsgiu.h"
#include "sgi.h"

namespace {

[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "fuzz_differential: %s (%ld, %ld)\n", what, a, b);
  abort();
}

struct Loaded {
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> samples;  // rows from the top, 8 bits
  std::string why;               // the library's message, on a failure
};

struct ModuleRows {
  Loaded* into;
};

int32_t TakeRow(void* hostContext, BitmapDesc* bitmap, uint8_t* rowBuffer, int32_t /*flags*/,
                int32_t row, int32_t rowCount, void* /*userData*/) {
  Loaded* loaded = static_cast<ModuleRows*>(hostContext)->into;
  const size_t rowBytes = static_cast<size_t>(bitmap->width) * (bitmap->bitsPerPixel / 8);
  if (loaded->samples.empty()) loaded->samples.resize(rowBytes * bitmap->height);
  if (row < 0 || row >= bitmap->height || rowCount != 1 ||
      static_cast<size_t>(row + 1) * rowBytes > loaded->samples.size())
    Fail("row outside the bitmap", row, rowCount);
  // The bitmap's row 0 is the image's bottom row, as the file stores it.
  const size_t fromTop = static_cast<size_t>(bitmap->height - 1 - row);
  if (rowBytes != 0) std::memcpy(loaded->samples.data() + fromTop * rowBytes, rowBuffer, rowBytes);
  return FLT_SUCCESS;
}

Loaded LoadByModule(const uint8_t* file, size_t size, uint32_t channels) {
  fuzzkernel::Reset(fuzzkernel::kAllocationCap);
  fuzzkernel::AddFile(fuzzkernel::kFileName, file, size);
  Loaded loaded;
  ModuleRows rows{&loaded};
  BitmapDesc bitmap{};
  bitmap.bitsPerPixel = static_cast<int32_t>(channels * 8);
  LoadRequest request{fuzzkernel::kNativeFileName, &bitmap, TakeRow, &rows, &rows};
  loaded.ok = fltLoad(&request) == FLT_SUCCESS;
  if (loaded.ok) {
    loaded.width = static_cast<uint32_t>(bitmap.width);
    loaded.height = static_cast<uint32_t>(bitmap.height);
    loaded.channels = channels;
    loaded.samples.resize(size_t{loaded.width} * loaded.height * channels);
  }
  const std::string problems = fuzzkernel::Problems();
  if (!problems.empty()) {
    std::fprintf(stderr, "fuzz_differential: kernel: %s\n", problems.c_str());
    abort();
  }
  return loaded;
}

// The library's image as 8-bit samples: 16-bit ones by their high byte.
Loaded FromLibrary(int code, const ofsgiu_image& image) {
  Loaded loaded;
  loaded.ok = code == OFSGIU_OK;
  if (!loaded.ok) return loaded;
  loaded.width = image.width;
  loaded.height = image.height;
  loaded.channels = image.channels;
  const size_t count = size_t{image.width} * image.height * image.channels;
  loaded.samples.resize(count);
  if (image.bits_per_sample == 16) {
    const auto* wide = static_cast<const uint16_t*>(image.pixels);
    for (size_t i = 0; i < count; ++i) loaded.samples[i] = static_cast<uint8_t>(wide[i] >> 8);
  } else if (count != 0) {
    std::memcpy(loaded.samples.data(), image.pixels, count);
  }
  return loaded;
}

Loaded ReadByLibrary(const uint8_t* file, size_t size, uint32_t channels, uint32_t* bits) {
  const ofsgiu_source source = ofsgiu_source_memory(file, size);
  ofsgiu_options options{};
  options.channels = static_cast<int>(channels);
  ofsgiu_image image{};
  ofsgiu_error error{};
  const int code = ofsgiu_read(&source, &options, &image, &error);
  *bits = image.bits_per_sample;
  Loaded loaded = FromLibrary(code, image);
  loaded.why = error.message;
  ofsgiu_free_image(&image);
  return loaded;
}

Loaded PushToLibrary(const uint8_t* file, size_t size, uint32_t channels, size_t split) {
  ofsgiu_options options{};
  options.channels = static_cast<int>(channels);
  ofsgiu_push* push = ofsgiu_push_new(&options, nullptr, "input", nullptr);
  if (push == nullptr) Fail("no push reader");
  ofsgiu_image image{};
  int code = ofsgiu_push_feed(push, file, split, nullptr);
  if (code == OFSGIU_OK) code = ofsgiu_push_feed(push, file + split, size - split, nullptr);
  const int finished = ofsgiu_push_finish(push, &image, nullptr);
  if (code == OFSGIU_OK) code = finished;
  ofsgiu_push_free(push);
  Loaded loaded = FromLibrary(code, image);
  ofsgiu_free_image(&image);
  return loaded;
}

// Every row through the random-access decoder, one call each, in the order
// given; the 16-bit samples by their high byte, as FromLibrary takes them.
Loaded DecodeRows(const uint8_t* file, size_t size, uint32_t channels, bool upwards) {
  const ofsgiu_source source = ofsgiu_source_memory(file, size);
  ofsgiu_options options{};
  options.channels = static_cast<int>(channels);
  Loaded loaded;
  ofsgiu_decoder* decoder = ofsgiu_decoder_open(&source, &options, nullptr);
  if (decoder == nullptr) return loaded;
  ofsgiu_image shape{};
  if (ofsgiu_decoder_shape(decoder, &shape, nullptr) != OFSGIU_OK) Fail("no shape");
  const size_t rowSamples = size_t{shape.width} * shape.channels;
  const size_t sampleBytes = shape.bits_per_sample == 16 ? 2 : 1;
  std::vector<uint16_t> row((rowSamples * sampleBytes + 1) / 2);
  loaded.ok = true;
  loaded.width = shape.width;
  loaded.height = shape.height;
  loaded.channels = shape.channels;
  loaded.samples.resize(rowSamples * shape.height);
  for (uint32_t i = 0; i < shape.height && loaded.ok; ++i) {
    const uint32_t y = upwards ? shape.height - 1 - i : i;
    if (ofsgiu_decoder_rows(decoder, y, 1, row.data(), rowSamples * sampleBytes, nullptr) !=
        OFSGIU_OK) {
      loaded.ok = false;
      break;
    }
    uint8_t* out = loaded.samples.data() + size_t{y} * rowSamples;
    const auto* bytes = reinterpret_cast<const uint8_t*>(row.data());
    for (size_t x = 0; x < rowSamples; ++x) {
      out[x] = sampleBytes == 2 ? static_cast<uint8_t>(row[x] >> 8) : bytes[x];
    }
  }
  ofsgiu_decoder_close(decoder);
  return loaded;
}

void Compare(const Loaded& a, const Loaded& b, const char* what, bool samples) {
  if (a.ok != b.ok) {
    std::fprintf(stderr, "fuzz_differential: the library says: %s\n",
                 (a.ok ? b.why : a.why).c_str());
    Fail(what, a.ok, b.ok);
  }
  if (!a.ok) return;
  if (a.width != b.width || a.height != b.height || a.channels != b.channels)
    Fail("shapes differ", a.width * 65536L + a.height, b.width * 65536L + b.height);
  if (!samples) return;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    if (a.samples[i] != b.samples[i]) {
      std::fprintf(stderr, "fuzz_differential: %s: samples differ\n", what);
      Fail("samples differ (at, channels)", static_cast<long>(i), a.channels);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || fuzzdeclared::DeclaredSamples(data, size) > fuzzdeclared::kMaxDeclaredSamples)
    return 0;
  const size_t split = size > 1 ? (data[size - 1] * size) / 256 : 0;
  for (const uint32_t channels : {1u, 3u, 4u}) {
    const Loaded module = LoadByModule(data, size, channels);
    uint32_t bits = 0;
    const Loaded library = ReadByLibrary(data, size, channels, &bits);
    const bool grayFromWideColour =
        bits == 16 && channels == 1 && size >= 12 && sgi::ReadBe16(data + 10) >= 3;
    // The module delivers an image of no rows or columns as loaded, with no
    // rows; the library, which hands out pixels, refuses it.
    const bool noPixels = module.ok && module.width * module.height == 0;
    if (!noPixels) {
      Compare(module, library, "the module and the library disagree on loading",
              !grayFromWideColour);
    }
    const Loaded pushed = PushToLibrary(data, size, channels, split);
    Compare(library, pushed, "a read and a push of the same bytes disagree", true);
    // A damaged run-length row that gives too few samples is completed from
    // the rows above it; the decoder goes back at most 32 rows for them, a
    // full read as far as the chain goes. In an image of at most 33 rows
    // every chain is within reach, so there the samples must be the same.
    const bool chainsInReach = library.height <= 33;
    for (const bool upwards : {true, false}) {
      const Loaded decoded = DecodeRows(data, size, channels, upwards);
      Compare(library, decoded,
              upwards ? "a read and the decoder from the bottom disagree"
                      : "a read and the decoder from the top disagree",
              chainsInReach);
    }
  }
  return 0;
}
