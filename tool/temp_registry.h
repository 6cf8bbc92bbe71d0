// The temporary files (and any folders) that an ending signal must not leave
// behind. Each is made while TempLock() is held and recorded before the lock
// is let go, and the one thread that takes the ending signals removes them
// holding the same lock: no file can be made but not yet recorded when it
// looks.
#ifndef SGITOOL_TEMP_REGISTRY_H
#define SGITOOL_TEMP_REGISTRY_H

#include <mutex>
#include <string>

namespace sgitool {

// A file or an empty folder to remove: `name` inside the open folder
// `dirFd` (POSIX), or a whole path with `dirFd` -1.
struct TempEntry {
  int dirFd = -1;
  std::string name;
  bool directory = false;
};

// Held while a temporary file is made and recorded, and by the cleanup.
std::mutex& TempLock();
// With TempLock() held. Returns the entry's id.
int RecordTempLocked(TempEntry entry);
// Forgets an entry once it is gone or has become OUT; takes the lock.
void ForgetTemp(int id);
void ForgetTempLocked(int id);
// With TempLock() held: removes every recorded entry, newest first (a file
// before the folder it is in), and forgets them.
void RemoveAllTempsLocked(void (*remove)(const TempEntry& entry));

}  // namespace sgitool

#endif
