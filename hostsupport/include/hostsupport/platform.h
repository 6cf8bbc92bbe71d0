// What libofsgiu and sgitool both need from the operating system.
#ifndef HOSTSUPPORT_PLATFORM_H
#define HOSTSUPPORT_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "filter.h"

namespace hostsupport {

// File names as the kernel and the module take them: UTF-8 on POSIX,
// UTF-16 on Windows.
using NativePath = std::basic_string<FltPathChar>;
NativePath ToNativePath(const std::string& utf8);

std::string JoinPath(const std::string& directory, const std::string& name);
// The place of the last folder separator in a path (`/`; on Windows `\` or
// `/`), or npos.
size_t LastPathSeparator(const std::string& path);
// The folder part of a file's full path: "/" or "C:\" for a file at the
// root, "" when the path has no separator.
std::string DirectoryOfPath(const std::string& path);

// Memory for a whole image: `size` zero-filled bytes starting on a 2 MiB
// boundary and offered to transparent huge pages, so that filling them takes
// a page fault per 2 MiB rather than per 4 KiB, with `headroom` bytes (at
// most 2 MiB) mapped just before them; the rest of the mapping is given back.
// Null where the system has no such pages (only Linux has), when `size` is
// under 2 MiB or too large, or when the mapping fails: the caller then takes
// memory the usual way. Freed only by UnmapHugeBlock with the same sizes.
uint8_t* MapHugeBlock(size_t size, size_t headroom);
void UnmapHugeBlock(uint8_t* data, size_t size, size_t headroom);

#if defined(_WIN32)
// UTF-8 to UTF-16; invalid UTF-8 becomes U+FFFD rather than failing.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const wchar_t* wide, size_t count);
// errno for GetLastError(), for callers that report through strerror.
void SetErrnoFromLastError();
// The system's words for GetLastError(), on one line.
std::string LastErrorText();
// The full path of a loaded module (null: the executable), or "".
std::string ModuleFilePath(void* module);
// Six hexadecimal digits from a generator seeded by the clock and the
// process and thread, advanced by each call.
std::string NextHexSuffix(unsigned long long* seed);
unsigned long long SuffixSeed();
// Makes `name` as a new, empty file: 1 when made, 0 when the name is taken,
// -1 on any other failure with errno set.
int CreateNewFile(const std::string& name);
#else
// Six letters and digits, different for every call in the process and
// unlikely to repeat across processes.
std::string RandomSuffix();
// Whether a file's own descriptor can be opened again by /proc/self/fd/N.
bool HaveProcFd();
#endif

}  // namespace hostsupport

#endif
