// sgitool info, the command line and module loading.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.h"
#include "tool_support.h"

namespace tooltest {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

uint64_t PaddedSize(uint32_t width, uint32_t height, uint32_t channels) {
  return (static_cast<uint64_t>(width) * channels + 3) / 4 * 4 * height;
}

struct InfoCase {
  uint32_t width, height, channels;
  bool runLength;
};

class InfoTable : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoTable, TextAndJsonDescribeTheFile) {
  const InfoCase& c = GetParam();
  ScratchDir dir;
  const std::vector<uint8_t> bytes = BuildSgi(Pattern(c.width, c.height, c.channels), c.runLength);
  const std::string file = dir.Write("image.sgi", bytes);
  const size_t fileSize = bytes.size();
  const std::string name = c.runLength ? "SGI RLE" : "SGI verbatim";
  const std::string compression = c.runLength ? "Run Length" : "None";
  const uint64_t size = PaddedSize(c.width, c.height, c.channels);
  const int bpp = static_cast<int>(c.channels * 8);

  RunResult text = RunTool({"info", file});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const std::string channels =
      std::to_string(c.channels) + (c.channels == 1 ? " channel" : " channels");
  const std::string storage = c.runLength ? "run-length" : "verbatim";
  // Each fact once; the module's own words are in --json.
  EXPECT_EQ(text.out, file + ": SGI, " + std::to_string(c.width) + " x " +
                          std::to_string(c.height) + ", " + channels + " of 8 bits, storage " +
                          storage + ", name \"\", pixel range 0 to 255, file size " +
                          std::to_string(fileSize) + " bytes\n");

  RunResult json = RunTool({"info", "--json", file});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"file\":\"" + file + "\",\"format\":" + (c.runLength ? "143" : "142") +
                          ",\"formatName\":\"" + name + "\",\"width\":" + std::to_string(c.width) +
                          ",\"height\":" + std::to_string(c.height) +
                          ",\"bitsPerPixel\":" + std::to_string(bpp) + ",\"compression\":\"" +
                          compression + "\",\"imageSize\":" + std::to_string(size) +
                          ",\"channels\":" + std::to_string(c.channels) +
                          ",\"bitsPerSample\":8,\"storage\":\"" + storage +
                          "\",\"imageName\":\"\",\"pixMin\":0,\"pixMax\":255,\"fileSize\":" +
                          std::to_string(fileSize) + "}\n");
}

INSTANTIATE_TEST_SUITE_P(Files, InfoTable,
                         ::testing::Values(InfoCase{5, 3, 1, false}, InfoCase{101, 1, 3, true},
                                           InfoCase{7, 2, 4, true}, InfoCase{3, 2, 2, false},
                                           InfoCase{2, 2, 5, true}));

// An image size above 2^32 must come through the 64-bit field whole.
TEST(Info, ImageSizeAboveFourGigabytes) {
  ScratchDir dir;
  std::vector<uint8_t> header = BuildSgi(Pattern(1, 1, 1), false);
  header.resize(512);
  header[6] = 0x7F, header[7] = 0xFF;  // XSIZE 32767
  header[8] = 0x7F, header[9] = 0xFF;  // YSIZE 32767
  header[11] = 5;                      // ZSIZE 5
  const std::string file = dir.Write("huge.sgi", header);
  RunResult r = RunTool({"info", "--json", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"imageSize\":" + std::to_string(PaddedSize(32767, 32767, 5)) + ","),
            std::string::npos)
      << r.out;
}

// Header fields the probe does not report, read from hand-made headers: the
// module's own fields stay what the probe says (bitsPerPixel is 8 x ZSIZE
// whatever BPC is), the rest comes from the header as it stands.
TEST(Info, HeaderFieldsAsTheFileHasThem) {
  struct Case {
    std::string label;
    std::function<void(std::vector<uint8_t>*)> edit;  // on a 2 x 1 RGB verbatim file
    std::string json;                                 // from "channels" on
    std::string text;                                 // from the channel count on
  };
  auto name = [](std::vector<uint8_t>* h, const std::string& bytes) {
    std::copy(bytes.begin(), bytes.end(), h->begin() + 24);
  };
  const Case cases[] = {
      {"16-bit samples",
       [](std::vector<uint8_t>* h) {
         (*h)[3] = 2;                       // BPC 2
         (*h)[18] = 0xFF, (*h)[19] = 0xFF;  // PIXMAX 65535
       },
       "\"channels\":3,\"bitsPerSample\":16,\"storage\":\"verbatim\",\"imageName\":\"\","
       "\"pixMin\":0,\"pixMax\":65535",
       "3 channels of 16 bits, storage verbatim, name \"\", pixel range 0 to 65535"},
      {"name up to its zero byte, full 32-bit range",
       [&](std::vector<uint8_t>* h) {
         name(h, std::string("moon\0dust", 9));
         const uint8_t range[] = {0x80, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
         std::copy(range, range + 8, h->begin() + 12);
       },
       "\"channels\":3,\"bitsPerSample\":8,\"storage\":\"verbatim\",\"imageName\":\"moon\","
       "\"pixMin\":2147483649,\"pixMax\":4294967295",
       "3 channels of 8 bits, storage verbatim, name \"moon\", pixel range 2147483649 to "
       "4294967295"},
      {"control bytes, quotes, C1 control and bytes that are not UTF-8",
       [&](std::vector<uint8_t>* h) { name(h, "a\x1b[31m\nb\"q\"\\\x7f\xc2\x9b\xc3\xa9\xff"); },
       "\"channels\":3,\"bitsPerSample\":8,\"storage\":\"verbatim\",\"imageName\":"
       "\"a\\u001b[31m\\nb\\\"q\\\"\\\\\\u007f\xc2\x9b\xc3\xa9\\ufffd\",\"pixMin\":0,"
       "\"pixMax\":255",
       "3 channels of 8 bits, storage verbatim, name \"a\\x1b[31m\\nb\\\"q\\\"\\\\\\x7f\\xc2"
       "\\x9b\xc3\xa9\\xff\", pixel range 0 to 255"},
      {"a name of 80 bytes without a zero byte",
       [&](std::vector<uint8_t>* h) {
         name(h, std::string(80, 'n'));
         (*h)[104] = 'X';  // COLORMAP's first byte, not part of the name
       },
       "\"channels\":3,\"bitsPerSample\":8,\"storage\":\"verbatim\",\"imageName\":\"" +
           std::string(80, 'n') + "\",\"pixMin\":0,\"pixMax\":255",
       "3 channels of 8 bits, storage verbatim, name \"" + std::string(80, 'n') +
           "\", pixel range 0 to 255"},
      {"one channel, run-length flag, five channels count as they stand",
       [](std::vector<uint8_t>* h) {
         (*h)[2] = 1;   // STORAGE run-length; no tables needed to probe
         (*h)[11] = 5;  // ZSIZE 5
       },
       "\"channels\":5,\"bitsPerSample\":8,\"storage\":\"run-length\",\"imageName\":\"\","
       "\"pixMin\":0,\"pixMax\":255",
       "5 channels of 8 bits, storage run-length, name \"\", pixel range 0 to 255"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::vector<uint8_t> bytes = BuildSgi(Pattern(2, 1, 3), false);
    c.edit(&bytes);
    const std::string file = dir.Write("h.sgi", bytes);
    const std::string size = std::to_string(bytes.size());
    RunResult json = RunTool({"info", "--json", file});
    EXPECT_EQ(json.status, 0) << c.label << ": " << json.err;
    const size_t at = json.out.find("\"channels\":");
    ASSERT_NE(at, std::string::npos) << c.label << ": " << json.out;
    EXPECT_EQ(json.out.substr(at), c.json + ",\"fileSize\":" + size + "}\n") << c.label;
    // The probe's own fields keep their meaning.
    EXPECT_NE(json.out.find("\"bitsPerPixel\":" + std::string(bytes[11] == 5 ? "40" : "24")),
              std::string::npos)
        << c.label << ": " << json.out;

    RunResult text = RunTool({"info", file});
    EXPECT_EQ(text.status, 0) << c.label << ": " << text.err;
    const size_t from = text.out.find(" x 1, ");
    ASSERT_NE(from, std::string::npos) << c.label << ": " << text.out;
    EXPECT_EQ(text.out.substr(from + 6), c.text + ", file size " + size + " bytes\n") << c.label;
  }
}

// Of a pipe or a device only the header is read, and nothing past it: an
// endless pipe, or one that stays open with nothing more to read, ends with
// the header's facts and the size unknown. Nothing is made in TMPDIR.
TEST(Info, PipesAndDevicesAreReadForTheHeaderOnly) {
  ScratchDir dir;
  ScratchDir tmp;
  const std::vector<uint8_t> bytes = BuildSgi(Pattern(300, 200, 3), false);
  const std::string file = dir.Write("big.sgi", bytes);
  const std::string fifo = ShellQuote(dir.Path("fifo"));
  const std::string facts = "SGI, 300 x 200, 3 channels of 8 bits, storage verbatim";
  const struct {
    const char* what;
    std::string script;
    int status;
    std::string out;  // from the file's label on
    std::string err;
  } cases[] = {
      {"a pipe", "cat " + ShellQuote(file) + " | $SGITOOL info --json -", 0, "\"fileSize\":null}\n",
       ""},
      {"a pipe that ends within the header",
       "head -c 300 " + ShellQuote(file) + " | $SGITOOL info -", 1, "",
       "sgitool: standard input: file is too short for an SGI header\n"},
      // The harness bounds each run: `timeout` ends a tool that waits for more.
      {"a header, then an endless pipe",
       "{ cat " + ShellQuote(file) + "; yes; } | timeout 20 $SGITOOL info -", 0,
       "standard input: " + facts, ""},
      {"a header, then a pipe that stays open",
       "mkfifo " + fifo + "; { head -c 600 " + ShellQuote(file) + "; exec sleep 60; } > " + fifo +
           " 2>/dev/null & timeout 20 $SGITOOL info - < " + fifo + "; s=$?; kill $!; exit $s",
       0, "standard input: " + facts + ", name \"\", pixel range 0 to 255, file size unknown\n",
       ""},
      {"an endless device", "$SGITOOL info /dev/zero", 1, "",
       "sgitool: \"/dev/zero\": not an SGI file\n"},
      {"an endless pipe", "yes | $SGITOOL info -", 1, "",
       "sgitool: standard input: not an SGI file\n"},
  };
  for (const auto& c : cases) {
    // A file size limit far below the input: a copy of it would fail.
    const RunResult r = RunShell("ulimit -f 8; " + c.script, tmp.Path(""));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << ": " << r.out;
    }
    EXPECT_EQ(tmp.List(), std::vector<std::string>{}) << c.what;
  }
}

TEST(Info, FailuresAreReportedAndTheOtherFilesStillListed) {
  ScratchDir dir;
  const std::string good1 = dir.Write("a.sgi", BuildSgi(Pattern(4, 4, 3), true));
  const std::string missing = dir.Path("missing.sgi");
  const std::string shortFile = dir.Write("short.sgi", std::vector<uint8_t>(100, 0x01));
  std::vector<uint8_t> notSgi = BuildSgi(Pattern(4, 4, 1), false);
  notSgi[1] = 0xDB;  // wrong magic
  const std::string bad = dir.Write("bad.sgi", notSgi);
  const std::string good2 = dir.Write("b.sgi", BuildSgi(Pattern(2, 3, 1), false));
  const std::vector<std::string> files = {good1, missing, shortFile, bad, good2};

  RunResult text = RunTool({"info", good1, missing, shortFile, bad, good2});
  EXPECT_EQ(text.status, 1);
  const std::vector<std::string> out = Lines(text.out);
  ASSERT_EQ(out.size(), 2u) << text.out;
  EXPECT_EQ(out[0].rfind(good1 + ": SGI, 4 x 4", 0), 0u) << out[0];
  EXPECT_EQ(out[1].rfind(good2 + ": SGI, 2 x 3", 0), 0u) << out[1];
  const std::vector<std::string> err = Lines(text.err);
  ASSERT_EQ(err.size(), 3u) << text.err;
  EXPECT_EQ(err[0], "sgitool: " + Quote(missing) + ": cannot open file: No such file or directory");
  EXPECT_EQ(err[1], "sgitool: " + Quote(shortFile) + ": file is too short for an SGI header");
  EXPECT_EQ(err[2], "sgitool: " + Quote(bad) + ": not an SGI file");

  // JSON: one object per file, in order; the messages still go to stderr.
  RunResult json = RunTool({"info", "--json", good1, missing, shortFile, bad, good2});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(Lines(json.err), err);
  const std::vector<std::string> objects = Lines(json.out);
  ASSERT_EQ(objects.size(), 5u) << json.out;
  EXPECT_EQ(objects[0].rfind("{\"file\":\"" + good1 + "\",\"format\":143,", 0), 0u);
  EXPECT_EQ(objects[1], "{\"file\":\"" + missing +
                            "\",\"error\":\"cannot open file: No such file or directory\"}");
  EXPECT_EQ(objects[2],
            "{\"file\":\"" + shortFile + "\",\"error\":\"file is too short for an SGI header\"}");
  EXPECT_EQ(objects[3], "{\"file\":\"" + bad + "\",\"error\":\"not an SGI file\"}");
  EXPECT_EQ(objects[4].rfind("{\"file\":\"" + good2 + "\",\"format\":142,", 0), 0u);
}

TEST(Info, JsonEscapesFileNames) {
  ScratchDir dir;
  const std::vector<uint8_t> sgi = BuildSgi(Pattern(1, 1, 1), false);
  struct Case {
    std::string name;
    std::string escaped;
  };
  const Case cases[] = {
      {"quote\"back\\slash.sgi", "quote\\\"back\\\\slash.sgi"},
      {"new\nline\ttab\x01.sgi", "new\\nline\\ttab\\u0001.sgi"},
      {"caf\xc3\xa9.sgi", "caf\xc3\xa9.sgi"},        // valid UTF-8 kept
      {"bad\xff\xc3.sgi", "bad\\ufffd\\ufffd.sgi"},  // invalid bytes replaced
  };
  for (const Case& c : cases) {
    const std::string file = dir.Write(c.name, sgi);
    RunResult r = RunTool({"info", "--json", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"file\":\"" + dir.Path(c.escaped) + "\",\"format\":142,", 0), 0u)
        << r.out;
  }
}

TEST(CommandLine, UsageErrorsExitTwoWithUsageOnStderr) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "x"},
      {"info"},
      {"convert", "only-one"},
      {"info", "--bogus", "x"},
      {"info", "--verbatim", "x"},
      {"info", "--rle", "x"},
      {"convert", "--json", "a.sgi", "b.png"},
      {"--module", "Ofsgiu.so", "info", "x"},
  };
  for (const auto& args : cases) {
    RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: sgitool"), std::string::npos) << r.err;
  }
}

// --help is one screen with examples and a line for every option; help
// convert has the details.
TEST(CommandLine, HelpIsShortWithExamplesAndHelpConvertHasTheDetails) {
  RunResult r = RunTool({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 40) << r.out;
  for (const char* word :
       {"Examples:", "sgitool convert photo.rgb photo.png", "info", "--json", "--verbatim", "--rle",
        "-r, --recursive", "-k, --keep-extension", "help convert"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  RunResult details = RunTool({"help", "convert"});
  EXPECT_EQ(details.status, 0);
  for (const char* word : {".png", ".pam", ".ppm", ".pgm", ".rgba", ".bw", ".int", "Exit status",
                           "terminating zero count", "--png-level N", "plain P2 and P3"}) {
    EXPECT_NE(details.out.find(word), std::string::npos) << word;
  }
}

// Messages that say what happened, each on one line of stderr.
TEST(Messages, SayWhatHappened) {
  struct Case {
    std::string label;
    std::vector<std::string> args;  // "@" stands for the scratch directory's path
    int status;
    std::string message;  // a part of stderr; "@" as above
  };
  std::vector<uint8_t> zsize0 = BuildSgi(Pattern(2, 2, 1), false);
  zsize0[11] = 0;
  const Case cases[] = {
      {"a directory to convert", {"convert", "@", "@/out.sgi"}, 1, "\"@\": is a directory\n"},
      {"a directory to info", {"info", "@"}, 1, "\"@\": is a directory\n"},
      {"an empty file", {"convert", "@/empty.sgi", "@/out.png"}, 1, "\"@/empty.sgi\": is empty\n"},
      {"an empty file to info", {"info", "@/empty.sgi"}, 1, "\"@/empty.sgi\": is empty\n"},
      {"ZSIZE 0 to info",
       {"info", "@/z0.sgi"},
       1,
       "\"@/z0.sgi\": SGI file of 0 channels (ZSIZE 0), which holds no image\n"},
      {"ZSIZE 0 to convert",
       {"convert", "@/z0.sgi", "@/out.png"},
       1,
       "\"@/z0.sgi\": SGI file of 0 channels (ZSIZE 0), which holds no image\n"},
      {"too many arguments", {"convert", "a.sgi", "b.png", "c.png"}, 2, "too many arguments"},
      {"a mistyped option",
       {"info", "--jsn", "x"},
       2,
       "unknown option --jsn; did you mean --json?\n"},
      {"a mistyped option of convert",
       {"convert", "--verbatm", "a", "b"},
       2,
       "did you mean --verbatim?"},
      {"a mistyped command", {"inof", "x"}, 2, "unknown command \"inof\"; did you mean info?\n"},
      {"a mistyped format", {"convert", "a.sgi", "--to", "pgn"}, 2, "did you mean png?"},
      {"nothing near", {"--frobnicate"}, 2, "unknown option --frobnicate\n"},
      {"a name with a newline and an escape",
       {"convert", "@/bad\nname\x1b[31m.sgi", "@/out.png"},
       1,
       "\"@/bad\\nname\\x1b[31m.sgi\": cannot open file: No such file or directory\n"},
      {"OUT that is a directory",
       {"convert", "@/z0.sgi", "@/dir.png"},
       2,
       "\"@/dir.png\" is a directory; give OUT a file name"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.Write("empty.sgi", {});
    if (c.label == "OUT that is a directory") {
      dir.Write("z0.sgi", BuildSgi(Pattern(2, 2, 3), false));
    } else {
      dir.Write("z0.sgi", zsize0);
    }
    fs::create_directory(dir.Path("dir.png"));
    const std::string root = dir.Path("").substr(0, dir.Path("").size() - 1);
    auto expand = [&root](std::string text) {
      for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root);
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    RunResult r = RunTool(args);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.err;
    EXPECT_NE(r.err.find(expand(c.message)), std::string::npos) << c.label << ": " << r.err;
    if (c.status == 1) {
      EXPECT_EQ(Lines(r.err).size(), 1u) << c.label << ": " << r.err;
    }
  }
}

// help CMD and CMD --help print that command's help, and only that.
TEST(CommandLine, HelpOfOneCommand) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "convert"},
                                               {"convert", "--help"},
                                               {"help", "info"},
                                               {"info", "-h"}}) {
    RunResult r = RunTool(args);
    const bool convert = args[0] == "convert" || args[1] == "convert";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(convert ? "usage: sgitool convert" : "usage: sgitool info", 0), 0u)
        << r.out;
    EXPECT_EQ(r.out.find(convert ? "info [--json] FILE" : "convert [OPTIONS]"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(convert ? "--no-clobber" : "--json"), std::string::npos) << r.out;
  }
}

// The tool loads no module: copied with its libraries alone into a folder
// of its own, it inspects and converts SGI at both depths and both
// storages, in and out.
TEST(NoModule, ToolRunsWithItsLibrariesAlone) {
  ScratchDir dir;
  const fs::path tool(SGITOOL_PATH);
  for (const auto& entry : fs::directory_iterator(tool.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos) {
      fs::copy(entry.path(), dir.Path(name), fs::copy_options::copy_symlinks);
    }
  }
  fs::copy(tool, dir.Path("sgitool"));
  ASSERT_FALSE(fs::exists(dir.Path("Ofsgiu.so")));
  const std::string copy = dir.Path("sgitool");
  const std::string in = dir.Write("a.sgi", BuildSgi(Pattern(5, 4, 3), true));
  const std::string script =
      ShellQuote(copy) + " info " + ShellQuote(in) + " && " + ShellQuote(copy) + " convert -q " +
      ShellQuote(in) + " " + ShellQuote(dir.Path("b.pam")) + " && " + ShellQuote(copy) +
      " convert -q --depth 16 --verbatim " + ShellQuote(dir.Path("b.pam")) + " " +
      ShellQuote(dir.Path("c.sgi")) + " && " + ShellQuote(copy) + " convert -q --depth 8 " +
      ShellQuote(dir.Path("c.sgi")) + " " + ShellQuote(dir.Path("d.png"));
  const RunResult r = RunShell(script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("storage run-length"), std::string::npos) << r.out;
  std::string why;
  const auto png = ReadPng(dir.Path("d.png"), &why);
  ASSERT_TRUE(png) << why;
  EXPECT_EQ(*png, Pattern(5, 4, 3));
}

// The probe's answers for real files written by other programs.
TEST(InfoCorpus, AgreesWithTheManifest) {
  const std::vector<testsupport::ManifestRow> rows = testsupport::ReadManifest(SGI_CORPUS_DIR);
  if (rows.empty()) GTEST_SKIP() << "no corpus at " << SGI_CORPUS_DIR;
  std::vector<std::string> args = {"info", "--json"};
  for (const auto& row : rows) args.push_back(std::string(SGI_CORPUS_DIR) + "/" + row.file);
  RunResult r = RunTool(args);
  const std::vector<std::string> objects = Lines(r.out);
  ASSERT_EQ(objects.size(), rows.size()) << r.err;
  bool anyFailed = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    std::string expected;
    if (row.probe == 1) {
      expected = ",\"format\":" + std::to_string(row.format) + ",\"formatName\":\"" +
                 (row.format == 143 ? "SGI RLE" : "SGI verbatim") +
                 "\",\"width\":" + std::to_string(row.width) +
                 ",\"height\":" + std::to_string(row.height) +
                 ",\"bitsPerPixel\":" + std::to_string(row.probeBpp) + ",";
    } else {
      anyFailed = true;
      expected = row.probe == 0 ? "\"error\":\"file is too short for an SGI header\""
                                : "\"error\":\"not an SGI file\"";
    }
    EXPECT_NE(objects[i].find(expected), std::string::npos)
        << row.file << "\n"
        << objects[i] << "\nexpected " << expected;
    if (row.probe != 1) continue;
    // The rest of the header, as the file holds it.
    const auto bytes = ReadBytes(std::string(SGI_CORPUS_DIR) + "/" + row.file);
    ASSERT_TRUE(bytes && bytes->size() >= 512) << row.file;
    const std::vector<uint8_t>& h = *bytes;
    auto get32 = [&h](size_t at) {
      return (uint32_t{h[at]} << 24) | (uint32_t{h[at + 1]} << 16) | (uint32_t{h[at + 2]} << 8) |
             h[at + 3];
    };
    std::string name;
    for (size_t k = 24; k < 104 && h[k] != 0; ++k) name += static_cast<char>(h[k]);
    const std::string fields = ",\"channels\":" + std::to_string(row.probeBpp / 8) +
                               ",\"bitsPerSample\":" + std::to_string(8 * h[3]) +
                               ",\"storage\":\"" + (row.format == 143 ? "run-length" : "verbatim") +
                               "\",\"imageName\":";
    EXPECT_NE(objects[i].find(fields), std::string::npos) << row.file << "\n" << objects[i];
    bool printable = true;
    for (char ch : name)
      printable = printable && ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\';
    if (printable) {
      EXPECT_NE(objects[i].find("\"imageName\":\"" + name + "\","), std::string::npos)
          << row.file << "\n"
          << objects[i];
    }
    EXPECT_NE(objects[i].find(",\"pixMin\":" + std::to_string(get32(12)) +
                              ",\"pixMax\":" + std::to_string(get32(16)) +
                              ",\"fileSize\":" + std::to_string(h.size()) + "}"),
              std::string::npos)
        << row.file << "\n"
        << objects[i];
  }
  EXPECT_EQ(r.status, anyFailed ? 1 : 0);
}

}  // namespace
}  // namespace tooltest
