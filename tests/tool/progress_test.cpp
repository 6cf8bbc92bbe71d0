// The progress bar on a terminal: one bar for the whole conversion, naming
// OUT, fitting the terminal's width or left out, and erased at the end.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

const std::string kErase = "\033[K";

// The lines the bar drew: every "\r...\033[K" but the final erase.
std::vector<std::string> Draws(const std::string& terminal) {
  std::vector<std::string> draws;
  for (size_t at = terminal.find('\r'); at != std::string::npos;) {
    const size_t end = terminal.find(kErase, at);
    if (end == std::string::npos) {
      draws.push_back(terminal.substr(at + 1));  // unterminated: a fault the caller sees
      break;
    }
    if (end > at + 1) draws.push_back(terminal.substr(at + 1, end - at - 1));
    at = terminal.find('\r', end);
  }
  return draws;
}

size_t CodePoints(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Columns on a terminal for the text these tests draw: CJK ideographs and
// kana take two, everything else one.
size_t ScreenColumns(const std::string& text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    // U+3040 to U+9FFF: E3 81 80 to E9 BF BF.
    n += c >= 0xE3 && c <= 0xE9 ? 2 : 1;
  }
  return n;
}

int Percent(const std::string& draw) {
  const size_t sign = draw.rfind('%');
  if (sign == std::string::npos) return -1;
  size_t start = sign;
  while (start > 0 && draw[start - 1] >= '0' && draw[start - 1] <= '9') --start;
  return start == sign ? -1 : std::stoi(draw.substr(start, sign - start));
}

struct Conversion {
  const char* what;
  std::string inName;
  std::vector<uint8_t> (*make)(const Pixels& image);
  std::string outName;
};

std::vector<uint8_t> RleSgi(const Pixels& image) { return BuildSgi(image, true); }

std::vector<uint8_t> Pam(const Pixels& image) {
  std::vector<uint8_t> pam = Bytes(
      "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " + std::to_string(image.height) +
      "\nDEPTH " + std::to_string(image.channels) + "\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n");
  pam.insert(pam.end(), image.data.begin(), image.data.end());
  return pam;
}

TEST(Progress, OneBarThatFitsTheTerminalNamesOutAndIsErased) {
  const Pixels image = Pattern(8, 600, 3);
  const Conversion conversions[] = {
      {"SGI to PNG", "in.sgi", RleSgi, "out.png"},  {"SGI to PAM", "in.sgi", RleSgi, "out.pam"},
      {"SGI to SGI", "in.sgi", RleSgi, "out.rgb"},  {"PAM to SGI", "in.pam", Pam, "out.sgi"},
      {"PNG to SGI", "in.png", nullptr, "out.sgi"}, {"PNG to PAM", "in.png", nullptr, "out.pam"},
      {"PAM to PNG", "in.pam", Pam, "out.png"},     {"PAM to PGM", "in.pam", Pam, "out.pgm"},
  };
  for (const Conversion& c : conversions) {
    for (int columns : {200, 60, 33, 20, 19, 10}) {
      SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(columns) + " columns");
      ScratchDir dir;
      std::string in = dir.Path(c.inName);
      if (c.make != nullptr) {
        dir.Write(c.inName, c.make(image));
      } else {
        PngSpec spec{image.width, image.height, PNG_COLOR_TYPE_RGB, 8, {}, {}, {}};
        const size_t row = size_t{image.width} * image.channels;
        for (uint32_t y = 0; y < image.height; ++y) {
          spec.rows.emplace_back(image.data.begin() + static_cast<std::ptrdiff_t>(y * row),
                                 image.data.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
        }
        ASSERT_TRUE(WritePng(in, spec));
      }
      const std::string out = dir.Path(c.outName);
      const RunResult r = RunToolOnTerminal({"convert", in, out}, columns);
      ASSERT_EQ(r.status, 0) << r.out;
      ASSERT_TRUE(ReadBytes(out));
      if (columns < 20) {
        EXPECT_EQ(r.out, "") << "no bar on a terminal this narrow";
        continue;
      }
      // Nothing moves to a new line, and the last bytes erase the bar.
      EXPECT_EQ(r.out.find('\n'), std::string::npos) << r.out;
      ASSERT_GE(r.out.size(), kErase.size() + 1);
      EXPECT_EQ(r.out.substr(r.out.size() - kErase.size() - 1), "\r" + kErase) << r.out;
      const std::vector<std::string> draws = Draws(r.out);
      ASSERT_GE(draws.size(), 2u) << r.out;
      int last = -1;
      for (const std::string& draw : draws) {
        EXPECT_LT(CodePoints(draw), static_cast<size_t>(columns)) << draw;
        EXPECT_EQ(draw.find(".sgitool-"), std::string::npos) << "the temporary file: " << draw;
        const int percent = Percent(draw);
        // One bar from 0 to 100 over the whole conversion, never starting again.
        EXPECT_GE(percent, last) << r.out;
        last = percent;
      }
      EXPECT_EQ(Percent(draws.front()), 0) << r.out;
      EXPECT_EQ(last, 100) << r.out;
      if (columns == 200) {
        EXPECT_NE(draws.back().find(out), std::string::npos) << "OUT named: " << draws.back();
      } else if (columns <= 33) {
        EXPECT_EQ(draws.back().find(dir.Path("")), std::string::npos) << draws.back();
      }
    }
  }
}

// Every message starts at the start of a line: at the start of the output,
// after a line end, or right after the bar's erase.
void ExpectMessagesOnCleanLines(const std::string& terminal) {
  for (size_t at = terminal.find("sgitool:"); at != std::string::npos;
       at = terminal.find("sgitool:", at + 1)) {
    const bool clean = at == 0 || terminal[at - 1] == '\n' ||
                       (at >= 4 && terminal.compare(at - 4, 4, "\r" + kErase) == 0);
    EXPECT_TRUE(clean) << "message after a bar: " << terminal;
  }
}

// A name of wide characters is cut by the columns it takes, not by its code
// points or bytes: the bar never overflows the line.
TEST(Progress, WideCharactersAreMeasuredInColumns) {
  const std::string wide =
      "\xe5\x86\x99\xe7\x9c\x9f\xe3\x81\xae\xe7\x94\xbb\xe5\x83\x8f";  // 5 ideographs and kana
  std::string name;
  for (int i = 0; i < 8; ++i) name += wide;
  for (int columns : {200, 80, 40, 24}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    ScratchDir dir;
    const std::string in = dir.Write("in.sgi", BuildSgi(Pattern(8, 600, 3), true));
    const std::string out = dir.Path(name + ".pam");
    const RunResult r = RunToolOnTerminal({"convert", in, out}, columns);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> draws = Draws(r.out);
    ASSERT_GE(draws.size(), 2u) << r.out;
    for (const std::string& draw : draws) {
      EXPECT_LT(ScreenColumns(draw), static_cast<size_t>(columns)) << draw;
    }
    if (columns == 200) {
      EXPECT_NE(draws.back().find(name), std::string::npos) << draws.back();
    }
  }
}

TEST(Progress, ABatchHasOneBarCountingFiles) {
  ScratchDir dir;
  std::vector<std::string> args = {"convert"};
  for (int i = 0; i < 6; ++i) {
    args.push_back(dir.Write("in" + std::to_string(i) + ".sgi",
                             BuildSgi(Pattern(4, 300, 3, static_cast<uint32_t>(i)), true)));
  }
  args.push_back(dir.Write("bad.sgi", Bytes("not an image at all")));
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    std::vector<std::string> batch = args;
    batch.insert(batch.end(), {"--to", "png", "-j", jobs});
    const RunResult r = RunToolOnTerminal(batch, 60);
    EXPECT_EQ(r.status, 1) << r.out;
    ExpectMessagesOnCleanLines(r.out);
    EXPECT_NE(r.out.find("6 of 7 files converted, 1 failed"), std::string::npos) << r.out;
    // Only the batch's bar, never one of a conversion.
    EXPECT_EQ(r.out.find("writing"), std::string::npos) << r.out;
    const std::vector<std::string> draws = Draws(r.out.substr(0, r.out.rfind("\r" + kErase)));
    ASSERT_FALSE(draws.empty()) << r.out;
    EXPECT_NE(draws.back().find("7/7"), std::string::npos) << draws.back();
    for (const std::string& draw : draws) EXPECT_LT(CodePoints(draw), 60u) << draw;

    batch.push_back("-q");
    const RunResult quiet = RunToolOnTerminal(batch, 60);
    EXPECT_EQ(quiet.status, 1);
    // The failure is still reported; the bar and the summary are not.
    EXPECT_NE(quiet.out.find("bad.sgi"), std::string::npos) << quiet.out;
    EXPECT_EQ(quiet.out.find("converted"), std::string::npos) << quiet.out;
    EXPECT_EQ(quiet.out.find('['), std::string::npos) << quiet.out;
  }
}

TEST(Progress, AMessageClearsTheBarFirst) {
  // A conversion that fails after its bar is drawn: a save of a PNG whose
  // rows end early.
  ScratchDir dir;
  const Pixels image = Pattern(8, 600, 3);
  PngSpec spec{image.width, image.height, PNG_COLOR_TYPE_RGB, 8, {}, {}, {}};
  const size_t row = size_t{image.width} * image.channels;
  for (uint32_t y = 0; y < image.height; ++y) {
    spec.rows.emplace_back(image.data.begin() + static_cast<std::ptrdiff_t>(y * row),
                           image.data.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  const std::string whole = dir.Path("whole.png");
  ASSERT_TRUE(WritePng(whole, spec));
  std::vector<uint8_t> bytes = *ReadBytes(whole);
  bytes.resize(bytes.size() / 2);
  const std::string in = dir.Write("cut.png", bytes);
  const RunResult r = RunToolOnTerminal({"convert", in, dir.Path("out.sgi")});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("cut.png"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find('['), std::string::npos) << "the bar was drawn first: " << r.out;
  ExpectMessagesOnCleanLines(r.out);
}

TEST(Progress, QuietAndSmallImagesDrawNothing) {
  ScratchDir dir;
  const std::string big = dir.Write("big.sgi", BuildSgi(Pattern(4, 600, 3), true));
  const std::string small = dir.Write("small.sgi", BuildSgi(Pattern(4, 100, 3), true));
  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"convert", "-q", big, dir.Path("a.png")}},
      {{"convert", "--quiet", big, dir.Path("b.pam")}},
      {{"convert", small, dir.Path("c.png")}},
  };
  for (const auto& c : cases) {
    const RunResult r = RunToolOnTerminal(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "") << c.args[1];
  }
}

}  // namespace
}  // namespace tooltest
