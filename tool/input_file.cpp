/*
 * Turns an input name into one open, seekable stream that can be read from its start repeatedly.
 * Open keeps a regular file's own stream, but drains standard input, pipes and devices through
 * CopyStream into a temporary file and then holds a read stream on that. Both routes end with
 * held_ set, and ReadStart and Rewound seek that one shared stream, so Open must succeed before
 * either returns anything useful. The destructor releases the stream and then the copy, also after
 * a failed Open.
 */
#include "input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform.h"

namespace sgitool {

namespace {

std::string Reason(const char* what, int saved) {
  return std::string(what) + ": " + strerror(saved);
}

// Copies what remains of `from` into the empty file `to`, counting the bytes.
bool CopyStream(FILE* from, const TempFile& to, uint64_t* size, std::string* error) {
  FILE* out = TempStream(to, "r+b");
  if (out == nullptr) {
    *error = Reason("cannot create a copy of the input", errno);
    return false;
  }
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  bool ok = true;
  for (;;) {
    const int64_t got = ReadSome(from, buffer.get(), kChunk);
    if (got < 0) {
      *error = Reason("read failed", errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    *size += static_cast<uint64_t>(got);
    if (fwrite(buffer.get(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
      *error = Reason("cannot write a copy of the input", errno);
      ok = false;
      break;
    }
  }
  // Closing flushes what stdio still buffers, so a full disk may show up only here. An earlier
  // failure keeps its own message.
  if (fclose(out) != 0 && ok) {
    *error = Reason("cannot write a copy of the input", errno);
    ok = false;
  }
  return ok;
}

}  // namespace

InputFile::~InputFile() {
  // Closed first: an open file cannot be removed everywhere.
  if (held_ != nullptr) fclose(held_);
  DiscardTemp(&copy_);
}

bool InputFile::Open(const std::string& name, std::string* error) {
  name_ = name;
  FILE* from = nullptr;
  if (name == "-") {
    from = stdin;
    SetBinaryMode(stdin);
  } else {
    // Cleared so that a failure that sets no errno does not report a stale one.
    errno = 0;
    from = OpenFile(name, "rb");
    if (from == nullptr) {
      // Saved before IsDirectoryPath, whose own system calls may change errno.
      const int saved = errno;
      *error = IsDirectoryPath(name) ? "is a directory" : Reason("cannot open file", saved);
      return false;
    }
    uint64_t size = 0;
    switch (KindOfOpenFile(from)) {
      case OpenFileKind::kRegular:
        // A size that cannot be read counts as 1, so the file is not refused as empty.
        if (!RegularFileSize(from, &size)) size = 1;
        if (size == 0) {
          fclose(from);
          *error = "is empty";
          return false;
        }
        // Kept open and read only through this stream and its descriptor:
        // the file recognised is the file converted.
        held_ = from;
        return true;
      case OpenFileKind::kDirectory:
        fclose(from);
        *error = "is a directory";
        return false;
      case OpenFileKind::kOther:
      case OpenFileKind::kDevice:
        break;
    }
  }
  bool ok = CreatePrivateTemp(&copy_);
  if (!ok) *error = Reason("cannot create a copy of the input", errno);
  uint64_t size = 0;
  ok = ok && CopyStream(from, copy_, &size, error);
  // The source is drained or given up by now; stdin is not this object's to close.
  if (from != stdin) fclose(from);
  if (ok && size == 0) {
    *error = "is empty";
    ok = false;
  }
  if (ok) {
    held_ = TempStream(copy_, "rb");
    if (held_ == nullptr) {
      *error = Reason("cannot read the copy of the input", errno);
      ok = false;
    } else {
      DropTempName(&copy_);
    }
  }
  return ok;
}

// The stream still belongs to this object: a caller must not close it, and a later ReadStart moves
// its position.
FILE* InputFile::Rewound() const {
  return held_ != nullptr && fseek(held_, 0, SEEK_SET) == 0 ? held_ : nullptr;
}

size_t InputFile::ReadStart(uint8_t* out, size_t size) const {
  if (held_ == nullptr || fseek(held_, 0, SEEK_SET) != 0) return 0;
  return fread(out, 1, size, held_);
}

std::string InputLabel(const std::string& name) { return name == "-" ? "standard input" : name; }

}  // namespace sgitool
