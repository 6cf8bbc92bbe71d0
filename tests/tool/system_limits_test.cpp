// The tool under the limits of the system it runs on: a cgroup's CPU quota
// sets how many files convert at once, and a process limit (a cgroup's, or
// the user's) that refuses threads means fewer threads, never a failure.
// The cgroup cases run as root where a cgroup file system is writable, in
// groups made for them and removed after.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cgroup_support.h"
#include "tool_support.h"

namespace tooltest {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

void Pause(int milliseconds) {
  const timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000L * 1000L};
  nanosleep(&pause, nullptr);
}

// How many descriptors process `pid` holds on the file `path`.
int OpenOn(int pid, const std::string& path) {
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) == target) ++count;
  }
  return count;
}

int ProcessorsOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Under a CPU quota the default -j is the quota's CPUs: a batch of saves
// that each stall on a FIFO has that many stalled at once, each holding the
// FIFO open. The quota is the tightest of the group's and its parent's, and
// -j given outright is taken as it is.
TEST(SystemLimits, CpuQuotaSetsHowManyFilesConvertAtOnce) {
  if (ProcessorsOfThisProcess() < 4) {
    GTEST_SKIP() << "needs 4 processors to tell a quota of 2 from the processors there are";
  }
  const struct {
    const char* what;
    long long parentQuota, quota;  // microseconds each 100 ms; -1 for none
    std::vector<std::string> jobs;
    int atOnce;
  } cases[] = {
      {"a quota of 2 CPUs", -1, 200000, {}, 2},
      {"a quota of 1.5 CPUs, rounded up", -1, 150000, {}, 2},
      {"the parent group's quota of 3 CPUs", 300000, -1, {}, 3},
      {"-j beats the quota", -1, 200000, {"-j", "4"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TestCgroup parent("cpu");
    if (!parent.Made()) GTEST_SKIP() << parent.Why();
    const TestCgroup group("cpu", &parent);
    ASSERT_TRUE(group.Made()) << group.Why();
    ASSERT_TRUE(parent.SetCpuQuota(c.parentQuota));
    ASSERT_TRUE(group.SetCpuQuota(c.quota));
    ScratchDir dir;
    const std::string fifo = dir.Path("stall.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Open before the tool starts, so that the saves' opens do not wait.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.jobs.begin(), c.jobs.end());
    for (int i = 0; i < c.atOnce + 3; ++i) {
      args.push_back(dir.Write("in" + std::to_string(i) + ".pgm", Bytes("P5\n2 2\n255\nabcd")));
    }
    args.insert(args.end(), {"--to", "sgi"});
    setenv("SGITOOL_TEST_FIFO", fifo.c_str(), 1);
    setenv("SGITOOL_TEST_STALL", "fail", 1);
    const int pid = StartTool(args, dir.Path("err.txt"), [&group] {
      if (!group.EnterFromChild()) _exit(124);
      PreloadSaveFaults();
    });
    unsetenv("SGITOOL_TEST_FIFO");
    unsetenv("SGITOOL_TEST_STALL");
    ASSERT_GT(pid, 0);
    for (int waited = 0; waited < 20000 && OpenOn(pid, fifo) < c.atOnce; waited += 10) Pause(10);
    // Time for any save beyond those to reach the FIFO too.
    Pause(300);
    EXPECT_EQ(OpenOn(pid, fifo), c.atOnce) << Text(ReadBytes(dir.Path("err.txt")));
    kill(pid, SIGTERM);
    const int status = WaitTool(pid);
    close(reader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  }
}

// A batch to PNG at -j 8, one of its images large enough for its deflate
// to go in stripes to the pool, run with `limit` applied in the child:
// every file converted, exit 0, nothing left behind.
void ExpectBatchConvertsWithFewThreads(const std::function<void()>& limit) {
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.Path("").c_str(), 0777), 0);
  std::vector<Pixels> images;
  for (uint32_t i = 0; i < 5; ++i) images.push_back(Pattern(40, 30, 3, i));
  images.push_back(Pattern(640, 480, 3, 9));
  std::vector<std::string> args = {"convert", "-j", "8"};
  for (size_t i = 0; i < images.size(); ++i) {
    args.push_back(dir.Write("in" + std::to_string(i) + ".sgi", BuildSgi(images[i], true)));
  }
  args.insert(args.end(), {"--to", "png"});
  ScratchDir errDir;
  ASSERT_EQ(chmod(errDir.Path("").c_str(), 0777), 0);
  const int pid = StartTool(args, errDir.Path("err.txt"), [&limit] {
    // LeakSanitizer's check at exit needs a thread of its own.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    limit();
  });
  const int status = WaitTool(pid);
  const std::string err = Text(ReadBytes(errDir.Path("err.txt")));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << err;
  EXPECT_NE(err.find("6 files converted"), std::string::npos) << err;
  for (size_t i = 0; i < images.size(); ++i) {
    std::string why;
    const auto got = ReadPng(dir.Path("in" + std::to_string(i) + ".png"), &why, images[i].channels);
    ASSERT_TRUE(got) << i << ": " << why;
    EXPECT_TRUE(*got == images[i]) << i;
  }
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
}

// pids.max counts the process and each of its threads: 1 leaves the tool
// no thread beyond its first, 3 a couple.
TEST(SystemLimits, ThreadsRefusedByACgroupMeanFewerThreads) {
  for (unsigned pids : {1u, 3u}) {
    SCOPED_TRACE("pids.max " + std::to_string(pids));
    const TestCgroup group("pids");
    if (!group.Made()) GTEST_SKIP() << group.Why();
    ASSERT_TRUE(group.SetProcessLimit(pids));
    ExpectBatchConvertsWithFewThreads([&group] {
      if (!group.EnterFromChild()) _exit(124);
    });
    // The limit did refuse threads.
    EXPECT_GT(group.ProcessLimitHits(), 0);
  }
}

// RLIMIT_NPROC binds a user other than root; it counts every process and
// thread of that user.
TEST(SystemLimits, ThreadsRefusedByTheUsersProcessLimitMeanFewerThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "a process limit binds only a user other than root";
  for (rlim_t processes : {rlim_t{1}, rlim_t{3}}) {
    SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(processes));
    ExpectBatchConvertsWithFewThreads([processes] {
      if (setgroups(0, nullptr) != 0 || setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0) {
        _exit(126);
      }
      const struct rlimit value { processes, processes };
      if (setrlimit(RLIMIT_NPROC, &value) != 0) _exit(125);
    });
  }
}

}  // namespace
}  // namespace tooltest
