#include "convert.h"

#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "formats.h"
#include "input_file.h"
#include "pipeline.h"
#include "platform.h"
#include "progress.h"
#include "sgi_io.h"

namespace sgitool {

namespace {

const char kSupported[] =
    "sgitool converts SGI, PNG, PAM, PPM or PGM to .sgi, .rgb, .rgba, .bw, .int, .png, .pam, "
    ".ppm or .pgm";

// Looks at the first bytes of the open file; kUnknown also when they cannot
// be read.
FileKind SniffFile(const InputFile& input) {
  uint8_t magic[8] = {};
  const size_t got = input.ReadStart(magic, sizeof magic);
  const FileKind kind = RecogniseBytes(magic, got);
  return kind == FileKind::kSgi ? FileKind::kUnknown : kind;  // SGI is the library's to probe
}

// The format OUT is written in: by its extension, or --to's for standard output.
const Format* OutputFormat(const std::string& out, const ConvertOptions& options) {
  const Format* format = FormatNamed(out == "-" ? options.format : FileExtension(out));
  return format != nullptr && format->output != OutputKind::kUnknown ? format : nullptr;
}

int ConvertFile(const std::string& inPath, const std::string& outPath,
                const ConvertOptions& options, PumpResult* done) {
  const std::string& in = options.inName.empty() ? inPath : options.inName;
  const std::string& out = options.outName.empty() ? outPath : options.outName;
  const Format* target = OutputFormat(outPath, options);
  if (target == nullptr) {
    FailOutput(out, std::string("unsupported output format; ") + kSupported);
    return kExitFailed;
  }
  std::string error;
  if (options.noClobber && outPath != "-" && FileExists(outPath)) {
    if (options.skipExisting) return kSkipped;
    FailOutput(out, "file exists");
    return kExitFailed;
  }
  // IN is opened once and held open; standard input and pipes are read
  // once, into a file held open in their stead.
  InputFile input;
  if (!input.Open(inPath, &error)) {
    Fail(in, error);
    return kExitFailed;
  }

  // SGI is the library's to recognise; the others by their magic bytes.
  const Probe probe = ProbeFile(input.descriptor());
  if (probe.result == ProbeResult::kFailed) {
    Fail(in, probe.reason);
    return kExitFailed;
  }
  if (probe.result == ProbeResult::kNoChannels) {
    Fail(in, kNoChannels);
    return kExitFailed;
  }
  const Format* source =
      FormatReadAs(probe.result == ProbeResult::kSgi ? FileKind::kSgi : SniffFile(input));
  if (source == nullptr) {
    // The library's reason first ("not an SGI file", "file is too short
    // for an SGI header"), then what else was tried.
    Fail(in, probe.reason + " and not a PNG, PAM, PPM or PGM file");
    return kExitFailed;
  }
  WriteOptions write;
  write.depth = options.depth;
  write.runLength = !options.verbatim;
  if (options.nameGiven) write.name = &options.name;
  if (probe.result == ProbeResult::kSgi) write.keptName = probe.info.image_name;
  write.pngLevel = options.pngLevel;
  write.pool = options.pool;
  // SGI is read through the descriptor just probed, the others through
  // the stream of the same open file.
  const std::unique_ptr<ImageReader> reader = probe.result == ProbeResult::kSgi
                                                  ? MakeSgiReaderOf(input.descriptor(), probe)
                                                  : source->reader();
  const std::unique_ptr<ImageWriter> writer = target->writer(write);
  Progress progress(out);
  const PumpResult result = Pump(reader.get(), input.Rewound(), writer.get(), outPath,
                                 options.noClobber, &progress, options.depth);
  switch (result.fault) {
    case Fault::kNone:
      *done = result;
      return kExitOk;
    case Fault::kInput:
      Fail(in, result.reason);
      return kExitFailed;
    case Fault::kOutput:
      // Made by another process meanwhile: no output of ours was lost.
      if (options.noClobber && options.skipExisting && FileExists(outPath)) return kSkipped;
      FailOutput(out, result.reason);
      return kExitFailed;
  }
  return kExitFailed;
}

}  // namespace

int Convert(const std::string& in, const std::string& out, const ConvertOptions& options) {
  PumpResult done;
  const int status = ConvertFile(in, out, options, &done);
  const std::string& name = options.inName.empty() ? in : options.inName;
  // Once done, said once where bits were lost.
  if (status == kExitOk && !options.quiet) {
    if (done.readBits == 16 && done.writtenBits == 8) {
      Note(name, "16-bit samples written as 8 bits (rounded)");
    } else if (done.bitsPerSample == 16 && done.readBits == 8) {
      Note(name, "16-bit samples written as 8 bits (their high byte)");
    }
  }
  return status;
}

}  // namespace sgitool
