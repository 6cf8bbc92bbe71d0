// What another user can do to a read or a write of the library's: swap names
// in the target's folder while a write is under way, or hand a FIFO for a
// file. POSIX: the swaps need symbolic links.

#include <gtest/gtest.h>
#include <ofsgiu/ofsgiu.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostlib_support.h"

namespace {

using namespace hostlibtest;
namespace fs = std::filesystem;

// Another user who may write the target's folder, once the write is under
// way, moves every folder the library made there aside and puts one of the
// same name in its place holding a link to a file of their choosing.
struct Swapper {
  std::string folder;  // the target's
  std::string victim;
  std::vector<uint8_t> pixels;
  uint32_t width = 0, channels = 0;
  int swaps = 0;
  bool done = false;
};

const uint8_t* SwapThenGive(void* user, uint32_t y, uint8_t* /*scratch*/) {
  auto* s = static_cast<Swapper*>(user);
  if (!s->done) {
    s->done = true;
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(s->folder)) {
      if (entry.is_directory() && entry.path().filename().string().rfind(".out.sgi", 0) == 0) {
        made.push_back(entry.path());
      }
    }
    for (const fs::path& dir : made) {
      fs::rename(dir, fs::path(s->folder) / ("moved-" + std::to_string(s->swaps)));
      fs::create_directory(dir);
      for (const char* name : {"image", "part"}) fs::create_symlink(s->victim, dir / name);
      ++s->swaps;
    }
  }
  return s->pixels.data() + size_t{y} * s->width * s->channels;
}

TEST(HostlibHostile, AFolderSwappedDuringAWriteReachesNoOtherFile) {
  ScratchDir scratch, elsewhere;
  const std::string victim = elsewhere.Path("victim");
  const std::vector<uint8_t> victimBytes = {'m', 'i', 'n', 'e', '\n'};
  WriteBytes(victim, victimBytes);
  const std::string target = scratch.Path("out.sgi");
  Swapper swapper;
  swapper.folder = scratch.Path("");
  swapper.victim = victim;
  swapper.pixels = Pattern(13, 7, 3);
  swapper.width = 13;
  swapper.channels = 3;
  for (int flags : {0, OFSGIU_WRITE_RLE}) {
    swapper.done = false;
    const ofsgiu_row_source source{13, 7, 3, SwapThenGive, &swapper};
    ofsgiu_error error{};
    // Whether it fails or succeeds, only the target may change.
    const int code = ofsgiu_write_rows_file(target.c_str(), &source, flags, &error);
    EXPECT_EQ(ReadBytes(victim), victimBytes) << "flags " << flags;
    EXPECT_FALSE(fs::is_symlink(target)) << "flags " << flags;
    if (code == OFSGIU_OK) {
      Owned back;
      ASSERT_EQ(ofsgiu_read_file(target.c_str(), 3, &back.image, &error), OFSGIU_OK)
          << error.message;
      EXPECT_EQ(back.Bytes(), swapper.pixels) << "flags " << flags;
    }
  }
}

TEST(HostlibHostile, AFifoIsRefusedAtOnceForWhatItIs) {
  ScratchDir scratch;
  const std::string fifo = scratch.Path("fifo.sgi");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Should the library wait for a writer, one comes after a while, so that
  // the test fails rather than hangs.
  std::atomic<bool> returned{false};
  std::thread rescue([&] {
    for (int tick = 0; tick < 30 && !returned; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!returned) Descriptor writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  });
  const auto start = std::chrono::steady_clock::now();
  ofsgiu_info info{};
  ofsgiu_error error{};
  const int code = ofsgiu_info_file(fifo.c_str(), &info, &error);
  const auto waited = std::chrono::steady_clock::now() - start;
  returned = true;
  rescue.join();
  EXPECT_EQ(code, OFSGIU_ERR_OPEN);
  EXPECT_NE(std::string(error.message).find("not a regular file"), std::string::npos)
      << error.message;
  EXPECT_LT(waited, std::chrono::seconds(2));
}

}  // namespace

#endif
