#include "output_file.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform.h"

namespace sgitool {

namespace {

std::string CannotCreate(int saved) {
  return std::string("cannot create file: ") + strerror(saved);
}

}  // namespace

bool OutputFile::Create(const std::string& out, bool noClobber, std::string* error) {
  Discard();
  noClobber_ = noClobber;
  temp_ = CreateTempFileBeside(out == "-" ? JoinPath(TempDirectory(), "sgitool-output") : out);
  if (temp_.empty()) {
    *error = CannotCreate(errno);
    return false;
  }
  out_ = out;
  return true;
}

FILE* OutputFile::OpenStream(std::string* error) {
  // Opened without truncation: truncating, even an empty file, makes ext4
  // write the file back as soon as it is closed.
  FILE* file = OpenFile(temp_, "r+b");
  if (file == nullptr) *error = CannotCreate(errno);
  return file;
}

bool OutputFile::CloseStream(FILE* file, bool ok, std::string* error) {
  if (fflush(file) != 0 && ok) {
    *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  if (fclose(file) != 0 && ok) {
    *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  return ok;
}

bool OutputFile::Publish(std::string* error) {
  if (out_ == "-") {
    const bool copied = CopyToStandardOutput(error);
    Discard();
    return copied;
  }
  if (noClobber_ ? !MoveFileNoReplace(temp_, out_) : !ReplaceFile(temp_, out_)) {
    const int saved = errno;
    *error = noClobber_ && saved == EEXIST ? "file exists"
                                           : std::string("cannot replace file: ") + strerror(saved);
    Discard();
    return false;
  }
  temp_.clear();
  return true;
}

bool OutputFile::CopyToStandardOutput(std::string* error) {
  FILE* file = OpenFile(temp_, "rb");
  if (file == nullptr) {
    *error = std::string("cannot read the output back: ") + strerror(errno);
    return false;
  }
  SetBinaryMode(stdout);
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  bool ok = true;
  for (size_t got; ok && (got = fread(buffer.get(), 1, kChunk, file)) > 0;) {
    if (fwrite(buffer.get(), 1, got, stdout) != got) {
      *error = std::string("write failed: ") + strerror(errno);
      ok = false;
    }
  }
  if (ok && ferror(file)) {
    *error = std::string("cannot read the output back: ") + strerror(errno);
    ok = false;
  }
  fclose(file);
  if (ok && fflush(stdout) != 0) {
    *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  return ok;
}

void OutputFile::Discard() {
  if (!temp_.empty()) RemoveFile(temp_);
  temp_.clear();
}

}  // namespace sgitool
