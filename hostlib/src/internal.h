// libofsgiu's inside: failures and their messages, and what it needs from
// the operating system (platform_*.cpp). Not installed.
#ifndef OFSGIU_INTERNAL_H
#define OFSGIU_INTERNAL_H

#include <cstdint>
#include <new>
#include <string>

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

}  // namespace ofsgiu

#endif
