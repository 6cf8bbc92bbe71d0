// Saves a bitmap made from the input and loads it back at the same depth:
// every pixel must survive, in either storage and either orientation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter.h"
#include "harness_kernel.h"
#include "kernel.h"
#include "sgi.h"

namespace {

using fuzzkernel::kAllocationCap;
constexpr const char* kName = fuzzkernel::kFileName;
constexpr const FltPathChar* kNativeName = fuzzkernel::kNativeFileName;

[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "fuzz_roundtrip: %s (%ld, %ld)\n", what, a, b);
  abort();
}

// Runs after the save and again after the load, so a block or handle the save leaves behind is
// caught before the load starts.
void CheckKernel(const char* when) {
  const std::string problems = fuzzkernel::Problems();
  if (!problems.empty()) {
    std::fprintf(stderr, "fuzz_roundtrip: kernel after %s: %s\n", when, problems.c_str());
    abort();
  }
}

struct Image {
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;
  std::vector<uint8_t> pixels;  // bitmap row r at r * Stride()
  // Rows are packed without padding: 5 pixels at 24 bits give 5 * 3 = 15 bytes.
  size_t Stride() const { return static_cast<size_t>(width) * (bitsPerPixel / 8); }
};

// Serves one fltSave call. The row buffer is owned from Begin to End, and the counters let the
// entry point check how often each callback ran.
struct SaveHost {
  const Image* image;
  uint8_t* row = nullptr;
  int32_t begun = 0;
  int32_t ended = 0;
  int32_t rowCalls = 0;
};

// Lends the codec the buffer that SaveRow fills and End frees. userData comes by address here and
// in End but by value in SaveRow, hence the extra dereference.
int32_t Begin(BitmapDesc*, void**, int32_t bitsPerPixel, void** userData, uint8_t** rowData,
              int32_t rowCount, void*, void*, void**) {
  auto* host = static_cast<SaveHost*>(*userData);
  if (bitsPerPixel != host->image->bitsPerPixel) Fail("begin depth", bitsPerPixel);
  if (rowCount != 1) Fail("begin row count", rowCount);
  // Exactly one row, so reads past it are caught.
  host->row = new uint8_t[host->image->Stride()];
  *rowData = host->row;
  ++host->begun;
  return FLT_SUCCESS;
}

int32_t End(BitmapDesc*, void**, void** userData, uint8_t** rowData, void**) {
  auto* host = static_cast<SaveHost*>(*userData);
  if (*rowData != host->row) Fail("end got another row buffer");
  delete[] host->row;
  host->row = nullptr;
  *rowData = nullptr;
  ++host->ended;
  return FLT_SUCCESS;
}

// Fills the lent buffer with whole pixels, not one channel, so the same row may be asked for
// again. The range check guards the copy out of pixels.
int32_t SaveRow(BitmapDesc*, void*, uint8_t* rowData, int32_t row, int32_t rowCount, void* userData,
                void*, void*, void*) {
  auto* host = static_cast<SaveHost*>(userData);
  const Image& image = *host->image;
  if (rowData != host->row) Fail("rows callback got another row buffer");
  if (rowCount != 1) Fail("save row count", rowCount);
  if (row < 0 || row >= image.height) Fail("save row out of range", row, image.height);
  std::memcpy(rowData, image.pixels.data() + image.Stride() * static_cast<size_t>(row),
              image.Stride());
  ++host->rowCalls;
  return FLT_SUCCESS;
}

struct LoadHost {
  Image loaded;  // file row y at y * Stride()
  int32_t calls = 0;
};

// Stores each row at the index the loader names, so delivery order does not matter here. The size
// check must precede the copy because pixels was sized from the saved image, not from what the
// loader reports.
int32_t LoadRow(void* hostContext, BitmapDesc* bitmap, uint8_t* rowBuffer, int32_t, int32_t row,
                int32_t, void*) {
  auto* host = static_cast<LoadHost*>(hostContext);
  Image& image = host->loaded;
  if (bitmap->width != image.width || bitmap->height != image.height)
    Fail("loaded size", bitmap->width, bitmap->height);
  if (row < 0 || row >= image.height) Fail("load row out of range", row);
  std::memcpy(image.pixels.data() + image.Stride() * static_cast<size_t>(row), rowBuffer,
              image.Stride());
  ++host->calls;
  return FLT_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr int32_t kDepths[3] = {8, 24, 32};
  if (size < 5) return 0;
  Image image;
  // Takes a width of 1 to 300 from two little-endian bytes: 0x2C and 0x01 make 300, and 1 + 300 %
  // 300 gives 1.
  image.width = 1 + static_cast<int32_t>((data[0] | (data[1] << 8)) % 300);
  image.height = 1 + data[2] % 64;
  // One byte picks depth and storage independently: 4 gives 4 % 3 = 1, so 24 bits, and 4 / 3 = 1,
  // so run-length storage.
  image.bitsPerPixel = kDepths[data[3] % 3];
  const int32_t format = (data[3] / 3) % 2 ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
  const int32_t orientation = (data[4] & 1) ? FLT_ORIENTATION_BOTTOM_UP : 0;
  // The rest are the pixels, repeated as often as needed.
  const uint8_t* source = size > 5 ? data + 5 : data;
  // An input of exactly five bytes has no pixel bytes, so the parameter bytes serve again;
  // sourceSize is then 5, never the 0 that would break the modulo below.
  const size_t sourceSize = size > 5 ? size - 5 : size;
  image.pixels.resize(image.Stride() * static_cast<size_t>(image.height));
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = source[i % sourceSize];

  fuzzkernel::Reset(kAllocationCap);
  BitmapDesc bitmap{};
  bitmap.width = image.width;
  bitmap.height = image.height;
  bitmap.bitsPerPixel = image.bitsPerPixel;
  bitmap.orientation = orientation;
  SaveHost saveHost{&image};
  SaveRequest save{
      kNativeName, &bitmap, image.bitsPerPixel, format, &saveHost, nullptr, nullptr, Begin,
      End,         SaveRow};
  const int32_t saved = fltSave(&save);
  if (saved != FLT_SUCCESS) Fail("save failed", saved);
  if (saveHost.begun != 1 || saveHost.ended != 1)
    Fail("begin/end calls", saveHost.begun, saveHost.ended);
  const int32_t channels = image.bitsPerPixel / 8;
  // SaveRow is expected once per channel for each row, as the file keeps every channel in a plane
  // of its own: 24 bits and 10 rows make 30 calls.
  if (saveHost.rowCalls != channels * image.height) Fail("save rows", saveHost.rowCalls);
  CheckKernel("save");

  const std::vector<uint8_t> file = fuzzkernel::FileBytes(kName);
  if (format == FLT_FORMAT_SGI && file.size() != sgi::kHeaderSize + image.pixels.size())
    Fail("verbatim file size", static_cast<long>(file.size()));

  ImageFileInfo info{};
  const int32_t handle = KernelOpen(kNativeName, FLT_OPEN_READONLY, FLT_MODE_READ);
  if (handle == -1) Fail("cannot open the saved file");
  InfoRequest infoRequest{handle, &info};
  if (fltInfo(&infoRequest) != FLT_SUCCESS) Fail("fltInfo refused the saved file");
  KernelClose(handle);
  if (info.width != image.width || info.height != image.height ||
      info.bitsPerPixel != image.bitsPerPixel || info.format != format)
    Fail("fltInfo of the saved file", info.width, info.bitsPerPixel);

  LoadHost loadHost;
  loadHost.loaded = Image{image.width, image.height, image.bitsPerPixel, {}};
  // Filled with the complement, so a row never delivered shows as a difference.
  loadHost.loaded.pixels.resize(image.pixels.size());
  for (size_t i = 0; i < image.pixels.size(); ++i)
    loadHost.loaded.pixels[i] = static_cast<uint8_t>(~image.pixels[i]);
  BitmapDesc loadBitmap{};
  // Only the depth is set. Width and height start at zero and the loader must fill them before the
  // first row, or LoadRow fails on the size.
  loadBitmap.bitsPerPixel = image.bitsPerPixel;
  LoadRequest load{kNativeName, &loadBitmap, LoadRow, nullptr, &loadHost};
  const int32_t loaded = fltLoad(&load);
  if (loaded != FLT_SUCCESS) Fail("load failed", loaded);
  // The count alone would miss one row given twice in place of another, but the gap then still
  // holds complement bytes and fails the comparison below.
  if (loadHost.calls != image.height) Fail("load rows", loadHost.calls);
  CheckKernel("load");

  const size_t stride = image.Stride();
  for (int32_t r = 0; r < image.height; ++r) {
    // File rows count from the bottom, so a bottom-up bitmap matches row for row while a top-down
    // one is mirrored: with height 4, bitmap row 0 is file row 3.
    const int32_t y = orientation == FLT_ORIENTATION_BOTTOM_UP ? r : image.height - 1 - r;
    const uint8_t* want = image.pixels.data() + stride * static_cast<size_t>(r);
    const uint8_t* got = loadHost.loaded.pixels.data() + stride * static_cast<size_t>(y);
    if (std::memcmp(want, got, stride) != 0) Fail("pixels differ in bitmap row", r, y);
  }
  return 0;
}
