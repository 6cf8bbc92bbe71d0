// A stripe of a PNG output whose compression fails (its compressor cannot
// start, as out of memory) fails the conversion cleanly at any -j: the
// reason is given, OUT is left as it was, and nothing else is left behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

// 3 MiB of RGB samples: a dozen stripes or more at any -j. The pattern's
// 256 colours would be written as a palette, in fewer and larger stripes;
// the first row's greens add 256 more.
Pixels ManyColours() {
  Pixels p = Pattern(1024, 1024, 3, 4);
  for (uint32_t x = 0; x < p.width; ++x) p.data[size_t{x} * 3 + 1] = static_cast<uint8_t>(x);
  return p;
}

TEST(PngStripeFailure, FailsTheFileAndLeavesNothing) {
  const std::vector<uint8_t> sgi = BuildSgi(ManyColours(), false);
  const std::vector<uint8_t> kept = Bytes("an earlier OUT\n");
  for (const char* jobs : {"1", "4"}) {
    for (const char* failing : {"0", "5", "11"}) {
      for (const bool outExists : {false, true}) {
        SCOPED_TRACE(std::string("-j ") + jobs + ", compressor " + failing +
                     (outExists ? ", OUT exists" : ""));
        ScratchDir dir;
        const std::string in = dir.Write("in.sgi", sgi);
        const std::string out = dir.Path("out.png");
        if (outExists) dir.Write("out.png", kept);
        const int pid = StartTool({"convert", "-j", jobs, in, out}, dir.Path("err.txt"), [failing] {
          setenv("LD_PRELOAD", SGITOOL_FAILING_DEFLATE_PATH, 1);
          setenv("SGITOOL_TEST_FAIL_COMPRESSOR", failing, 1);
          // The sanitizers' runtimes otherwise insist on being first.
          setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        });
        ASSERT_GT(pid, 0);
        const int status = WaitTool(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        const auto err = ReadBytes(dir.Path("err.txt"));
        ASSERT_TRUE(err);
        const std::string text(err->begin(), err->end());
        EXPECT_NE(text.find(Quote(out)), std::string::npos) << text;
        EXPECT_NE(text.find("out of memory for the compressor"), std::string::npos) << text;
        if (outExists) {
          EXPECT_EQ(ReadBytes(out), kept);
          EXPECT_EQ(dir.List(), (std::vector<std::string>{"err.txt", "in.sgi", "out.png"}));
        } else {
          EXPECT_EQ(dir.List(), (std::vector<std::string>{"err.txt", "in.sgi"}));
        }
      }
    }
  }
}

// The same conversion with no fault: the preloaded library itself is no
// cause of failure.
TEST(PngStripeFailure, WithoutAFaultTheFileIsWhole) {
  const Pixels image = ManyColours();
  ScratchDir dir;
  const std::string in = dir.Write("in.sgi", BuildSgi(image, false));
  const std::string out = dir.Path("out.png");
  const int pid = StartTool({"convert", "-j", "4", in, out}, dir.Path("err.txt"), [] {
    setenv("LD_PRELOAD", SGITOOL_FAILING_DEFLATE_PATH, 1);
    unsetenv("SGITOOL_TEST_FAIL_COMPRESSOR");
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  });
  ASSERT_GT(pid, 0);
  const int status = WaitTool(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::string why;
  const auto got = ReadPng(out, &why, image.channels);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(*got, image);
}

}  // namespace
}  // namespace tooltest

namespace tooltest {
namespace {

void PutBig32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> Chunk(const char* type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  PutBig32(&out, static_cast<uint32_t>(data.size()));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(type[i]));
  out.insert(out.end(), data.begin(), data.end());
  // Over the type and the data (zlib takes a null buffer as a request for
  // its initial value).
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  PutBig32(&out, static_cast<uint32_t>(crc));
  return out;
}

// An 8-bit RGB PNG of `rows`, each a filter type and width * 3 bytes, as they
// are: any filter type, any number of rows, whatever the header says.
std::vector<uint8_t> RawPng(uint32_t width, uint32_t height,
                            const std::vector<std::vector<uint8_t>>& rows,
                            const std::vector<uint8_t>& beforeEnd = {}) {
  std::vector<uint8_t> filtered;
  for (const auto& row : rows) filtered.insert(filtered.end(), row.begin(), row.end());
  std::vector<uint8_t> packed(compressBound(filtered.size()));
  uLongf size = packed.size();
  EXPECT_EQ(compress(packed.data(), &size, filtered.data(), filtered.size()), Z_OK);
  packed.resize(size);
  std::vector<uint8_t> ihdr;
  PutBig32(&ihdr, width);
  PutBig32(&ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& part : {Chunk("IHDR", ihdr), Chunk("IDAT", packed)}) {
    png.insert(png.end(), part.begin(), part.end());
  }
  png.insert(png.end(), beforeEnd.begin(), beforeEnd.end());
  const auto end = Chunk("IEND", {});
  png.insert(png.end(), end.begin(), end.end());
  return png;
}

// Rows of a small RGB image, each under Sub (1) but those given other types.
std::vector<std::vector<uint8_t>> Rows(uint32_t width, uint32_t height, int type = 1) {
  std::vector<std::vector<uint8_t>> rows(height);
  for (uint32_t y = 0; y < height; ++y) {
    rows[y].push_back(static_cast<uint8_t>(type));
    for (uint32_t i = 0; i < width * 3; ++i) rows[y].push_back(static_cast<uint8_t>(y * 7 + i));
  }
  return rows;
}

// The chunks of a PNG: offset of each chunk's length field, in order.
std::vector<size_t> ChunkOffsets(const std::vector<uint8_t>& png) {
  std::vector<size_t> at;
  for (size_t i = 8; i + 12 <= png.size();) {
    at.push_back(i);
    i += 12 +
         (size_t{png[i]} << 24 | size_t{png[i + 1]} << 16 | size_t{png[i + 2]} << 8 | png[i + 3]);
  }
  return at;
}

size_t ChunkSize(const std::vector<uint8_t>& png, size_t at) {
  return size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 | size_t{png[at + 2]} << 8 | png[at + 3];
}

void Reseal(std::vector<uint8_t>* png, size_t at) {
  const size_t size = ChunkSize(*png, at);
  const uLong crc = crc32(0, png->data() + at + 4, static_cast<uInt>(size + 4));
  for (int i = 0; i < 4; ++i) (*png)[at + 8 + size + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

// sgitool's own PNG of many stripes (one IDAT chunk each), damaged by `harm`.
std::vector<uint8_t> Striped(const std::function<void(std::vector<uint8_t>*)>& harm) {
  ScratchDir dir;
  const std::string in = dir.Write("in.sgi", BuildSgi(Pattern(1024, 1024, 3, 4), false));
  EXPECT_EQ(RunTool({"convert", "-j", "4", in, dir.Path("out.png")}).status, 0);
  std::vector<uint8_t> png = *ReadBytes(dir.Path("out.png"));
  EXPECT_GE(ChunkOffsets(png).size(), 6u);  // IHDR, PLTE or none, stripes, checksum, IEND
  harm(&png);
  return png;
}

// The middle IDAT chunk's offset.
size_t MiddleIdat(const std::vector<uint8_t>& png) {
  std::vector<size_t> idats;
  for (size_t at : ChunkOffsets(png)) {
    if (memcmp(png.data() + at + 4, "IDAT", 4) == 0) idats.push_back(at);
  }
  return idats[idats.size() / 2];
}

struct Hostile {
  const char* what;
  std::function<std::vector<uint8_t>()> make;
};

// Damaged PNG files, read whole or through libpng, to an SGI file (served
// rows) and to PAM (rows handed on): each fails with the file named and no
// output left, and never crashes.
TEST(PngReadFaults, DamagedFilesFailCleanly) {
  const std::vector<Hostile> cases = {
      {"cut in the image data",
       [] {
         auto png = RawPng(40, 30, Rows(40, 30));
         png.resize(png.size() - 40);
         return png;
       }},
      {"no IEND",
       [] {
         auto png = RawPng(40, 30, Rows(40, 30));
         png.resize(png.size() - 12);
         return png;
       }},
      {"IDAT's CRC wrong",
       [] {
         auto png = RawPng(40, 30, Rows(40, 30));
         png[png.size() - 13] ^= 1;
         return png;
       }},
      {"IEND's CRC wrong",
       [] {
         auto png = RawPng(40, 30, Rows(40, 30));
         png[png.size() - 1] ^= 1;
         return png;
       }},
      {"filter type 5", [] { return RawPng(40, 30, Rows(40, 30, 5)); }},
      {"a row too few", [] { return RawPng(40, 30, Rows(40, 29)); }},
      {"a critical chunk after the image data",
       [] {
         return RawPng(40, 30, Rows(40, 30), Chunk("ZZZZ", {1, 2, 3}));
       }},
      {"a second PLTE after the image data",
       [] {
         return RawPng(40, 30, Rows(40, 30), Chunk("PLTE", {1, 2, 3}));
       }},
      {"striped: a byte of a stripe changed, its CRC right",
       [] {
         return Striped([](std::vector<uint8_t>* png) {
           const size_t at = MiddleIdat(*png);
           (*png)[at + 8 + ChunkSize(*png, at) / 2] ^= 0x10;
           Reseal(png, at);
         });
       }},
      {"striped: two stripes swapped",
       [] {
         return Striped([](std::vector<uint8_t>* png) {
           const size_t a = MiddleIdat(*png);
           const size_t b = a + 12 + ChunkSize(*png, a);
           std::vector<uint8_t> first(png->begin() + a, png->begin() + b);
           const std::vector<uint8_t> second(png->begin() + b,
                                             png->begin() + b + 12 + ChunkSize(*png, b));
           std::copy(second.begin(), second.end(), png->begin() + a);
           std::copy(first.begin(), first.end(), png->begin() + a + second.size());
         });
       }},
      {"striped: the checksum wrong",
       [] {
         return Striped([](std::vector<uint8_t>* png) {
           const auto at = ChunkOffsets(*png);
           const size_t sum = at[at.size() - 2];
           (*png)[sum + 8] ^= 1;
           Reseal(png, sum);
         });
       }},
  };
  for (const Hostile& c : cases) {
    const std::vector<uint8_t> png = c.make();
    for (const char* out : {"out.sgi", "out.pam"}) {
      SCOPED_TRACE(std::string(c.what) + " to " + out);
      ScratchDir dir;
      const std::string in = dir.Write("in.png", png);
      const RunResult r = RunTool({"convert", in, dir.Path(out)});
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(Quote(in) + ": bad PNG file"), std::string::npos) << r.err;
      EXPECT_EQ(dir.List(), std::vector<std::string>{"in.png"});
    }
  }
}

// What libpng reads, the whole-image reader reads alike: more image data
// than the rows take is left unread, and an index past the palette is black.
TEST(PngReadFaults, WhatLibpngForgivesIsForgiven) {
  ScratchDir dir;
  const auto rows = Rows(40, 30);
  auto more = rows;
  more.push_back(rows[0]);
  dir.Write("exact.png", RawPng(40, 30, rows));
  dir.Write("more.png", RawPng(40, 30, more));
  PngSpec spec;
  spec.width = 3;
  spec.height = 1;
  spec.colorType = 3;
  spec.palette = {10, 20, 30};
  spec.rows = {{0, 1, 0}};
  ASSERT_TRUE(WritePng(dir.Path("past.png"), spec));
  for (const char* out : {"sgi", "pam"}) {
    SCOPED_TRACE(out);
    const std::string ext = std::string(".") + out;
    ASSERT_EQ(RunTool({"convert", dir.Path("exact.png"), dir.Path("exact" + ext)}).status, 0);
    const RunResult r = RunTool({"convert", dir.Path("more.png"), dir.Path("more" + ext)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir.Path("more" + ext)), ReadBytes(dir.Path("exact" + ext)));
  }
  ASSERT_EQ(RunTool({"convert", dir.Path("past.png"), dir.Path("past.pam")}).status, 0);
  std::string tupleType, why;
  const auto past = ReadNetpbm(*ReadBytes(dir.Path("past.pam")), &tupleType, &why);
  ASSERT_TRUE(past) << why;
  EXPECT_EQ(past->data, (std::vector<uint8_t>{10, 20, 30, 0, 0, 0, 10, 20, 30}));
}

}  // namespace
}  // namespace tooltest
