// Helpers for the tests of libofsgiu: scratch folders, files as bytes,
// images the library owns, and the error record as text.
#ifndef OFSGIU_TEST_HOSTLIB_SUPPORT_H
#define OFSGIU_TEST_HOSTLIB_SUPPORT_H

#include <fcntl.h>
#include <ofsgiu/ofsgiu.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace hostlibtest {

namespace fs = std::filesystem;

// A name without control characters as messages quote it: in double
// quotes, '"' and '\' escaped (Windows paths have many).
inline std::string Escaped(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
inline std::string Quote(const std::string& name) {
  // Appended rather than "\"" + ...: GCC 12 warns of that wrongly (-Wrestrict).
  std::string out = "\"";
  out += Escaped(name);
  out += '"';
  return out;
}

// A fresh folder, removed with its contents on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<unsigned> counter{0};
    // ctest runs tests in processes of their own, at once.
    dir_ = fs::temp_directory_path() /
           ("ofsgiu-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path dir_;
};

inline std::optional<std::vector<uint8_t>> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// An image the library allocated, freed with it.
struct Owned {
  ofsgiu_image image{};
  Owned() = default;
  ~Owned() { ofsgiu_free_image(&image); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  std::vector<uint8_t> Bytes() const {
    if (image.pixels == nullptr) return {};
    const auto* p = static_cast<const uint8_t*>(image.pixels);
    const size_t bytes = image.bits_per_sample == 16 ? 2 : 1;
    return std::vector<uint8_t>(p, p + size_t{image.width} * image.height * image.channels * bytes);
  }
};

// Bytes the library allocated, freed with it.
struct OwnedBytes {
  void* data = nullptr;
  size_t size = 0;
  OwnedBytes() = default;
  ~OwnedBytes() { ofsgiu_free(data); }
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;
  std::vector<uint8_t> Bytes() const {
    const auto* p = static_cast<const uint8_t*>(data);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + size);
  }
};

// A test pattern in which rows, columns and channels differ.
inline std::vector<uint8_t> Pattern(uint32_t width, uint32_t height, uint32_t channels,
                                    uint32_t seed = 0) {
  std::vector<uint8_t> out(size_t{width} * height * channels);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        // Runs of equal samples too, so that run-length rows hold both kinds.
        const uint32_t v = (x / 5) % 3 == 0 ? 40 * c + y : x * 7 + y * 13 + c * 61 + seed;
        out[(size_t{y} * width + x) * channels + c] = static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

// Where an SGI file's data ends, before the spare bytes the library writes
// after it: a cut below this takes pixels away.
inline size_t DataEnd(const std::vector<uint8_t>& file) {
  const auto be = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | (at + i < file.size() ? file[at + i] : 0);
    return v;
  };
  const uint64_t bpc = be(3, 1), x = be(6, 2), y = be(8, 2), z = be(10, 2);
  if (be(2, 1) == 0) return static_cast<size_t>(512 + bpc * x * y * z);
  uint64_t end = 512 + 8 * y * z;
  for (uint64_t i = 0; i < y * z; ++i) {
    end = std::max(end, be(512 + 4 * i, 4) + be(512 + 4 * (y * z + i), 4));
  }
  return static_cast<size_t>(end);
}

inline ofsgiu_image View(std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                         uint32_t channels) {
  ofsgiu_image image{};
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.pixels = pixels.data();
  image.bits_per_sample = 8;
  return image;
}

// Descriptors of the C runtime, as a host hands them to the *_fd calls:
// opened, sought, read and closed the same way on both systems.
#if defined(_WIN32)
constexpr int kOpenReadOnly = _O_RDONLY, kOpenReadWrite = _O_RDWR, kOpenCreate = _O_CREAT;
inline int OpenDescriptor(const std::string& path, int flags) {
  return _open(path.c_str(), flags | _O_BINARY, _S_IREAD | _S_IWRITE);
}
inline int64_t SeekDescriptor(int fd, int64_t offset) { return _lseeki64(fd, offset, SEEK_SET); }
inline int64_t TellDescriptor(int fd) { return _lseeki64(fd, 0, SEEK_CUR); }
inline int ReadDescriptor(int fd, void* out, int count) {
  return _read(fd, out, static_cast<unsigned>(count));
}
inline int CloseDescriptor(int fd) { return _close(fd); }
inline bool MakePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY) == 0; }
#else
constexpr int kOpenReadOnly = O_RDONLY, kOpenReadWrite = O_RDWR, kOpenCreate = O_CREAT;
inline int OpenDescriptor(const std::string& path, int flags) {
  return open(path.c_str(), flags | O_CLOEXEC, 0644);
}
inline int64_t SeekDescriptor(int fd, int64_t offset) { return lseek(fd, offset, SEEK_SET); }
inline int64_t TellDescriptor(int fd) { return lseek(fd, 0, SEEK_CUR); }
inline int ReadDescriptor(int fd, void* out, int count) {
  return static_cast<int>(read(fd, out, static_cast<size_t>(count)));
}
inline int CloseDescriptor(int fd) { return close(fd); }
inline bool MakePipe(int fds[2]) { return pipe(fds) == 0; }
#endif

// A descriptor closed on destruction.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) CloseDescriptor(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "" when the descriptor is still open, at `offset`, and reads `start` from
// the file's first byte; else what is wrong. The offset is put back.
inline std::string CheckDescriptor(int fd, int64_t offset, const std::vector<uint8_t>& start) {
  const int64_t now = TellDescriptor(fd);
  if (now < 0) return "the descriptor is closed";
  if (now != offset) return "the offset moved to " + std::to_string(now);
  std::vector<uint8_t> got(start.size());
  if (SeekDescriptor(fd, 0) != 0 ||
      ReadDescriptor(fd, got.data(), static_cast<int>(got.size())) !=
          static_cast<int>(got.size()) ||
      got != start) {
    SeekDescriptor(fd, offset);
    return "the file's first bytes do not read back";
  }
  SeekDescriptor(fd, offset);
  return "";
}

#if !defined(_WIN32)
}  // namespace hostlibtest
#include <gtest/gtest.h>

#include <cstdlib>
namespace hostlibtest {

// A bindfs mount of a scratch folder: FUSE, which has no unnamed files and
// keeps the removed name of a file still open (.fuse_hiddenXXXX).
class FuseMount {
 public:
  FuseMount() {
    fs::create_directories(backing_.Path("files"));
    fs::create_directories(mount_.Path("at"));
    const std::string command =
        "bindfs '" + backing_.Path("files") + "' '" + mount_.Path("at") + "' 2>/dev/null";
    mounted_ =
        geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 && system(command.c_str()) == 0;
  }
  ~FuseMount() {
    if (!mounted_) return;
    const std::string command = "umount '" + mount_.Path("at") + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot unmount " << mount_.Path("at");
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool mounted() const { return mounted_; }
  std::string At(const std::string& name) const { return mount_.Path("at/" + name); }
  // The same folder seen without FUSE, sorted.
  std::vector<std::string> Backing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(backing_.Path("files"))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string BackingPath(const std::string& name) const { return backing_.Path("files/" + name); }

 private:
  ScratchDir backing_, mount_;
  bool mounted_ = false;
};
#endif

}  // namespace hostlibtest

#endif
