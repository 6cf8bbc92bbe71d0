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
#include "platform.h"

#ifndef SGITOOL_MODULE_NAME
#define SGITOOL_MODULE_NAME "Ofsgiu.so"
#endif

namespace sgitool {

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
