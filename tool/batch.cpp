// sgitool convert, as the command line asks for it: one IN to one OUT, or
// many INs to a format, named after them, several conversions at once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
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
// kernel's handle on IN, OUT's folder, a spare, the file, the kernel's
// handle on it, a stream on it; for a file found by -r, also IN's folder, IN
// held open and OUT's mirrored folder.
constexpr unsigned kDescriptorsPerJob = 11;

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

// One conversion of a batch. A file named on the command line is opened by
// its name; a file found by -r is reached again from its walk's folder
// through the folders listed below it, never by its path, so that a folder
// swapped for a link after the listing leads nowhere else.
struct Job {
  std::string in;                    // what messages call IN: its path
  std::string out;                   // what messages call OUT: its path
  size_t walk = kNamed;              // the -r folder it was found under
  std::vector<std::string> folders;  // the folders below it, outermost first
  std::vector<std::string> ids;      // their identities as listed
  std::vector<unsigned> modes;       // their modes, for OUT's mirrored folders
  std::string name;                  // IN's name in its folder
  std::string outName;               // OUT's name in its folder
  std::string outputDir;             // where `out` was named into, "" for beside `in`
  static constexpr size_t kNamed = static_cast<size_t>(-1);
};

Job NamedJob(const std::string& in, const std::string& out, const std::string& outputDir) {
  Job job;
  job.in = in;
  job.out = out;
  job.outputDir = outputDir;
  return job;
}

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
    // Only names given twice count: a walk lists each entry once, and a file
    // it meets again under another name was moved while the walk ran.
    if (!isNew && jobs[i].walk == Job::kNamed && jobs[first->second].walk == Job::kNamed) {
      found.any = found.sameInput = true;
      if (report) {
        const std::string& first_name = jobs[first->second].in;
        Say(FileLabel(first_name) + " is named more than once" +
            (jobs[i].in == first_name ? "" : " (also as " + Quoted(jobs[i].in) + ")"));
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
        Say(names + " would all be written to " + Quoted(jobs[list[0]].out));
      }
      found.any = found.others = true;
    }
    const auto input = inputs.find(id);
    if (input != inputs.end()) {
      for (size_t i : list) {
        if (report) {
          Say(FileLabel(jobs[i].in) + " would be written over the input " +
              Quoted(jobs[input->second].in));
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

std::string SystemReason(const char* what, int saved) {
  return std::string(what) + ": " + strerror(saved);
}

// What the walk met besides the jobs it found.
struct WalkTally {
  size_t links = 0;          // symbolic links not followed
  size_t unreadFolders = 0;  // folders that could not be read, each reported
};

// The path below -r's folder, for the outputs' folders and names.
struct WalkPlace {
  std::string root;  // the identity of -r's folder
  std::vector<std::string> folders;
  std::vector<std::string> ids;
  std::vector<unsigned> modes;
};

// Adds a job for every file under `folder` whose extension is one of a
// format sgitool reads, reading every folder it can and reporting each that
// it cannot. Links are skipped and counted unless followed; OUT's own
// folder (`skipId`) is left out, so that outputs are never taken as inputs.
void Walk(const Folder& folder, size_t walk, const WalkPlace& place, const ConvertRequest& request,
          const std::string& skipId, std::vector<Job>* jobs, WalkTally* tally) {
  std::vector<FolderEntry> entries;
  if (!ReadFolder(folder, request.followLinks, &entries)) {
    Fail(folder.path, SystemReason("cannot read the directory", errno));
    ++tally->unreadFolders;
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  for (const FolderEntry& entry : entries) {
    const std::string path = JoinPath(folder.path, entry.name);
    switch (entry.kind) {
      case FolderEntry::Kind::kLink:
        ++tally->links;
        break;
      case FolderEntry::Kind::kFile: {
        if (!HasInputExtension(entry.name)) break;
        std::string relative;
        for (const std::string& name : place.folders) relative = JoinPath(relative, name);
        std::string outputDir;
        if (!request.outputDir.empty()) outputDir = JoinPath(request.outputDir, relative);
        Job job{path, "", walk, place.folders, place.ids, place.modes, entry.name, "", outputDir};
        job.out = BatchOutputName(path, request.options.format, outputDir, request.keepExtension);
        job.outputDir = outputDir;
        job.outName = job.out.substr(LastPathSeparator(job.out) + 1);
        jobs->push_back(std::move(job));
        break;
      }
      case FolderEntry::Kind::kFolder: {
        Folder sub;
        if (!OpenSubfolder(folder, entry.name, request.followLinks, &sub)) {
          Fail(path, SystemReason("cannot read the directory", errno));
          ++tally->unreadFolders;
          break;
        }
        if (sub.id == skipId) {
          CloseFolder(&sub);
          break;
        }
        if (sub.id == place.root ||
            std::find(place.ids.begin(), place.ids.end(), sub.id) != place.ids.end()) {
          Fail(path, "a link to a directory that contains it: not followed");
          ++tally->unreadFolders;
          CloseFolder(&sub);
          break;
        }
        WalkPlace below = place;
        below.folders.push_back(entry.name);
        below.ids.push_back(sub.id);
        below.modes.push_back(sub.mode);
        Walk(sub, walk, below, request, skipId, jobs, tally);
        CloseFolder(&sub);
        break;
      }
      case FolderEntry::Kind::kOther:
        break;
    }
  }
}

// The folders a job needs, open for the time it runs.
class JobFolders {
 public:
  JobFolders() = default;
  ~JobFolders() {
    for (Folder& folder : open_) CloseFolder(&folder);
  }
  JobFolders(const JobFolders&) = delete;
  JobFolders& operator=(const JobFolders&) = delete;

  // `root`'s folder `names` below it, each checked to be the one listed
  // (`ids`, where given) or made with at most `modes` (where given).
  // Null, with the failure reported, when one cannot be had.
  const Folder* Descend(const Folder& root, const std::vector<std::string>& names,
                        const std::vector<std::string>* ids, const std::vector<unsigned>* modes,
                        bool followLinks) {
    const Folder* at = &root;
    for (size_t i = 0; i < names.size(); ++i) {
      Folder next;
      // Made with the IN folder's mode, writable by the tool so that it can
      // fill it, under the umask.
      const bool ok = modes != nullptr
                          ? MakeSubfolder(*at, names[i], ((*modes)[i] & 0777) | 0700, &next)
                          : OpenSubfolder(*at, names[i], followLinks, &next);
      const std::string path = JoinPath(at->path, names[i]);
      if (!ok) {
        const int saved = errno;
        if (modes != nullptr) {
          FailOutput(path, SystemReason("cannot create the directory", saved));
        } else {
          Fail(path, SystemReason("cannot read the directory", saved));
        }
        return nullptr;
      }
      open_.push_back(next);
      if (ids != nullptr && next.id != (*ids)[i]) {
        Fail(path, "the directory was replaced while sgitool ran");
        return nullptr;
      }
      at = &open_.back();
    }
    return at;
  }

 private:
  std::deque<Folder> open_;  // stable addresses as it grows
};

// Converts one job; kSkipped for an output that exists under -n.
int RunJob(const Job& job, const std::vector<Folder>& walks, const Folder& outputDir,
           bool followLinks, ConvertOptions options) {
  options.inName = job.in;
  options.outName = job.out;
  options.skipExisting = options.noClobber;
  if (job.walk == Job::kNamed) {
    const std::string out =
        outputDir.path.empty()
            ? job.out
            : PathInFolder(outputDir, job.out.substr(LastPathSeparator(job.out) + 1));
    return Convert(job.in, out, options);
  }
  JobFolders folders;
  const Folder* inFolder =
      folders.Descend(walks[job.walk], job.folders, &job.ids, nullptr, followLinks);
  if (inFolder == nullptr) return kExitFailed;
  // Closed, and the limit set back, however the conversion ends.
  struct HeldInput {
    FolderFile file;
    bool limited = false;
    unsigned limitBefore = 0777;
    ~HeldInput() {
      if (limited) LimitNewFileMode(limitBefore);
      CloseFolderFile(&file);
    }
  } held;
  if (!OpenFileInFolder(*inFolder, job.name, followLinks, &held.file)) {
    Fail(job.in, errno == ELOOP ? "is now a symbolic link: not followed"
                                : SystemReason("cannot open file", errno));
    return kExitFailed;
  }
  const Folder* outFolder =
      outputDir.path.empty() ? inFolder
                             : folders.Descend(outputDir, job.folders, nullptr, &job.modes, false);
  if (outFolder == nullptr) return kExitFailed;
  // A new OUT gets at most IN's permission bits, as cp gives them.
  held.limitBefore = LimitNewFileMode(held.file.mode);
  held.limited = true;
  return Convert(held.file.path, PathInFolder(*outFolder, job.outName), options);
}

// Closes the folders of a batch however it ends.
struct BatchFolders {
  std::vector<Folder> walks;  // -r's folders, in the order of the jobs' walk
  Folder outputDir;           // -o DIR, or none
  ~BatchFolders() {
    for (Folder& folder : walks) CloseFolder(&folder);
    CloseFolder(&outputDir);
  }
};

// -o DIR, made if missing as mkdir -p makes it: kExitOk, or the status of
// its failure, reported.
int OpenOutputFolder(const std::string& path, Folder* folder) {
  if (FileExists(path) && !IsDirectoryPath(path)) {
    Say(Quoted(path) + ": not a directory");
    return kExitUsage;
  }
  if (!MakeFolders(path, folder)) {
    FailOutput(path, SystemReason("cannot create the directory", errno));
    return kExitFailed;
  }
  return kExitOk;
}

// The jobs of the INs: a file is one; with -r a folder stands for the files
// under it, in the order of their paths. kExitOk, or the status of a usage
// error, reported; a folder that cannot be read is reported and counted.
int GatherJobs(const ConvertRequest& request, BatchFolders* open, std::vector<Job>* jobs,
               WalkTally* tally) {
  for (const std::string& in : request.inputs) {
    if (!IsDirectoryPath(in)) {
      jobs->push_back(NamedJob(
          in, BatchOutputName(in, request.options.format, request.outputDir, request.keepExtension),
          request.outputDir));
      continue;
    }
    if (!request.recursive) {
      Say(Quoted(in) + ": is a directory; use -r to convert the files under it");
      return kExitUsage;
    }
    Folder root;
    if (!OpenFolder(in, &root)) {
      Fail(in, SystemReason("cannot read the directory", errno));
      ++tally->unreadFolders;
      continue;
    }
    open->walks.push_back(root);
    const size_t first = jobs->size();
    Walk(root, open->walks.size() - 1, {root.id, {}, {}, {}}, request, open->outputDir.id, jobs,
         tally);
    // Sorted by path, so that runs are alike.
    std::sort(jobs->begin() + static_cast<std::ptrdiff_t>(first), jobs->end(),
              [](const Job& a, const Job& b) { return a.in < b.in; });
  }
  return kExitOk;
}

// What the summary line adds of the walk: links skipped, folders not read.
std::string WalkNotes(const WalkTally& tally) {
  std::string notes;
  if (tally.links != 0) {
    notes += "; " + std::to_string(tally.links) +
             " skipped: symbolic links (--follow-links follows them)";
  }
  if (tally.unreadFolders != 0) {
    notes += "; " + std::to_string(tally.unreadFolders) +
             (tally.unreadFolders == 1 ? " directory" : " directories") + " not read";
  }
  return notes;
}

// Runs the jobs on as many of the pool's threads, the stripes of their PNG
// outputs going to the threads left idle. Each job's status: kSkipped for
// an output that exists under -n, before the batch or once it runs.
std::vector<int> RunJobs(const ConvertRequest& request, const std::vector<Job>& jobs,
                         const BatchFolders& open, ThreadPool* threadPool) {
  // With -n, an existing output is skipped, not failed, so that a batch cut
  // short can be run again; one that appears while the batch runs as well.
  std::vector<bool> skip(jobs.size(), false);
  if (request.options.noClobber) {
    for (size_t i = 0; i < jobs.size(); ++i) skip[i] = FileExists(jobs[i].out);
  }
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
        status[i] = kSkipped;
        bar.FileDone();
        continue;
      }
      try {
        status[i] = RunJob(jobs[i], open.walks, open.outputDir, request.followLinks, options);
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
  return status;
}

// The summary line (none with -q); the number of jobs that failed.
size_t Summarize(const ConvertRequest& request, const std::vector<int>& status,
                 const std::string& walkNotes) {
  size_t failed = 0;
  size_t skipped = 0;
  for (int s : status) {
    skipped += s == kSkipped ? 1 : 0;
    failed += s != kExitOk && s != kSkipped ? 1 : 0;
  }
  const size_t done = status.size() - failed - skipped;
  if (request.quiet) {
    // -q: the exit status says it all.
  } else if (failed == 0 && skipped == 0) {
    Say(std::to_string(done) + (done == 1 ? " file" : " files") + " converted" + walkNotes);
  } else if (failed == 0) {
    Say(std::to_string(done) + " converted, " + std::to_string(skipped) +
        " skipped (the output exists)" + walkNotes);
  } else {
    Say(std::to_string(done) + " of " + std::to_string(status.size()) +
        (status.size() == 1 ? " file" : " files") + " converted, " +
        (skipped == 0 ? "" : std::to_string(skipped) + " skipped, ") + std::to_string(failed) +
        " failed" + walkNotes);
  }
  return failed;
}

// Many INs to a format: the jobs gathered and checked before any work, then
// run at once, and summed up.
int ConvertBatch(const ConvertRequest& request, ThreadPool* threadPool) {
  BatchFolders open;
  if (!request.outputDir.empty()) {
    const int opened = OpenOutputFolder(request.outputDir, &open.outputDir);
    if (opened != kExitOk) return opened;
  }
  std::vector<Job> jobs;
  WalkTally tally;
  const int gathered = GatherJobs(request, &open, &jobs, &tally);
  if (gathered != kExitOk) return gathered;
  const std::string walkNotes = WalkNotes(tally);
  if (jobs.empty()) {
    Say("nothing to convert: no image files found" + walkNotes);
    return kExitFailed;
  }
  if (const Collisions found = FindCollisions(jobs, true); found.any) {
    Say("nothing converted: " + CollisionAdvice(jobs, found, request));
    return kExitUsage;
  }
  const std::vector<int> status = RunJobs(request, jobs, open, threadPool);
  const size_t failed = Summarize(request, status, walkNotes);
  return failed == 0 && tally.unreadFolders == 0 ? kExitOk : kExitFailed;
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

int ConvertCommand(const ConvertRequest& request) {
  // One pool for the command, of -j threads or the processors the process
  // may use: a batch's files and a PNG's stripes share it.
  ThreadPool pool(request.jobs);
  if (request.batch) return ConvertBatch(request, &pool);
  // One file onto itself would lose it, as the many-file form refuses. An
  // OUT that does not exist yet cannot be IN.
  std::string existing;
  if (request.out != "-" && request.inputs[0] != "-" && FileIdentity(request.out, &existing) &&
      !CheckCollisions({NamedJob(request.inputs[0], request.out, "")})) {
    Say("nothing converted: give OUT another name");
    return kExitUsage;
  }
  ConvertOptions options = request.options;
  options.pool = &pool;
  return Convert(request.inputs[0], request.out, options);
}

}  // namespace sgitool
