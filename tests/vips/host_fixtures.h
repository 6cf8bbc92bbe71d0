// What the host plug-in tests (libvips, Qt) share: images as libofsgiu reads
// them, the files they are compared on (the corpus and small made ones), and
// ImageMagick run as a black box.
#ifndef OFSGIU_TESTS_HOST_FIXTURES_H
#define OFSGIU_TESTS_HOST_FIXTURES_H

#include <ofsgiu/ofsgiu.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corpus.h"

namespace hostfixtures {

namespace fs = std::filesystem;

// Samples as the library gives them: 8-bit bytes, or 16-bit values in the
// machine's order, the samples of a pixel side by side, rows from the top.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t bits = 8;
  std::vector<uint8_t> bytes;
  bool operator==(const Image&) const = default;
};

inline std::optional<Image> LibraryRead(const std::string& path, std::string* error = nullptr) {
  const ofsgiu_source source = ofsgiu_source_file(path.c_str());
  ofsgiu_image image{};
  ofsgiu_error e{};
  if (ofsgiu_read(&source, nullptr, &image, &e) != OFSGIU_OK) {
    if (error) *error = e.message;
    return std::nullopt;
  }
  Image out{image.width, image.height, image.channels, image.bits_per_sample, {}};
  const size_t size =
      size_t{image.width} * image.height * image.channels * (image.bits_per_sample / 8);
  const auto* p = static_cast<const uint8_t*>(image.pixels);
  out.bytes.assign(p, p + size);
  ofsgiu_free_image(&image);
  return out;
}

// A pattern with runs (for run-length packets of both kinds) and noise.
inline Image Pattern(uint32_t width, uint32_t height, uint32_t channels, uint32_t bits) {
  Image image{width, height, channels, bits, {}};
  const size_t samples = size_t{width} * height * channels;
  image.bytes.resize(samples * (bits / 8));
  uint32_t noise = 12345;
  for (size_t i = 0; i < samples; ++i) {
    const size_t x = i / channels % width;
    const size_t c = i % channels;
    noise = noise * 1103515245u + 12345u;
    const uint32_t v =
        x < width / 2 ? static_cast<uint32_t>(c * 40 + (i / channels / width) * 9) : (noise >> 8);
    if (bits == 16) {
      const uint16_t s = static_cast<uint16_t>(v * 257u + c);
      std::memcpy(&image.bytes[i * 2], &s, 2);
    } else {
      image.bytes[i] = static_cast<uint8_t>(v);
    }
  }
  return image;
}

inline bool LibraryWrite(const Image& image, const std::string& path, bool rle) {
  ofsgiu_image shape{};
  shape.width = image.width;
  shape.height = image.height;
  shape.channels = image.channels;
  shape.bits_per_sample = image.bits;
  shape.pixels = const_cast<uint8_t*>(image.bytes.data());
  ofsgiu_options options{};
  options.storage = rle ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  const ofsgiu_target target = ofsgiu_target_file(path.c_str());
  return ofsgiu_write(&target, &shape, &options, nullptr) == OFSGIU_OK;
}

// A PAM of the image (big-endian 16-bit samples), for ImageMagick to read.
inline void WritePam(const Image& image, const std::string& path) {
  static const char* const kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  std::ofstream out(path, std::ios::binary);
  out << "P7\nWIDTH " << image.width << "\nHEIGHT " << image.height << "\nDEPTH " << image.channels
      << "\nMAXVAL " << (image.bits == 16 ? 65535 : 255) << "\nTUPLTYPE "
      << kTypes[image.channels - 1] << "\nENDHDR\n";
  if (image.bits == 8) {
    out.write(reinterpret_cast<const char*>(image.bytes.data()),
              static_cast<std::streamsize>(image.bytes.size()));
    return;
  }
  for (size_t i = 0; i + 1 < image.bytes.size(); i += 2) {
    uint16_t s;
    std::memcpy(&s, &image.bytes[i], 2);
    const char be[2] = {static_cast<char>(s >> 8), static_cast<char>(s & 0xff)};
    out.write(be, 2);
  }
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline int Run(const std::string& command) { return std::system(command.c_str()); }

// The file's samples as ImageMagick (Q16) reads them, at the file's depth,
// for 1, 3 or 4 channels; nullopt when it fails.
inline std::optional<std::vector<uint8_t>> MagickSamples(const std::string& path, uint32_t channels,
                                                         uint32_t bits,
                                                         const std::string& scratch) {
  const char* map = channels == 1 ? "gray" : channels == 3 ? "rgb" : "rgba";
  const std::string raw = scratch + ".raw";
  const std::string command = "convert " + Quote(path) + " -depth " + std::to_string(bits) +
                              " -endian LSB " + map + ":" + Quote(raw) + " 2>/dev/null";
  if (Run(command) != 0) return std::nullopt;
  auto bytes = testsupport::ReadFile(raw);
  fs::remove(raw);
  return bytes;
}

// A made file: its shape, storage and who wrote it.
struct Made {
  std::string name;
  uint32_t width, height, channels, bits;
  bool rle;
  bool magick;  // written by ImageMagick from a PAM, else by libofsgiu
};

// 1 to 4 channels, both depths and storages, odd widths; some by ImageMagick.
inline std::vector<Made> MadeFiles() {
  std::vector<Made> made;
  for (uint32_t channels = 1; channels <= 4; ++channels)
    for (uint32_t bits : {8u, 16u})
      for (bool rle : {false, true}) {
        const std::string name = "lib-c" + std::to_string(channels) + "-b" + std::to_string(bits) +
                                 (rle ? "-rle" : "-raw") + ".sgi";
        made.push_back({name, 37, 5, channels, bits, rle, false});
      }
  made.push_back({"lib-wide.rgb", 301, 2, 3, 8, true, false});
  made.push_back({"lib-column.bw", 1, 9, 1, 16, true, false});
  for (uint32_t channels : {1u, 3u, 4u})
    for (bool rle : {false, true})
      made.push_back(
          {"magick-c" + std::to_string(channels) + "-b16" + (rle ? "-rle" : "-raw") + ".sgi", 23, 7,
           channels, 16, rle, true});
  return made;
}

// Writes the made files into `dir`; false (with a reason) when one fails.
inline bool MakeFiles(const std::string& dir, std::string* reason) {
  fs::create_directories(dir);
  for (const Made& m : MadeFiles()) {
    const Image image = Pattern(m.width, m.height, m.channels, m.bits);
    const std::string path = dir + "/" + m.name;
    if (!m.magick) {
      if (!LibraryWrite(image, path, m.rle)) {
        *reason = "libofsgiu could not write " + path;
        return false;
      }
      continue;
    }
    const std::string pam = path + ".pam";
    WritePam(image, pam);
    const std::string command = "convert " + Quote(pam) + " -depth 16 -compress " +
                                (m.rle ? "RLE" : "None") + " " + Quote("sgi:" + path) +
                                " 2>/dev/null";
    const int status = Run(command);
    fs::remove(pam);
    if (status != 0) {
      *reason = "ImageMagick could not write " + path;
      return false;
    }
  }
  return true;
}

// Every file the hosts are compared on: the corpus's valid files and the
// made ones.
inline std::vector<std::string> ValidFiles(const std::string& corpus, const std::string& made) {
  std::vector<std::string> files;
  for (const auto& row : testsupport::ReadManifest(corpus))
    if (row.file.rfind("valid/", 0) == 0) files.push_back(corpus + "/" + row.file);
  for (const Made& m : MadeFiles()) files.push_back(made + "/" + m.name);
  return files;
}

inline std::vector<std::string> HostileFiles(const std::string& corpus) {
  std::vector<std::string> files;
  for (const auto& row : testsupport::ReadManifest(corpus))
    if (row.file.rfind("hostile/", 0) == 0) files.push_back(corpus + "/" + row.file);
  return files;
}

}  // namespace hostfixtures

#endif
