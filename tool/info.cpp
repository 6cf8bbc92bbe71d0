// sgitool info: the SGI header's facts and what the module would report of
// them to its hosts, all as the library gives them.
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

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// What info needs of one file: the file where the library can probe it, and
// its size where it is known. A regular file is probed through its own
// descriptor. Of a pipe, a terminal or a device only the header, its first
// 512 bytes (fewer where it ends sooner), is read and probed in memory:
// nothing past it, for it may never end, so its size is unknown unless it
// ended within the header.
class InfoInput {
 public:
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
    const OpenFileKind kind = KindOfOpenFile(from);
    if (kind == OpenFileKind::kDirectory) {
      *error = "is a directory";
      return false;
    }
    if (kind == OpenFileKind::kRegular) {
      // Probed through the descriptor opened here, so that the header read
      // is the file's whatever happens to its name.
      fd_ = DescriptorOf(from);
      sizeKnown_ = RegularFileSize(from, &size_);
      if (sizeKnown_ && size_ == 0) {
        *error = "is empty";
        return false;
      }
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
    size_ = got_;
    sizeKnown_ = got_ < kHeaderBytes;  // a stream that ended within its header
    return true;
  }

  // The header's facts, as the library reads them.
  Probe Probed() const { return fd_ >= 0 ? ProbeFile(fd_) : ProbeBytes(header_, got_); }
  bool sizeKnown() const { return sizeKnown_; }
  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;  // a regular file's
  uint8_t header_[kHeaderBytes] = {};
  size_t got_ = 0;
  bool sizeKnown_ = false;
  uint64_t size_ = 0;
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

int Info(const std::vector<std::string>& files, bool json) {
  int status = kExitOk;
  for (const std::string& file : files) {
    std::string error;
    InfoInput input;
    if (!input.Open(file, &error)) {
      PrintFailure(file, error, json);
      status = kExitFailed;
      continue;
    }
    const Probe probe = input.Probed();
    if (probe.result != ProbeResult::kSgi || probe.info.channels == 0) {
      PrintFailure(file,
                   probe.result == ProbeResult::kSgi || probe.result == ProbeResult::kNoChannels
                       ? kNoChannels
                       : probe.reason,
                   json);
      status = kExitFailed;
      continue;
    }
    const ofsgiu_info& info = probe.info;
    const bool sizeKnown = input.sizeKnown();
    const std::string storage = info.rle != 0 ? "run-length" : "verbatim";
    const std::string name(info.image_name, strnlen(info.image_name, sizeof info.image_name));
    const std::string compression = info.compression;
    const unsigned long long size = info.image_size;
    const std::string sizeText = sizeKnown ? std::to_string(input.size()) : "null";
    if (json) {
      printf(
          "{\"file\":%s,\"format\":%d,\"formatName\":%s,\"width\":%u,\"height\":%u,"
          "\"bitsPerPixel\":%u,\"compression\":%s,\"imageSize\":%llu,\"channels\":%u,"
          "\"bitsPerSample\":%u,\"storage\":%s,\"imageName\":%s,\"pixMin\":%u,\"pixMax\":%u,"
          "\"fileSize\":%s}\n",
          JsonString(file).c_str(), info.format, JsonString(FormatName(info.format)).c_str(),
          info.width, info.height, info.bits_per_pixel, JsonString(compression).c_str(), size,
          info.channels, info.bits_per_sample, JsonString(storage).c_str(),
          JsonString(name).c_str(), info.pix_min, info.pix_max, sizeText.c_str());
    } else {
      // Each fact once; --json has the module's own words too.
      printf("%s: SGI, %u x %u, %u %s of %u bits, storage %s, name %s, pixel range %u to %u, %s\n",
             (file == "-" ? std::string("standard input") : SafeName(file)).c_str(), info.width,
             info.height, info.channels, info.channels == 1 ? "channel" : "channels",
             info.bits_per_sample, storage.c_str(), Quoted(name).c_str(), info.pix_min,
             info.pix_max,
             sizeKnown ? ("file size " + sizeText + " bytes").c_str() : "file size unknown");
    }
  }
  return status;
}

}  // namespace sgitool
