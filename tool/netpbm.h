// The netpbm formats: PAM (P7), PPM (P6 and plain P3) and PGM (P5 and plain
// P2). Their headers are parsed in one place; rows are read front to back,
// or served where they lie in the mapped file when their samples need no
// scaling; rows are written front to back.
#ifndef SGITOOL_NETPBM_H
#define SGITOOL_NETPBM_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "image.h"
#include "pipeline.h"
#include "platform.h"
#include "thread_pool.h"

namespace sgitool {

// "P2", "P3", "P5", "P6" or "P7", then white space, a comment, or for P5 and P6 the
// width's first digit: netpbm needs nothing between the magic number and
// what follows it.
inline bool LooksLikeNetpbm(const uint8_t* bytes, size_t size) {
  if (size < 3 || bytes[0] != 'P' || bytes[1] < '2' || bytes[1] > '7' || bytes[1] == '4') {
    return false;
  }
  const uint8_t next = bytes[2];
  return next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '#' ||
         (bytes[1] != '7' && next >= '0' && next <= '9');
}

struct NetpbmHeader {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t depth = 0;   // samples per pixel, 1 to 4
  uint64_t maxval = 0;  // 1 to 65535; above 255, two bytes a sample
  bool plain = false;   // P2 or P3: samples written as decimal numbers
};

// Reads the header of a P2, P3, P5, P6 or P7 file from the start of `file`, leaving
// the stream at the first sample. False with a message for a bad header or a
// size CheckImageShape refuses.
bool ReadNetpbmHeader(FILE* file, NetpbmHeader* header, std::string* error);

// The rows of a P5, P6 or P7 file of maxval 255, whose samples are stored as
// they are used, for a save that asks for each row once per channel. Rows
// are served straight from the file, mapped read-only (MapFileReadOnly), so
// the raster is never copied into fresh memory. The rows hold 1, 3 or 4
// channels: gray+alpha comes as RGBA (R = G = B = gray).
class NetpbmRowReader : public RowSource {
 public:
  NetpbmRowReader() = default;
  ~NetpbmRowReader() override;
  NetpbmRowReader(const NetpbmRowReader&) = delete;
  NetpbmRowReader& operator=(const NetpbmRowReader&) = delete;

  enum class Opened {
    kReady,
    // A sound header, but the samples need scaling or the file cannot be read
    // at chosen places (a pipe, a device): ReadNetpbm it instead.
    kUnsuitable,
    // The words ReadNetpbm gives for the same file: a bad header, a size it
    // refuses, a file shorter than its header says ("file is truncated"), or
    // no memory for the raster; or the reason the file cannot be mapped.
    kFailed,
  };
  // Reads the header, checks that the file holds every row and maps it.
  // `in` is the caller's, and may be closed once this returns. With `wide`,
  // a binary file of maxval 65535 is mapped too: FileRow gives its rows
  // big-endian, as they lie, and Row in machine order, through `scratch`.
  Opened Open(FILE* in, std::string* error, bool wide = false);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t channels() const { return fileChannels_ == 2 ? 4 : fileChannels_; }
  // The file's own channels (2 for gray+alpha), and row y as the file holds it.
  uint32_t fileChannels() const { return fileChannels_; }
  // Bits a sample of the file: 8, or 16 where opened `wide` on maxval 65535.
  uint32_t fileBits() const { return fileBits_; }
  const uint8_t* FileRow(uint32_t y) const { return file_.data + rasterOffset_ + y * stride_; }

  // Row y (below height), counted from the top: width * channels samples,
  // in the mapping or, for gray+alpha and 16-bit rows, converted into
  // `scratch` (one row),
  // valid until the next call. Any row, any number of times; never null.
  // Null once the input has been found cut short since Open (its lost
  // pages read as zeros); Intact says the same after the last row.
  const uint8_t* Row(uint32_t y, uint8_t* scratch, std::string* error) override;
  bool Intact(std::string* error) override;

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t fileChannels_ = 0;
  uint32_t fileBits_ = 8;
  uint64_t rasterOffset_ = 0;  // the header's length
  uint64_t stride_ = 0;        // bytes of a row in the file
  MappedFile file_;            // the header and the rows, top first
};

// PAM keeps the channels; PPM expands gray to RGB and drops alpha; PGM
// reduces RGB to luma and drops alpha.
enum class NetpbmKind { kPam, kPpm, kPgm };

// Writes a PAM, PPM or PGM file from rows of 1 to 4 channels, top row
// first, to the output's stream: the rows gather in batches of about a
// megabyte, which, when full, are written in order by a task on the pool
// while the next fills (on the calling thread where the pool has no thread
// free), one batch in flight at most.
class NetpbmWriter {
 public:
  NetpbmWriter() = default;
  // Waits for the writes still queued.
  ~NetpbmWriter();
  NetpbmWriter(const NetpbmWriter&) = delete;
  NetpbmWriter& operator=(const NetpbmWriter&) = delete;

  // Writes the header: maxval 255 for `bits` 8, 65535 for 16. Start, Put,
  // Finish and Abandon must be called on one thread; `pool` may be null.
  bool Start(FILE* file, NetpbmKind kind, uint32_t width, uint32_t height, uint32_t channels,
             std::string* error, ThreadPool* pool = nullptr, uint32_t bits = 8);
  // The next row: width * channels samples (16-bit ones as uint16_t in
  // machine order). False once a write has failed.
  bool Put(const uint8_t* row, std::string* error);
  // Writes the rows still gathered and waits for every write; the stream
  // stays open.
  bool Finish(std::string* error);
  // Waits for the writes still queued, so that the stream may be closed.
  void Abandon();

 private:
  using ConvertRow = void (*)(const uint8_t* in, uint8_t* out, uint32_t width);
  using Buffer = std::unique_ptr<uint8_t[]>;
  // Hands the gathered rows to the writes and takes a free batch.
  bool WriteBatch(std::string* error);
  // Writes the queued batches, front first, until none is left.
  void Drain();
  bool Failed(std::string* error);

  FILE* file_ = nullptr;
  ConvertRow convert_ = nullptr;
  uint32_t width_ = 0;
  uint64_t rowBytes_ = 0;  // in the file
  uint32_t batchRows_ = 0;
  Buffer batch_;        // the batch filling
  uint32_t count_ = 0;  // rows gathered in it

  ThreadPool* pool_ = nullptr;
  ThreadPool::TaskPtr drain_;  // the last Drain task submitted
  std::mutex mutex_;           // guards what follows
  std::condition_variable freed_;
  std::deque<std::pair<Buffer, size_t>> queued_;  // batches and their bytes
  std::vector<Buffer> free_;
  bool draining_ = false;
  int writeErrno_ = 0;  // the first failed write's reason
  bool failed_ = false;
};

// Netpbm in the format table: one reader for P2, P3, P5, P6 and P7 of any
// maxval (above 255 read as 16 bits, scaled to 65535), serving the rows
// again where they lie when the file is mapped; a writer per kind, of 8 or
// 16 bits.
std::unique_ptr<ImageReader> MakeNetpbmReader();
std::unique_ptr<ImageWriter> MakePamWriter(const WriteOptions& options);
std::unique_ptr<ImageWriter> MakePpmWriter(const WriteOptions& options);
std::unique_ptr<ImageWriter> MakePgmWriter(const WriteOptions& options);

}  // namespace sgitool

#endif
