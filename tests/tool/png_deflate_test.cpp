// The striped PNG encoder, in process: what it writes is a PNG that libpng
// reads back to the exact pixels, whose filtered rows are the ones libpng
// itself would have chosen, for every cut of the stripes, and that the
// reader inflates a stripe per thread; a stripe or a write that fails ends
// the file cleanly.
#include "png_deflate.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "png_inflate.h"
#include "thread_pool.h"

namespace sgitool {
namespace {

struct Pixels {
  uint32_t width, height, channels;
  std::vector<uint8_t> data;
  const uint8_t* Row(uint32_t y) const { return data.data() + size_t{y} * width * channels; }
};

// Smooth fields with noise, flat runs and hard edges, so that every filter
// wins on some row.
Pixels PhotoLike(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  Pixels p{width, height, channels, std::vector<uint8_t>(size_t{width} * height * channels)};
  std::mt19937 rng(seed);
  size_t i = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned kind = (y / 7 + seed) % 4;
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const unsigned smooth = (x * (c + 1) + y * 3) & 255;
        unsigned v = smooth;
        if (kind == 1) v = smooth + rng() % 9;
        if (kind == 2) v = (x / 16 % 2) ? 250 : 3;
        if (kind == 3) v = rng() & 255;
        p.data[i++] = static_cast<uint8_t>(v);
      }
    }
  }
  return p;
}

struct Written {
  std::vector<uint8_t> bytes;
  bool ok = false;
  std::string error;
};

Written Encode(const Pixels& p, const PngDeflateOptions& options, unsigned threads) {
  Written w;
  ThreadPool pool(threads);
  PngEncoder encoder(&pool, [&w](const uint8_t* data, size_t size, std::string*) {
    w.bytes.insert(w.bytes.end(), data, data + size);
    return true;
  });
  w.ok = encoder.Start(p.width, p.height, p.channels, options, &w.error);
  for (uint32_t y = 0; w.ok && y < p.height; ++y) w.ok = encoder.Put(p.Row(y), &w.error);
  if (w.ok) w.ok = encoder.Finish(&w.error);
  return w;
}

uint32_t Big32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// The zlib stream of the IDAT chunks, joined, inflated: the filtered rows.
std::vector<uint8_t> FilteredRows(const std::vector<uint8_t>& png, size_t expected) {
  std::vector<uint8_t> stream;
  for (size_t i = 8; i + 12 <= png.size();) {
    const uint32_t size = Big32(&png[i]);
    if (memcmp(&png[i + 4], "IDAT", 4) == 0) {
      stream.insert(stream.end(), png.begin() + i + 8, png.begin() + i + 8 + size);
    }
    i += 12 + size;
  }
  std::vector<uint8_t> out(expected + 1);
  uLongf length = out.size();
  if (uncompress(out.data(), &length, stream.data(), stream.size()) != Z_OK) return {};
  out.resize(length);
  return out;
}

// The IDAT chunks' data joined, and where each starts in it.
std::vector<uint8_t> IdatData(const std::vector<uint8_t>& png, std::vector<size_t>* starts) {
  std::vector<uint8_t> stream;
  for (size_t i = 8; i + 12 <= png.size();) {
    const uint32_t size = Big32(&png[i]);
    if (memcmp(&png[i + 4], "IDAT", 4) == 0) {
      starts->push_back(stream.size());
      stream.insert(stream.end(), png.begin() + i + 8, png.begin() + i + 8 + size);
    }
    i += 12 + size;
  }
  return stream;
}

// InflatePngStripes on a file's image data: whether it took it, and what it made.
struct StripedInflate {
  bool done = false;
  std::vector<uint8_t> out;
};
StripedInflate InflateStriped(const std::vector<uint8_t>& png, size_t filteredSize,
                              unsigned threads) {
  std::vector<size_t> starts;
  const std::vector<uint8_t> stream = IdatData(png, &starts);
  StripedInflate r;
  r.out.assign(filteredSize, 0);
  ThreadPool pool(threads);
  InflatePngStripes(stream.data(), stream.size(), starts.data(), starts.size(), r.out.data(),
                    r.out.size(), &pool, &r.done);
  return r;
}

// libpng's own file of the same pixels, with its filter choice, stored.
std::vector<uint8_t> LibpngFile(const Pixels& p) {
  static const int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                               PNG_COLOR_TYPE_RGB_ALPHA};
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp s, png_bytep data, size_t size) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(s));
        v->insert(v->end(), data, data + size);
      },
      nullptr);
  png_set_IHDR(png, info, p.width, p.height, 8, kTypes[p.channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 0);
  png_write_info(png, info);
  for (uint32_t y = 0; y < p.height; ++y) png_write_row(png, p.Row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Decoded by libpng, which checks every chunk's CRC and the stream's
// checksum; empty where it refuses the file.
std::vector<uint8_t> DecodeWithLibpng(const std::vector<uint8_t>& file, uint32_t channels) {
  static const png_uint_32 kFormats[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB,
                                         PNG_FORMAT_RGBA};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  image.format = kFormats[channels - 1];
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return pixels;
}

struct Case {
  const char* name;
  uint32_t width, height, channels;
  size_t stripeBytes;  // 0: the encoder's choice
  unsigned threads;
};

// Stripes of `rows` rows of the case's stride and `extra` bytes more.
constexpr size_t Rows(uint32_t width, uint32_t channels, size_t rows, size_t extra = 0) {
  return (size_t{width} * channels + 1) * rows + extra;
}

const Case kCases[] = {
    {"OnePixelGray", 1, 1, 1, 0, 4},
    {"OneStripeRgba", 64, 48, 4, 0, 4},
    {"ManyStripesBoundariesInsideRowsRgb", 333, 120, 3, 4099, 4},
    {"StripesSmallerThanTheWindowGrayAlpha", 97, 200, 2, 1000, 3},
    {"StripesOfOneRowGray", 1001, 64, 1, Rows(1001, 1, 1), 4},
    {"LastStripeOfOneRowRgb", 100, 50, 3, Rows(100, 3, 49), 2},
    {"LastStripeOfPartOfARowRgba", 77, 31, 4, Rows(77, 4, 30, 5), 2},
    {"RowsLongerThanAStripeGrayAlpha", 20011, 4, 2, 10007, 4},
    {"ManyStripesOneThreadRgba", 250, 90, 4, 3000, 1},
    {"DefaultStripesManyThreadsRgb", 1531, 700, 3, 0, 8},
};

class PngEncoderTest : public testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(PngEncoderTest, DecodesExactlyWithLibpngsFilters) {
  const auto& [c, level] = GetParam();
  const Pixels p = PhotoLike(c.width, c.height, c.channels, c.width ^ c.height);
  PngDeflateOptions options;
  options.level = level;
  options.stripeBytes = c.stripeBytes;
  const Written w = Encode(p, options, c.threads);
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(DecodeWithLibpng(w.bytes, c.channels), p.data);
  const size_t filteredSize = Rows(c.width, c.channels, c.height);
  const std::vector<uint8_t> ours = FilteredRows(w.bytes, filteredSize);
  ASSERT_EQ(ours.size(), filteredSize);
  EXPECT_TRUE(ours == FilteredRows(LibpngFile(p), filteredSize))
      << "the filters differ from libpng's choice";
  // Two stripes or more (and the checksum's chunk): inflated a stripe per
  // thread, to the same bytes.
  std::vector<size_t> starts;
  IdatData(w.bytes, &starts);
  const StripedInflate striped = InflateStriped(w.bytes, filteredSize, c.threads);
  EXPECT_EQ(striped.done, starts.size() >= 4) << starts.size() << " IDAT chunks";
  if (striped.done) {
    EXPECT_TRUE(striped.out == ours) << "the stripes inflated differ";
  }
  // Ends with IEND, nothing after it.
  ASSERT_GE(w.bytes.size(), 12u);
  EXPECT_EQ(memcmp(&w.bytes[w.bytes.size() - 8], "IEND", 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PngEncoderTest,
                         testing::Combine(testing::ValuesIn(kCases), testing::Values(-1, 0, 1, 9)),
                         [](const testing::TestParamInfo<std::tuple<Case, int>>& param) {
                           const int level = std::get<1>(param.param);
                           return std::string(std::get<0>(param.param).name) + "_Level" +
                                  (level < 0 ? std::string("Default") : std::to_string(level));
                         });

// Striped or not, the file is within a small fraction of one compressor's:
// each stripe's compressor refers back into the stripe before it. Tiles
// that repeat, so that most of the file is such references.
TEST(PngEncoder, StripesCostLittle) {
  Pixels p = PhotoLike(1024, 512, 3, 5);
  const Pixels tile = PhotoLike(64, 64, 3, 6);
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width * 3; ++x) {
      p.data[(size_t{y} * p.width * 3) + x] = tile.Row(y % 64)[x % (64 * 3)];
    }
  }
  PngDeflateOptions whole;
  whole.stripeBytes = Rows(1024, 3, 512);
  PngDeflateOptions striped;
  striped.stripeBytes = 16 << 10;
  const Written one = Encode(p, whole, 1);
  const Written many = Encode(p, striped, 8);
  ASSERT_TRUE(one.ok && many.ok);
  EXPECT_LT(static_cast<double>(many.bytes.size()), 1.01 * static_cast<double>(one.bytes.size()));
}

// A stripe whose compression fails (the first, one in the middle, the last)
// fails the file with the reason, whatever the threads: the end chunk is
// never written and no stripe is left running.
// Rows deflated whole (libdeflate, one stream): the exact pixels back,
// whatever the filter.
TEST(PngEncoder, WholeStreamDecodesExactly) {
  for (const int filter : {-1, 0, 2, 4}) {
    for (const uint32_t channels : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(filter) + " filter, " + std::to_string(channels) + " channels");
      const Pixels p = PhotoLike(1200, 500, channels, 11);
      PngDeflateOptions options;
      options.whole = true;
      options.filter = filter;
      options.level = 9;
      const Written w = Encode(p, options, 4);
      ASSERT_TRUE(w.ok) << w.error;
      EXPECT_EQ(DecodeWithLibpng(w.bytes, channels), p.data);
    }
  }
}

// A palette image at the default level is deflated otherwise (a deeper
// search, a larger hash, stripes of 1 MiB): three stripes here, each read
// back exactly, by libpng and a stripe per thread.
TEST(PngEncoder, PaletteAtTheDefaultLevelDecodesExactly) {
  constexpr uint32_t kWidth = 1500, kHeight = 2000, kColours = 200;
  Pixels p = PhotoLike(kWidth, kHeight, 1, 3);
  for (uint8_t& v : p.data) v = static_cast<uint8_t>(v % kColours);
  PngDeflateOptions options;
  options.colorType = 3;
  std::vector<uint8_t> expected;
  for (uint32_t i = 0; i < kColours; ++i) {
    const uint8_t rgb[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                            static_cast<uint8_t>(i * 7)};
    options.palette.insert(options.palette.end(), rgb, rgb + 3);
  }
  for (const uint8_t v : p.data) {
    expected.insert(expected.end(), options.palette.begin() + 3 * v,
                    options.palette.begin() + 3 * v + 3);
  }
  const Written w = Encode(p, options, 4);
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(DecodeWithLibpng(w.bytes, 3), expected);
  std::vector<size_t> starts;
  IdatData(w.bytes, &starts);
  EXPECT_EQ(starts.size(), 4u) << "three stripes and the checksum's chunk";
  const size_t filteredSize = Rows(kWidth, 1, kHeight);
  const StripedInflate striped = InflateStriped(w.bytes, filteredSize, 4);
  ASSERT_TRUE(striped.done);
  EXPECT_TRUE(striped.out == FilteredRows(w.bytes, filteredSize));
}

// Image data laid out otherwise (libpng's chunks, cut anywhere in the
// stream) or damaged is left to the one-call inflate, never made wrong.
TEST(PngStripedInflate, TakesOnlyWhatItCanCheck) {
  const Pixels p = PhotoLike(700, 300, 3, 5);
  const size_t filteredSize = Rows(700, 3, 300);
  std::vector<size_t> starts;
  const std::vector<uint8_t> libpng = LibpngFile(p);
  IdatData(libpng, &starts);
  ASSERT_GE(starts.size(), 4u);  // libpng cuts its stream into chunks of 8 KiB
  EXPECT_FALSE(InflateStriped(libpng, filteredSize, 4).done);

  PngDeflateOptions options;
  options.stripeBytes = 20000;
  const Written w = Encode(p, options, 4);
  ASSERT_TRUE(w.ok) << w.error;
  ASSERT_TRUE(InflateStriped(w.bytes, filteredSize, 4).done);
  // A byte of the middle stripe changed: the checksum refuses what it makes.
  starts.clear();
  IdatData(w.bytes, &starts);
  std::vector<uint8_t> damaged = w.bytes;
  size_t chunk = 0;
  for (size_t i = 8, n = 0; i + 12 <= damaged.size(); i += 12 + Big32(&damaged[i])) {
    if (memcmp(&damaged[i + 4], "IDAT", 4) == 0 && n++ == starts.size() / 2) chunk = i;
  }
  ASSERT_NE(chunk, 0u);
  damaged[chunk + 8 + Big32(&damaged[chunk]) / 3] ^= 0x04;
  EXPECT_FALSE(InflateStriped(damaged, filteredSize, 4).done);
}

TEST(PngEncoder, FailedStripeFailsTheFile) {
  const Pixels p = PhotoLike(300, 200, 4, 9);
  const size_t stripe = 7000;
  const size_t stripes = (Rows(300, 4, 200) + stripe - 1) / stripe;
  for (const unsigned threads : {1u, 4u}) {
    for (const size_t failing : {size_t{0}, stripes / 2, stripes - 1}) {
      PngDeflateOptions options;
      options.stripeBytes = stripe;
      options.failStripe = [failing](size_t n) { return n == failing; };
      const Written w = Encode(p, options, threads);
      EXPECT_FALSE(w.ok) << "stripe " << failing << ", threads " << threads;
      EXPECT_EQ(w.error, "out of memory for the compressor");
      const std::string tail(w.bytes.end() - std::min<size_t>(w.bytes.size(), 12), w.bytes.end());
      EXPECT_EQ(tail.find("IEND"), std::string::npos);
    }
  }
}

// A write that fails stops the encoder with the sink's reason; nothing
// more is written.
TEST(PngEncoder, FailedWriteStopsTheFile) {
  const Pixels p = PhotoLike(300, 200, 3, 3);
  ThreadPool pool(4);
  size_t writes = 0, after = 0;
  PngEncoder encoder(&pool, [&](const uint8_t*, size_t, std::string* error) {
    if (writes > 0) ++after;
    if (++writes == 3) {
      *error = "write failed: No space left on device";
      return false;
    }
    return true;
  });
  PngDeflateOptions options;
  options.stripeBytes = 5000;
  std::string error;
  bool ok = encoder.Start(p.width, p.height, p.channels, options, &error);
  for (uint32_t y = 0; ok && y < p.height; ++y) ok = encoder.Put(p.Row(y), &error);
  if (ok) ok = encoder.Finish(&error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "write failed: No space left on device");
  EXPECT_EQ(writes, 3u);
}

TEST(PngEncoder, RefusesWhatAPngCannotHold) {
  const struct {
    uint32_t width, height, channels;
    int level;
  } cases[] = {{0, 5, 3, -1}, {5, 0, 3, -1}, {5, 5, 0, -1}, {5, 5, 5, -1}, {5, 5, 3, 10}};
  for (const auto& c : cases) {
    PngEncoder encoder(nullptr, [](const uint8_t*, size_t, std::string*) { return true; });
    PngDeflateOptions options;
    options.level = c.level;
    std::string error;
    EXPECT_FALSE(encoder.Start(c.width, c.height, c.channels, options, &error));
    EXPECT_FALSE(error.empty());
  }
}

// Too few rows or too many are the caller's mistake, said so.
TEST(PngEncoder, RowCountMustMatch) {
  const Pixels p = PhotoLike(10, 10, 1, 1);
  for (const uint32_t rows : {9u, 11u}) {
    PngEncoder encoder(nullptr, [](const uint8_t*, size_t, std::string*) { return true; });
    std::string error;
    ASSERT_TRUE(encoder.Start(10, 10, 1, {}, &error));
    bool ok = true;
    for (uint32_t y = 0; ok && y < rows; ++y) ok = encoder.Put(p.Row(y % 10), &error);
    if (ok) ok = encoder.Finish(&error);
    EXPECT_FALSE(ok) << rows;
    EXPECT_NE(error.find("rows"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sgitool
