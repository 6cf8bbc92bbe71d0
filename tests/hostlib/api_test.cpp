// The C API's calls on images the tests make: round trips of every channel
// count and storage through files and memory, reads at another channel
// count, rows through callbacks, the documented failures and their
// messages, replaced files, the module found beside the library, and many
// threads reading and writing at once.

#include <gtest/gtest.h>
#include <ofsgiu/ofsgiu.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib_support.h"

namespace {

using namespace hostlibtest;

std::string Reason(const ofsgiu_error& error) { return error.message + error.reason_offset; }

// ---- round trips ----

struct TripCase {
  uint32_t width, height, channels;
  int flags;
};

class HostlibRoundTrip : public ::testing::TestWithParam<TripCase> {};

TEST_P(HostlibRoundTrip, ThroughFileAndMemory) {
  const TripCase c = GetParam();
  std::vector<uint8_t> pixels = Pattern(c.width, c.height, c.channels, c.width);
  const ofsgiu_image image = View(pixels, c.width, c.height, c.channels);
  ScratchDir scratch;
  const std::string path = scratch.Path("trip.sgi");
  ofsgiu_error error{};
  ASSERT_EQ(ofsgiu_write_file(path.c_str(), &image, c.flags, &error), OFSGIU_OK) << error.message;
  OwnedBytes memory;
  ASSERT_EQ(ofsgiu_write_memory(&image, c.flags, &memory.data, &memory.size, &error), OFSGIU_OK)
      << error.message;
  // One module writes both: the same bytes.
  const auto onDisk = ReadBytes(path);
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(memory.Bytes(), *onDisk);

  Owned fromFile, fromMemory;
  ASSERT_EQ(ofsgiu_read_file(path.c_str(), OFSGIU_CHANNELS_FILE, &fromFile.image, &error),
            OFSGIU_OK)
      << error.message;
  ASSERT_EQ(
      ofsgiu_read_memory(memory.data, memory.size, OFSGIU_CHANNELS_FILE, &fromMemory.image, &error),
      OFSGIU_OK)
      << error.message;
  EXPECT_EQ(fromFile.image.width, c.width);
  EXPECT_EQ(fromFile.image.height, c.height);
  EXPECT_EQ(fromFile.image.channels, c.channels);
  EXPECT_EQ(fromFile.Bytes(), pixels);
  EXPECT_EQ(fromMemory.Bytes(), pixels);

  ofsgiu_info info{};
  ASSERT_EQ(ofsgiu_info_memory(memory.data, memory.size, &info, &error), OFSGIU_OK);
  EXPECT_EQ(info.rle, (c.flags & OFSGIU_WRITE_RLE) ? 1 : 0);
  EXPECT_EQ(info.channels, c.channels);
  EXPECT_EQ(info.bits_per_sample, 8u);
  EXPECT_EQ(info.file_size, memory.size);
  EXPECT_EQ(scratch.List(), std::vector<std::string>{"trip.sgi"}) << "a temporary file is left";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostlibRoundTrip,
                         ::testing::Values(TripCase{1, 1, 1, OFSGIU_WRITE_VERBATIM},
                                           TripCase{37, 11, 1, OFSGIU_WRITE_RLE},
                                           TripCase{64, 48, 3, OFSGIU_WRITE_VERBATIM},
                                           TripCase{64, 48, 3, OFSGIU_WRITE_RLE},
                                           TripCase{300, 7, 4, OFSGIU_WRITE_VERBATIM},
                                           TripCase{300, 7, 4, OFSGIU_WRITE_RLE},
                                           TripCase{1, 200, 4, OFSGIU_WRITE_RLE},
                                           TripCase{1000, 600, 3, OFSGIU_WRITE_RLE}));

// ---- reads at another channel count ----

// Two pixels at each channel count, and what each count reads them as.
struct ConvertCase {
  uint32_t from;
  std::vector<uint8_t> pixels;
  uint32_t to;
  std::vector<uint8_t> expected;
};

class HostlibChannels : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(HostlibChannels, ReadAtACountOtherThanTheFiles) {
  const ConvertCase c = GetParam();
  std::vector<uint8_t> pixels = c.pixels;
  const ofsgiu_image image = View(pixels, 2, 1, c.from);
  OwnedBytes file;
  ofsgiu_error error{};
  ASSERT_EQ(ofsgiu_write_memory(&image, OFSGIU_WRITE_VERBATIM, &file.data, &file.size, &error),
            OFSGIU_OK);
  Owned read;
  ASSERT_EQ(ofsgiu_read_memory(file.data, file.size, static_cast<int>(c.to), &read.image, &error),
            OFSGIU_OK)
      << error.message;
  EXPECT_EQ(read.image.channels, c.to);
  EXPECT_EQ(read.Bytes(), c.expected);
}

// Gray as (299 R + 587 G + 114 B + 500) / 1000: (10, 200, 30) gives 124,
// (255, 255, 0) gives 226.
INSTANTIATE_TEST_SUITE_P(
    Conversions, HostlibChannels,
    ::testing::Values(
        ConvertCase{1, {7, 250}, 1, {7, 250}},
        ConvertCase{1, {7, 250}, 3, {7, 7, 7, 250, 250, 250}},
        ConvertCase{1, {7, 250}, 4, {7, 7, 7, 255, 250, 250, 250, 255}},
        ConvertCase{3, {10, 200, 30, 255, 255, 0}, 1, {124, 226}},
        ConvertCase{3, {10, 200, 30, 255, 255, 0}, 4, {10, 200, 30, 255, 255, 255, 0, 255}},
        ConvertCase{4, {10, 200, 30, 9, 255, 255, 0, 1}, 1, {124, 226}},
        ConvertCase{4, {10, 200, 30, 9, 255, 255, 0, 1}, 3, {10, 200, 30, 255, 255, 0}},
        ConvertCase{4, {10, 200, 30, 9, 255, 255, 0, 1}, 4, {10, 200, 30, 9, 255, 255, 0, 1}}));

// ---- rows through callbacks ----

struct Collected {
  uint32_t width = 0, height = 0, channels = 0;
  int starts = 0;
  std::vector<uint32_t> order;
  std::vector<uint8_t> pixels;
  int stopAtRow = -1;  // the row whose callback returns non-zero
  bool stopAtStart = false;
};

int CollectStart(void* user, uint32_t width, uint32_t height, uint32_t channels) {
  auto* c = static_cast<Collected*>(user);
  ++c->starts;
  c->width = width;
  c->height = height;
  c->channels = channels;
  return c->stopAtStart ? 1 : 0;
}

int CollectRow(void* user, uint32_t y, const uint8_t* samples) {
  auto* c = static_cast<Collected*>(user);
  c->order.push_back(y);
  c->pixels.insert(c->pixels.end(), samples, samples + size_t{c->width} * c->channels);
  return static_cast<int>(y) == c->stopAtRow ? 1 : 0;
}

TEST(HostlibRows, DeliveredFromTheTopOnceEachAndStoppable) {
  std::vector<uint8_t> pixels = Pattern(20, 9, 3);
  const ofsgiu_image image = View(pixels, 20, 9, 3);
  ScratchDir scratch;
  const std::string path = scratch.Path("rows.sgi");
  ofsgiu_error error{};
  ASSERT_EQ(ofsgiu_write_file(path.c_str(), &image, OFSGIU_WRITE_RLE, &error), OFSGIU_OK);

  Collected all;
  const ofsgiu_row_sink sink{CollectStart, CollectRow, &all};
  ASSERT_EQ(ofsgiu_read_rows_file(path.c_str(), 4, &sink, &error), OFSGIU_OK) << error.message;
  EXPECT_EQ(all.starts, 1);
  EXPECT_EQ(all.channels, 4u);
  EXPECT_EQ(all.order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  for (size_t i = 0; i < 20 * 9; ++i) {
    ASSERT_EQ(std::memcmp(&all.pixels[i * 4], &pixels[i * 3], 3), 0) << "pixel " << i;
    ASSERT_EQ(all.pixels[i * 4 + 3], 255) << "pixel " << i;
  }

  // A start without a callback, and a stop at row 4.
  Collected some;
  some.width = 20;
  some.channels = 3;
  some.stopAtRow = 4;
  const ofsgiu_row_sink rowsOnly{nullptr, CollectRow, &some};
  const auto bytes = ReadBytes(path);
  EXPECT_EQ(ofsgiu_read_rows_memory(bytes->data(), bytes->size(), OFSGIU_CHANNELS_FILE, &rowsOnly,
                                    &error),
            OFSGIU_ERR_STOPPED);
  EXPECT_EQ(some.order, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Reason(error), "the caller stopped the read at row 4");
  Collected refused;
  refused.stopAtStart = true;
  const ofsgiu_row_sink refusing{CollectStart, CollectRow, &refused};
  EXPECT_EQ(ofsgiu_read_rows_file(path.c_str(), 1, &refusing, &error), OFSGIU_ERR_STOPPED);
  EXPECT_TRUE(refused.order.empty());
}

// Rows made on demand into the scratch row, asked for in the save's order.
struct Maker {
  const std::vector<uint8_t>* pixels;
  uint32_t rowBytes;
  int asked = 0;
  int failAfter = -1;  // calls before the source gives no row
};

const uint8_t* MakeRow(void* user, uint32_t y, uint8_t* scratch) {
  auto* m = static_cast<Maker*>(user);
  if (m->asked++ == m->failAfter) return nullptr;
  std::memcpy(scratch, m->pixels->data() + size_t{y} * m->rowBytes, m->rowBytes);
  return scratch;
}

TEST(HostlibRows, WrittenFromASourceOfRows) {
  const std::vector<uint8_t> pixels = Pattern(33, 17, 4);
  ScratchDir scratch;
  const std::string path = scratch.Path("made.rgba");
  for (const int flags : {OFSGIU_WRITE_VERBATIM, OFSGIU_WRITE_RLE}) {
    SCOPED_TRACE(flags);
    Maker maker{&pixels, 33 * 4};
    const ofsgiu_row_source source{33, 17, 4, MakeRow, &maker};
    ofsgiu_error error{};
    ASSERT_EQ(ofsgiu_write_rows_file(path.c_str(), &source, flags, &error), OFSGIU_OK)
        << error.message;
    EXPECT_GE(maker.asked, 17);
    Maker again{&pixels, 33 * 4};
    const ofsgiu_row_source memorySource{33, 17, 4, MakeRow, &again};
    OwnedBytes memory;
    ASSERT_EQ(ofsgiu_write_rows_memory(&memorySource, flags, &memory.data, &memory.size, &error),
              OFSGIU_OK);
    EXPECT_EQ(memory.Bytes(), *ReadBytes(path));
    Owned back;
    ASSERT_EQ(ofsgiu_read_file(path.c_str(), OFSGIU_CHANNELS_FILE, &back.image, &error), OFSGIU_OK);
    EXPECT_EQ(back.Bytes(), pixels);

    // A source that gives out: the write stops, the file stays as it was
    // and nothing is left beside it; in memory nothing is handed out.
    Maker failing{&pixels, 33 * 4, 0, 5};
    const ofsgiu_row_source broken{33, 17, 4, MakeRow, &failing};
    const auto before = ReadBytes(path);
    EXPECT_EQ(ofsgiu_write_rows_file(path.c_str(), &broken, flags, &error), OFSGIU_ERR_STOPPED);
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(scratch.List(), std::vector<std::string>{"made.rgba"});
    failing.asked = 0;
    OwnedBytes none;
    EXPECT_EQ(ofsgiu_write_rows_memory(&broken, flags, &none.data, &none.size, &error),
              OFSGIU_ERR_STOPPED);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(std::string(error.message, error.reason_offset), "memory: ");
  }
}

// ---- the header's facts ----

TEST(HostlibInfo, ImageNamesUpToTheirZeroOrAllEightyBytes) {
  std::vector<uint8_t> pixels = Pattern(3, 2, 4);
  const ofsgiu_image image = View(pixels, 3, 2, 4);
  OwnedBytes bytes;
  ASSERT_EQ(ofsgiu_write_memory(&image, OFSGIU_WRITE_RLE, &bytes.data, &bytes.size, nullptr),
            OFSGIU_OK);
  std::vector<uint8_t> file = bytes.Bytes();
  for (const std::string& name : {std::string("hopper"), std::string(80, 'n')}) {
    SCOPED_TRACE(name.size());
    std::fill(file.begin() + 24, file.begin() + 104, 0);
    std::copy(name.begin(), name.end(), file.begin() + 24);
    file[24 + 79] = name.size() == 80 ? 'n' : 0;
    if (name.size() < 80) file[24 + name.size() + 2] = 'x';  // after the zero: not the name's
    ofsgiu_info info{};
    ofsgiu_error error{};
    ASSERT_EQ(ofsgiu_info_memory(file.data(), file.size(), &info, &error), OFSGIU_OK)
        << error.message;
    EXPECT_EQ(std::string(info.image_name), name);
    EXPECT_EQ(info.width, 3u);
    EXPECT_EQ(info.height, 2u);
    EXPECT_EQ(info.channels, 4u);
    EXPECT_EQ(info.rle, 1);
    EXPECT_EQ(info.format, 143);
    EXPECT_EQ(info.bits_per_pixel, 32u);
    EXPECT_STREQ(info.compression, "Run Length");
  }
}

// ---- failures ----

// A valid file of 4 x 4 RGB, run-length, for the cases to damage.
std::vector<uint8_t> SmallFile() {
  std::vector<uint8_t> pixels = Pattern(4, 4, 3);
  const ofsgiu_image image = View(pixels, 4, 4, 3);
  OwnedBytes bytes;
  EXPECT_EQ(ofsgiu_write_memory(&image, OFSGIU_WRITE_RLE, &bytes.data, &bytes.size, nullptr),
            OFSGIU_OK);
  return bytes.Bytes();
}

TEST(HostlibErrors, ReadsFromMemory) {
  const std::vector<uint8_t> file = SmallFile();
  ASSERT_GT(file.size(), 520u);
  const std::vector<uint8_t> text(600, 'x');
  struct Case {
    const char* what;
    const void* data;
    size_t size;
    int channels;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"null", nullptr, 100, 0, OFSGIU_ERR_ARGUMENT, "memory: no bytes (a null pointer)"},
      {"empty", file.data(), 0, 0, OFSGIU_ERR_ARGUMENT, "memory: no bytes (size 0)"},
      {"short header", file.data(), 100, 0, OFSGIU_ERR_NOT_SGI,
       "memory: file is too short for an SGI header"},
      {"rows cut off", file.data(), DataEnd(file) - 8, 0, OFSGIU_ERR_TRUNCATED,
       "memory: file is truncated"},
      {"tables cut off", file.data(), 520, 0, OFSGIU_ERR_TRUNCATED, "memory: file is truncated"},
      {"not SGI", text.data(), text.size(), 0, OFSGIU_ERR_NOT_SGI, "memory: not an SGI file"},
      {"2 channels", file.data(), file.size(), 2, OFSGIU_ERR_ARGUMENT,
       "memory: channel count 2 is not 1, 3 or 4"},
      {"5 channels", file.data(), file.size(), 5, OFSGIU_ERR_ARGUMENT,
       "memory: channel count 5 is not 1, 3 or 4"},
      {"negative", file.data(), file.size(), -1, OFSGIU_ERR_ARGUMENT,
       "memory: channel count -1 is not 1, 3 or 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owned image;
    image.image.pixels = nullptr;
    ofsgiu_error error{};
    EXPECT_EQ(ofsgiu_read_memory(c.data, c.size, c.channels, &image.image, &error), c.code);
    EXPECT_EQ(error.code, c.code);
    EXPECT_STREQ(error.message, c.message);
    EXPECT_EQ(error.reason_offset, 8u);
    EXPECT_EQ(image.image.pixels, nullptr);
    EXPECT_EQ(image.image.width, 0u);
    // Without an error record, the same code.
    EXPECT_EQ(ofsgiu_read_memory(c.data, c.size, c.channels, &image.image, nullptr), c.code);
  }
}

// A caller's reading function: the bytes of a file in memory, each request
// checked to lie within them, or a failure from the request numbered failAt.
struct Fetcher {
  const std::vector<uint8_t>* file;
  int calls = 0;
  int failAt = -1;
  bool outside = false;
  static int ReadAt(void* user, uint64_t offset, void* out, size_t count) {
    auto* self = static_cast<Fetcher*>(user);
    if (self->calls++ == self->failAt) return 1;
    if (offset > self->file->size() || count > self->file->size() - offset) {
      self->outside = true;
      return 1;
    }
    std::memcpy(out, self->file->data() + offset, count);
    return 0;
  }
};

TEST(HostlibReader, ReadsAsMemoryDoesAndFailsWhereItsFunctionDoes) {
  std::vector<uint8_t> pixels = Pattern(37, 11, 4, 37);
  const ofsgiu_image image = View(pixels, 37, 11, 4);
  for (const int flags : {0, OFSGIU_WRITE_RLE}) {
    SCOPED_TRACE(flags);
    OwnedBytes memory;
    ofsgiu_error error{};
    ASSERT_EQ(ofsgiu_write_memory(&image, flags, &memory.data, &memory.size, &error), OFSGIU_OK);
    const std::vector<uint8_t> file = memory.Bytes();
    Fetcher fetcher{&file};
    const ofsgiu_reader reader = {&fetcher, Fetcher::ReadAt};
    const ofsgiu_source source = ofsgiu_source_reader(&reader, file.size());
    Owned read;
    ASSERT_EQ(ofsgiu_read(&source, nullptr, &read.image, &error), OFSGIU_OK) << error.message;
    EXPECT_EQ(read.Bytes(), pixels);
    EXPECT_FALSE(fetcher.outside);
    const int calls = fetcher.calls;
    // A size shorter than the file: the library never asks past it.
    for (const size_t size : {file.size() - 1, size_t{100}}) {
      Fetcher cut{&file};
      const ofsgiu_reader cutReader = {&cut, Fetcher::ReadAt};
      const ofsgiu_source shorter = ofsgiu_source_reader(&cutReader, size);
      Owned none;
      EXPECT_LT(ofsgiu_read(&shorter, nullptr, &none.image, &error), 0);
      EXPECT_FALSE(cut.outside);
    }
    // Each request failing in turn fails the read, as a truncated file.
    for (int at = 0; at < calls; at++) {
      Fetcher failing{&file};
      failing.failAt = at;
      const ofsgiu_reader failingReader = {&failing, Fetcher::ReadAt};
      const ofsgiu_source broken = ofsgiu_source_reader(&failingReader, file.size());
      Owned none;
      EXPECT_EQ(ofsgiu_read(&broken, nullptr, &none.image, &error), OFSGIU_ERR_TRUNCATED) << at;
      EXPECT_STREQ(error.message, "memory: cannot read the bytes");
      EXPECT_EQ(none.image.pixels, nullptr);
    }
  }
  // No function, or no bytes.
  const std::vector<uint8_t> file = SmallFile();
  Fetcher fetcher{&file};
  const ofsgiu_reader noFunction = {&fetcher, nullptr};
  const ofsgiu_reader reader = {&fetcher, Fetcher::ReadAt};
  struct Case {
    ofsgiu_source source;
    const char* message;
  };
  const Case cases[] = {
      {ofsgiu_source_reader(nullptr, file.size()), "memory: no reading function"},
      {ofsgiu_source_reader(&noFunction, file.size()), "memory: no reading function"},
      {ofsgiu_source_reader(&reader, 0), "memory: no bytes (size 0)"},
  };
  for (const Case& c : cases) {
    ofsgiu_info info{};
    ofsgiu_error error{};
    EXPECT_EQ(ofsgiu_read_info(&c.source, &info, &error), OFSGIU_ERR_ARGUMENT);
    EXPECT_STREQ(error.message, c.message);
  }
  EXPECT_EQ(fetcher.calls, 0);
}

TEST(HostlibErrors, FilesThatCannotBeReadOrWritten) {
  ScratchDir scratch;
  const std::string plain = scratch.Path("plain.txt");
  WriteBytes(plain, std::vector<uint8_t>(600, 'x'));
  const std::string missing = scratch.Path("missing.sgi");
  const std::string folder = scratch.Path("");
  struct ReadCase {
    std::string path;
    int code;
    std::string reason;
    int systemError;
  };
  for (const ReadCase& c : {
           ReadCase{missing, OFSGIU_ERR_OPEN, "cannot open file: " + std::string(strerror(ENOENT)),
                    ENOENT},
           ReadCase{folder, OFSGIU_ERR_OPEN, "cannot open file: " + std::string(strerror(EISDIR)),
                    EISDIR},
           ReadCase{plain, OFSGIU_ERR_NOT_SGI, "not an SGI file", 0},
       }) {
    SCOPED_TRACE(c.path);
    Owned image;
    ofsgiu_error error{};
    EXPECT_EQ(ofsgiu_read_file(c.path.c_str(), OFSGIU_CHANNELS_FILE, &image.image, &error), c.code);
    EXPECT_EQ(std::string(error.message), Quote(c.path) + ": " + c.reason);
    EXPECT_EQ(error.system_error, c.systemError);
    ofsgiu_info info{};
    info.width = 5;
    EXPECT_EQ(ofsgiu_info_file(c.path.c_str(), &info, &error), c.code);
    EXPECT_EQ(info.width, 0u) << "the record is zeroed on failure";
  }

  std::vector<uint8_t> pixels = Pattern(8, 8, 3);
  const ofsgiu_image image = View(pixels, 8, 8, 3);
  struct WriteCase {
    std::string path;
    int system;
  };
  std::vector<WriteCase> writes = {
    {scratch.Path("no/such/folder/out.sgi"), ENOENT},
#if defined(_WIN32)
    {plain + "/out.sgi", ENOENT}
  };
#else
    {plain + "/out.sgi", ENOTDIR}
  };
#endif
#if !defined(_WIN32)
  // Only where permissions bind: root writes anywhere.
  const std::string locked = scratch.Path("locked");
  fs::create_directory(locked);
  chmod(locked.c_str(), 0500);
  if (geteuid() != 0) writes.push_back({locked + "/out.sgi", EACCES});
#endif
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(c.path);
    ofsgiu_error error{};
    EXPECT_EQ(ofsgiu_write_file(c.path.c_str(), &image, OFSGIU_WRITE_VERBATIM, &error),
              OFSGIU_ERR_CREATE);
    EXPECT_EQ(std::string(error.message),
              Quote(c.path) + ": cannot create file: " + strerror(c.system));
    EXPECT_EQ(error.system_error, c.system);
    EXPECT_EQ(ofsgiu_write_file(c.path.c_str(), &image, OFSGIU_WRITE_IN_PLACE, &error),
              OFSGIU_ERR_CREATE);
    EXPECT_EQ(Reason(error), std::string("cannot create file: ") + strerror(c.system));
  }
}

TEST(HostlibErrors, ImagesThatCannotBeWritten) {
  std::vector<uint8_t> pixels(16 * 3, 9);
  ScratchDir scratch;
  const std::string path = scratch.Path("out.sgi");
  struct Case {
    ofsgiu_image image;
    int flags;
    int code;
    const char* reason;
  };
  const auto image = [](uint32_t w, uint32_t h, uint32_t c, uint8_t* p) {
    ofsgiu_image made{};
    made.width = w;
    made.height = h;
    made.channels = c;
    made.pixels = p;
    return made;
  };
  const Case cases[] = {
      {image(4, 4, 2, pixels.data()), 0, OFSGIU_ERR_ARGUMENT, "unsupported channel count 2"},
      {image(4, 4, 5, pixels.data()), 0, OFSGIU_ERR_ARGUMENT, "unsupported channel count 5"},
      {image(0, 4, 3, pixels.data()), 0, OFSGIU_ERR_ARGUMENT, "image has no pixels"},
      {image(4, 0, 3, pixels.data()), 0, OFSGIU_ERR_ARGUMENT, "image has no pixels"},
      {image(4, 4, 3, nullptr), 0, OFSGIU_ERR_ARGUMENT, "no image (a null pointer)"},
      {image(65536, 1, 1, pixels.data()), 0, OFSGIU_ERR_TOO_LARGE,
       "an SGI file holds at most 65535 x 65535 pixels; the image is 65536 x 1"},
      {image(4, 4, 3, pixels.data()), 8, OFSGIU_ERR_ARGUMENT, "unknown write flags 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ofsgiu_error error{};
    EXPECT_EQ(ofsgiu_write_file(path.c_str(), &c.image, c.flags, &error), c.code);
    EXPECT_EQ(std::string(error.message), Quote(path) + ": " + c.reason);
    OwnedBytes bytes;
    EXPECT_EQ(ofsgiu_write_memory(&c.image, c.flags, &bytes.data, &bytes.size, &error), c.code);
    EXPECT_EQ(std::string(error.message), std::string("memory: ") + c.reason);
    EXPECT_EQ(bytes.data, nullptr);
  }
  EXPECT_TRUE(scratch.List().empty());
  ofsgiu_error error{};
  EXPECT_EQ(ofsgiu_write_file(path.c_str(), nullptr, 0, &error), OFSGIU_ERR_ARGUMENT);
  EXPECT_EQ(ofsgiu_write_memory(&cases[0].image, 0, nullptr, nullptr, &error), OFSGIU_ERR_ARGUMENT);
  EXPECT_EQ(ofsgiu_write_file(nullptr, &cases[0].image, 0, &error), OFSGIU_ERR_ARGUMENT);
  EXPECT_STREQ(error.message, "no file name");
  EXPECT_EQ(error.reason_offset, 0u);
}

TEST(HostlibErrors, NamesAreQuotedAndLongOnesShortened) {
  ScratchDir scratch;
  // Joined by hand: a path object would take the bytes in the ANSI code page
  // on Windows.
  const std::string odd = scratch.Path("") + "a \"b\"\n\x01\xff.sgi";
  Owned image;
  ofsgiu_error error{};
  EXPECT_EQ(ofsgiu_read_file(odd.c_str(), 0, &image.image, &error), OFSGIU_ERR_OPEN);
  const std::string quotedDir = scratch.Path("");
  EXPECT_EQ(std::string(error.message, error.reason_offset),
            "\"" + Escaped(quotedDir) + "a \\\"b\\\"\\n\\x01\\xff.sgi\": ");
  // A name longer than the line: cut, and the reason still whole.
  const std::string longName = scratch.Path(std::string(1000, 'n'));
  EXPECT_EQ(ofsgiu_read_file(longName.c_str(), 0, &image.image, &error), OFSGIU_ERR_OPEN);
  EXPECT_LT(std::strlen(error.message), sizeof error.message);
  EXPECT_NE(error.system_error, 0);
  EXPECT_EQ(Reason(error), std::string("cannot open file: ") + strerror(error.system_error));
  EXPECT_EQ(std::string(error.message + error.reason_offset - 6, 6), "...\": ");
}

#if !defined(_WIN32)
// A verbatim header of 65535 x 65535 RGB over a sparse file of that size:
// the library refuses the image from its header, before any pixel buffer is
// made, at the most channels of the file's rows and the rows asked for.
TEST(HostlibErrors, ImagesOfMoreThan4GiBAreRefusedAtTheirSize) {
  ScratchDir scratch;
  const std::string path = scratch.Path("huge.rgb");
  std::vector<uint8_t> header(512, 0);
  const uint8_t fields[] = {0x01, 0xDA, 0, 1, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0, 3};
  std::memcpy(header.data(), fields, sizeof fields);
  header[19] = 255;  // PIXMAX
  WriteBytes(path, header);
  const uint64_t size = 512 + uint64_t{65535} * 65535 * 3;
  if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) GTEST_SKIP() << "no sparse file here";
  for (const int channels : {0, 1, 4}) {
    SCOPED_TRACE(channels);
    Owned image;
    ofsgiu_error error{};
    EXPECT_EQ(ofsgiu_read_file(path.c_str(), channels, &image.image, &error), OFSGIU_ERR_TOO_LARGE);
    EXPECT_EQ(Reason(error), std::string("image of 65535 x 65535 x ") +
                                 (channels == 4 ? "4" : "3") +
                                 " samples is too large (limit 4096 MiB)");
    EXPECT_EQ(image.image.pixels, nullptr);
  }
  ofsgiu_info info{};
  ASSERT_EQ(ofsgiu_info_file(path.c_str(), &info, nullptr), OFSGIU_OK);
  EXPECT_EQ(info.file_size, size);
}

TEST(HostlibFiles, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  std::vector<uint8_t> pixels = Pattern(5, 5, 1);
  const ofsgiu_image image = View(pixels, 5, 5, 1);
  ScratchDir scratch;
  const std::string path = scratch.Path("kept.bw");
  WriteBytes(path, {1, 2, 3});
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  ofsgiu_error error{};
  ASSERT_EQ(ofsgiu_write_file(path.c_str(), &image, 0, &error), OFSGIU_OK) << error.message;
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0604u);
  EXPECT_GT(status.st_size, 3);

  const mode_t mask = umask(027);
  const std::string fresh = scratch.Path("fresh.bw");
  const int code = ofsgiu_write_file(fresh.c_str(), &image, 0, &error);
  umask(mask);
  ASSERT_EQ(code, OFSGIU_OK);
  ASSERT_EQ(stat(fresh.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(scratch.List(), (std::vector<std::string>{"fresh.bw", "kept.bw"}));
}

// New content never inherits a replaced file's set-user-ID, set-group-ID or
// sticky bit: it keeps only the permission bits.
TEST(HostlibFiles, AReplacedFilesSetIdBitsAreDropped) {
  std::vector<uint8_t> pixels = Pattern(5, 5, 1);
  const ofsgiu_image image = View(pixels, 5, 5, 1);
  const struct {
    mode_t before, after;
  } cases[] = {{04755, 0755}, {02750, 0750}, {06711, 0711}, {01644, 0644}};
  for (const auto& c : cases) {
    ScratchDir scratch;
    const std::string path = scratch.Path("tool.bw");
    WriteBytes(path, {1, 2, 3});
    ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    if ((status.st_mode & 07777) != c.before) continue;  // a bit the system would not set
    ofsgiu_error error{};
    ASSERT_EQ(ofsgiu_write_file(path.c_str(), &image, 0, &error), OFSGIU_OK) << error.message;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.after)
        << std::oct << c.before << " became " << status.st_mode;
    EXPECT_GT(status.st_size, 3);
  }
}

// A user's file replaced by root stays the user's, as the tool keeps it.
TEST(HostlibFiles, AReplacedFileKeepsItsOwnerAndGroupWhereTheProcessMay) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  std::vector<uint8_t> pixels = Pattern(5, 5, 1);
  const ofsgiu_image image = View(pixels, 5, 5, 1);
  ScratchDir scratch;
  const std::string path = scratch.Path("theirs.bw");
  WriteBytes(path, {1, 2, 3});
  ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0) << strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ofsgiu_error error{};
  ASSERT_EQ(ofsgiu_write_file(path.c_str(), &image, OFSGIU_WRITE_RLE, &error), OFSGIU_OK)
      << error.message;
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 8765u);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_GT(status.st_size, 3);
  EXPECT_EQ(scratch.List(), (std::vector<std::string>{"theirs.bw"}));
}
#endif

// ---- the version ----

TEST(HostlibVersion, IsTheProjects) {
  EXPECT_EQ(std::string(ofsgiu_version()), OFSGIU_TEST_VERSION);
}

// ---- many threads ----

TEST(HostlibThreads, ReadAndWriteAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  ScratchDir scratch;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &scratch, &failures] {
      const uint32_t channels = t % 3 == 0 ? 1 : (t % 3 == 1 ? 3 : 4);
      const uint32_t width = 50 + 13 * static_cast<uint32_t>(t), height = 40;
      std::vector<uint8_t> pixels = Pattern(width, height, channels, static_cast<uint32_t>(t));
      const ofsgiu_image image = View(pixels, width, height, channels);
      const std::string path = scratch.Path("thread" + std::to_string(t) + ".sgi");
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        const int flags = round % 2 ? OFSGIU_WRITE_RLE : OFSGIU_WRITE_VERBATIM;
        ofsgiu_error error{};
        OwnedBytes memory;
        Owned fromFile, fromMemory;
        if (ofsgiu_write_file(path.c_str(), &image, flags, &error) != OFSGIU_OK ||
            ofsgiu_write_memory(&image, flags, &memory.data, &memory.size, &error) != OFSGIU_OK ||
            ofsgiu_read_file(path.c_str(), 0, &fromFile.image, &error) != OFSGIU_OK ||
            ofsgiu_read_memory(memory.data, memory.size, 0, &fromMemory.image, &error) !=
                OFSGIU_OK) {
          failures[t] = error.message;
        } else if (fromFile.Bytes() != pixels || fromMemory.Bytes() != pixels) {
          failures[t] = "pixels differ in round " + std::to_string(round);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace

#if !defined(_WIN32)
// The temporary file of a write lives in a private folder beside the
// target, gone once the write has ended, whether it succeeded or not.
TEST(HostlibFiles, AWriteLeavesNothingButItsTarget) {
  std::vector<uint8_t> pixels = Pattern(6, 4, 3);
  const ofsgiu_image image = View(pixels, 6, 4, 3);
  ScratchDir scratch;
  const std::string path = scratch.Path("kept.rgb");
  ofsgiu_error error{};
  ASSERT_EQ(ofsgiu_write_file(path.c_str(), &image, OFSGIU_WRITE_RLE, &error), OFSGIU_OK)
      << error.message;
  ofsgiu_row_source stopping{};
  stopping.width = 6;
  stopping.height = 4;
  stopping.channels = 3;
  stopping.row = [](void*, uint32_t, uint8_t*) -> const uint8_t* { return nullptr; };
  const std::string failed = scratch.Path("failed.rgb");
  EXPECT_EQ(ofsgiu_write_rows_file(failed.c_str(), &stopping, 0, &error), OFSGIU_ERR_STOPPED);
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"kept.rgb"});
}
namespace {

// Tells the test, through a pipe, that a write is under way, then either
// stops it (a caller's failure) or waits there to be killed.
struct Stalling {
  int ready = -1;
  bool stop = false;
  std::vector<uint8_t> row;
};

const uint8_t* RowThenStall(void* user, uint32_t y, uint8_t* /*scratch*/) {
  auto* s = static_cast<Stalling*>(user);
  if (y < 2) return s->row.data();
  const char byte = 1;
  if (write(s->ready, &byte, 1) != 1) _exit(3);
  if (s->stop) return nullptr;
  for (;;) pause();
}

}  // namespace

namespace {

// The children of every thread of `pid`.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// The open descriptors of `pid`, each as "N what": "socket" for a socket,
// else the file's name.
std::vector<std::string> Descriptors(pid_t pid) {
  std::vector<std::string> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code gone;  // the process has ended: nothing held
  for (const auto& entry : fs::directory_iterator(dir, gone)) {
    std::error_code ignored;
    std::string what = fs::read_symlink(entry.path(), ignored).string();
    if (what.rfind("socket:", 0) == 0) what = "socket";
    found.push_back(entry.path().filename().string() + " " + what);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// Where there are no unnamed files, a write's file is one of its own beside
// the target, never a folder: a file system that keeps an open file's
// removed name (FUSE) would keep such a folder, and so would a SIGKILL. A
// failed write leaves nothing, and neither does a killed one: its watcher
// removes the half-made file.
TEST(HostlibFiles, WithoutUnnamedFilesAFailedOrKilledWriteLeavesNothing) {
  FuseMount mount;
  if (!mount.mounted()) GTEST_SKIP() << "needs root, bindfs and /dev/fuse";
  const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};
  WriteBytes(mount.BackingPath("out.sgi"), kept);
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped by the caller");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      Stalling stalling{ready[1], !kill, std::vector<uint8_t>(64 * 3, 7)};
      const ofsgiu_row_source source{64, 16, 3, RowThenStall, &stalling};
      const std::string target = mount.At("out.sgi");
      const int code = ofsgiu_write_rows_file(target.c_str(), &source, 0, nullptr);
      _exit(code == OFSGIU_ERR_STOPPED ? 0 : 1);
    }
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    // The write's watcher holds nothing of the writer's but its socket and
    // the folder: never the output, whose removed name FUSE would keep.
    // Looked at while the writer stalls; one that stops at once may already
    // have ended its watcher.
    if (kill) {
      const std::vector<pid_t> watchers = Children(pid);
      EXPECT_EQ(watchers.size(), 1u);
      // Read once the watcher has let go of the file it made and handed
      // over, which it does just after the writer has it: up to a second.
      const std::vector<std::string> expected = {
          "0 socket", "1 " + fs::path(mount.At("out.sgi")).parent_path().string()};
      for (const pid_t watcher : watchers) {
        std::vector<std::string> held = Descriptors(watcher);
        const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (held != expected && std::chrono::steady_clock::now() < settle) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          held = Descriptors(watcher);
        }
        EXPECT_EQ(held, expected);
      }
    }
    if (kill) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started);
    if (kill) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The file system lets go of a removed open file once it is closed;
    // after a SIGKILL the writer's watcher removes the half-made file.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mount.Backing().size() > 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(ReadBytes(mount.BackingPath("out.sgi")), kept);
    for (const std::string& name : mount.Backing()) {
      if (name == "out.sgi") continue;
      const std::string path = mount.BackingPath(name);
      struct stat left {};
      ASSERT_EQ(lstat(path.c_str(), &left), 0) << name;
      ADD_FAILURE() << name << std::oct << ": left behind, mode " << left.st_mode;
      fs::remove_all(path);
    }
  }
}

// Reaps every child, as a host's SIGCHLD handler may, before the library's
// own wait for its watcher.
void ReapAll(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// A host of several threads, whose SIGCHLD handler reaps every child, writes
// on the mount: every write succeeds, each leaves its file and nothing else,
// and no watcher outlives its write.
TEST(HostlibFiles, WithoutUnnamedFilesThreadsOfAReapingHostLeaveOnlyTheirFiles) {
  FuseMount mount;
  if (!mount.mounted()) GTEST_SKIP() << "needs root, bindfs and /dev/fuse";
  const pid_t pid = fork();  // the handler stays in the child
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction reap {};
    reap.sa_handler = ReapAll;
    reap.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &reap, nullptr);
    std::vector<uint8_t> pixels(16 * 8 * 3, 9);
    int failures = 0;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          ofsgiu_image image{16, 8, 3, pixels.data(), 8, ""};
          const std::string target = mount.At("out" + std::to_string(t * 8 + i) + ".sgi");
          if (ofsgiu_write_file(target.c_str(), &image, 0, nullptr) != OFSGIU_OK) {
            const std::lock_guard<std::mutex> held(lock);
            ++failures;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // A watcher left running would be a child here still.
    const bool noChild = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    _exit(failures == 0 && noChild ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> names = mount.Backing();
  EXPECT_EQ(names.size(), 32u);
  for (const std::string& name : names) EXPECT_EQ(name.rfind("out", 0), 0u) << name;
}
#endif
