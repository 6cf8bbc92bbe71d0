// The tool's temporary files leave nothing behind in the corners: on a FUSE
// file system (bindfs), which has no unnamed files and keeps the removed
// name of a file still open, every ending signal in a batch and a SIGKILL
// in the middle of one; and a SIGKILL at the very moment an output is
// published.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

// Names in `dir` that the tool or the file system made for its files.
std::vector<std::string> Leftovers(const ScratchDir& dir, const std::string& sub) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir.Path(sub), ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find("sgitool") != std::string::npos || name.find(".fuse_hidden") == 0) {
      found.push_back(name);
    }
  }
  return found;
}

// Waits, for up to `seconds`, for `done` to hold; whether it did.
template <typename Done>
bool WaitFor(Done done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A bindfs mount of a scratch folder, unmounted on every path.
class FuseMount {
 public:
  FuseMount() {
    fs::create_directories(backing_.Path("files"));
    fs::create_directories(mount_.Path("at"));
    const std::string command = "bindfs " + ShellQuote(backing_.Path("files")) + " " +
                                ShellQuote(mount_.Path("at")) + " 2>/dev/null";
    mounted_ = geteuid() == 0 && system(command.c_str()) == 0;
  }
  ~FuseMount() {
    if (mounted_) {
      // A killed process's mapped inputs are let go of a moment after it ends.
      const std::string command = "umount " + ShellQuote(mount_.Path("at")) + " 2>/dev/null";
      bool unmounted = false;
      for (int tries = 0; tries < 100 && !unmounted; ++tries) {
        unmounted = system(command.c_str()) == 0;
        if (!unmounted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!unmounted) ADD_FAILURE() << "cannot unmount " << mount_.Path("at");
    }
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool mounted() const { return mounted_; }
  // Where the tool works, and the same folder seen without FUSE.
  std::string At(const std::string& name) const { return mount_.Path("at/" + name); }
  const ScratchDir& backing() const { return backing_; }

 private:
  ScratchDir backing_;
  ScratchDir mount_;
  bool mounted_ = false;
};

// A batch of 16 files at -j 8 on the mount, `signal` sent (to the tool's
// process group where `wholeGroup`) once some output is being written:
// nothing is left of the tool's files, not a name, not a folder, once the
// tool has gone. Four runs, at least one of which must catch a file.
void SignalDuringBatchLeavesNothing(int signal, bool wholeGroup) {
  FuseMount mount;
  if (!mount.mounted()) GTEST_SKIP() << "needs root, bindfs and /dev/fuse";
  std::vector<std::string> args = {"convert", "-j", "8", "-q"};
  for (int i = 0; i < 16; ++i) {
    const std::string name = "in/f" + std::to_string(i) + ".sgi";
    fs::create_directories(mount.backing().Path("files/in"));
    mount.backing().Write("files/" + name, BuildSgi(Pattern(512, 512, 3, i), false));
    args.push_back(mount.At(name));
  }
  args.insert(args.end(), {"--to", "png", "-o", mount.At("out")});
  ScratchDir logs;
  bool anyCaught = false;
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(std::string(strsignal(signal)) + (wholeGroup ? " to the group" : "") + ", run " +
                 std::to_string(run));
    fs::remove_all(mount.backing().Path("files/out"));
    fs::create_directories(mount.backing().Path("files/out"));
    const int pid = StartTool(args, logs.Path("err.txt"), [wholeGroup] {
      if (wholeGroup) setpgid(0, 0);
    });
    ASSERT_GT(pid, 0);
    // Sent while the tool has files of its own there.
    const bool caught =
        WaitFor([&] { return !Leftovers(mount.backing(), "files/out").empty(); }, 20);
    kill(wholeGroup ? -pid : pid, signal);
    const int status = WaitTool(pid);
    if (!caught) continue;  // done before a file could be seen: nothing to show
    anyCaught = true;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    // The file system lets go of a removed open file once it is closed,
    // which the tool's end does; after a SIGKILL, the outputs' watchers
    // remove the files a moment after the tool has gone.
    WaitFor([&] { return Leftovers(mount.backing(), "files/out").empty(); }, 5);
    EXPECT_EQ(Leftovers(mount.backing(), "files/out"), std::vector<std::string>{});
  }
  EXPECT_TRUE(anyCaught) << strsignal(signal) << ": every batch ended before the signal";
}

TEST(TempFiles, EndingSignalsOnAFuseMountLeaveNothing) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1}) {
    SignalDuringBatchLeavesNothing(signal, false);
    if (IsSkipped()) return;
  }
}

// A SIGKILL, which no cleanup of the tool's can see, of the tool alone or
// of its whole process group (the watchers have groups of their own).
TEST(TempFiles, SigkillOnAFuseMountLeavesNothing) {
  for (const bool wholeGroup : {false, true}) {
    SignalDuringBatchLeavesNothing(SIGKILL, wholeGroup);
    if (IsSkipped()) return;
  }
}

// Whether files can be made without a name in `folder` (O_TMPFILE).
bool HasUnnamedFiles(const std::string& folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// An output replacing OUT is linked in under a name of its own and moved
// over OUT. A SIGKILL of the tool, and of its process group, between the
// two steps leaves no such name: OUT ends as it was or as the new file.
TEST(TempFiles, SigkillWhilePublishingLeavesNoName) {
  for (const bool wholeGroup : {false, true}) {
    SCOPED_TRACE(wholeGroup ? "the process group killed" : "the tool killed");
    ScratchDir dir;
    if (!HasUnnamedFiles(dir.Path(""))) GTEST_SKIP() << "no unnamed files here";
    ScratchDir control;
    const Pixels image = Pattern(40, 30, 3);
    const std::string in = dir.Write("in.sgi", BuildSgi(image, false));
    const std::string out = dir.Write("out.png", Bytes("previous contents"));
    const std::string linked = control.Path("linked");
    const std::string go = control.Path("go");
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    const int pid =
        StartTool({"convert", in, out}, control.Path("err.txt"), [&linked, &go, wholeGroup] {
          if (wholeGroup) setpgid(0, 0);
          setenv("LD_PRELOAD", SGITOOL_STALLING_LINKS_PATH, 1);
          setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);  // the preload comes first
          setenv("SGITOOL_TEST_LINKED", linked.c_str(), 1);
          setenv("SGITOOL_TEST_GO", go.c_str(), 1);
        });
    ASSERT_GT(pid, 0);
    const bool stalled = WaitFor([&] { return access(linked.c_str(), F_OK) == 0; }, 20);
    kill(wholeGroup ? -pid : pid, SIGKILL);
    WaitTool(pid);
    ASSERT_TRUE(stalled) << Text(ReadBytes(control.Path("err.txt")));
    // Lets the stalled link return, in whatever process still waits in it.
    const int release = open(go.c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0) close(release);
    WaitFor([&] { return dir.List().size() == 2; }, 10);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.sgi", "out.png"}));
    const auto bytes = ReadBytes(out);
    ASSERT_TRUE(bytes);
    if (*bytes != Bytes("previous contents")) {
      std::string why;
      const auto got = ReadPng(out, &why, image.channels);
      ASSERT_TRUE(got) << why;
      EXPECT_EQ(*got, image);
    }
  }
}

}  // namespace
}  // namespace tooltest
