// sgitool convert, as the command line asks for it: one IN to one OUT, or
// many INs to a format, named after them, several conversions at once.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "convert.h"
#include "formats.h"
#include "platform.h"
#include "progress.h"
#include "text.h"
#include "thread_pool.h"

namespace sgitool {

namespace {

// The descriptors one conversion holds at most: IN, its copy or mapping, the
// kernel's handle on IN, OUT's folder, a spare, the file, the
// kernel's handle on it, a stream on it.
constexpr unsigned kDescriptorsPerJob = 8;

// UTF-8 names through std::filesystem, which takes the ANSI code page on
// Windows for a plain string.
std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// What decides whether two names are one file: the file's identity where it
// exists (so that links and different spellings meet), else the name made
// absolute, with "." and ".." resolved through the folders that exist, and
// compared as the file system compares names (on Windows, in any case).
std::string Identity(const std::string& path) {
  std::string id;
  if (FileIdentity(path, &id)) return "file " + id;
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(FsPath(path), ignored);
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ignored);
  if (canonical.empty()) canonical = absolute;
  return "name " + NameAsCompared(Utf8(canonical.lexically_normal()));
}

struct Job {
  std::string in;
  std::string out;
  std::string outputDir;  // where `out` was named into, "" for beside `in`
};

// What stands in the way of a batch's outputs.
struct Collisions {
  bool any = false;
  bool sameInput = false;  // an input named more than once (no naming can part its outputs)
  bool others = false;     // outputs of different inputs meet, or an output is an input
  bool overInput = false;  // an output is an input
};

// The collisions of `jobs`, each listed on stderr when `report`: two
// outputs that are one file, an output that is one of the inputs, an input
// named twice.
Collisions FindCollisions(const std::vector<Job>& jobs, bool report) {
  std::map<std::string, std::vector<size_t>> byOutput;  // identity -> jobs
  std::map<std::string, size_t> inputs;                 // identity -> first job
  Collisions found;
  for (size_t i = 0; i < jobs.size(); ++i) {
    byOutput[Identity(jobs[i].out)].push_back(i);
    const auto [first, isNew] = inputs.emplace(Identity(jobs[i].in), i);
    if (!isNew) {
      found.any = found.sameInput = true;
      if (report) {
        const std::string& first_name = jobs[first->second].in;
        fprintf(stderr, "sgitool: %s is named more than once%s\n", FileLabel(first_name).c_str(),
                jobs[i].in == first_name ? "" : (" (also as " + Quoted(jobs[i].in) + ")").c_str());
      }
    }
  }
  for (const auto& [id, list] : byOutput) {
    std::set<size_t> sources;  // an input named twice is reported above
    for (size_t i : list) sources.insert(inputs[Identity(jobs[i].in)]);
    if (sources.size() > 1) {
      std::string names;
      size_t k = 0;
      for (size_t source : sources) {
        names += (k == 0                    ? ""
                  : k + 1 == sources.size() ? " and "
                                            : ", ") +
                 FileLabel(jobs[source].in);
        ++k;
      }
      if (report) {
        fprintf(stderr, "sgitool: %s would all be written to %s\n", names.c_str(),
                Quoted(jobs[list[0]].out).c_str());
      }
      found.any = found.others = true;
    }
    const auto input = inputs.find(id);
    if (input != inputs.end()) {
      for (size_t i : list) {
        if (report) {
          fprintf(stderr, "sgitool: %s would be written over the input %s\n",
                  FileLabel(jobs[i].in).c_str(), Quoted(jobs[input->second].in).c_str());
        }
      }
      found.any = found.others = found.overInput = true;
    }
  }
  return found;
}

bool CheckCollisions(const std::vector<Job>& jobs) { return !FindCollisions(jobs, true).any; }

// What would part the outputs of `jobs`, whose collisions are `found`: only
// the changes that can help.
std::string CollisionAdvice(const std::vector<Job>& jobs, const Collisions& found,
                            const ConvertRequest& request) {
  std::vector<std::string> advice;
  if (found.sameInput) advice.push_back("name each input once");
  if (found.others) {
    if (!request.keepExtension) {
      std::vector<Job> kept = jobs;
      for (Job& job : kept) {
        job.out = BatchOutputName(job.in, request.options.format, job.outputDir, true);
      }
      if (!FindCollisions(kept, false).others) {
        advice.push_back("use -k to keep the inputs' extensions in the outputs' names (a.bw.png)");
      }
    }
    advice.push_back("rename the inputs");
    if (request.outputDir.empty()) {
      advice.push_back("use -o DIR");
    } else if (found.overInput) {
      advice.push_back("give -o a folder that holds none of the inputs");
    }
  }
  std::string text;
  for (size_t i = 0; i < advice.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == advice.size() ? ", or " : ", ") + advice[i];
  }
  return text;
}

// A folder given with -r: every file under it whose extension is one of a
// format sgitool reads, with its path below the folder; sorted, so that
// runs are alike.
bool ListFolder(const std::string& folder,
                std::vector<std::pair<std::string, std::string>>* files) {
  std::error_code error;
  const std::filesystem::path root = FsPath(folder);
  std::filesystem::recursive_directory_iterator it(root, error), end;
  if (error) {
    Fail(folder, "cannot read the directory: " + error.message());
    return false;
  }
  std::vector<std::pair<std::string, std::string>> found;
  for (; it != end; it.increment(error)) {
    if (error) {
      Fail(folder, "cannot read the directory: " + error.message());
      return false;
    }
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    const std::string path = Utf8(it->path());
    if (!HasInputExtension(path)) continue;
    found.emplace_back(path, Utf8(std::filesystem::relative(it->path(), root, ignored)));
  }
  std::sort(found.begin(), found.end());
  files->insert(files->end(), found.begin(), found.end());
  return true;
}

// The folder part of a relative path, "" for a bare name.
std::string FolderOf(const std::string& relative) {
  const size_t separator = LastPathSeparator(relative);
  return separator == std::string::npos ? "" : relative.substr(0, separator);
}

int ConvertBatch(const FilterModule& module, const ConvertRequest& request,
                 ThreadPool* threadPool) {
  const std::string& format = request.options.format;
  if (!request.outputDir.empty() && !IsDirectoryPath(request.outputDir)) {
    fprintf(stderr, "sgitool: %s: %s\n", Quoted(request.outputDir).c_str(),
            FileExists(request.outputDir) ? "not a directory" : "no such directory");
    return kExitUsage;
  }
  std::vector<Job> jobs;
  std::set<std::string> folders;  // made under -o DIR for a mirrored tree
  for (const std::string& in : request.inputs) {
    if (!IsDirectoryPath(in)) {
      jobs.push_back({in, BatchOutputName(in, format, request.outputDir, request.keepExtension),
                      request.outputDir});
      continue;
    }
    if (!request.recursive) {
      fprintf(stderr, "sgitool: %s: is a directory; use -r to convert the files under it\n",
              Quoted(in).c_str());
      return kExitUsage;
    }
    std::vector<std::pair<std::string, std::string>> files;
    if (!ListFolder(in, &files)) return kExitFailed;
    for (const auto& [path, relative] : files) {
      // Under -o DIR the tree is mirrored; without it, each output is beside its input.
      std::string outputDir;
      if (!request.outputDir.empty()) {
        outputDir = JoinPath(request.outputDir, FolderOf(relative));
        if (!FolderOf(relative).empty()) folders.insert(outputDir);
      }
      jobs.push_back(
          {path, BatchOutputName(path, format, outputDir, request.keepExtension), outputDir});
    }
  }
  if (jobs.empty()) {
    fprintf(stderr, "sgitool: nothing to convert: no image files found\n");
    return kExitFailed;
  }
  if (const Collisions found = FindCollisions(jobs, true); found.any) {
    fprintf(stderr, "sgitool: nothing converted: %s\n",
            CollisionAdvice(jobs, found, request).c_str());
    return kExitUsage;
  }
  for (const std::string& folder : folders) {
    std::error_code error;
    std::filesystem::create_directories(FsPath(folder), error);
    if (error) {
      fprintf(stderr, "sgitool: %s: cannot create the directory: %s\n", Quoted(folder).c_str(),
              error.message().c_str());
      return kExitFailed;
    }
  }
  // With -n, an existing output is skipped, not failed, so that a batch cut
  // short can be run again.
  std::vector<bool> skip(jobs.size(), false);
  size_t skipped = 0;
  if (request.options.noClobber) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (FileExists(jobs[i].out)) {
        skip[i] = true;
        ++skipped;
      }
    }
  }

  // The files are taken by as many of the pool's threads; the stripes of
  // their PNG outputs go to the threads left idle.
  unsigned threads = threadPool->Threads();
  if (threads > jobs.size()) threads = static_cast<unsigned>(jobs.size());
  if (threads == 0) threads = 1;
  // Conversions wait for descriptors rather than fail for want of them: no
  // more run at once than the open-file limit has room for.
  threads = std::min(threads, DescriptorRoom(kDescriptorsPerJob));
  // One bar counts the files; the conversions draw none of their own.
  FileProgress bar(jobs.size());
  std::atomic<size_t> next{0};
  std::vector<int> status(jobs.size(), kExitFailed);
  ConvertOptions options = request.options;
  options.pool = threadPool;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      if (skip[i]) {
        status[i] = kExitOk;
        bar.FileDone();
        continue;
      }
      try {
        status[i] = Convert(module, jobs[i].in, jobs[i].out, options);
      } catch (...) {
        Fail(jobs[i].in, "out of memory");
        status[i] = kExitFailed;
      }
      bar.FileDone();
    }
  };
  // A thread that cannot be started (a process or thread limit) means
  // fewer workers: the pool runs what it cannot start on this thread, which
  // is always one.
  std::vector<ThreadPool::TaskPtr> workers;
  for (unsigned t = 1; t < threads; ++t) workers.push_back(threadPool->Submit(work));
  work();
  for (const ThreadPool::TaskPtr& worker : workers) threadPool->Wait(worker);

  bar.Finish();
  size_t failed = 0;
  for (int s : status) failed += s != kExitOk ? 1 : 0;
  const size_t done = jobs.size() - failed - skipped;
  if (request.quiet) {
    // -q: the exit status says it all.
  } else if (failed == 0 && skipped == 0) {
    fprintf(stderr, "sgitool: %zu %s converted\n", done, done == 1 ? "file" : "files");
  } else if (failed == 0) {
    fprintf(stderr, "sgitool: %zu converted, %zu skipped (the output exists)\n", done, skipped);
  } else {
    fprintf(stderr, "sgitool: %zu of %zu %s converted, %s%zu failed\n", done, jobs.size(),
            jobs.size() == 1 ? "file" : "files",
            skipped == 0 ? "" : (std::to_string(skipped) + " skipped, ").c_str(), failed);
  }
  return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace

std::string BatchOutputName(const std::string& in, const std::string& format,
                            const std::string& outputDir, bool keepExtension) {
  const size_t separator = LastPathSeparator(in);
  const std::string directory = separator == std::string::npos ? "" : in.substr(0, separator + 1);
  std::string base = separator == std::string::npos ? in : in.substr(separator + 1);
  // The last extension goes; a name that only starts with a dot keeps it.
  const size_t dot = base.rfind('.');
  if (!keepExtension && dot != std::string::npos && dot > 0) base.resize(dot);
  base += "." + format;
  return outputDir.empty() ? directory + base : JoinPath(outputDir, base);
}

int ConvertCommand(const FilterModule& module, const ConvertRequest& request) {
  // One pool for the command, of -j threads or the processors the process
  // may use: a batch's files and a PNG's stripes share it.
  ThreadPool pool(request.jobs);
  if (request.batch) return ConvertBatch(module, request, &pool);
  // One file onto itself would lose it, as the many-file form refuses. An
  // OUT that does not exist yet cannot be IN.
  std::string existing;
  if (request.out != "-" && request.inputs[0] != "-" && FileIdentity(request.out, &existing) &&
      !CheckCollisions({{request.inputs[0], request.out, ""}})) {
    fprintf(stderr, "sgitool: nothing converted: give OUT another name\n");
    return kExitUsage;
  }
  ConvertOptions options = request.options;
  options.pool = &pool;
  return Convert(module, request.inputs[0], request.out, options);
}

}  // namespace sgitool
