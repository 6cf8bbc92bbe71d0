// The module, found and loaded once for the process: beside this library,
// then in the installed module folder, then at OFSGIU_MODULE. It stays
// loaded to the end, so the functions handed out never dangle.
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "internal.h"

namespace ofsgiu {

namespace {

std::mutex gLock;
std::atomic<const Module*> gModule{nullptr};
// Under the lock: the search ran and failed, and why.
bool gSearchFailed = false;
Failure gSearchFailure;

// Loads and checks the module at `path`; with the lock held.
const Module* Open(const std::string& path, Failure* failure) {
  std::string reason;
  // Refused before the loader opens it: a FIFO would be waited on for good.
  uint64_t size = 0;
  int error = 0;
  // (A missing one is left to the loader, which says why in its words.)
  switch (KindOfPath(path, &size, &error)) {
    case PathKind::kDirectory:
      Fail(failure, OFSGIU_ERR_MODULE,
           WithReason(("cannot load module " + Quoted(path)).c_str(), EISDIR), EISDIR);
      return nullptr;
    case PathKind::kOther:
      Fail(failure, OFSGIU_ERR_MODULE,
           "cannot load module " + Quoted(path) + ": " + kNotRegularFile);
      return nullptr;
    case PathKind::kMissing:
    case PathKind::kRegular:
      break;
  }
  void* library = OpenLibrary(path, &reason);
  if (library == nullptr) {
    Fail(failure, OFSGIU_ERR_MODULE, "cannot load module " + Quoted(path) + ": " + reason);
    return nullptr;
  }
  const char* const names[4] = {FLT_EXPORT_INFO, FLT_EXPORT_LOAD, FLT_EXPORT_SAVE,
                                FLT_EXPORT_ON_LOAD};
  void* found[4] = {};
  for (int i = 0; i < 4; ++i) {
    found[i] = FindExport(library, names[i]);
    if (found[i] == nullptr) {
      CloseLibrary(library);
      Fail(failure, OFSGIU_ERR_MODULE,
           "module " + Quoted(path) + " lacks the export " + std::string(names[i]));
      return nullptr;
    }
  }
  auto* module = new Module();
  module->info = reinterpret_cast<FltInfoFunc>(found[0]);
  module->load = reinterpret_cast<FltLoadFunc>(found[1]);
  module->save = reinterpret_cast<FltSaveFunc>(found[2]);
  module->path = path;
  // The notification's result is the kernel's; the host does not use it.
  reinterpret_cast<FltOnLoadFunc>(found[3])();
  return module;
}

std::vector<std::string> Candidates() {
  std::vector<std::string> places;
  const std::string here = LibraryDirectory();
  if (!here.empty()) {
    places.push_back(JoinPath(here, OFSGIU_MODULE_FILE));
    // The installed layout's own folder, and the usual one.
    const std::string installed =
        JoinPath(JoinPath(here, OFSGIU_LIB_TO_MODULE), OFSGIU_MODULE_FILE);
    places.push_back(installed);
    const std::string usual = JoinPath(JoinPath(JoinPath(here, ".."), "lib"), "ofsgiu");
    if (JoinPath(usual, OFSGIU_MODULE_FILE) != installed) {
      places.push_back(JoinPath(usual, OFSGIU_MODULE_FILE));
    }
  }
  const std::string named = Environment("OFSGIU_MODULE");
  if (!named.empty()) places.push_back(named);
  return places;
}

// With the lock held.
const Module* Search(Failure* failure) {
  Failure first;
  for (const std::string& place : Candidates()) {
    uint64_t size = 0;
    int error = 0;
    if (KindOfPath(place, &size, &error) == PathKind::kMissing) continue;
    Failure why;
    if (const Module* module = Open(place, &why)) return module;
    if (first.code == OFSGIU_OK) first = why;
  }
  if (first.code != OFSGIU_OK) {
    *failure = first;
  } else {
    const std::string here = LibraryDirectory();
    Fail(failure, OFSGIU_ERR_MODULE,
         "cannot find the module " OFSGIU_MODULE_FILE " beside the library " +
             (here.empty() ? std::string("(whose folder is unknown)") : Quoted(here)) +
             " or in its module folder, and OFSGIU_MODULE names none");
  }
  return nullptr;
}

}  // namespace

const Module* GetModule(Failure* failure) {
  if (const Module* module = gModule.load(std::memory_order_acquire)) return module;
  std::lock_guard<std::mutex> held(gLock);
  if (const Module* module = gModule.load(std::memory_order_relaxed)) return module;
  if (gSearchFailed) {
    *failure = gSearchFailure;
    return nullptr;
  }
  const Module* module = Search(failure);
  if (module == nullptr) {
    gSearchFailed = true;
    gSearchFailure = *failure;
    return nullptr;
  }
  gModule.store(module, std::memory_order_release);
  return module;
}

bool UseModule(const std::string& path, Failure* failure) {
  std::lock_guard<std::mutex> held(gLock);
  if (const Module* module = gModule.load(std::memory_order_relaxed)) {
    if (module->path == path) return true;
    return Fail(failure, OFSGIU_ERR_MODULE,
                "cannot load module " + Quoted(path) + ": the module " + Quoted(module->path) +
                    " is loaded already");
  }
  const Module* module = Open(path, failure);
  if (module == nullptr) return false;
  gModule.store(module, std::memory_order_release);
  return true;
}

const char* LoadedModulePath() {
  const Module* module = gModule.load(std::memory_order_acquire);
  return module == nullptr ? nullptr : module->path.c_str();
}

}  // namespace ofsgiu
