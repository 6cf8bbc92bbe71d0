// The temporary files that an ending signal must not leave behind. Each is
// made while TempLock() is held and recorded before the lock is let go, and
// the one thread that takes the ending signals (sgitool's) removes them
// holding the same lock: no file can be made but not yet recorded when it
// looks. In libofsgiu, which takes no signals, the records go unread.
#ifndef HOSTSUPPORT_TEMP_REGISTRY_H
#define HOSTSUPPORT_TEMP_REGISTRY_H

#include <mutex>
#include <string>

namespace hostsupport {

// A file to remove: `name` inside the open folder `dirFd` (POSIX), or a
// whole path with `dirFd` -1 (Windows).
struct TempEntry {
  int dirFd = -1;
  std::string name;
};

// Held while a temporary file is made and recorded, and by the cleanup.
std::mutex& TempLock();
// With TempLock() held. Returns the entry's id, or -1 when memory ran out
// (the file is then not recorded). Never throws.
int RecordTempLocked(int dirFd, const std::string& name);
// Forgets an entry once it is gone or has become its target; takes the lock.
void ForgetTemp(int id);
void ForgetTempLocked(int id);
// With TempLock() held: removes every recorded file, newest first, and
// forgets them. Only system calls that a signal's cleanup may make.
void RemoveAllTempsLocked();
// Removes one recorded file (output_posix.cpp, output_win32.cpp).
void RemoveTempEntry(const TempEntry& entry);

}  // namespace hostsupport

#endif
