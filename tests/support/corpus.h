// Helpers shared by the tests: CRC-32, file reading and the corpus manifest.
#ifndef SGI_TEST_SUPPORT_CORPUS_H
#define SGI_TEST_SUPPORT_CORPUS_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320).
inline uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct ManifestRow {
  std::string file;
  int probe = 0;
  int format = 0, width = 0, height = 0, probeBpp = 0;  // 0 where the probe failed
  int requestBpp = 0;
  int load = 0;
  int rows = 0;
  uint32_t crc32 = 0;
};

inline int FieldOrZero(const std::string& s) { return s == "-" ? 0 : std::stoi(s); }

// Rows of MANIFEST.tsv in the corpus folder; empty when there is no corpus.
inline std::vector<ManifestRow> ReadManifest(const std::string& corpusDir) {
  std::vector<ManifestRow> rows;
  std::ifstream in(corpusDir + "/MANIFEST.tsv");
  std::string line;
  if (!std::getline(in, line)) return rows;  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() < 10) continue;
    ManifestRow r;
    r.file = f[0];
    r.probe = std::stoi(f[1]);
    r.format = FieldOrZero(f[2]);
    r.width = FieldOrZero(f[3]);
    r.height = FieldOrZero(f[4]);
    r.probeBpp = FieldOrZero(f[5]);
    r.requestBpp = std::stoi(f[6]);
    r.load = std::stoi(f[7]);
    r.rows = std::stoi(f[8]);
    r.crc32 = static_cast<uint32_t>(std::stoul(f[9], nullptr, 16));
    rows.push_back(r);
  }
  return rows;
}

}  // namespace testsupport

#endif
