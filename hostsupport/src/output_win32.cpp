// Outputs on Windows (output.h): a new file beside the target, written
// through a descriptor of the C runtime or streams opened by its name, and
// moved over the target once complete and closed.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "hostsupport/output.h"
#include "hostsupport/platform.h"
#include "hostsupport/temp_registry.h"
#include "hostsupport/text.h"
#include "hostsupport/windows.h"

namespace hostsupport {

namespace {

// Makes a new file named `stem` + a suffix in `directory`, recorded before
// the lock goes; its path, or "" with errno set.
std::string MakeNamed(const std::string& directory, const std::string& stem, int* id) {
  unsigned long long seed = SuffixSeed();
  const std::lock_guard<std::mutex> held(TempLock());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = JoinPath(directory, stem + NextHexSuffix(&seed));
    const int made = CreateNewFile(name);
    if (made > 0) {
      *id = RecordTempLocked(-1, name);
      return name;
    }
    if (made < 0) return "";
  }
  errno = EEXIST;
  return "";
}

// An open file can be neither moved nor removed.
void CloseDescriptor(Output* output) {
  if (output->fd >= 0) _close(output->fd);
  output->fd = -1;
}

}  // namespace

bool CreateOutput(const std::string& target, const char* mark, Output* output) {
  *output = Output();
  const size_t slash = LastPathSeparator(target);
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) {
    errno = EISDIR;
    return false;
  }
  // A component holds 255 UTF-16 units, never more than its UTF-8 bytes;
  // the stem is shortened so that the name fits wherever the target's fits.
  const size_t added = 1 + strlen(mark) + 6;
  base.resize(Utf8CutLength(base, added < 255 ? 255 - added : 0));
  output->path = MakeNamed(directory, "." + base + mark, &output->recordId);
  output->target = target;
  return !output->path.empty();
}

bool CreatePrivateOutput(const std::string& directory, const char* stem, Output* output) {
  *output = Output();
  output->path = MakeNamed(directory, stem, &output->recordId);
  return !output->path.empty();
}

FILE* OutputStream(const Output& output, const char* mode) {
  const std::wstring name = Widen(output.path);
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return _wfopen(name.c_str(), wideMode.c_str());
}

int OutputDescriptor(Output* output) {
  if (output->fd < 0) {
    const std::wstring wide = Widen(output->path);
    output->fd = _wopen(wide.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  }
  return output->fd;
}

bool PublishOutput(Output* output, unsigned /*newFileMode*/, bool noClobber) {
  CloseDescriptor(output);
  if (output->path.empty()) {
    errno = EBADF;
    return false;
  }
  const std::wstring source = Widen(output->path);
  const std::wstring destination = Widen(output->target);
  // Unlike rename in the C runtime, this replaces an existing target.
  const DWORD flags =
      noClobber ? MOVEFILE_WRITE_THROUGH : MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (!MoveFileExW(source.c_str(), destination.c_str(), flags)) {
    SetErrnoFromLastError();
    const int saved = errno;
    DiscardOutput(output);
    errno = saved;
    return false;
  }
  ForgetTemp(output->recordId);
  *output = Output();
  return true;
}

void DiscardOutput(Output* output) {
  CloseDescriptor(output);
  if (!output->path.empty()) {
    const std::wstring wide = Widen(output->path);
    DeleteFileW(wide.c_str());
    ForgetTemp(output->recordId);
  }
  *output = Output();
}

void DropOutputName(Output* /*output*/) {}

unsigned NewFileMode(bool /*noOtherThread*/) { return 0666; }

void RemoveTempEntry(const TempEntry& entry) {
  const std::wstring wide = Widen(entry.name);
  DeleteFileW(wide.c_str());
}

}  // namespace hostsupport
