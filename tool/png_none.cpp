// PNG for a build without libpng: every attempt says why it cannot be done.
#include "png_io.h"

namespace sgitool {

namespace {
constexpr char kNoPng[] = "this sgitool was built without PNG support; use PAM, PPM or PGM";
}  // namespace

bool ReadPng(const std::string& /*path*/, Image* /*image*/, std::string* error) {
  *error = kNoPng;
  return false;
}

bool WritePng(FILE* /*file*/, const Image& /*image*/, std::string* error) {
  *error = kNoPng;
  return false;
}

}  // namespace sgitool
