// sgitool: inspect SGI images and convert them to and from PNG and netpbm,
// through libofsgiu. This file is the
// command line: usage, help, options, and which command runs.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "formats.h"
#include "platform.h"
#include "progress.h"
#include "sgi_io.h"
#include "text.h"

namespace sgitool {

namespace {

const char kInfoUsage[] = "usage: sgitool info [--json] FILE...\n";

const char kConvertUsage[] =
    "usage: sgitool convert [OPTIONS] IN OUT\n"
    "       sgitool convert [OPTIONS] IN... --to FORMAT [-o DIR]\n";

const char kUsage[] =
    "usage: sgitool info [--json] FILE...\n"
    "       sgitool convert [OPTIONS] IN OUT\n"
    "       sgitool convert [OPTIONS] IN... --to FORMAT [-o DIR]\n"
    "       sgitool help [COMMAND]\n"
    "       sgitool --help | --version\n";

const char kExamples[] =
    "Examples:\n"
    "  sgitool convert photo.rgb photo.png       one file; OUT's extension is the format\n"
    "  sgitool convert *.sgi --to png -o out     many files, into the folder out\n"
    "  sgitool convert -r textures --to pam -o t a folder's tree, mirrored under t\n"
    "  sgitool info photo.rgb                    size, channels, storage, name\n";

const char kInfoHelp[] =
    "  info [--json] FILE...\n"
    "      For each FILE print its header: the format and storage (verbatim or\n"
    "      run-length), width x height, the channels (ZSIZE) and bits per sample\n"
    "      (8 or 16), the image name (up to its first zero byte, quoted and\n"
    "      escaped), PIXMIN and PIXMAX, and the file's size in bytes. FILE - is\n"
    "      standard input; of a pipe or a device only the header is kept (a\n"
    "      device's size is unknown). A file that is not SGI or cannot be opened\n"
    "      gets a one-line message on stderr naming it and the reason; the other\n"
    "      files are still reported.\n"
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
    "      format that --to names. Input from a pipe is read once, no further than\n"
    "      the image its header describes, and every input is recognised by its\n"
    "      content, not its name.\n"
    "      IN is an SGI, PNG, PAM, PPM or PGM file (plain P2 and P3 too), and OUT\n"
    "      ends in\n"
    "        .sgi .rgb .rgba .bw .int  SGI: gray 8 bits, RGB 24, RGBA 32; gray+alpha\n"
    "              as RGBA; width and height at most 65535\n"
    "        .png  gray, gray+alpha, RGB or RGBA as IN holds\n"
    "        .pam  P7, TUPLTYPE GRAYSCALE, GRAYSCALE_ALPHA, RGB or RGB_ALPHA\n"
    "        .ppm  P6; gray expanded to RGB, alpha dropped\n"
    "        .pgm  P5; RGB reduced to (299R + 587G + 114B + 500) / 1000, alpha dropped\n"
    "        SGI files of 2 channels are read as RGBA (R = G = B = gray); of 5 or\n"
    "        more, as their first 4 channels; 16-bit SGI samples as 8 (their high\n"
    "        byte), with a note. PNG: every color type and bit depth (palettes and\n"
    "        transparency expanded, 1 to 8 bits as 8, 16 kept). PAM: depth 1 to 4.\n"
    "        Netpbm maxval 1 to 255 is scaled to 8 bits, 256 to 65535 to 16.\n"
    "      Depth: OUT's samples are as deep as IN's unless --depth says; PNG, PAM,\n"
    "        PPM, PGM and SGI hold 8 or 16 bits (netpbm maxval 255 or 65535).\n"
    "        16 bits become 8 rounded, (v * 255 + 32767) / 65535, whatever the\n"
    "        formats, with one note; 8 bits become 16 as v * 257.\n"
    "      Storage: verbatim unless --rle. Every run-length row ends with a\n"
    "        terminating zero count, which Pillow 9, netpbm and GraphicsMagick need.\n"
    "        Every reader takes verbatim files.\n"
    "      Memory: SGI output holds its whole image in memory (so does an interlaced\n"
    "        PNG input): at most 4096 MiB, and no more than the memory sgitool may\n"
    "        use, three quarters of what the machine, a memory cgroup or an\n"
    "        address-space limit leaves; a larger image fails alone. Other outputs\n"
    "        are written row by row as IN is read, at any size their formats hold.\n"
    "  convert [OPTIONS] IN... --to FORMAT [-o DIR]\n"
    "      Convert each IN to FORMAT, into DIR or else beside IN, named by IN's name\n"
    "      with its last extension replaced by FORMAT (with -k, kept: a.bw.png). With\n"
    "      -r a folder stands for the image files under it, its tree mirrored under\n"
    "      DIR. Names that would collide (two INs to one output, or an output that is\n"
    "      one of the INs) are refused before any work. A failed file is reported and\n"
    "      the others go on; a summary line follows, and the exit status is 1 if any\n"
    "      failed. With --to, every argument is an IN, except a last - after a single\n"
    "      IN, which is standard output.\n"
    "      Each output is written as an unnamed file beside it (or a dot file of its\n"
    "      own) and moved over it only when complete, keeping the mode (and,\n"
    "      where allowed, the owner and group) of the file it replaces; a failed or\n"
    "      interrupted conversion leaves the output as it was and removes what it\n"
    "      made. On a terminal a progress bar on stderr covers the conversion; for\n"
    "      many files, one bar counts them.\n";

const char kExitStatus[] =
    "Exit status: 0 success (with -n, existing outputs skipped); 1 a file could not be\n"
    "inspected or converted; 2 bad command line, or outputs whose names collide.\n"
    "Ended by a signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE, ...), sgitool removes its\n"
    "temporary files and ends by the same signal.\n";

// What the command line sets.
struct Settings {
  bool json = false;
  bool help = false;
  bool version = false;
  bool storageGiven = false;  // --rle or --verbatim
  bool levelGiven = false;    // --png-level
  bool outputDirGiven = false;
  ConvertRequest request;
};

using Setter = bool (*)(Settings* settings, const std::string& value, std::string* error);

// One option: its names, its value, the command it belongs to ("" for every
// command), what it sets and its help line. The parser and the help both
// come from this table.
struct OptionRow {
  const char* shortName;  // "-j", or null
  const char* longName;   // "--jobs"
  const char* value;      // "N", or null for a flag
  const char* command;
  const char* help;
  Setter set;
};

// The most threads -j takes: far more than any machine's processors, few
// enough that each can have its stack.
constexpr unsigned kMaxJobs = 4096;

bool ParseCount(const std::string& text, unsigned max, unsigned* value);

const OptionRow kOptions[] = {
    {"-V", "--version", nullptr, "", "print sgitool's version",
     [](Settings* s, const std::string&, std::string*) { return s->version = true; }},
    {"-h", "--help", nullptr, "", "this text; sgitool help COMMAND for a command's details",
     [](Settings* s, const std::string&, std::string*) { return s->help = true; }},
    {nullptr, "--json", nullptr, "info", "one JSON object per file",
     [](Settings* s, const std::string&, std::string*) { return s->json = true; }},
    {nullptr, "--to", "FORMAT", "convert",
     "the output format of many files: png, pam, ppm, pgm, sgi, ...",
     [](Settings* s, const std::string& v, std::string* e) {
       if (v.empty()) {
         *e = "--to needs a format: " + FormatNames();
         return false;
       }
       s->request.options.format = v;
       return true;
     }},
    {"-o", "--output-dir", "DIR", "convert", "where the outputs of many files go",
     [](Settings* s, const std::string& v, std::string* e) {
       if (v.empty()) {
         *e = "-o needs a directory";
         return false;
       }
       s->request.outputDir = v;
       return s->outputDirGiven = true;
     }},
    {"-r", "--recursive", nullptr, "convert", "folders stand for the image files under them",
     [](Settings* s, const std::string&, std::string*) { return s->request.recursive = true; }},
    {nullptr, "--follow-links", nullptr, "convert",
     "-r follows symbolic links (by default they are skipped)",
     [](Settings* s, const std::string&, std::string*) { return s->request.followLinks = true; }},
    {"-k", "--keep-extension", nullptr, "convert", "name outputs NAME.EXT.FORMAT",
     [](Settings* s, const std::string&, std::string*) { return s->request.keepExtension = true; }},
    {"-j", "--jobs", "N", "convert",
     "threads for conversions and PNG, 1 to 4096 (default: what sgitool may use)",
     [](Settings* s, const std::string& v, std::string* e) {
       if (ParseCount(v, kMaxJobs, &s->request.jobs)) return true;
       *e = "-j takes a number of threads from 1 to " + std::to_string(kMaxJobs) + ", not " +
            Quoted(v);
       return false;
     }},
    {"-n", "--no-clobber", nullptr, "convert",
     "keep an existing output (many files: skipped, not failed)",
     [](Settings* s, const std::string&, std::string*) {
       return s->request.options.noClobber = true;
     }},
    {nullptr, "--rle", nullptr, "convert", "SGI output in run-length storage",
     [](Settings* s, const std::string&, std::string*) {
       s->request.options.verbatim = false;  // the last of --rle and --verbatim wins
       return s->storageGiven = true;
     }},
    {nullptr, "--verbatim", nullptr, "convert", "SGI output in verbatim storage (the default)",
     [](Settings* s, const std::string&, std::string*) {
       s->request.options.verbatim = true;
       return s->storageGiven = true;
     }},
    {nullptr, "--png-level", "N", "convert", "zlib's level for PNG output, 0 (fastest) to 9",
     [](Settings* s, const std::string& v, std::string* e) {
       if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
         *e = "--png-level takes a level from 0 to 9, not " + Quoted(v);
         return false;
       }
       s->request.options.pngLevel = v[0] - '0';
       return s->levelGiven = true;
     }},
    {nullptr, "--depth", "BITS", "convert", "bits a sample written, 8 or 16 (default: IN's)",
     [](Settings* s, const std::string& v, std::string* e) {
       if (v != "8" && v != "16") {
         *e = "--depth takes 8 or 16, not " + Quoted(v);
         return false;
       }
       s->request.options.depth = v == "8" ? 8 : 16;
       return true;
     }},
    {nullptr, "--name", "TEXT", "convert",
     "the SGI image name written, at most 79 bytes (default: an SGI IN's)",
     [](Settings* s, const std::string& v, std::string* e) {
       if (v.size() > kMaxSgiName) {
         *e = "--name takes at most " + std::to_string(kMaxSgiName) + " bytes, not " +
              std::to_string(v.size());
         return false;
       }
       s->request.options.name = v;
       return s->request.options.nameGiven = true;
     }},
    {"-q", "--quiet", nullptr, "convert", "no progress bar, notes or summary line",
     [](Settings* s, const std::string&, std::string*) {
       s->request.quiet = true;
       s->request.options.quiet = true;
       Progress::Silence();
       return true;
     }},
};

const OptionRow* FindOption(const std::string& name) {
  for (const OptionRow& option : kOptions) {
    if (name == option.longName || (option.shortName != nullptr && name == option.shortName)) {
      return &option;
    }
  }
  return nullptr;
}

// The help lines of the options of `command` ("" for those of every command).
void PrintOptions(const std::string& command, FILE* out) {
  for (const OptionRow& option : kOptions) {
    if (command != option.command) continue;
    std::string names = option.shortName != nullptr
                            ? std::string(option.shortName) + ", " + option.longName
                            : std::string("    ") + option.longName;
    if (option.value != nullptr) names += std::string(" ") + option.value;
    fprintf(out, "  %-26s %s\n", names.c_str(), option.help);
  }
}

void PrintHelp(const std::string& command) {
  if (command == "info") {
    fputs(kInfoUsage, stdout);
    fputs("\n", stdout);
    fputs(kInfoHelp, stdout);
  } else if (command == "convert") {
    fputs(kConvertUsage, stdout);
    fputs("\n", stdout);
    fputs(kConvertHelp, stdout);
    fputs("\nOptions of convert:\n", stdout);
    PrintOptions("convert", stdout);
    fputs("\n", stdout);
    fputs(kExitStatus, stdout);
  } else {
    fputs(kUsage, stdout);
    fputs(
        "\nInspect SGI images (.sgi, .rgb, .rgba, .bw, .int) and convert them to and from\n"
        "PNG and netpbm (PAM, PPM, PGM), through libofsgiu.\n\n",
        stdout);
    fputs(kExamples, stdout);
    fputs("\nOptions:\n", stdout);
    PrintOptions("", stdout);
    PrintOptions("info", stdout);
    PrintOptions("convert", stdout);
    fputs("\nsgitool help convert and sgitool help info give the details.\n", stdout);
  }
}

// A usage error: the message, then the usage of the command if known.
int UsageError(const std::string& message, const std::string& command = "") {
  if (!message.empty()) Say(message);
  fputs(command == "info" ? kInfoUsage : command == "convert" ? kConvertUsage : kUsage, stderr);
  return kExitUsage;
}

const char* const kCommands[] = {"info", "convert", "help"};

// ", did you mean X?" for the nearest of `names` within a small edit
// distance, else "".
std::string Suggestion(const std::string& typed, const std::vector<std::string>& names) {
  const std::string best = Nearest(typed, names);
  return best.empty() ? "" : "; did you mean " + best + "?";
}

// The names a mistyped option is compared with: long ones for a long name,
// short ones for a short name.
std::vector<std::string> OptionNames(const std::string& typed) {
  std::vector<std::string> names;
  const bool isLong = typed.rfind("--", 0) == 0;
  for (const OptionRow& option : kOptions) {
    if (isLong) {
      names.push_back(option.longName);
    } else if (option.shortName != nullptr) {
      names.push_back(option.shortName);
    }
  }
  return names;
}

// A count from 1 to `max`; false for anything else.
bool ParseCount(const std::string& text, unsigned max, unsigned* value) {
  if (text.empty()) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > max) return false;
  }
  if (n == 0) return false;
  *value = static_cast<unsigned>(n);
  return true;
}

// Which convert this is, one IN to OUT or many to a format; a usage error
// for arguments that are neither, and for options that do not apply to the
// output.
int CheckConvertArguments(const std::vector<std::string>& positional, Settings* settings) {
  ConvertRequest* request = &settings->request;
  const std::string& format = request->options.format;
  OutputKind kind = OutputKind::kUnknown;
  if (format.empty()) {
    if (settings->outputDirGiven) {
      return UsageError("-o applies to many files, with --to FORMAT", "convert");
    }
    if (request->recursive)
      return UsageError("-r applies to many files, with --to FORMAT", "convert");
    if (positional.size() < 2) return UsageError("convert needs IN and OUT", "convert");
    if (positional.size() > 2) {
      return UsageError(
          "too many arguments: convert takes IN OUT, or IN... --to FORMAT for many files",
          "convert");
    }
    if (positional[1] == "-") {
      return UsageError("standard output as OUT needs --to FORMAT", "convert");
    }
    if (IsDirectoryPath(positional[1])) {
      return UsageError(
          Quoted(positional[1]) +
              " is a directory; give OUT a file name, or use IN... --to FORMAT -o DIR",
          "convert");
    }
    kind = OutputKindOf(positional[1]);
    if (kind == OutputKind::kUnknown) {
      const std::string extension = FileExtension(positional[1]);
      return UsageError(
          (extension.empty() ? "OUT " + Quoted(positional[1]) + " has no extension"
                             : "unknown output format \"." + extension + "\" of OUT") +
              " (" + FormatNames() + ")",
          "convert");
    }
    request->inputs = {positional[0]};
    request->out = positional[1];
  } else {
    const Format* named = FormatNamed(format);
    if (named == nullptr) {
      std::vector<std::string> names;
      for (size_t i = 0; i < kFormatCount; ++i) names.push_back(kFormats[i].name);
      std::string lower = format;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return UsageError("unknown format " + Quoted(format) + Suggestion(lower, names) + " (" +
                            FormatNames() + ")",
                        "convert");
    }
    request->options.format = named->name;
    kind = named->output;
    if (positional.empty()) return UsageError("convert needs at least one IN", "convert");
    if (positional.size() == 2 && positional[1] == "-") {
      if (settings->outputDirGiven) {
        return UsageError("-o applies to many files, not to standard output", "convert");
      }
      request->inputs = {positional[0]};
      request->out = "-";
    } else {
      for (const std::string& in : positional) {
        if (in == "-") {
          return UsageError("standard input has no name to give its output; use convert - OUT",
                            "convert");
        }
      }
      request->inputs = positional;
      request->batch = true;
    }
  }
  if (settings->storageGiven && kind != OutputKind::kSgi) {
    return UsageError("--rle and --verbatim apply to SGI output only", "convert");
  }
  if (settings->request.options.nameGiven && kind != OutputKind::kSgi) {
    return UsageError("--name applies to SGI output only", "convert");
  }
  if (settings->levelGiven && kind != OutputKind::kPng) {
    return UsageError("--png-level applies to PNG output only", "convert");
  }
  return kExitOk;
}

// A command line as read: the options' settings, the command, its
// arguments, and the options given (for the check against the command).
struct CommandLine {
  Settings settings;
  std::string command;
  std::vector<std::string> positional;
  std::vector<const OptionRow*> given;
};

// Reads every option into line->settings, keeping the other arguments
// (after "--" all of them) in order; kExitOk or a usage error's status.
int ReadOptions(int argc, char** argv, CommandLine* line) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      line->positional.push_back(arg);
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
               FindOption(arg.substr(0, 2))->value != nullptr) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      hasValue = true;
    }
    const OptionRow* option = FindOption(name);
    if (option == nullptr) {
      return UsageError("unknown option " + name + Suggestion(name, OptionNames(name)));
    }
    if (option->value != nullptr && !hasValue) {
      if (i + 1 >= argc) return UsageError(name + " needs a value");
      value = argv[++i];
    } else if (option->value == nullptr && hasValue) {
      return UsageError(name + " takes no value");
    }
    std::string error;
    if (!option->set(&line->settings, value, &error)) return UsageError(error);
    line->given.push_back(option);
  }
  return kExitOk;
}

// "unknown command NAME" with the nearest command's name, if any.
int UnknownCommand(const std::string& name) {
  return UsageError("unknown command " + Quoted(name) +
                    Suggestion(name, {std::begin(kCommands), std::end(kCommands)}));
}

// Takes the command from the first argument; a usage error's status for an
// unknown one, else kExitOk (also when there is none).
int TakeCommand(CommandLine* line) {
  if (line->positional.empty()) return kExitOk;
  line->command = line->positional[0];
  line->positional.erase(line->positional.begin());
  for (const char* name : kCommands) {
    if (line->command == name) return kExitOk;
  }
  return UnknownCommand(line->command);
}

// The help that `help [COMMAND]` or --help asks for; false if none is.
bool GiveHelp(const CommandLine& line, int* status) {
  if (line.command == "help") {
    if (line.positional.size() > 1) {
      *status = UsageError("too many arguments: help takes one command");
      return true;
    }
    const std::string topic = line.positional.empty() ? "" : line.positional[0];
    if (!topic.empty() && topic != "info" && topic != "convert" && topic != "help") {
      *status = UnknownCommand(topic);
      return true;
    }
    PrintHelp(topic == "help" ? "" : topic);
  } else if (line.settings.help) {
    PrintHelp(line.command);
  } else {
    return false;
  }
  *status = kExitOk;
  return true;
}

// Whether each option given belongs to the command, and the command's
// arguments fit it; kExitOk or a usage error's status.
int CheckCommand(CommandLine* line) {
  if (line->command.empty()) return UsageError("no command given");
  for (const OptionRow* option : line->given) {
    if (option->command[0] != '\0' && line->command != option->command) {
      return UsageError(std::string(option->longName) + " applies to " + option->command + " only",
                        line->command);
    }
  }
  if (line->command == "info") {
    return line->positional.empty() ? UsageError("info needs at least one file", line->command)
                                    : kExitOk;
  }
  return CheckConvertArguments(line->positional, &line->settings);
}

// Reads the command line: true with the exit status when it alone settles
// the run (a usage error, help, the version), false when a command is to run.
bool SettledByCommandLine(int argc, char** argv, CommandLine* line, int* status) {
  if (argc < 2) {
    *status = UsageError("");
    return true;
  }
  *status = ReadOptions(argc, argv, line);
  if (*status != kExitOk) return true;
  if (line->settings.version) {
    printf("sgitool %s\n", SGITOOL_VERSION);
    return true;
  }
  *status = TakeCommand(line);
  if (*status != kExitOk || GiveHelp(*line, status)) return true;
  *status = CheckCommand(line);
  return *status != kExitOk;
}

int Run(int argc, char** argv) {
  FitAllocatorToLimits();
  InstallSignalCleanup();
  CommandLine line;
  if (int settled = kExitOk; SettledByCommandLine(argc, argv, &line, &settled)) return settled;
  Settings& settings = line.settings;
  const std::string& command = line.command;
  const std::vector<std::string>& positional = line.positional;
  ConvertRequest& request = settings.request;
  const bool& json = settings.json;

  const int status = command == "info" ? Info(positional, json) : ConvertCommand(request);
  if (fflush(stdout) != 0) {
#if defined(SIGPIPE)
    if (errno == EPIPE) EndBySignal(SIGPIPE);  // a reader gone, as for any writer to a pipe
#endif
    Say(std::string("standard output: write failed: ") + strerror(errno));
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
