// The tool's in-memory image and its readers and writers for PNG and the
// netpbm formats (PAM, PPM, PGM).
#ifndef SGITOOL_IMAGE_IO_H
#define SGITOOL_IMAGE_IO_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace sgitool {

// Zero-filled bytes from AllocateBlock; empty until allocated.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  ~PixelBuffer() { FreeBlock(&block_); }
  PixelBuffer(PixelBuffer&& other) noexcept : block_(other.block_) { other.block_ = {}; }
  PixelBuffer& operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
      FreeBlock(&block_);
      block_ = other.block_;
      other.block_ = {};
    }
    return *this;
  }
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Replaces the contents with `size` zero bytes; false when memory runs out.
  bool Allocate(size_t size) {
    FreeBlock(&block_);
    block_ = AllocateBlock(size);
    return block_.data != nullptr;
  }
  uint8_t* data() { return block_.data; }
  const uint8_t* data() const { return block_.data; }
  size_t size() const { return block_.size; }
  bool empty() const { return block_.data == nullptr; }

 private:
  MemoryBlock block_;
};

// 8-bit samples, interleaved, top row first. channels: 1 gray, 2 gray+alpha,
// 3 RGB, 4 RGBA.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  PixelBuffer pixels;

  uint64_t RowBytes() const { return static_cast<uint64_t>(width) * channels; }
  uint8_t* Row(uint32_t y) { return pixels.data() + y * RowBytes(); }
  const uint8_t* Row(uint32_t y) const { return pixels.data() + y * RowBytes(); }
};

// Larger images are refused rather than attempted.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 32;

// False with a message for an image without pixels, or too large to hold.
bool CheckImageSize(uint64_t width, uint64_t height, uint64_t channels, std::string* error);

// Sizes the pixel buffer; false with a message for sizes CheckImageSize
// refuses or when memory runs out.
bool AllocateImage(Image* image, uint64_t width, uint64_t height, uint64_t channels,
                   std::string* error);

// Gray+alpha becomes RGBA (R = G = B = gray); other images are unchanged.
bool ExpandGrayAlpha(Image* image, std::string* error);

enum class FileKind { kUnknown, kPng, kNetpbm };
// Looks at the first bytes of the file; kUnknown also when it cannot be read.
FileKind SniffFile(const std::string& path);

bool ReadPng(const std::string& path, Image* image, std::string* error);
// P5 (PGM), P6 (PPM) and P7 (PAM).
bool ReadNetpbm(const std::string& path, Image* image, std::string* error);

// The rows of a P5, P6 or P7 file of maxval 255, whose samples are stored as
// they are used. The raster is read once, in blocks of about a megabyte, by a
// few threads of the reader's own that start with the first row asked for
// and go on from there; a row is available as soon as its block is in. The
// rows hold 1, 3 or 4 channels: gray+alpha comes as RGBA (R = G = B = gray).
class NetpbmRowReader {
 public:
  NetpbmRowReader() = default;
  ~NetpbmRowReader();
  NetpbmRowReader(const NetpbmRowReader&) = delete;
  NetpbmRowReader& operator=(const NetpbmRowReader&) = delete;

  enum class Opened {
    kReady,
    // A sound header, but the samples need scaling or the file cannot be read
    // at chosen places (a pipe, a device): ReadNetpbm it instead.
    kUnsuitable,
    // The words ReadNetpbm gives for the same file: a bad header, a size it
    // refuses, a file shorter than its header says ("file is truncated"), or
    // no memory for the raster.
    kFailed,
  };
  // Reads the header, checks that the file holds every row and makes room
  // for them; nothing of the raster is read yet.
  Opened Open(const std::string& path, std::string* error);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t channels() const { return fileChannels_ == 2 ? 4 : fileChannels_; }

  // Row y (below height), counted from the top: width * channels samples,
  // held by the reader or, for gray+alpha, converted into `scratch` (one
  // row), valid until the next call. Any row, any number of times. The first
  // call starts the reading threads at y's block, going towards the nearer
  // end's opposite (upwards from a row in the lower half). Null with a
  // reason when the row's block cannot be read: the file has shrunk since
  // Open, or a read failed; asked again, the block is read again.
  const uint8_t* Row(uint32_t y, uint8_t* scratch, std::string* error);

 private:
  enum State : uint8_t { kEmpty, kReading, kRead, kFailed };
  // Reads block k into place and publishes the result; called without the
  // lock, for a block this caller has moved to kReading.
  void ReadBlock(uint32_t k);
  // Waits for the block of row y (reading it here when no thread has taken
  // it); false with the reason when it could not be read.
  bool AwaitBlock(uint32_t y, std::string* error);
  void StartReaders(uint32_t y);
  void RunReader();

  FILE* file_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t fileChannels_ = 0;
  uint64_t rasterOffset_ = 0;  // the header's length
  uint64_t stride_ = 0;        // bytes of a row in the file
  uint32_t blockRows_ = 0;     // rows of a block; the last may hold fewer
  uint32_t blocks_ = 0;
  PixelBuffer raster_;  // the file's rows, top first
  // A block's State; kRead is final, so a reader of the row needs no lock.
  std::unique_ptr<std::atomic<uint8_t>[]> state_;

  // Shared with the reading threads. Under mutex_: moves into and out of
  // kReading, the reasons of failed blocks, and whether the threads run.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> failure_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> claimed_{0};  // how many blocks the threads have taken
  uint32_t firstBlock_ = 0;           // where the threads begin, and which way
  bool upwards_ = false;
  std::vector<std::thread> readers_;
};

// Takes images of 1 to 4 channels.
bool WritePng(FILE* file, const Image& image, std::string* error);

// PAM keeps the channels; PPM expands gray to RGB and drops alpha; PGM
// reduces RGB to luma and drops alpha.
enum class NetpbmKind { kPam, kPpm, kPgm };

// Writes a PAM, PPM or PGM file from rows of 1 to 4 channels handed over one
// at a time. The rows gather in batches of about a megabyte, each of which
// goes to the file in one write when full, so that the whole image is never
// held; rows may come in any order, those out of sequence costing a seek.
// Full batches are written by a thread of the writer's own while the next
// fills, so that the caller's work and the writes overlap.
class NetpbmWriter {
 public:
  NetpbmWriter() = default;
  // Stops without writing what is still buffered.
  ~NetpbmWriter() { Stop(); }
  NetpbmWriter(const NetpbmWriter&) = delete;
  NetpbmWriter& operator=(const NetpbmWriter&) = delete;

  // Writes the header and sizes the buffers. The file must be freshly opened,
  // with nothing read or written through it yet, and is the writer's until
  // Finish or Stop.
  bool Start(FILE* file, NetpbmKind kind, uint32_t width, uint32_t height, uint32_t channels,
             std::string* error);
  // Row y, counted from the top: width * channels samples. Each row once.
  // False once any write has failed.
  bool Put(uint32_t y, const uint8_t* row, std::string* error);
  // Writes the rows still buffered and waits for every write.
  bool Finish(std::string* error);
  // Drops what is not yet written and waits for the write under way.
  void Stop();

 private:
  using ConvertRow = void (*)(const uint8_t* in, uint8_t* out, uint32_t width);
  struct Batch {
    std::unique_ptr<uint8_t[]> rows;
    std::vector<bool> filled;  // by slot
    uint32_t firstRow = 0;     // the image row in the first slot
    uint32_t count = 0;        // slots filled
  };
  // Hands the batch being filled to the writing, and takes a free one.
  bool Submit(std::string* error);
  // Writes the batch's runs of filled slots; false with a reason.
  bool Write(Batch& batch, std::string* error);
  void Run();

  FILE* file_ = nullptr;
  ConvertRow convert_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t headerBytes_ = 0;
  uint64_t rowBytes_ = 0;  // in the file
  uint64_t position_ = 0;  // the file's, after the last write
  uint32_t batchRows_ = 0;
  std::unique_ptr<Batch> current_;

  // Shared with the writing thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Batch>> queued_;
  std::vector<std::unique_ptr<Batch>> free_;
  bool stopping_ = false;
  std::string failure_;
  std::thread thread_;  // not started: batches are written by the caller
};

// (299 R + 587 G + 114 B + 500) / 1000.
inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

}  // namespace sgitool

#endif
