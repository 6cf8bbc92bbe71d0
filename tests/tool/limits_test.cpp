// Bounded work on hostile input: small files that claim huge images are
// refused before their rows are decoded, and SGI to PNG holds rows, not the
// image. Each conversion runs under an address-space limit far below what
// holding the image would take; images that must be held wait for memory,
// under an address-space limit and in a memory cgroup.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cgroup_support.h"
#include "tool_support.h"

namespace tooltest {
namespace {

// Sanitizers reserve terabytes of shadow memory, which no address-space
// limit leaves room for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void PutBig32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void PutChunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& data) {
  PutBig32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  uLong crc = crc32(0, out->data() + start, static_cast<uInt>(out->size() - start));
  PutBig32(out, static_cast<uint32_t>(crc));
}

// An 8-bit PNG that declares `width` x `height` and whose IDAT holds only
// its first row of zeros: all a reader may look at before it refuses.
std::vector<uint8_t> HugePng(uint32_t width, uint32_t height, int colorType, uint32_t channels,
                             bool trns = false) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBig32(&ihdr, width);
  PutBig32(&ihdr, height);
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(colorType), 0, 0, 0});
  PutChunk(&png, "IHDR", ihdr);
  if (trns) PutChunk(&png, "tRNS", {0, 7});                         // one gray value is transparent
  const std::vector<uint8_t> row(size_t{width} * channels + 1, 0);  // filter byte, samples
  std::vector<uint8_t> idat(compressBound(static_cast<uLong>(row.size())));
  uLongf size = static_cast<uLongf>(idat.size());
  EXPECT_EQ(compress(idat.data(), &size, row.data(), static_cast<uLong>(row.size())), Z_OK);
  idat.resize(size);
  PutChunk(&png, "IDAT", idat);
  PutChunk(&png, "IEND", {});
  return png;
}

// A run-length gray SGI file of width x height whose rows all point at one
// stretch of packets holding `row`.
std::vector<uint8_t> SharedRowSgi(const std::vector<uint8_t>& row, uint32_t height) {
  const uint32_t width = static_cast<uint32_t>(row.size());
  std::vector<uint8_t> file(512, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    file[at] = static_cast<uint8_t>(v >> 8);
    file[at + 1] = static_cast<uint8_t>(v);
  };
  put16(0, 474);  // magic
  file[2] = 1;    // run-length
  file[3] = 1;    // a byte a sample
  put16(4, 2);    // dimension
  put16(6, width);
  put16(8, height);
  put16(10, 1);
  file[19] = 255;  // PIXMAX
  std::vector<uint8_t> packets;
  for (size_t x = 0; x < row.size(); x += 127) {
    const size_t n = std::min<size_t>(127, row.size() - x);
    packets.push_back(static_cast<uint8_t>(0x80 | n));
    packets.insert(packets.end(), row.begin() + static_cast<std::ptrdiff_t>(x),
                   row.begin() + static_cast<std::ptrdiff_t>(x + n));
  }
  packets.push_back(0);
  const uint32_t offset = 512 + 8 * height;
  for (uint32_t y = 0; y < height; ++y) PutBig32(&file, offset);
  for (uint32_t y = 0; y < height; ++y) PutBig32(&file, static_cast<uint32_t>(packets.size()));
  file.insert(file.end(), packets.begin(), packets.end());
  return file;
}

struct Limited {
  int status = -1;  // exit status, or -1
  std::string err;
};

// sgitool with `limit` applied in the child before it starts.
Limited RunUnder(const ScratchDir& dir, const std::vector<std::string>& args,
                 const std::function<void()>& limit) {
  const std::string errPath = dir.Path("stderr.txt");
  const int pid = StartTool(args, errPath, limit);
  Limited result;
  const int status = WaitTool(pid);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  const auto err = ReadBytes(errPath);
  if (err) result.err.assign(err->begin(), err->end());
  return result;
}

// sgitool under an address-space limit of `megabytes`.
Limited RunLimited(const ScratchDir& dir, const std::vector<std::string>& args, int megabytes) {
  const rlim_t bytes = static_cast<rlim_t>(megabytes) << 20;
  return RunUnder(dir, args, [bytes] {
    struct rlimit limit {
      bytes, bytes
    };
    setrlimit(RLIMIT_AS, &limit);
  });
}

// Far more than the tool needs for rows, far less than any of the images.
constexpr int kLimitMegabytes = 16;

TEST(HostileInput, HugePngRefusedBeforeItsRowsAreDecoded) {
  if (kSanitized)
    GTEST_SKIP() << "sanitized build: an address-space limit leaves no room for its shadow";
  const struct {
    const char* what;
    uint32_t width, height;
    int colorType;  // 0 gray, 6 RGBA
    uint32_t channels;
    const char* reason;  // in the message
    bool trns = false;
  } cases[] = {
      // 4.29e9 samples, just under the sample limit: only SGI's 65535 refuses it.
      {"too wide for SGI", 66000, 65000, 0, 1, "65535"},
      {"too tall for SGI", 100, 70000, 0, 1, "65535"},
      {"over the sample limit", 65535, 65535, 6, 4, "too large"},
      // 3.2e9 samples as read, 6.4e9 as the RGBA it becomes.
      {"gray+alpha over the limit as RGBA", 40000, 40000, 4, 2, "too large"},
      {"gray with tRNS over the limit as RGBA", 40000, 40000, 0, 1, "too large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string in =
        dir.Write("huge.png", HugePng(c.width, c.height, c.colorType, c.channels, c.trns));
    const Limited r = RunLimited(dir, {"convert", in, dir.Path("out.sgi")}, kLimitMegabytes);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"huge.png", "stderr.txt"}));
  }
}

TEST(HostileInput, SgiToPngHoldsRowsNotTheImage) {
  if (kSanitized)
    GTEST_SKIP() << "sanitized build: an address-space limit leaves no room for its shadow";
  // 32 MiB of samples from a file of a hundred kilobytes.
  const uint32_t width = 16384, height = 2048;
  std::vector<uint8_t> row(width);
  for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x >> 7) & 1 ? x : 7);
  ScratchDir dir;
  const std::string in = dir.Write("shared.sgi", SharedRowSgi(row, height));
  const std::string out = dir.Path("out.png");
  const Limited r = RunLimited(dir, {"convert", in, out}, kLimitMegabytes);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string why;
  const auto got = ReadPng(out, &why, 1);
  ASSERT_TRUE(got) << why;
  ASSERT_EQ(got->width, width);
  ASSERT_EQ(got->height, height);
  ASSERT_EQ(got->channels, 1u);
  for (uint32_t y = 0; y < height; ++y) {
    ASSERT_EQ(0, memcmp(got->data.data() + size_t{y} * width, row.data(), width)) << "row " << y;
  }
}

// Three small run-length files whose images take 96 MiB each, converted to
// SGI (which holds the image) at -j 3 under `limit`, which leaves room for
// one image at a time but not three: the conversions wait for memory rather
// than fail for want of it.
void ExpectImagesHeldWaitForMemory(const std::function<void()>& limit) {
  const uint32_t width = 12288, height = 8192;
  std::vector<uint8_t> row(width);
  for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(x * 7);
  ScratchDir dir;
  std::vector<std::string> args = {"convert", "-j", "3", "--rle"};
  for (const char* name : {"a.sgi", "b.sgi", "c.sgi"}) {
    args.push_back(dir.Write(name, SharedRowSgi(row, height)));
  }
  args.insert(args.end(), {"--to", "rgb", "-o", dir.Path("")});
  const Limited r = RunUnder(dir, args, limit);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("3 files converted"), std::string::npos) << r.err;
  for (const char* name : {"a.rgb", "b.rgb", "c.rgb"}) {
    const auto got = ReadBytes(dir.Path(name));
    ASSERT_TRUE(got) << name;
    std::string why;
    const auto pixels = DecodeSgi(*got, &why);
    ASSERT_TRUE(pixels) << name << ": " << why;
    EXPECT_EQ(pixels->width, width);
    EXPECT_EQ(pixels->height, height);
    EXPECT_EQ(0, memcmp(pixels->data.data(), row.data(), width)) << name;
  }
}

// An address-space limit of 256 MiB.
TEST(HostileInput, ImagesHeldWaitForMemoryRatherThanFail) {
  if (kSanitized)
    GTEST_SKIP() << "sanitized build: an address-space limit leaves no room for its shadow";
  ExpectImagesHeldWaitForMemory([] {
    struct rlimit limit {
      rlim_t{256} << 20, rlim_t{256} << 20
    };
    setrlimit(RLIMIT_AS, &limit);
  });
}

// A memory cgroup of 192 MiB, where the three images at once would have the
// tool killed for want of memory.
TEST(HostileInput, ImagesHeldWaitForMemoryInAMemoryCgroup) {
  if (kSanitized) {
    GTEST_SKIP() << "sanitized build: the limit is not sized for the sanitizer's own memory, and "
                    "checking 300 MB of output unoptimized takes a minute";
  }
  const TestCgroup group("memory");
  if (!group.Made()) GTEST_SKIP() << group.Why();
  ASSERT_TRUE(group.SetMemoryLimit(uint64_t{192} << 20));
  ExpectImagesHeldWaitForMemory([&group] {
    if (!group.EnterFromChild()) _exit(124);
  });
}

// In a memory cgroup of 128 MiB, one image of 160 MiB among small ones at
// -j 1: holding it would have the whole batch killed, so it fails alone,
// with the reason, and the others are converted.
TEST(HostileInput, AnImageLargerThanTheMemoryCgroupFailsAlone) {
  if (kSanitized) {
    GTEST_SKIP() << "sanitized build: the limit is not sized for the sanitizer's own memory";
  }
  const TestCgroup group("memory");
  if (!group.Made()) GTEST_SKIP() << group.Why();
  ASSERT_TRUE(group.SetMemoryLimit(uint64_t{128} << 20));
  std::vector<uint8_t> wide(16384), narrow(64);
  for (size_t x = 0; x < wide.size(); ++x) wide[x] = static_cast<uint8_t>(x * 5);
  for (size_t x = 0; x < narrow.size(); ++x) narrow[x] = static_cast<uint8_t>(x * 3);
  ScratchDir dir;
  const std::string a = dir.Write("a.sgi", SharedRowSgi(narrow, 32));
  const std::string big = dir.Write("big.sgi", SharedRowSgi(wide, 10240));
  const std::string c = dir.Write("c.sgi", SharedRowSgi(narrow, 16));
  fs::create_directories(dir.Path("out"));
  const Limited r = RunUnder(
      dir, {"convert", "-j", "1", a, big, c, "--to", "rgb", "-o", dir.Path("out")}, [&group] {
        if (!group.EnterFromChild()) _exit(124);
      });
  EXPECT_EQ(r.status, 1) << "ended by a signal, or: " << r.err;
  EXPECT_NE(r.err.find(Quote(big) + ": the image takes 160 MiB held in memory, more than sgitool "
                                    "may use ("),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("2 of 3 files converted, 1 failed"), std::string::npos) << r.err;
  EXPECT_EQ(dir.Tree(), (std::vector<std::string>{"a.sgi", "big.sgi", "c.sgi", "out/a.rgb",
                                                  "out/c.rgb", "stderr.txt"}));
}

// The size limit binds where the image is held, not where rows stream: a
// sparse PPM of 4.8 GB converts to PAM row by row (here until a file size
// limit of 4 MiB stops the output, which shows that writing had begun), and
// only SGI output, which holds the image, refuses it.
TEST(HostileInput, TheSizeLimitBindsWhereTheImageIsHeld) {
  ScratchDir dir;
  const std::string header = "P6\n40000 40000\n255\n";
  const std::string in = dir.Write("big.ppm", Bytes(header));
  fs::resize_file(in, header.size() + uint64_t{40000} * 40000 * 3);
  const struct {
    const char* out;
    const char* reason;
  } cases[] = {
      {"out.pam", "/out.pam\": write failed: File too large\n"},
      {"out.sgi",
       "big.ppm\": image of 40000 x 40000 x 3 bytes is too large to hold in memory "
       "(limit 4096 MiB)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const Limited r = RunUnder(dir, {"convert", in, dir.Path(c.out)}, [] {
      struct rlimit limit {
        rlim_t{4} << 20, rlim_t{4} << 20
      };
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"big.ppm", "stderr.txt"}));
  }
}

}  // namespace
}  // namespace tooltest
