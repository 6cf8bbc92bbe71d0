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
// way, moves whatever the library made there aside (a folder, or a file of
// its own where the system has no unnamed files) and puts in its place a
// link of the same name to a file of their choosing (in a folder of that
// name, for a folder).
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
      if (entry.path().filename().string().rfind(".out.sgi", 0) == 0) made.push_back(entry.path());
    }
    for (const fs::path& path : made) {
      const bool folder = fs::is_directory(fs::symlink_status(path));
      fs::rename(path, fs::path(s->folder) / ("moved-" + std::to_string(s->swaps)));
      if (folder) {
        fs::create_directory(path);
        for (const char* name : {"image", "part"}) fs::create_symlink(s->victim, path / name);
      } else {
        fs::create_symlink(s->victim, path);
      }
      ++s->swaps;
    }
  }
  return s->pixels.data() + size_t{y} * s->width * s->channels;
}

// Whether the write fails or succeeds, only the target may change. Where the
// system has unnamed files nothing of the write's has a name to swap; on a
// FUSE mount, which has none, the library's own file is swapped.
TEST(HostlibHostile, WhatAWriteMakesBesideTheTargetSwappedReachesNoOtherFile) {
  ScratchDir elsewhere;
  const std::string victim = elsewhere.Path("victim");
  const std::vector<uint8_t> victimBytes = {'m', 'i', 'n', 'e', '\n'};
  WriteBytes(victim, victimBytes);
  ScratchDir scratch;
  FuseMount mount;
  std::vector<std::string> folders = {scratch.Path("")};
  if (mount.mounted()) folders.push_back(mount.At(""));
  for (const std::string& folder : folders) {
    const bool fuse = folder != folders[0];
    const std::string target = folder + "/out.sgi";
    Swapper swapper;
    swapper.folder = folder;
    swapper.victim = victim;
    swapper.pixels = Pattern(13, 7, 3);
    swapper.width = 13;
    swapper.channels = 3;
    for (int flags : {0, OFSGIU_WRITE_RLE}) {
      SCOPED_TRACE(std::string(fuse ? "FUSE, " : "") + "flags " + std::to_string(flags));
      swapper.done = false;
      const int swapsBefore = swapper.swaps;
      const ofsgiu_row_source source{13, 7, 3, SwapThenGive, &swapper};
      ofsgiu_error error{};
      const int code = ofsgiu_write_rows_file(target.c_str(), &source, flags, &error);
      EXPECT_EQ(ReadBytes(victim), victimBytes);
      EXPECT_FALSE(fs::is_symlink(target));
      if (fuse) {
        EXPECT_GT(swapper.swaps, swapsBefore) << "nothing of the write's was there";
      }
      if (code == OFSGIU_OK) {
        Owned back;
        ASSERT_EQ(ofsgiu_read_file(target.c_str(), 3, &back.image, &error), OFSGIU_OK)
            << error.message;
        EXPECT_EQ(back.Bytes(), swapper.pixels);
      }
    }
  }
  if (!mount.mounted())
    std::printf("no FUSE mount (needs root, bindfs and /dev/fuse): not tried there\n");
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
