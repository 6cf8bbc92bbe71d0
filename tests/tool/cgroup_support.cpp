/*
 * Makes a short-lived control group that a test sets limits on and moves a child process into. The
 * constructor starts from the parent's folder, or finds the process's own group by matching
 * /proc/self/cgroup against /proc/self/mountinfo, and makes a uniquely named folder below it. From
 * then on a non-empty folder_ marks a usable group, and unified_ picks the v1 or v2 file names for
 * the CPU and memory limits. A group made below a parent has to be destroyed before it, as the
 * kernel does not remove a group that still has children.
 */
#include "cgroup_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tooltest {

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Words(const std::string& line, char separator) {
  std::vector<std::string> words;
  std::string word;
  std::istringstream in(line);
  while (std::getline(in, word, separator)) words.push_back(word);
  return words;
}

// Compares whole items, so cpu is not found in a list that has only cpuacct.
bool Listed(const std::string& list, const std::string& word, char separator) {
  for (const std::string& item : Words(list, separator)) {
    if (item == word) return true;
  }
  return false;
}

// mountinfo's \040 for a blank, and the other octal escapes.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape is a backslash and three octal digits: \040 is 32, a blank. The bound makes sure
    // that all three are there.
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The folder of the process's own group in the hierarchy that has
// `controller`, v1 first (in hybrid mode the controllers are there), or ""
// with the reason in *why.
std::string OwnGroupFolder(const std::string& controller, bool* unified, std::string* why) {
  std::istringstream groups(ReadText("/proc/self/cgroup"));
  std::string v1Path, v2Path;
  for (std::string line; std::getline(groups, line);) {
    const size_t first = line.find(':');
    // Only the first two colons split the line: 3:cpu,cpuacct:/batch gives the list cpu,cpuacct
    // and the path /batch, and a path may hold colons of its own.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (line.compare(0, 3, "0::") == 0) {
      v2Path = line.substr(second + 1);
    } else if (Listed(controllers, controller, ',')) {
      v1Path = line.substr(second + 1);
    }
  }
  std::istringstream mounts(ReadText("/proc/self/mountinfo"));
  std::string v2Folder;
  for (std::string line; std::getline(mounts, line);) {
    const std::vector<std::string> fields = Words(line, ' ');
    // A varying number of optional fields such as shared:9 sits between the sixth field and the
    // dash, so the type and the options are found by counting from the dash.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    const std::string root = Unescape(fields[3]), point = Unescape(fields[4]);
    const std::string& type = fields[dash + 1];
    const bool v1 =
        type == "cgroup" && !v1Path.empty() && Listed(fields[dash + 3], controller, ',');
    // The first fitting cgroup2 mount is just remembered, as a v1 mount with the controller may
    // still follow and wins.
    const bool v2 = type == "cgroup2" && !v2Path.empty() && v2Folder.empty();
    if (!v1 && !v2) continue;
    const std::string& path = v1 ? v1Path : v2Path;
    std::string folder;
    if (root == "/") {
      folder = point + (path == "/" ? "" : path);
    } else if (path == root || path.compare(0, root.size() + 1, root + "/") == 0) {
      folder = point + path.substr(root.size());
    } else {
      continue;  // a mount of some other group
    }
    if (v1) {
      *unified = false;
      return folder;
    }
    v2Folder = folder;
  }
  if (v2Folder.empty()) {
    *why = "no cgroup hierarchy with the " + controller + " controller holds this process";
    return "";
  }
  *unified = true;
  return v2Folder;
}

std::atomic<int> madeCount{0};

}  // namespace

TestCgroup::TestCgroup(const std::string& controller, const TestCgroup* parent)
    : controller_(controller) {
  if (geteuid() != 0) {
    why_ = "making a cgroup needs root";
    return;
  }
  std::string base;
  if (parent != nullptr) {
    if (!parent->Made()) {
      why_ = parent->Why();
      return;
    }
    base = parent->folder_;
    unified_ = parent->unified_;
    // A v2 group hands a controller to its children only when asked.
    if (unified_ && !parent->Write("cgroup.subtree_control", "+" + controller)) {
      why_ = "cannot enable " + controller + " below " + base + ": " + strerror(errno);
      return;
    }
  } else {
    base = OwnGroupFolder(controller, &unified_, &why_);
    if (base.empty()) return;
  }
  const std::string folder = base + "/sgitool-test-" + std::to_string(getpid()) + "-" +
                             std::to_string(madeCount.fetch_add(1));
  if (mkdir(folder.c_str(), 0755) != 0) {
    why_ = "cannot make a cgroup in " + base + ": " + strerror(errno);
    return;
  }
  folder_ = folder;
  procs_ = folder_ + "/cgroup.procs";
  std::string controllers = ReadText(folder_ + "/cgroup.controllers");
  // The file ends in a line break, which would otherwise stay on the last controller's name and
  // keep it from matching.
  std::replace(controllers.begin(), controllers.end(), '\n', ' ');
  if (unified_ && !Listed(controllers, controller, ' ')) {
    why_ = "cgroup v2 groups below " + base + " have no " + controller + " controller";
    // Clearing folder_ makes Made() false and leaves the destructor nothing to do, so the folder
    // has to be removed here.
    rmdir(folder_.c_str());
    folder_.clear();
  }
}

TestCgroup::~TestCgroup() {
  if (folder_.empty()) return;
  // Only processes this test started can be in a group it made.
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::istringstream procs(ReadText(procs_));
    bool any = false;
    for (std::string pid; std::getline(procs, pid);) {
      if (pid.empty()) continue;
      any = true;
      const pid_t id = static_cast<pid_t>(std::stol(pid));
      kill(id, SIGKILL);
      // Waits for a direct child to die and reaps it. For a process that is not a child it returns
      // at once with an error, and the next attempt looks again.
      waitpid(id, nullptr, 0);
    }
    if (rmdir(folder_.c_str()) == 0 || errno == ENOENT) return;
    // A group whose last process has just gone is busy for a moment.
    if (!any || errno == EBUSY) {
      const timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

bool TestCgroup::Write(const std::string& file, const std::string& value) const {
  const std::string path = folder_ + "/" + file;
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  // The constructor puts errno from the failed open or write in its message, and close could
  // change it.
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

bool TestCgroup::SetCpuQuota(long long quota, long long period) const {
  if (unified_) {
    return Write("cpu.max", (quota < 0 ? std::string("max") : std::to_string(quota)) + " " +
                                std::to_string(period));
  }
  return Write("cpu.cfs_period_us", std::to_string(period)) &&
         Write("cpu.cfs_quota_us", std::to_string(quota));
}

bool TestCgroup::SetMemoryLimit(uint64_t bytes) const {
  if (unified_) {
    // Where there is swap, the limit is of memory and swap together.
    const bool ok = Write("memory.max", std::to_string(bytes));
    Write("memory.swap.max", "0");
    return ok;
  }
  // The order matters: v1 refuses a combined limit below the memory limit, so from an unlimited
  // start the memory limit has to come down first.
  const bool ok = Write("memory.limit_in_bytes", std::to_string(bytes));
  Write("memory.memsw.limit_in_bytes", std::to_string(bytes));
  return ok;
}

bool TestCgroup::SetProcessLimit(unsigned count) const {
  return Write("pids.max", std::to_string(count));
}

long long TestCgroup::ProcessLimitHits() const {
  std::istringstream events(ReadText(folder_ + "/pids.events"));
  for (std::string name; events >> name;) {
    long long value = 0;
    if (!(events >> value)) break;
    if (name == "max") return value;
  }
  return -1;
}

bool TestCgroup::EnterFromChild() const {
  // Does not go through Write, which builds a path and so may allocate: after a fork in a process
  // with threads, the child could hang on a heap lock that another thread held.
  const int fd = open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // 0 stands for the writer itself.
  const bool ok = write(fd, "0", 1) == 1;
  close(fd);
  return ok;
}

}  // namespace tooltest
