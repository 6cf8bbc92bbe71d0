// An SGI input is opened once, by its name, and then probed, told apart from
// the other formats and read through that one open file: the file converted
// is the file recognised, whatever happens to its name meanwhile. Counted by
// a library preloaded into the tool that notes every open of the input's
// name and of any descriptor's own name (/proc/self/fd/N).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

// The lines the preloaded library noted.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  const auto bytes = ReadBytes(path);
  if (!bytes) return lines;
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(InputOpens, AnSgiInputIsOpenedOnceByName) {
  // The command after "$SGITOOL", IN being $IN and the folder $DIR; and
  // the opens of IN's name it makes: none when IN comes on standard input.
  const struct {
    const char* command;
    size_t opens;
  } cases[] = {
      {"convert \"$IN\" \"$DIR/out.pam\"", 1},
      {"convert \"$IN\" \"$DIR/out.png\"", 1},
      {"convert --verbatim \"$IN\" \"$DIR/out.rgb\"", 1},
      {"convert -j 2 \"$IN\" --to pgm -o \"$DIR\"", 1},
      {"info \"$IN\"", 1},
      {"info --json \"$IN\"", 1},
      {"convert - \"$DIR/out.pam\" < \"$IN\"", 0},
      {"info - < \"$IN\"", 0},
  };
  for (const bool runLength : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + (runLength ? ", run-length" : ", verbatim"));
      ScratchDir dir;
      const std::string in = dir.Write("in.sgi", BuildSgi(Pattern(33, 17, 1, 5), runLength));
      const std::string log = dir.Path("opens.txt");
      const RunResult r =
          RunShell("IN=" + ShellQuote(in) + "; DIR=" + ShellQuote(dir.Path("")) +
                   "; LD_PRELOAD=" + ShellQuote(SGITOOL_COUNTING_OPENS_PATH) +
                   " SGITOOL_TEST_OPENS_OF=" + ShellQuote(in) +
                   " SGITOOL_TEST_OPENS_LOG=" + ShellQuote(log) +
                   // The sanitizers' runtimes otherwise insist on being first.
                   " ASAN_OPTIONS=verify_asan_link_order=0 \"$SGITOOL\" " + c.command);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Lines(log), std::vector<std::string>(c.opens, in));
    }
  }
}

}  // namespace
}  // namespace tooltest
