#include "cgroup_limits.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sgitool {

namespace {

// v1's memory limit when none is set is the largest page count the kernel
// keeps, in bytes: near 2^63, and its exact value depends on the page size.
constexpr uint64_t kNoMemoryLimit = uint64_t{1} << 62;

bool IsDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A whole signed number with blanks around it, as the cgroup files hold one.
bool ParseNumber(const std::string& text, long long* value) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(start, &end, 10);
  if (end == start || errno != 0) return false;
  for (; *end != '\0'; ++end) {
    if (*end != ' ' && *end != '\n' && *end != '\t') return false;
  }
  *value = parsed;
  return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// mountinfo writes a blank, tab, newline or backslash in a path as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool HasWord(const std::string& list, const std::string& word) {
  for (const std::string& item : Split(list, ',')) {
    if (item == word) return true;
  }
  return false;
}

struct Mount {
  bool unified = false;     // cgroup2
  std::string root;         // the group mounted, as /proc/self/cgroup names groups
  std::string point;        // where
  std::string controllers;  // v1: the super options, which name its controllers
};

std::vector<Mount> CgroupMounts(const std::string& mountinfo) {
  std::vector<Mount> mounts;
  for (const std::string& line : Split(mountinfo, '\n')) {
    const std::vector<std::string> fields = Split(line, ' ');
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    if (type != "cgroup" && type != "cgroup2") continue;
    Mount mount;
    mount.unified = type == "cgroup2";
    mount.root = Unescape(fields[3]);
    mount.point = Unescape(fields[4]);
    mount.controllers = dash + 3 < fields.size() ? fields[dash + 3] : "";
    mounts.push_back(mount);
  }
  return mounts;
}

// The folder of the group `path` under a mount of its hierarchy (below
// `root`), or "" when the mount holds neither the group nor, as in a
// container that sees only its own group, stands for it.
std::string GroupFolder(const Mount& mount, const std::string& path, const std::string& root) {
  std::string below;
  if (mount.root == "/") {
    below = path == "/" ? "" : path;
  } else if (path == mount.root) {
    below = "";
  } else if (path.compare(0, mount.root.size() + 1, mount.root + "/") == 0) {
    below = path.substr(mount.root.size());
  } else {
    return "";
  }
  const std::string folder = root + mount.point + below;
  // A container's mount of its own group, with the host's name for it in
  // /proc/self/cgroup: the mount point is the group.
  return IsDirectory(folder) ? folder : root + mount.point;
}

// The folders from the group's up to its mount point.
std::vector<std::string> FoldersUp(const std::string& folder, const std::string& top) {
  std::vector<std::string> folders;
  std::string at = folder;
  for (;;) {
    folders.push_back(at);
    if (at.size() <= top.size()) break;
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos || slash < top.size()) break;
    at.resize(slash);
  }
  return folders;
}

// What one group's files set; the tightest wins.
void ReadCpu(const std::string& folder, bool unified, CgroupLimits* limits) {
  long long quota = 0, period = 0;
  if (unified) {
    const std::vector<std::string> words = Split(ReadSystemFile(folder + "/cpu.max"), ' ');
    if (words.size() != 2 || !ParseNumber(words[0], &quota) || !ParseNumber(words[1], &period)) {
      return;  // "max PERIOD", or nothing to go by
    }
  } else if (!ParseNumber(ReadSystemFile(folder + "/cpu.cfs_quota_us"), &quota) ||
             !ParseNumber(ReadSystemFile(folder + "/cpu.cfs_period_us"), &period)) {
    return;
  }
  const unsigned cpus = CpusOfQuota(quota, period);
  if (cpus != 0 && (limits->cpus == 0 || cpus < limits->cpus)) limits->cpus = cpus;
}

// A number in a memory.stat file ("NAME VALUE" lines), or 0.
uint64_t StatValue(const std::string& stat, const std::string& name) {
  for (const std::string& line : Split(stat, '\n')) {
    long long value = 0;
    if (line.compare(0, name.size() + 1, name + " ") == 0 &&
        ParseNumber(line.substr(name.size() + 1), &value) && value > 0) {
      return static_cast<uint64_t>(value);
    }
  }
  return 0;
}

void ReadMemory(const std::string& folder, bool unified, CgroupLimits* limits) {
  long long limit = 0, usage = 0;
  if (!ParseNumber(ReadSystemFile(folder + (unified ? "/memory.max" : "/memory.limit_in_bytes")),
                   &limit) ||
      limit < 0 || static_cast<uint64_t>(limit) >= kNoMemoryLimit) {
    return;  // "max", or none set
  }
  const uint64_t bytes = static_cast<uint64_t>(limit);
  uint64_t used = 0;
  if (ParseNumber(ReadSystemFile(folder + (unified ? "/memory.current" : "/memory.usage_in_bytes")),
                  &usage) &&
      usage > 0) {
    used = static_cast<uint64_t>(usage);
    // v1's hierarchical count, which takes in the groups below.
    const uint64_t cache = StatValue(ReadSystemFile(folder + "/memory.stat"),
                                     unified ? "inactive_file" : "total_inactive_file");
    used = cache < used ? used - cache : 0;
  }
  const uint64_t left = used < bytes ? bytes - used : 0;
  if (left < limits->memoryLeft) limits->memoryLeft = left;
}

}  // namespace

std::string ReadSystemFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return "";
  std::string text;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  fclose(file);
  return text;
}

unsigned CpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return cpus > 4096 ? 4096 : static_cast<unsigned>(cpus);
}

CgroupLimits ReadCgroupLimits(const std::string& mountinfo, const std::string& cgroups,
                              const std::string& root, CgroupWanted wanted) {
  CgroupLimits limits;
  const std::vector<Mount> mounts = CgroupMounts(mountinfo);
  for (const std::string& line : Split(cgroups, '\n')) {
    // ID:CONTROLLERS:PATH; v2's is 0::PATH.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // A group outside the cgroup namespace's root shows as "/../..": none of
    // the mounted groups is it or above it.
    if (path.empty() || path[0] != '/' || (path + "/").find("/../") != std::string::npos) continue;
    const bool unified = line.compare(0, second + 1, "0::") == 0;
    const bool cpu = wanted.cpu && (unified || HasWord(controllers, "cpu"));
    const bool memory = wanted.memory && (unified || HasWord(controllers, "memory"));
    if (!cpu && !memory) continue;
    for (const Mount& mount : mounts) {
      if (mount.unified != unified) continue;
      if (!unified && !(cpu && HasWord(mount.controllers, "cpu")) &&
          !(memory && HasWord(mount.controllers, "memory"))) {
        continue;
      }
      const std::string folder = GroupFolder(mount, path, root);
      if (folder.empty()) continue;
      for (const std::string& at : FoldersUp(folder, root + mount.point)) {
        if (cpu && (unified || HasWord(mount.controllers, "cpu"))) ReadCpu(at, unified, &limits);
        if (memory && (unified || HasWord(mount.controllers, "memory"))) {
          ReadMemory(at, unified, &limits);
        }
      }
      break;  // one mount of a hierarchy is enough
    }
  }
  return limits;
}

}  // namespace sgitool
