#include "formats.h"

#include "netpbm.h"
#include "platform.h"
#include "png_io.h"
#include "sgi_io.h"
#include "stream_extent.h"

namespace sgitool {

const Format kFormats[] = {
    {"png", OutputKind::kPng, FileKind::kPng, "PNG", LooksLikePng, MakePngReader, MakePngWriter},
    {"pam", OutputKind::kPam, FileKind::kNetpbm, "PAM", LooksLikeNetpbm, MakeNetpbmReader,
     MakePamWriter},
    {"ppm", OutputKind::kPpm, FileKind::kNetpbm, "PPM", LooksLikeNetpbm, MakeNetpbmReader,
     MakePpmWriter},
    {"pgm", OutputKind::kPgm, FileKind::kNetpbm, "PGM", LooksLikeNetpbm, MakeNetpbmReader,
     MakePgmWriter},
    {"sgi", OutputKind::kSgi, FileKind::kSgi, "SGI", LooksLikeSgi, nullptr, MakeSgiWriter},
    {"rgb", OutputKind::kSgi, FileKind::kSgi, "SGI", LooksLikeSgi, nullptr, MakeSgiWriter},
    {"rgba", OutputKind::kSgi, FileKind::kSgi, "SGI", LooksLikeSgi, nullptr, MakeSgiWriter},
    {"bw", OutputKind::kSgi, FileKind::kSgi, "SGI", LooksLikeSgi, nullptr, MakeSgiWriter},
    {"int", OutputKind::kSgi, FileKind::kSgi, "SGI", LooksLikeSgi, nullptr, MakeSgiWriter},
};
const size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

const Format* FormatNamed(const std::string& name) {
  const std::string lower = Lower(name);
  for (const Format& format : kFormats) {
    if (lower == format.name) return &format;
  }
  return nullptr;
}

std::string FormatNames() {
  std::string names;
  for (size_t i = 0; i < kFormatCount; ++i) {
    names += (i == 0 ? "" : i + 1 == kFormatCount ? " or " : ", ") + std::string(kFormats[i].name);
  }
  return names;
}

const Format* FormatReadAs(FileKind kind) {
  for (const Format& format : kFormats) {
    if (format.input == kind) return &format;
  }
  return nullptr;
}

FileKind RecogniseBytes(const uint8_t* bytes, size_t size) {
  for (const Format& format : kFormats) {
    if (format.recognise(bytes, size)) return format.input;
  }
  return FileKind::kUnknown;
}

std::string FileExtension(const std::string& path) {
  const size_t separator = LastPathSeparator(path);
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return "";
  return path.substr(dot + 1);
}

OutputKind OutputKindOf(const std::string& path) {
  const Format* format = FormatNamed(FileExtension(path));
  return format != nullptr ? format->output : OutputKind::kUnknown;
}

bool HasInputExtension(const std::string& path) {
  const std::string extension = Lower(FileExtension(path));
  return FormatNamed(extension) != nullptr || extension == "inta" || extension == "pnm";
}

}  // namespace sgitool
