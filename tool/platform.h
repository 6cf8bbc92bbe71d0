// Everything the tool needs from the operating system: files, memory, temporary files, signals and
// terminals. A Windows build adds a platform_win32.cpp implementing the same declarations.
#ifndef SGITOOL_PLATFORM_H
#define SGITOOL_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostsupport/output.h"
#include "hostsupport/platform.h"

namespace sgitool {

// Folder paths of UTF-8 names (LastPathSeparator: `/`; on Windows `\` or
// `/`).
using hostsupport::JoinPath;
using hostsupport::LastPathSeparator;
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
// chosen places; a pipe or a socket (kOther) cannot, nor a device or a
// terminal (kDevice), which may never end.
enum class OpenFileKind { kRegular, kDirectory, kOther, kDevice };
OpenFileKind KindOfOpenFile(FILE* file);
// Standard input and output carry bytes as they are (no newline
// translation on Windows).
void SetBinaryMode(FILE* file);
// Reads up to `size` bytes from the file's descriptor, past the stream's
// buffer, waiting for at least one unless at the end: the bytes read, 0 at
// the end, or -1 with errno set. A plain system call, so that a signal
// interrupts the wait wherever it blocks (pipes, terminals).
int64_t ReadSome(FILE* file, void* buffer, size_t size);
// The C runtime descriptor under a stream, which libofsgiu takes.
int DescriptorOf(FILE* file);
// Whether anything has this name (a dangling link counts).
bool FileExists(const std::string& path);
// Whether `path` names a directory (for the reason an open failed).
bool IsDirectoryPath(const std::string& path);
// An existing file's identity (device and file number), equal for two names
// of one file; false when the file does not exist or cannot be looked at.
bool FileIdentity(const std::string& path, std::string* id);
// A file name as the file system compares names: unchanged on POSIX, whose
// names differ by any byte; in one letter case on Windows, whose file
// systems take A.sgi and a.SGI as one name.
std::string NameAsCompared(const std::string& utf8);
// A folder open for a walk or for outputs: its entries are reached through
// the open folder, never by its path again, so that a name swapped for a
// link meanwhile leads nowhere else (POSIX: a descriptor, with openat and
// O_NOFOLLOW; Windows: by path). `path` is what messages call it.
struct Folder {
  std::string path;
  std::string id;  // the folder's identity (device and file number)
  unsigned mode = 0777;
  int fd = -1;
};
// What a folder holds: lstat's kind, or with `followLinks` what a link
// leads to (a link that leads nowhere is kOther).
struct FolderEntry {
  enum class Kind { kFile, kFolder, kLink, kOther };
  std::string name;
  Kind kind = Kind::kOther;
  bool link = false;  // the entry is a symbolic link (followed)
};
// Opens the folder `path` as named (links in the path followed, as a
// user's name for it means). False with errno set.
bool OpenFolder(const std::string& path, Folder* folder);
// Opens the entry `name` of `parent` as a folder; a link fails with ELOOP
// unless `followLinks`. False with errno set.
bool OpenSubfolder(const Folder& parent, const std::string& name, bool followLinks, Folder* folder);
// Opens the folder `path`, making it and its missing parents first (as
// mkdir -p does, with a new folder's mode). False with errno set.
bool MakeFolders(const std::string& path, Folder* folder);
// Opens `parent`'s folder `name`, made first with `mode` (under the umask)
// if missing; never through a link. False with errno set.
bool MakeSubfolder(const Folder& parent, const std::string& name, unsigned mode, Folder* folder);
// The folder's entries but "." and "..", in the order read. False with
// errno set.
bool ReadFolder(const Folder& folder, bool followLinks, std::vector<FolderEntry>* entries);
void CloseFolder(Folder* folder);
// A name by which `parent`'s entry `name` is opened or made through the open
// folder (POSIX with /proc: /proc/self/fd/N/name; else the folder's path
// joined with the name).
std::string PathInFolder(const Folder& parent, const std::string& name);
// `parent`'s regular file `name`, opened for reading (a link fails with
// ELOOP unless `followLinks`; anything but a regular file with EINVAL).
struct FolderFile {
  std::string path;  // a name that opens this very file (POSIX: /proc/self/fd/N)
  unsigned mode = 0777;
  int fd = -1;
};
bool OpenFileInFolder(const Folder& parent, const std::string& name, bool followLinks,
                      FolderFile* file);
void CloseFolderFile(FolderFile* file);
// Sets the permission bits an output this thread publishes may have at
// most, within a new file's mode (so that a private input makes a private
// output), and returns the limit it replaces, to be set back; 0777 is none.
unsigned LimitNewFileMode(unsigned mode);
// The processors this process may use: its affinity, and on Linux its
// cgroups' CPU quota (v1 or v2); at least 1.
unsigned ProcessorCount();
// The memory whole images may take at once: the machine's, within three
// quarters of what a memory cgroup's limit (v1 or v2) leaves and, where an
// address-space or data limit is set, of what that leaves.
uint64_t MemoryAllowance();
// The same without the address-space and data limits, past which an
// allocation fails and the conversion says so: what an image must not
// exceed, lest the system kill the process for want of memory.
uint64_t MemoryBeforeKill();
// How many conversions the open-file limit leaves room for, each taking up to
// `perJob` descriptors; at least 1.
unsigned DescriptorRoom(unsigned perJob);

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
// process while it is mapped raises SIGBUS at the next touch of a lost page,
// which the tool takes: the page then reads as zeros and MappedFileLost says so.
// Elsewhere the bytes are read into an AllocateBlock block. The caller
// checks first that the file holds `size` bytes; `size` must not be 0.
struct MappedFile {
  const uint8_t* data = nullptr;
  size_t size = 0;
  MemoryBlock copy;  // where the bytes were read rather than mapped
  int guard = -1;    // POSIX: its slot in the table SIGBUS looks in
};
// Whether part of the mapping was lost to the file being cut short since it
// was mapped: the pages lost read as zeros, and the data must not be used.
bool MappedFileLost(const MappedFile& mapped);
// What a reader of a mapped input then says.
constexpr char kInputShrank[] = "the input changed size while it was read";
// False with errno set (ENOMEM, EOVERFLOW, or the system's reason; EIO for
// a file that ends before `size`).
bool MapFileReadOnly(FILE* file, uint64_t size, MappedFile* mapped);
// Releases the bytes and leaves `mapped` empty.
void UnmapFile(MappedFile* mapped);

// Called once at start, before any thread. Under an address-space or data
// limit, threads share the allocator's arenas: each arena of its own would
// reserve 64 MiB of the limit, unused, which a held image and the SGI
// writer's buffers then lack.
void FitAllocatorToLimits();

// Called once at start, before any thread. Descriptors 0, 1 and 2 that are
// closed are opened on the null device, so that no file the tool opens takes
// their place. The ending signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT,
// SIGXCPU, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2; on Windows Ctrl-C and
// the console closing) are blocked in every thread and taken by one thread
// that, holding TempLock(), removes every temporary file, then
// ends the process by the same signal. A signal ignored at start stays
// ignored. SIGXFSZ is ignored, so that a write past the file size limit fails
// with EFBIG and the conversion reports it. SIGBUS in a mapped input (one cut
// short while read) marks that input lost instead (MappedFileLost).
void InstallSignalCleanup();
// Whether standard output was closed when the tool started (on POSIX it is
// then the null device): an image sent there would reach no one.
bool StandardOutputClosedAtStart();
// Ends the process by `signal` through the same cleanup, unless the signal
// was ignored at start: then it returns, and the caller reports the failure.
void EndBySignal(int signal);

// The directory for temporary files: TMPDIR, else /tmp (on Windows, the
// system's temporary folder).
std::string TempDirectory();

// A file being made into an output, or holding a copy of a pipe: made,
// written, published and removed by hostsupport/output.h, which records
// every named one for the signal thread.
using TempFile = hostsupport::Output;
// The mode a new OUT gets: 0666 under the umask the tool started with,
// within LimitNewFileMode (Windows: 0666, which it does not use).
unsigned NewOutputMode();
// An output's file for `target` (hostsupport::CreateOutput, named
// ".NAME.sgitool-XXXXXX" where it needs a name). False with errno set.
inline bool CreateTempBeside(const std::string& target, TempFile* temp) {
  return hostsupport::CreateOutput(target, ".sgitool-", temp);
}
// The same under TempDirectory() (on Windows the user's own, which other
// users cannot enter), for copies of pipes and for standard output: an
// unnamed file where the system has them, else a new file
// "sgitool-XXXXXX"; the file's mode is 0600.
inline bool CreatePrivateTemp(TempFile* temp) {
  return hostsupport::CreatePrivateOutput(TempDirectory(), "sgitool-", temp);
}
// Puts the file in OUT's place (hostsupport::PublishOutput), a new OUT with
// NewOutputMode().
inline bool PublishTemp(TempFile* temp, bool noClobber) {
  return hostsupport::PublishOutput(temp, NewOutputMode(), noClobber);
}
inline FILE* TempStream(const TempFile& temp, const char* mode) {
  return hostsupport::OutputStream(temp, mode);
}
inline int TempDescriptor(TempFile* temp) { return hostsupport::OutputDescriptor(temp); }
inline void DiscardTemp(TempFile* temp) { hostsupport::DiscardOutput(temp); }
inline void DropTempName(TempFile* temp) { hostsupport::DropOutputName(temp); }

bool StderrIsTerminal();
// Columns of the terminal on stderr, or 80 if unknown.
int StderrColumns();
// Monotonic clock in milliseconds.
long long NowMilliseconds();

}  // namespace sgitool

#endif
