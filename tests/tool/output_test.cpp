// What sgitool leaves beside OUT: nothing but OUT, whatever ends the
// conversion, and OUT never more open than before. POSIX only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

const std::vector<uint8_t> kKeep = Bytes("previous contents");

std::string SignalName(int signal) {
  const char* name = strsignal(signal);
  return name != nullptr ? name : std::to_string(signal);
}

// Every ending signal, sent while the save's write has put part of the file
// and waits on the FIFO: the temporary file and its folder go, OUT stays as it
// was, and the tool ends by the signal.
const int kEndingSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGPIPE, SIGQUIT, SIGXCPU,
                              SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};

TEST(Signals, EndingSignalRemovesTheTemporaryFileAndEndsByTheSignal) {
  for (int signal : kEndingSignals) {
    ScratchDir dir;
    const std::string in = dir.Write("in.pgm", Bytes("P5\n2 2\n255\nabcd"));
    const std::string out = dir.Write("out.sgi", kKeep);
    const std::string fifo = dir.Path("stall.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const ScopedEnv env("SGITOOL_TEST_FIFO", fifo);
    const ScopedEnv stall("SGITOOL_TEST_STALL", "fail");
    const std::string err = dir.Path("err.txt");
    const int pid = StartTool({"convert", in, out}, err, PreloadSaveFaults);
    ASSERT_GT(pid, 0);
    // Returns once the save has written part of its file and opened the FIFO.
    const int reader = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    // One temporary name, or none where the file is unnamed until published.
    EXPECT_LE(Temporaries(dir).size(), 1u) << SignalName(signal);
    kill(pid, signal);
    const int status = WaitTool(pid);
    close(reader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << SignalName(signal) << ": status " << status;
    EXPECT_EQ(ReadBytes(out), kKeep) << SignalName(signal);
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>{}) << SignalName(signal);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"err.txt", "in.pgm", "out.sgi", "stall.fifo"}));
  }
}

// A batch at -j 8: one save is stalled while the other threads go through
// files as fast as they can, each making its temporary file, writing part of
// it and removing it; whatever stage each thread is at when the signal
// comes, nothing is left behind.
TEST(Signals, EndingSignalDuringABatchLeavesNothingAtAnyJobs) {
  for (int signal : kEndingSignals) {
    for (int round = 0; round < 2; ++round) {
      ScratchDir dir;
      std::vector<std::string> args = {"convert", "-j", "8", "-q"};
      for (int i = 0; i < 3000; ++i) {
        args.push_back(dir.Write("in" + std::to_string(i) + ".pgm", Bytes("P5\n2 2\n255\nabcd")));
      }
      args.insert(args.end(), {"--to", "sgi"});
      const std::string fifo = dir.Path("stall.fifo");
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      const ScopedEnv env("SGITOOL_TEST_FIFO", fifo);
      const ScopedEnv stall("SGITOOL_TEST_STALL", "fail");
      ScratchDir errDir;
      const ScopedEnv once("SGITOOL_TEST_STALL_ONCE", errDir.Path("stalled"));
      const int pid = StartTool(args, errDir.Path("err.txt"), PreloadSaveFaults);
      ASSERT_GT(pid, 0);
      const int reader = open(fifo.c_str(), O_RDONLY);
      ASSERT_GE(reader, 0);
      kill(pid, signal);
      const int status = WaitTool(pid);
      close(reader);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
          << SignalName(signal) << ": status " << status;
      EXPECT_EQ(Temporaries(dir), std::vector<std::string>{}) << SignalName(signal);
    }
  }
}

// A signal the tool was started with ignored (nohup, a background job) stays
// ignored: the conversion goes on.
TEST(Signals, SignalIgnoredAtStartStaysIgnored) {
  ScratchDir dir;
  const std::string in = dir.Write("in.pgm", Bytes("P5\n2 2\n255\nabcd"));
  const std::string out = dir.Write("out.sgi", kKeep);
  const std::string fifo = dir.Path("stall.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ScopedEnv env("SGITOOL_TEST_FIFO", fifo);
  const ScopedEnv stall("SGITOOL_TEST_STALL", "fail");
  const int pid = StartTool({"convert", in, out}, dir.Path("err.txt"), [] {
    signal(SIGHUP, SIG_IGN);
    PreloadSaveFaults();
  });
  ASSERT_GT(pid, 0);
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  kill(pid, SIGHUP);
  // Still running: a SIGTERM then ends it, and cleans up.
  kill(pid, SIGTERM);
  const int status = WaitTool(pid);
  close(reader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
}

// Under a file size limit the write fails with EFBIG instead of the process
// dying of SIGXFSZ: the tool reports it, removes its temporary file and
// leaves OUT as it was, for every kind of output.
TEST(FileSizeLimit, WriteFailsAndIsReported) {
  // Noise, so that no output compresses below the limit.
  Pixels gray{400, 300, 1, std::vector<uint8_t>(400 * 300)};
  uint32_t x = 1;
  for (uint8_t& v : gray.data) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  std::vector<uint8_t> pgm = Bytes("P5\n400 300\n255\n");
  pgm.insert(pgm.end(), gray.data.begin(), gray.data.end());
  const struct {
    const char* in;
    std::vector<uint8_t> bytes;
    const char* out;
  } cases[] = {
      {"in.pgm", pgm, "out.sgi"},
      {"in.sgi", BuildSgi(gray, false), "out.pam"},
      {"in.sgi", BuildSgi(gray, true), "out.png"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string in = dir.Write(c.in, c.bytes);
    const std::string out = dir.Write(c.out, kKeep);
    const std::string err = dir.Path("err.txt");
    // Below every output's size.
    const int pid = StartTool({"convert", in, out}, err, [] {
      rlimit limit{60000, 60000};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    ASSERT_GT(pid, 0);
    const int status = WaitTool(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.out << ": status " << status;
    const auto message = ReadBytes(err);
    ASSERT_TRUE(message);
    const std::string text(message->begin(), message->end());
    EXPECT_NE(text.find(out), std::string::npos) << text;
    EXPECT_NE(text.find("write failed: File too large"), std::string::npos) << text;
    EXPECT_EQ(ReadBytes(out), kKeep) << c.out;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"err.txt", c.in, c.out})) << c.out;
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// A replaced OUT keeps its permissions, for every kind of output; a new one
// gets those of any new file under the umask.
TEST(OutputMode, ReplacedFileKeepsItsModeAndNewFileFollowsTheUmask) {
  const struct {
    const char* label;
    mode_t before;  // 0: no OUT before
    mode_t umask;
    mode_t after;
  } cases[] = {
      {"private file replaced", 0600, 022, 0600},
      {"group-readable file replaced", 0640, 077, 0640},
      {"new file, umask 022", 0, 022, 0644},
      {"new file, umask 077", 0, 077, 0600},
  };
  for (const auto& c : cases) {
    for (const char* name : {"out.sgi", "out.png", "out.pam"}) {
      ScratchDir dir;
      const std::string in = dir.Write("in.sgi", BuildSgi(Pattern(3, 2, 3), false));
      const std::string out = dir.Path(name);
      if (c.before != 0) {
        dir.Write(name, kKeep);
        ASSERT_EQ(chmod(out.c_str(), c.before), 0);
      }
      const mode_t mask = c.umask;
      const int pid = StartTool({"convert", in, out}, dir.Path("err.txt"), [mask] { umask(mask); });
      ASSERT_GT(pid, 0);
      const int status = WaitTool(pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.label << ", " << name;
      EXPECT_NE(ReadBytes(out), kKeep) << c.label << ", " << name;
      EXPECT_EQ(ModeOf(out), c.after)
          << c.label << ", " << name << ": mode " << std::oct << ModeOf(out);
    }
  }
}

// The temporary name is longer than OUT's; its stem is cut so that it fits
// wherever OUT's name fits (255 bytes here), also inside a UTF-8 sequence.
TEST(OutputNames, LongOutputNamesWork) {
  const std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 10 bytes
  for (const std::string& name :
       {std::string(246, 'n') + ".sgi", std::string(251, 'n') + ".pam",
        std::string(240, 'n') + accents + ".png", std::string(241, 'n') + accents + ".sgi"}) {
    ScratchDir dir;
    const std::string in = dir.Write("in.sgi", BuildSgi(Pattern(3, 2, 3), false));
    RunResult r = RunTool({"convert", in, dir.Path(name)});
    EXPECT_EQ(r.status, 0) << name.size() << " bytes: " << r.err;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.sgi", name})) << name.size() << " bytes";
  }
}

}  // namespace
}  // namespace tooltest
