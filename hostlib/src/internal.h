// libofsgiu's inside: the host side of the module's boundary (module.cpp,
// host.cpp) and what it needs from the operating system (platform_*.cpp).
// Not installed.
#ifndef OFSGIU_INTERNAL_H
#define OFSGIU_INTERNAL_H

#include <cstdint>
#include <new>
#include <string>

#include "filter.h"
#include "hostsupport/platform.h"
#include "hostsupport/text.h"
#include "ofsgiu/ofsgiu.h"

namespace ofsgiu {

// Images of more samples are refused rather than attempted, as by sgitool.
constexpr uint64_t kMaxImageBytes = OFSGIU_MAX_IMAGE_BYTES;

// What went wrong: a code of ofsgiu.h, the errno behind it (or 0), and the
// reason in words, without the name of the file.
struct Failure {
  int code = OFSGIU_OK;
  int systemError = 0;
  std::string reason;
};

// Fails with `code` and `reason`; returns false for the caller to pass on.
bool Fail(Failure* failure, int code, std::string reason, int systemError = 0);
// The system's words for an errno value.
std::string SystemReason(int error);
// "what: " and the system's words, or `what` alone without an errno.
std::string WithReason(const char* what, int error);
// A double-quoted name for a message, quoted as sgitool quotes it.
using hostsupport::Quoted;
// Fills the caller's record (if any) and returns the code.
int Report(ofsgiu_error* error, const std::string& label, const Failure& failure);

// Runs `body`, turning anything thrown into a failure.
template <typename Body>
int Guarded(ofsgiu_error* error, const std::string& label, Body body) {
  Failure failure;
  try {
    if (body(&failure)) return Report(error, label, Failure{});
  } catch (const std::bad_alloc&) {
    Fail(&failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
  } catch (...) {
    Fail(&failure, OFSGIU_ERR_NO_MEMORY, "unexpected failure");
  }
  if (failure.code == OFSGIU_OK) Fail(&failure, OFSGIU_ERR_ARGUMENT, "unexpected failure");
  return Report(error, label, failure);
}

// --- The operating system (platform_posix.cpp, platform_win32.cpp) ---------

// File names as the kernel and the module take them, and folder paths.
using hostsupport::JoinPath;
using hostsupport::NativePath;
using hostsupport::ToNativePath;

// The folder holding this library, or "" if it cannot be told.
std::string LibraryDirectory();
// The value of an environment variable, "" when unset.
std::string Environment(const char* name);

// A loaded library, null on failure with the system's words in *error.
void* OpenLibrary(const std::string& path, std::string* error);
void* FindExport(void* library, const char* name);
void CloseLibrary(void* library);

enum class PathKind { kMissing, kRegular, kDirectory, kOther };
// What the name is, its size when a regular file, and errno when it cannot
// be looked at (kMissing).
PathKind KindOfPath(const std::string& path, uint64_t* size, int* error);

// What an open descriptor is, its size when a regular file, and errno when
// it cannot be looked at (kMissing: not an open descriptor).
PathKind KindOfDescriptor(int fd, uint64_t* size, int* error);
// Whether the descriptor is open for writing, and not for appending (as far
// as the system tells).
bool DescriptorWritable(int fd);
// Whether the descriptor is open for reading (not write-only, and not a
// path-only descriptor, which refers to a file but reads nothing).
bool DescriptorReadable(int fd);
// Why a FIFO, a socket or a device is refused: it would be waited on, or read
// without end.
inline constexpr const char* kNotRegularFile = "not a regular file (a FIFO, a socket or a device)";
inline constexpr const char* kDescriptorNotReadable =
    "descriptor is not open for reading (write-only, or open only as a path)";
// Opens a file by name for reading, without waiting on a FIFO or taking a
// terminal; -1 with errno set.
int OpenForReading(const std::string& path);
// Opens (creating or truncating) a file by name for writing; -1 with errno.
int OpenForWriting(const std::string& path);
void CloseDescriptor(int fd);
// Empties the descriptor's file; false with errno set.
bool TruncateDescriptor(int fd);
// The descriptor's offset, kept across a call whose reads and writes would
// move it (Windows has no positional transfers on descriptors): Keep
// returns what Restore puts back; on POSIX both do nothing.
int64_t KeepDescriptorOffset(int fd);
void RestoreDescriptorOffset(int fd, int64_t offset);

// Pixels of `size` bytes for an image handed to the caller, freed with
// FreePixels only; null when memory runs out (pixels.cpp).
uint8_t* AllocatePixels(size_t size);
void FreePixels(uint8_t* pixels);

// --- The module (module.cpp) ---------------------------------------------

struct Module {
  FltInfoFunc info = nullptr;
  FltLoadFunc load = nullptr;
  FltSaveFunc save = nullptr;
  std::string path;
};

// The module, found and loaded on the first call; null with the reason
// (every later call gives the same).
const Module* GetModule(Failure* failure);
// Loads the module at `path` if none is loaded yet; true if the one loaded
// is from `path`.
bool UseModule(const std::string& path, Failure* failure);
// The loaded module's path, or null.
const char* LoadedModulePath();

// --- Probe, load and save through the module (host.cpp) -------------------

// A file, or bytes served as one, as the module opens it.
struct Source {
  NativePath name;
  std::string path;  // UTF-8, "" for memory
  bool memory = false;
  uint64_t size = 0;  // of the bytes in memory
};

// The probe's facts and the rest of the header.
bool Probe(const Module& module, const Source& source, ImageFileInfo* probed, ofsgiu_info* info,
           Failure* failure);

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, before the first row, with a size within the limits.
  virtual bool Start(uint32_t width, uint32_t height, uint32_t channels, Failure* failure) = 0;
  // Row y from the top, rows in order from the top down.
  virtual bool Put(uint32_t y, const uint8_t* row, Failure* failure) = 0;
};

// Loads at the depth the probe suggests and hands the rows to the sink at
// `channels` (0: the module's own), converted on the way.
bool Load(const Module& module, const Source& source, const ImageFileInfo& probed, int channels,
          RowSink* sink, Failure* failure);

// Saves rows of 1, 3 or 4 channels as FLT_FORMAT_SGI or FLT_FORMAT_SGI_RLE
// to the file the module creates by `name`, in a buffered-write scope.
bool Save(const Module& module, const NativePath& name, const ofsgiu_row_source& rows,
          int32_t format, Failure* failure);

}  // namespace ofsgiu

#endif
