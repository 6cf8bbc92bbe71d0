#include "convert.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "image.h"
#include "input_file.h"
#include "memory_budget.h"
#include "netpbm.h"
#include "output_file.h"
#include "platform.h"
#include "png_io.h"
#include "progress.h"

namespace sgitool {

namespace {

const char kSupported[] =
    "sgitool converts SGI to .png, .pam, .ppm or .pgm, and SGI, PNG, PAM, PPM or PGM to "
    ".sgi, .rgb, .rgba, .bw or .int";

NetpbmKind NetpbmKindOf(OutputKind kind) {
  return kind == OutputKind::kPpm   ? NetpbmKind::kPpm
         : kind == OutputKind::kPgm ? NetpbmKind::kPgm
                                    : NetpbmKind::kPam;
}

// Looks at the first bytes of the file; kUnknown also when it cannot be read.
FileKind SniffFile(const std::string& path) {
  FILE* file = OpenFile(path, "rb");
  if (file == nullptr) return FileKind::kUnknown;
  uint8_t magic[8] = {};
  const size_t got = fread(magic, 1, sizeof magic, file);
  fclose(file);
  const FileKind kind = RecogniseBytes(magic, got);
  return kind == FileKind::kSgi ? FileKind::kUnknown : kind;  // SGI is the module's to probe
}

// Writes the rows of an SGI file into a netpbm output as the module delivers
// them, so that the image is never held whole. The temporary file beside OUT
// is made when the first row arrives. A failure to make or write it is kept
// while the load goes on, the rows taken and dropped: a fault in IN is then
// still the one reported, as when a conversion reads IN before it writes.
class NetpbmFileSink : public RowSink {
 public:
  NetpbmFileSink(std::string out, NetpbmKind kind, bool noClobber)
      : out_(std::move(out)), kind_(kind), noClobber_(noClobber) {}

  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* /*error*/) override {
    if (output_.Create(out_, noClobber_, &outError_)) {
      writer_.Start(output_.temp(), kind_, width, height, channels, &outError_);
    }
    return true;
  }

  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    if (outError_.empty()) writer_.Put(y, row, &outError_);
    return true;
  }

  // After a complete load: writes what remains and moves the file over OUT.
  // False with the first failure met in making, writing or moving it.
  bool Finish(std::string* error) {
    if (!outError_.empty()) {
      *error = outError_;
      return false;
    }
    return writer_.Finish(error) && output_.Publish(error);
  }

 private:
  std::string out_;
  NetpbmKind kind_;
  bool noClobber_;
  OutputFile output_;  // declared before the writer, which closes the file first
  NetpbmWriter writer_;
  std::string outError_;
};

// Writes the rows of an SGI file into a PNG as the module delivers them. PNG
// stores rows top first, which is the order the module delivers them in;
// a row that comes early waits until the rows above it have been written,
// so that only rows out of order are held. Failures on OUT's side are kept
// while the load goes on, as for netpbm.
class PngFileSink : public RowSink {
 public:
  PngFileSink(std::string out, const ConvertOptions& options)
      : out_(std::move(out)),
        level_(options.pngLevel),
        noClobber_(options.noClobber),
        pool_(options.pool) {}
  ~PngFileSink() override {
    if (file_ != nullptr) fclose(file_);
  }

  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* /*error*/) override {
    rowBytes_ = static_cast<size_t>(width) * channels;
    height_ = height;
    if (output_.Create(out_, noClobber_, &outError_) &&
        (file_ = output_.OpenStream(&outError_)) != nullptr) {
      writer_.Start(file_, width, height, channels, level_, &outError_, pool_);
    }
    return true;
  }

  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    if (y != next_) {
      // std::bad_alloc is the caller's to catch: the load stops out of memory.
      waiting_.emplace(y, std::vector<uint8_t>(row, row + rowBytes_));
      return true;
    }
    Write(row);
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_;
         it = waiting_.erase(it)) {
      Write(it->second.data());
    }
    return true;
  }

  // After a complete load: ends the PNG and moves the file over OUT. False
  // with the first failure met in making, writing or moving it.
  bool Finish(std::string* error) {
    bool ok = outError_.empty() && next_ == height_ && writer_.Finish(&outError_);
    FILE* file = file_;
    file_ = nullptr;
    if (file != nullptr && !OutputFile::CloseStream(file, ok, &outError_)) ok = false;
    if (ok) ok = output_.Publish(&outError_);
    if (!ok) *error = outError_.empty() ? "write failed" : outError_;
    return ok;
  }

 private:
  void Write(const uint8_t* row) {
    ++next_;
    if (outError_.empty()) writer_.Put(row, &outError_);
  }

  std::string out_;
  int level_;
  bool noClobber_;
  ThreadPool* pool_;
  size_t rowBytes_ = 0;
  uint32_t height_ = 0;
  uint32_t next_ = 0;  // the row the PNG takes next
  std::map<uint32_t, std::vector<uint8_t>> waiting_;
  OutputFile output_;
  FILE* file_ = nullptr;
  PngWriter writer_;
  std::string outError_;
};

// Saves the rows as SGI into a temporary file beside OUT and moves it over
// OUT when complete. A row that cannot be had is IN's fault; any other
// failure, OUT's.
int WriteSgiFile(const FilterModule& module, const std::string& in, const std::string& out,
                 uint32_t width, uint32_t height, uint32_t channels, RowSource* rows,
                 const ConvertOptions& options, Progress* progress) {
  std::string error;
  if (!CheckSgiSize(width, height, &error)) {
    FailOutput(out, error);
    return kExitFailed;
  }
  OutputFile output;
  if (!output.Create(out, options.noClobber, &error)) {
    FailOutput(out, error);
    return kExitFailed;
  }
  bool rowsFailed = false;
  if (!SaveSgi(module, output.temp(), width, height, channels, rows, !options.verbatim, &error,
               &rowsFailed, progress)) {
    if (rowsFailed || !rows->Intact(&error)) {
      Fail(in, error);
    } else {
      FailOutput(out, error);
    }
    return kExitFailed;
  }
  if (!rows->Intact(&error)) {
    Fail(in, error);
    return kExitFailed;
  }
  if (!output.Publish(&error)) {
    FailOutput(out, error);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

OutputKind OutputKindOfFormat(const std::string& format) { return OutputKindOf("." + format); }

namespace {

int ConvertFile(const FilterModule& module, const std::string& in, const std::string& out,
                const ConvertOptions& options, bool* sixteenBits) {
  const OutputKind kind = out == "-" ? OutputKindOfFormat(options.format) : OutputKindOf(out);
  if (kind == OutputKind::kUnknown) {
    FailOutput(out, std::string("unsupported output format; ") + kSupported);
    return kExitFailed;
  }
  std::string error;
  if (options.noClobber && out != "-" && FileExists(out)) {
    FailOutput(out, "file exists");
    return kExitFailed;
  }
  // Standard input and pipes are read once, into a file that the module
  // and the readers then open by name like any other.
  InputFile input;
  if (!input.Open(in, &error)) {
    Fail(in, error);
    return kExitFailed;
  }
  const std::string& path = input.path();

  const Probe probe = ProbeFile(module, path);
  if (probe.result == ProbeResult::kFailed) {
    Fail(in, probe.reason);
    return kExitFailed;
  }
  if (probe.result == ProbeResult::kNoChannels) {
    Fail(in, kNoChannels);
    return kExitFailed;
  }
  *sixteenBits = probe.result == ProbeResult::kSgi && probe.info.bits_per_sample == 16;
  // One bar for the whole conversion, its steps weighed so that reading and
  // writing a row count alike wherever a stage counts rows of each channel.
  Progress progress(out);
  if (probe.result == ProbeResult::kSgi && kind != OutputKind::kSgi) {
    const uint64_t height = uint64_t{probe.info.height};
    progress.SetTotal(height, height);
    bool written = false;
    if (kind == OutputKind::kPng) {
      PngFileSink sink(out, options);
      if (!LoadSgi(module, path, &sink, &error, &progress)) {
        Fail(in, error);
        return kExitFailed;
      }
      written = sink.Finish(&error);
    } else {
      NetpbmFileSink sink(out, NetpbmKindOf(kind), options.noClobber);
      if (!LoadSgi(module, path, &sink, &error, &progress)) {
        Fail(in, error);
        return kExitFailed;
      }
      written = sink.Finish(&error);
    }
    if (!written) {
      FailOutput(out, error);
      return kExitFailed;
    }
    return kExitOk;
  }

  // Declared before the image, so that the image is freed first.
  MemoryHold hold;
  Image image;
  if (probe.result == ProbeResult::kSgi) {
    // The save counts a step per row of each of its channels.
    const uint64_t height = uint64_t{probe.info.height};
    const uint64_t channels = probe.info.bits_per_pixel / 8;
    hold.Take(uint64_t{probe.info.width} * height * channels);
    progress.SetTotal(2 * height * channels, height);
    progress.Weigh(channels);
    if (!LoadSgi(module, path, &image, &error, &progress)) {
      Fail(in, error);
      return kExitFailed;
    }
  } else {
    const FileKind source = SniffFile(path);
    if (source == FileKind::kUnknown) {
      // The library's reason first ("not an SGI file", "file is too short
      // for an SGI header"), then what else was tried.
      Fail(in, probe.reason + " and not a PNG, PAM, PPM or PGM file");
      return kExitFailed;
    }
    if (kind != OutputKind::kSgi) {
      Fail(in, std::string("not an SGI file; ") + kSupported);
      return kExitFailed;
    }
    if (source == FileKind::kNetpbm) {
      // Samples stored as they are used need no conversion: the save takes
      // the rows where the reader holds them.
      NetpbmRowReader reader;
      switch (reader.Open(path, &error)) {
        case NetpbmRowReader::Opened::kReady:
          progress.SetTotal(uint64_t{reader.height()} * reader.channels(), reader.height());
          return WriteSgiFile(module, in, out, reader.width(), reader.height(), reader.channels(),
                              &reader, options, &progress);
        case NetpbmRowReader::Opened::kFailed:
          Fail(in, error);
          return kExitFailed;
        case NetpbmRowReader::Opened::kUnsuitable:
          break;
      }
    }
    bool read = false;
    if (source == FileKind::kPng) {
      // An image that SGI cannot hold is refused before any row is decoded.
      const auto check = [&progress, &hold](uint32_t width, uint32_t height, uint32_t channels,
                                            std::string* why) {
        if (!CheckSgiSize(width, height, why)) return false;
        // Judged as the channels the image becomes, before a row is decoded:
        // gray+alpha (and gray with tRNS) is saved as RGBA.
        const uint64_t saved = channels == 2 ? 4 : channels;
        if (!CheckImageSize(width, height, saved, why)) return false;
        // Gray+alpha is held twice for a moment: as read and as RGBA.
        hold.Take(uint64_t{width} * height * (saved + (channels == 2 ? 2 : 0)));
        progress.SetTotal(2 * uint64_t{height} * saved, height);
        progress.Weigh(saved);
        return true;
      };
      read = ReadPng(path, &image, &error, check, &progress);
    } else {
      read = ReadNetpbm(path, &image, &error, [&hold](const NetpbmHeader& header) {
        hold.Take(header.width * header.height * (header.depth == 2 ? 6 : header.depth));
      });
      if (read) {
        progress.SetTotal(uint64_t{image.height} * (image.channels == 2 ? 4 : image.channels),
                          image.height);
      }
    }
    if (!read) {
      Fail(in, error);
      return kExitFailed;
    }
  }

  if (!ExpandGrayAlpha(&image, &error)) {
    Fail(in, error);
    return kExitFailed;
  }
  progress.Weigh(1);
  ImageRows rows(image);
  return WriteSgiFile(module, in, out, image.width, image.height, image.channels, &rows, options,
                      &progress);
}

}  // namespace

int Convert(const FilterModule& module, const std::string& in, const std::string& out,
            const ConvertOptions& options) {
  bool sixteenBits = false;
  const int status = ConvertFile(module, in, out, options, &sixteenBits);
  // Every output holds 8 bits a sample: once done, say so where bits were lost.
  if (status == kExitOk && sixteenBits && !options.quiet) {
    Note(in, "16-bit samples written as 8 bits (their high byte)");
  }
  return status;
}

}  // namespace sgitool
