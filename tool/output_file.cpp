#include "output_file.h"

#include <cerrno>
#include <csignal>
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
  if (out == "-" && StandardOutputClosedAtStart()) {
    *error = "is closed; nothing would receive the image";
    return false;
  }
  noClobber_ = noClobber;
  if (!(out == "-" ? CreatePrivateTemp(&temp_) : CreateTempBeside(out, &temp_))) {
    *error = CannotCreate(errno);
    return false;
  }
  out_ = out;
  return true;
}

int OutputFile::Descriptor(std::string* error) {
  const int fd = TempDescriptor(&temp_);
  if (fd < 0) *error = CannotCreate(errno);
  return fd;
}

FILE* OutputFile::OpenStream(std::string* error) {
  FILE* file = TempStream(temp_, "r+b");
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
  if (!PublishTemp(&temp_, noClobber_)) {
    const int saved = errno;
    *error = noClobber_ && saved == EEXIST ? "file exists"
                                           : std::string("cannot replace file: ") + strerror(saved);
    return false;
  }
  return true;
}

bool OutputFile::CopyToStandardOutput(std::string* error) {
  FILE* file = TempStream(temp_, "rb");
  if (file == nullptr) {
    *error = std::string("cannot read the output back: ") + strerror(errno);
    return false;
  }
  SetBinaryMode(stdout);
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  bool ok = true;
  bool brokenPipe = false;
  for (size_t got; ok && (got = fread(buffer.get(), 1, kChunk, file)) > 0;) {
    if (fwrite(buffer.get(), 1, got, stdout) != got) {
      brokenPipe = errno == EPIPE;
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
    brokenPipe = errno == EPIPE;
    *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  // A reader that went away ends the tool by SIGPIPE, as any writer to a
  // pipe; the signal is blocked here, so the write came back instead.
#if defined(SIGPIPE)
  if (brokenPipe) {
    Discard();
    EndBySignal(SIGPIPE);
  }
#else
  (void)brokenPipe;
#endif
  return ok;
}

void OutputFile::Discard() { DiscardTemp(&temp_); }

}  // namespace sgitool
