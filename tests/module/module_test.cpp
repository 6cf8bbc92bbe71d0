// The module as a host sees it: loaded by path, entry points found by name
// (and on Windows by number), files through the real kernel.
#include <gtest/gtest.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "filter.h"
#include "kernel.h"

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// Through void (*)(): GetProcAddress's type says nothing of the real one.
template <typename Function>
Function Resolve(HMODULE module, const char* nameOrNumber) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, nameOrNumber)));
}

// Where this test executable is; the module is built beside it.
fs::path ExecutableDirectory() {
  // 32768 characters hold the longest path Windows allows with its terminator. GetModuleFileNameW
  // returns the length without the terminator, so the resize cuts the string to the path itself.
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return fs::path(path).parent_path();
}
#endif

// The loaded library and its four entry points. The function pointers come from the library's own
// image, so they must not be called once TearDown has unloaded it.
struct Module {
  void* handle = nullptr;
  FltInfoFunc info = nullptr;
  FltLoadFunc load = nullptr;
  FltSaveFunc save = nullptr;
  FltOnLoadFunc onLoad = nullptr;
};

// gtest builds a new fixture for each test, so each one loads the module, works in a fresh
// directory and unloads again; no test relies on files or module state from another.
class ModuleTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, which therefore
  // has to cope with a null handle and an empty directory path.
  void SetUp() override {
#if defined(_WIN32)
    // By full path, as a host loads its modules.
    const fs::path path = ExecutableDirectory() / SGI_MODULE_NAME;
    const HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << path.string() << ": error " << GetLastError();
    m_.handle = module;
    m_.info = Resolve<FltInfoFunc>(module, FLT_EXPORT_INFO);
    m_.load = Resolve<FltLoadFunc>(module, FLT_EXPORT_LOAD);
    m_.save = Resolve<FltSaveFunc>(module, FLT_EXPORT_SAVE);
    m_.onLoad = Resolve<FltOnLoadFunc>(module, FLT_EXPORT_ON_LOAD);
    const int pid = _getpid();
#else
    // RTLD_NOW makes an unresolved import fail here, with a message from dlerror, instead of at
    // some later call. RTLD_LOCAL keeps the module's symbols out of the lookups of libraries
    // loaded afterwards.
    m_.handle = dlopen(SGI_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_.handle, nullptr) << dlerror();
    m_.info = reinterpret_cast<FltInfoFunc>(dlsym(m_.handle, FLT_EXPORT_INFO));
    m_.load = reinterpret_cast<FltLoadFunc>(dlsym(m_.handle, FLT_EXPORT_LOAD));
    m_.save = reinterpret_cast<FltSaveFunc>(dlsym(m_.handle, FLT_EXPORT_SAVE));
    m_.onLoad = reinterpret_cast<FltOnLoadFunc>(dlsym(m_.handle, FLT_EXPORT_ON_LOAD));
    const int pid = static_cast<int>(getpid());
#endif
    ASSERT_TRUE(m_.info && m_.load && m_.save && m_.onLoad);
    // The process id keeps test processes running side by side out of each other's files. Tests
    // within one process share the name in turn, since TearDown removes the directory.
    dir_ = fs::temp_directory_path() / ("sgi-module-test-" + std::to_string(pid));
    fs::create_directories(dir_);
  }
  void TearDown() override {
#if defined(_WIN32)
    if (m_.handle) FreeLibrary(static_cast<HMODULE>(m_.handle));
#else
    if (m_.handle) dlclose(m_.handle);
#endif
    // With an error code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The path's c_str() is the kernel's own name type (UTF-16 on Windows).
  fs::path Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    // The stream flushes and closes when the function returns, so the caller gets the path of a
    // complete file.
    std::ofstream out(path, std::ios::binary);
    EXPECT_TRUE(out.is_open());
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  Module m_;
  fs::path dir_;
};

// What CollectRow gathers over one load. The caller sets channels before loading; count and crc
// start at zero.
struct Rows {
  int count = 0;
  int channels = 0;
  uint32_t crc = 0;
};

// Folds each row into one running checksum, so the order of the rows counts as well as their
// bytes. The length comes from the bitmap's width, which the tests leave at zero before loading:
// the loader has to fill it in before the first row.
int32_t CollectRow(void* hostContext, BitmapDesc* bitmap, uint8_t* row, int32_t, int32_t, int32_t,
                   void*) {
  auto* rows = static_cast<Rows*>(hostContext);
  ++rows->count;
  rows->crc =
      testsupport::Crc32(rows->crc, row, static_cast<size_t>(bitmap->width) * rows->channels);
  return FLT_SUCCESS;
}

// A 3 x 2 verbatim RGB file; sample (c, y, x) = 16 c + 4 y + x.
std::vector<uint8_t> SmallVerbatimRgb() {
  // 512 bytes of header, then 3 channels of 2 rows of 3 bytes, each channel whole before the next.
  // Sample (1, 1, 2) lies at 512 + 6 + 3 + 2 = 523 and holds 16 + 4 + 2 = 22.
  std::vector<uint8_t> f(512 + 18, 0);
  const uint8_t head[] = {0x01, 0xDA, 0, 1, 0, 3, 0, 3, 0, 2, 0, 3};
  std::memcpy(f.data(), head, sizeof head);
  f[19] = 0xFF;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        f[512 + c * 6 + y * 3 + x] = static_cast<uint8_t>(16 * c + 4 * y + x);
  return f;
}

#if !defined(_WIN32)
}  // namespace

// Stands in for the kernel's load notification. The executable exports it,
// so the module, loaded after it, binds its import here rather than to the
// kernel library's, and the test sees what the module passes.
static void* gNotifiedEntry = nullptr;
// Defined between two stretches of the unnamed namespace, because names inside it have internal
// linkage and the module could not bind to them. The test expects the 41 to come back through
// onLoad unchanged.
extern "C" int32_t KernelOnFilterLoad(void* loadEntry) {
  gNotifiedEntry = loadEntry;
  return 41;
}

namespace {
#endif

TEST_F(ModuleTest, OnLoadPassesItsOwnExportedAddressAndHandsBackTheAnswer) {
#if defined(_WIN32)
  // A DLL binds its imports to Ockrnu.dll itself; our kernel accepts every
  // module with FLT_SUCCESS.
  EXPECT_EQ(m_.onLoad(), FLT_SUCCESS);
#else
  // Cleared so that a pointer left by an earlier call cannot satisfy the check below.
  gNotifiedEntry = nullptr;
  EXPECT_EQ(m_.onLoad(), 41);
  EXPECT_EQ(gNotifiedEntry, reinterpret_cast<void*>(m_.onLoad));
#endif
}

#if defined(_WIN32)
// A host may bind by number: each number gives its name's address, and there
// is nothing else to find.
TEST_F(ModuleTest, ExportNumbersGiveTheAddressesOfTheirNames) {
  const auto module = static_cast<HMODULE>(m_.handle);
  const struct {
    const char* name;
    WORD number;
  } exports[] = {
      {FLT_EXPORT_INFO, 1}, {FLT_EXPORT_LOAD, 2}, {FLT_EXPORT_SAVE, 3}, {FLT_EXPORT_ON_LOAD, 4}};
  std::vector<FARPROC> addresses;
  for (const auto& e : exports) {
    SCOPED_TRACE(e.name);
    const FARPROC byName = GetProcAddress(module, e.name);
    // MAKEINTRESOURCEA puts the number where the name pointer goes; GetProcAddress takes a value
    // that fits in the low word as an export number.
    const FARPROC byNumber = GetProcAddress(module, MAKEINTRESOURCEA(e.number));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byNumber, byName) << "number " << e.number;
    // Compared with all the addresses before it, so two names leading to one function would fail.
    for (FARPROC other : addresses) EXPECT_NE(byName, other);
    addresses.push_back(byName);
  }
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(5)), nullptr);
  for (const char* hidden : {"ORCA_Load", "ORCA_Load@0", "DllMain", "KernelOpen"}) {
    EXPECT_EQ(GetProcAddress(module, hidden), nullptr) << hidden;
  }
}
#endif

TEST_F(ModuleTest, ProbesAndLoadsThroughTheRealKernel) {
  const fs::path path = Write("small.rgb", SmallVerbatimRgb());
  const int32_t h = KernelOpen(path.c_str(), FLT_OPEN_READONLY, FLT_MODE_READ);
  ASSERT_GE(h, 0);
  ImageFileInfo info{};
  InfoRequest req{h, &info};
  EXPECT_EQ(m_.info(&req), FLT_SUCCESS);
  EXPECT_EQ(info.format, FLT_FORMAT_SGI);
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(info.bitsPerPixel, 24);
  EXPECT_EQ(info.imageSize, 24u);
  EXPECT_EQ(std::u16string(info.compression), u"None");
  // The probe leaves the file just past the header.
  uint8_t next = 0xAA;
  // The byte starts as 0xAA, so a read that stores nothing cannot pass for the first sample, which
  // is 0.
  EXPECT_EQ(KernelRead(h, &next, 1), 1);
  EXPECT_EQ(next, 0);
  KernelClose(h);

  struct Collected {
    std::vector<int> rows;
    std::vector<uint8_t> pixels;
  } got;
  BitmapDesc bitmap{};
  bitmap.bitsPerPixel = 24;
  // The lambda captures nothing, as it must convert to a plain function pointer; its state arrives
  // through the context, the request's last member. Nine bytes are one row: 3 pixels of 3
  // channels.
  LoadRequest load{
      path.c_str(), &bitmap,
      [](void* ctx, BitmapDesc*, uint8_t* row, int32_t, int32_t y, int32_t, void*) -> int32_t {
        auto* c = static_cast<Collected*>(ctx);
        c->rows.push_back(y);
        c->pixels.insert(c->pixels.end(), row, row + 9);
        return FLT_SUCCESS;
      },
      nullptr, &got};
  ASSERT_EQ(m_.load(&load), FLT_SUCCESS);
  // Row 1 comes before row 0, and the planar samples come out interleaved: the first pixel of row
  // 1 is 4, 16 + 4 = 20, 32 + 4 = 36.
  EXPECT_EQ(got.rows, (std::vector<int>{1, 0}));
  const std::vector<uint8_t> expected = {4, 20, 36, 5, 21, 37, 6, 22, 38,
                                         0, 16, 32, 1, 17, 33, 2, 18, 34};
  EXPECT_EQ(got.pixels, expected);
}

// A host's image, top row first, saved through the kernel and read back.
struct SavedImage {
  int32_t width = 0;
  int32_t channels = 0;
  // Each row must hold width * channels bytes: SaveRow copies the first row's size for every row,
  // into a buffer SaveBegin sized from width and channels.
  std::vector<std::vector<uint8_t>> top;  // rows, top row first
  std::vector<uint8_t> buffer;            // the row lent to the module
};

// Lends the module a buffer for a single row, to be refilled by SaveRow for each row. With any
// other row count it returns 0 before touching the buffer or the outputs.
int32_t SaveBegin(BitmapDesc* bitmap, void** saveContext, int32_t, void**, uint8_t** rowData,
                  int32_t rowCount, void*, void*, void**) {
  auto* image = static_cast<SavedImage*>(bitmap->hostData);
  if (rowCount != 1) return 0;
  image->buffer.assign(static_cast<size_t>(image->width * image->channels), 0);
  *rowData = image->buffer.data();
  *saveContext = image;
  return FLT_SUCCESS;
}

// Copies the asked row into the lent buffer. Rows count from the top, matching orientation 0 in
// the bitmap; a row outside the image returns 0 and copies nothing.
int32_t SaveRow(BitmapDesc* bitmap, void*, uint8_t* rowData, int32_t row, int32_t, void*, void*,
                void*, void*) {
  const auto* image = static_cast<SavedImage*>(bitmap->hostData);
  if (row < 0 || static_cast<size_t>(row) >= image->top.size()) return 0;
  std::memcpy(rowData, image->top[static_cast<size_t>(row)].data(), image->top[0].size());
  return FLT_SUCCESS;
}

// Only takes back the pointer. The buffer belongs to SavedImage, so there is nothing to free here.
int32_t SaveEnd(BitmapDesc*, void**, void**, uint8_t** rowData, void**) {
  *rowData = nullptr;
  return FLT_SUCCESS;
}

TEST_F(ModuleTest, SavesAndReadsBackThroughTheRealKernel) {
  SavedImage image;
  image.width = 5;
  image.channels = 3;
  // In row 2, channel 0 reads 2, 2, 2, 47, 54: three equal samples, then two that differ. The
  // largest value, 28 + 100 + 39 = 167, still fits in a byte.
  for (int y = 0; y < 4; ++y) {
    std::vector<uint8_t> row;
    // Runs and literals both, so the run-length file is not trivial.
    for (int x = 0; x < image.width; ++x)
      for (int c = 0; c < image.channels; ++c)
        row.push_back(static_cast<uint8_t>(x < 3 ? 40 * c + y : 7 * x + 50 * c + 13 * y));
    image.top.push_back(row);
  }
  const int32_t height = static_cast<int32_t>(image.top.size());
  for (const int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
    SCOPED_TRACE(format);
    // The format is part of the name, so the second pass cannot read back the first one's file.
    const fs::path path = dir_ / ("saved-" + std::to_string(format) + ".rgb");
    BitmapDesc bitmap{};
    bitmap.width = image.width;
    bitmap.height = height;
    bitmap.bitsPerPixel = 24;
    bitmap.orientation = 0;  // row 0 is the top row
    // SaveBegin and SaveRow find the image through this pointer, so it must be set before the save
    // starts.
    bitmap.hostData = &image;
    SaveRequest save{path.c_str(), &bitmap, 24,        format,  nullptr,
                     nullptr,      nullptr, SaveBegin, SaveEnd, SaveRow};
    ASSERT_EQ(m_.save(&save), FLT_SUCCESS);
    ASSERT_TRUE(fs::exists(path));

    const int32_t h = KernelOpen(path.c_str(), FLT_OPEN_READONLY, FLT_MODE_READ);
    ASSERT_GE(h, 0);
    ImageFileInfo info{};
    InfoRequest probe{h, &info};
    EXPECT_EQ(m_.info(&probe), FLT_SUCCESS);
    EXPECT_EQ(KernelClose(h), 0);
    EXPECT_EQ(info.format, format);
    EXPECT_EQ(info.width, image.width);
    EXPECT_EQ(info.height, height);
    EXPECT_EQ(info.bitsPerPixel, 24);

    // The loader numbers rows from the bottom of the file.
    std::map<int32_t, std::vector<uint8_t>> byFileRow;
    BitmapDesc back{};
    back.bitsPerPixel = 24;
    LoadRequest load{
        path.c_str(), &back,
        [](void* ctx, BitmapDesc* b, uint8_t* row, int32_t, int32_t y, int32_t, void*) -> int32_t {
          auto* rows = static_cast<std::map<int32_t, std::vector<uint8_t>>*>(ctx);
          (*rows)[y].assign(row, row + 3 * b->width);
          return FLT_SUCCESS;
        },
        nullptr, &byFileRow};
    ASSERT_EQ(m_.load(&load), FLT_SUCCESS);
    // Checked before the loop, where indexing the map with a missing row would quietly add an
    // empty one.
    ASSERT_EQ(byFileRow.size(), image.top.size());
    for (int32_t r = 0; r < height; ++r) {
      SCOPED_TRACE(r);
      // With height 4, file row 0 is compared with top[3] and file row 3 with top[0].
      EXPECT_EQ(byFileRow[r], image.top[static_cast<size_t>(height - 1 - r)]);
    }
  }
}

TEST_F(ModuleTest, CorpusGivesWhatTheManifestSays) {
  const std::string corpus = SGI_CORPUS_DIR;
  const auto manifest = testsupport::ReadManifest(corpus);
  // An empty manifest skips the test instead of letting it pass without having checked a file.
  if (manifest.empty()) GTEST_SKIP() << "no corpus at " << corpus;
  for (const auto& row : manifest) {
    SCOPED_TRACE(row.file);
    const fs::path path = fs::path(corpus) / row.file;
    const int32_t h = KernelOpen(path.c_str(), FLT_OPEN_READONLY, FLT_MODE_READ);
    ASSERT_GE(h, 0);
    ImageFileInfo info{};
    InfoRequest req{h, &info};
    EXPECT_EQ(m_.info(&req), row.probe);
    KernelClose(h);
    // The manifest may expect the probe to fail; the image's fields are compared only where it
    // expects success.
    if (row.probe == FLT_SUCCESS) {
      EXPECT_EQ(info.format, row.format);
      EXPECT_EQ(info.width, row.width);
      EXPECT_EQ(info.height, row.height);
      EXPECT_EQ(info.bitsPerPixel, row.probeBpp);
    }
    Rows rows;
    // The requested depth, not the probed one, sets how many bytes CollectRow sums for each pixel:
    // 24 bits give 3.
    rows.channels = row.requestBpp / 8;
    BitmapDesc bitmap{};
    bitmap.bitsPerPixel = row.requestBpp;
    LoadRequest load{path.c_str(), &bitmap, CollectRow, nullptr, &rows};
    // Loaded even where the probe is expected to fail. Row count and checksum are compared
    // whatever the result, so rows delivered before a failing load must match the manifest too.
    EXPECT_EQ(m_.load(&load), row.load);
    EXPECT_EQ(rows.count, row.rows);
    EXPECT_EQ(rows.crc, row.crc32);
  }
}

}  // namespace
