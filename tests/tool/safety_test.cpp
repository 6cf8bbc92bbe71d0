// What another user, or an unlucky environment, cannot make the tool do:
// write through a name swapped for a symlink, take a planted file's mode in
// TMPDIR, print into an output when standard error is closed, lose an OUT's
// owner, fail a read-only OUT of its owner, abort when threads or
// descriptors run short. POSIX only; the cases that change user run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

struct Stalled {
  int pid = -1;
  int reader = -1;
};

// Starts a conversion whose save stalls on a FIFO as `mode` says (see
// save_faults.c) and returns once it waits there.
Stalled StartStalled(const ScratchDir& dir, const std::vector<std::string>& args,
                     const std::string& mode, const std::function<void()>& inChild = {}) {
  const std::string fifo = dir.Path("stall.fifo");
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ScopedEnv env("SGITOOL_TEST_FIFO", fifo);
  const ScopedEnv stall("SGITOOL_TEST_STALL", mode);
  Stalled s;
  s.pid = StartTool(args, dir.Path("err.txt"), [inChild] {
    if (inChild) inChild();
    PreloadSaveFaults();
  });
  if (s.pid > 0) s.reader = open(fifo.c_str(), O_RDONLY);
  return s;
}

// The SGI file the tool makes of `in` when nothing meddles.
std::string SavedUnhindered(const ScratchDir& dir, const std::string& in) {
  const std::string reference = dir.Path("reference.sgi");
  const RunResult r = RunTool({"convert", in, reference});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string bytes = Text(ReadBytes(reference));
  std::remove(reference.c_str());
  return bytes;
}

int Finish(const Stalled& s) {
  close(s.reader);
  return WaitTool(s.pid);
}

// Another user who may write OUT's folder swaps every name the tool made
// there for a symlink, at each moment of the save: before the save writes
// and once it has written the header. The tool writes and publishes its own
// file all the same: the file the links point at is untouched and OUT is a
// regular file holding what the save wrote.
TEST(OutputSafety, NamesSwappedForSymlinksAreNotFollowed) {
  for (const char* moment : {"before-write", "after-header"}) {
    SCOPED_TRACE(moment);
    ScratchDir dir;
    ScratchDir elsewhere;
    const std::string victim = elsewhere.Write("victim", Bytes("precious"));
    const std::string in = dir.Write("in.pgm", Bytes("P5\n2 2\n255\nabcd"));
    const std::string written = SavedUnhindered(dir, in);
    const std::string out = dir.Path("out.sgi");
    const Stalled s = StartStalled(dir, {"convert", in, out}, moment);
    ASSERT_GE(s.reader, 0);
    // The tool's own file, or nothing where the file is unnamed until it is
    // published (and so has no name to swap).
    const std::vector<std::string> made = Temporaries(dir);
    for (size_t i = 0; i < made.size(); ++i) {
      const std::string name = dir.Path(made[i]);
      struct stat status {};
      ASSERT_EQ(lstat(name.c_str(), &status), 0);
      ASSERT_EQ(rename(name.c_str(), dir.Path("moved" + std::to_string(i)).c_str()), 0);
      if (S_ISDIR(status.st_mode)) {
        // A folder of links to the victim under every name the moved one
        // holds, and under a few more.
        const std::string decoy = elsewhere.Path("decoy" + std::to_string(i));
        ASSERT_EQ(mkdir(decoy.c_str(), 0777), 0);
        for (const char* entry : {"part", "out.sgi", "tmp"}) {
          ASSERT_EQ(symlink(victim.c_str(), (decoy + "/" + entry).c_str()), 0);
        }
        ASSERT_EQ(symlink(decoy.c_str(), name.c_str()), 0);
      } else {
        ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
      }
    }
    const int status = Finish(s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << ": " << Text(ReadBytes(dir.Path("err.txt")));
    EXPECT_EQ(Text(ReadBytes(victim)), "precious");
    struct stat status2 {};
    ASSERT_EQ(lstat(out.c_str(), &status2), 0);
    EXPECT_TRUE(S_ISREG(status2.st_mode)) << "OUT is not a regular file";
    EXPECT_EQ(Text(ReadBytes(out)), written);
  }
}

// With standard error closed, descriptor 2 is the null device for the whole
// run: no file the tool or the module opens takes its place, so no message
// can land in an output.
TEST(OutputSafety, ClosedStandardErrorIsNeverAnOutput) {
  ScratchDir dir;
  const std::string in = dir.Write("in.pgm", Bytes("P5\n2 2\n255\nabcd"));
  const std::string bad = dir.Write("bad.pgm", Bytes("not an image"));
  const std::string written = SavedUnhindered(dir, in);
  const Stalled s = StartStalled(dir, {"convert", "-j", "2", in, bad, "--to", "sgi"},
                                 "after-header", [] { close(2); });
  ASSERT_GE(s.reader, 0);
  char target[PATH_MAX] = {};
  const std::string fd2 = "/proc/" + std::to_string(s.pid) + "/fd/2";
  const ssize_t length = readlink(fd2.c_str(), target, sizeof target - 1);
  EXPECT_EQ(std::string(target, length > 0 ? static_cast<size_t>(length) : 0), "/dev/null");
  const int status = Finish(s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(Text(ReadBytes(dir.Path("in.sgi"))), written);
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Files planted in TMPDIR under the names the copies of pipes once took, of
// mode 666 or 000, change nothing: the file for standard output is an
// unnamed file of mode 0600 where the system has them, else a file of its
// own of mode 0600, the copy of standard input too, and the copy has lost
// any name by the time the save runs; the planted files are
// left as they were.
TEST(OutputSafety, PipeCopiesArePrivateWhateverTmpdirHolds) {
  for (mode_t planted : {mode_t{0666}, mode_t{0}}) {
    SCOPED_TRACE("planted mode " + std::to_string(planted));
    ScratchDir dir;
    ScratchDir tmp;
    const std::string in = dir.Write("in.pgm", Bytes("P5\n2 2\n255\nabcd"));
    for (const char* name : {"sgitool-input", "sgitool-output"}) {
      tmp.Write(name, Bytes("planted"));
      ASSERT_EQ(chmod(tmp.Path(name).c_str(), planted), 0);
    }
    const ScopedEnv tmpdir("TMPDIR", tmp.Path(""));
    const std::string input = in;
    const Stalled s =
        StartStalled(dir, {"convert", "-", "-", "--to", "sgi"}, "after-header", [input] {
          const int fd = open(input.c_str(), O_RDONLY);
          dup2(fd, 0);
        });
    ASSERT_GE(s.reader, 0);
    std::vector<std::string> folders;
    for (const std::string& name : tmp.List()) {
      if (name == "sgitool-input" || name == "sgitool-output") continue;
      folders.push_back(name);
      const std::string folder = tmp.Path(name);
      EXPECT_EQ(ModeOf(folder), 0700u) << name;
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(ModeOf(entry.path().string()), 0600u) << entry.path();
      }
    }
    // The output's file: in its folder, or unnamed, open in the tool.
    size_t unnamed = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(s.pid) + "/fd")) {
      std::error_code error;
      const std::string target = fs::read_symlink(entry.path(), error).string();
      if (error || target.rfind(tmp.Path(""), 0) != 0 ||
          target.find("(deleted)") == std::string::npos) {
        continue;
      }
      ++unnamed;
      EXPECT_EQ(ModeOf(entry.path().string()), 0600u) << target;
    }
    EXPECT_EQ(folders.size() + (unnamed > 0 ? 1 : 0), 1u) << unnamed;
    const int status = Finish(s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << ": " << Text(ReadBytes(dir.Path("err.txt")));
    EXPECT_EQ(tmp.List(), (std::vector<std::string>{"sgitool-input", "sgitool-output"}));
    EXPECT_EQ(ModeOf(tmp.Path("sgitool-input")), planted);
  }
}

// The copy of standard input is read through its open file only, so even a
// kill that no cleanup can follow leaves nothing of it in TMPDIR; OUT, an
// unnamed file until it is complete, is not there either.
TEST(OutputSafety, KilledPipeConversionLeavesNoCopy) {
  ScratchDir dir;
  ScratchDir tmp;
  const std::string in = dir.Write("in.pgm", Bytes("P5\n2 2\n255\nabcd"));
  const ScopedEnv tmpdir("TMPDIR", tmp.Path(""));
  const Stalled s = StartStalled(dir, {"convert", "-", dir.Path("out.sgi")}, "after-header", [in] {
    const int fd = open(in.c_str(), O_RDONLY);
    dup2(fd, 0);
  });
  ASSERT_GE(s.reader, 0);
  ASSERT_EQ(kill(s.pid, SIGKILL), 0);
  const int status = Finish(s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(tmp.List(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir.Path("out.sgi")));
}

uid_t OwnerOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// Root replacing a user's OUT gives the new file back to its owner and
// group, with its mode; a user replaces their own read-only OUT in their own
// folder (the folder's permissions decide, as for rm), and it stays
// read-only. For every kind of output.
TEST(OutputSafety, ReplacedOutKeepsOwnerGroupAndModeAndReadOnlyOutCanBeReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "changing users needs root";
  const struct {
    const char* label;
    bool asOther;  // the tool runs as the other user, who owns OUT and its folder
    mode_t mode;
  } cases[] = {{"root replaces a user's 0640 OUT", false, 0640},
               {"a user replaces their own read-only OUT", true, 0444}};
  for (const auto& c : cases) {
    for (const char* name : {"out.sgi", "out.png", "out.pam"}) {
      SCOPED_TRACE(std::string(c.label) + ", " + name);
      ScratchDir dir;
      ASSERT_EQ(chmod(dir.Path("").c_str(), 0755), 0);
      if (c.asOther) {
        ASSERT_EQ(chown(dir.Path("").c_str(), kOtherUser, kOtherGroup), 0);
      }
      const std::string in = dir.Write("in.sgi", BuildSgi(Pattern(3, 2, 3), false));
      ASSERT_EQ(chmod(in.c_str(), 0644), 0);
      const std::string out = dir.Write(name, Bytes("previous contents"));
      ASSERT_EQ(chown(out.c_str(), kOtherUser, kOtherGroup), 0);
      ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
      const bool asOther = c.asOther;
      ScratchDir errDir;
      ASSERT_EQ(chmod(errDir.Path("").c_str(), 0777), 0);
      const int pid = StartTool({"convert", in, out}, errDir.Path("err.txt"), [asOther] {
        if (asOther && (setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0)) _exit(126);
      });
      const int status = WaitTool(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << status << ": " << Text(ReadBytes(errDir.Path("err.txt")));
      EXPECT_NE(Text(ReadBytes(out)), "previous contents");
      EXPECT_EQ(OwnerOf(out), kOtherUser);
      EXPECT_EQ(ModeOf(out), c.mode) << std::oct << ModeOf(out);
      EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
    }
  }
}

// A batch under limits that leave room for fewer threads or descriptors
// than -j asks for: every file is converted with fewer at once, and nothing
// is left behind.
TEST(BatchLimits, FewerThreadsOrDescriptorsMeanFewerAtOnceNotFailures) {
  if (geteuid() != 0) GTEST_SKIP() << "a process limit binds only a user other than root";
  const struct {
    const char* label;
    int resource;
    rlim_t limit;
  } cases[] = {{"process limit", RLIMIT_NPROC, 2}, {"open-file limit", RLIMIT_NOFILE, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.Path("").c_str(), 0777), 0);
    std::vector<std::string> args = {"convert", "-j", "8"};
    for (int i = 0; i < 16; ++i) {
      const std::string in =
          dir.Write("in" + std::to_string(i) + ".sgi", BuildSgi(Pattern(40, 30, 3, i), true));
      args.push_back(in);
    }
    args.insert(args.end(), {"--to", "pam"});
    ScratchDir errDir;
    ASSERT_EQ(chmod(errDir.Path("").c_str(), 0777), 0);
    const int resource = c.resource;
    const rlim_t limit = c.limit;
    const int pid = StartTool(args, errDir.Path("err.txt"), [resource, limit] {
      // LeakSanitizer's check at exit needs a thread of its own, which the
      // process limit does not leave it.
      if (resource == RLIMIT_NPROC) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      if (setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0) _exit(126);
      struct rlimit value {
        limit, limit
      };
      if (setrlimit(resource, &value) != 0) _exit(125);
    });
    const int status = WaitTool(pid);
    const std::string err = Text(ReadBytes(errDir.Path("err.txt")));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << err;
    EXPECT_NE(err.find("16 files converted"), std::string::npos) << err;
    for (int i = 0; i < 16; ++i) {
      std::string tuple, why;
      const auto got = ReadBytes(dir.Path("in" + std::to_string(i) + ".pam"));
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(ReadNetpbm(*got, &tuple, &why), Pattern(40, 30, 3, i)) << i << ": " << why;
    }
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tooltest
