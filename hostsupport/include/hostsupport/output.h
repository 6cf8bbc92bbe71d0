// An output file made the one safe way, for libofsgiu and sgitool alike:
// never seen half-written, reachable by no one else before it is complete,
// no link followed, and nothing left behind when the write fails.
//
// POSIX: the target's folder is opened once and every later step goes
// through that descriptor. Where the system has them (O_TMPFILE, with
// /proc/self/fd), the bytes go to an unnamed file in it, mode 0600, linked
// in at the end; elsewhere to a new dot file of its own name beside the
// target (O_EXCL | O_NOFOLLOW, mode 0600), used only through its
// descriptor. No folder is made: a file system that keeps an open file's
// removed name (FUSE: .fuse_hiddenXXXX) would keep it, and so would a
// SIGKILL. Before it is published the file gets the mode of the target it
// replaces without its set-user-ID, set-group-ID and sticky bits (so that
// new content never runs as another user), and where the process may, the
// target's owner and group; a new target gets `newFileMode`. After the move
// the target is checked to be this very file. An unnamed file is linked in
// straight to a new target; one that replaces a target is linked in under a
// name of its own and moved over it by a short-lived child in a process
// group of its own, so that a SIGKILL cannot fall between the two steps.
//
// Windows, where an open file keeps its name: a new file beside the target,
// moved over it at the end.
//
// Every named file is recorded (temp_registry.h) until it is published or
// removed, for a cleanup on an ending signal. On POSIX a named output also
// has a watcher: a small child that removes the name if the writer dies
// (SIGKILL, the OOM killer) before publishing or discarding it.
#ifndef HOSTSUPPORT_OUTPUT_H
#define HOSTSUPPORT_OUTPUT_H

#include <cstdio>
#include <string>

namespace hostsupport {

struct Output {
  // Windows: the file's name. POSIX: for an unnamed file only, the
  // descriptor's own name (/proc/self/fd/N), by which it is linked in.
  std::string path;
  int fd = -1;  // open for reading and writing (Windows: once OutputDescriptor asks)
  // POSIX: the target's folder, the file's name in it while it has one (for
  // an unnamed file, the stem of the name it is linked in by), and the
  // target's name. Windows: the target's full name.
  int dirFd = -1;
  std::string name;
  std::string target;
  int recordId = -1;     // in temp_registry.h, while the file has a name
  bool unnamed = false;  // an O_TMPFILE file: no name until published
  // POSIX, named files only: the watcher's process and our end of the
  // socket it waits on; -1 where there is none.
  int watcher = -1;
  int watchFd = -1;
};

// Makes the empty output for `target`; `mark` (".ofsgiu-", say) goes into
// the name made beside it, "." + target's name + mark + six characters, the
// name cut (never inside a UTF-8 sequence) so that it fits wherever the
// target's fits. False with errno set.
bool CreateOutput(const std::string& target, const char* mark, Output* output);
// The same in `directory` for a private copy that is never published: an
// unnamed file, else `stem` + six characters; mode 0600 either way.
bool CreatePrivateOutput(const std::string& directory, const char* stem, Output* output);
// A new stream on the file, at its start; null with errno set.
FILE* OutputStream(const Output& output, const char* mode);
// The file's descriptor, open for reading and writing and kept by `output`
// (closed when the file is published or discarded); -1 with errno set.
int OutputDescriptor(Output* output);
// Puts the file in the target's place (above); with `noClobber`, fails with
// EEXIST on a target that exists by then. False with errno set; the file
// is discarded either way. Streams from OutputStream are closed first.
// kUmaskMode for `newFileMode`: NewFileMode(false), read (from
// /proc/self/status) only when the target is new.
constexpr unsigned kUmaskMode = ~0u;
bool PublishOutput(Output* output, unsigned newFileMode, bool noClobber);
// Removes the file, if not yet published.
void DiscardOutput(Output* output);
// For a private copy read only through streams already made from it: where
// an open file may lose its name (POSIX), removes the name now, so that
// nothing is left whatever ends the process; the streams read on.
void DropOutputName(Output* output);

// A new file's mode: 0666 under the process's umask (Windows: 0666). The
// umask is read from /proc/self/status; where the system does not show it
// there, by setting it and back when `noOtherThread` (no other thread may
// create a file meanwhile), else taken as the strictest (077), so that a
// new file is never more open than asked.
unsigned NewFileMode(bool noOtherThread);

}  // namespace hostsupport

#endif
