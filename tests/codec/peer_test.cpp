// Files written by the codec core alone, at 8 and 16 bits, run-length with
// the end packet on every row, read by other SGI programs run as black boxes:
// netpbm's sgitopnm, GraphicsMagick and Pillow, each of which refuses 16-bit
// run-length rows without that packet. A peer that is not installed is left
// out; with none, the test skips.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sgi_core.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

#if !defined(_WIN32)

struct Image {
  uint32_t width, height, channels, bpc;
  Words samples;  // plane by plane, each bottom row first
  uint16_t At(uint32_t c, uint32_t y, uint32_t x) const {
    return samples[(static_cast<size_t>(c) * height + y) * width + x];
  }
};

// Rows of every kind of packet: literals longer than 127, runs of 127, 128
// and 130, pairs, and neighbours that share a high or a low byte.
Image MakeImage(uint32_t bpc) {
  Image im{300, 4, 3, bpc, {}};
  std::mt19937 rng(99 + bpc);
  const uint32_t top = bpc == 2 ? 0xFFFF : 0xFF;
  for (uint32_t c = 0; c < im.channels; ++c) {
    for (uint32_t y = 0; y < im.height; ++y) {
      uint32_t x = 0;
      while (x < im.width) {
        const uint32_t kind = rng() % 4;
        const uint32_t length = kind == 0 ? 127 + rng() % 4 : (kind == 1 ? 140 : 1 + rng() % 3);
        const uint16_t v = static_cast<uint16_t>(rng() & top);
        for (uint32_t k = 0; k < length && x < im.width; ++k, ++x) {
          uint16_t s = v;
          if (kind == 1) s = static_cast<uint16_t>((v + 0x0101 * k) & top);  // a literal
          if (kind == 2 && bpc == 2) s = static_cast<uint16_t>((v & 0xFF00) | (k & 1));
          im.samples.push_back(s);
        }
      }
    }
  }
  return im;
}

// The file, by the core: header, tables, rows one after another.
Bytes CoreFile(const Image& im) {
  const sgi::ImageFacts facts{
      im.width,         im.height, im.channels, im.bpc,
      sgi::kStorageRle, "peer",    0,           im.bpc == 2 ? 65535u : 255u};
  EXPECT_EQ(sgi::CheckImageFacts(facts), sgi::HeaderStatus::kOk);
  Bytes file(sgi::RleDataOffset(im.height, im.channels));
  sgi::WriteHeader(facts, file.data());
  Bytes packets(sgi::RleRowCapacity(im.width, im.bpc, true));
  for (uint32_t c = 0; c < im.channels; ++c) {
    for (uint32_t y = 0; y < im.height; ++y) {
      const uint16_t* row = &im.samples[(static_cast<size_t>(c) * im.height + y) * im.width];
      uint32_t n = 0;
      if (im.bpc == 2) {
        n = sgi::EncodeRleRow16(row, im.width, packets.data(), true);
      } else {
        Bytes narrow(row, row + im.width);
        n = sgi::EncodeRleRow8(narrow.data(), im.width, packets.data(), true);
      }
      const uint32_t i = sgi::ChannelRowIndex(c, y, im.height);
      sgi::SetRleTableEntry(file.data() + sgi::RleStartTableOffset(), i,
                            static_cast<uint32_t>(file.size()));
      sgi::SetRleTableEntry(file.data() + sgi::RleLengthTableOffset(im.height, im.channels), i, n);
      file.insert(file.end(), packets.begin(), packets.begin() + n);
    }
  }
  return file;
}

bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A command's standard output; its errors are dropped.
bool Output(const std::string& command, Bytes* out) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  out->clear();
  uint8_t buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out->insert(out->end(), buffer, buffer + got);
  return pclose(pipe) == 0;
}

// The samples of a binary PPM, top row first, whatever its maxval.
::testing::AssertionResult ParsePpm(const Bytes& data, uint32_t* maxval, Words* samples,
                                    uint32_t* width, uint32_t* height) {
  std::string tokens[4];
  size_t p = 0;
  for (auto& token : tokens) {
    // Whitespace and comments (sgitopnm puts the image name in one).
    while (p < data.size() && (std::isspace(data[p]) || data[p] == '#')) {
      if (data[p] == '#') {
        while (p < data.size() && data[p] != '\n') ++p;
      } else {
        ++p;
      }
    }
    while (p < data.size() && !std::isspace(data[p])) token += static_cast<char>(data[p++]);
  }
  if (tokens[0] != "P6") return ::testing::AssertionFailure() << "not a PPM: " << tokens[0];
  for (int k = 1; k < 4; ++k) {
    if (tokens[k].empty() || tokens[k].find_first_not_of("0123456789") != std::string::npos) {
      return ::testing::AssertionFailure() << "bad PPM header field: " << tokens[k];
    }
  }
  ++p;  // the one whitespace byte before the samples
  *width = static_cast<uint32_t>(std::stoul(tokens[1]));
  *height = static_cast<uint32_t>(std::stoul(tokens[2]));
  *maxval = static_cast<uint32_t>(std::stoul(tokens[3]));
  const size_t bytes = *maxval > 255 ? 2 : 1;
  const size_t count = size_t{3} * *width * *height;
  if (data.size() - p != count * bytes) return ::testing::AssertionFailure() << "short PPM";
  samples->resize(count);
  for (size_t i = 0; i < count; ++i) {
    (*samples)[i] = bytes == 2 ? static_cast<uint16_t>(data[p + 2 * i] << 8 | data[p + 2 * i + 1])
                               : data[p + i];
  }
  return ::testing::AssertionSuccess();
}

// The image as interleaved RGB, top row first, through `sample`.
template <typename F>
Words TopDown(const Image& im, F sample) {
  Words out;
  for (uint32_t y = im.height; y-- > 0;)
    for (uint32_t x = 0; x < im.width; ++x)
      for (uint32_t c = 0; c < 3; ++c) out.push_back(sample(im.At(c, y, x)));
  return out;
}

TEST(PeersRead, CoreRunLengthFilesWithTheEndPacket) {
  char folder[] = "/tmp/sgi-core-peer-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Removed on every path, a failed assertion's too.
  struct Remove {
    const char* folder;
    ~Remove() { std::filesystem::remove_all(folder); }
  } remove{folder};
  int peers = 0;
  for (const uint32_t bpc : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "bpc " << bpc);
    const Image im = MakeImage(bpc);
    const std::string path = std::string(folder) + "/rgb" + std::to_string(bpc) + ".sgi";
    {
      const Bytes file = CoreFile(im);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()),
                 static_cast<std::streamsize>(file.size()));
    }
    const Words exact = TopDown(im, [](uint16_t v) { return v; });
    // PPM from the two that write it, at the file's own depth.
    const struct {
      const char* program;
      std::string command;
    } ppm[] = {{"sgitopnm", "sgitopnm '" + path + "'"},
               {"gm", "gm convert '" + path + "' -depth " + std::to_string(8 * bpc) + " ppm:-"}};
    for (const auto& peer : ppm) {
      if (!Have(peer.program)) continue;
      SCOPED_TRACE(peer.program);
      ++peers;
      Bytes out;
      ASSERT_TRUE(Output(peer.command, &out));
      uint32_t maxval = 0, width = 0, height = 0;
      Words samples;
      ASSERT_TRUE(ParsePpm(out, &maxval, &samples, &width, &height));
      EXPECT_EQ(width, im.width);
      EXPECT_EQ(height, im.height);
      EXPECT_EQ(maxval, bpc == 2 ? 65535u : 255u);
      EXPECT_TRUE(samples == exact) << "samples differ";
    }
    // Pillow gives 16-bit RGB as its high bytes.
    if (Have("/usr/bin/python3") &&
        std::system("/usr/bin/python3 -c 'import PIL.SgiImagePlugin' >/dev/null 2>&1") == 0) {
      SCOPED_TRACE("Pillow");
      ++peers;
      Bytes out;
      ASSERT_TRUE(
          Output("/usr/bin/python3 -c 'import sys; from PIL import Image; "
                 "im = Image.open(sys.argv[1]); sys.stdout.buffer.write(im.tobytes())' '" +
                     path + "'",
                 &out));
      const Words high =
          TopDown(im, [bpc](uint16_t v) { return static_cast<uint16_t>(bpc == 2 ? v >> 8 : v); });
      EXPECT_TRUE(Words(out.begin(), out.end()) == high) << "samples differ";
    }
  }
  if (peers == 0) GTEST_SKIP() << "none of sgitopnm, gm and Pillow is installed";
}

#endif

}  // namespace
