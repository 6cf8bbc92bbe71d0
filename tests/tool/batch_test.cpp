// sgitool convert IN... --to FORMAT: the names of the outputs, the
// collisions refused before any work, and many conversions at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Where each IN's output goes, and that it holds IN's pixels.
TEST(Batch, OutputsAreNamedAfterTheirInputs) {
  struct Case {
    std::string label;
    std::vector<std::string> ins;  // made as SGI files
    std::vector<std::string> options;
    std::vector<std::string> outs;  // what appears, besides the inputs
  };
  const Case cases[] = {
      {"last extension replaced",
       {"a.sgi", "b.tar.rgb", "noext", ".hidden", "dots.d/c.bw"},
       {"--to", "png"},
       {"a.png", "b.tar.png", "noext.png", ".hidden.png", "dots.d/c.png"}},
      {"format in capitals gives a lower-case extension", {"a.sgi"}, {"--to", "PAM"}, {"a.pam"}},
      {"into another directory",
       {"x/one.sgi", "y/two.rgb"},
       {"--to", "ppm", "-o", "z"},
       {"z/one.ppm", "z/two.ppm"}},
      {"SGI to SGI under another name", {"a.rgb"}, {"--to=bw", "-j2"}, {"a.bw"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::vector<std::string> args = {"convert"};
    const Pixels image = Pattern(4, 3, 3);
    for (const std::string& in : c.ins) {
      fs::create_directories(fs::path(dir.Path(in)).parent_path());
      args.push_back(dir.Write(in, BuildSgi(image, true)));
    }
    fs::create_directories(dir.Path("z"));
    for (const std::string& option : c.options)
      args.push_back(option == "z" ? dir.Path("z") : option);
    RunResult r = RunTool(args);
    ASSERT_EQ(r.status, 0) << c.label << ": " << r.err;
    const std::string summary =
        std::to_string(c.ins.size()) + (c.ins.size() == 1 ? " file" : " files");
    EXPECT_EQ(r.err, "sgitool: " + summary + " converted\n") << c.label;
    std::vector<std::string> expected = c.ins;
    expected.insert(expected.end(), c.outs.begin(), c.outs.end());
    EXPECT_EQ(dir.Tree(), Sorted(expected)) << c.label;
    for (const std::string& out : c.outs) {
      if (out.size() > 4 && out.substr(out.size() - 4) == ".png") {
        std::string why;
        const auto got = ReadPng(dir.Path(out), &why, image.channels);
        ASSERT_TRUE(got) << c.label << ", " << out << ": " << why;
        EXPECT_TRUE(*got == image) << c.label << ", " << out;
      }
    }
  }
}

// Outputs that would collide are listed and nothing is done.
TEST(Batch, CollisionsAreRefusedBeforeAnyWork) {
  struct Case {
    std::string label;
    std::vector<std::string> ins;    // made as SGI files, but for "missing/..."
    std::vector<std::string> args;   // the INs as given, then options
    std::vector<std::string> named;  // what the message names
  };
  const Case cases[] = {
      {"two inputs to one output",
       {"hopper.bw", "hopper.rgb", "other.sgi"},
       {"hopper.bw", "hopper.rgb", "other.sgi", "--to", "png"},
       {"hopper.bw", "hopper.rgb"}},
      {"an output over its own input", {"a.sgi"}, {"a.sgi", "--to", "sgi"}, {"a.sgi"}},
      {"an output over another input",
       {"x.pam", "x.sgi"},
       {"x.pam", "x.sgi", "--to", "pam"},
       {"x.sgi", "x.pam"}},
      {"one file under two names",
       {"a.sgi"},
       {"a.sgi", "./a.sgi", "--to", "png"},
       {"a.sgi", "./a.sgi"}},
      {"one name from two folders",
       {"p/x.sgi", "q/x.sgi"},
       {"p/x.sgi", "q/x.sgi", "--to", "png", "-o", "."},
       {"p/x.sgi", "q/x.sgi"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    for (const std::string& in : c.ins) {
      fs::create_directories(fs::path(dir.Path(in)).parent_path());
      if (in.size() > 4 && in.substr(in.size() - 4) == ".pam") {
        dir.Write(in, Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nx"));
      } else {
        dir.Write(in, BuildSgi(Pattern(2, 2, 1), false));
      }
    }
    const std::vector<std::string> before = dir.Tree();
    const std::string script = [&] {
      std::string s = "cd " + ShellQuote(dir.Path("")) + " && \"$SGITOOL\" convert";
      for (const std::string& a : c.args) {
        s += ' ';
        s += ShellQuote(a);
      }
      return s;
    }();
    RunResult r = RunShell(script);
    EXPECT_EQ(r.status, 2) << c.label << ": " << r.err;
    for (const std::string& name : c.named) {
      EXPECT_NE(r.err.find(std::string("\"") + name + "\""), std::string::npos)
          << c.label << ": " << r.err;
    }
    EXPECT_NE(r.err.find("nothing converted"), std::string::npos) << c.label << ": " << r.err;
    EXPECT_EQ(dir.Tree(), before) << c.label;
  }
}

// A file that fails among good ones: it is reported, the others are
// converted all the same, and the summary and exit status say so.
TEST(Batch, FailureAmongGoodFilesWithSeveralJobs) {
  for (const char* jobs : {"-j1", "-j3", "--jobs=16"}) {
    ScratchDir dir;
    std::vector<std::string> args = {"convert", "--to", "pam", jobs};
    std::vector<std::string> expected;
    for (int i = 0; i < 7; ++i) {
      const std::string name = std::string("f") + std::to_string(i) + ".sgi";
      std::vector<uint8_t> bytes = BuildSgi(Pattern(64, 40, 3, static_cast<uint32_t>(i)), false);
      if (i == 4) bytes.resize(bytes.size() - 100);  // truncated
      args.push_back(dir.Write(name, bytes));
      expected.push_back(name);
      if (i != 4) expected.push_back(std::string("f") + std::to_string(i) + ".pam");
    }
    RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_NE(r.err.find(Quote(dir.Path("f4.sgi")) + ": file is truncated\n"), std::string::npos)
        << jobs << ": " << r.err;
    EXPECT_NE(r.err.find("sgitool: 6 of 7 files converted, 1 failed\n"), std::string::npos)
        << jobs << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << jobs << ": " << r.err;
    EXPECT_EQ(dir.List(), Sorted(expected)) << jobs;
    for (int i = 0; i < 7; ++i) {
      if (i == 4) continue;
      const auto bytes = ReadBytes(dir.Path(std::string("f") + std::to_string(i) + ".pam"));
      ASSERT_TRUE(bytes);
      std::string why, tupleType;
      const auto got = ReadNetpbm(*bytes, &tupleType, &why);
      ASSERT_TRUE(got) << why;
      EXPECT_TRUE(*got == Pattern(64, 40, 3, static_cast<uint32_t>(i))) << jobs << ", file " << i;
    }
  }
}

// --no-clobber refuses an existing output of one file; among many it skips
// it, says so in the summary and exits 0, so that a batch cut short can be
// run again.
TEST(Batch, NoClobberRefusesOneFileAndSkipsAmongMany) {
  ScratchDir dir;
  const std::string a = dir.Write("a.sgi", BuildSgi(Pattern(2, 2, 3), false));
  const std::string b = dir.Write("b.sgi", BuildSgi(Pattern(2, 2, 3), false));
  const std::string kept = dir.Write("a.png", Bytes("previous contents"));
  RunResult single = RunTool({"convert", "-n", a, kept});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.err, "sgitool: " + Quote(kept) + ": file exists\n");
  RunResult batch = RunTool({"convert", "--no-clobber", a, b, "--to", "png"});
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.err, "sgitool: 1 converted, 1 skipped (the output exists)\n");
  // Run again: nothing left to do, nothing failed.
  RunResult again = RunTool({"convert", "-n", a, b, "--to", "png"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "sgitool: 0 converted, 2 skipped (the output exists)\n");
  EXPECT_EQ(ReadBytes(kept), Bytes("previous contents"));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.png", "a.sgi", "b.png", "b.sgi"}));
  // Without it the file is replaced.
  RunResult replaced = RunTool({"convert", a, kept});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(ReadBytes(kept), Bytes("previous contents"));
}

}  // namespace
}  // namespace tooltest
