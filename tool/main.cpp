// sgitool: inspect SGI images and convert them to and from PNG and netpbm,
// through the Ofsgiu filter module and the Ockrnu kernel.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "filter_host.h"
#include "image_io.h"
#include "platform.h"

#ifndef SGITOOL_MODULE_NAME
#define SGITOOL_MODULE_NAME "Ofsgiu.so"
#endif

namespace sgitool {

void Fail(const std::string& file, const std::string& reason) {
  fprintf(stderr, "sgitool: %s: %s\n", file.c_str(), reason.c_str());
}

namespace {

const char kUsage[] =
    "usage: sgitool [--module PATH] info [--json] FILE...\n"
    "       sgitool [--module PATH] convert [--rle | --verbatim] IN OUT\n"
    "       sgitool --help | --version\n";

const char kHelp[] =
    "sgitool inspects SGI images and converts them to and from PNG and netpbm,\n"
    "through the Ofsgiu filter module.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...\n"
    "      For each FILE print what the module reports: its format (SGI verbatim or\n"
    "      SGI RLE), width x height, bits per pixel, compression and image size in\n"
    "      bytes (rows padded to 4 bytes); then, from the header, the channels\n"
    "      (ZSIZE), bits per sample (8 or 16), storage, the image name (up to its\n"
    "      first zero byte, quoted and escaped), PIXMIN and PIXMAX, and the file's\n"
    "      size in bytes. A file that is not SGI, is too short for an SGI header or\n"
    "      cannot be opened gets a one-line message on stderr naming it and the\n"
    "      reason; the other files are still reported.\n"
    "      --json  one JSON object per line per file on stdout, in the order given:\n"
    "              {\"file\",\"format\",\"formatName\",\"width\",\"height\",\"bitsPerPixel\",\n"
    "              \"compression\",\"imageSize\",\"channels\",\"bitsPerSample\",\"storage\",\n"
    "              \"imageName\",\"pixMin\",\"pixMax\",\"fileSize\"} for an SGI file,\n"
    "              {\"file\",\"error\"} for a failed one (whose message also goes to\n"
    "              stderr).\n"
    "  convert [--rle | --verbatim] IN OUT\n"
    "      The output format follows OUT's extension (any letter case):\n"
    "      SGI to image: IN is an SGI file and OUT ends in\n"
    "        .png  gray, RGB or RGBA by the file's channels\n"
    "        .pam  P7, TUPLTYPE GRAYSCALE, RGB or RGB_ALPHA\n"
    "        .ppm  P6; gray expanded to RGB, alpha dropped\n"
    "        .pgm  P5; RGB reduced to (299R + 587G + 114B + 500) / 1000, alpha dropped\n"
    "        SGI files of 2 channels become RGBA (R = G = B = gray); of 5 or more, the\n"
    "        first 4 channels.\n"
    "      image to SGI: OUT ends in .sgi, .rgb, .rgba, .bw or .int, and IN is an SGI,\n"
    "        PNG, PAM, PPM or PGM file (recognised by its content). PNG: every color\n"
    "        type and bit depth (palettes and transparency expanded, 16 bits scaled to\n"
    "        8). PAM: depth 1 to 4. Netpbm maxval 1 to 65535, scaled to 8 bits. The\n"
    "        depth follows the source: gray 8 bits, RGB 24, RGBA 32; gray+alpha is\n"
    "        written as RGBA. Width and height must be at most 65535.\n"
    "      --rle       write SGI run-length storage instead of verbatim. Its rows end\n"
    "                  with their last packet, without a terminating zero count: valid\n"
    "                  SGI, but Pillow 9, netpbm, GraphicsMagick and other readers that\n"
    "                  end a row only at a zero count misread or refuse such files.\n"
    "                  Every reader takes verbatim files.\n"
    "      --verbatim  write SGI verbatim storage (the default; accepted for scripts\n"
    "                  written when run-length was).\n"
    "      The output is written to a temporary file beside OUT and renamed over OUT\n"
    "      only when complete; a failed conversion leaves OUT as it was. On a\n"
    "      terminal, long conversions show a progress bar on stderr.\n"
    "\n"
    "Options:\n"
    "  --module PATH  the filter module to load (default: " SGITOOL_MODULE_NAME
    " beside sgitool"
#ifdef SGITOOL_INSTALLED_MODULE_DIR
    ",\n                 else " SGITOOL_INSTALLED_MODULE_DIR "/" SGITOOL_MODULE_NAME
    " from sgitool's folder, as installed"
#endif
    ")\n"
    "  --help         this text\n"
    "  --version      print sgitool's version\n"
    "\n"
    "Storage: SGI output is verbatim unless --rle is given; every SGI reader takes\n"
    "verbatim files.\n"
    "\n"
    "Exit status: 0 success; 1 a file could not be inspected or converted;\n"
    "2 bad command line, or the module cannot be loaded or lacks an export.\n";

int UsageError(const std::string& message) {
  if (!message.empty()) fprintf(stderr, "sgitool: %s\n", message.c_str());
  fputs(kUsage, stderr);
  return kExitUsage;
}

// ---- convert ----

enum class OutputKind { kUnknown, kPng, kPam, kPpm, kPgm, kSgi };

OutputKind OutputKindOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return OutputKind::kUnknown;
  }
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (extension == "png") return OutputKind::kPng;
  if (extension == "pam") return OutputKind::kPam;
  if (extension == "ppm") return OutputKind::kPpm;
  if (extension == "pgm") return OutputKind::kPgm;
  if (extension == "sgi" || extension == "rgb" || extension == "rgba" || extension == "bw" ||
      extension == "int") {
    return OutputKind::kSgi;
  }
  return OutputKind::kUnknown;
}

const char kSupported[] =
    "sgitool converts SGI to .png, .pam, .ppm or .pgm, and SGI, PNG, PAM, PPM or PGM to "
    ".sgi, .rgb, .rgba, .bw or .int";

bool IsNetpbm(OutputKind kind) {
  return kind == OutputKind::kPam || kind == OutputKind::kPpm || kind == OutputKind::kPgm;
}

NetpbmKind NetpbmKindOf(OutputKind kind) {
  return kind == OutputKind::kPpm   ? NetpbmKind::kPpm
         : kind == OutputKind::kPgm ? NetpbmKind::kPgm
                                    : NetpbmKind::kPam;
}

// fflush and fclose, whose failures mean the file may lack its last bytes.
bool CloseWritten(FILE* file, bool ok, std::string* error) {
  if (fflush(file) != 0 && ok) {
    *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  if (fclose(file) != 0 && ok) {
    *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  return ok;
}

// Writes a PNG output into `temp`, which CreateTempFileBeside made empty.
bool WritePngFile(const std::string& temp, const Image& image, std::string* error) {
  // Opened without truncation: truncating, even an empty file, makes ext4
  // write the file back as soon as it is closed.
  FILE* file = OpenFile(temp, "r+b");
  if (file == nullptr) {
    *error = std::string("cannot create file: ") + strerror(errno);
    return false;
  }
  return CloseWritten(file, WritePng(file, image, error), error);
}

// Writes the rows of an SGI file into a netpbm output as the module delivers
// them, so that the image is never held whole. The temporary file beside OUT
// is made when the first row arrives. A failure to make or write it is kept
// while the load goes on, the rows taken and dropped: a fault in IN is then
// still the one reported, as when a conversion reads IN before it writes.
class NetpbmFileSink : public RowSink {
 public:
  NetpbmFileSink(std::string out, NetpbmKind kind) : out_(std::move(out)), kind_(kind) {}
  // Closes and removes the temporary file unless Finish has handed it over.
  ~NetpbmFileSink() override {
    writer_.Stop();
    if (file_ != nullptr) fclose(file_);
    if (!temp_.empty()) RemoveFile(temp_);
  }
  NetpbmFileSink(const NetpbmFileSink&) = delete;
  NetpbmFileSink& operator=(const NetpbmFileSink&) = delete;

  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* /*error*/) override {
    temp_ = CreateTempFileBeside(out_);
    if (temp_.empty()) {
      outError_ = std::string("cannot create file: ") + strerror(errno);
      return true;
    }
    // Opened without truncation, as for PNG.
    file_ = OpenFile(temp_, "r+b");
    if (file_ == nullptr) {
      outError_ = std::string("cannot create file: ") + strerror(errno);
      return true;
    }
    std::string error;
    if (!writer_.Start(file_, kind_, width, height, channels, &error)) outError_ = error;
    return true;
  }

  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    std::string error;
    if (outError_.empty() && !writer_.Put(y, row, &error)) outError_ = error;
    return true;
  }

  // After a complete load: writes what remains, closes the file and hands
  // over its name in *temp. False with the first failure met in making or
  // writing it.
  bool Finish(std::string* temp, std::string* error) {
    std::string failure = outError_;
    if (failure.empty()) {
      writer_.Finish(&failure);
    } else {
      writer_.Stop();
    }
    FILE* file = file_;
    file_ = nullptr;
    bool ok = failure.empty();
    if (file != nullptr) ok = CloseWritten(file, ok, &failure);
    if (!ok) {
      *error = failure;
      return false;
    }
    *temp = std::move(temp_);
    temp_.clear();
    return true;
  }

 private:
  std::string out_;
  NetpbmKind kind_;
  std::string temp_;
  FILE* file_ = nullptr;
  NetpbmWriter writer_;
  std::string outError_;
};

// Moves the finished `temp` over OUT.
int Publish(const std::string& temp, const std::string& out) {
  if (!ReplaceFile(temp, out)) {
    const int saved = errno;
    RemoveFile(temp);
    Fail(out, std::string("cannot replace file: ") + strerror(saved));
    return kExitFailed;
  }
  return kExitOk;
}

// Reads the rows of a netpbm input from its file as the save asks for them.
class NetpbmFileRows : public RowSource {
 public:
  explicit NetpbmFileRows(NetpbmRowReader* reader) : reader_(reader) {}
  const uint8_t* Row(uint32_t y, uint8_t* scratch, std::string* error) override {
    return reader_->Row(y, scratch, error);
  }

 private:
  NetpbmRowReader* reader_;
};

// Saves the rows as SGI into a temporary file beside OUT and moves it over
// OUT when complete. A row that cannot be had is IN's fault; any other
// failure, OUT's.
int WriteSgiFile(const FilterModule& module, const std::string& in, const std::string& out,
                 uint32_t width, uint32_t height, uint32_t channels, RowSource* rows,
                 bool verbatim) {
  if (width > 65535 || height > 65535) {
    Fail(out, "an SGI file holds at most 65535 x 65535 pixels; the image is " +
                  std::to_string(width) + " x " + std::to_string(height));
    return kExitFailed;
  }
  const std::string temp = CreateTempFileBeside(out);
  if (temp.empty()) {
    Fail(out, std::string("cannot create file: ") + strerror(errno));
    return kExitFailed;
  }
  std::string error;
  bool rowsFailed = false;
  if (!SaveSgi(module, temp, width, height, channels, rows,
               verbatim ? FLT_FORMAT_SGI : FLT_FORMAT_SGI_RLE, &error, &rowsFailed)) {
    RemoveFile(temp);
    Fail(rowsFailed ? in : out, error);
    return kExitFailed;
  }
  return Publish(temp, out);
}

int Convert(const FilterModule& module, const std::string& in, const std::string& out,
            bool verbatim) {
  const OutputKind kind = OutputKindOf(out);
  if (kind == OutputKind::kUnknown) {
    Fail(out, std::string("unsupported output format; ") + kSupported);
    return kExitFailed;
  }

  const Probe probe = ProbeFile(module, in);
  if (probe.result == ProbeResult::kCannotOpen || probe.result == ProbeResult::kFailed) {
    Fail(in, probe.Reason());
    return kExitFailed;
  }
  std::string error;
  if (probe.result == ProbeResult::kSgi && IsNetpbm(kind)) {
    NetpbmFileSink sink(out, NetpbmKindOf(kind));
    if (!LoadSgi(module, in, probe.info, &sink, &error)) {
      Fail(in, error);
      return kExitFailed;
    }
    std::string temp;
    if (!sink.Finish(&temp, &error)) {
      Fail(out, error);
      return kExitFailed;
    }
    return Publish(temp, out);
  }

  Image image;
  if (probe.result == ProbeResult::kSgi) {
    if (!LoadSgi(module, in, probe.info, &image, &error)) {
      Fail(in, error);
      return kExitFailed;
    }
  } else {
    const FileKind source = SniffFile(in);
    if (source == FileKind::kUnknown) {
      Fail(in, std::string(probe.result == ProbeResult::kTooShort
                               ? "file is too short for an SGI header"
                               : "not an SGI file") +
                   " nor a PNG, PAM, PPM or PGM file; " + kSupported);
      return kExitFailed;
    }
    if (kind != OutputKind::kSgi) {
      Fail(in, std::string("not an SGI file; ") + kSupported);
      return kExitFailed;
    }
    if (source == FileKind::kNetpbm) {
      // Samples stored as they are used need no image in memory: the save
      // reads each row from IN when it asks for it.
      NetpbmRowReader reader;
      switch (reader.Open(in, &error)) {
        case NetpbmRowReader::Opened::kReady: {
          NetpbmFileRows rows(&reader);
          return WriteSgiFile(module, in, out, reader.width(), reader.height(), reader.channels(),
                              &rows, verbatim);
        }
        case NetpbmRowReader::Opened::kFailed:
          Fail(in, error);
          return kExitFailed;
        case NetpbmRowReader::Opened::kUnsuitable:
          break;
      }
    }
    const bool read =
        source == FileKind::kPng ? ReadPng(in, &image, &error) : ReadNetpbm(in, &image, &error);
    if (!read) {
      Fail(in, error);
      return kExitFailed;
    }
  }

  if (kind == OutputKind::kSgi) {
    if (!ExpandGrayAlpha(&image, &error)) {
      Fail(in, error);
      return kExitFailed;
    }
    ImageRows rows(image);
    return WriteSgiFile(module, in, out, image.width, image.height, image.channels, &rows,
                        verbatim);
  }

  const std::string temp = CreateTempFileBeside(out);
  if (temp.empty()) {
    Fail(out, std::string("cannot create file: ") + strerror(errno));
    return kExitFailed;
  }
  if (!WritePngFile(temp, image, &error)) {
    RemoveFile(temp);
    Fail(out, error);
    return kExitFailed;
  }
  return Publish(temp, out);
}

// ---- command line ----

int Run(int argc, char** argv) {
  InstallSignalCleanup();
  if (argc < 2) return UsageError("");
  std::string modulePath;
  bool json = false;
  bool verbatim = true;  // SGI output storage; verbatim is what every reader takes
  std::string storageOption;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      fputs("\n", stdout);
      fputs(kHelp, stdout);
      return kExitOk;
    } else if (arg == "--version") {
      printf("sgitool %s\n", SGITOOL_VERSION);
      return kExitOk;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--verbatim" || arg == "--rle") {
      verbatim = arg == "--verbatim";  // the last one given wins
      storageOption = arg;
    } else if (arg == "--module") {
      if (i + 1 >= argc) return UsageError("--module needs a path");
      modulePath = argv[++i];
    } else if (arg.rfind("--module=", 0) == 0) {
      modulePath = arg.substr(9);
    } else {
      return UsageError("unknown option " + arg);
    }
  }
  if (positional.empty()) return UsageError("no command given");
  const std::string command = positional[0];
  positional.erase(positional.begin());
  if (command == "info") {
    if (!storageOption.empty()) return UsageError(storageOption + " applies to convert only");
    if (positional.empty()) return UsageError("info needs at least one file");
  } else if (command == "convert") {
    if (json) return UsageError("--json applies to info only");
    if (positional.size() != 2) return UsageError("convert needs IN and OUT");
  } else {
    return UsageError("unknown command " + command);
  }

  if (modulePath.empty()) {
    const std::string directory = ExecutableDirectory();
    if (directory.empty()) {
      fprintf(stderr, "sgitool: cannot find the directory of sgitool; use --module PATH\n");
      return kExitUsage;
    }
    modulePath = JoinPath(directory, SGITOOL_MODULE_NAME);
#ifdef SGITOOL_INSTALLED_MODULE_DIR
    // Installed, the module is not beside the tool but in its own folder.
    std::error_code ignored;
    if (!std::filesystem::exists(modulePath, ignored)) {
      modulePath = JoinPath(JoinPath(directory, SGITOOL_INSTALLED_MODULE_DIR), SGITOOL_MODULE_NAME);
    }
#endif
  }
  FilterModule module;
  std::string error;
  if (!module.Open(modulePath, &error)) {
    fprintf(stderr, "sgitool: %s\n", error.c_str());
    return kExitUsage;
  }
  const int status = command == "info" ? Info(module, positional, json)
                                       : Convert(module, positional[0], positional[1], verbatim);
  if (fflush(stdout) != 0) {
    fprintf(stderr, "sgitool: write to standard output failed\n");
    return kExitFailed;
  }
  return status;
}

}  // namespace
}  // namespace sgitool

#if defined(_WIN32)
// Windows hands over the command line in UTF-16; the tool works in UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments = sgitool::Utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return sgitool::Run(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return sgitool::Run(argc, argv); }
#endif
