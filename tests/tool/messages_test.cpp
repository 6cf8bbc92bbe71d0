// What the tool says to a mistake on the command line: a limit it names,
// and for names that collide, only the advice that can help.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

// Runs the tool with command lines it must refuse and searches its error output for fixed pieces
// of text. The first test passes bad thread counts to -j, then one good one. The second goes
// through a table of colliding file names, running each case through the shell in a scratch folder
// of its own. Both expect status 2 for a refused command line, and the second also checks that no
// file was added.
TEST(CommandLineAdvice, JobsOutOfRangeNamesTheLimit) {
  for (const char* jobs : {"0", "4097", "1000000", "99999999999999999999", "x"}) {
    const RunResult r = RunTool({"convert", "-j", jobs, "a.sgi", "b.png"});
    EXPECT_EQ(r.status, 2) << jobs;
    // The argument must come back as typed: 99999999999999999999 is too large for 64 bits, so a
    // message built from a parsed number could not match.
    EXPECT_NE(r.err.find("-j takes a number of threads from 1 to 4096, not \"" + std::string(jobs) +
                         "\""),
              std::string::npos)
        << r.err;
  }
  // The limit itself is taken.
  ScratchDir dir;
  // An accepted count goes on to a conversion, so this run needs a real input to reach status 0.
  const std::string in = dir.Write("a.sgi", BuildSgi(Pattern(3, 2, 3), false));
  const RunResult r = RunTool({"convert", "-j", "4096", in, dir.Path("b.rgb")});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Each collision with the advice it must get and the advice that cannot
// help it.
TEST(CommandLineAdvice, CollisionsGetAdviceThatCanHelp) {
  struct Case {
    const char* what;
    std::vector<std::string> inputs;  // under the scratch folder
    const char* outputDir;            // -o's folder, or null
    bool keep;
    std::vector<std::string> said;
    // Searched for as plain substrings of the whole error output, so "-o" also rules out "-o DIR".
    std::vector<std::string> notSaid;
  };
  // For example, in/a.sgi and in/a.rgb both become a.png, which -k can cure by keeping the
  // extensions apart. in/a.sgi and in/sub/a.sgi share the extension too, so -k would still give
  // them one name in out, and only renaming helps.
  const Case cases[] = {
      {"one input named twice",
       {"in/a.sgi", "in/a.sgi"},
       nullptr,
       false,
       {"\"in/a.sgi\" is named more than once\n", "nothing converted: name each input once\n"},
       {"-k", "-o DIR", "would all be written"}},
      {"one input under two spellings",
       {"in/a.sgi", "in/./a.sgi"},
       "out",
       false,
       {"is named more than once (also as", "nothing converted: name each input once\n"},
       {"-k", "-o", "would all be written"}},
      {"same names from two folders into -o DIR",
       {"in/a.sgi", "in/sub/a.sgi"},
       "out",
       false,
       {"would all be written to", "nothing converted: rename the inputs\n"},
       {"-k", "-o"}},
      {"same stems into -o DIR",
       {"in/a.sgi", "in/a.rgb"},
       "out",
       false,
       {"nothing converted: use -k to keep the inputs' extensions in the outputs' names "
        "(a.bw.png), or rename the inputs\n"},
       {"-o"}},
      {"same stems beside the inputs",
       {"in/a.sgi", "in/a.rgb"},
       nullptr,
       false,
       {"use -k to keep", ", rename the inputs, or use -o DIR\n"},
       {"named more than once"}},
      {"same stems with -k already",
       {"in/a.sgi", "in/sub/a.sgi"},
       "out",
       true,
       {"nothing converted: rename the inputs\n"},
       {"-k", "-o"}},
      {"an output over an input, -o DIR given",
       {"in/a.png", "in/b.sgi"},
       "in",
       false,
       {"would be written over the input",
        "rename the inputs, or give -o a folder that holds none of the inputs\n"},
       {"use -o DIR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::filesystem::create_directories(dir.Path("in/sub"));
    dir.Write("in/a.sgi", BuildSgi(Pattern(2, 2, 3), false));
    dir.Write("in/sub/a.sgi", BuildSgi(Pattern(2, 2, 3), false));
    dir.Write("in/a.rgb", BuildSgi(Pattern(2, 2, 3), false));
    dir.Write("in/b.sgi", BuildSgi(Pattern(2, 2, 3), false));
    // An output of -o in/ lands on in/a.png, an input.
    dir.Write("in/a.png", BuildSgi(Pattern(2, 2, 3), false));
    // Running inside the scratch folder lets the inputs be given as relative names, which the
    // expected messages quote exactly.
    std::string script = "cd " + ShellQuote(dir.Path("")) + " && \"$SGITOOL\" convert";
    // Names go into the script unquoted, so a table entry must not hold spaces or shell
    // characters.
    for (const std::string& in : c.inputs) script += " " + in;
    script += " --to png";
    if (c.outputDir != nullptr) script += std::string(" -o ") + c.outputDir;
    if (c.keep) script += " -k";
    std::filesystem::create_directories(dir.Path("out"));
    const RunResult r = RunShell(script);
    EXPECT_EQ(r.status, 2) << r.err;
    for (const std::string& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    for (const std::string& text : c.notSaid) {
      EXPECT_EQ(r.err.find(text), std::string::npos) << text << " in: " << r.err;
    }
    // The same five inputs are made for every case, so one list serves them all; an output in out
    // or beside the inputs would show up as an extra entry.
    EXPECT_EQ(dir.Tree(), (std::vector<std::string>{"in/a.png", "in/a.rgb", "in/a.sgi", "in/b.sgi",
                                                    "in/sub/a.sgi"}));
  }
}

}  // namespace
}  // namespace tooltest
