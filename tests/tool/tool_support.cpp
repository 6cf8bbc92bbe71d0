#include "tool_support.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace tooltest {

namespace {

std::vector<char*> Argv(const std::vector<std::string>& args, std::vector<std::string>* storage) {
  storage->clear();
  storage->push_back(SGITOOL_PATH);
  storage->insert(storage->end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : *storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

namespace {

// Runs the program, capturing stdout and stderr.
RunResult RunProcess(const char* path, char* const* argv, char* const* envp) {
  RunResult result;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0) return result;
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned == 0) {
    // Drain both pipes together so that neither can fill up and block.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = ExitStatus(status);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return result;
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  std::vector<char*> argv = Argv(args, &storage);
  return RunProcess(SGITOOL_PATH, argv.data(), environ);
}

RunResult RunShell(const std::string& script, const std::string& tmpdir) {
  std::vector<std::string> strings = {"/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = {"SGITOOL=" + std::string(SGITOOL_PATH)};
  if (!tmpdir.empty()) variables.push_back("TMPDIR=" + tmpdir);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("SGITOOL=", 0) != 0 && (tmpdir.empty() || entry.rfind("TMPDIR=", 0) != 0)) {
      variables.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  return RunProcess("/bin/sh", argv.data(), envp.data());
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

RunResult RunToolOnTerminal(const std::vector<std::string>& args, int columns) {
  RunResult result;
  std::vector<std::string> storage;
  std::vector<char*> argv = Argv(args, &storage);
  int master = -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return result;
  if (pid == 0) {
    execv(SGITOOL_PATH, argv.data());
    _exit(127);
  }
  for (;;) {
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      result.out.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = ExitStatus(status);
  return result;
}

int StartTool(const std::vector<std::string>& args, const std::string& errPath,
              const std::function<void()>& inChild) {
  std::vector<std::string> storage;
  std::vector<char*> argv = Argv(args, &storage);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (null < 0 || err < 0) _exit(127);
  dup2(null, 0);
  dup2(null, 1);
  dup2(err, 2);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGQUIT, SIGXCPU, SIGALRM,
                     SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2}) {
    ::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (inChild) inChild();
  execv(SGITOOL_PATH, argv.data());
  _exit(127);
}

void PreloadSaveFaults() {
  setenv("LD_PRELOAD", SGITOOL_SAVE_FAULTS_PATH, 1);
  const char* asan = getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? asan : "";
  if (!options.empty()) options.push_back(':');
  options.append("verify_asan_link_order=0");
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

RunResult RunWithSaveFaults(const std::string& settings, const std::vector<std::string>& args) {
  std::string script = "LD_PRELOAD=";
  script.append(ShellQuote(SGITOOL_SAVE_FAULTS_PATH));
  script.append(" ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ");
  script.append(settings);
  script.append(" \"$SGITOOL\"");
  for (const std::string& arg : args) {
    script.push_back(' ');
    script.append(ShellQuote(arg));
  }
  return RunShell(script);
}

int WaitTool(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "sgitool-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string ScratchDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string path = Path(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<std::string> ScratchDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ScratchDir::Tree() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), dir_).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::vector<uint8_t>> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string Text(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

std::vector<std::string> Temporaries(const ScratchDir& dir) {
  std::vector<std::string> found;
  for (const std::string& name : dir.List()) {
    if (name.find(".sgitool-") != std::string::npos) found.push_back(name);
  }
  return found;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

Pixels Pattern(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  Pixels p{width, height, channels, {}};
  p.data.resize(static_cast<size_t>(width) * height * channels);
  size_t i = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        p.data[i++] = static_cast<uint8_t>(x * 37 + y * 101 + c * 59 + seed * 13 + 11);
      }
    }
  }
  return p;
}

namespace {

void Put16(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  (*out)[at] = static_cast<uint8_t>(v >> 8);
  (*out)[at + 1] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t Get16(const std::vector<uint8_t>& in, size_t at) {
  return (uint32_t{in[at]} << 8) | in[at + 1];
}

uint32_t Get32(const std::vector<uint8_t>& in, size_t at) {
  return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) |
         in[at + 3];
}

// Channel c of file row fy (0 = bottom).
std::vector<uint8_t> ChannelRow(const Pixels& image, uint32_t c, uint32_t fy) {
  std::vector<uint8_t> row(image.width);
  for (uint32_t x = 0; x < image.width; ++x) row[x] = image.At(x, image.height - 1 - fy, c);
  return row;
}

std::vector<uint8_t> EncodeRow(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  size_t x = 0;
  const size_t n = row.size();
  auto runAt = [&](size_t i) {
    size_t k = i;
    while (k < n && row[k] == row[i] && k - i < 127) ++k;
    return k - i;
  };
  while (x < n) {
    const size_t run = runAt(x);
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(run));
      out.push_back(row[x]);
      x += run;
      continue;
    }
    size_t end = x;
    while (end < n && end - x < 127 && runAt(end) < 3) ++end;
    out.push_back(static_cast<uint8_t>(0x80 | (end - x)));
    out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(x),
               row.begin() + static_cast<std::ptrdiff_t>(end));
    x = end;
  }
  out.push_back(0);
  return out;
}

}  // namespace

std::vector<uint8_t> BuildSgi(const Pixels& image, bool runLength) {
  const uint32_t rows = image.height * image.channels;
  // The header, and for run-length the two tables, filled in below.
  std::vector<uint8_t> file(512 + (runLength ? 8 * static_cast<size_t>(rows) : 0), 0);
  file[0] = 0x01;
  file[1] = 0xDA;
  file[2] = runLength ? 1 : 0;
  file[3] = 1;
  Put16(&file, 4, image.channels == 1 ? 2 : 3);
  Put16(&file, 6, image.width);
  Put16(&file, 8, image.height);
  Put16(&file, 10, image.channels);
  Put32(&file, 16, 255);
  if (!runLength) {
    for (uint32_t c = 0; c < image.channels; ++c) {
      for (uint32_t fy = 0; fy < image.height; ++fy) {
        for (uint8_t v : ChannelRow(image, c, fy)) file.push_back(v);
      }
    }
    return file;
  }
  for (uint32_t c = 0; c < image.channels; ++c) {
    for (uint32_t fy = 0; fy < image.height; ++fy) {
      const std::vector<uint8_t> packets = EncodeRow(ChannelRow(image, c, fy));
      const size_t entry = static_cast<size_t>(c) * image.height + fy;
      Put32(&file, 512 + 4 * entry, static_cast<uint32_t>(file.size()));
      Put32(&file, 512 + 4 * (rows + entry), static_cast<uint32_t>(packets.size()));
      for (uint8_t v : packets) file.push_back(v);
    }
  }
  return file;
}

SgiHeaderFields ReadSgiHeader(const std::vector<uint8_t>& file) {
  SgiHeaderFields h;
  if (file.size() < 512) return h;
  h.storage = file[2];
  h.dimension = static_cast<int>(Get16(file, 4));
  h.xsize = static_cast<int>(Get16(file, 6));
  h.ysize = static_cast<int>(Get16(file, 8));
  h.zsize = static_cast<int>(Get16(file, 10));
  return h;
}

std::optional<Pixels> DecodeSgi(const std::vector<uint8_t>& file, std::string* why) {
  if (file.size() < 512 || Get16(file, 0) != 474 || file[3] != 1) {
    *why = "not an SGI file of 8-bit samples";
    return std::nullopt;
  }
  const uint32_t w = Get16(file, 6), h = Get16(file, 8), z = Get16(file, 10);
  Pixels p{w, h, z, std::vector<uint8_t>(static_cast<size_t>(w) * h * z)};
  auto put = [&](uint32_t c, uint32_t fy, const uint8_t* row) {
    for (uint32_t x = 0; x < w; ++x) {
      p.data[(static_cast<size_t>(h - 1 - fy) * w + x) * z + c] = row[x];
    }
  };
  if (file[2] == 0) {
    // The data, and at most 3 spare zero bytes after it, which some
    // readers need.
    const size_t data = 512 + static_cast<size_t>(w) * h * z;
    if (file.size() < data || file.size() > data + 3 ||
        std::any_of(file.begin() + static_cast<std::ptrdiff_t>(data), file.end(),
                    [](uint8_t b) { return b != 0; })) {
      *why = "verbatim file of " + std::to_string(file.size()) + " bytes";
      return std::nullopt;
    }
    for (uint32_t c = 0; c < z; ++c) {
      for (uint32_t fy = 0; fy < h; ++fy) {
        put(c, fy, file.data() + 512 + (static_cast<size_t>(c) * h + fy) * w);
      }
    }
    return p;
  }
  const size_t rows = static_cast<size_t>(h) * z;
  if (file[2] != 1 || file.size() < 512 + 8 * rows) {
    *why = "bad storage or tables";
    return std::nullopt;
  }
  std::vector<uint8_t> row(w);
  for (uint32_t c = 0; c < z; ++c) {
    for (uint32_t fy = 0; fy < h; ++fy) {
      const size_t entry = static_cast<size_t>(c) * h + fy;
      const size_t start = Get32(file, 512 + 4 * entry);
      const size_t length = Get32(file, 512 + 4 * (rows + entry));
      if (start + length > file.size()) {
        *why = "row past the end of the file";
        return std::nullopt;
      }
      size_t x = 0, i = start;
      const size_t end = start + length;
      while (i < end) {
        const uint8_t b = file[i++];
        const size_t n = b & 0x7F;
        if (n == 0) break;
        if (x + n > w || ((b & 0x80) ? i + n > end : i + 1 > end)) {
          *why = "packet overruns its row";
          return std::nullopt;
        }
        if (b & 0x80) {
          std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(i), n, row.begin() + x);
          i += n;
        } else {
          std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(x), n, file[i++]);
        }
        x += n;
      }
      if (x != w) {
        *why = "row decodes to " + std::to_string(x) + " samples";
        return std::nullopt;
      }
      put(c, fy, row.data());
    }
  }
  return p;
}

namespace {

void PngAbort(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngQuiet(png_structp, png_const_charp) {}

// Only C data lives in these frames, so the longjmp skips no destructor.
bool PngWriteFile(FILE* file, const PngSpec* spec, png_bytepp rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngAbort, PngQuiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, spec->width, spec->height, spec->bitDepth, spec->colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec->palette.empty()) {
    png_color colors[256];
    const int count = static_cast<int>(spec->palette.size() / 3);
    for (int i = 0; i < count; ++i) {
      colors[i].red = spec->palette[3 * i];
      colors[i].green = spec->palette[3 * i + 1];
      colors[i].blue = spec->palette[3 * i + 2];
    }
    png_set_PLTE(png, info, colors, count);
  }
  if (!spec->trns.empty()) {
    png_set_tRNS(png, info, spec->trns.data(), static_cast<int>(spec->trns.size()), nullptr);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Palettes and transparency expanded, gray below 8 bits widened to 8 as
// the PNG's own values scaled (libpng's expansion).
bool PngReadFile(FILE* file, uint32_t* width, uint32_t* height, int* colorType, int* depth,
                 uint8_t* pixels, size_t capacity, size_t* needed) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngAbort, PngQuiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  png_bytep* volatile rows = nullptr;  // set after setjmp
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  png_set_expand(png);
  png_read_update_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  *colorType = png_get_color_type(png, info);
  *depth = png_get_bit_depth(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  *needed = rowBytes * *height;
  if (pixels != nullptr && *needed <= capacity) {
    rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * *height));
    if (rows == nullptr) png_error(png, "out of memory");
    for (uint32_t y = 0; y < *height; ++y) rows[y] = pixels + y * rowBytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
  }
  free(rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool WritePng(const std::string& path, const PngSpec& spec) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::vector<png_bytep> rows;
  for (const auto& row : spec.rows) rows.push_back(const_cast<png_bytep>(row.data()));
  const bool ok = rows.size() == spec.height && PngWriteFile(file, &spec, rows.data());
  return fclose(file) == 0 && ok;
}

std::optional<Pixels> ReadPng(const std::string& path, std::string* why, uint32_t want) {
  uint32_t width = 0, height = 0;
  int colorType = 0, depth = 0;
  size_t needed = 0;
  std::vector<uint8_t> data;
  // Twice: once for the size, once for the pixels.
  for (int pass = 0; pass < 2; ++pass) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
      *why = "cannot open " + path;
      return std::nullopt;
    }
    const bool ok = PngReadFile(file, &width, &height, &colorType, &depth,
                                pass == 0 ? nullptr : data.data(), data.size(), &needed);
    fclose(file);
    if (!ok) {
      *why = "libpng refused " + path;
      return std::nullopt;
    }
    if (pass == 0) data.resize(needed);
  }
  int channels = 0;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      channels = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_RGB:
      channels = 3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    default:
      *why = "unexpected color type " + std::to_string(colorType);
      return std::nullopt;
  }
  if (depth != 8) {
    *why = "unexpected bit depth " + std::to_string(depth);
    return std::nullopt;
  }
  Pixels read{width, height, static_cast<uint32_t>(channels), std::move(data)};
  if (want == 0 || want == read.channels) return read;
  // The writer leaves out what the pixels do not need (gray for R = G = B,
  // alpha where all are opaque) and writes a palette where it is smaller;
  // the channels asked for are made of them where they hold the same.
  const bool readColor = read.channels >= 3, readAlpha = read.channels % 2 == 0;
  const bool wantColor = want >= 3, wantAlpha = want % 2 == 0;
  bool grayOnly = true;
  bool opaque = true;
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    const uint8_t* p = read.data.data() + i * read.channels;
    if (readColor && (p[0] != p[1] || p[1] != p[2])) grayOnly = false;
    if (readAlpha && p[read.channels - 1] != 255) opaque = false;
  }
  if ((readColor && !wantColor && !grayOnly) || (readAlpha && !wantAlpha && !opaque) || want > 4) {
    *why =
        path + " has " + std::to_string(read.channels) + " channels, not " + std::to_string(want);
    return std::nullopt;
  }
  Pixels out{width, height, want, std::vector<uint8_t>(size_t{width} * height * want)};
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    const uint8_t* p = read.data.data() + i * read.channels;
    uint8_t* q = out.data.data() + i * want;
    q[0] = p[0];
    if (wantColor) {
      q[1] = readColor ? p[1] : p[0];
      q[2] = readColor ? p[2] : p[0];
    }
    if (wantAlpha) q[want - 1] = readAlpha ? p[read.channels - 1] : 255;
  }
  return out;
}

std::optional<Pixels> ReadNetpbm(const std::vector<uint8_t>& file, std::string* tupleType,
                                 std::string* why) {
  const std::string text(file.begin(), file.end());
  std::istringstream in(text);
  std::string magic;
  in >> magic;
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  if (magic == "P5" || magic == "P6") {
    in >> width >> height >> maxval;
    in.get();  // the single white space before the samples
    depth = magic == "P5" ? 1 : 3;
  } else if (magic == "P7") {
    std::string key;
    while (in >> key && key != "ENDHDR") {
      if (key == "WIDTH")
        in >> width;
      else if (key == "HEIGHT")
        in >> height;
      else if (key == "DEPTH")
        in >> depth;
      else if (key == "MAXVAL")
        in >> maxval;
      else if (key == "TUPLTYPE")
        in >> *tupleType;
    }
    in.get();
  } else {
    *why = "unknown magic " + magic;
    return std::nullopt;
  }
  if (!in || maxval != 255) {
    *why = "bad header or maxval " + std::to_string(maxval);
    return std::nullopt;
  }
  const size_t offset = static_cast<size_t>(in.tellg());
  const size_t size = static_cast<size_t>(width) * height * depth;
  if (file.size() != offset + size) {
    *why = "raster of " + std::to_string(file.size() - offset) + " bytes, expected " +
           std::to_string(size);
    return std::nullopt;
  }
  return Pixels{
      width, height, depth,
      std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(offset), file.end())};
}

}  // namespace tooltest
