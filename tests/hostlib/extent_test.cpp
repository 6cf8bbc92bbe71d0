// ofsgiu_extent_*: the bytes a file's image needs, told from its first bytes
// fed in pieces, against files whose rows are placed by hand, and against
// what ofsgiu_read then reads.
#include <gtest/gtest.h>
#include <ofsgiu/ofsgiu.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  Put16(f, at, v >> 16);
  Put16(f, at + 2, v & 0xFFFF);
}

struct Shape {
  const char* name;
  uint32_t storage, bpc, dimension, x, y, z;
  bool shuffled = false;  // run-length rows laid last first, and an empty row
                          // whose start points past every other
};

// A file of the shape, a few bytes of nothing after its image, and the
// bytes its image takes.
struct Built {
  std::vector<uint8_t> bytes;
  uint64_t imageEnd = 0;
};

Built Build(const Shape& s) {
  Built b;
  b.bytes.assign(512, 0);
  Put16(b.bytes, 0, 474);
  b.bytes[2] = static_cast<uint8_t>(s.storage);
  b.bytes[3] = static_cast<uint8_t>(s.bpc);
  Put16(b.bytes, 4, s.dimension);
  Put16(b.bytes, 6, s.x);
  Put16(b.bytes, 8, s.y);
  Put16(b.bytes, 10, s.z);
  const uint64_t rows = uint64_t{s.y} * s.z;
  if (s.storage == 0) {
    for (uint64_t i = 0; i < rows * s.x * s.bpc; ++i) b.bytes.push_back(static_cast<uint8_t>(i));
  } else {
    // Each row: one literal packet of its x samples, then a packet of none.
    const size_t tables = b.bytes.size();
    b.bytes.resize(tables + 8 * rows, 0);
    for (uint64_t k = 0; k < rows; ++k) {
      const uint64_t i = s.shuffled ? rows - 1 - k : k;
      if (s.shuffled && i == 0) continue;  // written as empty below
      Put32(b.bytes, tables + 4 * i, static_cast<uint32_t>(b.bytes.size()));
      const size_t at = b.bytes.size();
      if (s.bpc == 2) b.bytes.push_back(0);
      b.bytes.push_back(static_cast<uint8_t>(0x80 | s.x));
      for (uint32_t p = 0; p < s.x * s.bpc; ++p) b.bytes.push_back(static_cast<uint8_t>(p + 1));
      for (uint32_t p = 0; p < s.bpc; ++p) b.bytes.push_back(0);
      Put32(b.bytes, tables + 4 * rows + 4 * i, static_cast<uint32_t>(b.bytes.size() - at));
    }
    if (s.shuffled) Put32(b.bytes, tables, static_cast<uint32_t>(b.bytes.size() + 4096));
  }
  b.imageEnd = b.bytes.size();
  b.bytes.insert(b.bytes.end(), 7, 0xEE);
  return b;
}

// Feeds `bytes` in pieces no longer than `piece` (0: the first `split`
// bytes, then the rest), stopping once the extent is known.
int Feed(const std::vector<uint8_t>& bytes, size_t piece, size_t split, uint64_t* needed) {
  ofsgiu_extent* extent = ofsgiu_extent_new();
  EXPECT_NE(extent, nullptr);
  int status = ofsgiu_extent_needed(extent, needed);
  for (size_t at = 0; at < bytes.size() && status != OFSGIU_OK;) {
    const size_t rest = bytes.size() - at;
    const size_t size = piece != 0 ? std::min(piece, rest) : at == 0 && split != 0 ? split : rest;
    EXPECT_EQ(ofsgiu_extent_feed(extent, bytes.data() + at, size), OFSGIU_OK);
    at += size;
    status = ofsgiu_extent_needed(extent, needed);
    // Before it knows, it asks for bytes past those it has.
    if (status != OFSGIU_OK) {
      EXPECT_GT(*needed, at);
    }
  }
  ofsgiu_extent_free(extent);
  return status;
}

int ReadPrefix(const std::vector<uint8_t>& bytes, uint64_t size) {
  ofsgiu_source source{};
  source.kind = OFSGIU_SOURCE_MEMORY;
  source.data = bytes.data();
  source.size = static_cast<size_t>(size);
  ofsgiu_image image{};
  ofsgiu_error error{};
  const int status = ofsgiu_read(&source, nullptr, &image, &error);
  if (status == OFSGIU_OK) ofsgiu_free_image(&image);
  return status;
}

const Shape kValid[] = {
    {"verbatim 8-bit gray", 0, 1, 2, 5, 3, 1},
    {"verbatim 16-bit RGBA", 0, 2, 3, 4, 3, 4},
    {"verbatim 8-bit gray + alpha", 0, 1, 3, 3, 2, 2},
    {"verbatim one-dimension header of 3 rows, 2 channels", 0, 1, 1, 4, 3, 2},
    {"run-length 8-bit RGB", 1, 1, 3, 6, 4, 3},
    {"run-length 16-bit gray", 1, 2, 2, 5, 3, 1},
    {"run-length 16-bit gray + alpha", 1, 2, 3, 3, 3, 2},
    {"run-length 8-bit RGBA, rows last first", 1, 1, 3, 4, 3, 4, true},
    {"run-length 16-bit RGB, rows last first", 1, 2, 3, 3, 2, 3, true},
    {"run-length one-dimension header of 4 rows", 1, 1, 1, 5, 4, 1},
    {"run-length one-dimension header of 3 rows, RGB", 1, 2, 1, 2, 3, 3, true},
    {"run-length 72 KiB of tables", 1, 1, 3, 2, 4608, 2},
    {"run-length 16-bit 80 KiB of tables, rows last first", 1, 2, 3, 1, 2560, 4, true},
};

TEST(Extent, TellsTheBytesAReadOfTheWholeFileNeeds) {
  for (const Shape& shape : kValid) {
    SCOPED_TRACE(shape.name);
    const Built built = Build(shape);
    uint64_t needed = 0;
    ASSERT_EQ(Feed(built.bytes, built.bytes.size(), 0, &needed), OFSGIU_OK);
    EXPECT_EQ(needed, built.imageEnd);
    EXPECT_EQ(ReadPrefix(built.bytes, needed), OFSGIU_OK);
    EXPECT_NE(ReadPrefix(built.bytes, needed - 1), OFSGIU_OK);
    // A byte at a time, and (small files) in two pieces at every split.
    ASSERT_EQ(Feed(built.bytes, 1, 0, &needed), OFSGIU_OK);
    EXPECT_EQ(needed, built.imageEnd);
    if (built.bytes.size() > 4096) continue;
    for (size_t split = 0; split <= built.bytes.size(); ++split) {
      ASSERT_EQ(Feed(built.bytes, 0, split, &needed), OFSGIU_OK) << "split at " << split;
      ASSERT_EQ(needed, built.imageEnd) << "split at " << split;
    }
  }
}

TEST(Extent, AsksForTheHeaderThenTheTables) {
  const Built built = Build({"run-length", 1, 1, 3, 4, 10, 3});
  ofsgiu_extent* extent = ofsgiu_extent_new();
  ASSERT_NE(extent, nullptr);
  uint64_t needed = 0;
  EXPECT_EQ(ofsgiu_extent_needed(extent, &needed), OFSGIU_ERR_TRUNCATED);
  EXPECT_EQ(needed, 512u);
  ASSERT_EQ(ofsgiu_extent_feed(extent, built.bytes.data(), 600), OFSGIU_OK);
  EXPECT_EQ(ofsgiu_extent_needed(extent, &needed), OFSGIU_ERR_TRUNCATED);
  EXPECT_EQ(needed, 512u + 8 * 30);
  ASSERT_EQ(ofsgiu_extent_feed(extent, built.bytes.data() + 600, 152), OFSGIU_OK);
  EXPECT_EQ(ofsgiu_extent_needed(extent, &needed), OFSGIU_OK);
  EXPECT_EQ(needed, built.imageEnd);
  EXPECT_EQ(ofsgiu_extent_feed(nullptr, built.bytes.data(), 1), OFSGIU_ERR_ARGUMENT);
  EXPECT_EQ(ofsgiu_extent_feed(extent, nullptr, 1), OFSGIU_ERR_ARGUMENT);
  EXPECT_EQ(ofsgiu_extent_needed(extent, nullptr), OFSGIU_ERR_ARGUMENT);
  ofsgiu_extent_free(extent);
  ofsgiu_extent_free(nullptr);
}

TEST(Extent, AHeaderNoReadTakesNeedsOnlyItself) {
  struct Damage {
    const char* name;
    size_t at;
    uint8_t value;
  };
  const Damage damages[] = {
      {"magic", 1, 0xDB},     {"storage 2", 2, 2},   {"depth 3", 3, 3},
      {"dimension 0", 5, 0},  {"dimension 4", 5, 4}, {"colormap 4", 107, 4},
      {"no channels", 11, 0}, {"no columns", 7, 0},  {"no rows", 9, 0},
  };
  for (const uint32_t storage : {0u, 1u}) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(damage.name) + (storage == 1 ? ", run-length" : ", verbatim"));
      Built built = Build({"", storage, 1, 3, 4, 3, 3});
      built.bytes[damage.at] = damage.value;
      uint64_t needed = 0;
      ASSERT_EQ(Feed(built.bytes, 1, 0, &needed), OFSGIU_OK);
      EXPECT_EQ(needed, 512u);
      EXPECT_NE(ReadPrefix(built.bytes, built.bytes.size()), OFSGIU_OK);
    }
  }
}

// Past 262144 channel rows the starts are not kept: the extent is the
// largest start plus the largest length, which holds every row.
TEST(Extent, LargeTablesGiveABoundThatHoldsEveryRow) {
  Built built = Build({"", 1, 1, 3, 2, 65535, 5});
  // The last row's bytes cut to its end packet: the longest row no longer
  // starts last.
  const uint64_t rows = 65535ull * 5;
  const size_t lengthAt = 512 + 4 * rows + 4 * (rows - 1);
  Put32(built.bytes, lengthAt, 1);
  uint64_t needed = 0;
  ASSERT_EQ(Feed(built.bytes, 65536, 0, &needed), OFSGIU_OK);
  EXPECT_EQ(needed, built.imageEnd);
  EXPECT_EQ(ReadPrefix(built.bytes, built.imageEnd - 3), OFSGIU_OK);
  EXPECT_NE(ReadPrefix(built.bytes, built.imageEnd - 4), OFSGIU_OK);
}

}  // namespace
