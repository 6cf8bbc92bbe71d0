// A conversion's input, made readable by name. The module and the readers
// open IN by name, some of them more than once (the probe, then the load),
// so standard input ("-") and inputs that cannot be read twice (a pipe, a
// terminal, a device) are first copied, once, into a temporary file, which
// goes again when the conversion ends or a signal ends the process.
#ifndef SGITOOL_INPUT_FILE_H
#define SGITOOL_INPUT_FILE_H

#include <cstdio>
#include <string>

#include "platform.h"

namespace sgitool {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Makes `name` ready ("-" for standard input). False with the reason: IN
  // cannot be opened, is a directory, is empty, or its copy cannot be made.
  bool Open(const std::string& name, std::string* error);
  // The file to read: IN itself, or its copy.
  const std::string& path() const {
    return !copy_.path.empty() ? copy_.path : !heldPath_.empty() ? heldPath_ : name_;
  }

 private:
  std::string name_;
  FILE* held_ = nullptr;  // a regular IN, open from Open to the end
  std::string heldPath_;  // its descriptor's name, where the system has one
  TempFile copy_;         // the temporary copy, if one was made (mode 0600, in a private folder)
};

// What messages call IN: "standard input" for "-", else its name.
std::string InputLabel(const std::string& name);

}  // namespace sgitool

#endif
