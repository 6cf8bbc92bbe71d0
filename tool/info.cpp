// sgitool info: what the module's probe reports, and the rest of the SGI
// header, read here once the probe has accepted the file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "platform.h"
#include "text.h"

namespace sgitool {

namespace {

constexpr size_t kHeaderBytes = 512;
constexpr size_t kNameOffset = 24;
constexpr size_t kNameBytes = 80;

uint32_t Get16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Get32(const uint8_t* p) { return (Get16(p) << 16) | Get16(p + 2); }

// The header fields the probe does not report.
struct HeaderFields {
  uint32_t channels = 0;       // ZSIZE
  uint32_t bitsPerSample = 0;  // 8 × BPC
  std::string storage;         // "verbatim" or "run-length"
  std::string name;            // IMAGENAME up to its first zero byte
  uint32_t pixMin = 0;
  uint32_t pixMax = 0;
  uint64_t fileSize = 0;
};

// The fields of a header the probe accepted.
void ParseHeaderFields(const uint8_t* header, HeaderFields* fields) {
  // The probe accepted STORAGE 0 or 1 and BPC 1 or 2.
  fields->storage = header[2] == 1 ? "run-length" : "verbatim";
  fields->bitsPerSample = 8u * header[3];
  fields->channels = Get16(header + 10);
  fields->pixMin = Get32(header + 12);
  fields->pixMax = Get32(header + 16);
  const char* name = reinterpret_cast<const char*>(header + kNameOffset);
  size_t length = 0;
  while (length < kNameBytes && name[length] != '\0') ++length;
  fields->name.assign(name, length);
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// What info needs of one file: its first 512 bytes (fewer if it is
// shorter), where the module can probe them, and its size. A regular file is
// probed where it is; of a pipe, a terminal or a device only the header is
// kept, in a private temporary file, and the rest of a pipe is read to count
// it, never stored. A device (or a terminal) may never end, so after its
// header nothing more is read and its size is unknown.
class InfoInput {
 public:
  ~InfoInput() {
    copyStream_.reset();  // closed before the copy goes, as Windows needs
    DiscardTemp(&copy_);
  }

  bool Open(const std::string& name, std::string* error) {
    FILE* opened = nullptr;
    if (name == "-") {
      SetBinaryMode(stdin);
    } else {
      opened = OpenFile(name, "rb");
      if (opened == nullptr) {
        const int saved = errno;
        *error = IsDirectoryPath(name) ? "is a directory"
                                       : std::string("cannot open file: ") + strerror(saved);
        return false;
      }
    }
    std::unique_ptr<FILE, FileCloser> owned(opened);
    FILE* from = opened != nullptr ? opened : stdin;
    kind_ = KindOfOpenFile(from);
    if (kind_ == OpenFileKind::kDirectory) {
      *error = "is a directory";
      return false;
    }
    if (kind_ == OpenFileKind::kRegular) {
      // Probed through the descriptor opened here, so that the header read
      // is the file's whatever happens to its name.
      fd_ = DescriptorOf(from);
      sizeKnown_ = RegularFileSize(from, &size_);
      if (sizeKnown_ && size_ == 0) {
        *error = "is empty";
        return false;
      }
      got_ = fread(header_, 1, kHeaderBytes, from) == kHeaderBytes ? kHeaderBytes : 0;
      owned_ = std::move(owned);
      return true;
    }
    while (got_ < kHeaderBytes) {
      const int64_t n = ReadSome(from, header_ + got_, kHeaderBytes - got_);
      if (n < 0) {
        *error = std::string("read failed: ") + strerror(errno);
        return false;
      }
      if (n == 0) break;
      got_ += static_cast<size_t>(n);
    }
    if (got_ == 0) {
      *error = "is empty";
      return false;
    }
    if (!CreatePrivateTemp(&copy_)) {
      *error = std::string("cannot create a copy of the header: ") + strerror(errno);
      return false;
    }
    std::unique_ptr<FILE, FileCloser> copy(TempStream(copy_, "r+b"));
    if (copy == nullptr || fwrite(header_, 1, got_, copy.get()) != got_ ||
        fflush(copy.get()) != 0) {
      *error = std::string("cannot write a copy of the header: ") + strerror(errno);
      return false;
    }
    // Probed through the stream held open, the copy loses its name at once:
    // nothing of it is left whatever ends the process while the rest of a
    // pipe is counted.
    fd_ = DescriptorOf(copy.get());
    DropTempName(&copy_);
    copyStream_ = std::move(copy);
    size_ = got_;
    sizeKnown_ = got_ < kHeaderBytes;  // a stream that ended within its header
    from_ = from;
    owned_ = std::move(owned);
    return true;
  }

  // After the probe has accepted the header: the size of a pipe, by reading
  // (and dropping) the rest.
  bool CountRest(std::string* error) {
    if (sizeKnown_ || kind_ != OpenFileKind::kOther || from_ == nullptr) return true;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
      const int64_t n = ReadSome(from_, buffer.get(), kChunk);
      if (n < 0) {
        *error = std::string("read failed: ") + strerror(errno);
        return false;
      }
      if (n == 0) break;
      size_ += static_cast<uint64_t>(n);
    }
    sizeKnown_ = true;
    return true;
  }

  // The file the module probes: IN, or the copy of its header.
  int descriptor() const { return fd_; }
  const uint8_t* header() const { return header_; }
  bool complete() const { return got_ == kHeaderBytes; }
  bool sizeKnown() const { return sizeKnown_; }
  uint64_t size() const { return size_; }

 private:
  static constexpr size_t kChunk = size_t{1} << 16;
  OpenFileKind kind_ = OpenFileKind::kOther;
  int fd_ = -1;
  TempFile copy_;
  std::unique_ptr<FILE, FileCloser> copyStream_;
  uint8_t header_[kHeaderBytes] = {};
  size_t got_ = 0;
  bool sizeKnown_ = false;
  uint64_t size_ = 0;
  FILE* from_ = nullptr;
  std::unique_ptr<FILE, FileCloser> owned_;
};

// The module's format numbers: 142 verbatim, 143 run-length.
std::string FormatName(int32_t format) {
  if (format == 142) return "SGI verbatim";
  if (format == 143) return "SGI RLE";
  return "format " + std::to_string(format);
}

void PrintFailure(const std::string& file, const std::string& reason, bool json) {
  Fail(file, reason);
  if (json)
    printf("{\"file\":%s,\"error\":%s}\n", JsonString(file).c_str(), JsonString(reason).c_str());
}

}  // namespace

int Info(const FilterModule& module, const std::vector<std::string>& files, bool json) {
  int status = kExitOk;
  for (const std::string& file : files) {
    HeaderFields fields;
    std::string error;
    InfoInput input;
    if (!input.Open(file, &error)) {
      PrintFailure(file, error, json);
      status = kExitFailed;
      continue;
    }
    const Probe probe = ProbeFile(module, input.descriptor());
    if (probe.result != ProbeResult::kSgi) {
      PrintFailure(file, probe.result == ProbeResult::kNoChannels ? kNoChannels : probe.reason,
                   json);
      status = kExitFailed;
      continue;
    }
    if (!input.complete()) {
      PrintFailure(file, "file changed while it was inspected", json);
      status = kExitFailed;
      continue;
    }
    ParseHeaderFields(input.header(), &fields);
    if (fields.channels == 0 || !input.CountRest(&error)) {
      PrintFailure(file, fields.channels == 0 ? kNoChannels : error, json);
      status = kExitFailed;
      continue;
    }
    fields.fileSize = input.size();
    const bool sizeKnown = input.sizeKnown();
    const ofsgiu_info& info = probe.info;
    const std::string compression = info.compression;
    const unsigned long long size = info.image_size;
    const unsigned long long fileSize = fields.fileSize;
    const std::string sizeText = sizeKnown ? std::to_string(fileSize) : "null";
    if (json) {
      printf(
          "{\"file\":%s,\"format\":%d,\"formatName\":%s,\"width\":%u,\"height\":%u,"
          "\"bitsPerPixel\":%u,\"compression\":%s,\"imageSize\":%llu,\"channels\":%u,"
          "\"bitsPerSample\":%u,\"storage\":%s,\"imageName\":%s,\"pixMin\":%u,\"pixMax\":%u,"
          "\"fileSize\":%s}\n",
          JsonString(file).c_str(), info.format, JsonString(FormatName(info.format)).c_str(),
          info.width, info.height, info.bits_per_pixel, JsonString(compression).c_str(), size,
          fields.channels, fields.bitsPerSample, JsonString(fields.storage).c_str(),
          JsonString(fields.name).c_str(), fields.pixMin, fields.pixMax, sizeText.c_str());
    } else {
      // Each fact once; --json has the module's own words too.
      printf("%s: SGI, %u x %u, %u %s of %u bits, storage %s, name %s, pixel range %u to %u, %s\n",
             (file == "-" ? std::string("standard input") : SafeName(file)).c_str(), info.width,
             info.height, fields.channels, fields.channels == 1 ? "channel" : "channels",
             fields.bitsPerSample, fields.storage.c_str(), Quoted(fields.name).c_str(),
             fields.pixMin, fields.pixMax,
             sizeKnown ? ("file size " + sizeText + " bytes").c_str() : "file size unknown");
    }
  }
  return status;
}

}  // namespace sgitool
