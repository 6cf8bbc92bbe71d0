// A stripe of a PNG output whose compression fails (its compressor cannot
// start, as out of memory) fails the conversion cleanly at any -j: the
// reason is given, OUT is left as it was, and nothing else is left behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

TEST(PngStripeFailure, FailsTheFileAndLeavesNothing) {
  // 3 MiB of samples: a dozen stripes or more at any -j.
  const std::vector<uint8_t> sgi = BuildSgi(Pattern(1024, 1024, 3, 4), false);
  const std::vector<uint8_t> kept = Bytes("an earlier OUT\n");
  for (const char* jobs : {"1", "4"}) {
    for (const char* failing : {"0", "5", "11"}) {
      for (const bool outExists : {false, true}) {
        SCOPED_TRACE(std::string("-j ") + jobs + ", compressor " + failing +
                     (outExists ? ", OUT exists" : ""));
        ScratchDir dir;
        const std::string in = dir.Write("in.sgi", sgi);
        const std::string out = dir.Path("out.png");
        if (outExists) dir.Write("out.png", kept);
        const int pid = StartTool({"convert", "-j", jobs, in, out}, dir.Path("err.txt"), [failing] {
          setenv("LD_PRELOAD", SGITOOL_FAILING_DEFLATE_PATH, 1);
          setenv("SGITOOL_TEST_FAIL_COMPRESSOR", failing, 1);
          // The sanitizers' runtimes otherwise insist on being first.
          setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        });
        ASSERT_GT(pid, 0);
        const int status = WaitTool(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        const auto err = ReadBytes(dir.Path("err.txt"));
        ASSERT_TRUE(err);
        const std::string text(err->begin(), err->end());
        EXPECT_NE(text.find(Quote(out)), std::string::npos) << text;
        EXPECT_NE(text.find("out of memory for the compressor"), std::string::npos) << text;
        if (outExists) {
          EXPECT_EQ(ReadBytes(out), kept);
          EXPECT_EQ(dir.List(), (std::vector<std::string>{"err.txt", "in.sgi", "out.png"}));
        } else {
          EXPECT_EQ(dir.List(), (std::vector<std::string>{"err.txt", "in.sgi"}));
        }
      }
    }
  }
}

// The same conversion with no fault: the preloaded library itself is no
// cause of failure.
TEST(PngStripeFailure, WithoutAFaultTheFileIsWhole) {
  const Pixels image = Pattern(1024, 1024, 3, 4);
  ScratchDir dir;
  const std::string in = dir.Write("in.sgi", BuildSgi(image, false));
  const std::string out = dir.Path("out.png");
  const int pid = StartTool({"convert", "-j", "4", in, out}, dir.Path("err.txt"), [] {
    setenv("LD_PRELOAD", SGITOOL_FAILING_DEFLATE_PATH, 1);
    unsetenv("SGITOOL_TEST_FAIL_COMPRESSOR");
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  });
  ASSERT_GT(pid, 0);
  const int status = WaitTool(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::string why;
  const auto got = ReadPng(out, &why, image.channels);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(*got, image);
}

}  // namespace
}  // namespace tooltest
