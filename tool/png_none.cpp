// PNG for a build without libpng: every attempt says why it cannot be done.
#include "png_io.h"

namespace sgitool {

namespace {
constexpr char kNoPng[] = "this sgitool was built without PNG support; use PAM, PPM or PGM";
}  // namespace

namespace {

class NoPngReader : public ImageReader {
 public:
  bool Open(FILE* /*in*/, std::string* error) override {
    *error = kNoPng;
    return false;
  }
  ImageShape Shape() const override { return {}; }
  bool Read(RowSink* /*sink*/, std::string* error) override {
    *error = kNoPng;
    return false;
  }
};

class NoPngWriter : public ImageWriter {
 public:
  bool Start(OutputFile* /*output*/, const ImageShape& /*shape*/, std::string* error) override {
    *error = kNoPng;
    return false;
  }
};

}  // namespace

std::unique_ptr<ImageReader> MakePngReader() { return std::make_unique<NoPngReader>(); }
std::unique_ptr<ImageWriter> MakePngWriter(const WriteOptions& /*options*/) {
  return std::make_unique<NoPngWriter>();
}

}  // namespace sgitool
