// The CPU and memory limits of the control groups a Linux process is in,
// cgroup v1 and v2, wherever their hierarchies are mounted. Reading takes the
// text of /proc/self/mountinfo and /proc/self/cgroup and a folder the mount
// points are below ("" for the real file system), so that a made-up tree in
// a scratch folder can stand for /sys/fs/cgroup.
#ifndef SGITOOL_CGROUP_LIMITS_H
#define SGITOOL_CGROUP_LIMITS_H

#include <cstdint>
#include <string>

namespace sgitool {

struct CgroupLimits {
  // The tightest CPU quota of the groups from the process's own up to its
  // hierarchy's root, in CPUs rounded up; 0 for none.
  unsigned cpus = 0;
  // The least memory any group on the same path with a memory limit has
  // left below it: the limit less what the group uses, not counting the
  // page cache the kernel would drop first (inactive file pages);
  // UINT64_MAX for no limit.
  uint64_t memoryLeft = UINT64_MAX;
};

// Which limits to read: each is a few files of its controller on every
// level of the group's path, so a caller that needs one reads only that.
struct CgroupWanted {
  bool cpu = true;
  bool memory = true;
};

CgroupLimits ReadCgroupLimits(const std::string& mountinfo, const std::string& cgroups,
                              const std::string& root, CgroupWanted wanted = {});

// The whole text of a file of the system's (/proc, /sys); "" when it
// cannot be read.
std::string ReadSystemFile(const std::string& path);

// The CPUs a quota of `quota` microseconds per `period` allows, rounded up
// (at most 4096); 0 for none (a quota or period of 0 or less).
unsigned CpusOfQuota(long long quota, long long period);

}  // namespace sgitool

#endif
