// A conversion's input, opened once and held open: it is recognised and
// read through that open file, whatever happens to its name meanwhile.
// Standard input ("-") and inputs that cannot be read twice (a pipe, a
// terminal, a device) are first copied, once, into a temporary file, no
// further than their header makes necessary (StreamExtent), which is held
// open instead and goes again when the conversion ends or a signal
// ends the process.
#ifndef SGITOOL_INPUT_FILE_H
#define SGITOOL_INPUT_FILE_H

#include <cstdint>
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
  // The descriptor of the file held open: IN itself, or its copy.
  int descriptor() const { return held_ != nullptr ? DescriptorOf(held_) : -1; }
  // Up to `size` of the file's first bytes, read from the open file; how
  // many there were.
  size_t ReadStart(uint8_t* out, size_t size) const;
  // The file held open as a stream at its start, for a reader; null if it
  // cannot be rewound.
  FILE* Rewound() const;

 private:
  std::string name_;
  FILE* held_ = nullptr;  // IN or its copy, open from Open to the end
  TempFile copy_;         // the temporary copy, if one was made (mode 0600)
};

// What messages call IN: "standard input" for "-", else its name.
std::string InputLabel(const std::string& name);

}  // namespace sgitool

#endif
