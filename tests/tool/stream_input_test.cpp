// Inputs that cannot be read twice (pipes, devices) are judged by their
// first bytes before anything is copied, and copied no further than their
// header makes necessary: an endless stream of no image is refused at
// once, and an image whose writer never closes the pipe still converts.
// Standard output closed at start is no place for an image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

// A bound on a run that would otherwise wait for ever: alarm() outlives
// exec, and the tool ends by SIGALRM.
constexpr unsigned kAlarmSeconds = 10;

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string err;
};

Outcome Finish(int pid, const std::string& errPath) {
  Outcome outcome;
  const int status = WaitTool(pid);
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.err = Text(ReadBytes(errPath));
  return outcome;
}

TEST(StreamInput, EndlessStreamsOfNoImageAreRefusedAtTheirFirstBytes) {
  struct Case {
    const char* what;
    std::string script;  // run by /bin/sh; TMPDIR is the scratch folder
  };
  const Case cases[] = {
      {"/dev/zero", "\"$SGITOOL\" convert /dev/zero \"$OUT\""},
      {"/dev/urandom", "\"$SGITOOL\" convert /dev/urandom \"$OUT\""},
      {"yes on standard input", "yes | \"$SGITOOL\" convert - \"$OUT\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ScratchDir tmp;
    // A copy of the whole stream would stop at this file size limit, with
    // another message, rather than fill the disk.
    const RunResult r = RunShell(
        "ulimit -f 65536; OUT=" + ShellQuote(dir.Path("out.png")) + "; " + c.script, tmp.Path(""));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(": not an SGI file and not a PNG, PAM, PPM or PGM file\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tmp.List(), std::vector<std::string>{});
    EXPECT_EQ(dir.List(), std::vector<std::string>{});
  }
}

// Writes `bytes` into a pipe that is the tool's standard input and keeps
// the pipe open until the tool ends: it must know from the header where the
// image ends. The output must be what the same bytes give from a file.
TEST(StreamInput, ImagesEndWhereTheirHeaderSaysOnAPipeLeftOpen) {
  const Pixels rgb = Pattern(300, 200, 3);
  const Pixels rgba = Pattern(67, 45, 4, 3);
  std::vector<uint8_t> png;
  {
    ScratchDir scratch;
    PngSpec layout{rgb.width, rgb.height, 2, 8, {}, {}, {}};
    for (uint32_t y = 0; y < rgb.height; ++y) {
      layout.rows.emplace_back(rgb.data.begin() + size_t{y} * rgb.width * 3,
                               rgb.data.begin() + size_t{y + 1} * rgb.width * 3);
    }
    ASSERT_TRUE(WritePng(scratch.Path("a.png"), layout));
    png = *ReadBytes(scratch.Path("a.png"));
  }
  std::vector<uint8_t> ppm = Bytes("P6\n# a comment\n300 200\n255\n");
  ppm.insert(ppm.end(), rgb.data.begin(), rgb.data.end());
  std::vector<uint8_t> pam = Bytes(
      "P7\nWIDTH 67\nHEIGHT 45\nDEPTH 4\nMAXVAL 65535\n"
      "TUPLTYPE RGB_ALPHA\nENDHDR\n");
  for (uint8_t sample : rgba.data) pam.insert(pam.end(), {sample, 0x11});
  // DIMENSION 1 over rows and channels that the reader takes as written.
  const Pixels gray = Pattern(40, 30, 1, 7);
  std::vector<uint8_t> oneDimension = BuildSgi(gray, false);
  oneDimension[5] = 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Bytes written first, and the rest only once the tool has read them
    // (0: all at once).
    size_t first = 0;
  };
  const Case cases[] = {
      {"verbatim SGI", BuildSgi(rgb, false)},
      {"run-length SGI", BuildSgi(rgba, true)},
      // Tables of 72 KiB: they end past the first bytes judged.
      {"run-length SGI of long tables", BuildSgi(Pattern(16, 3000, 3, 5), true)},
      // Its header and first row, then the rest.
      {"verbatim SGI of a one-dimension header", oneDimension, 512 + 40},
      {"PNG", png},
      {"PPM", ppm},
      {"PAM of 16-bit samples", pam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ScratchDir tmp;
    const std::string file = dir.Write("in.img", c.bytes);
    const RunResult fromFile = RunTool({"convert", file, dir.Path("file.pam")});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string tmpdir = tmp.Path("");
    const int pid =
        StartTool({"convert", "-", dir.Path("pipe.pam")}, dir.Path("err.txt"), [&fds, &tmpdir] {
          setenv("TMPDIR", tmpdir.c_str(), 1);
          dup2(fds[0], 0);
          close(fds[0]);
          close(fds[1]);
          alarm(kAlarmSeconds);
        });
    ASSERT_GT(pid, 0);
    // Kept open while the first bytes wait to be read, to see them go.
    if (c.first == 0) close(fds[0]);
    // A tool that stopped reading early must not end the test.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    size_t written = 0;
    const auto writeUpTo = [&](size_t end) {
      while (written < end) {
        const ssize_t n = write(fds[1], c.bytes.data() + written, end - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
    };
    if (c.first != 0) {
      writeUpTo(c.first);
      int waiting = 1;
      for (int i = 0; i < 5000 && waiting > 0 && ioctl(fds[0], FIONREAD, &waiting) == 0; ++i) {
        usleep(1000);
      }
      EXPECT_EQ(waiting, 0) << "the tool did not read the first bytes";
      close(fds[0]);
    }
    writeUpTo(c.bytes.size());
    const Outcome outcome = Finish(pid, dir.Path("err.txt"));
    close(fds[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(written, c.bytes.size());
    EXPECT_EQ(outcome.signal, 0) << strsignal(outcome.signal);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(ReadBytes(dir.Path("pipe.pam")), ReadBytes(dir.Path("file.pam")));
    EXPECT_EQ(tmp.List(), std::vector<std::string>{});
  }
}

TEST(StreamInput, ClosedStandardOutputIsNoOutput) {
  ScratchDir dir;
  dir.Write("in.sgi", BuildSgi(Pattern(4, 3, 3), false));
  const RunResult r =
      RunShell("cd " + ShellQuote(dir.Path("")) + " && \"$SGITOOL\" convert in.sgi - --to pam >&-");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "sgitool: standard output: is closed; nothing would receive the image\n");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"in.sgi"});
}

}  // namespace
}  // namespace tooltest
