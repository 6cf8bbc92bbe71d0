// sgitool with "-" and pipes: standard input read once and recognised by
// content, standard output carrying the file, and failures there reported.
// The pipes are real: the tool runs in /bin/sh pipelines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

bool HaveProgram(const std::string& name) {
  return RunShell("command -v " + name + " >/dev/null").status == 0;
}

std::vector<uint8_t> Pam(const Pixels& p) {
  static const char* const kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  std::vector<uint8_t> bytes =
      Bytes("P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
            "\nDEPTH " + std::to_string(p.channels) + "\nMAXVAL 255\nTUPLTYPE " +
            kTypes[p.channels - 1] + "\nENDHDR\n");
  bytes.insert(bytes.end(), p.data.begin(), p.data.end());
  return bytes;
}

std::vector<uint8_t> Ppm(const Pixels& p) {
  std::vector<uint8_t> bytes =
      Bytes("P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n");
  bytes.insert(bytes.end(), p.data.begin(), p.data.end());
  return bytes;
}

// Each case is a pipeline; the file it leaves, `result`, must hold `expected`
// (decoded as SGI or read as netpbm).
TEST(Pipes, StandardInputAndOutputThroughRealPipes) {
  const Pixels rgb = Pattern(37, 300, 3, 4);
  struct Case {
    std::string label;
    std::string script;  // run in the scratch directory; $T is the tool
    std::string needs;   // a program the case needs, or ""
    std::string result;
  };
  const Case cases[] = {
      {"an SGI from cat to a file", "cat in.sgi | $T convert - out.pam", "", "out.pam"},
      {"an SGI from cat through /dev/stdin", "cat in.sgi | $T convert /dev/stdin out.pam", "",
       "out.pam"},
      {"an SGI from cat to standard output", "cat in.sgi | $T convert - - --to pam > out.pam", "",
       "out.pam"},
      {"a file to standard output, into a pipe", "$T convert in.sgi - --to PAM | cat > out.pam", "",
       "out.pam"},
      {"a PAM from cat to SGI", "cat in.pam | $T convert - out.sgi", "", "out.sgi"},
      {"a PNG from netpbm's pnmtopng", "pnmtopng in.ppm | $T convert - out.sgi", "pnmtopng",
       "out.sgi"},
      {"a PNG to netpbm's pngtopnm", "$T convert in.sgi - --to png | pngtopnm > out.ppm",
       "pngtopnm", "out.ppm"},
      {"SGI to standard output, run-length", "$T convert --rle in.pam - --to sgi | cat > out.sgi",
       "", "out.sgi"},
  };
  for (const Case& c : cases) {
    if (!c.needs.empty() && !HaveProgram(c.needs)) {
      ADD_FAILURE() << c.label << ": " << c.needs << " not found (netpbm)";
      continue;
    }
    ScratchDir dir;
    ScratchDir tmp;
    dir.Write("in.sgi", BuildSgi(rgb, true));
    dir.Write("in.pam", Pam(rgb));
    dir.Write("in.ppm", Ppm(rgb));
    RunResult r = RunShell("cd " + ShellQuote(dir.Path("")) + " && T=\"$SGITOOL\" && " + c.script,
                           tmp.Path(""));
    ASSERT_EQ(r.status, 0) << c.label << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.label;
    const auto bytes = ReadBytes(dir.Path(c.result));
    ASSERT_TRUE(bytes) << c.label;
    std::string why, tupleType;
    const auto got =
        c.result == "out.sgi" ? DecodeSgi(*bytes, &why) : ReadNetpbm(*bytes, &tupleType, &why);
    ASSERT_TRUE(got) << c.label << ": " << why;
    EXPECT_TRUE(*got == rgb) << c.label;
    // The copy of standard input has gone with the conversion.
    EXPECT_EQ(tmp.List(), std::vector<std::string>{}) << c.label;
  }
}

TEST(Pipes, InfoReadsStandardInput) {
  ScratchDir dir;
  const std::string in = dir.Write("in.sgi", BuildSgi(Pattern(5, 3, 1), false));
  RunResult r = RunShell("cat " + ShellQuote(in) + " | \"$SGITOOL\" info --json -", dir.Path(""));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"file\":\"-\",\"format\":142,", 0), 0u) << r.out;
  // A pipe is read no further than its header: its size is unknown.
  EXPECT_NE(r.out.find("\"fileSize\":null}"), std::string::npos) << r.out;
  EXPECT_EQ(dir.List(), std::vector<std::string>{"in.sgi"});
}

TEST(Pipes, FailuresOnStandardStreams) {
  const struct {
    std::string label;
    std::string script;
    std::string message;
  } cases[] = {
      {"standard output full", "$T convert in.sgi - --to pam > /dev/full",
       "sgitool: standard output: write failed: No space left on device\n"},
      {"nothing on standard input", "$T convert - out.sgi < /dev/null",
       "sgitool: standard input: is empty\n"},
      {"not an image on standard input", "echo hello | $T convert - out.sgi",
       "sgitool: standard input: file is too short for an SGI header and not a PNG, PAM, PPM or "
       "PGM file"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ScratchDir tmp;
    dir.Write("in.sgi", BuildSgi(Pattern(64, 64, 3), false));
    RunResult r = RunShell("cd " + ShellQuote(dir.Path("")) + " && T=\"$SGITOOL\" && " + c.script,
                           tmp.Path(""));
    EXPECT_EQ(r.status, 1) << c.label << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << c.label;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.sgi"}) << c.label;
    EXPECT_EQ(tmp.List(), std::vector<std::string>{}) << c.label;
  }
}

// A reader that goes away early ends the tool by SIGPIPE, as it ends any
// program writing to a pipe, and the temporary file goes with it.
TEST(Pipes, ReaderThatStopsEarly) {
  ScratchDir dir;
  ScratchDir tmp;
  dir.Write("in.sgi", BuildSgi(Pattern(1024, 1024, 3), false));
  RunResult r = RunShell("cd " + ShellQuote(dir.Path("")) +
                             " && { \"$SGITOOL\" convert in.sgi - --to pam; echo $? >status; }"
                             " | head -c 10 >/dev/null",
                         tmp.Path(""));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto status = ReadBytes(dir.Path("status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(std::string(status->begin(), status->end()), std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_EQ(tmp.List(), std::vector<std::string>{});
  // With SIGPIPE ignored from the start, the write fails instead: reported,
  // exit status 1, nothing left behind.
  RunResult ignored = RunShell("cd " + ShellQuote(dir.Path("")) +
                                   " && trap '' PIPE && { \"$SGITOOL\" convert in.sgi - --to pam"
                                   " 2>err; echo $? >status; } | head -c 10 >/dev/null",
                               tmp.Path(""));
  EXPECT_EQ(ignored.status, 0) << ignored.err;
  EXPECT_EQ(Text(ReadBytes(dir.Path("status"))), "1\n");
  EXPECT_EQ(Text(ReadBytes(dir.Path("err"))),
            "sgitool: standard output: write failed: Broken pipe\n");
  EXPECT_EQ(tmp.List(), std::vector<std::string>{});
}

// Whether files can be made without a name in `folder` (O_TMPFILE).
bool HasUnnamedFiles(const std::string& folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Each ending signal while IN is being copied from a FIFO that the test
// holds open: the tool is blocked reading when the signal comes, and the
// copy goes. Where the copy is an unnamed file, even a kill that no cleanup
// can follow leaves nothing of it.
TEST(Pipes, SignalWhileReadingAPipe) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    ScratchDir dir;
    ScratchDir tmp;
    const bool unnamed = HasUnnamedFiles(tmp.Path(""));
    if (signal == SIGKILL && !unnamed) continue;
    const std::string fifo = dir.Path("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir.Write("out.pam", Bytes("previous contents"));
    const std::string tmpdir = tmp.Path("");
    const int pid = StartTool({"convert", fifo, out}, dir.Path("err.txt"),
                              [&tmpdir] { setenv("TMPDIR", tmpdir.c_str(), 1); });
    ASSERT_GT(pid, 0);
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // A write larger than the FIFO returns only once the tool has read most
    // of it, so the copy is under way when the signal comes.
    const std::vector<uint8_t> part = BuildSgi(Pattern(512, 512, 3), false);
    ASSERT_EQ(write(writer, part.data(), part.size() / 2), static_cast<ssize_t>(part.size() / 2));
    // The copy's own file, or nothing where the copy has no name.
    EXPECT_EQ(tmp.List().size(), unnamed ? 0u : 1u) << strsignal(signal);
    kill(pid, signal);
    const int status = WaitTool(pid);
    close(writer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(tmp.List(), std::vector<std::string>{}) << strsignal(signal);
    EXPECT_EQ(ReadBytes(out), Bytes("previous contents"));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"err.txt", "in.fifo", "out.pam"}));
  }
}

}  // namespace
}  // namespace tooltest
