// The CPU quota and the memory left read from made-up cgroup trees: v1
// hierarchies and v2 wherever mountinfo puts them, the process's group in
// each as /proc/self/cgroup names it, and the tightest value on the way up.
#include "cgroup_limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sgitool {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Stands for no memory limit at all, and is also what memoryLeft must hold when memory was not
// asked for. A group with nothing left gives 0 instead, so the two stay apart.
constexpr uint64_t kNone = UINT64_MAX;

// Mount lines as the kernel writes them.
const std::string kUnifiedAtRoot = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The cpuacct-only mount is a trap: its options hold cpuacct but not cpu, so a search for the
// letters cpu would take it for the CPU hierarchy. The hybrid case gives it a quota worth one CPU
// and the true mount one worth two, so a wrong match shows up as 1 where 2 is expected.
const std::string kHybrid =
    "36 27 0:32 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/unified rw shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
    "38 36 0:34 / /sys/fs/cgroup/cpu,cpuacct rw shared:10 - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuacct-only rw - cgroup cgroup rw,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw shared:12 - cgroup cgroup rw,memory\n";

struct File {
  const char* path;  // below the tree's root; a trailing '/' makes a folder
  const char* text;
};

// One call's input and result. In cpus, 0 means that no quota applies; in memoryLeft that is
// kNone, since 0 there is a real answer. Some of the files are there to be ignored.
struct Case {
  const char* what;
  std::string mountinfo;
  std::string cgroups;
  std::vector<File> files;
  unsigned cpus;
  uint64_t memoryLeft;
};

// Owns a fresh folder that plays the part of / for one case. Copying is off because two owners
// would both delete the same folder.
class Tree {
 public:
  Tree() {
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a string that can
    // be changed in place.
    std::string pattern = (fs::temp_directory_path() / "cgroup-tree-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~Tree() {
    // The error_code overload reports file system failures instead of throwing, which a destructor
    // must not do.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  void Add(const File& file) const {
    // The leading slash has to go: joining an absolute path with operator/ would drop root_ and
    // write into the real /sys/fs/cgroup.
    const fs::path path = root_ / std::string(file.path).substr(1);
    // A folder where a file is expected, such as cpu.max/, gives the reader a name that exists but
    // cannot be read as text.
    if (std::string(file.path).back() == '/') {
      fs::create_directories(path);
      return;
    }
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before anything reads the tree. An empty text still makes the file.
    std::ofstream(path) << file.text;
  }
  std::string Root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(CgroupLimits, TightestOnThePathUpFromTheProcesssGroup) {
  // Sums behind some results: in the first case 150000/100000 is 1.5, rounded up to 2 CPUs, and
  // 256 MiB less 64 in use plus 16 of inactive page cache is 208 MiB. In the nested case /a has
  // 512 - 448 = 64 MiB left and /a/b has 256, so 64 wins, though b's limit is the lower one. In v1
  // the line that counts is total_inactive_file, 50 MiB; the inactive_file of 1 byte is a decoy.
  // Where no usage file exists, as in the hybrid case, the whole limit is expected.
  const Case cases[] = {
      {"v2: quota rounded up; memory left below the limit, dropping inactive page cache",
       kUnifiedAtRoot,
       "0::/user.slice/app\n",
       {{"/sys/fs/cgroup/user.slice/app/cpu.max", "150000 100000\n"},
        {"/sys/fs/cgroup/user.slice/app/memory.max", "268435456\n"},
        {"/sys/fs/cgroup/user.slice/app/memory.current", "67108864\n"},
        {"/sys/fs/cgroup/user.slice/app/memory.stat",
         "anon 4096\nfile 33554432\nactive_file 16777216\ninactive_file 16777216\n"}},
       2,
       (256 - 64 + 16) * kMiB},
      {"v2: max",
       kUnifiedAtRoot,
       "0::/app\n",
       {{"/sys/fs/cgroup/app/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/app/memory.max", "max\n"},
        {"/sys/fs/cgroup/app/memory.current", "1000\n"}},
       0,
       kNone},
      {"v1 only, cpu co-mounted with cpuacct; the root group's files count too",
       "24 19 0:21 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "25 19 0:22 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       "5:memory:/\n3:cpu,cpuacct:/batch\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
        {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "104857600\n"},
        {"/sys/fs/cgroup/memory/memory.stat",
         "cache 4096\ninactive_file 1\ntotal_inactive_file 52428800\n"}},
       3,
       (1024 - 100 + 50) * kMiB},
      {"v1: -1 and the huge number mean none",
       "24 19 0:21 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "25 19 0:22 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       "4:memory:/job\n1:cpu:/job\n",
       {{"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "4096\n"}},
       0,
       kNone},
      {"hybrid: v1 controllers beside a cgroup2 mount that has none",
       kHybrid,
       "9:memory:/svc\n2:cpu,cpuacct:/svc\n1:cpuacct:/svc\n0::/svc\n",
       {{"/sys/fs/cgroup/unified/svc/cgroup.procs", ""},
        {"/sys/fs/cgroup/cpuacct-only/svc/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct-only/svc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "536870912\n"}},
       2,
       512 * kMiB},
      {"nested: the parent is tighter than the group itself",
       kUnifiedAtRoot,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/a/memory.max", "536870912\n"},
        {"/sys/fs/cgroup/a/memory.current", "469762048\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "268435456\n"},
        {"/sys/fs/cgroup/a/b/memory.current", "0\n"}},
       1,
       64 * kMiB},
      {"files that cannot be read or make no sense are passed over",
       kUnifiedAtRoot,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max/", ""},
        {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "12abc\n"},
        {"/sys/fs/cgroup/a/memory.max", "-5\n"}},
       2,
       kNone},
      {"a group over its limit has nothing left",
       kUnifiedAtRoot,
       "0::/full\n",
       {{"/sys/fs/cgroup/full/memory.max", "1048576\n"},
        {"/sys/fs/cgroup/full/memory.current", "2097152\n"}},
       0,
       0},
      {"container: the mount's root is the process's group",
       "50 40 0:30 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
       "4:memory:/docker/abc\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "134217728\n"}},
       0,
       128 * kMiB},
      {"container: mount root / but the host's name for the group, absent below it",
       "50 40 0:30 / /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n",
       "3:cpu:/docker/abc\n",
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1,
       kNone},
      {"a mount of another group says nothing of this one",
       "50 40 0:30 /other /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/mine\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}, {"/sys/fs/cgroup/mine/cpu.max", "1 1\n"}},
       0,
       kNone},
      {"a group outside the cgroup namespace's root",
       kUnifiedAtRoot,
       "0::/../sibling\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
        {"/sys/fs/sibling/cpu.max", "100000 100000\n"}},
       0,
       kNone},
      {"a mount point with a blank, as mountinfo escapes it",
       "50 40 0:30 / /srv/my\\040groups rw - cgroup2 cgroup2 rw\n",
       "0::/x\n",
       {{"/srv/my groups/x/cpu.max", "800000 100000\n"}},
       8,
       kNone},
      {"no cgroup file system at all",
       "22 1 8:1 / / rw - ext4 /dev/vda rw\n",
       "0::/\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       0,
       kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    for (const File& file : c.files) tree.Add(file);
    const CgroupLimits got = ReadCgroupLimits(c.mountinfo, c.cgroups, tree.Root());
    EXPECT_EQ(got.cpus, c.cpus);
    EXPECT_EQ(got.memoryLeft, c.memoryLeft);
    // Each limit read alone is the same, and the other is left unread.
    const CgroupLimits cpu =
        ReadCgroupLimits(c.mountinfo, c.cgroups, tree.Root(), {.cpu = true, .memory = false});
    EXPECT_EQ(cpu.cpus, c.cpus);
    // Memory was not asked for, so this holds even in the cases whose tree has a memory limit.
    EXPECT_EQ(cpu.memoryLeft, kNone);
    const CgroupLimits memory =
        ReadCgroupLimits(c.mountinfo, c.cgroups, tree.Root(), {.cpu = false, .memory = true});
    EXPECT_EQ(memory.cpus, 0u);
    EXPECT_EQ(memory.memoryLeft, c.memoryLeft);
  }
}

// The quota is divided by the period and rounded up, so 1000/100000 still gives 1 CPU and not 0,
// which means no quota. A quota of -1 or 0 and a period of 0 all give 0. The last entry pins the
// upper bound: 2^50 CPUs come back as 4096, where a bare cast to a 32-bit unsigned would leave 0.
TEST(CgroupLimits, CpusOfAQuota) {
  const struct {
    long long quota, period;
    unsigned cpus;
  } cases[] = {{200000, 100000, 2}, {150000, 100000, 2}, {1000, 100000, 1},   {-1, 100000, 0},
               {100000, 0, 0},      {0, 100000, 0},      {1LL << 50, 1, 4096}};
  for (const auto& c : cases) {
    EXPECT_EQ(CpusOfQuota(c.quota, c.period), c.cpus) << c.quota << "/" << c.period;
  }
}

}  // namespace
}  // namespace sgitool
