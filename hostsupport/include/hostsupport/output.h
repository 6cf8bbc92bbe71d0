// An output file made the one safe way: never seen half-written, reachable
// by no one else before it is complete, and nothing left behind when the
// write fails. On POSIX the bytes go to an unnamed file (O_TMPFILE) in the
// target's folder, linked in at the end; where the file system has none, to
// a file inside a private folder (mode 0700) beside the target, used only
// through descriptors of that folder (openat and friends), never by name.
// On Windows, where an open file keeps its name, to a new file beside the
// target, moved over it at the end.
#ifndef HOSTSUPPORT_OUTPUT_H
#define HOSTSUPPORT_OUTPUT_H

#include <string>

namespace hostsupport {

struct Output {
  int fd = -1;  // open for reading and writing
  // POSIX: the target's folder, the private folder made in it (if any),
  // the target's name in its folder, and the stem for names made there.
  int dirFd = -1;
  int folderFd = -1;
  std::string folder;
  std::string target;
  std::string stem;
  bool unnamed = false;
  // Windows: the temporary file's and the target's full names.
  std::string path;
  std::string targetPath;
};

// Makes the empty output for `target`; `mark` (".ofsgiu-", say) goes into
// the names made beside it, which fit wherever target's name fits. False
// with errno set.
bool CreateOutput(const std::string& target, const char* mark, Output* output);
// Gives the file the mode of the target it replaces (and, where the process
// may, its owner and group) or a new file's mode, and puts it in the
// target's place. False with errno set; the output is discarded either way.
bool PublishOutput(Output* output);
// Removes the file (and its private folder) unless published.
void DiscardOutput(Output* output);

}  // namespace hostsupport

#endif
