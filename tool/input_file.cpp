#include "input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "netpbm.h"
#include "platform.h"
#include "stream_extent.h"

namespace sgitool {

namespace {

std::string Reason(const char* what, int saved) {
  return std::string(what) + ": " + strerror(saved);
}

// What the netpbm header at the start of the copy `file` says of the bytes
// after it; false where the header cannot be read, which the reader then
// reports from the bytes copied so far.
bool ReadNetpbmExtent(const TempFile& copy, NetpbmExtent* extent) {
  FILE* file = TempStream(copy, "rb");
  if (file == nullptr) return false;
  NetpbmHeader header;
  std::string ignored;
  uint64_t offset = 0;
  const bool read = ReadNetpbmHeader(file, &header, &ignored) && TellFile(file, &offset);
  fclose(file);
  if (!read) return false;
  *extent = {offset, header.width * header.height * header.depth, header.maxval, header.plain};
  return true;
}

// Copies the stream `from` into the empty file `to`: its first bytes are
// judged as they come, and once they tell how many the image can need
// (StreamExtent), no more than those are read; the bytes after are left
// unread. `size`: the bytes copied.
bool CopyStream(FILE* from, const TempFile& to, uint64_t* size, std::string* error) {
  constexpr size_t kChunk = size_t{1} << 20;
  static_assert(StreamExtent::kStart <= kChunk, "the start fits in one chunk");
  FILE* out = TempStream(to, "r+b");
  if (out == nullptr) {
    *error = Reason("cannot create a copy of the input", errno);
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  StreamExtent extent;
  bool ok = true;
  for (;;) {
    // Until settled, the start gathers at the front of the buffer; each
    // read takes what has come, so a writer that keeps the pipe open after
    // a small image is not waited for.
    const bool settled = extent.Settled() || *size >= StreamExtent::kStart;
    if (settled && *size >= extent.Needed()) break;
    uint8_t* at = settled ? buffer.get() : buffer.get() + *size;
    const uint64_t wanted = settled ? std::min<uint64_t>(kChunk, extent.Needed() - *size)
                                    : StreamExtent::kStart - *size;
    const int64_t got = ReadSome(from, at, static_cast<size_t>(wanted));
    if (got < 0) {
      *error = Reason("read failed", errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    if (fwrite(at, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got) ||
        fflush(out) != 0) {
      *error = Reason("cannot write a copy of the input", errno);
      ok = false;
      break;
    }
    if (settled) extent.Feed(*size, at, static_cast<size_t>(got));
    *size += static_cast<uint64_t>(got);
    if (settled) continue;
    extent = StreamExtent();
    extent.Judge(buffer.get(), static_cast<size_t>(*size));
    NetpbmExtent netpbm;
    if (extent.IsNetpbm() && ReadNetpbmExtent(to, &netpbm)) extent.SetNetpbm(netpbm);
    // The header's read shares the copy's position.
    if (extent.IsNetpbm() && fseek(out, static_cast<long>(*size), SEEK_SET) != 0) {
      *error = Reason("cannot write a copy of the input", errno);
      ok = false;
      break;
    }
  }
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
