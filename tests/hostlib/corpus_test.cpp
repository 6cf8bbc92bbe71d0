// Every corpus file, valid and hostile, read through the C API from its name
// and from its bytes in memory: the pixels or the failure that the manifest
// gives, and, where the tool is built, exactly what `sgitool convert IN
// OUT.pam` gives (the same raster, the same message).

#include "corpus.h"

#include <gtest/gtest.h>
#include <ofsgiu/ofsgiu.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostlib_support.h"

namespace {

using namespace hostlibtest;

std::string CorpusDir() { return SGI_CORPUS_DIR; }

bool TooLarge(const testsupport::ManifestRow& row) {
  const uint64_t samples = uint64_t(row.width) * uint64_t(row.height) * (row.requestBpp / 8);
  return row.probe == 1 && samples > (uint64_t{1} << 32);
}

// What the manifest's results (the module's) say the library gives.
int ExpectedCode(const testsupport::ManifestRow& row) {
  if (row.probe == 0) return OFSGIU_ERR_NOT_SGI;  // too short for a header
  if (row.probe == -9) return OFSGIU_ERR_NOT_SGI;
  if (row.probe != 1) return OFSGIU_ERR_TRUNCATED;
  // Images of more than 4 GiB of samples are refused from the header,
  // before any row is read.
  if (TooLarge(row)) return OFSGIU_ERR_TOO_LARGE;
  if (row.load == 1) return OFSGIU_OK;
  if (row.load == -9) return OFSGIU_ERR_NOT_SGI;
  return OFSGIU_ERR_TRUNCATED;
}

std::string Reason(const ofsgiu_error& error) { return error.message + error.reason_offset; }

#if defined(SGITOOL_PATH)
struct ToolResult {
  int status = -1;
  std::string err;
  std::vector<uint8_t> raster;
  uint32_t width = 0, height = 0, depth = 0;
};

// `sgitool convert IN OUT.pam`, its exit status, stderr and PAM raster; of
// a 16-bit PAM its samples' high bytes, as the 8-bit read here gives them.
ToolResult RunTool(const std::string& in, const ScratchDir& scratch) {
  const std::string out = scratch.Path("out.pam");
  const std::string err = scratch.Path("err.txt");
  const std::string command =
      std::string("'") + SGITOOL_PATH + "' convert '" + in + "' '" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  ToolResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  const auto text = ReadBytes(err);
  if (text) result.err.assign(text->begin(), text->end());
  if (result.status != 0) return result;
  const auto pam = ReadBytes(out);
  if (!pam) return result;
  const std::string header(pam->begin(), pam->end());
  const size_t end = header.find("ENDHDR\n");
  if (end == std::string::npos) return result;
  std::sscanf(header.c_str() + header.find("WIDTH"), "WIDTH %u", &result.width);
  std::sscanf(header.c_str() + header.find("HEIGHT"), "HEIGHT %u", &result.height);
  std::sscanf(header.c_str() + header.find("DEPTH"), "DEPTH %u", &result.depth);
  unsigned maxval = 0;
  std::sscanf(header.c_str() + header.find("MAXVAL"), "MAXVAL %u", &maxval);
  for (size_t i = end + 7; i < pam->size(); i += maxval == 65535 ? 2 : 1) {
    result.raster.push_back((*pam)[i]);
  }
  return result;
}
#endif

TEST(HostlibCorpus, EveryFileFromItsNameAndFromMemory) {
  const auto rows = testsupport::ReadManifest(CorpusDir());
  if (rows.empty()) GTEST_SKIP() << "no corpus in " << CorpusDir();
  ScratchDir scratch;
  for (const testsupport::ManifestRow& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = CorpusDir() + "/" + row.file;
    const auto bytes = ReadBytes(path);
    ASSERT_TRUE(bytes.has_value());
    const int expected = ExpectedCode(row);

    Owned fromFile, fromMemory;
    ofsgiu_error fileError{}, memoryError{};
    const int fileCode =
        ofsgiu_read_file(path.c_str(), OFSGIU_CHANNELS_FILE, &fromFile.image, &fileError);
    const int memoryCode = ofsgiu_read_memory(bytes->data(), bytes->size(), OFSGIU_CHANNELS_FILE,
                                              &fromMemory.image, &memoryError);
    EXPECT_EQ(fileCode, expected) << fileError.message;
    EXPECT_EQ(memoryCode, expected) << memoryError.message;
    if (expected == OFSGIU_OK) {
      EXPECT_EQ(fromFile.image.width, static_cast<uint32_t>(row.width));
      EXPECT_EQ(fromFile.image.height, static_cast<uint32_t>(row.height));
      EXPECT_EQ(fromFile.image.channels, static_cast<uint32_t>(row.requestBpp / 8));
      const std::vector<uint8_t> pixels = fromFile.Bytes();
      // The module delivers rows top first, so the image is the rows in
      // the order the manifest's CRC takes them.
      EXPECT_EQ(testsupport::Crc32(0, pixels.data(), pixels.size()), row.crc32);
      EXPECT_EQ(fromMemory.Bytes(), pixels);
    } else {
      EXPECT_EQ(fromFile.image.pixels, nullptr);
      EXPECT_EQ(fromMemory.image.pixels, nullptr);
      EXPECT_EQ(fileError.code, expected);
      // One reason, whichever way the bytes came; the name or "memory" first.
      EXPECT_EQ(Reason(fileError), Reason(memoryError));
      EXPECT_EQ(std::string(fileError.message, fileError.reason_offset), Quote(path) + ": ");
      EXPECT_EQ(std::string(memoryError.message, memoryError.reason_offset), "memory: ");
    }

#if defined(SGITOOL_PATH)
    const ToolResult tool = RunTool(path, scratch);
    EXPECT_EQ(tool.status, expected == OFSGIU_OK ? 0 : 1) << tool.err;
    if (expected == OFSGIU_OK) {
      EXPECT_EQ(tool.width, fromFile.image.width);
      EXPECT_EQ(tool.height, fromFile.image.height);
      EXPECT_EQ(tool.depth, fromFile.image.channels);
      EXPECT_EQ(tool.raster, fromFile.Bytes());
    } else if (!TooLarge(row)) {
      // The tool's message is the library's; of a file that is not SGI it
      // adds the other formats it takes. (sgitool reads through the module,
      // which finds an image too large only once it reads.)
      const std::string said = std::string("sgitool: ") + fileError.message;
      EXPECT_EQ(tool.err.substr(0, said.size()), said);
      EXPECT_TRUE(tool.err.size() > said.size() &&
                  (tool.err[said.size()] == '\n' || tool.err[said.size()] == ' '))
          << tool.err;
    }
#endif
  }
}

std::string Fields(const ofsgiu_info& i) {
  return std::to_string(i.width) + " " + std::to_string(i.height) + " " +
         std::to_string(i.channels) + " " + std::to_string(i.bits_per_sample) + " " +
         std::to_string(i.rle) + " " + i.image_name + " " + std::to_string(i.pix_min) + " " +
         std::to_string(i.pix_max) + " " + std::to_string(i.file_size) + " " +
         std::to_string(i.format) + " " + std::to_string(i.bits_per_pixel) + " " +
         std::to_string(i.image_size) + " " + i.compression;
}

// The header's facts from a name and from memory agree with each other, the
// manifest and the header bytes themselves.
TEST(HostlibCorpus, InfoOfEveryFile) {
  const auto rows = testsupport::ReadManifest(CorpusDir());
  if (rows.empty()) GTEST_SKIP() << "no corpus in " << CorpusDir();
  for (const testsupport::ManifestRow& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = CorpusDir() + "/" + row.file;
    const auto bytes = ReadBytes(path);
    ASSERT_TRUE(bytes.has_value());
    ofsgiu_info fromFile{}, fromMemory{};
    ofsgiu_error error{};
    const int code = ofsgiu_info_file(path.c_str(), &fromFile, &error);
    EXPECT_EQ(ofsgiu_info_memory(bytes->data(), bytes->size(), &fromMemory, nullptr), code);
    if (row.probe != 1) {
      EXPECT_NE(code, OFSGIU_OK);
      continue;
    }
    const uint8_t* h = bytes->data();
    if (((h[10] << 8) | h[11]) == 0) {
      EXPECT_EQ(code, OFSGIU_ERR_UNSUPPORTED);
      continue;
    }
    ASSERT_EQ(code, OFSGIU_OK) << error.message;
    EXPECT_EQ(fromFile.width, static_cast<uint32_t>(row.width));
    EXPECT_EQ(fromFile.height, static_cast<uint32_t>(row.height));
    EXPECT_EQ(fromFile.format, row.format);
    EXPECT_EQ(fromFile.bits_per_pixel, static_cast<uint32_t>(row.probeBpp));
    EXPECT_EQ(fromFile.channels, static_cast<uint32_t>((h[10] << 8) | h[11]));
    EXPECT_EQ(fromFile.bits_per_sample, 8u * h[3]);
    EXPECT_EQ(fromFile.rle, h[2] == 1 ? 1 : 0);
    EXPECT_EQ(fromFile.rle, row.format == 143 ? 1 : 0);
    EXPECT_EQ(fromFile.pix_max, (uint32_t{h[16]} << 24) | (h[17] << 16) | (h[18] << 8) | h[19]);
    EXPECT_EQ(std::string(fromFile.image_name),
              std::string(reinterpret_cast<const char*>(h + 24),
                          strnlen(reinterpret_cast<const char*>(h + 24), 80)));
    EXPECT_EQ(fromFile.file_size, bytes->size());
    EXPECT_STREQ(fromFile.compression, row.format == 143 ? "Run Length" : "None");
    EXPECT_EQ(Fields(fromFile), Fields(fromMemory));
  }
}

// Every file again through a descriptor the test opened, its offset moved
// off the start: the same pixels and header as from the name, the same
// reason where it fails, the file named by the name given for messages or
// else by its descriptor, and the descriptor open where it was afterwards.
TEST(HostlibCorpus, EveryFileFromAnOpenDescriptor) {
  const auto rows = testsupport::ReadManifest(CorpusDir());
  if (rows.empty()) GTEST_SKIP() << "no corpus in " << CorpusDir();
  for (const testsupport::ManifestRow& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = CorpusDir() + "/" + row.file;
    const auto bytes = ReadBytes(path);
    ASSERT_TRUE(bytes.has_value());
    const Descriptor fd(OpenDescriptor(path, kOpenReadOnly));
    ASSERT_GE(fd.get(), 0);
    const int64_t offset = static_cast<int64_t>(bytes->size() / 2 + 1);
    ASSERT_EQ(SeekDescriptor(fd.get(), offset), offset);
    const std::vector<uint8_t> start(bytes->begin(),
                                     bytes->begin() + std::min<size_t>(bytes->size(), 16));

    Owned fromFile, fromDescriptor;
    ofsgiu_error fileError{}, fdError{};
    const int fileCode =
        ofsgiu_read_file(path.c_str(), OFSGIU_CHANNELS_FILE, &fromFile.image, &fileError);
    const int fdCode =
        ofsgiu_read_fd(fd.get(), nullptr, OFSGIU_CHANNELS_FILE, &fromDescriptor.image, &fdError);
    EXPECT_EQ(fdCode, fileCode) << fdError.message;
    EXPECT_EQ(fromDescriptor.Bytes(), fromFile.Bytes());
    EXPECT_EQ(CheckDescriptor(fd.get(), offset, start), "");
    if (fileCode != OFSGIU_OK) {
      EXPECT_EQ(Reason(fdError), Reason(fileError));
      EXPECT_EQ(std::string(fdError.message, fdError.reason_offset),
                "descriptor " + std::to_string(fd.get()) + ": ");
    }

    // Rows, named for messages as the name call names them.
    std::vector<uint8_t> rowBytes;
    const ofsgiu_row_sink sink{nullptr,
                               [](void* user, uint32_t, const uint8_t* samples) {
                                 auto* out = static_cast<std::vector<uint8_t>*>(user);
                                 out->insert(out->end(), samples, samples + 1);
                                 return 0;
                               },
                               &rowBytes};
    ofsgiu_error rowsError{};
    EXPECT_EQ(ofsgiu_read_rows_fd(fd.get(), path.c_str(), OFSGIU_CHANNELS_FILE, &sink, &rowsError),
              fileCode);
    if (fileCode != OFSGIU_OK) {
      EXPECT_STREQ(rowsError.message, fileError.message);
    } else {
      EXPECT_EQ(rowBytes.size(), fromFile.image.height);
    }
    EXPECT_EQ(CheckDescriptor(fd.get(), offset, start), "");

    ofsgiu_info infoFile{}, infoDescriptor{};
    const int infoCode = ofsgiu_info_file(path.c_str(), &infoFile, nullptr);
    EXPECT_EQ(ofsgiu_info_fd(fd.get(), nullptr, &infoDescriptor, nullptr), infoCode);
    EXPECT_EQ(Fields(infoDescriptor), Fields(infoFile));
    EXPECT_EQ(CheckDescriptor(fd.get(), offset, start), "");
  }
}

}  // namespace
