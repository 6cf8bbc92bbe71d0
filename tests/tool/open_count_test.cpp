// An input is opened once, by its name, and then probed, told apart from the
// other formats and read through that one open file: the file converted is
// the file recognised, whatever happens to its name meanwhile. Counted by a
// library preloaded into the tool that notes every open of the input's name
// and of any descriptor's own name (/proc/self/fd/N).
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

TEST(InputOpens, AnInputIsOpenedOnceByName) {
  // The command after "$SGITOOL", IN being $IN and the folder $DIR; and
  // the opens of IN's name it makes: none when IN comes on standard input.
  const struct {
    const char* command;
    size_t opens;
    bool sgiOnly;  // info reads SGI files only
  } cases[] = {
      {"convert \"$IN\" \"$DIR/out.pam\"", 1, false},
      {"convert \"$IN\" \"$DIR/out.png\"", 1, false},
      {"convert --verbatim \"$IN\" \"$DIR/out.rgb\"", 1, false},
      {"convert -j 2 \"$IN\" --to pgm -o \"$DIR\"", 1, false},
      {"info \"$IN\"", 1, true},
      {"info --json \"$IN\"", 1, true},
      {"convert - \"$DIR/out.pam\" < \"$IN\"", 0, false},
      {"info - < \"$IN\"", 0, true},
  };
  // IN in the formats the tool reads: SGI both ways, and PNG, PAM and PPM
  // made from it by the tool.
  const struct {
    const char* name;
    bool runLength;
    const char* made;  // the format made from the SGI file, or null
  } inputs[] = {
      {"in.sgi", false, nullptr}, {"in.sgi", true, nullptr}, {"in.png", false, "png"},
      {"in.pam", false, "pam"},   {"in.ppm", false, "ppm"},
  };
  for (const auto& input : inputs) {
    for (const auto& c : cases) {
      if (c.sgiOnly && input.made != nullptr) continue;
      SCOPED_TRACE(std::string(c.command) + ", " + input.name +
                   (input.runLength ? " run-length" : ""));
      ScratchDir dir;
      const std::string sgi =
          dir.Write("source.sgi", BuildSgi(Pattern(33, 17, 3, 5), input.runLength));
      std::string in = sgi;
      if (input.made != nullptr) {
        in = dir.Path(input.name);
        const RunResult made = RunTool({"convert", sgi, in});
        ASSERT_EQ(made.status, 0) << made.err;
      }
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
