// The temporary files that a signal must not leave behind. A fixed table of
// slots, each an atomic state and a path, so that a signal handler can walk
// it without locks or allocation and remove what it finds.
#ifndef SGITOOL_TEMP_REGISTRY_H
#define SGITOOL_TEMP_REGISTRY_H

#include <string>

namespace sgitool {

// Enough for every conversion of a batch at once and its inputs' copies.
constexpr int kTempSlots = 2048;

// Records `path` (copied) before the file is made, so that no moment passes
// in which the file exists unrecorded. Returns false when every slot is
// taken.
bool RegisterTemp(const std::string& path);
// Forgets `path` once the file is gone or has become OUT. If a handler is
// removing the files already, the process is ending: this waits for it.
void UnregisterTemp(const std::string& path);

// For the handler: calls remove(path) for each recorded file, once each even
// when handlers run on several threads. Async-signal-safe when `remove` is.
void RemoveRegisteredTemps(void (*remove)(const char* path));

}  // namespace sgitool

#endif
