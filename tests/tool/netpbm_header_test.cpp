// Netpbm headers read as netpbm's own programs read them: the same files
// accepted, the same ones refused, and the same samples where the raster
// starts after an odd header.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tool_support.h"

namespace tooltest {
namespace {

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct HeaderCase {
  const char* what;
  std::string file;  // header and raster
};

// Every file below is read by netpbm or refused by it; sgitool must agree.
const HeaderCase kCases[] = {
    {"comment straight after maxval", std::string("P5\n2 1\n255#c\nAB")},
    {"comment straight after the magic number", std::string("P6#c\n1 1\n255\nABC")},
    {"no white space after the magic number", std::string("P52 1 255\nAB")},
    {"header on one line", std::string("P5 2 1 255\nAB")},
    {"comment between width and height", std::string("P5\n2#c\n 1\n255\nAB")},
    {"comment ended by a carriage return", std::string("P5\n2 1#c\r255\nAB")},
    {"comments on lines of their own", std::string("P5\n#a\n2 1\n#b\n255\n\nA")},
    {"CR LF after maxval: the LF is a sample", std::string("P5\n2 1\n255\r\nA")},
    {"tab after maxval", std::string("P5\n2 1\n255\tAB")},
    {"any non-digit ends a number", std::string("P5\n2x1\n255\nAB")},
    {"leading zeros", std::string("P5\n0002 01\n0255\nAB")},
    {"comment after maxval, samples scaled", std::string("P5\n2 1\n15#c\n\x0f\x07")},
    {"comment after a wide maxval", std::string("P5\n1 1\n65535#c\n\xff\x00", 17)},
    {"form feed is not white space", std::string("P5\f2 1\n255\nAB")},
    {"sign before a number", std::string("P5\n+2 1\n255\nAB")},
    {"file ends in a comment after maxval", std::string("P5\n2 1\n255#c")},
    {"file ends after maxval", std::string("P5\n2 1\n255")},
    {"maxval above 65535", std::string("P5\n1 1\n65536\nAA")},
    {"maxval 0", std::string("P5\n2 1\n0\nAB")},
    {"raster cut short", std::string("P5\n2 1\n255\nA")},
    {"PAM: comment after the magic number",
     std::string("P7#c\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nAB")},
    {"PAM: CR LF lines, comment and blank lines",
     std::string("P7\r\n#c\r\n\r\nWIDTH 2\r\nHEIGHT 1\r\nDEPTH 3\r\nMAXVAL 255\r\n"
                 "  ENDHDR  \r\nABCDEF")},
    {"PAM: the magic number's line is ignored",
     std::string("P7 WIDTH 9\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nAB")},
    {"PAM: a comment inside a line is not one",
     std::string("P7\nWIDTH 2 #c\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nAB")},
};

TEST(NetpbmHeaders, ReadAsNetpbmReadsThem) {
  if (!HaveProgram("pamdepth")) GTEST_SKIP() << "netpbm's pamdepth is not installed";
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string in = dir.Write("in.pnm", Bytes(c.file));
    // netpbm's reading, rewritten at maxval 255 with a plain header.
    const std::string theirs = dir.Path("netpbm.pnm");
    const int status =
        std::system(("pamdepth 255 '" + in + "' >'" + theirs + "' 2>/dev/null").c_str());
    const bool netpbmRead = WIFEXITED(status) && WEXITSTATUS(status) == 0;

    const std::string out = dir.Path("out.sgi");
    // At 8 bits, as netpbm's reading is rewritten.
    const RunResult r = RunTool({"convert", "-q", "--depth", "8", in, out});
    if (!netpbmRead) {
      EXPECT_EQ(r.status, 1) << "netpbm refuses the file; sgitool said: " << r.err;
      EXPECT_FALSE(ReadBytes(out)) << "no output for a refused file";
      continue;
    }
    ASSERT_EQ(r.status, 0) << "netpbm reads the file; sgitool said: " << r.err;
    std::string why, tupleType;
    const auto expected = ReadNetpbm(*ReadBytes(theirs), &tupleType, &why);
    ASSERT_TRUE(expected) << why;
    const auto got = DecodeSgi(*ReadBytes(out), &why);
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(*got, *expected);
  }
}

}  // namespace
}  // namespace tooltest
