// sgitool convert: SGI to PNG and netpbm, images to SGI, and the failures
// that must leave OUT alone.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "corpus.h"
#if !defined(_WIN32)
#include "file_size_limit.h"
#endif
#include "tool_support.h"

namespace tooltest {
namespace {

uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// Maps every pixel of `in` to `channels` samples.
Pixels Map(const Pixels& in, uint32_t channels,
           const std::function<void(const uint8_t*, uint8_t*)>& f) {
  Pixels out{in.width, in.height, channels, {}};
  out.data.resize(static_cast<size_t>(in.width) * in.height * channels);
  for (size_t i = 0; i < static_cast<size_t>(in.width) * in.height; ++i) {
    f(in.data.data() + i * in.channels, out.data.data() + i * channels);
  }
  return out;
}

// The rows the module delivers for a file: 1, 3 and 4 channels as they are;
// gray+alpha as RGBA; of 5 or more, the first four.
Pixels Delivered(const Pixels& file) {
  if (file.channels == 1 || file.channels == 3 || file.channels == 4) return file;
  const uint32_t z = file.channels;
  return Map(file, 4, [z](const uint8_t* in, uint8_t* out) {
    if (z == 2) {
      out[0] = out[1] = out[2] = in[0];
      out[3] = in[1];
    } else {
      for (int c = 0; c < 4; ++c) out[c] = in[c];
    }
  });
}

enum class Output { kPng, kPam, kPpm, kPgm };
const char* Extension(Output o) {
  switch (o) {
    case Output::kPng:
      return ".png";
    case Output::kPam:
      return ".pam";
    case Output::kPpm:
      return ".ppm";
    case Output::kPgm:
      return ".pgm";
  }
  return "";
}

// What each output format makes of delivered pixels.
Pixels Expected(const Pixels& delivered, Output o) {
  const uint32_t z = delivered.channels;
  if (o == Output::kPpm) {
    return Map(delivered, 3, [z](const uint8_t* in, uint8_t* out) {
      for (int c = 0; c < 3; ++c) out[c] = z < 3 ? in[0] : in[c];
    });
  }
  if (o == Output::kPgm) {
    return Map(delivered, 1, [z](const uint8_t* in, uint8_t* out) {
      out[0] = z < 3 ? in[0] : Luma(in[0], in[1], in[2]);
    });
  }
  return delivered;
}

// PNG in `want` channels, where it holds the same pixels with fewer.
std::optional<Pixels> ReadOutput(const std::string& path, Output o, std::string* why,
                                 uint32_t want = 0) {
  if (o == Output::kPng) return ReadPng(path, why, want);
  auto bytes = ReadBytes(path);
  if (!bytes) {
    *why = "no output file";
    return std::nullopt;
  }
  std::string tupleType;
  auto pixels = ReadNetpbm(*bytes, &tupleType, why);
  if (pixels && o == Output::kPam) {
    static const char* const kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    if (pixels->channels < 1 || pixels->channels > 4 || tupleType != kTypes[pixels->channels - 1]) {
      *why = "TUPLTYPE " + tupleType + " for depth " + std::to_string(pixels->channels);
      return std::nullopt;
    }
  }
  const char magic = (*bytes)[1];
  if ((o == Output::kPpm && magic != '6') || (o == Output::kPgm && magic != '5') ||
      (o == Output::kPam && magic != '7')) {
    *why = std::string("wrong netpbm kind P") + magic;
    return std::nullopt;
  }
  return pixels;
}

// ---- SGI to images ----

class SgiToImage : public ::testing::TestWithParam<std::tuple<uint32_t, bool, Output>> {};

TEST_P(SgiToImage, PixelsArriveTopRowFirst) {
  const auto [channels, runLength, output] = GetParam();
  ScratchDir dir;
  const Pixels file = Pattern(5, 3, channels);
  const std::string in = dir.Write("in.sgi", BuildSgi(file, runLength));
  const std::string out = dir.Path(std::string("out") + Extension(output));
  RunResult r = RunTool({"convert", in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress bar off a terminal
  std::string why;
  const Pixels expected = Expected(Delivered(file), output);
  auto got = ReadOutput(out, output, &why, expected.channels);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(dir.List(),
            (std::vector<std::string>{"in.sgi", "out" + std::string(Extension(output))}));
}

INSTANTIATE_TEST_SUITE_P(
    Channels, SgiToImage,
    ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u, 5u), ::testing::Bool(),
                       ::testing::Values(Output::kPng, Output::kPam, Output::kPpm, Output::kPgm)));

TEST(SgiToImageShapes, OddSizesAndExtensionCase) {
  struct Case {
    uint32_t width, height, channels;
    bool runLength;
    std::string outName;
    Output output;
  };
  const Case cases[] = {
      {1, 1, 3, true, "one.PAM", Output::kPam},      // a single row: first and last call at once
      {130, 2, 4, true, "wide.Png", Output::kPng},   // rows longer than one packet
      {3, 300, 1, false, "tall.pgm", Output::kPgm},  // enough rows for a bar on a terminal
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const Pixels file = Pattern(c.width, c.height, c.channels, 3);
    const std::string in = dir.Write("in.sgi", BuildSgi(file, c.runLength));
    RunResult r = RunTool({"convert", in, dir.Path(c.outName)});
    ASSERT_EQ(r.status, 0) << c.outName << ": " << r.err;
    EXPECT_EQ(r.err, "");
    std::string why;
    const Pixels expected = Expected(file, c.output);
    auto got = ReadOutput(dir.Path(c.outName), c.output, &why, expected.channels);
    ASSERT_TRUE(got) << c.outName << ": " << why;
    EXPECT_EQ(*got, expected) << c.outName;
  }
}

// Rows of netpbm outputs go to the file a megabyte at a time, each at its
// place whatever order the module delivers them in: images of several such
// writes, from the module that delivers rows top first, bottom first or
// scattered.
TEST(SgiToPng, CompressionLevelChangesTheSizeNotThePixels) {
  ScratchDir dir;
  const Pixels image = Pattern(64, 64, 3);
  const std::string in = dir.Write("in.sgi", BuildSgi(image, false));
  size_t previous = SIZE_MAX;
  for (const char* level : {"0", "1", "9"}) {
    const std::string out = dir.Path(std::string("level") + level + ".png");
    const RunResult r = RunTool({"convert", "--png-level", level, in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string why;
    const auto got = ReadPng(out, &why, image.channels);
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(*got, image) << "level " << level;
    const size_t size = ReadBytes(out)->size();
    EXPECT_LT(size, previous) << "level " << level;
    previous = size;
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"convert", "--png-level", "10", in, dir.Path("a.png")},
           {"convert", "--png-level=-1", in, dir.Path("a.png")},
           {"convert", "--png-level", "x", in, dir.Path("a.png")},
           {"convert", in, dir.Path("a.png"), "--png-level"},
           {"info", "--png-level=5", in}}) {
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 2) << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("--png-level"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(ReadBytes(dir.Path("a.png")));
}

// A run-length file whose rows are stored in the order given, the tables
// pointing at each where it lies: 0 top row first (file rows from the last
// down), 1 bottom row first, 2 file rows 7 apart, wrapping around.
std::vector<uint8_t> RowsStoredInOrder(const Pixels& image, int order) {
  const std::vector<uint8_t> built = BuildSgi(image, true);
  const uint32_t height = image.height, rows = height * image.channels;
  auto get32 = [&built](size_t at) {
    return uint32_t{built[at]} << 24 | uint32_t{built[at + 1]} << 16 |
           uint32_t{built[at + 2]} << 8 | built[at + 3];
  };
  std::vector<uint8_t> file(built.begin(), built.begin() + 512 + 8 * static_cast<size_t>(rows));
  for (uint32_t k = 0; k < height; ++k) {
    const uint32_t r = order == 0   ? height - 1 - k
                       : order == 1 ? k
                                    : static_cast<uint32_t>((7ull * k) % height);
    for (uint32_t c = 0; c < image.channels; ++c) {
      const size_t entry = size_t{c} * height + r;
      const uint32_t from = get32(512 + 4 * entry), length = get32(512 + 4 * (rows + entry));
      const uint32_t at = static_cast<uint32_t>(file.size());
      for (int b = 0; b < 4; ++b)
        file[512 + 4 * entry + b] = static_cast<uint8_t>(at >> (24 - 8 * b));
      file.insert(file.end(), built.begin() + from, built.begin() + from + length);
    }
  }
  return file;
}

// Whatever order the file stores its rows in, each lands in its place, in
// outputs written in batches of rows (64 rows of RGBA to the megabyte).
TEST(SgiToImageRowOrder, EveryRowLandsInItsPlace) {
  const Pixels image = Pattern(4096, 150, 4);
  const struct {
    int order;
    const char* name;
  } orders[] = {{0, "top first"}, {1, "bottom first"}, {2, "scattered"}};
  for (const auto& order : orders) {
    for (Output output : {Output::kPam, Output::kPgm}) {
      ScratchDir dir;
      const std::string in = dir.Write("in.sgi", RowsStoredInOrder(image, order.order));
      const std::string out = dir.Path(std::string("out") + Extension(output));
      RunResult r = RunTool({"convert", in, out});
      ASSERT_EQ(r.status, 0) << order.name << ": " << r.err;
      std::string why;
      const Pixels expected = Expected(image, output);
      auto got = ReadOutput(out, output, &why, expected.channels);
      ASSERT_TRUE(got) << order.name << ": " << why;
      EXPECT_TRUE(*got == expected) << order.name << ", " << Extension(output);
      EXPECT_EQ(dir.List(),
                (std::vector<std::string>{"in.sgi", "out" + std::string(Extension(output))}));
    }
  }
}

// ---- images to SGI ----

struct Source {
  std::string name;  // file name, whose extension is not what decides
  std::function<void(const std::string& path)> write;
  Pixels expected;    // as the SGI file must hold it
  bool deep = false;  // 16-bit samples, written at --depth 8: rounded, with a note
};

std::vector<uint8_t> Interleaved(const Pixels& p, uint32_t y) {
  const size_t row = static_cast<size_t>(p.width) * p.channels;
  return std::vector<uint8_t>(p.data.begin() + static_cast<std::ptrdiff_t>(y * row),
                              p.data.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
}

Source Png8(const std::string& name, const Pixels& p) {
  static const int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                               PNG_COLOR_TYPE_RGB_ALPHA};
  PngSpec spec{p.width, p.height, kTypes[p.channels - 1], 8, {}, {}, {}};
  for (uint32_t y = 0; y < p.height; ++y) spec.rows.push_back(Interleaved(p, y));
  return {name, [spec](const std::string& path) { ASSERT_TRUE(WritePng(path, spec)); },
          Delivered(p)};
}

// 2-bit palette indices, with transparency for the first two entries.
Source PngPalette() {
  const uint8_t palette[] = {10, 20, 30, 200, 100, 50, 0, 255, 7, 90, 91, 92};
  const uint8_t alpha[] = {0, 128, 255, 255};
  const uint32_t w = 5, h = 3;
  PngSpec spec{w, h, PNG_COLOR_TYPE_PALETTE, 2, {}, {palette, palette + 12}, {alpha, alpha + 2}};
  Pixels expected{w, h, 4, {}};
  for (uint32_t y = 0; y < h; ++y) {
    std::vector<uint8_t> row((w * 2 + 7) / 8, 0);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t index = (x + 2 * y) % 4;
      row[x / 4] |= static_cast<uint8_t>(index << (6 - 2 * (x % 4)));
      expected.data.insert(expected.data.end(), palette + 3 * index, palette + 3 * index + 3);
      expected.data.push_back(alpha[index]);
    }
    spec.rows.push_back(row);
  }
  return {"palette.png", [spec](const std::string& path) { ASSERT_TRUE(WritePng(path, spec)); },
          expected};
}

Source PngGray1() {
  const uint32_t w = 11, h = 2;
  PngSpec spec{w, h, PNG_COLOR_TYPE_GRAY, 1, {}, {}, {}};
  Pixels expected{w, h, 1, {}};
  for (uint32_t y = 0; y < h; ++y) {
    std::vector<uint8_t> row(2, 0);
    for (uint32_t x = 0; x < w; ++x) {
      const bool on = (x * 3 + y) % 5 < 2;
      if (on) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      expected.data.push_back(on ? 255 : 0);
    }
    spec.rows.push_back(row);
  }
  return {"bits.png", [spec](const std::string& path) { ASSERT_TRUE(WritePng(path, spec)); },
          expected};
}

// 16-bit samples b * 257 + 60 scale to b, while their low byte differs.
uint32_t Wide(uint8_t b) { return b * 257u + 60u; }
uint8_t Narrow(uint8_t v) { return static_cast<uint8_t>(v % 196); }

Source PngRgb16() {
  const Pixels p = Pattern(4, 3, 3, 5);
  PngSpec spec{p.width, p.height, PNG_COLOR_TYPE_RGB, 16, {}, {}, {}};
  Pixels expected = Map(p, 3, [](const uint8_t* in, uint8_t* out) {
    for (int c = 0; c < 3; ++c) out[c] = Narrow(in[c]);
  });
  for (uint32_t y = 0; y < p.height; ++y) {
    std::vector<uint8_t> row;
    for (uint8_t v : Interleaved(expected, y)) {
      row.push_back(static_cast<uint8_t>(Wide(v) >> 8));
      row.push_back(static_cast<uint8_t>(Wide(v)));
    }
    spec.rows.push_back(row);
  }
  return {"deep.png", [spec](const std::string& path) { ASSERT_TRUE(WritePng(path, spec)); },
          expected, true};
}

// `trailing` follows the samples; the tool reads no further than it needs.
Source Netpbm(const std::string& name, const std::string& header, const Pixels& p, uint32_t maxval,
              const std::string& trailing = "") {
  std::vector<uint8_t> bytes = Bytes(header);
  Pixels expected = p;
  for (size_t i = 0; i < p.data.size(); ++i) {
    if (maxval > 255) {
      const uint8_t b = Narrow(p.data[i]);
      bytes.push_back(static_cast<uint8_t>(Wide(b) >> 8));
      bytes.push_back(static_cast<uint8_t>(Wide(b)));
      expected.data[i] = b;
    } else {
      const uint8_t v = static_cast<uint8_t>(p.data[i] % (maxval + 1));
      bytes.push_back(v);
      expected.data[i] = static_cast<uint8_t>((v * 255u + maxval / 2) / maxval);
    }
  }
  bytes.insert(bytes.end(), trailing.begin(), trailing.end());
  return {name,
          [bytes](const std::string& path) {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
          },
          Delivered(expected), maxval > 255};
}

Source Pam(uint32_t depth, const char* tupleType) {
  const Pixels p = Pattern(5, 3, depth, depth);
  return Netpbm("image" + std::to_string(depth) + ".pam",
                "P7\n# made by the test\nWIDTH 5\nHEIGHT 3\nDEPTH " + std::to_string(depth) +
                    "\nMAXVAL 255\nTUPLTYPE " + tupleType + "\nENDHDR\n",
                p, 255);
}

std::vector<Source> Sources() {
  return {
      Png8("gray.png", Pattern(5, 3, 1)),
      Png8("gray-alpha.png", Pattern(5, 3, 2)),
      Png8("rgb.png", Pattern(5, 3, 3)),
      Png8("rgba.png", Pattern(5, 3, 4)),
      PngPalette(),
      PngGray1(),
      PngRgb16(),
      Netpbm("gray.pgm", "P5\n# comment\n5 # width\n3\n255\n", Pattern(5, 3, 1), 255),
      Netpbm("dim.pgm", "P5 5 3 15\n", Pattern(5, 3, 1), 15),
      Netpbm("rgb.ppm", "P6\n5 3\n255\n", Pattern(5, 3, 3), 255),
      Netpbm("deep.ppm", "P6\n5 3\n65535\n", Pattern(5, 3, 3), 65535),
      Pam(1, "GRAYSCALE"),
      Pam(2, "GRAYSCALE_ALPHA"),
      Pam(3, "RGB"),
      Pam(4, "RGB_ALPHA"),
      // Samples that look like white space, a comment or a header line must
      // not be taken for part of the header.
      Netpbm("spaces.pgm", "P5 5 3 255\n", Pixels{5, 3, 1, Bytes("\n #\t\r# 255\n\n \tx")}, 255),
      Netpbm("endhdr.pam", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nENDHDR\n",
             Pixels{2, 2, 4, Bytes("\nENDHDR\n# \t\rxyzw")}, 255),
      Netpbm("trailing.ppm", "P6\n5 3\n255\n", Pattern(5, 3, 3, 2), 255, "more bytes"),
      Netpbm("dim-gray-alpha.pam", "P7\nWIDTH 5\nHEIGHT 3\nDEPTH 2\nMAXVAL 15\nENDHDR\n",
             Pattern(5, 3, 2, 4), 15),
      Netpbm("tall-gray-alpha.pam", "P7\nWIDTH 3\nHEIGHT 300\nDEPTH 2\nMAXVAL 255\nENDHDR\n",
             Pattern(3, 300, 2, 6), 255),
      // The content decides, not the name.
      Netpbm("misnamed.png", "P5\n5 3\n255\n", Pattern(5, 3, 1, 9), 255),
  };
}

// The storage options: none (verbatim, the default every reader takes),
// --verbatim (kept, and the same) and --rle.
const char* const kStorageOptions[] = {"", "--verbatim", "--rle"};

class ImageToSgi : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(ImageToSgi, SgiFileHoldsTheImageAndReadsBack) {
  const auto [index, option] = GetParam();
  const std::string storage = kStorageOptions[option];
  const bool verbatim = storage != "--rle";
  const Source source = Sources()[index];
  ScratchDir dir;
  const std::string in = dir.Path(source.name);
  source.write(in);
  const std::string sgi = dir.Path("out.rgb");
  std::vector<std::string> args = {"convert", in, sgi};
  if (!storage.empty()) args.insert(args.begin() + 1, storage);
  // 16-bit sources at 8 bits, the depth this SGI reader decodes.
  if (source.deep) args.insert(args.end(), {"--depth", "8"});
  RunResult r = RunTool(args);
  ASSERT_EQ(r.status, 0) << source.name << ": " << r.err;
  EXPECT_EQ(r.err, source.deep
                       ? "sgitool: " + Quote(in) + ": 16-bit samples written as 8 bits (rounded)\n"
                       : "");

  // The file itself, decoded here and not by the module.
  auto bytes = ReadBytes(sgi);
  ASSERT_TRUE(bytes);
  const SgiHeaderFields header = ReadSgiHeader(*bytes);
  EXPECT_EQ(header.storage, verbatim ? 0 : 1);
  EXPECT_EQ(header.zsize, static_cast<int>(source.expected.channels));
  EXPECT_EQ(header.dimension, source.expected.channels == 1 ? 2 : 3);
  std::string why;
  auto decoded = DecodeSgi(*bytes, &why);
  ASSERT_TRUE(decoded) << why;
  EXPECT_EQ(*decoded, source.expected) << source.name;

  // And back through the module.
  const std::string back = dir.Path("back.pam");
  r = RunTool({"convert", sgi, back});
  ASSERT_EQ(r.status, 0) << r.err;
  auto again = ReadOutput(back, Output::kPam, &why);
  ASSERT_TRUE(again) << why;
  EXPECT_EQ(*again, source.expected) << source.name;
}

std::string ImageToSgiName(const ::testing::TestParamInfo<ImageToSgi::ParamType>& param) {
  static const char* const kSuffix[] = {"_default", "_verbatim", "_rle"};
  std::string name = Sources()[std::get<0>(param.param)].name;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + kSuffix[std::get<1>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Sources, ImageToSgi,
                         ::testing::Combine(::testing::Range<size_t>(0, Sources().size()),
                                            ::testing::Range(0, 3)),
                         ImageToSgiName);

// A verbatim file as written: 4 - ZSIZE zero bytes after the data of gray
// and RGB, without which Blender loses the last stored row.
std::vector<uint8_t> WithSpareBytes(std::vector<uint8_t> file, uint32_t channels) {
  file.resize(file.size() + (channels < 4 ? 4 - channels : 0), 0);
  return file;
}

TEST(SgiToSgi, StorageChangesAndPixelsStay) {
  for (uint32_t channels : {1u, 3u, 4u}) {
    ScratchDir dir;
    const Pixels p = Pattern(6, 4, channels, channels);
    // Run-length to verbatim, the default, gives exactly the file the test
    // builds, with the spare bytes some readers need.
    const std::string rle = dir.Write("in.sgi", BuildSgi(p, true));
    RunResult r = RunTool({"convert", rle, dir.Path("out.SGI")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir.Path("out.SGI")), WithSpareBytes(BuildSgi(p, false), channels))
        << channels << " channels";

    // Verbatim to run-length.
    r = RunTool({"convert", "--rle", dir.Path("out.SGI"), dir.Path("again.bw")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto bytes = ReadBytes(dir.Path("again.bw"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(ReadSgiHeader(*bytes).storage, 1);
    std::string why;
    auto decoded = DecodeSgi(*bytes, &why);
    ASSERT_TRUE(decoded) << why;
    EXPECT_EQ(*decoded, p);
  }
}

TEST(SgiToSgi, ReplacesAnExistingOutput) {
  ScratchDir dir;
  const Pixels p = Pattern(3, 2, 3);
  const std::string in = dir.Write("in.sgi", BuildSgi(p, false));
  // An older, longer file must not leave bytes behind.
  const std::string out = dir.Write("out.sgi", std::vector<uint8_t>(5000, 0xEE));
  RunResult r = RunTool({"convert", "--verbatim", in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(out), WithSpareBytes(BuildSgi(p, false), 3));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.sgi", "out.sgi"}));
}

// ---- failures ----

struct FailureCase {
  std::string label;
  std::function<std::string(const ScratchDir&)> makeInput;
  std::string outName;
  std::string message;
};

std::vector<uint8_t> Truncated(std::vector<uint8_t> file, size_t drop) {
  file.resize(file.size() - drop);
  return file;
}

// A run-length file whose bottom row, the last one loaded, starts past its end.
std::vector<uint8_t> BottomRowPastTheEnd() {
  std::vector<uint8_t> file = BuildSgi(Pattern(5, 4, 1), true);
  const uint32_t past = static_cast<uint32_t>(file.size() + 100);
  for (int i = 0; i < 4; ++i) file[512 + i] = static_cast<uint8_t>(past >> (24 - 8 * i));
  return file;
}

// A netpbm header followed by `count` bytes of samples.
std::vector<uint8_t> Raster(const std::string& header, size_t count) {
  std::vector<uint8_t> file = Bytes(header);
  for (size_t i = 0; i < count; ++i) file.push_back(static_cast<uint8_t>(i * 7 + 1));
  return file;
}

TEST(ConvertFailures, LeaveOutputUntouchedAndNoTemporaryFile) {
  const std::vector<uint8_t> keep = Bytes("previous contents");
  const FailureCase cases[] = {
      {"truncated verbatim to PNG",
       [](const ScratchDir& d) {
         return d.Write("in.sgi", Truncated(BuildSgi(Pattern(5, 4, 3), false), 7));
       },
       "out.png", "in.sgi\": file is truncated"},
      {"run-length bottom row past the end to PAM",
       // The rows above it arrive first and are already being written.
       [](const ScratchDir& d) { return d.Write("in.sgi", BottomRowPastTheEnd()); }, "out.pam",
       "in.sgi\": file is truncated"},
      {"truncated run-length to SGI",
       [](const ScratchDir& d) {
         return d.Write("in.sgi", Truncated(BuildSgi(Pattern(5, 4, 4), true), 3));
       },
       "out.sgi", "in.sgi\": file is truncated"},
      {"plain PGM with a bad sample to PNG",
       [](const ScratchDir& d) { return d.Write("in.pgm", Bytes("P2\n2 1\n255\n7 x\n")); },
       "out.png", "in.pgm\": bad sample in a plain netpbm file"},
      {"too wide for SGI",
       [](const ScratchDir& d) {
         std::vector<uint8_t> pgm = Bytes("P5\n70000 1\n255\n");
         pgm.resize(pgm.size() + 70000, 9);
         return d.Write("wide.pgm", pgm);
       },
       "out.sgi", "at most 65535 x 65535 pixels; the image is 70000 x 1"},
      {"absurd netpbm size",
       [](const ScratchDir& d) {
         return d.Write("huge.pam",
                        Bytes("P7\nWIDTH 4000000000\nHEIGHT 4000000000\nDEPTH 4\nMAXVAL 255\n"
                              "ENDHDR\n"));
       },
       "out.sgi", "too large"},
      {"missing input", [](const ScratchDir& d) { return d.Path("absent.sgi"); }, "out.png",
       "absent.sgi\": cannot open file"},
      {"unknown input",
       [](const ScratchDir& d) { return d.Write("noise.bin", std::vector<uint8_t>(600, 0x42)); },
       "out.sgi", "noise.bin\": not an SGI file and not a PNG, PAM, PPM or PGM file"},
      {"damaged PNG",
       [](const ScratchDir& d) {
         const std::string path = d.Path("whole.png");
         PngSpec spec{4, 4, PNG_COLOR_TYPE_GRAY, 8, {}, {}, {}};
         for (int y = 0; y < 4; ++y) spec.rows.push_back(std::vector<uint8_t>(4, 0x31));
         EXPECT_TRUE(WritePng(path, spec));
         auto bytes = ReadBytes(path);
         std::remove(path.c_str());
         return d.Write("cut.png", Truncated(*bytes, 30));
       },
       "out.sgi", "cut.png\": bad PNG file"},
      {"short PAM raster",
       [](const ScratchDir& d) {
         return d.Write("short.pam",
                        Bytes("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n12345"));
       },
       "out.sgi", "short.pam\": file is truncated"},
      {"gray+alpha PAM a byte short",
       [](const ScratchDir& d) {
         return d.Write("short.pam", Raster("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\n"
                                            "TUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n",
                                            11));
       },
       "out.sgi", "short.pam\": file is truncated"},
      {"RGBA PAM with its header only",
       [](const ScratchDir& d) {
         return d.Write("empty.pam",
                        Raster("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nENDHDR\n", 0));
       },
       "out.sgi", "empty.pam\": file is truncated"},
      {"PPM a row short",
       [](const ScratchDir& d) { return d.Write("short.ppm", Raster("P6\n4 3\n255\n", 24)); },
       "out.sgi", "short.ppm\": file is truncated"},
      {"PGM a byte short",
       [](const ScratchDir& d) { return d.Write("short.pgm", Raster("P5\n4 3\n255\n", 11)); },
       "out.sgi", "short.pgm\": file is truncated"},
      {"PGM of maxval 15 a byte short",
       [](const ScratchDir& d) { return d.Write("short.pgm", Raster("P5\n4 3\n15\n", 11)); },
       "out.sgi", "short.pgm\": file is truncated"},
      {"PPM of 16-bit samples a byte short",
       [](const ScratchDir& d) { return d.Write("short.ppm", Raster("P6\n2 2\n65535\n", 23)); },
       "out.sgi", "short.ppm\": file is truncated"},
      {"gray+alpha within the size limit but not as RGBA",
       // A sparse file holds every sample, so that only the size is at fault:
       // SGI output holds the image, as RGBA.
       [](const ScratchDir& d) {
         const std::string path = d.Write(
             "big.pam", Bytes("P7\nWIDTH 65535\nHEIGHT 17000\nDEPTH 2\nMAXVAL 255\nENDHDR\n"));
         fs::resize_file(path, fs::file_size(path) + uint64_t{65535} * 17000 * 2);
         return path;
       },
       "out.sgi", "big.pam\": image of 65535 x 17000 x 4 bytes is too large to hold"},
  };
  for (const FailureCase& c : cases) {
    ScratchDir dir;
    const std::string in = c.makeInput(dir);
    const std::string out = dir.Write(c.outName, keep);
    const std::vector<std::string> before = dir.List();
    RunResult r = RunTool({"convert", in, out});
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.label << ": " << r.err;
    EXPECT_EQ(ReadBytes(out), keep) << c.label;
    EXPECT_EQ(dir.List(), before) << c.label;
  }
}

// The save's write puts part of the file and fails: the temporary file goes
// and OUT stays as it was, whether the save is verbatim or run-length.
TEST(ConvertFailures, FailedSaveRemovesItsTemporaryFile) {
  for (const char* storage : {"--verbatim", "--rle"}) {
    SCOPED_TRACE(storage);
    ScratchDir dir;
    const std::string in = dir.Write("in.pgm", Bytes("P5\n2 2\n255\nabcd"));
    const std::vector<uint8_t> keep = Bytes("previous contents");
    const std::string out = dir.Write("out.sgi", keep);
    RunResult r = RunWithSaveFaults("SGITOOL_TEST_STALL=fail", {"convert", storage, in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("sgitool: " + Quote(out) + ": write failed", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(ReadBytes(out), keep);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.pgm", "out.sgi"}));
  }
}

#if !defined(_WIN32)
// The disk fills up while the output is written. Where the last bytes of an
// SGI save are still on their way to the file after every write of the
// module has succeeded (a gray verbatim file, written in one stretch), the
// conversion fails all the same; so it does where a netpbm output is
// written in batches behind the load. Nothing is left behind.
bool OutputKindIsSgi(const std::string& name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".sgi";
}

TEST(ConvertFailures, WriteFailuresFoundDuringAndAfterTheWrites) {
  const std::vector<uint8_t> graySgi = BuildSgi(Pattern(1024, 1100, 1), false);
  const struct {
    const char* label;
    std::string in;
    std::vector<uint8_t> bytes;
    std::string out;
    bool verbatim;
  } cases[] = {
      {"gray, verbatim", "in.pgm", Raster("P5\n400 300\n255\n", 400 * 300), "out.sgi", true},
      {"gray, run-length", "in.pgm", Raster("P5\n400 300\n255\n", 400 * 300), "out.sgi", false},
      {"rgb, verbatim", "in.ppm", Raster("P6\n250 200\n255\n", 250 * 200 * 3), "out.sgi", true},
      {"rgb, run-length", "in.ppm", Raster("P6\n250 200\n255\n", 250 * 200 * 3), "out.sgi", false},
      {"sgi to pam, many batches", "in.sgi", graySgi, "out.pam", false},
      {"sgi to pgm, one batch", "in.sgi", BuildSgi(Pattern(400, 300, 1), false), "out.pgm", false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string in = dir.Write(c.in, c.bytes);
    const std::vector<uint8_t> keep = Bytes("previous contents");
    const std::string out = dir.Write(c.out, keep);
    std::vector<std::string> args = {"convert", in, out};
    // --rle applies to SGI output only.
    if (!c.verbatim && OutputKindIsSgi(c.out)) args.insert(args.begin() + 1, "--rle");
    RunResult r;
    {
      testsupport::FileSizeLimit limit(100000);  // below every output's size
      ASSERT_TRUE(limit.ok());
      r = RunTool(args);
    }
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, "sgitool: " + Quote(out) + ": write failed: File too large\n") << c.label;
    EXPECT_EQ(ReadBytes(out), keep) << c.label;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{c.in, c.out})) << c.label;
  }
}
#endif

TEST(ConvertFailures, OutputDirectoryMissing) {
  ScratchDir dir;
  const std::string in = dir.Write("in.sgi", BuildSgi(Pattern(2, 2, 1), false));
  for (const char* name : {"none/out.png", "none/out.sgi", "none/out.pam"}) {
    RunResult r = RunTool({"convert", in, dir.Path(name)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create file"), std::string::npos) << r.err;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.sgi"}));
  }
}

// When both IN and OUT's directory are at fault, the message is about IN,
// for every kind of output.
TEST(ConvertFailures, InputFaultNamedBeforeOutputFault) {
  ScratchDir dir;
  const std::string in = dir.Write("in.sgi", BottomRowPastTheEnd());
  for (const char* name : {"none/out.png", "none/out.sgi", "none/out.pam"}) {
    RunResult r = RunTool({"convert", in, dir.Path(name)});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "sgitool: " + Quote(in) + ": file is truncated\n") << name;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.sgi"})) << name;
  }
}

// A netpbm input shorter than its header says is refused before anything is
// made beside OUT: the message is about IN even where OUT cannot be made.
TEST(ConvertFailures, ShortNetpbmRefusedBeforeTheOutputIsMade) {
  const struct {
    std::string name;
    std::vector<uint8_t> bytes;
  } inputs[] = {
      {"gray.pgm", Raster("P5\n4 3\n255\n", 11)},
      {"rgb.ppm", Raster("P6\n4 3\n255\n", 35)},
      {"gray-alpha.pam", Raster("P7\nWIDTH 4\nHEIGHT 3\nDEPTH 2\nMAXVAL 255\nENDHDR\n", 23)},
      {"rgba.pam", Raster("P7\nWIDTH 4\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nENDHDR\n", 47)},
  };
  for (const auto& input : inputs) {
    ScratchDir dir;
    const std::string in = dir.Write(input.name, input.bytes);
    RunResult r = RunTool({"convert", in, dir.Path("none/out.sgi")});
    EXPECT_EQ(r.status, 1) << input.name;
    EXPECT_EQ(r.err, "sgitool: " + Quote(in) + ": file is truncated\n") << input.name;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{input.name})) << input.name;
  }
}

// IN is cut short by another process once the output is made, before its
// first row is read or asked for. The tool reads IN from a mapping of the
// file; the rows lost are found, that file fails with a message naming it,
// the file begun goes and OUT stays as it was, for every layout the rows are
// served in (gray+alpha through a converted row) and for SGI read by the
// library, verbatim and run-length. In a batch the other files go on.
TEST(ConvertFailures, InputCutShortDuringTheSaveFailsThatFileOnly) {
  const std::string header = "P7\nWIDTH 1024\nHEIGHT 4000\nDEPTH ";
  auto pam = [&header](int depth) {
    return Raster(header + std::to_string(depth) + "\nMAXVAL 255\nENDHDR\n",
                  size_t{1024} * 4000 * depth);
  };
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    const char* from;  // IN's extension
    const char* to;    // OUT's
  } cases[] = {
      {"PAM of depth 1", pam(1), "pam", "sgi"},
      {"PAM of depth 2", pam(2), "pam", "sgi"},
      {"PAM of depth 4", pam(4), "pam", "sgi"},
      {"SGI verbatim", BuildSgi(Pattern(1024, 4000, 1), false), "sgi", "pam"},
      {"SGI run-length", BuildSgi(Pattern(1024, 4000, 3), true), "sgi", "pam"},
  };
  for (const auto& c : cases) {
    for (bool batch : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (batch ? ", batch" : ", one file"));
      ScratchDir dir;
      const std::string in = dir.Write(std::string("in.") + c.from, c.bytes);
      const std::vector<uint8_t> keep = Bytes("previous contents");
      const std::string out = dir.Write(std::string("in.") + c.to, keep);
      const std::string shrink = "SGITOOL_TEST_SHRINK=" + ShellQuote(in);
      std::vector<std::string> names = {std::string("in.") + c.from, std::string("in.") + c.to};
      RunResult r;
      if (batch) {
        const std::string other = dir.Write(std::string("other.") + c.from, c.bytes);
        names.insert(names.end(), {std::string("other.") + c.from, std::string("other.") + c.to});
        r = RunWithSaveFaults(shrink, {"convert", "-j", "1", in, other, "--to", c.to});
      } else {
        r = RunWithSaveFaults(shrink, {"convert", in, out});
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(
          r.err.find("sgitool: " + Quote(in) + ": the input changed size while it was read\n"),
          std::string::npos)
          << r.err;
      EXPECT_EQ(ReadBytes(out), keep);
      if (batch) {
        EXPECT_NE(r.err.find("1 of 2 files converted, 1 failed"), std::string::npos) << r.err;
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(dir.List(), names);
    }
  }
}

// A PAM of maxval 65535 as the module's 8-bit rows of the same file: each
// sample's high byte, gray+alpha as RGBA.
std::optional<Pixels> HighBytesOfPam16(const std::vector<uint8_t>& file, std::string* why) {
  const std::string text(file.begin(), file.end());
  const size_t end = text.find("ENDHDR\n");
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) {
    *why = "not a PAM";
    return std::nullopt;
  }
  unsigned width = 0, height = 0, depth = 0, maxval = 0;
  std::istringstream header(text.substr(3, end - 3));
  for (std::string key, value; header >> key >> value;) {
    if (key == "WIDTH") width = std::stoul(value);
    if (key == "HEIGHT") height = std::stoul(value);
    if (key == "DEPTH") depth = std::stoul(value);
    if (key == "MAXVAL") maxval = std::stoul(value);
  }
  const uint64_t samples = uint64_t{width} * height * depth;
  if (maxval != 65535 || depth < 1 || depth > 4 || file.size() - (end + 7) != samples * 2) {
    *why = "not a 16-bit PAM of its size";
    return std::nullopt;
  }
  Pixels p;
  p.width = width;
  p.height = height;
  p.channels = depth == 2 ? 4 : depth;
  for (uint64_t i = 0; i < samples; i += depth) {
    const uint8_t* pixel = file.data() + end + 7 + i * 2;
    if (depth == 2) {
      p.data.insert(p.data.end(), {pixel[0], pixel[0], pixel[0], pixel[2]});
    } else {
      for (unsigned c = 0; c < depth; ++c) p.data.push_back(pixel[c * 2]);
    }
  }
  return p;
}

// Every corpus file that probes as SGI, converted to PAM: the pixels are the
// rows the module delivers, so their CRC is the manifest's. 16-bit files are
// read by the library at 16 bits: their high bytes are the module's rows,
// and their failures are the library's.
TEST(ConvertCorpus, PamPixelsMatchTheManifest) {
  const std::vector<testsupport::ManifestRow> rows = testsupport::ReadManifest(SGI_CORPUS_DIR);
  if (rows.empty()) GTEST_SKIP() << "no corpus at " << SGI_CORPUS_DIR;
  ScratchDir dir;
  for (const auto& row : rows) {
    if (row.probe != 1) continue;
    const std::string out = dir.Path("out.pam");
    const std::string in = std::string(SGI_CORPUS_DIR) + "/" + row.file;
    const auto file = ReadBytes(in);
    ASSERT_TRUE(file && file->size() > 2) << row.file;
    const bool deep = (*file)[3] == 2;  // BPC
    RunResult r = RunTool({"convert", in, out});
    if (row.load != 1) {
      EXPECT_EQ(r.status, 1) << row.file;
      if (row.load == -7) {
        // Refused from the header where the image is past the 4 GiB a read
        // holds (at the tool's 4 channels at most), else found cut short.
        const uint64_t bytes = uint64_t(row.width) * uint64_t(row.height) *
                               uint64_t(std::min(row.probeBpp / 8, 4)) * (deep ? 2 : 1);
        const char* said = bytes > (uint64_t{1} << 32) ? " is too large (limit 4096 MiB)\n"
                                                       : ": file is truncated\n";
        EXPECT_NE(r.err.find(said), std::string::npos) << row.file << ": " << r.err;
      }
      EXPECT_EQ(dir.List(), std::vector<std::string>{}) << row.file;
      continue;
    }
    ASSERT_EQ(r.status, 0) << row.file << ": " << r.err;
    std::string why;
    auto got = deep ? HighBytesOfPam16(*ReadBytes(out), &why) : ReadOutput(out, Output::kPam, &why);
    ASSERT_TRUE(got) << row.file << ": " << why;
    EXPECT_EQ(got->channels, static_cast<uint32_t>(row.requestBpp / 8)) << row.file;
    EXPECT_EQ(got->width, static_cast<uint32_t>(row.width));
    EXPECT_EQ(got->height, static_cast<uint32_t>(row.height));
    EXPECT_EQ(testsupport::Crc32(0, got->data.data(), got->data.size()), row.crc32) << row.file;
    std::remove(out.c_str());
  }
}

}  // namespace
}  // namespace tooltest
