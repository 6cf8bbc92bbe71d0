// A conversion's output, made so that OUT is never seen half-written: the
// bytes go to a new temporary file beside OUT, which replaces OUT only once
// complete. Until then, and whenever the conversion fails, OUT stays as it was
// and the temporary file is removed. OUT "-" is standard output: the file is
// made in the temporary folder and copied there once complete.
#ifndef SGITOOL_OUTPUT_FILE_H
#define SGITOOL_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace sgitool {

class OutputFile {
 public:
  OutputFile() = default;
  // Removes the temporary file unless it has been published.
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes the empty temporary file beside `out`. With `noClobber`, Publish
  // refuses an OUT that exists by then. False with the reason.
  bool Create(const std::string& out, bool noClobber, std::string* error);
  // The temporary file's name, "" before Create and after Publish.
  const std::string& temp() const { return temp_; }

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

  std::string temp_;
  std::string out_;
  bool noClobber_ = false;
};

}  // namespace sgitool

#endif
