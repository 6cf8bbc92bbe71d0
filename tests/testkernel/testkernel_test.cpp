// The in-memory kernel behaves as a file system and allocator would, and its
// faults and accounting report what the code under test did.
#include "testkernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel.h"

namespace {

using testkernel::Op;
using testkernel::TestKernel;
using Bytes = std::vector<uint8_t>;

// Opening with this always leaves an empty file: it is made when missing, and a 10-byte file drops
// to 0 bytes.
constexpr int32_t kCreate = FLT_OPEN_READWRITE | FLT_OPEN_CREATE | FLT_OPEN_TRUNCATE;

// Test names are ASCII; on Windows the kernel takes them as UTF-16.
int32_t Open(const char* name, int32_t flags, int32_t mode = 0) {
#if defined(_WIN32)
  // Widening char by char gives correct UTF-16 for ASCII only. The named string also keeps the
  // buffer behind c_str() alive for the whole call.
  const std::wstring wide(name, name + std::strlen(name));
  return KernelOpen(wide.c_str(), flags, mode);
#else
  return KernelOpen(name, flags, mode);
#endif
}

// KernelSeek takes the offset as an unsigned low half and a signed high half. Going through
// uint64_t keeps the bit pattern of negative offsets, so -1 is passed as low 0xFFFFFFFF and high
// -1, and 5 GiB as low 0x40000000 and high 1.
int64_t Seek(int32_t h, int64_t offset, int32_t origin) {
  const auto u = static_cast<uint64_t>(offset);
  return KernelSeek(h, static_cast<uint32_t>(u), static_cast<int32_t>(u >> 32), origin);
}

// A move of zero returns the position. It goes through KernelSeek, so it counts and is recorded as
// a Seek call like any other, which matters when a test indexes the recorded seeks.
int64_t Tell(int32_t h) { return Seek(h, 0, FLT_SEEK_CUR); }

// The byte at offset i is i + 1, so a read from the wrong place shows in its values. Up to 255
// bytes there is no zero, which keeps contents distinct from zero fill; beyond that the values
// wrap.
Bytes Iota(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

// The size is narrowed to int32_t, so b must stay below 2 GiB. An empty b makes a call with count
// 0.
int32_t Write(int32_t h, const Bytes& b) {
  return KernelWrite(h, b.data(), static_cast<int32_t>(b.size()));
}

TEST(TestKernelFiles, OpenFollowsTheFlags) {
  TestKernel k;
  k.AddFile("ten", Iota(10));
  EXPECT_EQ(Open("missing", FLT_OPEN_READONLY), -1);
  // Write access alone does not make a missing file; FLT_OPEN_CREATE is needed for that.
  EXPECT_EQ(Open("missing", FLT_OPEN_READWRITE), -1);
  EXPECT_FALSE(k.HasFile("missing"));
  EXPECT_EQ(KernelOpen(nullptr, kCreate, 0), -1);

  const int32_t created = Open("new", FLT_OPEN_READWRITE | FLT_OPEN_CREATE);
  ASSERT_GT(created, 0);
  EXPECT_TRUE(k.HasFile("new"));
  EXPECT_EQ(k.FileSize("new"), 0u);

  // Create on an existing file keeps its contents; truncate empties it.
  const int32_t kept = Open("ten", FLT_OPEN_READWRITE | FLT_OPEN_CREATE);
  ASSERT_GT(kept, 0);
  EXPECT_EQ(k.FileSize("ten"), 10u);
  const int32_t emptied = Open("ten", kCreate);
  ASSERT_GT(emptied, 0);
  EXPECT_EQ(k.FileSize("ten"), 0u);
  EXPECT_TRUE(k.FileBytes("ten").empty());

  // All three handles are open at once, two of them on the same file, so each must have its own
  // number.
  EXPECT_NE(created, kept);
  EXPECT_NE(kept, emptied);
  EXPECT_EQ(k.OpenHandles(), 3);
  for (int32_t h : {created, kept, emptied}) EXPECT_EQ(KernelClose(h), 0);
  EXPECT_EQ(k.OpenHandles(), 0);
  // A missing file and a null name are answers, not misuse.
  EXPECT_TRUE(k.Errors().empty());

  const auto opens = k.CallsOf(Op::Open);
  // Failed opens are recorded too: two for "missing", one for the null name (kept as an empty
  // name), then the three that succeeded.
  ASSERT_EQ(opens.size(), 6u);
  EXPECT_EQ(opens[0].name, "missing");
  EXPECT_EQ(opens[0].handle, -1);
  EXPECT_EQ(opens[2].name, "");
  EXPECT_EQ(opens[3].handle, created);
  EXPECT_EQ(opens[3].result, created);
  EXPECT_EQ(opens[3].flags, FLT_OPEN_READWRITE | FLT_OPEN_CREATE);
}

TEST(TestKernelFiles, HandlesKeepTheirOwnPositions) {
  TestKernel k;
  k.AddFile("f", Iota(6));
  const int32_t a = Open("f", FLT_OPEN_READONLY);
  const int32_t b = Open("f", FLT_OPEN_READONLY);
  uint8_t buf[4] = {};
  ASSERT_EQ(KernelRead(a, buf, 4), 4);
  // This overwrites the start of buf, so the 1 checked next comes from b's read. Had b shared a's
  // position, it would have read 5.
  ASSERT_EQ(KernelRead(b, buf, 2), 2);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(Tell(a), 4);
  EXPECT_EQ(Tell(b), 2);
  // A removed file stays readable through a handle already open on it.
  k.RemoveFile("f");
  // Handle a stands at 4 of 6 bytes, so a request for 4 yields the last two, 5 and 6.
  EXPECT_EQ(KernelRead(a, buf, 4), 2);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(Open("f", FLT_OPEN_READONLY), -1);
  KernelClose(a);
  KernelClose(b);
  EXPECT_TRUE(k.Errors().empty());
}

TEST(TestKernelFiles, ReadsStopAtTheEndOfTheFile) {
  struct Case {
    int64_t position;
    int32_t count;
    int32_t expected;
  };
  // The expected count is the smaller of the request and what is left: at 7 of 10 bytes, 3 remain.
  // Starting at or past the end gives 0, which is not an error and leaves the position alone, even
  // at 25.
  const Case cases[] = {{0, 10, 10}, {0, 4, 4}, {7, 10, 3}, {10, 5, 0}, {25, 5, 0}, {3, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.position << " count " << c.count);
    TestKernel k;
    const Bytes file = Iota(10);
    k.AddFile("f", file);
    const int32_t h = Open("f", FLT_OPEN_READONLY);
    ASSERT_EQ(Seek(h, c.position, FLT_SEEK_SET), c.position);
    // With 16 bytes and at most 10 read, buf[c.expected] is always in range. The file holds 1 to
    // 10, so 0xEE can only be untouched filler.
    Bytes buf(16, 0xEE);
    EXPECT_EQ(KernelRead(h, buf.data(), c.count), c.expected);
    for (int32_t i = 0; i < c.expected; ++i) EXPECT_EQ(buf[i], file[c.position + i]);
    EXPECT_EQ(buf[c.expected], 0xEE) << "wrote past what it returned";
    EXPECT_EQ(Tell(h), c.position + c.expected);
    const auto reads = k.CallsOf(Op::Read);
    ASSERT_EQ(reads.size(), 1u);
    // The recorded offset is the position before the transfer, not after it.
    EXPECT_EQ(reads[0].offset, c.position);
    EXPECT_EQ(reads[0].count, c.count);
    EXPECT_EQ(reads[0].result, c.expected);
    KernelClose(h);
  }
}

TEST(TestKernelFiles, SeekMovesFromTheStartOrTheCurrentPosition) {
  // Too large for 32 bits, so these cases fail if the high half of the offset is dropped on the
  // way in or out.
  constexpr int64_t kFiveGiB = int64_t{5} << 30;
  struct Case {
    int64_t offset;
    int32_t origin;
    int64_t expected;  // from position 4; -1 leaves it at 4
  };
  // Each case starts at position 4. Moving by -4 reaches 0 and is allowed, -5 would be negative
  // and is refused, and INT64_MAX from the current position would overflow a signed 64-bit sum.
  const Case cases[] = {
      {0, FLT_SEEK_SET, 0},
      {7, FLT_SEEK_SET, 7},
      {100, FLT_SEEK_SET, 100},
      {3, FLT_SEEK_CUR, 7},
      {-4, FLT_SEEK_CUR, 0},
      {-5, FLT_SEEK_CUR, -1},
      {-1, FLT_SEEK_SET, -1},
      {kFiveGiB, FLT_SEEK_SET, kFiveGiB},
      {kFiveGiB + 3, FLT_SEEK_CUR, kFiveGiB + 7},
      {INT64_MAX, FLT_SEEK_CUR, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
    TestKernel k;
    k.AddFile("f", Iota(10));
    const int32_t h = Open("f", FLT_OPEN_READONLY);
    ASSERT_EQ(Seek(h, 4, FLT_SEEK_SET), 4);
    EXPECT_EQ(Seek(h, c.offset, c.origin), c.expected);
    EXPECT_EQ(Tell(h), c.expected < 0 ? 4 : c.expected);
    // Index 0 is the setup move to 4, index 1 the case itself, and index 2 the seek made by Tell.
    const auto seeks = k.CallsOf(Op::Seek);
    EXPECT_EQ(seeks[1].offset, c.offset);
    EXPECT_EQ(seeks[1].origin, c.origin);
    EXPECT_EQ(seeks[1].result, c.expected);
    // A failed seek is an answer the caller must handle, not misuse.
    EXPECT_TRUE(k.Errors().empty());
    KernelClose(h);
  }
}

TEST(TestKernelFiles, WritesOverwriteExtendAndZeroFillGaps) {
  TestKernel k;
  const int32_t h = Open("out", kCreate, FLT_MODE_WRITE);
  EXPECT_EQ(Write(h, {1, 2, 3, 4}), 4);
  EXPECT_EQ(Seek(h, 1, FLT_SEEK_SET), 1);
  EXPECT_EQ(Write(h, {9}), 1);
  EXPECT_EQ(k.FileBytes("out"), (Bytes{1, 9, 3, 4}));
  EXPECT_EQ(Seek(h, 7, FLT_SEEK_SET), 7);
  EXPECT_EQ(k.FileSize("out"), 4u) << "a seek alone must not extend the file";
  EXPECT_EQ(Write(h, {}), 0);
  EXPECT_EQ(k.FileSize("out"), 4u) << "an empty write must not extend the file";
  // The position is still 7 while the file has 4 bytes, so offsets 4 to 6 are filled with zeros
  // and the size becomes 9.
  EXPECT_EQ(Write(h, {8, 8}), 2);
  EXPECT_EQ(k.FileBytes("out"), (Bytes{1, 9, 3, 4, 0, 0, 0, 8, 8}));
  EXPECT_EQ(Tell(h), 9);
  EXPECT_EQ(k.CallsOf(Op::Write).back().offset, 7);
  KernelClose(h);
  EXPECT_TRUE(k.Errors().empty());
}

TEST(TestKernelFiles, DiscardModeCountsBytesItDoesNotKeep) {
  constexpr int64_t kBeyond4GiB = (int64_t{1} << 32) + 1000;
  TestKernel k;
  k.SetDiscardWrites(true);
  k.AddFile("big", Bytes(8, 7));
  const int32_t h = Open("big", FLT_OPEN_READWRITE);
  ASSERT_EQ(Seek(h, 2, FLT_SEEK_SET), 2);
  // This falls inside the 8 stored bytes. Discarding must still replace the old sevens, which is
  // why offsets 2 and 3 read back as zeros below.
  EXPECT_EQ(Write(h, {1, 1}), 2);
  ASSERT_EQ(Seek(h, kBeyond4GiB - 4, FLT_SEEK_SET), kBeyond4GiB - 4);
  EXPECT_EQ(Write(h, {1, 2, 3, 4}), 4);
  // The size follows the end of the furthest write, though none of those bytes are held in memory.
  EXPECT_EQ(k.FileSize("big"), static_cast<uint64_t>(kBeyond4GiB));
  EXPECT_EQ(Tell(h), kBeyond4GiB);

  // What was stored reads back; what was discarded reads as zeros.
  uint8_t buf[6];
  ASSERT_EQ(Seek(h, 0, FLT_SEEK_SET), 0);
  ASSERT_EQ(KernelRead(h, buf, 6), 6);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{7, 7, 0, 0, 7, 7}));
  ASSERT_EQ(Seek(h, kBeyond4GiB - 2, FLT_SEEK_SET), kBeyond4GiB - 2);
  // Two bytes before the end, a request for 6 returns 2; the end of the file applies to discarded
  // ranges as well.
  EXPECT_EQ(KernelRead(h, buf, 6), 2);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
  KernelClose(h);
  EXPECT_TRUE(k.Errors().empty());
}

// Without discard mode a huge write fails clearly instead of exhausting memory.
TEST(TestKernelFiles, StoredFilesRefuseToGrowPastOneGiB) {
  TestKernel k;
  const int32_t h = Open("out", kCreate);
  ASSERT_EQ(Seek(h, int64_t{1} << 30, FLT_SEEK_SET), int64_t{1} << 30);
  // One byte at offset 2^30 would make the file 2^30 + 1 bytes long. The refusal counts as an
  // error, unlike a failed seek, and the file stays empty.
  EXPECT_EQ(Write(h, {1}), -1);
  EXPECT_EQ(k.FileSize("out"), 0u);
  EXPECT_EQ(k.Errors().size(), 1u);
  KernelClose(h);
}

TEST(TestKernelMisuse, BadArgumentsFailAndAreReported) {
  struct Case {
    const char* what;
    // Each call gets one handle of each kind and uses at most one of them. It must cause exactly
    // one error and return -1.
    std::function<int64_t(int32_t readOnly, int32_t readWrite)> call;
  };
  uint8_t buf[4] = {};
  const Case cases[] = {
      {"close of a bad handle", [](int32_t, int32_t) { return KernelClose(77); }},
      {"read of a bad handle", [&](int32_t, int32_t) { return KernelRead(77, buf, 1); }},
      {"write of a bad handle", [&](int32_t, int32_t) { return KernelWrite(77, buf, 1); }},
      {"seek of a bad handle", [](int32_t, int32_t) { return Seek(77, 0, FLT_SEEK_SET); }},
      {"read of a closed handle",
       [&](int32_t r, int32_t) {
         // Closing a valid handle adds no error, so the one error counted afterwards belongs to
         // the read.
         KernelClose(r);
         return KernelRead(r, buf, 1);
       }},
      {"negative read count", [&](int32_t r, int32_t) { return KernelRead(r, buf, -1); }},
      {"negative write count", [&](int32_t, int32_t w) { return KernelWrite(w, buf, -1); }},
      {"null read buffer", [](int32_t r, int32_t) { return KernelRead(r, nullptr, 2); }},
      {"write to a read-only handle", [&](int32_t r, int32_t) { return KernelWrite(r, buf, 1); }},
      {"seek origin 2", [](int32_t r, int32_t) { return Seek(r, 0, 2); }},
      {"seek origin -1", [](int32_t r, int32_t) { return Seek(r, 0, -1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestKernel k;
    k.AddFile("f", Iota(4));
    const int32_t r = Open("f", FLT_OPEN_READONLY);
    const int32_t w = Open("f", FLT_OPEN_READWRITE);
    EXPECT_EQ(c.call(r, w), -1);
    EXPECT_EQ(k.Errors().size(), 1u);
    // Handle w could have changed the file, so this shows that the refused call left the contents
    // alone.
    EXPECT_EQ(k.FileBytes("f"), Iota(4));
    EXPECT_EQ(k.Calls().back().result, -1);
    // In the closed-handle case r is already closed here, so the closes must stay after the error
    // count and the check of the last recorded call.
    KernelClose(r);
    KernelClose(w);
  }
}

TEST(TestKernelMemory, AllocationsAreAccountedAndFilledWithJunk) {
  TestKernel k;
  void* a = KernelAlloc(FLT_ALLOC_PRIMARY, 100, 11, u"a.cpp");
  // A request for zero bytes still gives a distinct, non-null pointer. It adds nothing to the byte
  // total but is a live allocation that must be freed.
  void* b = KernelAlloc(FLT_ALLOC_SECONDARY, 0, 12, u"b.cpp");
  void* c = KernelAlloc(FLT_ALLOC_SECONDARY, 0, 13, u"b.cpp");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(b, c);
  // The junk fill exposes code that expects new memory to be zeroed.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<uint8_t*>(a)[i], 0xA5);
  EXPECT_EQ(k.LiveAllocatedBytes(), 100u);

  const auto live = k.LiveAllocations();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].pointer, a);
  EXPECT_EQ(live[0].flag, FLT_ALLOC_PRIMARY);
  EXPECT_EQ(live[0].size, 100u);
  EXPECT_EQ(live[0].line, 11);
  EXPECT_EQ(live[0].path, u"a.cpp");
  EXPECT_EQ(live[2].pointer, c);
  EXPECT_EQ(live[2].line, 13);

  // Freeing a before allocating d takes the live total from 100 to 0 to 30, so the peak stays at
  // 100 rather than reaching 130.
  KernelFree(a, 20, u"a.cpp");
  void* d = KernelAlloc(FLT_ALLOC_PRIMARY, 30, 14, u"a.cpp");
  EXPECT_EQ(k.LiveAllocatedBytes(), 30u);
  EXPECT_EQ(k.PeakAllocatedBytes(), 100u);
  // Freeing null is allowed and adds no error, but it is recorded, which makes five frees for four
  // allocations.
  KernelFree(nullptr, 21, u"a.cpp");
  for (void* p : {b, c, d}) KernelFree(p, 22, u"b.cpp");
  EXPECT_TRUE(k.LiveAllocations().empty());
  EXPECT_EQ(k.LiveAllocatedBytes(), 0u);
  EXPECT_TRUE(k.Errors().empty());

  const auto allocs = k.CallsOf(Op::Alloc);
  ASSERT_EQ(allocs.size(), 4u);
  EXPECT_EQ(allocs[0].count, 100);
  EXPECT_EQ(allocs[0].flags, FLT_ALLOC_PRIMARY);
  EXPECT_EQ(allocs[0].pointer, a);
  EXPECT_EQ(allocs[0].path, u"a.cpp");
  const auto frees = k.CallsOf(Op::Free);
  ASSERT_EQ(frees.size(), 5u);
  EXPECT_EQ(frees[0].pointer, a);
  EXPECT_EQ(frees[0].line, 20);
  EXPECT_EQ(frees[1].pointer, nullptr);
}

TEST(TestKernelMemory, MisusedFreesAndPathsAreReported) {
  TestKernel k;
  void* p = KernelAlloc(FLT_ALLOC_PRIMARY, 8, 1, u"x.cpp");
  int local = 0;
  KernelFree(p, 2, u"x.cpp");
  EXPECT_TRUE(k.Errors().empty());
  KernelFree(p, 3, u"x.cpp");  // twice
  EXPECT_EQ(k.Errors().size(), 1u);
  KernelFree(&local, 4, u"x.cpp");  // never allocated
  EXPECT_EQ(k.Errors().size(), 2u);
  // A null path is reported without refusing the request: the memory is handed out here, and the
  // free with a null path below still releases it. Each adds one error.
  void* q = KernelAlloc(FLT_ALLOC_PRIMARY, 8, 5, nullptr);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(k.Errors().size(), 3u);
  KernelFree(q, 6, nullptr);
  EXPECT_EQ(k.Errors().size(), 4u);
  EXPECT_TRUE(k.LiveAllocations().empty());
}

TEST(TestKernelMemory, TheCapRefusesWhatWouldPassIt) {
  TestKernel k;
  k.SetAllocationCap(100);
  void* a = KernelAlloc(FLT_ALLOC_PRIMARY, 60, 1, u"c");
  EXPECT_NE(a, nullptr);
  // 60 live bytes plus 41 would be 101, over the cap. The 40 that follow land exactly on 100,
  // which is allowed, so the refused request must not have been counted.
  EXPECT_EQ(KernelAlloc(FLT_ALLOC_PRIMARY, 41, 2, u"c"), nullptr);
  void* b = KernelAlloc(FLT_ALLOC_PRIMARY, 40, 3, u"c");
  EXPECT_NE(b, nullptr);
  KernelFree(a, 4, u"c");
  // The cap applies to live bytes, not to the sum of all requests: with a freed, 40 + 60 is 100
  // again.
  void* c = KernelAlloc(FLT_ALLOC_PRIMARY, 60, 5, u"c");
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(k.PeakAllocatedBytes(), 100u);
  EXPECT_EQ(k.CallsOf(Op::Alloc)[1].pointer, nullptr);
  KernelFree(b, 6, u"c");
  KernelFree(c, 7, u"c");
  EXPECT_TRUE(k.Errors().empty());
}

// Each op failed on its second call: the first and third work, and the third
// shows the failed one changed nothing.
TEST(TestKernelFaults, FailNthFailsExactlyThatCall) {
  // Used for Open, whose handle numbers are not fixed in advance; the test then checks only that
  // the call did not fail.
  constexpr int64_t kAny = INT64_MIN;  // any value but the failure
  struct Case {
    Op op;
    int64_t failure, first, third;
    std::function<int64_t(TestKernel&, int32_t h)> call;
  };
  BitmapDesc bitmap{};
  // The third value shows whether the failed call had an effect. Seek goes 0 to 3, fails, then
  // reaches 6; had the failed call moved the position, the third would give 9.
  const Case cases[] = {
      {Op::Open, -1, kAny, kAny, [](TestKernel&, int32_t) { return Open("f", FLT_OPEN_READONLY); }},
      // Returns the first byte read: the third read carries on from the first.
      {Op::Read, -1, 1, 3,
       [](TestKernel&, int32_t h) -> int64_t {
         uint8_t b[2] = {0xEE, 0xEE};
         return KernelRead(h, b, 2) == 2 ? b[0] : -1;
       }},
      // Returns the file size after the write.
      {Op::Write, -1, 10, 12,
       [](TestKernel& k, int32_t h) -> int64_t {
         // Seeking to the end first makes each write append, so the size goes from 8 to 10, stays
         // there on the failure, then reaches 12. Seeks are counted apart from writes and do not
         // shift which write fails.
         Seek(h, static_cast<int64_t>(k.FileSize("f")), FLT_SEEK_SET);
         return Write(h, {9, 9}) == 2 ? static_cast<int64_t>(k.FileSize("f")) : -1;
       }},
      {Op::Seek, -1, 3, 6, [](TestKernel&, int32_t h) { return Seek(h, 3, FLT_SEEK_CUR); }},
      {Op::Alloc, 0, 1, 1,
       [](TestKernel&, int32_t) -> int64_t {
         // On the failing call p is null, and freeing null is not an error, so the free needs no
         // condition.
         void* p = KernelAlloc(FLT_ALLOC_PRIMARY, 4, 1, u"f");
         KernelFree(p, 2, u"f");
         return p ? 1 : 0;
       }},
      {Op::PrepareBitmap8, 0, 1, 1,
       [&](TestKernel&, int32_t) { return KernelPrepareBitmap8(&bitmap); }},
      {Op::OnFilterLoad, 0, 1, 1, [](TestKernel&, int32_t) { return KernelOnFilterLoad(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    TestKernel k;
    k.AddFile("f", Iota(8));
    const int32_t h = Open("f", FLT_OPEN_READWRITE);
    k.ClearFaults();  // count from here, so the Open above is not the first
    k.FailNth(c.op, 2);
    const int64_t first = c.call(k, h);
    const int64_t second = c.call(k, h);
    const int64_t third = c.call(k, h);
    if (c.first == kAny) {
      EXPECT_NE(first, c.failure);
      EXPECT_NE(third, c.failure);
    } else {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(third, c.third);
    }
    EXPECT_EQ(second, c.failure);
    // The failed call is counted like the others.
    EXPECT_EQ(k.CallCount(c.op), 3);
    EXPECT_TRUE(k.Errors().empty());
    // Closes the setup handle and those the Open case made, found through the record since the
    // case does not keep them. The failed open has result -1 and is skipped.
    for (const auto& call : k.CallsOf(Op::Open)) {
      if (call.result > 0) KernelClose(static_cast<int32_t>(call.result));
    }
    EXPECT_TRUE(k.LiveAllocations().empty());
  }
}

TEST(TestKernelFaults, AFailedCloseStillReleasesTheHandle) {
  TestKernel k;
  k.AddFile("f", Iota(4));
  const int32_t h = Open("f", FLT_OPEN_READONLY);
  k.FailNth(Op::Close, 1);
  // The handle is gone despite the -1, so it must not be closed again; a second close would be use
  // of a bad handle.
  EXPECT_EQ(KernelClose(h), -1);
  EXPECT_EQ(k.OpenHandles(), 0);
  EXPECT_TRUE(k.Errors().empty());
}

TEST(TestKernelFaults, ShortNthCapsTheTransfer) {
  struct Case {
    Op op;
    int32_t asked;
    int32_t limit;
    int32_t expected;
  };
  // The transfer is the smallest of the request, the limit and, for reads, the 8 bytes between
  // position 2 and the end. Asking for 12 with a limit of 9 therefore gives 8, and a limit above
  // the request changes nothing.
  const Case cases[] = {{Op::Read, 6, 2, 2},  {Op::Read, 6, 0, 0},  {Op::Read, 6, 9, 6},
                        {Op::Read, 12, 9, 8}, {Op::Write, 6, 2, 2}, {Op::Write, 6, 0, 0},
                        {Op::Write, 6, 9, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.op) << " " << c.asked << " capped at " << c.limit);
    TestKernel k;
    k.AddFile("f", Iota(10));
    const int32_t h = Open("f", FLT_OPEN_READWRITE);
    ASSERT_EQ(Seek(h, 2, FLT_SEEK_SET), 2);
    k.ShortNth(c.op, 1, c.limit);
    // For reads 0xEE marks untouched space; for writes the same buffer is the source, so 0xEE is
    // what must appear in the file.
    Bytes buf(16, 0xEE);
    const int32_t r =
        c.op == Op::Read ? KernelRead(h, buf.data(), c.asked) : KernelWrite(h, buf.data(), c.asked);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(Tell(h), 2 + c.expected);
    Bytes want = Iota(10);
    if (c.op == Op::Read) {
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.expected),
                Bytes(want.begin() + 2, want.begin() + 2 + c.expected));
      EXPECT_EQ(buf[c.expected], 0xEE);
    } else {
      std::fill(want.begin() + 2, want.begin() + 2 + c.expected, 0xEE);
    }
    // A read must leave the file as it was, and a short write must change only the bytes it
    // reported.
    EXPECT_EQ(k.FileBytes("f"), want);
    // Only the armed call is short: the same call again transfers in full.
    ASSERT_EQ(Seek(h, 2, FLT_SEEK_SET), 2);
    EXPECT_EQ(
        c.op == Op::Read ? KernelRead(h, buf.data(), c.asked) : KernelWrite(h, buf.data(), c.asked),
        c.op == Op::Read ? std::min(c.asked, 8) : c.asked);
    KernelClose(h);
  }
}

TEST(TestKernelFaults, CountsResetWithFaultsNotWithCalls) {
  TestKernel k;
  KernelPrepareBitmap8(nullptr);
  KernelOnFilterLoad(nullptr);
  k.ClearCalls();
  EXPECT_TRUE(k.Calls().empty());
  EXPECT_EQ(k.CallCount(Op::PrepareBitmap8), 1);
  // One OnFilterLoad call is already counted, so the next would be the second and fail.
  // ClearFaults has to remove this fault as well as reset the counts.
  k.FailNth(Op::OnFilterLoad, 2);
  k.ClearFaults();
  EXPECT_EQ(k.CallCount(Op::PrepareBitmap8), 0);
  EXPECT_EQ(KernelOnFilterLoad(nullptr), 1) << "a cleared fault fired";
}

TEST(TestKernelRecording, OffKeepsCountingAndInjecting) {
  TestKernel k;
  k.SetRecording(false);
  k.FailNth(Op::Alloc, 2);
  void* a = KernelAlloc(FLT_ALLOC_PRIMARY, 4, 1, u"r");
  EXPECT_EQ(KernelAlloc(FLT_ALLOC_PRIMARY, 4, 2, u"r"), nullptr);
  EXPECT_TRUE(k.Calls().empty());
  EXPECT_EQ(k.CallCount(Op::Alloc), 2);
  // The refused allocation is not listed. Live allocations are tracked apart from the call record,
  // so path and size are known even with recording off.
  ASSERT_EQ(k.LiveAllocations().size(), 1u);
  EXPECT_EQ(k.LiveAllocations()[0].path, u"r");
  KernelFree(a, 3, u"r");
  k.SetRecording(true);
  // The address of k merely serves as a recognizable pointer to find in the record.
  KernelOnFilterLoad(&k);
  ASSERT_EQ(k.Calls().size(), 1u);
  EXPECT_EQ(k.Calls()[0].pointer, &k);
}

TEST(TestKernelHost, OnFilterLoadAndPrepareBitmapAnswer) {
  TestKernel k;
  BitmapDesc bitmap{};
  EXPECT_EQ(KernelOnFilterLoad(nullptr), 1);
  // The set value replaces the default answer of 1 and is passed through as it is, negative or
  // not.
  k.SetOnFilterLoadResult(-3);
  EXPECT_EQ(KernelOnFilterLoad(&bitmap), -3);
  EXPECT_EQ(KernelPrepareBitmap8(&bitmap), 1);
  const auto calls = k.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].result, -3);
  EXPECT_EQ(calls[2].op, Op::PrepareBitmap8);
  EXPECT_EQ(calls[2].pointer, &bitmap);
}

TEST(TestKernelDeathTest, OneKernelAtATimeAndNoneMeansAbort) {
  // This must run before k exists. Each death test statement runs in a child process, so the abort
  // does not end the test itself.
  EXPECT_DEATH(KernelAlloc(FLT_ALLOC_PRIMARY, 1, 1, u"d"), "no TestKernel installed");
  TestKernel k;
  EXPECT_DEATH(TestKernel second, "already installed");
  // Asking for the bytes of an unknown file aborts with its name, so a mistyped name cannot pass
  // for an empty file.
  EXPECT_DEATH(k.FileBytes("absent"), "absent");
}

}  // namespace
