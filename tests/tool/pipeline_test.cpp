// The pump between a format's reader and another's writer, in-process:
// every reader with every writer counts its progress to exactly its total,
// whichever way the rows go (streamed top first, served again by a mapped
// reader, or held for a writer that asks for them once per channel).
#include "pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats.h"
#include "progress.h"
#include "sgi_io.h"
#include "temp_dir.h"
#include "thread_pool.h"

namespace sgitool {
namespace {

namespace fs = std::filesystem;

// A PAM of `channels`, wide enough that its rows fill more than one of the
// netpbm writer's batches.
std::string Pam(uint32_t width, uint32_t height, uint32_t channels, uint32_t maxval) {
  std::string file = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                     "\nDEPTH " + std::to_string(channels) + "\nMAXVAL " + std::to_string(maxval) +
                     "\nENDHDR\n";
  for (uint64_t i = 0; i < uint64_t{width} * height * channels; ++i) {
    const char sample = static_cast<char>(i * 7 + i / 1000);
    file += sample;
    if (maxval > 255) file += sample;
  }
  return file;
}

PumpResult Convert(const std::string& in, FileKind kind, const Format& format,
                   const WriteOptions& options, const std::string& out, Progress* progress) {
  FILE* file = fopen(in.c_str(), "rb");
  // SGI is read through the descriptor probed, as the tool reads it.
  const std::unique_ptr<ImageReader> reader =
      kind == FileKind::kSgi && file != nullptr
          ? MakeSgiReaderOf(fileno(file), ProbeFile(fileno(file)))
          : FormatReadAs(kind)->reader();
  const std::unique_ptr<ImageWriter> writer = format.writer(options);
  const PumpResult result = Pump(reader.get(), file, writer.get(), out, false, progress);
  if (file != nullptr) fclose(file);
  return result;
}

TEST(Pump, ProgressReachesItsTotalExactlyForEveryPair) {
  ThreadPool pool(4);
  TempDir dir;
  struct Source {
    std::string name;
    FileKind kind;
  };
  std::vector<Source> sources;
  for (uint32_t channels = 1; channels <= 4; ++channels) {
    const std::string stem = "c" + std::to_string(channels);
    const std::string pam = dir.Write(stem + ".pam", Pam(700, 600, channels, 255));
    sources.push_back({pam, FileKind::kNetpbm});
    sources.push_back(
        {dir.Write(stem + "-16.pam", Pam(300, 300, channels, 65535)), FileKind::kNetpbm});
    // SGI and PNG inputs made by the pump itself from the PAM.
    for (const char* made : {"png", "sgi"}) {
      const std::string out = dir.Path(stem + "." + made);
      WriteOptions options;
      options.runLength = channels % 2 == 0;
      Progress progress(out);
      const PumpResult r =
          Convert(pam, FileKind::kNetpbm, *FormatNamed(made), options, out, &progress);
      ASSERT_EQ(r.fault, Fault::kNone) << r.reason;
      sources.push_back({out, *made == 'p' ? FileKind::kPng : FileKind::kSgi});
    }
  }
  std::string plain = "P3\n3 300\n255\n";
  for (int i = 0; i < 3 * 300 * 3; ++i) plain += std::to_string(i % 256) + " ";
  sources.push_back({dir.Write("plain.ppm", plain), FileKind::kNetpbm});

  for (const Source& source : sources) {
    for (size_t f = 0; f < kFormatCount; ++f) {
      const Format& format = kFormats[f];
      for (bool runLength : {false, true}) {
        if (runLength && format.output != OutputKind::kSgi) continue;
        SCOPED_TRACE(source.name + " to " + format.name + (runLength ? " run-length" : ""));
        WriteOptions options;
        options.runLength = runLength;
        options.pool = &pool;
        const std::string out = dir.Path(std::string("out.") + format.name);
        Progress progress(out);
        const PumpResult r = Convert(source.name, source.kind, format, options, out, &progress);
        ASSERT_EQ(r.fault, Fault::kNone) << r.reason;
        EXPECT_GT(progress.total(), 0u);
        // Every step counts at least one, so the total is met once: at the end.
        EXPECT_EQ(progress.done(), progress.total());
      }
    }
  }
}

// A fault on either side is told apart: IN's when its rows cannot be had,
// OUT's when its file cannot be made.
TEST(Pump, FaultsAreInsOrOuts) {
  TempDir dir;
  const std::string good = dir.Write("good.pam", Pam(4, 3, 3, 255));
  std::string cut = Pam(4, 3, 3, 65535);
  cut.resize(cut.size() - 1);
  const std::string shortFile = dir.Write("short.pam", cut);
  const struct {
    const char* what;
    std::string in;
    const char* format;
    std::string out;
    Fault fault;
    const char* reason;
  } cases[] = {
      {"IN cut short, streamed", shortFile, "png", dir.Path("a.png"), Fault::kInput,
       "file is truncated"},
      {"IN cut short, held", shortFile, "sgi", dir.Path("a.sgi"), Fault::kInput,
       "file is truncated"},
      {"OUT's folder missing, streamed", good, "pam", dir.Path("none/a.pam"), Fault::kOutput,
       "cannot create file"},
      {"OUT's folder missing, asked for", good, "sgi", dir.Path("none/a.sgi"), Fault::kOutput,
       "cannot create file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Progress progress(c.out);
    const PumpResult r =
        Convert(c.in, FileKind::kNetpbm, *FormatNamed(c.format), WriteOptions(), c.out, &progress);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_FALSE(fs::exists(c.out));
  }
}

}  // namespace
}  // namespace sgitool
