// Everything the tool needs from the operating system: loading the filter
// module, locating the executable, temporary files and terminals. A Windows
// build adds a platform_win32.cpp implementing the same declarations.
#ifndef SGITOOL_PLATFORM_H
#define SGITOOL_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "filter.h"

namespace sgitool {

// File names as the kernel and the module take them (UTF-8 on POSIX).
using NativePath = std::basic_string<FltPathChar>;
NativePath ToNativePath(const std::string& utf8);
#if defined(_WIN32)
// The UTF-16 command line as UTF-8.
std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);
#endif

// fopen for a UTF-8 name (the C runtime's own takes the ANSI code page on
// Windows).
FILE* OpenFile(const std::string& utf8, const char* mode);

// The stream's position in bytes from the file's start; false on failure.
bool TellFile(FILE* file, uint64_t* offset);

// The size of an open file, when it is a regular file (not a pipe, a
// terminal or a device); false otherwise or when the size cannot be had.
bool RegularFileSize(FILE* file, uint64_t* size);

// What an open file is: a regular file can be read again by name and at
// chosen places; a pipe, a terminal or a device (kOther) cannot.
enum class OpenFileKind { kRegular, kDirectory, kOther };
OpenFileKind KindOfOpenFile(FILE* file);
// Standard input and output carry bytes as they are (no newline
// translation on Windows).
void SetBinaryMode(FILE* file);
// Reads up to `size` bytes from the file's descriptor, past the stream's
// buffer, waiting for at least one unless at the end: the bytes read, 0 at
// the end, or -1 with errno set. A plain system call, so that a signal
// interrupts the wait wherever it blocks (pipes, terminals).
int64_t ReadSome(FILE* file, void* buffer, size_t size);
// Whether anything has this name (a dangling link counts).
bool FileExists(const std::string& path);
// Whether `path` names a directory (for the reason an open failed).
bool IsDirectoryPath(const std::string& path);
// An existing file's identity (device and file number), equal for two names
// of one file; false when the file does not exist or cannot be looked at.
bool FileIdentity(const std::string& path, std::string* id);
// The processors this process may run on (its affinity), at least 1.
unsigned ProcessorCount();

// A zero-filled block of memory for an image's samples; data is null when
// memory runs out. On Linux a block of 2 MiB or more is mapped on a 2 MiB
// boundary and offered to transparent huge pages, so that filling it takes a
// page fault per 2 MiB rather than per 4 KiB; elsewhere, and if the mapping
// fails, it comes from calloc.
struct MemoryBlock {
  uint8_t* data = nullptr;
  size_t size = 0;
  bool mapped = false;  // from mmap rather than calloc
};
MemoryBlock AllocateBlock(size_t size);
// Frees the block and leaves it empty.
void FreeBlock(MemoryBlock* block);

// The first `size` bytes of an open file, read-only, for reading straight
// from memory. On POSIX the file is mapped (and its pages read in at once
// where the system can): nothing is copied, but a file cut short by another
// process while it is mapped raises SIGBUS at the next touch of a lost page.
// Elsewhere the bytes are read into an AllocateBlock block. The caller
// checks first that the file holds `size` bytes; `size` must not be 0.
struct MappedFile {
  const uint8_t* data = nullptr;
  size_t size = 0;
  MemoryBlock copy;  // where the bytes were read rather than mapped
};
// False with errno set (ENOMEM, EOVERFLOW, or the system's reason; EIO for
// a file that ends before `size`).
bool MapFileReadOnly(FILE* file, uint64_t size, MappedFile* mapped);
// Releases the bytes and leaves `mapped` empty.
void UnmapFile(MappedFile* mapped);

// A loaded dynamic library; null when closed.
struct Library {
  void* handle = nullptr;
};

// On failure returns an empty Library and a reason in *error.
Library OpenLibrary(const std::string& path, std::string* error);
// Null when the library has no such export.
void* FindExport(const Library& library, const char* name);
void CloseLibrary(Library* library);

// The directory holding the running executable, or "" if unknown.
std::string ExecutableDirectory();
std::string JoinPath(const std::string& directory, const std::string& name);
// The place of the last folder separator in a path (`/`; on Windows `\` or
// `/`), or npos.
size_t LastPathSeparator(const std::string& path);

// Called once at start, before any thread. Ending signals (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE; on Windows, Ctrl-C and the console closing) remove every
// temporary file made by CreateTempFileBeside and not yet moved or removed,
// then end the process by the same signal. SIGBUS, which a mapped input cut
// short raises, does the same after saying so on stderr. A signal ignored at
// start stays ignored. SIGXFSZ is ignored, so that a write past the file size limit
// fails with EFBIG and the conversion reports it.
void InstallSignalCleanup();

// The directory for temporary files: TMPDIR, else /tmp (on Windows, the
// system's temporary folder).
std::string TempDirectory();

// Creates a new, empty, uniquely named file in the directory of `target`,
// whose name fits wherever target's does (the stem is shortened if need be).
// Its permissions are those of an existing `target`, so that a replaced file
// is never more open than before, or else those of a new file. Returns its
// path, or "" with errno set. The file is removed on an ending signal until
// ReplaceFile, MoveFileNoReplace or RemoveFile has taken it.
std::string CreateTempFileBeside(const std::string& target);
// Moves `from` over `to`; false with errno set on failure.
bool ReplaceFile(const std::string& from, const std::string& to);
// Moves `from` to `to` unless `to` exists (EEXIST), in one step, so that a
// file made meanwhile is not replaced either; false with errno set.
bool MoveFileNoReplace(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

bool StderrIsTerminal();
// Columns of the terminal on stderr, or 80 if unknown.
int StderrColumns();
// Monotonic clock in milliseconds.
long long NowMilliseconds();

}  // namespace sgitool

#endif
