// The saver: exact bytes, the order of callbacks and kernel calls, refusals,
// every failure path, and round trips through the loader.
#include <gtest/gtest.h>

#include <random>

#include "sgi_files.h"

namespace {

using sgitest::Bytes;
using sgitest::Cat;
using testkernel::Op;

// The host side of a save: a bitmap held top row first or bottom row first
// (by its orientation), and a log of the callbacks.
struct Host {
  // The callbacks compare the address of this member with the one they are given, so the Host must
  // stay in place while a save runs.
  BitmapDesc bitmap{};
  int32_t channels = 0;
  // The rows callback indexes this with the row number it is asked for, so it needs one entry for
  // each row requested, even if that entry is empty.
  std::vector<Bytes> rows;  // bitmap rows in the bitmap's own numbering
  // The interleaved row that is handed to the saver; Begin sizes it and Rows refills it.
  Bytes rowBuffer;
  std::vector<std::string> log;       // "begin", "row N", "end"
  std::vector<size_t> kernelCallsAt;  // kernel calls made before each callback
  testkernel::TestKernel* kernel = nullptr;
  // Zero-based index of the row call that returns stopValue. The default -1 never matches, so no
  // row call stops the save.
  int stopAtRowCall = -1;
  int32_t stopValue = 0;
  int32_t beginResult = 1;
  int32_t endResult = 1;
  int rowCalls = 0;
  // Starts true and is only ever combined with and, so one wrong argument in any callback leaves
  // it false to the end.
  bool stateChecked = true;
};

// A host of `channels` samples per pixel for a bitmap of the given size.
Host MakeHost(testkernel::TestKernel& k, int32_t channels, int32_t width, int32_t height,
              int32_t orientation = 0) {
  // The rows stay empty here, so a test fills them before a save that will ask for them. No
  // pointer into the Host is stored, which lets it be returned by value.
  Host h;
  h.kernel = &k;
  h.channels = channels;
  h.bitmap = BitmapDesc{width, height, 8 * channels, orientation, 0, 0, nullptr, 0, nullptr};
  return h;
}

// Checks that the three output slots arrive null and that the request's values are passed through,
// then fills the slots with addresses inside the Host. Rows and End compare against those
// addresses, which shows that the saver carries each slot on unchanged. The slots are filled even
// when beginResult stops the save.
int32_t Begin(BitmapDesc* bitmap, void** saveContext, int32_t bitsPerPixel, void** userData,
              uint8_t** rowData, int32_t rowCount, void* hostParam1, void* hostParam2,
              void** saveExtra) {
  auto* h = static_cast<Host*>(*userData);
  h->log.push_back("begin");
  h->kernelCallsAt.push_back(h->kernel->Calls().size());
  h->stateChecked = h->stateChecked && bitmap == &h->bitmap && *saveContext == nullptr &&
                    *rowData == nullptr && *saveExtra == nullptr && rowCount == 1 &&
                    bitsPerPixel == 8 * h->channels && hostParam1 == &h->log &&
                    hostParam2 == &h->rows;
  // The extra byte keeps the vector non-empty, so a bitmap of width 0 still gets a non-null row
  // pointer.
  h->rowBuffer.assign(static_cast<size_t>(bitmap->width) * h->channels + 1, 0);
  *rowData = h->rowBuffer.data();
  *saveContext = &h->rowBuffer;
  *saveExtra = &h->kernelCallsAt;
  return h->beginResult;
}

// Supplies one whole interleaved row, all channels together, in the bitmap's own numbering. The
// call count is logged before the row is delivered, which lets tests place each callback between
// kernel calls.
int32_t Rows(BitmapDesc* bitmap, void* saveContext, uint8_t* rowData, int32_t row, int32_t rowCount,
             void* userData, void* hostParam1, void* hostParam2, void* saveExtra) {
  auto* h = static_cast<Host*>(userData);
  h->log.push_back("row " + std::to_string(row));
  h->kernelCallsAt.push_back(h->kernel->Calls().size());
  h->stateChecked = h->stateChecked && bitmap == &h->bitmap && saveContext == &h->rowBuffer &&
                    rowData == h->rowBuffer.data() && rowCount == 1 && hostParam1 == &h->log &&
                    hostParam2 == &h->rows && saveExtra == &h->kernelCallsAt;
  const Bytes& source = h->rows[static_cast<size_t>(row)];
  // An empty row copies nothing, so the buffer keeps what the previous call left in it. The check
  // also keeps a possibly null data pointer away from memcpy.
  if (!source.empty()) std::memcpy(rowData, source.data(), source.size());
  // Compares before incrementing, so stopAtRowCall = 1 stops on the second call. The samples have
  // been copied by then, and the saver has to discard them.
  if (h->rowCalls++ == h->stopAtRowCall) return h->stopValue;
  return FLT_SUCCESS;
}

// Accepts each slot either null or as Begin left it, but nothing else. The user data must be the
// Host in any case, since it is dereferenced first.
int32_t End(BitmapDesc* bitmap, void** saveContext, void** userData, uint8_t** rowData,
            void** saveExtra) {
  auto* h = static_cast<Host*>(*userData);
  h->log.push_back("end");
  h->kernelCallsAt.push_back(h->kernel->Calls().size());
  h->stateChecked = h->stateChecked && bitmap == &h->bitmap &&
                    (*saveContext == nullptr || *saveContext == &h->rowBuffer) &&
                    (*rowData == nullptr || *rowData == h->rowBuffer.data()) &&
                    (*saveExtra == nullptr || *saveExtra == &h->kernelCallsAt);
  return h->endResult;
}

int32_t SaveHost(Host& h, const char* name, int32_t bitsPerPixel, int32_t format) {
  // The request holds only a pointer into this name, so the name has to live until fltSave
  // returns.
  const sgitest::NativeName native = sgitest::Native(name);
  // The Host itself is the user data, while its log and its rows serve as two distinct host
  // parameters, so a callback given them in the wrong order would notice.
  SaveRequest req{native.c_str(), &h.bitmap, bitsPerPixel, format, &h,
                  &h.log,         &h.rows,   Begin,        End,    Rows};
  return fltSave(&req);
}

// The 2 x 2 RGB bitmap of the worked example, bitmap row 0 first.
Host Example(testkernel::TestKernel& k, int32_t orientation) {
  Host h;
  h.kernel = &k;
  h.channels = 3;
  h.bitmap.width = 2;
  h.bitmap.height = 2;
  h.bitmap.bitsPerPixel = 8;  // not read: the request's depth counts
  h.bitmap.orientation = orientation;
  h.rows = {{0x10, 0x20, 0x30, 0x11, 0x20, 0x31}, {0x40, 0x50, 0x60, 0x40, 0x50, 0x61}};
  return h;
}

// The expected header for 2 x 2 x 3 with big-endian fields: storage is byte 2, the sizes are the
// pairs at 6, 8 and 10, and byte 19 is the low byte of the word at 16, making it 255. The rest is
// zero.
Bytes ExampleHeader(uint8_t storage) {
  Bytes h(512, 0);
  const uint8_t head[] = {0x01, 0xDA, storage, 0x01, 0x00, 0x03,
                          0x00, 0x02, 0x00,    0x02, 0x00, 0x03};
  std::memcpy(h.data(), head, sizeof head);
  h[19] = 0xFF;
  return h;
}

// Writes each value high byte first, with shifts of 24, 16, 8 and 0. For example 563, which is
// 0x233, becomes 00 00 02 33.
Bytes Be32s(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values)
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (24 - 8 * k)));
  return b;
}

// The file holds one channel after another, each from the bottom row up. In the verbatim top-first
// case, bitmap row 1 is therefore file row 0, and the body begins 40 40 before 10 11. Run-length
// packets are instead appended in the order the rows are asked for, so both orientations share the
// same packet bytes and differ only in the tables.
TEST(SaveExample, WritesTheseBytes) {
  // Six rows of packets with lengths 3, 2, 2, 2, 3 and 3. They start at 560, behind the header and
  // 48 table bytes, hence at 560, 563, 565, 567, 569 and 572. With the top row first, the two
  // entries of each channel are swapped.
  const Bytes rowData = {0x82, 0x10, 0x11, 0x02, 0x40, 0x02, 0x20, 0x02,
                         0x50, 0x82, 0x30, 0x31, 0x82, 0x60, 0x61};
  const struct {
    const char* name;
    int32_t orientation;
    int32_t format;
    Bytes body;
  } cases[] = {
      {"verbatim, top row first",
       0,
       142,
       {0x40, 0x40, 0x10, 0x11, 0x50, 0x50, 0x20, 0x20, 0x60, 0x61, 0x30, 0x31}},
      {"verbatim, bottom row first",
       4,
       142,
       {0x10, 0x11, 0x40, 0x40, 0x20, 0x20, 0x50, 0x50, 0x30, 0x31, 0x60, 0x61}},
      {"run-length, top row first", 0, 143,
       Cat(Cat(Be32s({563, 560, 567, 565, 572, 569}), Be32s({2, 3, 2, 2, 3, 3})), rowData)},
      {"run-length, bottom row first", 4, 143,
       Cat(Cat(Be32s({560, 563, 565, 567, 569, 572}), Be32s({3, 2, 2, 2, 3, 3})), rowData)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkernel::TestKernel k;
    Host h = Example(k, c.orientation);
    ASSERT_EQ(SaveHost(h, "out.sgi", 24, c.format), FLT_SUCCESS);
    const Bytes expected = Cat(ExampleHeader(c.format == 143 ? 1 : 0), c.body);
    EXPECT_EQ(k.FileBytes("out.sgi"), expected);
    // Run-length: 512 + 48 + 15 = 575. Verbatim: 512 + 2 * 2 * 3 = 524.
    EXPECT_EQ(k.FileBytes("out.sgi").size(), c.format == 143 ? 575u : 524u);
    EXPECT_TRUE(h.stateChecked);
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

TEST(SaveExample, OnePixelRunLengthFile) {
  testkernel::TestKernel k;
  Host h = MakeHost(k, 1, 1, 1);
  h.rows = {{0x77}};
  ASSERT_EQ(SaveHost(h, "one.sgi", 8, 143), FLT_SUCCESS);
  const Bytes& f = k.FileBytes("one.sgi");
  // 512 header bytes, one 4-byte start, one 4-byte length and a 2-byte packet. The reserve byte
  // goes to 519, the last byte of the length table, and the length 2 must overwrite it.
  ASSERT_EQ(f.size(), 522u);
  EXPECT_EQ(sgi::ReadBe16(f.data() + 4), 2u);   // DIMENSION
  EXPECT_EQ(sgi::ReadBe16(f.data() + 10), 1u);  // ZSIZE
  EXPECT_EQ(sgi::ReadBe32(f.data() + 512), 520u);
  EXPECT_EQ(sgi::ReadBe32(f.data() + 516), 2u);
  EXPECT_EQ(f[519], 0x02);  // where the reserve byte stood
  EXPECT_EQ(f[520], 0x01);
  EXPECT_EQ(f[521], 0x77);
}

// One expected kernel call. The two numbers take their meaning from op; where both are unused,
// only the kind of call and its place in the sequence are compared.
struct Expect {
  Op op;
  int64_t a;  // Open: flags; Write: count; Seek: offset; Alloc: size; else unused
  int64_t b;  // Open: mode; Seek: origin; Alloc: flag; else unused
};

// Compares the complete log in order, so an extra call fails as surely as a missing one. Pointers
// aren't compared here; a test that cares which block is freed checks that itself.
void ExpectCalls(const testkernel::TestKernel& k, const std::vector<Expect>& expected) {
  const auto& calls = k.Calls();
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = calls[i];
    const auto& e = expected[i];
    ASSERT_EQ(c.op, e.op);
    switch (e.op) {
      case Op::Open:
        EXPECT_EQ(c.flags, e.a);
        EXPECT_EQ(c.mode, e.b);
        break;
      case Op::Write:
        EXPECT_EQ(c.count, e.a);
        // The write must also have been accepted in full, not only requested with the right count.
        EXPECT_EQ(c.result, e.a);
        break;
      case Op::Seek:
        EXPECT_EQ(c.offset, e.a);
        EXPECT_EQ(c.origin, e.b);
        break;
      case Op::Alloc:
        EXPECT_EQ(c.count, e.a);
        EXPECT_EQ(c.flags, e.b);
        break;
      default:
        break;
    }
  }
}

TEST(SaveSequence, RunLengthSaveMakesTheseCalls) {
  testkernel::TestKernel k;
  Host h = Example(k, 0);
  ASSERT_EQ(SaveHost(h, "out.sgi", 24, 143), FLT_SUCCESS);
  // After the header the position is 512, so seeking 47 further puts the reserve byte on the last
  // of the 48 table bytes. Each table takes 2 rows * 3 channels * 4 bytes = 24. The allocation of
  // 2 is one channel's row, and the one of 4 receives its packets.
  std::vector<Expect> e = {{Op::Open, 0x0302, 0x0080}, {Op::Write, 512, 0}, {Op::Alloc, 2, 1},
                           {Op::Seek, 47, 1},          {Op::Write, 1, 0},   {Op::Alloc, 24, 1},
                           {Op::Alloc, 24, 1},         {Op::Alloc, 4, 2}};
  for (int64_t n : {3, 2, 2, 2, 3, 3}) {
    // A seek by 0 from the current position moves nothing; it asks where the row is about to
    // start, which is the value for the start table.
    e.push_back({Op::Seek, 0, 1});
    e.push_back({Op::Write, n, 0});
  }
  // The tables are known only once all rows are packed, so the saver returns to 512 and writes
  // them over the reserved space.
  e.insert(e.end(), {{Op::Seek, 512, 0},
                     {Op::Write, 24, 0},
                     {Op::Write, 24, 0},
                     {Op::Free, 0, 0},
                     {Op::Free, 0, 0},
                     {Op::Free, 0, 0},
                     {Op::Free, 0, 0},
                     {Op::Close, 0, 0}});
  ExpectCalls(k, e);
  const auto& calls = k.Calls();
  // Frees: starttab, lengthtab, channel row buffer, packet buffer.
  EXPECT_EQ(calls[23].pointer, calls[5].pointer);
  EXPECT_EQ(calls[24].pointer, calls[6].pointer);
  EXPECT_EQ(calls[25].pointer, calls[2].pointer);
  EXPECT_EQ(calls[26].pointer, calls[7].pointer);
  EXPECT_EQ(calls[4].offset, 559);  // the reserve byte's place
  // Callbacks: begin before the open, each row before its seek, end after the tables are freed.
  EXPECT_EQ(h.log, (std::vector<std::string>{"begin", "row 0", "row 1", "row 0", "row 1", "row 0",
                                             "row 1", "end"}));
  // Eight calls precede the first row and each row adds two. The end callback sees 25: 23 calls up
  // to the last table write and the two table frees. The two buffer frees and the close follow it.
  EXPECT_EQ(h.kernelCallsAt, (std::vector<size_t>{0, 8, 10, 12, 14, 16, 18, 25}));
}

TEST(SaveSequence, VerbatimSaveMakesTheseCalls) {
  testkernel::TestKernel k;
  Host h = Example(k, 0);
  ASSERT_EQ(SaveHost(h, "out.sgi", 24, 142), FLT_SUCCESS);
  std::vector<Expect> e = {{Op::Open, 0x0302, 0x0080},
                           {Op::Write, 512, 0},
                           {Op::Alloc, 2, 1},
                           {Op::Seek, 11, 1},
                           {Op::Write, 1, 0}};
  // A row's place is 512 + (channel * height + file row) * width. With the top row first, bitmap
  // row 0 is file row 1, so channel 0 starts at 512 + 1 * 2 = 514 and then steps back to 512. No
  // position query is needed, because the offsets are computed.
  for (int64_t offset : {514, 512, 518, 516, 522, 520}) {
    e.push_back({Op::Seek, offset, 0});
    e.push_back({Op::Write, 2, 0});
  }
  e.insert(e.end(), {{Op::Free, 0, 0}, {Op::Close, 0, 0}});
  ExpectCalls(k, e);
  // The 12 body bytes end at 524, so the reserve byte at 523 gives the file its full length before
  // any row is written.
  EXPECT_EQ(k.Calls()[4].offset, 523);
  EXPECT_EQ(h.kernelCallsAt.back(), 17u);  // end comes before the free and the close
}

TEST(SaveSequence, GrayVerbatimWritesNoReserveByte) {
  testkernel::TestKernel k;
  Host h = MakeHost(k, 1, 3, 2, 4);
  h.rows = {{1, 2, 3}, {4, 5, 6}};
  ASSERT_EQ(SaveHost(h, "g.sgi", 8, 142), FLT_SUCCESS);
  // Three writes are the header and the two rows. With orientation 4 the bitmap rows are already
  // in file order, so the offsets rise from 512 by the width of 3.
  const auto writes = k.CallsOf(Op::Write);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].offset, 512);
  EXPECT_EQ(writes[2].offset, 515);
  EXPECT_EQ(k.FileBytes("g.sgi").size(), 518u);
}

// The checks come before the begin callback, so a refused save has nothing to end or release. The
// sizes 65536 and 70000 don't fit the header's 16-bit fields, of which 65535 is the largest value.
TEST(SaveRefusals, CallNoCallbackAndTouchNoFile) {
  const struct {
    const char* name;
    int32_t width, height, bitsPerPixel, format;
    int32_t expected;
  } cases[] = {
      {"depth 16", 2, 2, 16, 143, FLT_ERR_BAD_BITS_PER_PIXEL},
      {"depth 0", 2, 2, 0, 142, FLT_ERR_BAD_BITS_PER_PIXEL},
      {"negative width", -1, 2, 24, 142, FLT_ERR_BAD_FORMAT},
      {"negative height", 2, -5, 24, 143, FLT_ERR_BAD_FORMAT},
      {"width beyond 16 bits", 65536, 1, 8, 142, FLT_ERR_BAD_FORMAT},
      {"height beyond 16 bits", 1, 70000, 8, 143, FLT_ERR_BAD_FORMAT},
      {"unknown format", 2, 2, 24, 144, FLT_ERR_BAD_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkernel::TestKernel k;
    Host h = MakeHost(k, c.bitsPerPixel / 8, c.width, c.height);
    EXPECT_EQ(SaveHost(h, "out.sgi", c.bitsPerPixel, c.format), c.expected);
    EXPECT_TRUE(h.log.empty());
    EXPECT_TRUE(k.Calls().empty());
  }
}

TEST(SaveCallbacks, BeginStopsTheSaveBeforeTheFileIsCreated) {
  // The other tests continue on 1; the values here lie on both sides of it. Each one, including 0,
  // comes back unchanged as the result of the save, and the end callback still runs.
  for (int32_t stop : {0, -2, 9}) {
    testkernel::TestKernel k;
    Host h = Example(k, 0);
    h.beginResult = stop;
    EXPECT_EQ(SaveHost(h, "out.sgi", 24, 143), stop);
    EXPECT_EQ(h.log, (std::vector<std::string>{"begin", "end"}));
    EXPECT_FALSE(k.HasFile("out.sgi"));
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

// The host has no notion of channels: it is asked for the same three rows four times, and the
// saver picks one channel from each pass. A host must therefore be able to deliver a row
// repeatedly, here 12 row calls in all.
TEST(SaveCallbacks, RowsAreAskedOncePerChannelInBitmapOrder) {
  testkernel::TestKernel k;
  Host h = MakeHost(k, 4, 2, 3);
  h.rows.assign(3, Bytes(8, 7));
  ASSERT_EQ(SaveHost(h, "out.sgi", 32, 142), FLT_SUCCESS);
  std::vector<std::string> expected = {"begin"};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 3; ++r) expected.push_back("row " + std::to_string(r));
  expected.push_back("end");
  EXPECT_EQ(h.log, expected);
}

TEST(SaveCallbacks, ARowsStopLeavesWhatWasWritten) {
  testkernel::TestKernel k;
  Host h = Example(k, 0);
  // The second row call stops the save, so only bitmap row 0 of the first channel has been packed.
  // Its three bytes at 560 make the file 563 bytes long, and the tables are never filled in.
  h.stopAtRowCall = 1;
  h.stopValue = 5;
  EXPECT_EQ(SaveHost(h, "out.sgi", 24, 143), 5);
  EXPECT_EQ(h.log.back(), "end");
  EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "end"), 1);
  // Header, an empty table area but for its reserve byte, the first row's packets.
  const Bytes& f = k.FileBytes("out.sgi");
  ASSERT_EQ(f.size(), 563u);
  EXPECT_TRUE(std::all_of(f.begin() + 512, f.begin() + 559, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(f[559], 0x30);
  EXPECT_EQ(Bytes(f.begin() + 560, f.end()), (Bytes{0x82, 0x10, 0x11}));
  EXPECT_TRUE(sgitest::KernelClean(k));
}

// The begin callback may put a pointer of its own in *userData: the rows
// and end callbacks receive that one, not the request's. Both are logs, so
// a callback handed the wrong one writes where the test looks.
struct UserDataLog {
  std::vector<std::string> calls;
  UserDataLog* replacement = nullptr;
  // Two pixels of three samples, the row size of the bitmap that the test below saves.
  Bytes row = Bytes(6, 0x33);
};

// Logs to the requested object, then swaps in its replacement. The row buffer still belongs to the
// requested log, so that one must outlive the save too.
int32_t BeginReplacingUserData(BitmapDesc*, void**, int32_t, void** userData, uint8_t** rowData,
                               int32_t, void*, void*, void**) {
  auto* log = static_cast<UserDataLog*>(*userData);
  log->calls.push_back("begin");
  *rowData = log->row.data();
  *userData = log->replacement;
  return FLT_SUCCESS;
}

int32_t RowsLogUserData(BitmapDesc*, void*, uint8_t*, int32_t row, int32_t, void* userData, void*,
                        void*, void*) {
  static_cast<UserDataLog*>(userData)->calls.push_back("row " + std::to_string(row));
  return FLT_SUCCESS;
}

int32_t EndLogsUserData(BitmapDesc*, void**, void** userData, uint8_t**, void**) {
  static_cast<UserDataLog*>(*userData)->calls.push_back("end");
  return FLT_SUCCESS;
}

TEST(SaveCallbacks, TheUserDataThatBeginLeavesGoesToRowsAndEnd) {
  // The two storage forms are both run, because each must pass on the replaced pointer.
  for (const int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
    SCOPED_TRACE(format);
    testkernel::TestKernel k;
    // The replacement's log must hold all row calls and the end, while the requested one sees only
    // begin; a single misdirected callback shows up in both lists.
    UserDataLog requested, replacement;
    requested.replacement = &replacement;
    BitmapDesc bitmap{2, 2, 24, 0, 0, 0, nullptr, 0, nullptr};
    const sgitest::NativeName name = sgitest::Native("out.sgi");
    SaveRequest req{name.c_str(),    &bitmap,        24,      format,
                    &requested,      nullptr,        nullptr, BeginReplacingUserData,
                    EndLogsUserData, RowsLogUserData};
    ASSERT_EQ(fltSave(&req), FLT_SUCCESS);
    EXPECT_EQ(requested.calls, std::vector<std::string>{"begin"});
    EXPECT_EQ(replacement.calls, (std::vector<std::string>{"row 0", "row 1", "row 0", "row 1",
                                                           "row 0", "row 1", "end"}));
    EXPECT_EQ(req.userData, &requested);  // the request itself is not written
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

// A null file name goes to the kernel like any other, which cannot create
// it: one open, the end callback, and nothing left open or allocated.
TEST(SaveFile, ANullFileNameIsOneFailedCreate) {
  testkernel::TestKernel k;
  Host h = Example(k, 0);
  SaveRequest req{nullptr, &h.bitmap, 24,  FLT_FORMAT_SGI_RLE, &h, &h.log, &h.rows,
                  Begin,   End,       Rows};
  EXPECT_EQ(fltSave(&req), FLT_ERR_FILE_CREATE);
  EXPECT_EQ(k.CallsOf(Op::Open).size(), 1u);
  EXPECT_EQ(h.log, (std::vector<std::string>{"begin", "end"}));
  EXPECT_TRUE(sgitest::KernelClean(k));
}

// Every allocation and release of a save carries the module's source path
// and a line, as the kernel's accounting expects.
TEST(SaveFile, AllocationsAndReleasesNameTheirSource) {
  for (const int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
    SCOPED_TRACE(format);
    testkernel::TestKernel k;
    Host h = Example(k, 0);
    ASSERT_EQ(SaveHost(h, "out.sgi", 24, format), FLT_SUCCESS);
    const auto allocs = k.CallsOf(Op::Alloc);
    const auto frees = k.CallsOf(Op::Free);
    // Run-length takes the channel row, two tables and the packet buffer; verbatim takes only the
    // channel row.
    EXPECT_EQ(allocs.size(), format == FLT_FORMAT_SGI_RLE ? 4u : 1u);
    EXPECT_EQ(frees.size(), allocs.size());
    for (const auto* calls : {&allocs, &frees}) {
      for (const auto& c : *calls) {
        EXPECT_EQ(c.path, u"api/filters/sgi/common/sgi");
        EXPECT_GT(c.line, 0);
      }
    }
    EXPECT_TRUE(sgitest::KernelClean(k));
  }
}

// Unlike the results of begin and rows, which can stop a save and become its result, this one
// arrives when the outcome is already settled.
TEST(SaveCallbacks, TheEndResultIsIgnored) {
  for (int32_t endResult : {0, -1, 42}) {
    testkernel::TestKernel k;
    Host h = Example(k, 4);
    h.endResult = endResult;
    EXPECT_EQ(SaveHost(h, "out.sgi", 24, 142), FLT_SUCCESS);
  }
}

TEST(SaveFile, ReplacesALongerFileEntirely) {
  testkernel::TestKernel k;
  // The old file is longer than the new one, so leftovers behind byte 575 would show in the size.
  k.AddFile("out.sgi", Bytes(10000, 0x99));
  Host h = Example(k, 0);
  ASSERT_EQ(SaveHost(h, "out.sgi", 24, 143), FLT_SUCCESS);
  EXPECT_EQ(k.FileBytes("out.sgi").size(), 575u);
}

// The requested depth alone decides the dimension and channel fields: 8 gives 2 and 1, 24 gives 3
// and 3, 32 gives 3 and 4. The single row keeps dimension 3 for colour.
TEST(SaveFile, TheHeaderFollowsTheRequestedDepth) {
  for (int32_t bpp : {8, 24, 32}) {
    testkernel::TestKernel k;
    Host h = MakeHost(k, bpp / 8, 3, 1);
    h.bitmap.bitsPerPixel = 16;  // the bitmap's own depth plays no part
    h.rows = {Bytes(static_cast<size_t>(3 * h.channels), 1)};
    ASSERT_EQ(SaveHost(h, "out.sgi", bpp, 143), FLT_SUCCESS);
    const Bytes& f = k.FileBytes("out.sgi");
    EXPECT_EQ(sgi::ReadBe16(f.data() + 4), bpp == 8 ? 2u : 3u);
    EXPECT_EQ(sgi::ReadBe16(f.data() + 10), static_cast<uint32_t>(bpp / 8));
    EXPECT_EQ(f[3], 1);
    EXPECT_EQ(sgi::ReadBe32(f.data() + 16), 255u);
    EXPECT_TRUE(std::all_of(f.begin() + 12, f.begin() + 16, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(f.begin() + 20, f.begin() + 512, [](uint8_t b) { return b == 0; }));
  }
}

TEST(SaveFile, EmptyBitmapsSaveAsEmptyImagesThatLoadBack) {
  for (int32_t format : {142, 143})
    for (int32_t bpp : {8, 24, 32})
      for (auto [w, hgt] : {std::pair{0, 0}, {0, 5}, {5, 0}}) {
        SCOPED_TRACE(testing::Message() << format << " " << bpp << " " << w << "x" << hgt);
        testkernel::TestKernel k;
        Host h = MakeHost(k, bpp / 8, w, hgt);
        h.rows.assign(static_cast<size_t>(hgt), Bytes());
        ASSERT_EQ(SaveHost(h, "e.sgi", bpp, format), FLT_SUCCESS);
        // Each row of each channel has two 4-byte table entries even when it holds no samples: 0 x
        // 5 at 24 bits gives 8 * 5 * 3 = 120. Without rows there are no tables at all.
        const uint64_t tables = format == 143 ? 8ull * hgt * (bpp / 8) : 0;
        const Bytes& f = k.FileBytes("e.sgi");
        EXPECT_EQ(f.size(), 512 + tables);
        // No reserve byte outside its area: the header's tail stays zero.
        EXPECT_TRUE(std::all_of(f.begin() + 20, f.begin() + 512, [](uint8_t b) { return b == 0; }));
        const sgitest::Delivery d = sgitest::LoadFile("e.sgi", bpp);
        EXPECT_EQ(d.result, FLT_SUCCESS);
        EXPECT_EQ(d.bitmap.width, w);
        EXPECT_EQ(d.bitmap.height, hgt);
        EXPECT_EQ(static_cast<int>(d.rows.size()), hgt);
        EXPECT_TRUE(sgitest::KernelClean(k));
      }
}

TEST(SaveFile, VerbatimOffsetsAreComputedIn64Bits) {
  testkernel::TestKernel k;
  // The body would be about 12 GB; its bytes are dropped, while the file size is still tracked for
  // the check below.
  k.SetDiscardWrites(true);
  Host h = MakeHost(k, 3, 65535, 65535, 4);
  h.rows.assign(65535, Bytes());  // the rows callback copies nothing
  h.rows[0].assign(3 * 65535, 5);
  // The very first row call ends the save, so only the reserve byte's seek is made and only row 0
  // needs samples.
  h.stopAtRowCall = 0;
  h.stopValue = 3;
  EXPECT_EQ(SaveHost(h, "big.sgi", 24, 142), 3);
  const auto seeks = k.CallsOf(Op::Seek);
  ASSERT_EQ(seeks.size(), 1u);
  // 3 * 65535 * 65535 - 1 = 12884508674, far beyond 32 bits. The seek is relative to the end of
  // the header, so the size below adds 512.
  EXPECT_EQ(seeks[0].offset, 3ll * 65535 * 65535 - 1);
  EXPECT_EQ(k.FileSize("big.sgi"), 512 + 3ull * 65535 * 65535);
  EXPECT_TRUE(sgitest::KernelClean(k));
}

// Each kernel call of a clean save failed in turn.
TEST(SaveFaults, EveryFailureIsReportedEndedOnceAndReleased) {
  for (int32_t format : {142, 143}) {
    // A clean save supplies the counts, so the fault list follows the saver if its number of
    // writes or allocations changes.
    int writes = 0, allocs = 0;
    {
      testkernel::TestKernel k;
      Host h = Example(k, 0);
      ASSERT_EQ(SaveHost(h, "out.sgi", 24, format), FLT_SUCCESS);
      writes = k.CallCount(Op::Write);
      allocs = k.CallCount(Op::Alloc);
    }
    struct Fault {
      Op op;
      int n;
      int32_t expected;
    };
    std::vector<Fault> faults = {{Op::Open, 1, FLT_ERR_FILE_CREATE}};
    for (int n = 1; n <= allocs; ++n) faults.push_back({Op::Alloc, n, FLT_ERR_NO_MEMORY});
    for (int n = 1; n <= writes; ++n) {
      // The verbatim reserve byte (write 2) is not checked: a later write reports.
      const bool unchecked = format == 142 && n == 2;
      faults.push_back({Op::Write, n, unchecked ? FLT_SUCCESS : FLT_ERR_FILE_WRITE});
    }
    if (format == 143) {
      // Seeks 2 to 7 ask where each row goes: without an answer the row's
      // offset is unknown and the save stops.
      for (int n = 2; n <= 7; ++n) faults.push_back({Op::Seek, n, FLT_ERR_FILE_WRITE});
    }
    for (const auto& f : faults) {
      for (bool shortCount : {false, true}) {
        // Only a write can come back with fewer bytes than asked, so the other operations are
        // tried once, as plain failures.
        if (shortCount && f.op != Op::Write) continue;
        SCOPED_TRACE(testing::Message() << "format " << format << " op " << static_cast<int>(f.op)
                                        << " #" << f.n << (shortCount ? " short" : ""));
        testkernel::TestKernel k;
        Host h = Example(k, 0);
        if (shortCount) {
          k.ShortNth(f.op, f.n, 0);
        } else {
          k.FailNth(f.op, f.n);
        }
        EXPECT_EQ(SaveHost(h, "out.sgi", 24, format), f.expected);
        // However far the save got, the host hears end exactly once and last, including when the
        // file could not be created.
        EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "end"), 1);
        EXPECT_EQ(h.log.back(), "end");
        EXPECT_TRUE(sgitest::KernelClean(k));
        // Tables go before end; the buffers and the file after it.
        const auto& calls = k.Calls();
        const size_t endAt = h.kernelCallsAt.back();
        const void* tables[2] = {nullptr, nullptr};
        int tableAllocs = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
          // Tables are recognised by flag 1 and size 24. The channel row has size 2 and the packet
          // buffer flag 2, so neither matches. A verbatim save has no match, and all its frees
          // must then come after end.
          if (calls[i].op == Op::Alloc && calls[i].flags == 1 && calls[i].count == 24 &&
              tableAllocs < 2) {
            tables[tableAllocs++] = calls[i].pointer;
          }
          if (calls[i].op == Op::Free) {
            const bool isTable = calls[i].pointer == tables[0] || calls[i].pointer == tables[1];
            // Checks both directions at once: a table freed after end fails, and so does a buffer
            // freed before it.
            EXPECT_EQ(isTable, i < endAt) << "free at " << i;
          }
          if (calls[i].op == Op::Close) {
            // The close has to be the last kernel call, after everything allocated has been
            // released.
            EXPECT_EQ(i, calls.size() - 1);
          }
        }
      }
    }
  }
}

TEST(SaveRoundTrip, EveryDepthStorageAndOrientationLoadsBackUnchanged) {
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int32_t bpp : {8, 24, 32})
    for (int32_t format : {142, 143})
      for (int32_t orientation : {4, 0})
        for (auto [w, hgt] : {std::pair{1, 1}, {1, 9}, {9, 1}, {131, 7}, {300, 4}}) {
          SCOPED_TRACE(testing::Message()
                       << bpp << " " << format << " " << orientation << " " << w << "x" << hgt);
          testkernel::TestKernel k;
          Host h = MakeHost(k, bpp / 8, w, hgt, orientation);
          for (int r = 0; r < hgt; ++r) {
            Bytes row(static_cast<size_t>(w * h.channels));
            // Mode 1 changes value every 200 pixels, so within a channel the widths 131 and 300
            // give runs that must be split at 127. Mode 2 flips every 3 pixels, giving runs of
            // three. Both divide by the channel count because packing sees one channel at a time.
            const int mode = r % 3;  // noise, runs longer than 127, short runs
            for (size_t i = 0; i < row.size(); ++i) {
              row[i] = mode == 0 ? static_cast<uint8_t>(rng())
                                 : static_cast<uint8_t>(mode == 1 ? i / (200 * h.channels)
                                                                  : (i / h.channels) / 3 % 2);
            }
            h.rows.push_back(row);
          }
          ASSERT_EQ(SaveHost(h, "rt.sgi", bpp, format), FLT_SUCCESS);
          const sgitest::Delivery d = sgitest::LoadFile("rt.sgi", bpp);
          ASSERT_EQ(d.result, FLT_SUCCESS);
          ASSERT_EQ(static_cast<int>(d.rows.size()), hgt);
          for (size_t i = 0; i < d.rows.size(); ++i) {
            const int y = d.rows[i];
            // Delivered rows carry file numbers, counted from the bottom. With orientation 0 and
            // seven rows, file row 0 is therefore bitmap row 6.
            const int r = orientation == 4 ? y : hgt - 1 - y;
            EXPECT_EQ(d.pixels[i], h.rows[static_cast<size_t>(r)]) << "file row " << y;
          }
          EXPECT_TRUE(sgitest::KernelClean(k));
        }
}

}  // namespace

namespace {

// A run-length file whose rows would run past 4 GiB: the first row that
// cannot be recorded in 32 bits stops the save.
TEST(SaveFile, RunLengthRowsBeyond4GiBAreRefused) {
  testkernel::TestKernel k;
  k.SetDiscardWrites(true);
  k.SetRecording(false);
  Host h = MakeHost(k, 1, 65535, 65535, 4);
  Bytes noise(65535);
  // Alternating samples never form a run, so by the reference encoder's rules a row is all
  // literals: 65535 samples in 517 packets, 66052 bytes.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = i % 2 ? 0x10 : 0x20;
  h.rows.assign(65535, Bytes());  // rowData keeps row 0's samples for every row
  h.rows[0] = noise;
  const uint64_t rowBytes = sgi::RleWorstCase(65535) - 1;  // no two neighbours equal
  const uint64_t first = 512 + 8ull * 65535;
  // The division is rounded up to find the first row that starts at or beyond 2^32. With 66052
  // bytes per row and the first at 524792, that is row 65017. Row 65016 starts just below the
  // limit and is still written, although it ends above it.
  const uint64_t refusedRow = (0x100000000ull - first + rowBytes - 1) / rowBytes;
  EXPECT_EQ(SaveHost(h, "big.sgi", 8, 143), FLT_ERR_FILE_WRITE);
  // The refused row has been requested from the host before its start is found unusable, hence one
  // call more than the rows written.
  EXPECT_EQ(static_cast<uint64_t>(h.rowCalls), refusedRow + 1);
  EXPECT_EQ(k.FileSize("big.sgi"), first + refusedRow * rowBytes);
  EXPECT_EQ(h.log.back(), "end");
  EXPECT_TRUE(sgitest::KernelClean(k));
}

}  // namespace

namespace {

// The channel gather against a byte-by-byte reference: widths around each
// vector step, every channel.
TEST(SaveGather, TakesEachChannelAtEveryWidth) {
  std::mt19937 random(7);
  for (const uint32_t channels : {3u, 4u}) {
    for (const uint32_t width :
         {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 100u, 4103u}) {
      Bytes row(static_cast<size_t>(width) * channels);
      for (auto& b : row) b = static_cast<uint8_t>(random());
      for (uint32_t c = 0; c < channels; ++c) {
        Bytes expected(width);
        // Plain indexing serves as the reference: for channel 2 of 3, the samples come from 2, 5,
        // 8 and so on.
        for (uint32_t x = 0; x < width; ++x) expected[x] = row[x * channels + c];
        // The guard sits directly behind the last sample, so a block store that overruns by even
        // one byte changes it. At width 0 it is the only byte.
        Bytes out(width + 1, 0xA5);  // one guard byte
        sgi::GatherChannel(row.data(), width, channels, c, out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + width), expected)
            << channels << " channels, width " << width << ", channel " << c;
        EXPECT_EQ(out[width], 0xA5) << "written past the row";
      }
    }
  }
}

}  // namespace
