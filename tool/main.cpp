// sgitool: inspect SGI images and convert them to and from PNG and netpbm,
// through the Ofsgiu filter module and the Ockrnu kernel. This file is the
// command line: usage, help, options, and which command runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "platform.h"
#include "progress.h"
#include "sgi_io.h"
#include "text.h"

#ifndef SGITOOL_MODULE_NAME
#define SGITOOL_MODULE_NAME "Ofsgiu.so"
#endif

namespace sgitool {

namespace {

const char kInfoUsage[] = "usage: sgitool [--module PATH] info [--json] FILE...\n";

const char kConvertUsage[] =
    "usage: sgitool [--module PATH] convert [OPTIONS] IN OUT\n"
    "       sgitool [--module PATH] convert [OPTIONS] IN... --to FORMAT [-o DIR]\n";

const char kUsage[] =
    "usage: sgitool [--module PATH] info [--json] FILE...\n"
    "       sgitool [--module PATH] convert [OPTIONS] IN OUT\n"
    "       sgitool [--module PATH] convert [OPTIONS] IN... --to FORMAT [-o DIR]\n"
    "       sgitool help [COMMAND]\n"
    "       sgitool --help | --version\n";

const char kInfoHelp[] =
    "  info [--json] FILE...\n"
    "      For each FILE print what the module reports: its format (SGI verbatim or\n"
    "      SGI RLE), width x height, bits per pixel, compression and image size in\n"
    "      bytes (rows padded to 4 bytes); then, from the header, the channels\n"
    "      (ZSIZE), bits per sample (8 or 16), storage, the image name (up to its\n"
    "      first zero byte, quoted and escaped), PIXMIN and PIXMAX, and the file's\n"
    "      size in bytes. FILE - is standard input. A file that is not SGI, is too\n"
    "      short for an SGI header or cannot be opened gets a one-line message on\n"
    "      stderr naming it and the reason; the other files are still reported.\n"
    "      --json  one JSON object per line per file on stdout, in the order given:\n"
    "              {\"file\",\"format\",\"formatName\",\"width\",\"height\",\"bitsPerPixel\",\n"
    "              \"compression\",\"imageSize\",\"channels\",\"bitsPerSample\",\"storage\",\n"
    "              \"imageName\",\"pixMin\",\"pixMax\",\"fileSize\"} for an SGI file,\n"
    "              {\"file\",\"error\"} for a failed one (whose message also goes to\n"
    "              stderr).\n";

const char kConvertHelp[] =
    "  convert [OPTIONS] IN OUT\n"
    "      Convert IN to OUT; the output format follows OUT's extension (any letter\n"
    "      case). IN - reads standard input; OUT - writes standard output, in the\n"
    "      format that --to names. Input from a pipe is read once, and every input\n"
    "      is recognised by its content, not its name.\n"
    "      SGI to image: IN is an SGI file and OUT ends in\n"
    "        .png  gray, RGB or RGBA by the file's channels\n"
    "        .pam  P7, TUPLTYPE GRAYSCALE, RGB or RGB_ALPHA\n"
    "        .ppm  P6; gray expanded to RGB, alpha dropped\n"
    "        .pgm  P5; RGB reduced to (299R + 587G + 114B + 500) / 1000, alpha dropped\n"
    "        SGI files of 2 channels become RGBA (R = G = B = gray); of 5 or more, the\n"
    "        first 4 channels.\n"
    "      image to SGI: OUT ends in .sgi, .rgb, .rgba, .bw or .int, and IN is an SGI,\n"
    "        PNG, PAM, PPM or PGM file. PNG: every color type and bit depth\n"
    "        (palettes and transparency expanded, 16 bits scaled to 8). PAM: depth 1\n"
    "        to 4. Netpbm maxval 1 to 65535, scaled to 8 bits. The depth follows the\n"
    "        source: gray 8 bits, RGB 24, RGBA 32; gray+alpha is written as RGBA.\n"
    "        Width and height must be at most 65535.\n"
    "  convert [OPTIONS] IN... --to FORMAT [-o DIR]\n"
    "      Convert each IN to FORMAT, into DIR or else beside IN, named by IN's name\n"
    "      with its last extension replaced by FORMAT. Names that would collide (two\n"
    "      INs to one output, or an output that is one of the INs) are refused\n"
    "      before any work. A failed file is reported and the others go on; a\n"
    "      summary line follows, and the exit status is 1 if any failed. With --to,\n"
    "      every argument is an IN, except a last - after a single IN, which is\n"
    "      standard output.\n"
    "      --to FORMAT  png, pam, ppm, pgm, sgi, rgb, rgba, bw or int\n"
    "      -o, --output-dir DIR  where the outputs of many files go\n"
    "      -j, --jobs N  conversions at once (default: the processors sgitool may\n"
    "                    run on)\n"
    "      -n, --no-clobber  refuse to replace an existing output\n"
    "      --rle       write SGI run-length storage instead of verbatim. Its rows end\n"
    "                  with their last packet, without a terminating zero count: valid\n"
    "                  SGI, but Pillow 9, netpbm, GraphicsMagick and other readers that\n"
    "                  end a row only at a zero count misread or refuse such files.\n"
    "                  Every reader takes verbatim files.\n"
    "      --verbatim  write SGI verbatim storage (the default; accepted for scripts\n"
    "                  written when run-length was).\n"
    "      --png-level N  zlib's compression level for PNG output, 0 (stored,\n"
    "                  fastest) to 9 (smallest, slowest); without it libpng's default\n"
    "      -q, --quiet  no progress bar and, for many files, no summary line\n"
    "      Each output is written to a temporary file beside it and renamed over it\n"
    "      only when complete, keeping the permissions of the file it replaces; a\n"
    "      failed or interrupted conversion (SIGINT, SIGTERM, SIGHUP, SIGPIPE)\n"
    "      leaves the output as it was and removes the temporary file. On a\n"
    "      terminal, long conversions show a progress bar on stderr that names the\n"
    "      output and covers the whole conversion; for many files, one bar counts\n"
    "      the files.\n";

const char kGeneral[] =
    "Options:\n"
    "  --module PATH  the filter module to load (default: " SGITOOL_MODULE_NAME
    " beside sgitool"
#ifdef SGITOOL_INSTALLED_MODULE_DIR
    ",\n                 else " SGITOOL_INSTALLED_MODULE_DIR "/" SGITOOL_MODULE_NAME
    " from sgitool's folder, as installed"
#endif
    ")\n"
    "  --help, -h     this text; sgitool help COMMAND or sgitool COMMAND --help\n"
    "                 print that command's help only\n"
    "  --version      print sgitool's version\n"
    "\n"
    "Storage: SGI output is verbatim unless --rle is given; every SGI reader takes\n"
    "verbatim files.\n"
    "\n"
    "Exit status: 0 success; 1 a file could not be inspected or converted;\n"
    "2 bad command line, outputs of many files whose names collide, or the module\n"
    "cannot be loaded or lacks an export. Ended by SIGINT, SIGTERM, SIGHUP or\n"
    "SIGPIPE, sgitool removes its temporary files and ends by the same signal.\n";

void PrintHelp(const std::string& command) {
  if (command == "info") {
    fputs(kInfoUsage, stdout);
    fputs("\n", stdout);
    fputs(kInfoHelp, stdout);
  } else if (command == "convert") {
    fputs(kConvertUsage, stdout);
    fputs("\n", stdout);
    fputs(kConvertHelp, stdout);
  } else {
    fputs(kUsage, stdout);
    fputs("\n", stdout);
    fputs(
        "sgitool inspects SGI images and converts them to and from PNG and netpbm,\n"
        "through the Ofsgiu filter module.\n\nCommands:\n",
        stdout);
    fputs(kInfoHelp, stdout);
    fputs(kConvertHelp, stdout);
    fputs("  help [COMMAND]\n      This text, or COMMAND's help only.\n\n", stdout);
    fputs(kGeneral, stdout);
  }
}

// A usage error: the message, then the usage of the command if known.
int UsageError(const std::string& message, const std::string& command = "") {
  if (!message.empty()) fprintf(stderr, "sgitool: %s\n", message.c_str());
  fputs(command == "info" ? kInfoUsage : command == "convert" ? kConvertUsage : kUsage, stderr);
  return kExitUsage;
}

const char* const kCommands[] = {"info", "convert", "help"};

// The options, and which command each applies to ("" for every command).
struct OptionSpec {
  const char* name;
  const char* command;
  bool takesValue;
};
const OptionSpec kOptions[] = {
    {"--module", "", true},
    {"--help", "", false},
    {"-h", "", false},
    {"--version", "", false},
    {"--json", "info", false},
    {"--rle", "convert", false},
    {"--verbatim", "convert", false},
    {"--to", "convert", true},
    {"-o", "convert", true},
    {"--output-dir", "convert", true},
    {"-j", "convert", true},
    {"--jobs", "convert", true},
    {"-n", "convert", false},
    {"--no-clobber", "convert", false},
    {"--png-level", "convert", true},
    {"-q", "convert", false},
    {"--quiet", "convert", false},
};

const OptionSpec* FindOption(const std::string& name) {
  for (const OptionSpec& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// ", did you mean X?" for the nearest of `names` within a small edit
// distance, else "".
std::string Suggestion(const std::string& typed, const std::vector<std::string>& names) {
  const std::string best = Nearest(typed, names);
  return best.empty() ? "" : "; did you mean " + best + "?";
}

std::vector<std::string> OptionNames() {
  std::vector<std::string> names;
  for (const OptionSpec& option : kOptions) names.push_back(option.name);
  return names;
}

// A count of at least 1; false for anything else.
bool ParseCount(const std::string& text, unsigned* value) {
  if (text.empty() || text.size() > 6) return false;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0) return false;
  *value = n;
  return true;
}

// Which convert this is, one IN to OUT or many to a format; a usage error
// for arguments that are neither.
int CheckConvertArguments(const std::vector<std::string>& positional, ConvertRequest* request) {
  const std::string& format = request->options.format;
  if (format.empty()) {
    if (!request->outputDir.empty()) {
      return UsageError("-o applies to many files, with --to FORMAT", "convert");
    }
    if (positional.size() < 2) return UsageError("convert needs IN and OUT", "convert");
    if (positional.size() > 2) {
      return UsageError(
          "too many arguments: convert takes IN OUT, or IN... --to FORMAT for many files",
          "convert");
    }
    if (positional[1] == "-") {
      return UsageError("standard output as OUT needs --to FORMAT", "convert");
    }
    request->inputs = {positional[0]};
    request->out = positional[1];
    return kExitOk;
  }
  static const char* const kFormats[] = {"png", "pam",  "ppm", "pgm", "sgi",
                                         "rgb", "rgba", "bw",  "int"};
  std::string lower = format;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  bool known = false;
  for (const char* name : kFormats) known = known || lower == name;
  if (!known) {
    return UsageError("unknown format " + Quoted(format) +
                          Suggestion(lower, {std::begin(kFormats), std::end(kFormats)}) +
                          " (png, pam, ppm, pgm, sgi, rgb, rgba, bw or int)",
                      "convert");
  }
  request->options.format = lower;
  if (positional.empty()) return UsageError("convert needs at least one IN", "convert");
  if (positional.size() == 2 && positional[1] == "-") {
    if (!request->outputDir.empty()) {
      return UsageError("-o applies to many files, not to standard output", "convert");
    }
    request->inputs = {positional[0]};
    request->out = "-";
    return kExitOk;
  }
  for (const std::string& in : positional) {
    if (in == "-") {
      return UsageError("standard input has no name to give its output; use convert - OUT",
                        "convert");
    }
  }
  request->inputs = positional;
  request->batch = true;
  return kExitOk;
}

int Run(int argc, char** argv) {
  InstallSignalCleanup();
  if (argc < 2) return UsageError("");
  std::string modulePath;
  bool json = false;
  bool help = false;
  ConvertRequest request;
  std::vector<std::string> positional;
  std::vector<std::string> given;  // options given, for the check against the command
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // --name=value, or -xVALUE for the short options that take one.
    std::string name = arg;
    std::string value;
    bool hasValue = false;
    if (const size_t equals = arg.find('=');
        arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      hasValue = true;
    } else if (arg[1] != '-' && arg.size() > 2 && FindOption(arg.substr(0, 2)) != nullptr &&
               FindOption(arg.substr(0, 2))->takesValue) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      hasValue = true;
    }
    const OptionSpec* option = FindOption(name);
    if (option == nullptr) {
      return UsageError("unknown option " + name + Suggestion(name, OptionNames()));
    }
    if (option->takesValue && !hasValue) {
      if (i + 1 >= argc) return UsageError(name + " needs a value");
      value = argv[++i];
    } else if (!option->takesValue && hasValue) {
      return UsageError(name + " takes no value");
    }
    given.push_back(name);
    if (name == "--help" || name == "-h") {
      help = true;
    } else if (name == "--version") {
      printf("sgitool %s\n", SGITOOL_VERSION);
      return kExitOk;
    } else if (name == "--module") {
      modulePath = value;
    } else if (name == "--json") {
      json = true;
    } else if (name == "--rle" || name == "--verbatim") {
      request.options.verbatim = name == "--verbatim";  // the last one given wins
    } else if (name == "--to") {
      request.options.format = value;
    } else if (name == "-o" || name == "--output-dir") {
      request.outputDir = value;
    } else if (name == "-j" || name == "--jobs") {
      if (!ParseCount(value, &request.jobs)) {
        return UsageError(name + " needs a whole number from 1 up, not " + Quoted(value));
      }
    } else if (name == "-n" || name == "--no-clobber") {
      request.options.noClobber = true;
    } else if (name == "--png-level") {
      if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
        return UsageError(name + " takes a level from 0 to 9, not " + Quoted(value));
      }
      request.options.pngLevel = value[0] - '0';
    } else if (name == "-q" || name == "--quiet") {
      request.quiet = true;
      Progress::Silence();
    }
  }

  std::string command;
  if (!positional.empty()) {
    command = positional[0];
    positional.erase(positional.begin());
    bool known = false;
    for (const char* name : kCommands) known = known || command == name;
    if (!known) {
      return UsageError("unknown command " + Quoted(command) +
                        Suggestion(command, {std::begin(kCommands), std::end(kCommands)}));
    }
  }
  if (command == "help") {
    if (positional.size() > 1) return UsageError("too many arguments: help takes one command");
    const std::string topic = positional.empty() ? "" : positional[0];
    if (!topic.empty() && topic != "info" && topic != "convert" && topic != "help") {
      return UsageError("unknown command " + Quoted(topic) +
                        Suggestion(topic, {std::begin(kCommands), std::end(kCommands)}));
    }
    PrintHelp(topic == "help" ? "" : topic);
    return kExitOk;
  }
  if (help) {
    PrintHelp(command);
    return kExitOk;
  }
  if (command.empty()) return UsageError("no command given");
  for (const std::string& name : given) {
    const OptionSpec* option = FindOption(name);
    if (option->command[0] != '\0' && command != option->command) {
      return UsageError(name + " applies to " + option->command + " only", command);
    }
  }
  if (command == "info") {
    if (positional.empty()) return UsageError("info needs at least one file", command);
  } else {
    const int checked = CheckConvertArguments(positional, &request);
    if (checked != kExitOk) return checked;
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
  const int status =
      command == "info" ? Info(module, positional, json) : ConvertCommand(module, request);
  if (fflush(stdout) != 0) {
    fprintf(stderr, "sgitool: standard output: write failed: %s\n", strerror(errno));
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
