// Control groups made for a test, to run the tool under a real CPU quota,
// memory limit or process limit: below the test process's own group in the
// hierarchy that has the controller (cgroup v1 or v2, whichever is mounted
// and writable), and removed again on every path.
#ifndef SGITOOL_TEST_CGROUP_SUPPORT_H
#define SGITOOL_TEST_CGROUP_SUPPORT_H

#include <cstdint>
#include <string>

namespace tooltest {

class TestCgroup {
 public:
  // A new group for `controller` ("cpu", "memory" or "pids") below the
  // process's own group, or below `parent`. Made() is false, and Why() says
  // why, where none can be (not root, no such hierarchy, read-only).
  explicit TestCgroup(const std::string& controller, const TestCgroup* parent = nullptr);
  // Kills what is left in the group (only the test's own processes can be
  // there), reaps it and removes the group.
  ~TestCgroup();
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool Made() const { return !folder_.empty(); }
  const std::string& Why() const { return why_; }
  const std::string& Folder() const { return folder_; }
  bool Unified() const { return unified_; }

  // The limits, in the files of the group's version; false if refused.
  // A quota of -1 is none.
  bool SetCpuQuota(long long quota, long long period = 100000) const;
  bool SetMemoryLimit(uint64_t bytes) const;
  bool SetProcessLimit(unsigned count) const;
  // How often a fork or thread was refused for the process limit.
  long long ProcessLimitHits() const;

  // For the child between fork and exec (async-signal-safe): moves the
  // calling process into the group; false if the kernel refuses.
  bool EnterFromChild() const;

 private:
  bool Write(const std::string& file, const std::string& value) const;

  std::string controller_;
  std::string folder_;
  std::string procs_;  // folder_ + "/cgroup.procs", ready for the child
  std::string why_;
  bool unified_ = false;
};

}  // namespace tooltest

#endif
