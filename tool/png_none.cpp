// PNG for a build without libpng: every attempt says why it cannot be done.
#include "png_io.h"

namespace sgitool {

namespace {
constexpr char kNoPng[] = "this sgitool was built without PNG support; use PAM, PPM or PGM";
}  // namespace

bool ReadPng(const std::string& /*path*/, Image* /*image*/, std::string* error,
             const PngHeaderCheck& /*check*/, Progress* /*progress*/) {
  *error = kNoPng;
  return false;
}

PngWriter::PngWriter() = default;
PngWriter::~PngWriter() = default;
// No encoder is ever made here.
void PngWriter::EncoderDelete::operator()(PngEncoder* /*encoder*/) const {}

bool PngWriter::Start(FILE* /*file*/, uint32_t /*width*/, uint32_t /*height*/,
                      uint32_t /*channels*/, int /*level*/, std::string* error,
                      ThreadPool* /*pool*/) {
  *error = kNoPng;
  return false;
}

bool PngWriter::Put(const uint8_t* /*row*/, std::string* error) {
  *error = kNoPng;
  return false;
}

bool PngWriter::Finish(std::string* error) {
  *error = kNoPng;
  return false;
}

}  // namespace sgitool
