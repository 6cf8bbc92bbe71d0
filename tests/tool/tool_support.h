// Helpers for the sgitool tests: running the tool, scratch directories, and
// writing and reading SGI, PNG and netpbm files independently of the tool.
#ifndef SGITOOL_TEST_TOOL_SUPPORT_H
#define SGITOOL_TEST_TOOL_SUPPORT_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;  // exit status, or -1 if the tool did not exit normally
  std::string out;
  std::string err;
};

// Runs sgitool with these arguments, capturing stdout and stderr.
RunResult RunTool(const std::vector<std::string>& args);
// Runs a /bin/sh script, capturing stdout and stderr, with $SGITOOL the
// tool's path and, if given, TMPDIR set to `tmpdir`.
RunResult RunShell(const std::string& script, const std::string& tmpdir = "");
// The text as one word for /bin/sh.
std::string ShellQuote(const std::string& text);
// Runs sgitool on a pseudo-terminal of `columns` columns; returns everything
// it wrote there.
RunResult RunToolOnTerminal(const std::vector<std::string>& args, int columns = 80);

// Starts sgitool with these arguments, stdin and stdout on /dev/null and
// stderr into the file `errPath`, with the ending signals at their default
// actions. `inChild` runs in the child before the tool starts (only calls
// that are safe after fork). Returns the process id, or -1.
int StartTool(const std::vector<std::string>& args, const std::string& errPath,
              const std::function<void()>& inChild = {});
// Waits for a process from StartTool; its status as waitpid gives it.
int WaitTool(int pid);

// The faults of a save (save_faults.c), preloaded into the tool, which
// reads its settings (SGITOOL_TEST_STALL and the rest) from the environment.
// PreloadSaveFaults is for StartTool's `inChild`: it sets LD_PRELOAD and
// tells the sanitizers' runtime that it need not come first.
void PreloadSaveFaults();
// Runs sgitool with the faults preloaded and `settings` (NAME=VALUE words
// for /bin/sh) added to its environment.
RunResult RunWithSaveFaults(const std::string& settings, const std::vector<std::string>& args);

// An environment variable set for a scope (the preloaded faults find their
// FIFO, or the file they cut short, by these; TMPDIR for the tool).
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  const char* name_;
};

// A fresh directory, removed with its contents on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  // Names of every entry, sorted.
  std::vector<std::string> List() const;
  // Every file under the directory, at any depth, as paths relative to it,
  // sorted.
  std::vector<std::string> Tree() const;

 private:
  fs::path dir_;
};

std::optional<std::vector<uint8_t>> ReadBytes(const std::string& path);
// The bytes as text, or "<missing>" for a file that could not be read.
std::string Text(const std::optional<std::vector<uint8_t>>& bytes);
// The names in `dir` that are one of sgitool's temporary files or folders.
std::vector<std::string> Temporaries(const ScratchDir& dir);

// 8-bit interleaved pixels, top row first.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> data;

  uint8_t At(uint32_t x, uint32_t y, uint32_t c) const {
    return data[(static_cast<size_t>(y) * width + x) * channels + c];
  }
  bool operator==(const Pixels&) const = default;
};

// A test pattern in which every row, column and channel differs.
Pixels Pattern(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed = 0);

// An SGI file of 8-bit samples: verbatim, or run-length with rows of literal
// and run packets closed by a zero count. Rows are stored bottom first.
std::vector<uint8_t> BuildSgi(const Pixels& image, bool runLength);

// Decodes a file of BPC 1 by the format's rules, independently of the tool
// and the library.
std::optional<Pixels> DecodeSgi(const std::vector<uint8_t>& file, std::string* why);

struct SgiHeaderFields {
  int storage = -1;
  int dimension = -1;
  int xsize = -1, ysize = -1, zsize = -1;
};
SgiHeaderFields ReadSgiHeader(const std::vector<uint8_t>& file);

// PNG as libpng writes it: samples of `bitDepth` bits, already packed as the
// format stores them (16-bit big-endian, low depths packed MSB first).
struct PngSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  int colorType = 0;
  int bitDepth = 8;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t> palette;  // RGB triples
  std::vector<uint8_t> trns;     // palette alpha
};
bool WritePng(const std::string& path, const PngSpec& spec);
// Reads an 8-bit PNG, a palette or gray below 8 bits expanded; channels from
// its color type, or `want` where they hold the same pixels (gray as RGB,
// opaque without alpha and so on).
std::optional<Pixels> ReadPng(const std::string& path, std::string* why, uint32_t want = 0);

// Parses P5, P6 and P7 as the tool writes them (maxval 255). For P7 the
// TUPLTYPE goes to *tupleType.
std::optional<Pixels> ReadNetpbm(const std::vector<uint8_t>& file, std::string* tupleType,
                                 std::string* why);

std::vector<uint8_t> Bytes(const std::string& text);

// A name as the tool's messages quote it, for names with nothing to escape.
inline std::string Quote(const std::string& name) { return "\"" + name + "\""; }

}  // namespace tooltest

#endif
