// Loads arbitrary bytes as an SGI file: whatever the file holds, fltInfo and
// fltLoad must keep to the row protocol, free what they allocate and close
// what they open. The first byte of the input chooses the requested depth;
// an input that starts with the SGI magic is taken whole and loaded at all
// three depths, so real files serve as seeds unchanged. What one input may
// cost is bounded by the image it declares (harness_declared.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filter.h"
#include "harness_bytes.h"
#include "harness_declared.h"
#include "harness_kernel.h"
#include "kernel.h"
#include "sgi.h"

namespace {

using fuzzbytes::SumBytes;
using fuzzdeclared::DeclaredSamples;
using fuzzdeclared::kMaxDeclaredSamples;

using fuzzkernel::kAllocationCap;
constexpr const char* kName = fuzzkernel::kFileName;
constexpr const FltPathChar* kNativeName = fuzzkernel::kNativeFileName;

[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "fuzz_load: %s (%ld, %ld)\n", what, a, b);
  abort();
}

// Every allocation freed, every handle closed, no misuse seen.
void CheckKernel() {
  const std::string problems = fuzzkernel::Problems();
  if (!problems.empty()) {
    std::fprintf(stderr, "fuzz_load: kernel: %s\n", problems.c_str());
    abort();
  }
}

struct Rows {
  int32_t height = 0;
  int32_t calls = 0;
  uint32_t sum = 0;
};

int32_t CheckRow(void* hostContext, BitmapDesc* bitmap, uint8_t* rowBuffer, int32_t flags,
                 int32_t row, int32_t rowCount, void* userData) {
  auto* rows = static_cast<Rows*>(hostContext);
  if (userData != rows) Fail("userData not passed through");
  if (rowCount != 1) Fail("row count", rowCount);
  if (bitmap->height != rows->height) Fail("bitmap height changed", bitmap->height, rows->height);
  const int32_t expectedRow = rows->height - 1 - rows->calls;
  if (row != expectedRow) Fail("rows out of order", row, expectedRow);
  const int32_t expectedFlags =
      row == 0 ? FLT_ROW_LAST : (rows->calls == 0 ? FLT_ROW_FIRST : FLT_ROW_MIDDLE);
  if (flags != expectedFlags) Fail("row flags", flags, expectedFlags);
  // Every byte of the row is read, so a short or stale buffer is caught.
  const size_t bytes = static_cast<size_t>(bitmap->width) * (bitmap->bitsPerPixel / 8);
  rows->sum += SumBytes(rowBuffer, bytes);
  ++rows->calls;
  return FLT_SUCCESS;
}

void LoadAt(const uint8_t* file, size_t size, int32_t depth) {
  fuzzkernel::Reset(kAllocationCap);
  fuzzkernel::AddFile(kName, file, size);

  ImageFileInfo info{};
  const int32_t handle = KernelOpen(kNativeName, FLT_OPEN_READONLY, FLT_MODE_READ);
  if (handle == -1) Fail("cannot open the input");
  InfoRequest infoRequest{handle, &info};
  const int32_t infoResult = fltInfo(&infoRequest);
  KernelClose(handle);

  if (DeclaredSamples(file, size) > kMaxDeclaredSamples) {
    CheckKernel();
    return;
  }

  Rows rows;
  BitmapDesc bitmap{};
  bitmap.bitsPerPixel = depth;
  LoadRequest request{kNativeName, &bitmap, CheckRow, &rows, &rows};
  // The height is known only once the header is read; the first call checks
  // it through the bitmap, which the loader fills before delivering rows.
  rows.height = infoResult == FLT_SUCCESS ? info.height : -1;
  const int32_t result = fltLoad(&request);

  if (infoResult != FLT_SUCCESS && result == FLT_SUCCESS) Fail("loaded a file fltInfo refused");
  if (result == FLT_SUCCESS) {
    if (rows.calls != info.height) Fail("rows delivered", rows.calls, info.height);
    if (bitmap.width != info.width || bitmap.height != info.height)
      Fail("bitmap size differs from fltInfo", bitmap.width, info.width);
    if (bitmap.bitsPerPixel != depth) Fail("bitmap depth", bitmap.bitsPerPixel, depth);
  } else if (result != FLT_ERR_FILE_READ && result != FLT_ERR_BAD_FORMAT &&
             result != FLT_ERR_NO_MEMORY) {
    Fail("unexpected result", result);
  }
  CheckKernel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr int32_t kDepths[3] = {8, 24, 32};
  if (size >= 2 && sgi::ReadBe16(data) == sgi::kMagic) {
    for (int32_t depth : kDepths) LoadAt(data, size, depth);
    return 0;
  }
  if (size < 1) return 0;
  LoadAt(data + 1, size - 1, kDepths[data[0] % 3]);
  return 0;
}
