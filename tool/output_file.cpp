#include "output_file.h"

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace sgitool {

namespace {

std::string CannotCreate(int saved) {
  return std::string("cannot create file: ") + strerror(saved);
}

}  // namespace

bool OutputFile::Create(const std::string& out, std::string* error) {
  Discard();
  temp_ = CreateTempFileBeside(out);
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
  if (!ReplaceFile(temp_, out_)) {
    *error = std::string("cannot replace file: ") + strerror(errno);
    Discard();
    return false;
  }
  temp_.clear();
  return true;
}

void OutputFile::Discard() {
  if (!temp_.empty()) RemoveFile(temp_);
  temp_.clear();
}

}  // namespace sgitool
