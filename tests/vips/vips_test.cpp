// The libvips module in the real libvips: loaded from the build tree by
// main (as libvips loads its modules), and libvips' own programs run with it.
#include <gmodule.h>
#include <gtest/gtest.h>
#include <ofsgiu/ofsgiu.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host_fixtures.h"

namespace {

namespace fs = std::filesystem;
using hostfixtures::Image;

const std::string kCorpus = SGI_CORPUS_DIR;
// Files made by this process alone (ctest runs each test as a process of
// its own, at the same time as others).
std::string kMade;

// The image's pixels, computed by libvips.
std::optional<Image> FromVips(VipsImage* in, std::string* error) {
  Image out;
  out.width = static_cast<uint32_t>(vips_image_get_width(in));
  out.height = static_cast<uint32_t>(vips_image_get_height(in));
  out.channels = static_cast<uint32_t>(vips_image_get_bands(in));
  const VipsBandFormat format = vips_image_get_format(in);
  if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT) {
    *error = "band format " + std::to_string(format);
    return std::nullopt;
  }
  out.bits = format == VIPS_FORMAT_USHORT ? 16 : 8;
  size_t size = 0;
  void* data = vips_image_write_to_memory(in, &size);
  if (!data) {
    *error = vips_error_buffer();
    vips_error_clear();
    return std::nullopt;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  out.bytes.assign(p, p + size);
  g_free(data);
  return out;
}

enum class Via { File, Buffer, Pipe };
const char* ViaName(Via via) {
  return via == Via::File ? "file" : via == Via::Buffer ? "buffer" : "pipe";
}

// The file loaded by libvips as `via` names it, the pixels computed; the
// loader's nickname where `loader` is given.
std::optional<Image> VipsRead(const std::string& path, Via via, std::string* error,
                              std::string* loader = nullptr, int shrink = 1) {
  auto bytes = testsupport::ReadFile(path);
  if (!bytes) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  VipsImage* image = nullptr;
  std::thread writer;
  int fds[2] = {-1, -1};
  if (via == Via::File) {
    image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "shrink",
                                     shrink, nullptr);
  } else if (via == Via::Buffer) {
    image = vips_image_new_from_buffer(bytes->data(), bytes->size(), "", "shrink", shrink, nullptr);
  } else {
    // A pipe: a source libvips cannot map or seek, fed while it reads.
    if (pipe(fds) != 0) return std::nullopt;
    writer = std::thread([&] {
      size_t done = 0;
      while (done < bytes->size()) {
        // In small pieces, so that libvips' reads come in many.
        const ssize_t n =
            write(fds[1], bytes->data() + done, std::min<size_t>(bytes->size() - done, 999));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fds[1]);
    });
    VipsSource* source = vips_source_new_from_descriptor(fds[0]);
    image = vips_image_new_from_source(source, "", "shrink", shrink, nullptr);
    g_object_unref(source);
  }
  std::optional<Image> out;
  if (!image) {
    *error = vips_error_buffer();
    vips_error_clear();
  } else {
    const char* name = nullptr;
    if (loader && vips_image_get_string(image, "vips-loader", &name) == 0) *loader = name;
    out = FromVips(image, error);
    g_object_unref(image);
  }
  if (writer.joinable()) {
    close(fds[0]);  // a writer still blocked ends with EPIPE
    writer.join();
  }
  return out;
}

std::string Describe(const Image& i) {
  return std::to_string(i.width) + "x" + std::to_string(i.height) + "x" +
         std::to_string(i.channels) + " at " + std::to_string(i.bits) + " bits";
}

// --- Loading: every valid file, three ways, gives the library's pixels at
// the file's own depth and channels.

TEST(VipsLoad, GivesTheLibrarysPixels) {
  const auto files = hostfixtures::ValidFiles(kCorpus, kMade);
  for (const std::string& path : files) {
    std::string why;
    const auto expected = hostfixtures::LibraryRead(path, &why);
    ASSERT_TRUE(expected) << path << ": " << why;
    for (Via via : {Via::File, Via::Buffer, Via::Pipe}) {
      SCOPED_TRACE(path + " as " + ViaName(via));
      std::string error, loader;
      const auto got = VipsRead(path, via, &error, &loader);
      ASSERT_TRUE(got) << error;
      EXPECT_EQ(loader.rfind("sgiload", 0), 0u) << loader;
      EXPECT_EQ(Describe(*got), Describe(*expected));
      EXPECT_TRUE(got->bytes == expected->bytes);
    }
  }
}

// The image shrunk by `s` as the loader shrinks it: ceil(size / s), each
// row the middle one of the rows it stands for, each pixel the mean of the
// pixels of that row it stands for.
Image Shrunk(const Image& in, uint32_t s) {
  Image out{(in.width + s - 1) / s, (in.height + s - 1) / s, in.channels, in.bits, {}};
  const size_t unit = in.bits / 8, n = in.channels;
  const auto sample = [&](size_t x, size_t y, size_t c) -> uint32_t {
    const size_t at = ((y * in.width + x) * n + c) * unit;
    if (unit == 1) return in.bytes[at];
    uint16_t v;
    std::memcpy(&v, &in.bytes[at], 2);
    return v;
  };
  for (size_t y = 0; y < out.height; ++y) {
    const size_t first = y * s, end = std::min<size_t>(first + s, in.height);
    const size_t from = (first + end - 1) / 2;
    for (size_t x = 0; x < out.width; ++x) {
      const size_t left = x * s, right = std::min<size_t>(left + s, in.width);
      for (size_t c = 0; c < n; ++c) {
        uint64_t sum = 0;
        for (size_t i = left; i < right; ++i) sum += sample(i, from, c);
        const uint64_t mean = (sum + (right - left) / 2) / (right - left);
        if (unit == 1) {
          out.bytes.push_back(static_cast<uint8_t>(mean));
        } else {
          const uint16_t v = static_cast<uint16_t>(mean);
          out.bytes.push_back(0);
          out.bytes.push_back(0);
          std::memcpy(&out.bytes[out.bytes.size() - 2], &v, 2);
        }
      }
    }
  }
  return out;
}

// --- Shrink on load: every valid file, three ways, at factors that divide
// its size and that do not, and one larger than the image.
TEST(VipsLoad, ShrinkGivesTheLibrarysPixelsShrunk) {
  const auto files = hostfixtures::ValidFiles(kCorpus, kMade);
  for (const std::string& path : files) {
    const auto full = hostfixtures::LibraryRead(path);
    ASSERT_TRUE(full) << path;
    for (const uint32_t s : {2u, 3u, 8u, 400u}) {
      const Image expected = Shrunk(*full, s);
      for (Via via : {Via::File, Via::Buffer, Via::Pipe}) {
        SCOPED_TRACE(path + " as " + ViaName(via) + ", shrink " + std::to_string(s));
        std::string error;
        const auto got = VipsRead(path, via, &error, nullptr, static_cast<int>(s));
        ASSERT_TRUE(got) << error;
        EXPECT_EQ(Describe(*got), Describe(expected));
        EXPECT_TRUE(got->bytes == expected.bytes);
      }
    }
  }
}

TEST(VipsLoad, FindsSgiByContentAndDescribesIt) {
  // A made 16-bit RGBA file under a name that says nothing.
  const std::string path = kMade + "/unnamed.dat";
  fs::copy_file(kMade + "/lib-c4-b16-rle.sgi", path, fs::copy_options::overwrite_existing);
  const char* loader = vips_foreign_find_load(path.c_str());
  ASSERT_NE(loader, nullptr) << vips_error_buffer();
  EXPECT_STREQ(loader, "VipsForeignLoadSgiFile");
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(vips_image_get_interpretation(image), VIPS_INTERPRETATION_RGB16);
  EXPECT_EQ(vips_image_get_format(image), VIPS_FORMAT_USHORT);
  EXPECT_TRUE(vips_image_hasalpha(image));
  g_object_unref(image);
  // PNG bytes are not taken for SGI.
  VipsImage* png = vips_image_new_matrix(4, 4);
  void* bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(vips_pngsave_buffer(png, &bytes, &size, nullptr), 0);
  const char* png_loader = vips_foreign_find_load_buffer(bytes, size);
  EXPECT_STREQ(png_loader, "VipsForeignLoadPngBuffer");
  g_free(bytes);
  g_object_unref(png);
}

TEST(VipsLoad, IsTrusted) {
  for (const char* name : {"sgiload", "sgiload_buffer", "sgiload_source"}) {
    const GType type = vips_type_find("VipsOperation", name);
    ASSERT_NE(type, 0u) << name;
    VipsOperationClass* klass = static_cast<VipsOperationClass*>(g_type_class_ref(type));
    EXPECT_EQ(klass->flags & VIPS_OPERATION_UNTRUSTED, 0) << name;
    g_type_class_unref(klass);
  }
  // Blocking untrusted loaders (ImageMagick's among them) leaves ours.
  vips_block_untrusted_set(TRUE);
  std::string error;
  const auto got = VipsRead(kMade + "/lib-c3-b8-rle.sgi", Via::File, &error);
  vips_block_untrusted_set(FALSE);
  EXPECT_TRUE(got) << error;
}

// --- Hostile files: libvips' error where the library refuses the file, the
// library's pixels where it reads it; never a crash, never a partial image.

TEST(VipsLoad, HostileFilesFailOrMatchTheLibrary) {
  const auto files = hostfixtures::HostileFiles(kCorpus);
  if (files.empty()) GTEST_SKIP() << "no corpus in " << kCorpus;
  for (const std::string& path : files) {
    std::string why;
    const auto expected = hostfixtures::LibraryRead(path, &why);
    for (Via via : {Via::File, Via::Buffer, Via::Pipe}) {
      SCOPED_TRACE(path + " as " + ViaName(via));
      std::string error;
      const auto got = VipsRead(path, via, &error);
      if (expected) {
        ASSERT_TRUE(got) << error;
        EXPECT_TRUE(*got == *expected);
      } else {
        EXPECT_FALSE(got) << "the library says: " << why;
        EXPECT_FALSE(error.empty());
      }
    }
  }
}

// --- Saving: the file libvips saves, read back by the library and by
// ImageMagick, holds exactly the image's samples at its depth.

VipsImage* ToVips(const Image& image) {
  VipsImage* out = vips_image_new_from_memory_copy(
      image.bytes.data(), image.bytes.size(), static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.channels),
      image.bits == 16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
  return out;
}

enum class SaveTo { File, Buffer, Target };

struct SaveCase {
  uint32_t channels, bits;
  bool rle;
  SaveTo to;
};

bool Save(VipsImage* image, const SaveCase& c, const std::string& path, std::string* error) {
  int failed = 0;
  const gboolean rle = c.rle ? TRUE : FALSE;
  if (c.to == SaveTo::File) {
    failed = vips_call("sgisave", image, path.c_str(), "rle", rle, nullptr);
  } else if (c.to == SaveTo::Buffer) {
    VipsBlob* blob = nullptr;
    failed = vips_call("sgisave_buffer", image, &blob, "rle", rle, nullptr);
    if (!failed) {
      size_t size = 0;
      const void* data = vips_blob_get(blob, &size);
      std::ofstream(path, std::ios::binary)
          .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
      vips_area_unref(VIPS_AREA(blob));
    }
  } else {
    VipsTarget* target = vips_target_new_to_file(path.c_str());
    failed = !target || vips_call("sgisave_target", image, target, "rle", rle, nullptr);
    if (target) g_object_unref(target);
  }
  if (failed) {
    *error = vips_error_buffer();
    vips_error_clear();
  }
  return !failed;
}

TEST(VipsSave, ReadsBackExactlyInTheLibraryAndImageMagick) {
  std::vector<SaveCase> cases;
  for (uint32_t channels = 1; channels <= 4; ++channels)
    for (uint32_t bits : {8u, 16u})
      for (bool rle : {false, true}) cases.push_back({channels, bits, rle, SaveTo::File});
  cases.push_back({3, 16, true, SaveTo::Buffer});
  cases.push_back({4, 8, false, SaveTo::Target});
  for (const SaveCase& c : cases) {
    const Image image = hostfixtures::Pattern(41, 6, c.channels, c.bits);
    const std::string path = kMade + "/saved.sgi";
    SCOPED_TRACE(Describe(image) + (c.rle ? " run-length" : " verbatim") + " to " +
                 std::to_string(static_cast<int>(c.to)));
    VipsImage* in = ToVips(image);
    ASSERT_NE(in, nullptr);
    std::string error;
    ASSERT_TRUE(Save(in, c, path, &error)) << error;
    g_object_unref(in);
    ofsgiu_info info{};
    const ofsgiu_source source = ofsgiu_source_file(path.c_str());
    ASSERT_EQ(ofsgiu_read_info(&source, &info, nullptr), OFSGIU_OK);
    EXPECT_EQ(info.rle, c.rle ? 1 : 0);
    const auto back = hostfixtures::LibraryRead(path, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_TRUE(*back == image) << Describe(*back);
    if (c.channels != 2) {
      const auto magick = hostfixtures::MagickSamples(path, c.channels, c.bits, path);
      ASSERT_TRUE(magick) << "ImageMagick could not read " << path;
      EXPECT_TRUE(*magick == image.bytes);
    }
  }
}

TEST(VipsSave, KeepsTheImageName) {
  const std::string path = kMade + "/named.sgi";
  VipsImage* in = ToVips(hostfixtures::Pattern(3, 2, 1, 8));
  ASSERT_EQ(vips_call("sgisave", in, path.c_str(), "image_name", "brick wall", nullptr), 0)
      << vips_error_buffer();
  g_object_unref(in);
  // Loaded and saved again without a name, the file's own goes with it.
  const std::string again = kMade + "/named-again.sgi";
  VipsImage* loaded = vips_image_new_from_file(path.c_str(), nullptr);
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(vips_call("sgisave", loaded, again.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(loaded);
  ofsgiu_info info{};
  const ofsgiu_source source = ofsgiu_source_file(again.c_str());
  ASSERT_EQ(ofsgiu_read_info(&source, &info, nullptr), OFSGIU_OK);
  EXPECT_STREQ(info.image_name, "brick wall");
}

// --- libvips' programs: `vips copy` with the module named by --plugin,
// vipsthumbnail with it in the modules folder of VIPSHOME.

// libvips' programs are not built with the sanitizers the module is built
// with, and with their runtime preloaded they hang as libvips starts.
#define SKIP_IF_SANITIZED()       \
  if (std::string(PRELOAD) != "") \
  GTEST_SKIP() << "libvips' programs do not start with the sanitizers' runtime preloaded"

TEST(VipsPrograms, CopyToPngKeepsTheSamples) {
  SKIP_IF_SANITIZED();
  const std::vector<std::string> files = {kMade + "/lib-c1-b16-rle.sgi",
                                          kMade + "/magick-c3-b16-raw.sgi",
                                          kMade + "/lib-c4-b8-rle.sgi", kMade + "/lib-wide.rgb"};
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    // A name of its own: libvips caches loads by file name.
    const std::string png = kMade + "/copy-" + fs::path(path).filename().string() + ".png";
    fs::remove(png);
    const std::string command = VIPS_PROGRAM " --plugin=" VIPS_MODULE " copy " +
                                hostfixtures::Quote(path) + " " + hostfixtures::Quote(png);
    ASSERT_EQ(hostfixtures::Run(command), 0) << command;
    VipsImage* image = vips_image_new_from_file(png.c_str(), nullptr);
    ASSERT_NE(image, nullptr) << vips_error_buffer();
    std::string error;
    const auto got = FromVips(image, &error);
    g_object_unref(image);
    const auto expected = hostfixtures::LibraryRead(path);
    ASSERT_TRUE(got && expected) << error;
    EXPECT_EQ(Describe(*got), Describe(*expected));
    EXPECT_TRUE(got->bytes == expected->bytes);
  }
}

TEST(VipsPrograms, CopyOfAHostileFileFailsAndLeavesNoImage) {
  SKIP_IF_SANITIZED();
  const auto files = hostfixtures::HostileFiles(kCorpus);
  if (files.empty()) GTEST_SKIP() << "no corpus in " << kCorpus;
  for (const std::string& path : files) {
    if (hostfixtures::LibraryRead(path)) continue;  // read as the library reads it, above
    SCOPED_TRACE(path);
    const std::string out = kMade + "/hostile-" + fs::path(path).filename().string() + ".png";
    fs::remove(out);
    const std::string command = VIPS_PROGRAM " --plugin=" VIPS_MODULE " copy " +
                                hostfixtures::Quote(path) + " " + hostfixtures::Quote(out) +
                                " 2>/dev/null";
    const int status = hostfixtures::Run(command);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by a signal: " << status;
    EXPECT_NE(WEXITSTATUS(status), 0);
    // The file fails as it is opened, before libvips makes the output.
    EXPECT_FALSE(fs::exists(out));
  }
}

// A file whose header and tables are sound but one row's packets are not
// (more empty packets than any row holds), which only decoding that row
// finds: it fails as it is opened, before libvips makes the output, as a
// file damaged in its header does; and so does shrinking past that row.
TEST(VipsPrograms, AFileDamagedInARowFailsAsItOpens) {
  SKIP_IF_SANITIZED();
  const std::string path = kMade + "/damaged-row.sgi";
  ASSERT_TRUE(hostfixtures::LibraryWrite(hostfixtures::Pattern(40, 30, 3, 8), path, true));
  auto bytes = *testsupport::ReadFile(path);
  const uint32_t start = static_cast<uint32_t>(bytes.size()), length = 4 * 40 + 200;
  bytes.insert(bytes.end(), length, 0x80);
  const auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(512 + 4 * 7, start);  // channel 0, file row 7
  put(512 + 4 * (90 + 7), length);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_FALSE(hostfixtures::LibraryRead(path));
  for (const char* options : {"", "[shrink=8]"}) {
    SCOPED_TRACE(options);
    const std::string out = kMade + "/damaged-row" + std::string(options).substr(0, 2) + ".png";
    fs::remove(out);
    const std::string command = VIPS_PROGRAM " --plugin=" VIPS_MODULE " copy " +
                                hostfixtures::Quote(path + options) + " " +
                                hostfixtures::Quote(out) + " 2>/dev/null";
    const int status = hostfixtures::Run(command);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(out));
  }
}

// What a program printed and the most memory it held (its peak resident
// size, as the kernel counts it).
struct Measured {
  int status = -1;
  std::string out;
  long peak_kib = 0;
};

Measured RunMeasured(const std::vector<std::string>& args) {
  Measured m;
  int fds[2];
  if (pipe(fds) != 0) return m;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) m.out.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    m.status = status;
    m.peak_kib = usage.ru_maxrss;
  }
  return m;
}

// A large image (8192 x 8192 RGB, 192 MiB of samples) in a small
// run-length file, read whole by `vips avg`: its rows are decoded as
// libvips asks for them, so the program holds a small part of the image.
TEST(VipsPrograms, ALargeFileIsReadByRowsNotHeld) {
  SKIP_IF_SANITIZED();
  const uint32_t size = 8192;
  const auto value = [](uint32_t x, uint32_t y, uint32_t c) {
    return static_cast<uint8_t>((x / 1024 * 31 + y / 512 * 17 + c * 60) % 256);
  };
  ofsgiu_rows feed{};
  feed.shape.width = feed.shape.height = size;
  feed.shape.channels = 3;
  feed.shape.bits_per_sample = 8;
  feed.row = [](void*, uint32_t y, void* scratch) -> const void* {
    auto* out = static_cast<uint8_t*>(scratch);
    for (uint32_t x = 0; x < 8192; ++x)
      for (uint32_t c = 0; c < 3; ++c)
        out[size_t{x} * 3 + c] =
            static_cast<uint8_t>((x / 1024 * 31 + y / 512 * 17 + c * 60) % 256);
    return scratch;
  };
  ofsgiu_options options{};
  options.storage = OFSGIU_STORAGE_RLE;
  const std::string path = kMade + "/large.sgi";
  const ofsgiu_target target = ofsgiu_target_file(path.c_str());
  ASSERT_EQ(ofsgiu_write_from(&target, &feed, &options, nullptr), OFSGIU_OK);
  double sum = 0;
  for (uint32_t y = 0; y < size; y += 512)
    for (uint32_t x = 0; x < size; x += 1024)
      for (uint32_t c = 0; c < 3; ++c) sum += value(x, y, c);
  const double mean = sum / (3.0 * (size / 512) * (size / 1024));
  const Measured m = RunMeasured({VIPS_PROGRAM, "--plugin=" VIPS_MODULE, "avg", path});
  ASSERT_TRUE(WIFEXITED(m.status) && WEXITSTATUS(m.status) == 0) << m.status;
  EXPECT_NEAR(std::stod(m.out), mean, 1e-6) << m.out;
  // Half the image's 196608 KiB: libvips itself takes some 40 MiB, and its
  // threads' regions some more.
  EXPECT_LT(m.peak_kib, 96 * 1024);
  fs::remove(path);
}

TEST(VipsPrograms, ThumbnailOfAnSgiFile) {
  SKIP_IF_SANITIZED();
  const std::string out = kMade + "/thumb.png";
  fs::remove(out);
  const std::string source = kMade + "/magick-c4-b16-rle.sgi";
  const std::string command = "VIPSHOME=" VIPS_HOME " " VIPSTHUMBNAIL_PROGRAM " " +
                              hostfixtures::Quote(source) + " -s 8 -o " + hostfixtures::Quote(out);
  ASSERT_EQ(hostfixtures::Run(command), 0) << command;
  VipsImage* thumb = vips_image_new_from_file(out.c_str(), nullptr);
  ASSERT_NE(thumb, nullptr) << vips_error_buffer();
  // 23 x 7 scaled to fit 8 x 8, alpha kept.
  EXPECT_EQ(vips_image_get_width(thumb), 8);
  EXPECT_EQ(vips_image_get_height(thumb), 2);
  EXPECT_EQ(vips_image_get_bands(thumb), 4);
  g_object_unref(thumb);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A pipe's reader that stops early ends its writer with EPIPE, not a signal.
  signal(SIGPIPE, SIG_IGN);
  if (VIPS_INIT(argv[0])) {
    std::fprintf(stderr, "vips_test: libvips does not start: %s\n", vips_error_buffer());
    return 1;
  }
  // As libvips loads a module from its modules folder.
  GModule* module = g_module_open(VIPS_MODULE, G_MODULE_BIND_LAZY);
  if (!module) {
    std::fprintf(stderr, "vips_test: cannot load %s: %s\n", VIPS_MODULE, g_module_error());
    return 1;
  }
  kMade = std::string(MADE_DIR) + "/" + std::to_string(getpid());
  std::string reason;
  if (!hostfixtures::MakeFiles(kMade, &reason)) {
    std::fprintf(stderr, "vips_test: %s\n", reason.c_str());
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  vips_shutdown();
  std::filesystem::remove_all(kMade);
  return result;
}
