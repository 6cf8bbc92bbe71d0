// What a new user meets: folders of files with one stem, whole folders, a
// batch run again with -n, one file onto itself, 16-bit input, options that
// do not apply, plain netpbm, and messages and exit codes for each mistake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

// A verbatim SGI file of 16-bit samples, BPC 2, from 8-bit pixels: each
// sample's high byte is the pixel's, its low byte 0x5A.
std::vector<uint8_t> Sgi16(const Pixels& image) {
  std::vector<uint8_t> file(512, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    file[at] = static_cast<uint8_t>(v >> 8);
    file[at + 1] = static_cast<uint8_t>(v);
  };
  put16(0, 474);
  file[3] = 2;
  put16(4, image.channels == 1 ? 2 : 3);
  put16(6, image.width);
  put16(8, image.height);
  put16(10, image.channels);
  file[18] = 0xFF, file[19] = 0xFF;
  for (uint32_t c = 0; c < image.channels; ++c) {
    for (uint32_t r = 0; r < image.height; ++r) {
      for (uint32_t x = 0; x < image.width; ++x) {
        file.push_back(image.At(x, image.height - 1 - r, c));
        file.push_back(0x5A);
      }
    }
  }
  return file;
}

// hopper.bw, hopper.rgb and hopper.sgi in one folder: refused as colliding
// with advice that fits (-k, since -o was given), then converted with -k.
TEST(Frictions, SameStemsConvertWithKeepExtension) {
  ScratchDir dir;
  std::vector<std::string> ins;
  fs::create_directories(dir.Path("in"));
  fs::create_directories(dir.Path("out"));
  const char* const names[] = {"hopper.bw", "hopper.rgb", "hopper.sgi"};
  for (uint32_t i = 0; i < 3; ++i) {
    ins.push_back(dir.Write(std::string("in/") + names[i],
                            BuildSgi(Pattern(3, 2, i == 0 ? 1 : 3, i), false)));
  }
  std::vector<std::string> args = {"convert"};
  args.insert(args.end(), ins.begin(), ins.end());
  args.insert(args.end(), {"--to", "png", "-o", dir.Path("out")});
  const RunResult refused = RunTool(args);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("use -k to keep the inputs' extensions"), std::string::npos)
      << refused.err;
  args.push_back("-k");
  const RunResult r = RunTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.Tree(), (std::vector<std::string>{"in/hopper.bw", "in/hopper.rgb", "in/hopper.sgi",
                                                  "out/hopper.bw.png", "out/hopper.rgb.png",
                                                  "out/hopper.sgi.png"}));
  std::string why;
  const auto got = ReadPng(dir.Path("out/hopper.bw.png"), &why, 1);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(*got, Pattern(3, 2, 1, 0));
}

// -r takes a folder and mirrors its tree under -o DIR, made as mkdir -p
// makes it, taking the files of the formats sgitool reads; a folder without
// -r is refused with the advice.
TEST(Frictions, RecursiveMirrorsAFolderTree) {
  ScratchDir dir;
  fs::create_directories(dir.Path("textures/sub/deeper"));
  dir.Write("textures/a.sgi", BuildSgi(Pattern(2, 2, 3, 1), false));
  dir.Write("textures/sub/b.RGB", BuildSgi(Pattern(2, 2, 3, 2), true));
  dir.Write("textures/sub/deeper/c.pam",
            Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nx"));
  dir.Write("textures/notes.txt", Bytes("not an image"));
  const RunResult plain = RunTool({"convert", dir.Path("textures"), "--to", "sgi"});
  EXPECT_EQ(plain.status, 2);
  EXPECT_NE(plain.err.find("is a directory; use -r"), std::string::npos) << plain.err;
  const RunResult done =
      RunTool({"convert", "-r", dir.Path("textures"), "--to", "sgi", "-o", dir.Path("out/new")});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "sgitool: 3 files converted\n");
  EXPECT_EQ(dir.Tree(),
            (std::vector<std::string>{
                "out/new/a.sgi", "out/new/sub/b.sgi", "out/new/sub/deeper/c.sgi", "textures/a.sgi",
                "textures/notes.txt", "textures/sub/b.RGB", "textures/sub/deeper/c.pam"}));
}

// A 16-bit input written at 8 bits gets one note (none with -q), its samples
// rounded; convert X X is refused as the many-file form refuses it, the file
// kept.
TEST(Frictions, SixteenBitNoteAndOneFileOntoItself) {
  ScratchDir dir;
  const std::vector<uint8_t> wide = Sgi16(Pattern(3, 2, 3));
  const std::string in = dir.Write("deep.sgi", wide);
  const RunResult r = RunTool({"convert", "--depth", "8", in, dir.Path("out.pam")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "sgitool: " + Quote(in) + ": 16-bit samples written as 8 bits (rounded)\n");
  std::string tuple, why;
  const auto got = ReadNetpbm(*ReadBytes(dir.Path("out.pam")), &tuple, &why);
  ASSERT_TRUE(got) << why;
  Pixels rounded = Pattern(3, 2, 3);
  for (uint8_t& s : rounded.data)
    s = static_cast<uint8_t>(((s * 256u + 0x5A) * 255 + 32767) / 65535);
  EXPECT_EQ(*got, rounded);
  const RunResult quiet = RunTool({"convert", "-q", "--depth", "8", in, dir.Path("out.png")});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  ASSERT_EQ(link(in.c_str(), dir.Path("link.sgi").c_str()), 0);
  for (const std::string& same : {in, dir.Path("./deep.sgi"), dir.Path("link.sgi")}) {
    const RunResult onto = RunTool({"convert", in, same});
    EXPECT_EQ(onto.status, 2) << same;
    EXPECT_NE(onto.err.find("would be written over the input"), std::string::npos) << onto.err;
    EXPECT_EQ(ReadBytes(in), wide);
  }
}

// Each mistake on the command line: one message that says what is wrong, and
// exit status 2, whichever way the mistake is made.
TEST(Frictions, CommandLineMistakesSayWhatIsWrong) {
  ScratchDir dir;
  const std::string in = dir.Write("a.sgi", BuildSgi(Pattern(2, 2, 3), false));
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"convert", "--rle", in, dir.Path("a.png")},
       "--rle and --verbatim apply to SGI output only"},
      {{"convert", "--rle", in, "--to", "pam"}, "--rle and --verbatim apply to SGI output only"},
      {{"convert", "--png-level", "3", in, dir.Path("b.sgi")},
       "--png-level applies to PNG output only"},
      {{"convert", in, dir.Path("a.xyz")}, "unknown output format \".xyz\" of OUT"},
      {{"convert", in, "--to", "xyz"}, "unknown format \"xyz\""},
      {{"convert", in, "--to", ""}, "--to needs a format: png, pam"},
      {{"convert", in, "--to", "png", "-o", ""}, "-o needs a directory"},
      {{"convert", in, "--to", "png", "-o", in}, "\": not a directory"},
      {{"convert", in, dir.Path("")}, "is a directory; give OUT a file name"},
      {{"-v"}, "unknown option -v; did you mean -V?"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.status, 2) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(RunTool({"-V"}).status, 0);
  EXPECT_EQ(dir.Tree(), std::vector<std::string>{"a.sgi"});
}

// Plain netpbm (P2, P3) is read as the raw forms are, comments and all.
TEST(Frictions, PlainNetpbmIsRead) {
  const struct {
    const char* name;
    std::string text;
    Pixels expected;
  } cases[] = {
      {"gray.pgm", "P2\n# a comment\n3 2\n15\n0 5 10\n15 1 2\n",
       Pixels{3, 2, 1, {0, 85, 170, 255, 17, 34}}},
      {"rgb.ppm", "P3 2 1 255\n255 0 0  0 0 255\n", Pixels{2, 1, 3, {255, 0, 0, 0, 0, 255}}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string in = dir.Write(c.name, Bytes(c.text));
    const RunResult r = RunTool({"convert", in, dir.Path("out.sgi")});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    std::string why;
    const auto got = DecodeSgi(*ReadBytes(dir.Path("out.sgi")), &why);
    ASSERT_TRUE(got) << c.name << ": " << why;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  ScratchDir dir;
  const std::string cut = dir.Write("cut.pgm", Bytes("P2\n2 2\n255\n1 2 3"));
  const RunResult r = RunTool({"convert", cut, dir.Path("out.sgi")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file is truncated"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tooltest
