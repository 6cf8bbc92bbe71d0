// sgitool info: what the module's probe reports, and the rest of the SGI
// header, read here once the probe has accepted the file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "input_file.h"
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

// False with a reason when the header cannot be read again.
bool ReadHeaderFields(const std::string& path, HeaderFields* fields, std::string* error) {
  FILE* file = OpenFile(path, "rb");
  if (file == nullptr) {
    *error = std::string("cannot open file: ") + strerror(errno);
    return false;
  }
  uint8_t header[kHeaderBytes];
  const size_t got = fread(header, 1, kHeaderBytes, file);
  const bool sized = RegularFileSize(file, &fields->fileSize);
  fclose(file);
  if (got != kHeaderBytes || !sized) {
    *error = "file changed while it was inspected";
    return false;
  }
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
  return true;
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
    // Standard input and pipes are read once, into a file read by name.
    InputFile input;
    if (!input.Open(file, &error)) {
      PrintFailure(file, error, json);
      status = kExitFailed;
      continue;
    }
    const Probe probe = ProbeFile(module, input.path());
    if (probe.result != ProbeResult::kSgi) {
      PrintFailure(file, probe.Reason(), json);
      status = kExitFailed;
      continue;
    }
    if (!ReadHeaderFields(input.path(), &fields, &error) ||
        (fields.channels == 0 && !(error = kNoChannels).empty())) {
      PrintFailure(file, error, json);
      status = kExitFailed;
      continue;
    }
    const ImageFileInfo& info = probe.info;
    const std::string compression = CompressionName(info);
    const unsigned long long size = info.imageSize;
    const unsigned long long fileSize = fields.fileSize;
    if (json) {
      printf(
          "{\"file\":%s,\"format\":%d,\"formatName\":%s,\"width\":%d,\"height\":%d,"
          "\"bitsPerPixel\":%d,\"compression\":%s,\"imageSize\":%llu,\"channels\":%u,"
          "\"bitsPerSample\":%u,\"storage\":%s,\"imageName\":%s,\"pixMin\":%u,\"pixMax\":%u,"
          "\"fileSize\":%llu}\n",
          JsonString(file).c_str(), info.format, JsonString(FormatName(info.format)).c_str(),
          info.width, info.height, info.bitsPerPixel, JsonString(compression).c_str(), size,
          fields.channels, fields.bitsPerSample, JsonString(fields.storage).c_str(),
          JsonString(fields.name).c_str(), fields.pixMin, fields.pixMax, fileSize);
    } else {
      printf(
          "%s: %s, %d x %d, %d bits per pixel, compression %s, image size %llu bytes, "
          "%u %s of %u bits, storage %s, name %s, pixel range %u to %u, "
          "file size %llu bytes\n",
          (file == "-" ? std::string("standard input") : SafeName(file)).c_str(),
          FormatName(info.format).c_str(), info.width, info.height, info.bitsPerPixel,
          compression.c_str(), size, fields.channels, fields.channels == 1 ? "channel" : "channels",
          fields.bitsPerSample, fields.storage.c_str(), Quoted(fields.name).c_str(), fields.pixMin,
          fields.pixMax, fileSize);
    }
  }
  return status;
}

}  // namespace sgitool
