// The C API's calls on descriptors the caller opened: writes land where the
// descriptor is, from its start and cut to what was written, and read back;
// descriptors that cannot serve are refused with the reason, leaving the
// file alone; a failing source leaves the file empty; the caller's
// descriptor is open and at its offset after every call; many threads at once.

#include <gtest/gtest.h>
#include <ofsgiu/ofsgiu.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostlib_support.h"

namespace {

using namespace hostlibtest;

std::string Reason(const ofsgiu_error& error) { return error.message + error.reason_offset; }
std::string Label(const ofsgiu_error& error) {
  return std::string(error.message, error.reason_offset);
}

TEST(HostlibDescriptors, WrittenWhereTheDescriptorIsAndReadBack) {
  struct Case {
    uint32_t width, height, channels;
    int flags;
  };
  for (const Case c : {Case{1, 1, 1, OFSGIU_WRITE_VERBATIM}, Case{37, 20, 3, OFSGIU_WRITE_RLE},
                       Case{64, 33, 4, OFSGIU_WRITE_VERBATIM}, Case{300, 7, 4, OFSGIU_WRITE_RLE},
                       Case{5, 9, 1, OFSGIU_WRITE_RLE | OFSGIU_WRITE_IN_PLACE}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                 std::to_string(c.channels) + ", flags " + std::to_string(c.flags));
    ScratchDir scratch;
    const std::string path = scratch.Path("out.sgi");
    // Longer than any of the images, so that a file not cut to what was
    // written keeps a tail of it.
    const std::vector<uint8_t> stale(200000, 0xA5);
    WriteBytes(path, stale);
    std::vector<uint8_t> pixels =
        Pattern(c.width, c.height, c.channels, static_cast<uint32_t>(c.flags));
    const ofsgiu_image image = View(pixels, c.width, c.height, c.channels);
    OwnedBytes expected;
    ASSERT_EQ(ofsgiu_write_memory(&image, c.flags & OFSGIU_WRITE_RLE, &expected.data,
                                  &expected.size, nullptr),
              OFSGIU_OK);

    const Descriptor fd(OpenDescriptor(path, kOpenReadWrite));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(SeekDescriptor(fd.get(), 5000), 5000);
    ofsgiu_error error{};
    ASSERT_EQ(ofsgiu_write_fd(fd.get(), nullptr, &image, c.flags, &error), OFSGIU_OK)
        << error.message;
    EXPECT_EQ(ReadBytes(path), expected.Bytes());
    const std::vector<uint8_t> written = expected.Bytes();
    const std::vector<uint8_t> start(written.begin(), written.begin() + 8);
    EXPECT_EQ(CheckDescriptor(fd.get(), 5000, start), "");

    // Back through the same descriptor, whole and as rows of another count.
    Owned back;
    ASSERT_EQ(ofsgiu_read_fd(fd.get(), nullptr, OFSGIU_CHANNELS_FILE, &back.image, &error),
              OFSGIU_OK)
        << error.message;
    EXPECT_EQ(back.Bytes(), pixels);
    Owned asGray;
    ASSERT_EQ(ofsgiu_read_file(path.c_str(), 1, &asGray.image, nullptr), OFSGIU_OK);
    std::vector<uint8_t> rows;
    const ofsgiu_row_sink sink{nullptr,
                               [](void* user, uint32_t, const uint8_t* samples) {
                                 auto* out = static_cast<std::vector<uint8_t>*>(user);
                                 out->push_back(samples[0]);
                                 return 0;
                               },
                               &rows};
    ASSERT_EQ(ofsgiu_read_rows_fd(fd.get(), nullptr, 1, &sink, &error), OFSGIU_OK);
    std::vector<uint8_t> firstColumn;
    for (uint32_t y = 0; y < c.height; ++y) firstColumn.push_back(asGray.Bytes()[y * c.width]);
    EXPECT_EQ(rows, firstColumn);
    EXPECT_EQ(CheckDescriptor(fd.get(), 5000, start), "");
  }
}

// Writes rows from a source of rows through a descriptor; the source fails
// at row `stopAt` (never, for -1).
struct RowsSource {
  std::vector<uint8_t> pixels;
  uint32_t width = 0, channels = 0;
  int stopAt = -1;
  static const uint8_t* Row(void* user, uint32_t y, uint8_t* /*scratch*/) {
    auto* self = static_cast<RowsSource*>(user);
    if (static_cast<int>(y) == self->stopAt) return nullptr;
    return self->pixels.data() + size_t{y} * self->width * self->channels;
  }
};

TEST(HostlibDescriptors, AFailingSourceLeavesTheFileEmpty) {
  for (const int flags : {OFSGIU_WRITE_VERBATIM, OFSGIU_WRITE_RLE}) {
    SCOPED_TRACE(flags);
    ScratchDir scratch;
    const std::string path = scratch.Path("out.sgi");
    WriteBytes(path, std::vector<uint8_t>(1000, 1));
    RowsSource rows{Pattern(40, 30, 3), 40, 3, 11};
    const ofsgiu_row_source source{40, 30, 3, RowsSource::Row, &rows};
    const Descriptor fd(OpenDescriptor(path, kOpenReadWrite));
    ASSERT_GE(fd.get(), 0);
    ofsgiu_error error{};
    EXPECT_EQ(ofsgiu_write_rows_fd(fd.get(), "out.sgi", &source, flags, &error),
              OFSGIU_ERR_STOPPED);
    EXPECT_EQ(Label(error), "\"out.sgi\": ");
    EXPECT_EQ(Reason(error), "the caller's rows stopped the write at row 11");
    EXPECT_EQ(ReadBytes(path), std::vector<uint8_t>()) << "part of an image was left";
    EXPECT_EQ(CheckDescriptor(fd.get(), 0, {}), "");
    // The same descriptor takes the whole image afterwards.
    rows.stopAt = -1;
    ASSERT_EQ(ofsgiu_write_rows_fd(fd.get(), nullptr, &source, flags, &error), OFSGIU_OK)
        << error.message;
    Owned back;
    ASSERT_EQ(ofsgiu_read_file(path.c_str(), 0, &back.image, nullptr), OFSGIU_OK);
    EXPECT_EQ(back.Bytes(), rows.pixels);
  }
}

TEST(HostlibDescriptors, RefusedWithTheReasonAndTheFileLeftAlone) {
  ScratchDir scratch;
  const std::string path = scratch.Path("file.sgi");
  std::vector<uint8_t> pixels = Pattern(8, 8, 3);
  const ofsgiu_image image = View(pixels, 8, 8, 3);
  ASSERT_EQ(ofsgiu_write_file(path.c_str(), &image, OFSGIU_WRITE_RLE, nullptr), OFSGIU_OK);
  const std::vector<uint8_t> kept = *ReadBytes(path);
  int pipeFds[2] = {-1, -1};
  ASSERT_TRUE(MakePipe(pipeFds));
  const Descriptor pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  // A descriptor closed already: its number names nothing.
  const int closed = OpenDescriptor(path, kOpenReadOnly);
  ASSERT_GE(closed, 0);
  CloseDescriptor(closed);

  enum class Call { kInfo, kRead, kWrite };
  struct Case {
    const char* what;
    std::function<int()> open;  // the descriptor, owned by the case where it opens one
    bool owned;
    Call call;
    int code;
    std::string reason;
  };
  const std::string notRegular = "not a regular file (a FIFO, a socket or a device)";
  const std::string notReadable =
      "descriptor is not open for reading (write-only, or open only as a path)";
  const std::vector<Case> cases = {
      {"read-only descriptor written", [&] { return OpenDescriptor(path, kOpenReadOnly); }, true,
       Call::kWrite,
#if defined(_WIN32)
       // The runtime keeps no access mode to look at: the first write fails.
       OFSGIU_ERR_WRITE, "write failed: Permission denied"},
#else
       OFSGIU_ERR_CREATE, "descriptor is not open for writing (or only for appending)"},
      {"appending descriptor written",
       [&] { return OpenDescriptor(path, kOpenReadWrite | O_APPEND); }, true, Call::kWrite,
       OFSGIU_ERR_CREATE, "descriptor is not open for writing (or only for appending)"},
      // Said for what it is, not taken for a file too short for a header.
      {"write-only descriptor read", [&] { return OpenDescriptor(path, O_WRONLY); }, true,
       Call::kRead, OFSGIU_ERR_OPEN, notReadable},
#if defined(O_PATH)
      {"path-only descriptor probed", [&] { return OpenDescriptor(path, O_PATH); }, true,
       Call::kInfo, OFSGIU_ERR_OPEN, notReadable},
#endif
      {"folder read", [&] { return OpenDescriptor(scratch.Path(""), kOpenReadOnly); }, true,
       Call::kRead, OFSGIU_ERR_OPEN, "cannot read file: " + std::string(strerror(EISDIR))},
#endif
      {"pipe probed", [&] { return pipeFds[0]; }, false, Call::kInfo, OFSGIU_ERR_OPEN, notRegular},
      {"pipe read", [&] { return pipeFds[0]; }, false, Call::kRead, OFSGIU_ERR_OPEN, notRegular},
      {"pipe written", [&] { return pipeFds[1]; }, false, Call::kWrite, OFSGIU_ERR_CREATE,
       notRegular},
      {"negative descriptor", [] { return -1; }, false, Call::kRead, OFSGIU_ERR_ARGUMENT,
       "no descriptor (-1)"},
#if !defined(_WIN32)
      // (Windows's runtime takes a closed descriptor for a bug of the caller's.)
      {"closed descriptor", [&] { return closed; }, false, Call::kInfo, OFSGIU_ERR_OPEN,
       "cannot read file: " + std::string(strerror(EBADF))},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = c.open();
    const Descriptor owner(c.owned ? fd : -1);
    ASSERT_TRUE(fd >= 0 || !c.owned);
    const bool file = c.owned && c.call == Call::kWrite;
    if (file) {
      ASSERT_EQ(SeekDescriptor(fd, 3), 3);
    }
    ofsgiu_error error{};
    ofsgiu_info info{};
    Owned read;
    int code = OFSGIU_OK;
    switch (c.call) {
      case Call::kInfo:
        code = ofsgiu_info_fd(fd, nullptr, &info, &error);
        break;
      case Call::kRead:
        code = ofsgiu_read_fd(fd, nullptr, OFSGIU_CHANNELS_FILE, &read.image, &error);
        break;
      case Call::kWrite:
        code = ofsgiu_write_fd(fd, nullptr, &image, OFSGIU_WRITE_VERBATIM, &error);
        break;
    }
    EXPECT_EQ(code, c.code) << error.message;
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(Reason(error), c.reason);
    EXPECT_EQ(Label(error), "descriptor " + std::to_string(fd) + ": ");
    EXPECT_EQ(read.image.pixels, nullptr);
    EXPECT_EQ(ReadBytes(path), kept);
    if (file) {
      EXPECT_EQ(CheckDescriptor(fd, 3, std::vector<uint8_t>(kept.begin(), kept.begin() + 8)), "");
    }
  }
  // Named for messages where the caller gives a name.
  ofsgiu_error error{};
  EXPECT_EQ(ofsgiu_read_fd(pipeFds[0], "input \"one\"", 0, nullptr, &error), OFSGIU_ERR_ARGUMENT);
  EXPECT_EQ(Label(error), Quote("input \"one\"") + ": ");
  // The pipe was neither read nor closed.
  char byte = 'x';
#if defined(_WIN32)
  ASSERT_EQ(_write(pipeFds[1], &byte, 1), 1);
#else
  ASSERT_EQ(write(pipeFds[1], &byte, 1), 1);
#endif
  char got = 0;
  ASSERT_EQ(ReadDescriptor(pipeFds[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
}

// Threads write their own files and read them back through descriptors, and
// read one shared descriptor at once, each from the file's start.
TEST(HostlibDescriptors, ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  ScratchDir scratch;
  std::vector<uint8_t> sharedPixels = Pattern(90, 70, 4, 99);
  const std::string sharedPath = scratch.Path("shared.sgi");
  const ofsgiu_image sharedImage = View(sharedPixels, 90, 70, 4);
  ASSERT_EQ(ofsgiu_write_file(sharedPath.c_str(), &sharedImage, OFSGIU_WRITE_RLE, nullptr),
            OFSGIU_OK);
  const Descriptor shared(OpenDescriptor(sharedPath, kOpenReadOnly));
  ASSERT_GE(shared.get(), 0);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint32_t channels = t % 3 == 0 ? 1 : (t % 3 == 1 ? 3 : 4);
      const uint32_t width = 40 + 11 * static_cast<uint32_t>(t), height = 30;
      std::vector<uint8_t> pixels = Pattern(width, height, channels, static_cast<uint32_t>(t));
      const ofsgiu_image image = View(pixels, width, height, channels);
      const Descriptor fd(OpenDescriptor(scratch.Path("t" + std::to_string(t) + ".sgi"),
                                         kOpenReadWrite | kOpenCreate));
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        const int flags = round % 2 ? OFSGIU_WRITE_RLE : OFSGIU_WRITE_VERBATIM;
        ofsgiu_error error{};
        Owned mine, theirs;
        if (ofsgiu_write_fd(fd.get(), nullptr, &image, flags, &error) != OFSGIU_OK ||
            ofsgiu_read_fd(fd.get(), nullptr, 0, &mine.image, &error) != OFSGIU_OK ||
            ofsgiu_read_fd(shared.get(), nullptr, 0, &theirs.image, &error) != OFSGIU_OK) {
          failures[t] = error.message;
        } else if (mine.Bytes() != pixels || theirs.Bytes() != sharedPixels) {
          failures[t] = "pixels differ in round " + std::to_string(round);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
