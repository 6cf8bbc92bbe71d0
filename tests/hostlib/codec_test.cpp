// The calls over the codec core: images at 8 and 16 bits written verbatim
// and run-length and read back from every kind of source (a file, bytes, a
// descriptor, bytes pushed in pieces of every split), the bytes the writer
// puts in the file, the failures a header or a cut file gives, and every
// corpus file read as the module reads it.

#include <gtest/gtest.h>
#include <ofsgiu/ofsgiu.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "hostlib_support.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

using namespace hostlibtest;

// Samples as bytes, whatever their depth.
struct Samples {
  uint32_t width = 0, height = 0, channels = 0, bits = 8;
  std::vector<uint8_t> bytes;
  uint16_t At16(size_t i) const {
    uint16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    return v;
  }
  size_t Count() const { return size_t{width} * height * channels; }
  ofsgiu_image View() {
    ofsgiu_image image{};
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.bits_per_sample = bits;
    image.pixels = bytes.data();
    return image;
  }
};

Samples FromImage(const ofsgiu_image& image) {
  Samples s;
  s.width = image.width;
  s.height = image.height;
  s.channels = image.channels;
  s.bits = image.bits_per_sample;
  const auto* p = static_cast<const uint8_t*>(image.pixels);
  if (p != nullptr) s.bytes.assign(p, p + s.Count() * (s.bits / 8));
  return s;
}

// Runs and changes, across the whole 16-bit range (both bytes differ from
// sample to sample, so a reader that takes one byte for the other fails).
Samples Pattern16(uint32_t width, uint32_t height, uint32_t channels) {
  Samples s;
  s.width = width;
  s.height = height;
  s.channels = channels;
  s.bits = 16;
  s.bytes.resize(s.Count() * 2);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t v =
            (x / 4) % 3 == 0 ? 1000u * c + 7u * y : (x * 40503u + y * 9973u + c * 21011u) & 0xFFFFu;
        const auto sample = static_cast<uint16_t>(x == 1 && y == 0 ? 65535 : v);
        std::memcpy(s.bytes.data() + 2 * ((size_t{y} * width + x) * channels + c), &sample, 2);
      }
    }
  }
  return s;
}

Samples Pattern8(uint32_t width, uint32_t height, uint32_t channels) {
  Samples s;
  s.width = width;
  s.height = height;
  s.channels = channels;
  s.bytes = Pattern(width, height, channels);
  return s;
}

// The documented rounding of 16-bit samples to 8.
uint8_t To8(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }

Samples Rounded(const Samples& s) {
  Samples out = s;
  out.bits = 8;
  out.bytes.resize(s.Count());
  for (size_t i = 0; i < s.Count(); ++i) out.bytes[i] = To8(s.At16(i));
  return out;
}

ofsgiu_options Options(int depth, int channels = OFSGIU_CHANNELS_FILE, int storage = 0) {
  ofsgiu_options o{};
  o.depth = depth;
  o.channels = channels;
  o.storage = storage;
  return o;
}

std::vector<uint8_t> WriteToMemory(Samples& s, const ofsgiu_options& options) {
  OwnedBytes bytes;
  ofsgiu_target target = ofsgiu_target_memory(&bytes.data, &bytes.size);
  ofsgiu_image image = s.View();
  ofsgiu_error error{};
  EXPECT_EQ(ofsgiu_write(&target, &image, &options, &error), OFSGIU_OK) << error.message;
  return bytes.Bytes();
}

// Every kind of source, one way of reading each.
enum class Via { kFile, kMemory, kDescriptor, kPushWhole, kPushBytes };
const Via kEveryVia[] = {Via::kFile, Via::kMemory, Via::kDescriptor, Via::kPushWhole,
                         Via::kPushBytes};

// Pushes `file` in the pieces that `cuts` (rising offsets) make.
int Push(const std::vector<uint8_t>& file, const std::vector<size_t>& cuts,
         const ofsgiu_options& options, Owned* out, ofsgiu_error* error) {
  ofsgiu_push* push = ofsgiu_push_new(&options, nullptr, "pushed", error);
  if (push == nullptr) return error->code;
  size_t at = 0;
  int code = OFSGIU_OK;
  for (size_t i = 0; i <= cuts.size() && code == OFSGIU_OK; ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : file.size();
    code = ofsgiu_push_feed(push, file.data() + at, end - at, error);
    at = end;
  }
  if (code == OFSGIU_OK) code = ofsgiu_push_finish(push, &out->image, error);
  ofsgiu_push_free(push);
  return code;
}

int ReadVia(Via via, const std::vector<uint8_t>& file, const ofsgiu_options& options,
            const ScratchDir& scratch, Owned* out, ofsgiu_error* error) {
  const std::string path = scratch.Path("image.sgi");
  switch (via) {
    case Via::kFile: {
      WriteBytes(path, file);
      const ofsgiu_source source = ofsgiu_source_file(path.c_str());
      return ofsgiu_read(&source, &options, &out->image, error);
    }
    case Via::kMemory: {
      const ofsgiu_source source = ofsgiu_source_memory(file.data(), file.size());
      return ofsgiu_read(&source, &options, &out->image, error);
    }
    case Via::kDescriptor: {
      WriteBytes(path, file);
      Descriptor fd(OpenDescriptor(path, kOpenReadOnly));
      const ofsgiu_source source = ofsgiu_source_fd(fd.get(), nullptr);
      return ofsgiu_read(&source, &options, &out->image, error);
    }
    case Via::kPushWhole:
      return Push(file, {}, options, out, error);
    case Via::kPushBytes: {
      std::vector<size_t> cuts;
      for (size_t i = 1; i < file.size(); ++i) cuts.push_back(i);
      return Push(file, cuts, options, out, error);
    }
  }
  return OFSGIU_ERR_ARGUMENT;
}

struct TripCase {
  uint32_t width, height, channels, bits;
  int storage;
};

class HostlibCore : public ::testing::TestWithParam<TripCase> {};

// Written, then read back at the file's depth and at 8 bits from every kind
// of source: the same samples, bit for bit.
TEST_P(HostlibCore, RoundTripFromEverySource) {
  const TripCase& c = GetParam();
  Samples original = c.bits == 16 ? Pattern16(c.width, c.height, c.channels)
                                  : Pattern8(c.width, c.height, c.channels);
  const std::vector<uint8_t> file = WriteToMemory(original, Options(0, 0, c.storage));
  ASSERT_FALSE(file.empty());
  const Samples eight = c.bits == 16 ? Rounded(original) : original;
  ScratchDir scratch;
  for (const Via via : kEveryVia) {
    SCOPED_TRACE(static_cast<int>(via));
    for (const int depth : {0, 8}) {
      Owned back;
      ofsgiu_error error{};
      ASSERT_EQ(ReadVia(via, file, Options(depth), scratch, &back, &error), OFSGIU_OK)
          << error.message;
      const Samples got = FromImage(back.image);
      const Samples& want = depth == 8 ? eight : original;
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
      EXPECT_EQ(got.channels, want.channels);
      EXPECT_EQ(got.bits, want.bits);
      EXPECT_EQ(got.bytes, want.bytes) << "depth " << depth;
    }
  }
}

// What the file holds: the header's facts, and every run-length row ending
// with a packet of no samples.
TEST_P(HostlibCore, TheFileAsWritten) {
  const TripCase& c = GetParam();
  Samples original = c.bits == 16 ? Pattern16(c.width, c.height, c.channels)
                                  : Pattern8(c.width, c.height, c.channels);
  const std::vector<uint8_t> file = WriteToMemory(original, Options(0, 0, c.storage));
  ASSERT_GE(file.size(), 512u);
  const auto be16 = [&](size_t at) { return uint32_t{file[at]} << 8 | file[at + 1]; };
  const auto be32 = [&](size_t at) { return be16(at) << 16 | be16(at + 2); };
  EXPECT_EQ(be16(0), 474u);
  EXPECT_EQ(file[2], c.storage);
  EXPECT_EQ(file[3], c.bits / 8);
  EXPECT_EQ(be16(4), c.channels == 1 ? 2u : 3u);
  EXPECT_EQ(be16(6), c.width);
  EXPECT_EQ(be16(8), c.height);
  EXPECT_EQ(be16(10), c.channels);
  // PIXMIN and PIXMAX: the depth's whole range, whatever the samples.
  EXPECT_EQ(be32(12), 0u);
  EXPECT_EQ(be32(16), c.bits == 16 ? 65535u : 255u);
  const size_t bpc = c.bits / 8;
  if (c.storage == 0) {
    // Then the spare bytes that Blender reads past the data of gray and RGB.
    EXPECT_EQ(file.size(), 512 + bpc * original.Count() + (c.channels < 4 ? 4 - c.channels : 0));
    return;
  }
  const size_t entries = size_t{c.height} * c.channels;
  // Padded to the least size that Blender takes as SGI.
  EXPECT_GE(file.size(), 512 + 32 * entries);
  for (size_t i = 0; i < entries; ++i) {
    const uint32_t start = be32(512 + 4 * i), length = be32(512 + 4 * (entries + i));
    ASSERT_LE(uint64_t{start} + length, file.size()) << "row " << i;
    ASSERT_GE(length, 2 * bpc);
    // The last unit is a count of 0, a packet of no samples.
    for (size_t b = 0; b < bpc; ++b) EXPECT_EQ(file[start + length - 1 - b], 0) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostlibCore,
                         ::testing::Values(TripCase{1, 1, 1, 16, 0}, TripCase{1, 1, 1, 16, 1},
                                           TripCase{7, 3, 1, 16, 0}, TripCase{7, 3, 1, 16, 1},
                                           TripCase{131, 5, 2, 16, 0}, TripCase{131, 5, 2, 16, 1},
                                           TripCase{33, 4, 3, 16, 0}, TripCase{33, 4, 3, 16, 1},
                                           TripCase{9, 6, 4, 16, 0}, TripCase{9, 6, 4, 16, 1},
                                           TripCase{5, 2, 6, 16, 1}, TripCase{29, 3, 3, 8, 0},
                                           TripCase{29, 3, 3, 8, 1}, TripCase{3, 7, 2, 8, 1},
                                           TripCase{3, 2, 5, 8, 0}),
                         [](const auto& test) {
                           const TripCase& c = test.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                                  std::to_string(c.channels) + "_" + std::to_string(c.bits) +
                                  "bit_" + (c.storage ? "rle" : "verbatim");
                         });

// Verbatim files of many rows, read a block of rows at a time with a last
// block cut short: every row in its place at both depths, one channel and
// four, from a file, memory and a descriptor.
TEST(HostlibCore, VerbatimRowsReadInBlocks) {
  ScratchDir scratch;
  for (const uint32_t bits : {8u, 16u}) {
    for (const uint32_t channels : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << channels << " channels");
      Samples original = bits == 16 ? Pattern16(3001, 47, channels) : Pattern8(3001, 47, channels);
      const std::vector<uint8_t> file = WriteToMemory(original, Options(0, 0, 0));
      ASSERT_FALSE(file.empty());
      for (const Via via : {Via::kFile, Via::kMemory, Via::kDescriptor}) {
        SCOPED_TRACE(static_cast<int>(via));
        Owned back;
        ofsgiu_error error{};
        ASSERT_EQ(ReadVia(via, file, Options(0), scratch, &back, &error), OFSGIU_OK)
            << error.message;
        EXPECT_EQ(FromImage(back.image).bytes, original.bytes);
      }
    }
  }
}

// Pushed in two pieces split at every place: the same image, once the last
// byte is in, and rows to a sink as soon as the bytes are.
TEST(HostlibPush, EverySplitOfTwoPieces) {
  for (const int storage : {0, 1}) {
    Samples original = Pattern16(6, 3, 3);
    const std::vector<uint8_t> file = WriteToMemory(original, Options(0, 0, storage));
    for (size_t cut = 0; cut <= file.size(); ++cut) {
      SCOPED_TRACE(cut);
      Owned back;
      ofsgiu_error error{};
      ASSERT_EQ(Push(file, {cut}, Options(0), &back, &error), OFSGIU_OK) << error.message;
      EXPECT_EQ(FromImage(back.image).bytes, original.bytes);
    }
  }
}

struct Rows {
  int starts = 0;
  uint32_t bits = 0;
  std::vector<uint32_t> order;
};

TEST(HostlibPush, RowsToASinkAndFailuresAsSoonAsTheHeaderIsIn) {
  Samples original = Pattern8(5, 4, 1);
  const std::vector<uint8_t> file = WriteToMemory(original, Options(0, 0, 1));
  Rows rows;
  const ofsgiu_sink sink{[](void* user, const ofsgiu_image* shape) {
                           static_cast<Rows*>(user)->starts++;
                           static_cast<Rows*>(user)->bits = shape->bits_per_sample;
                           return 0;
                         },
                         [](void* user, uint32_t y, const void*) {
                           static_cast<Rows*>(user)->order.push_back(y);
                           return 0;
                         },
                         &rows};
  ofsgiu_error error{};
  ofsgiu_push* push = ofsgiu_push_new(nullptr, &sink, nullptr, &error);
  ASSERT_NE(push, nullptr);
  ASSERT_EQ(ofsgiu_push_feed(push, file.data(), 100, &error), OFSGIU_OK);
  ofsgiu_info info{};
  EXPECT_EQ(ofsgiu_push_info(push, &info), OFSGIU_ERR_TRUNCATED);
  ASSERT_EQ(ofsgiu_push_feed(push, file.data() + 100, file.size() - 100, &error), OFSGIU_OK);
  EXPECT_EQ(ofsgiu_push_info(push, &info), OFSGIU_OK);
  EXPECT_EQ(info.width, 5u);
  // Every row is in before finish.
  EXPECT_EQ(rows.order, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(rows.starts, 1);
  EXPECT_EQ(rows.bits, 8u);
  EXPECT_EQ(ofsgiu_push_finish(push, nullptr, &error), OFSGIU_OK);
  ofsgiu_push_free(push);

  // Not SGI, or too large: said by the feed that completes the header.
  std::vector<uint8_t> huge(file.begin(), file.begin() + 512);
  huge[3] = 2;
  huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;  // 65535 x 65535
  huge[11] = 4;
  std::vector<uint8_t> text(600, 'x');
  for (const auto* bytes : {&huge, &text}) {
    push = ofsgiu_push_new(nullptr, nullptr, "piece", &error);
    ASSERT_EQ(ofsgiu_push_feed(push, bytes->data(), 511, &error), OFSGIU_OK);
    const int code = ofsgiu_push_feed(push, bytes->data() + 511, 1, &error);
    EXPECT_EQ(code, bytes == &huge ? OFSGIU_ERR_TOO_LARGE : OFSGIU_ERR_NOT_SGI) << error.message;
    EXPECT_EQ(std::string(error.message, 8), "\"piece\":");
    // Final: the same failure again.
    Owned image;
    EXPECT_EQ(ofsgiu_push_finish(push, &image.image, &error), code);
    EXPECT_EQ(image.image.pixels, nullptr);
    ofsgiu_push_free(push);
  }
}

// Names: kept from the image, or set by the options; read back both ways.
TEST(HostlibCore, TheImageNameKeptAndSet) {
  Samples s = Pattern16(4, 2, 3);
  ofsgiu_image image = s.View();
  std::strcpy(image.name, "kept name");
  for (const char* set : {static_cast<const char*>(nullptr), "set name", ""}) {
    OwnedBytes bytes;
    ofsgiu_target target = ofsgiu_target_memory(&bytes.data, &bytes.size);
    ofsgiu_options options = Options(0, 0, 1);
    options.name = set;
    ofsgiu_error error{};
    ASSERT_EQ(ofsgiu_write(&target, &image, &options, &error), OFSGIU_OK) << error.message;
    const std::string want = set == nullptr ? "kept name" : set;
    const ofsgiu_source source = ofsgiu_source_memory(bytes.data, bytes.size);
    ofsgiu_info info{};
    ASSERT_EQ(ofsgiu_read_info(&source, &info, &error), OFSGIU_OK);
    EXPECT_EQ(std::string(info.image_name), want);
    Owned back;
    ASSERT_EQ(ofsgiu_read(&source, nullptr, &back.image, &error), OFSGIU_OK);
    EXPECT_EQ(std::string(back.image.name), want);
  }
}

// 8 bits to 16 and back on writing: v * 257 up, the rounding rule down.
TEST(HostlibCore, WrittenAtTheOtherDepth) {
  Samples eight = Pattern8(17, 3, 3);
  const std::vector<uint8_t> wide = WriteToMemory(eight, Options(16, 0, 1));
  Owned back;
  ofsgiu_error error{};
  const ofsgiu_source source = ofsgiu_source_memory(wide.data(), wide.size());
  ASSERT_EQ(ofsgiu_read(&source, nullptr, &back.image, &error), OFSGIU_OK);
  const Samples got = FromImage(back.image);
  ASSERT_EQ(got.bits, 16u);
  for (size_t i = 0; i < eight.Count(); ++i) ASSERT_EQ(got.At16(i), eight.bytes[i] * 257u) << i;

  Samples sixteen = Pattern16(17, 3, 3);
  const std::vector<uint8_t> narrow = WriteToMemory(sixteen, Options(8, 0, 0));
  const ofsgiu_source again = ofsgiu_source_memory(narrow.data(), narrow.size());
  Owned low;
  ASSERT_EQ(ofsgiu_read(&again, nullptr, &low.image, &error), OFSGIU_OK);
  EXPECT_EQ(FromImage(low.image).bytes, Rounded(sixteen).bytes);
}

// The rounding rule at its edges, through a 1-row file.
TEST(HostlibCore, SixteenToEightRoundsToTheNearest) {
  const uint16_t values[] = {0, 128, 129, 32767, 32768, 65406, 65407, 65535};
  const uint8_t want[] = {0, 0, 1, 127, 128, 254, 255, 255};
  Samples s;
  s.width = 8;
  s.height = s.channels = 1;
  s.bits = 16;
  s.bytes.resize(16);
  std::memcpy(s.bytes.data(), values, sizeof values);
  const std::vector<uint8_t> file = WriteToMemory(s, Options(0));
  Owned back;
  ofsgiu_error error{};
  const ofsgiu_source source = ofsgiu_source_memory(file.data(), file.size());
  const ofsgiu_options eight = Options(8);
  ASSERT_EQ(ofsgiu_read(&source, &eight, &back.image, &error), OFSGIU_OK);
  EXPECT_EQ(FromImage(back.image).bytes, std::vector<uint8_t>(want, want + 8));
}

// The header alone tells a file that is too large, one cut short and one
// that is not SGI, before any pixel is decoded; bad options are named.
TEST(HostlibCore, FailuresJudgedFromTheHeader) {
  Samples s = Pattern16(20, 10, 3);
  const std::vector<uint8_t> rle = WriteToMemory(s, Options(0, 0, 1));
  const std::vector<uint8_t> verbatim = WriteToMemory(s, Options(0, 0, 0));
  std::vector<uint8_t> huge(verbatim.begin(), verbatim.begin() + 512);
  huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;  // 65535 x 65535 x 3 x 2 bytes
  std::vector<uint8_t> noChannels = huge;
  noChannels[10] = noChannels[11] = 0;
  const std::vector<uint8_t> text(600, 'x');
  const auto cut = [](const std::vector<uint8_t>& v, size_t n) {
    return std::vector<uint8_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    ofsgiu_options options;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {"too large at 16 bits", huge, Options(0), OFSGIU_ERR_TOO_LARGE,
       "image of 65535 x 65535 x 3 16-bit samples is too large (limit 4096 MiB)"},
      {"too large at 8 bits", huge, Options(8), OFSGIU_ERR_TOO_LARGE,
       "image of 65535 x 65535 x 3 samples is too large (limit 4096 MiB)"},
      {"verbatim cut after its header", cut(verbatim, 512), Options(0), OFSGIU_ERR_TRUNCATED,
       "file is truncated"},
      {"verbatim cut in its last row", cut(verbatim, DataEnd(verbatim) - 1), Options(0),
       OFSGIU_ERR_TRUNCATED, "file is truncated"},
      {"run-length cut after its header", cut(rle, 512), Options(0), OFSGIU_ERR_TRUNCATED,
       "file is truncated"},
      {"run-length cut in its tables", cut(rle, 600), Options(0), OFSGIU_ERR_TRUNCATED,
       "file is truncated"},
      {"run-length cut in its rows", cut(rle, DataEnd(rle) - 3), Options(0), OFSGIU_ERR_TRUNCATED,
       "file is truncated"},
      {"short header", cut(rle, 100), Options(0), OFSGIU_ERR_NOT_SGI,
       "file is too short for an SGI header"},
      {"not SGI", text, Options(0), OFSGIU_ERR_NOT_SGI, "not an SGI file"},
      {"no channels", noChannels, Options(0), OFSGIU_ERR_UNSUPPORTED,
       "SGI file of 0 channels (ZSIZE 0), which holds no image"},
      {"depth 12", rle, Options(12), OFSGIU_ERR_ARGUMENT, "depth 12 is not 0 (the file's) or 8"},
      {"channels 2", rle, Options(0, 2), OFSGIU_ERR_ARGUMENT,
       "channel count 2 is not 0 (the file's), 1, 3 or 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ofsgiu_source source = ofsgiu_source_memory(c.file.data(), c.file.size());
    Owned image;
    ofsgiu_error error{};
    EXPECT_EQ(ofsgiu_read(&source, &c.options, &image.image, &error), c.code);
    EXPECT_EQ(std::string(error.message), std::string("memory: ") + c.reason);
    EXPECT_EQ(image.image.pixels, nullptr);
  }
}

struct Shrinker {
  std::string path;
  bool done = false;
};

// A file cut short while it is read: a failure with the reason, never a
// signal.
TEST(HostlibCore, AFileThatShrinksWhileReadFails) {
  Samples s = Pattern8(300, 200, 3);
  const std::vector<uint8_t> file = WriteToMemory(s, Options(0, 0, 0));
  ScratchDir scratch;
  Shrinker shrinker{scratch.Path("shrinking.sgi")};
  WriteBytes(shrinker.path, file);
  const ofsgiu_sink sink{nullptr,
                         [](void* user, uint32_t, const void*) {
                           auto* shrinking = static_cast<Shrinker*>(user);
                           if (!shrinking->done) {
                             shrinking->done = true;
                             std::filesystem::resize_file(shrinking->path, 1000);
                           }
                           return 0;
                         },
                         &shrinker};
  const ofsgiu_source source = ofsgiu_source_file(shrinker.path.c_str());
  ofsgiu_error error{};
  EXPECT_EQ(ofsgiu_read_to(&source, nullptr, &sink, &error), OFSGIU_ERR_TRUNCATED);
  EXPECT_TRUE(shrinker.done);
  EXPECT_NE(std::string(error.message).find("shrank"), std::string::npos) << error.message;
}

TEST(HostlibCore, WritesRefusedForTheirArguments) {
  Samples s = Pattern8(4, 4, 3);
  ScratchDir scratch;
  const std::string path = scratch.Path("out.sgi");
  const std::string longName(80, 'n');
  struct Case {
    const char* what;
    uint32_t width, height, channels, bits;
    ofsgiu_options options;
    const char* name;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {"12 bits", 4, 4, 3, 12, Options(0), nullptr, OFSGIU_ERR_ARGUMENT,
       "bits per sample 12 is not 8 or 16"},
      {"depth 12", 4, 4, 3, 8, Options(12), nullptr, OFSGIU_ERR_ARGUMENT,
       "depth 12 is not 0 (the image's), 8 or 16"},
      {"storage 2", 4, 4, 3, 8, Options(0, 0, 2), nullptr, OFSGIU_ERR_ARGUMENT,
       "unknown storage 2"},
      {"no channels", 4, 4, 0, 8, Options(0), nullptr, OFSGIU_ERR_ARGUMENT,
       "image has no channels"},
      {"no pixels", 0, 4, 3, 8, Options(0), nullptr, OFSGIU_ERR_ARGUMENT, "image has no pixels"},
      {"too wide", 65536, 1, 1, 8, Options(0), nullptr, OFSGIU_ERR_TOO_LARGE,
       "an SGI file holds at most 65535 x 65535 pixels of 65535 channels; the image is 65536 x "
       "1 x 1"},
      {"long name", 4, 4, 3, 8, Options(0), longName.c_str(), OFSGIU_ERR_ARGUMENT,
       "image name longer than 79 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ofsgiu_image image = s.View();
    image.width = c.width;
    image.height = c.height;
    image.channels = c.channels;
    image.bits_per_sample = c.bits;
    ofsgiu_options options = c.options;
    options.name = c.name;
    const ofsgiu_target target = ofsgiu_target_file(path.c_str());
    ofsgiu_error error{};
    EXPECT_EQ(ofsgiu_write(&target, &image, &options, &error), c.code);
    EXPECT_EQ(std::string(error.message), Quote(path) + ": " + c.reason);
    EXPECT_TRUE(scratch.List().empty());
  }
}

// Every corpus file read as the module reads it: for 8-bit files exactly
// its rows at 1, 3 and 4 channels; for 16-bit ones, whose 8-bit samples are
// rounded here where the module takes the high byte, the module's rows are
// the high bytes of the 16-bit samples (but for gray made from RGB, which
// is made here at 16 bits), and the 8-bit read their rounding. Whatever the
// module refuses is refused.
TEST(HostlibCorpus, EveryFileAsTheModuleReadsIt) {
  const std::string dir = SGI_CORPUS_DIR;
  const auto rows = testsupport::ReadManifest(dir);
  if (rows.empty()) GTEST_SKIP() << "no corpus in " << dir;
  for (const testsupport::ManifestRow& row : rows) {
    const std::string path = dir + "/" + row.file;
    for (const int channels : {1, 3, 4}) {
      SCOPED_TRACE(row.file + " at " + std::to_string(channels) + " channels");
      Owned module, wide, narrow;
      ofsgiu_error moduleError{}, wideError{}, narrowError{};
      const int moduleCode = ofsgiu_read_file(path.c_str(), channels, &module.image, &moduleError);
      const ofsgiu_source source = ofsgiu_source_file(path.c_str());
      const ofsgiu_options fileDepth = Options(0, channels), eight = Options(8, channels);
      const int wideCode = ofsgiu_read(&source, &fileDepth, &wide.image, &wideError);
      const int narrowCode = ofsgiu_read(&source, &eight, &narrow.image, &narrowError);
      EXPECT_EQ(wideCode, narrowCode);
      if (moduleCode != OFSGIU_OK) {
        EXPECT_NE(wideCode, OFSGIU_OK) << "the module says: " << moduleError.message;
        continue;
      }
      ASSERT_EQ(wideCode, OFSGIU_OK) << wideError.message;
      const Samples got = FromImage(wide.image);
      const std::vector<uint8_t> rows8 = module.Bytes();
      ASSERT_EQ(got.Count(), rows8.size());
      if (got.bits == 8) {
        EXPECT_EQ(got.bytes, rows8);
        EXPECT_EQ(FromImage(narrow.image).bytes, rows8);
      } else {
        std::vector<uint8_t> high(got.Count());
        for (size_t i = 0; i < got.Count(); ++i) high[i] = static_cast<uint8_t>(got.At16(i) >> 8);
        ofsgiu_info info{};
        ASSERT_EQ(ofsgiu_read_info(&source, &info, nullptr), OFSGIU_OK);
        if (channels != 1 || info.channels < 3) {
          EXPECT_EQ(high, rows8);
        }
        EXPECT_EQ(FromImage(narrow.image).bytes, Rounded(got).bytes);
      }
    }
  }
}

}  // namespace

#if !defined(_WIN32)
// Large images, of either depth, are written by a thread of the library's
// while the next rows are encoded: the same bytes as a small write would
// give, and a failure of the thread's (the file size limit reached) or of
// the caller's rows is reported and leaves nothing.
TEST(HostlibLargeWrites, WrittenWhileEncodedAndFailuresReported) {
  for (const int bits : {8, 16}) {
    // 9.8 M samples.
    Samples big = bits == 8 ? Pattern8(2048, 1600, 3) : Pattern16(2048, 1600, 3);
    ScratchDir scratch;
    const std::string path = scratch.Path("big.sgi");
    for (const int storage : {0, 1}) {
      SCOPED_TRACE(std::to_string(big.bits) + " bits, storage " + std::to_string(storage));
      const ofsgiu_options options = Options(0, 0, storage);
      const std::vector<uint8_t> inMemory = WriteToMemory(big, options);
      ofsgiu_image image = big.View();
      const ofsgiu_target target = ofsgiu_target_file(path.c_str());
      ofsgiu_error error{};
      ASSERT_EQ(ofsgiu_write(&target, &image, &options, &error), OFSGIU_OK) << error.message;
      EXPECT_EQ(ReadBytes(path), inMemory);

      // The caller's rows stop part way.
      struct Stop {
        const Samples* samples;
      } stop{&big};
      ofsgiu_rows rows{};
      rows.shape = image;
      rows.user = &stop;
      rows.row = [](void* user, uint32_t y, void*) -> const void* {
        const Samples* s = static_cast<Stop*>(user)->samples;
        return y == 1200 ? nullptr
                         : s->bytes.data() + size_t{y} * s->width * s->channels * (s->bits / 8);
      };
      const std::string stopped = scratch.Path("stopped.sgi");
      const ofsgiu_target other = ofsgiu_target_file(stopped.c_str());
      EXPECT_EQ(ofsgiu_write_from(&other, &rows, &options, &error), OFSGIU_ERR_STOPPED);
      EXPECT_FALSE(ReadBytes(stopped).has_value());

      // The file size limit, met by the writing thread.
      struct rlimit before {};
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit low = before;
      low.rlim_cur = 1 << 20;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
      const std::string limited = scratch.Path("limited.sgi");
      const ofsgiu_target third = ofsgiu_target_file(limited.c_str());
      const int code = ofsgiu_write(&third, &image, &options, &error);
      setrlimit(RLIMIT_FSIZE, &before);
      EXPECT_EQ(code, OFSGIU_ERR_WRITE);
      EXPECT_EQ(error.system_error, EFBIG) << error.message;
      EXPECT_FALSE(ReadBytes(limited).has_value());
    }
  }
}
#endif
