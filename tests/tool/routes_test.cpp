// Every reader to every writer: each input format (SGI verbatim and
// run-length, PNG, PAM of maxval 255 and 65535, PPM, PGM, plain P2 and P3)
// converted to each output format gives exactly the pixels the output
// format holds of the input's, read back by decoders of the tests' own.
#include <gtest/gtest.h>
#include <png.h>

#include <functional>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// Every pixel of `in` as `channels` samples.
Pixels Map(const Pixels& in, uint32_t channels,
           const std::function<void(const uint8_t*, uint8_t*)>& pixel) {
  Pixels out{in.width, in.height, channels, {}};
  out.data.resize(size_t{in.width} * in.height * channels);
  for (size_t i = 0; i < size_t{in.width} * in.height; ++i) {
    pixel(in.data.data() + i * in.channels, out.data.data() + i * channels);
  }
  return out;
}

Pixels GrayAlphaAsRgba(const Pixels& in) {
  if (in.channels != 2) return in;
  return Map(in, 4, [](const uint8_t* p, uint8_t* out) {
    out[0] = out[1] = out[2] = p[0];
    out[3] = p[1];
  });
}

std::string Dimensions(const Pixels& p) {
  return std::to_string(p.width) + " " + std::to_string(p.height);
}

std::vector<uint8_t> Pam(const Pixels& p, uint32_t maxval) {
  static const char* const kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  std::vector<uint8_t> file =
      Bytes("P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
            "\nDEPTH " + std::to_string(p.channels) + "\nMAXVAL " + std::to_string(maxval) +
            "\nTUPLTYPE " + kTypes[p.channels - 1] + "\nENDHDR\n");
  for (uint8_t v : p.data) {
    if (maxval == 255) {
      file.push_back(v);
    } else {  // v * 257 scales back to v exactly
      file.push_back(v);
      file.push_back(v);
    }
  }
  return file;
}

std::vector<uint8_t> Binary(const Pixels& p, char kind) {
  std::vector<uint8_t> file = Bytes(std::string("P") + kind + "\n" + Dimensions(p) + "\n255\n");
  file.insert(file.end(), p.data.begin(), p.data.end());
  return file;
}

// Decimal samples, a comment among them, lines of a few samples.
std::vector<uint8_t> Plain(const Pixels& p, char kind) {
  std::string text = std::string("P") + kind + "\n# plain\n" + Dimensions(p) + "\n255\n";
  for (size_t i = 0; i < p.data.size(); ++i) {
    text += std::to_string(p.data[i]) + (i % 5 == 4 ? "\n" : " ");
    if (i == 3) text += "# a comment between samples\n";
  }
  return Bytes(text);
}

struct Input {
  const char* what;
  const char* name;
  std::vector<uint32_t> channels;  // the channel counts the format holds
  std::function<std::vector<uint8_t>(const Pixels&, const std::string& path)> make;
  bool sgi = false;   // gray+alpha comes as RGBA
  bool deep = false;  // 16-bit samples: written at --depth 8, with the note
};

const std::vector<Input>& Inputs() {
  static const std::vector<Input> inputs = {
      {"SGI verbatim",
       "in.sgi",
       {1, 2, 3, 4},
       [](const Pixels& p, const std::string&) { return BuildSgi(p, false); },
       true},
      {"SGI run-length",
       "in.rgb",
       {1, 2, 3, 4},
       [](const Pixels& p, const std::string&) { return BuildSgi(p, true); },
       true},
      {"PNG",
       "in.png",
       {1, 2, 3, 4},
       [](const Pixels& p, const std::string& path) {
         static const int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                      PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
         PngSpec spec{p.width, p.height, kTypes[p.channels - 1], 8, {}, {}, {}};
         const size_t row = size_t{p.width} * p.channels;
         for (uint32_t y = 0; y < p.height; ++y) {
           spec.rows.emplace_back(p.data.begin() + static_cast<std::ptrdiff_t>(y * row),
                                  p.data.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
         }
         EXPECT_TRUE(WritePng(path, spec));
         return *ReadBytes(path);
       }},
      {"PAM",
       "in.pam",
       {1, 2, 3, 4},
       [](const Pixels& p, const std::string&) { return Pam(p, 255); }},
      {"PAM of maxval 65535",
       "in16.pam",
       {1, 2, 3, 4},
       [](const Pixels& p, const std::string&) { return Pam(p, 65535); },
       false,
       true},
      {"PPM", "in.ppm", {3}, [](const Pixels& p, const std::string&) { return Binary(p, '6'); }},
      {"PGM", "in.pgm", {1}, [](const Pixels& p, const std::string&) { return Binary(p, '5'); }},
      {"plain PPM (P3)",
       "in3.ppm",
       {3},
       [](const Pixels& p, const std::string&) { return Plain(p, '3'); }},
      {"plain PGM (P2)",
       "in2.pgm",
       {1},
       [](const Pixels& p, const std::string&) { return Plain(p, '2'); }},
  };
  return inputs;
}

struct Output {
  const char* name;
  std::vector<std::string> options;
  // What the format holds of the delivered pixels.
  std::function<Pixels(const Pixels&)> expected;
};

const std::vector<Output>& Outputs() {
  static const std::vector<Output> outputs = {
      {"out.sgi", {}, GrayAlphaAsRgba},
      {"out.rgb", {"--rle"}, GrayAlphaAsRgba},
      {"out.png", {}, [](const Pixels& p) { return p; }},
      {"out.pam", {}, [](const Pixels& p) { return p; }},
      {"out.ppm",
       {},
       [](const Pixels& p) {
         const uint32_t z = p.channels;
         return Map(p, 3, [z](const uint8_t* in, uint8_t* out) {
           for (int c = 0; c < 3; ++c) out[c] = z < 3 ? in[0] : in[c];
         });
       }},
      {"out.pgm",
       {},
       [](const Pixels& p) {
         const uint32_t z = p.channels;
         return Map(p, 1, [z](const uint8_t* in, uint8_t* out) {
           out[0] = z < 3 ? in[0] : Luma(in[0], in[1], in[2]);
         });
       }},
  };
  return outputs;
}

// PNG in `want` channels, where it holds the same pixels with fewer.
std::optional<Pixels> ReadBack(const std::string& path, std::string* why, uint32_t want = 0) {
  const std::string extension = path.substr(path.rfind('.'));
  if (extension == ".png") return ReadPng(path, why, want);
  const auto bytes = ReadBytes(path);
  if (!bytes) {
    *why = "no output file";
    return std::nullopt;
  }
  if (extension == ".sgi" || extension == ".rgb") return DecodeSgi(*bytes, why);
  std::string tupleType;
  return ReadNetpbm(*bytes, &tupleType, why);
}

TEST(Routes, EveryReaderToEveryWriterGivesExactPixels) {
  for (const Input& input : Inputs()) {
    for (uint32_t channels : input.channels) {
      // Odd sizes, so that no row or column count lines up with anything.
      const Pixels image = Pattern(7, 5, channels, channels);
      const Pixels delivered = input.sgi ? GrayAlphaAsRgba(image) : image;
      for (const Output& output : Outputs()) {
        SCOPED_TRACE(std::string(input.what) + " of " + std::to_string(channels) + " channels to " +
                     output.name);
        ScratchDir dir;
        const std::string in = dir.Path(input.name);
        dir.Write(input.name, input.make(image, in));
        const std::string out = dir.Path(output.name);
        std::vector<std::string> args = {"convert", in, out};
        args.insert(args.end(), output.options.begin(), output.options.end());
        if (input.deep) args.insert(args.end(), {"--depth", "8"});
        const RunResult r = RunTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, input.deep ? "sgitool: " + Quote(in) +
                                          ": 16-bit samples written as 8 bits (rounded)\n"
                                    : "");
        std::string why;
        const Pixels expected = output.expected(delivered);
        const auto got = ReadBack(out, &why, expected.channels);
        ASSERT_TRUE(got) << why;
        EXPECT_TRUE(*got == expected) << got->width << "x" << got->height << "x" << got->channels;
        EXPECT_EQ(dir.List(), (std::vector<std::string>{input.name, output.name}));
      }
    }
  }
}

// Standard input cannot be mapped: its copy is; a pipe in and out goes
// through the same pump as files, PNG to PAM and PAM to PNG alike.
TEST(Routes, StandardInputAndOutput) {
  const Pixels image = Pattern(6, 4, 4, 3);
  for (const Output& output : {Outputs()[2], Outputs()[3]}) {
    const std::string format = std::string(output.name).substr(4);
    SCOPED_TRACE(format);
    ScratchDir dir;
    const std::string in =
        dir.Write(format == "png" ? "in.pam" : "in.png",
                  format == "png" ? Pam(image, 255) : Inputs()[2].make(image, dir.Path("in.png")));
    const RunResult r = RunShell(ShellQuote(SGITOOL_PATH) + " convert - - --to " + format + " < " +
                                 ShellQuote(in) + " > " + ShellQuote(dir.Path(output.name)));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string why;
    const auto got = ReadBack(dir.Path(output.name), &why, image.channels);
    ASSERT_TRUE(got) << why;
    EXPECT_TRUE(*got == image);
  }
}

}  // namespace
}  // namespace tooltest
