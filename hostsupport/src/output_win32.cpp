// Outputs on Windows: a new file beside the target, written through a
// descriptor of the C runtime and moved over the target once complete.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "hostsupport/output.h"
#include "hostsupport/platform.h"
#include "hostsupport/text.h"
#include "hostsupport/windows.h"

namespace hostsupport {

bool CreateOutput(const std::string& target, const char* mark, Output* output) {
  *output = Output();
  const size_t slash = LastPathSeparator(target);
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) {
    errno = EISDIR;
    return false;
  }
  // A component holds 255 UTF-16 units, never more than its UTF-8 bytes.
  const std::string dotMark = mark;
  const size_t added = 1 + dotMark.size() + 6;
  base.resize(Utf8CutLength(base, added < 255 ? 255 - added : 0));
  unsigned long long seed = SuffixSeed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = directory + "." + base + dotMark + NextHexSuffix(&seed);
    const int made = CreateNewFile(name);
    if (made < 0) return false;
    if (made == 0) continue;
    const std::wstring wide = Widen(name);
    output->fd = _wopen(wide.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (output->fd < 0) {
      const int saved = errno;
      DeleteFileW(wide.c_str());
      errno = saved;
      return false;
    }
    output->path = name;
    output->targetPath = target;
    return true;
  }
  errno = EEXIST;
  return false;
}

bool PublishOutput(Output* output) {
  if (output->fd < 0) {
    errno = EBADF;
    return false;
  }
  _close(output->fd);
  output->fd = -1;
  const std::wstring from = Widen(output->path);
  const std::wstring to = Widen(output->targetPath);
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    SetErrnoFromLastError();
    const int saved = errno;
    DiscardOutput(output);
    errno = saved;
    return false;
  }
  *output = Output();
  return true;
}

void DiscardOutput(Output* output) {
  if (output->fd >= 0) _close(output->fd);
  if (!output->path.empty()) {
    const std::wstring wide = Widen(output->path);
    DeleteFileW(wide.c_str());
  }
  *output = Output();
}

}  // namespace hostsupport
