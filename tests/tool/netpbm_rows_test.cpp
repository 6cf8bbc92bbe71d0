// In-process tests of the tool's parts that a conversion's subprocess tests
// see only from outside: the netpbm rows that the SGI save reads, and the
// output kind taken from a file name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "convert.h"
#include "netpbm.h"
#include "temp_dir.h"

namespace sgitool {
namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint8_t Sample(uint32_t x, uint32_t y, uint32_t c) {
  return static_cast<uint8_t>(x * 7 + y * 13 + c * 101 + (x * y >> 3));
}

struct Shape {
  const char* label;
  char magic;  // '5', '6' or '7'
  uint32_t width, height, depth;
};

// Spans several of the reader's blocks of about a megabyte, the last one
// part full, for every layout the reader hands out.
const Shape kShapes[] = {
    {"pgm", '5', 3000, 900, 1},       {"ppm", '6', 1500, 700, 3},
    {"pam gray", '7', 2000, 1200, 1}, {"pam gray+alpha", '7', 1000, 1100, 2},
    {"pam rgb", '7', 1000, 800, 3},   {"pam rgba", '7', 1024, 600, 4},
    {"one row", '7', 5, 1, 4},        {"rows wider than a block", '7', 300000, 3, 4},
};

std::string Header(const Shape& s) {
  if (s.magic != '7') {
    return std::string("P") + s.magic + "\n# a comment\n" + std::to_string(s.width) + " " +
           std::to_string(s.height) + "\n255\n";
  }
  return "P7\nWIDTH " + std::to_string(s.width) + "\nHEIGHT " + std::to_string(s.height) +
         "\nDEPTH " + std::to_string(s.depth) + "\nMAXVAL 255\nENDHDR\n";
}

std::string Raster(const Shape& s) {
  std::string raster(static_cast<size_t>(s.width) * s.height * s.depth, '\0');
  size_t i = 0;
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      for (uint32_t c = 0; c < s.depth; ++c) raster[i++] = static_cast<char>(Sample(x, y, c));
    }
  }
  return raster;
}

// Row y as the save must get it: gray+alpha as RGBA.
std::vector<uint8_t> Expected(const Shape& s, uint32_t y) {
  const uint32_t channels = s.depth == 2 ? 4 : s.depth;
  std::vector<uint8_t> row(static_cast<size_t>(s.width) * channels);
  for (uint32_t x = 0; x < s.width; ++x) {
    for (uint32_t c = 0; c < channels; ++c) {
      const uint32_t from = s.depth == 2 ? (c < 3 ? 0 : 1) : c;
      row[static_cast<size_t>(x) * channels + c] = Sample(x, y, from);
    }
  }
  return row;
}

// The orders the save asks in (every row once per channel, bottom row first
// for verbatim files and top row first for run-length ones), and a shuffle.
std::vector<uint32_t> Orders(uint32_t height, uint32_t channels, int which) {
  std::vector<uint32_t> rows;
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t r = 0; r < height; ++r) rows.push_back(which == 0 ? height - 1 - r : r);
  }
  if (which == 2) std::shuffle(rows.begin(), rows.end(), std::mt19937(7));
  return rows;
}

// Opens `path` and hands it to `reader`, which maps what it needs; the
// stream is closed before any row is read.
NetpbmRowReader::Opened OpenPath(NetpbmRowReader* reader, const std::string& path,
                                 std::string* error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return NetpbmRowReader::Opened::kFailed;
  const NetpbmRowReader::Opened result = reader->Open(file, error);
  fclose(file);
  return result;
}

TEST(NetpbmRowReader, EveryRowInEveryOrder) {
  TempDir dir;
  for (const Shape& s : kShapes) {
    const std::string path = dir.Path("in.pam");
    WriteFile(path, Header(s) + Raster(s));
    for (int order = 0; order < 3; ++order) {
      NetpbmRowReader reader;
      std::string error;
      ASSERT_EQ(OpenPath(&reader, path, &error), NetpbmRowReader::Opened::kReady)
          << s.label << error;
      ASSERT_EQ(reader.width(), s.width);
      ASSERT_EQ(reader.height(), s.height);
      ASSERT_EQ(reader.channels(), s.depth == 2 ? 4u : s.depth) << s.label;
      std::vector<uint8_t> scratch(static_cast<size_t>(s.width) * reader.channels());
      for (uint32_t y : Orders(s.height, reader.channels(), order)) {
        const uint8_t* row = reader.Row(y, scratch.data(), &error);
        ASSERT_NE(row, nullptr) << s.label << " row " << y << ": " << error;
        ASSERT_EQ(std::vector<uint8_t>(row, row + scratch.size()), Expected(s, y))
            << s.label << ", order " << order << ", row " << y;
      }
    }
  }
}

// Files the reader must leave to the whole-image reader, and files it must
// refuse with the words a conversion reports.
TEST(NetpbmRowReader, UnsuitableAndRefusedFiles) {
  TempDir dir;
  const struct {
    const char* label;
    std::string bytes;
    NetpbmRowReader::Opened result;
    std::string error;
  } cases[] = {
      {"maxval 65535", "P5\n2 1\n65535\nabcd", NetpbmRowReader::Opened::kUnsuitable, ""},
      {"maxval 15", "P5\n2 1\n15\nab", NetpbmRowReader::Opened::kUnsuitable, ""},
      {"one byte short", "P6\n2 2\n255\n" + std::string(11, 'x'), NetpbmRowReader::Opened::kFailed,
       "file is truncated"},
      {"no raster", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nENDHDR\n",
       NetpbmRowReader::Opened::kFailed, "file is truncated"},
      {"bad header", "P6\n2 x\n255\n", NetpbmRowReader::Opened::kFailed, "bad PPM header"},
      {"depth 5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\nabcde",
       NetpbmRowReader::Opened::kFailed, "PAM depth 5 is not supported (1 to 4)"},
      {"no pixels", "P5\n0 3\n255\n", NetpbmRowReader::Opened::kFailed, "image has no pixels"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Path("in.pnm");
    WriteFile(path, c.bytes);
    NetpbmRowReader reader;
    std::string error;
    EXPECT_EQ(OpenPath(&reader, path, &error), c.result) << c.label;
    if (c.result == NetpbmRowReader::Opened::kFailed) {
      EXPECT_EQ(error, c.error) << c.label;
    }
  }
}

// A pipe cannot be read at chosen places.
TEST(NetpbmRowReader, PipeIsUnsuitable) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = "P5\n2 1\n255\nab";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    const bool ok =
        fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    _exit(ok ? 0 : 1);
  }
  NetpbmRowReader reader;
  std::string error;
  EXPECT_EQ(OpenPath(&reader, fifo, &error), NetpbmRowReader::Opened::kUnsuitable);
  int status = 0;
  waitpid(child, &status, 0);
}

TEST(OutputKind, FromTheLastComponentsExtension) {
  const struct {
    const char* path;
    const char* extension;
    OutputKind kind;
  } cases[] = {
    {"out.png", "png", OutputKind::kPng},
    {"dir/OUT.PaM", "PaM", OutputKind::kPam},
    {"a.b/c.ppm", "ppm", OutputKind::kPpm},
    {"x.tar.pgm", "pgm", OutputKind::kPgm},
    {"/tmp/out.rgba", "rgba", OutputKind::kSgi},
    {"out.bw", "bw", OutputKind::kSgi},
    {"out.int", "int", OutputKind::kSgi},
    {"out.jpeg", "jpeg", OutputKind::kUnknown},
    {"dir.png/out", "", OutputKind::kUnknown},
    {"out", "", OutputKind::kUnknown},
    {"out.", "", OutputKind::kUnknown},
#if defined(_WIN32)
    {"C:\\a.png\\out", "", OutputKind::kUnknown},
    {"C:\\a.b\\out.sgi", "sgi", OutputKind::kSgi},
#else
    // A backslash is part of a POSIX file name.
    {"a\\b.png", "png", OutputKind::kPng},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(OutputKindOf(c.path), c.kind) << c.path;
  }
}

}  // namespace
}  // namespace sgitool
