// A conversion's output, made so that OUT is never seen half-written and no
// one else can reach it before it is done: the bytes go to a new unnamed
// file in OUT's folder (or a new mode 0600 file of its own name beside OUT),
// written through its descriptor, which replaces OUT only once complete.
// Until then, and whenever the conversion fails, OUT stays as it was and the
// file is removed. OUT "-" is standard output: the file is made under
// TMPDIR and copied there once complete; a standard output closed at start
// is refused.
#ifndef SGITOOL_OUTPUT_FILE_H
#define SGITOOL_OUTPUT_FILE_H

#include <cstdio>
#include <string>

#include "platform.h"

namespace sgitool {

class OutputFile {
 public:
  OutputFile() = default;
  // Removes the temporary file unless it has been published.
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes the empty temporary file for `out`. With `noClobber`, Publish
  // refuses an OUT that exists by then. False with the reason.
  bool Create(const std::string& out, bool noClobber, std::string* error);
  // The temporary file's descriptor, open for reading and writing and kept
  // here; -1 with the reason before Create, after Publish, or when it cannot
  // be had.
  int Descriptor(std::string* error);

  // The temporary file as a stream for writing, or null with the reason.
  FILE* OpenStream(std::string* error);
  // Flushes and closes a stream from OpenStream. `ok` says whether the
  // writes through it succeeded; false, with the reason for the first
  // failure the close finds, when the file may lack some of its bytes.
  static bool CloseStream(FILE* file, bool ok, std::string* error);

  // Moves the finished temporary file over OUT (or copies it to standard
  // output). False with the reason, the temporary file removed.
  bool Publish(std::string* error);
  // Removes the temporary file now.
  void Discard();

 private:
  bool CopyToStandardOutput(std::string* error);

  TempFile temp_;
  std::string out_;
  bool noClobber_ = false;
};

}  // namespace sgitool

#endif
