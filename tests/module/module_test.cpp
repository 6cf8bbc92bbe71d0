// The module as a host sees it: loaded by path, entry points found by name,
// files through the real kernel.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.h"
#include "filter.h"
#include "kernel.h"

namespace {

namespace fs = std::filesystem;

struct Module {
  void* handle = nullptr;
  FltInfoFunc info = nullptr;
  FltLoadFunc load = nullptr;
  FltSaveFunc save = nullptr;
  FltOnLoadFunc onLoad = nullptr;
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.handle = dlopen(SGI_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_.handle, nullptr) << dlerror();
    m_.info = reinterpret_cast<FltInfoFunc>(dlsym(m_.handle, FLT_EXPORT_INFO));
    m_.load = reinterpret_cast<FltLoadFunc>(dlsym(m_.handle, FLT_EXPORT_LOAD));
    m_.save = reinterpret_cast<FltSaveFunc>(dlsym(m_.handle, FLT_EXPORT_SAVE));
    m_.onLoad = reinterpret_cast<FltOnLoadFunc>(dlsym(m_.handle, FLT_EXPORT_ON_LOAD));
    ASSERT_TRUE(m_.info && m_.load && m_.save && m_.onLoad);
    dir_ = fs::temp_directory_path() / ("sgi-module-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (m_.handle) dlclose(m_.handle);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return path;
  }

  Module m_;
  fs::path dir_;
};

struct Rows {
  int count = 0;
  int channels = 0;
  uint32_t crc = 0;
};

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

TEST_F(ModuleTest, OnLoadHandsBackTheKernelsAnswer) {
  // Our kernel accepts every module with FLT_SUCCESS.
  EXPECT_EQ(m_.onLoad(), FLT_SUCCESS);
}

TEST_F(ModuleTest, ProbesAndLoadsThroughTheRealKernel) {
  const std::string path = Write("small.rgb", SmallVerbatimRgb());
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
  EXPECT_EQ(KernelRead(h, &next, 1), 1);
  EXPECT_EQ(next, 0);
  KernelClose(h);

  struct Collected {
    std::vector<int> rows;
    std::vector<uint8_t> pixels;
  } got;
  BitmapDesc bitmap{};
  bitmap.bitsPerPixel = 24;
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
  EXPECT_EQ(got.rows, (std::vector<int>{1, 0}));
  const std::vector<uint8_t> expected = {4, 20, 36, 5, 21, 37, 6, 22, 38,
                                         0, 16, 32, 1, 17, 33, 2, 18, 34};
  EXPECT_EQ(got.pixels, expected);
}

TEST_F(ModuleTest, CorpusGivesWhatTheManifestSays) {
  const std::string corpus = SGI_CORPUS_DIR;
  const auto manifest = testsupport::ReadManifest(corpus);
  if (manifest.empty()) GTEST_SKIP() << "no corpus at " << corpus;
  for (const auto& row : manifest) {
    SCOPED_TRACE(row.file);
    const std::string path = corpus + "/" + row.file;
    const int32_t h = KernelOpen(path.c_str(), FLT_OPEN_READONLY, FLT_MODE_READ);
    ASSERT_GE(h, 0);
    ImageFileInfo info{};
    InfoRequest req{h, &info};
    EXPECT_EQ(m_.info(&req), row.probe);
    KernelClose(h);
    if (row.probe == FLT_SUCCESS) {
      EXPECT_EQ(info.format, row.format);
      EXPECT_EQ(info.width, row.width);
      EXPECT_EQ(info.height, row.height);
      EXPECT_EQ(info.bitsPerPixel, row.probeBpp);
    }
    Rows rows;
    rows.channels = row.requestBpp / 8;
    BitmapDesc bitmap{};
    bitmap.bitsPerPixel = row.requestBpp;
    LoadRequest load{path.c_str(), &bitmap, CollectRow, nullptr, &rows};
    EXPECT_EQ(m_.load(&load), row.load);
    EXPECT_EQ(rows.count, row.rows);
    EXPECT_EQ(rows.crc, row.crc32);
  }
}

}  // namespace
