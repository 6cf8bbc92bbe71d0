// The library's reads and writes over the codec core: its own I/O on
// sources and targets (input.cpp), the decoder (reader.cpp), the push reader
// (push.cpp) and the encoder (writer.cpp). Not installed.
#ifndef OFSGIU_CODEC_IO_H
#define OFSGIU_CODEC_IO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "sgi_core.h"

namespace ofsgiu {

// Bytes read by position: a file opened by name, a caller's descriptor, or
// bytes in memory. Files are read with positional reads, never mapped, so a
// file cut short while read is an error and never a signal.
class Input {
 public:
  Input() = default;
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  // Opens the source, refusing what is not a regular file; the label for
  // messages is set either way.
  bool Open(const ofsgiu_source& source, Failure* failure);
  void OpenBytes(const uint8_t* data, size_t size);
  const std::string& label() const { return label_; }
  // The descriptor read (-1 for bytes in memory).
  int descriptor() const { return fd_; }
  uint64_t size() const { return size_; }
  // Exactly `count` bytes at `offset`: a range past the end fails as a file
  // truncated, a read that finds less than the size said as one that shrank.
  bool ReadAt(uint64_t offset, void* out, size_t count, Failure* failure) const;

 private:
  std::string label_;
  int fd_ = -1;
  bool ownsFd_ = false;
  int64_t keptOffset_ = -1;
  const uint8_t* data_ = nullptr;
  const ofsgiu_reader* reader_ = nullptr;
  uint64_t size_ = 0;
};

// The label a source's messages give: the quoted name, "memory" or
// "descriptor N".
std::string SourceLabel(const ofsgiu_source* source);

// ---- Reads (reader.cpp) -----------------------------------------------------

// What a read delivers.
struct ReadShape {
  uint32_t width = 0, height = 0;
  uint32_t delivered = 0;  // channels of the rows given
  uint32_t used = 0;       // the file's channels read for them
  bool stored = false;     // the file's channels as they are, any count
  uint32_t bits = 8;       // of the samples given
  // 16-bit samples at 8 bits as the module gives them (the older calls):
  // high bytes, and the channels converted after.
  bool highBytes = false;
};

// Rows at the read's depth: uint8_t or uint16_t samples.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // Once, before the first row, with a size within the limits.
  virtual bool Start(const ofsgiu_image& shape, Failure* failure) = 0;
  // Row y from the top, in order from the top down.
  virtual bool Put(uint32_t y, const void* row, Failure* failure) = 0;
};

// The header's 512 bytes, read and checked: not SGI, too short, no channels.
bool ReadHeaderOf(const Input& input, sgi::HeaderFacts* facts, Failure* failure);
// Checks the header's bytes already at hand (the push reader's).
bool CheckHeaderFacts(const sgi::HeaderFacts& facts, Failure* failure);
void FillInfo(const sgi::HeaderFacts& facts, uint64_t fileSize, ofsgiu_info* info);
// The read's shape for the options, or false (a bad option, an image too
// large for OFSGIU_MAX_IMAGE_BYTES).
bool PlanRead(const sgi::HeaderFacts& facts, const ofsgiu_options& options, ReadShape* shape,
              Failure* failure);
// Decodes the image into the sink, rows from the top: every row, or those
// the choice wants (asked after the sink's start, from the top down).
bool Decode(const Input& input, const sgi::HeaderFacts& facts, const ReadShape& shape,
            SampleSink* sink, Failure* failure, const ofsgiu_row_choice* choice = nullptr);

// A row's buffers, one for each thread that decodes rows.
class RowWork {
 public:
  virtual ~RowWork() = default;
};

// Rows decoded one at a time, in any order: run-length rows through the
// tables (read once, then only read), verbatim rows at their place. Row
// touches nothing but its work and the input's positional reads, so
// threads with works of their own may share one decoder.
class RowDecoder {
 public:
  virtual ~RowDecoder() = default;
  // Reads the tables. With `every`, also fails now, as a full read fails
  // at the row, on any row whose bytes lie past the end of the file.
  virtual bool Prepare(bool every, Failure* failure) = 0;
  virtual std::unique_ptr<RowWork> NewWork() const = 0;
  // Row `top` (0 the top) at the shape's depth and channels into `out`
  // (width x delivered samples). A damaged row whose packets give too few
  // samples is completed as a full read completes it, from the rows above
  // it (decoded again where the row decoded before it in this work is not
  // the row above), up to kCarryRows of them; beyond, with zeros.
  virtual bool Row(RowWork* work, uint32_t top, void* out, Failure* failure) const = 0;
};
// The decoder for the file; input, facts and shape must outlive it.
std::unique_ptr<RowDecoder> MakeRowDecoder(const Input& input, const sgi::HeaderFacts& facts,
                                           const ReadShape& shape);
// The image a read of `shape` gives, pixels null.
ofsgiu_image ShapeOf(const sgi::HeaderFacts& facts, const ReadShape& shape);
// The bytes from the file's start that a decode of `shape` reads: with the
// run-length tables at hand (else 0 while they are not), the end of the
// furthest row.
uint64_t BytesNeeded(const sgi::HeaderFacts& facts, const ReadShape& shape, const uint8_t* bytes,
                     uint64_t have);
// `end` moved past the run-length row of `length` bytes at `start`, which
// a read reads only if it has bytes: a row of length 0 lies nowhere.
inline uint64_t PastRleRow(uint64_t end, uint32_t start, uint32_t length) {
  const uint64_t rowEnd = uint64_t{start} + length;
  return length != 0 && rowEnd > end ? rowEnd : end;
}

// The most bytes the push reader gathers for a header: twice the largest file
// any writer makes of it (every run-length sample a literal), at least
// 64 MiB, so that loose writers' files are taken but a hostile header's
// offsets (up to 8 GiB) are not waited for.
uint64_t GatherLimit(const sgi::HeaderFacts& facts, const ReadShape& shape);

// Samples into pixels the library allocates, handed to the caller's image.
class ImageSink : public SampleSink {
 public:
  ~ImageSink() override;
  bool Start(const ofsgiu_image& shape, Failure* failure) override;
  bool Put(uint32_t y, const void* row, Failure* failure) override;
  void Give(ofsgiu_image* image);

 private:
  ofsgiu_image image_{};
  size_t rowBytes_ = 0;
};

// ---- Writes (writer.cpp) ----------------------------------------------------

// Where encoded bytes go, by position.
class ByteTarget {
 public:
  virtual ~ByteTarget() = default;
  virtual bool WriteAt(uint64_t offset, const void* data, size_t count, Failure* failure) = 0;
  // Writes the first `count` bytes of `*bytes`, and may take the buffer,
  // leaving another of at least its size in its place (contents unknown).
  virtual bool WriteTaking(uint64_t offset, std::vector<uint8_t>* bytes, size_t count,
                           Failure* failure) {
    return WriteAt(offset, bytes->data(), count, failure);
  }
  // Room for `size` bytes in all, known before the rows come (may do nothing).
  virtual bool Reserve(uint64_t size, Failure* failure) = 0;
  // The file is `size` bytes long, and complete.
  virtual bool Finish(uint64_t size, Failure* failure) = 0;
};

// A descriptor's file, written with positional writes.
class DescriptorTarget : public ByteTarget {
 public:
  explicit DescriptorTarget(int fd) : fd_(fd) {}
  bool WriteAt(uint64_t offset, const void* data, size_t count, Failure* failure) override;
  bool Reserve(uint64_t size, Failure* failure) override;
  bool Finish(uint64_t size, Failure* failure) override;

 private:
  int fd_;
  uint64_t end_ = 0;  // of the furthest byte written
};

// Writes handed to a thread of their own, so that encoding the next rows
// and writing the last ones overlap; for large files, where the thread is
// worth its start. At most a few blocks wait; the first failure is kept and
// reported by the next call.
class OverlappedTarget : public ByteTarget {
 public:
  explicit OverlappedTarget(ByteTarget* inner);
  ~OverlappedTarget() override;
  bool WriteAt(uint64_t offset, const void* data, size_t count, Failure* failure) override;
  bool WriteTaking(uint64_t offset, std::vector<uint8_t>* bytes, size_t count,
                   Failure* failure) override;
  bool Reserve(uint64_t size, Failure* failure) override;
  bool Finish(uint64_t size, Failure* failure) override;

 private:
  struct State;
  // Waits, holding the lock, until a block may be queued; false on a failure.
  bool AwaitRoom(std::unique_lock<std::mutex>* held, Failure* failure);
  bool Drain(Failure* failure);
  ByteTarget* inner_;
  State* state_;
};

// Bytes from malloc, handed to the caller.
class MemoryTarget : public ByteTarget {
 public:
  ~MemoryTarget() override;
  bool WriteAt(uint64_t offset, const void* data, size_t count, Failure* failure) override;
  bool Reserve(uint64_t size, Failure* failure) override;
  bool Finish(uint64_t size, Failure* failure) override;
  void Give(void** data, size_t* size);

 private:
  bool Grow(uint64_t size, Failure* failure);
  uint8_t* bytes_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
};

// Rows for the encoder, from the top down, each asked for once.
struct RowFeed {
  ofsgiu_image shape{};  // bits_per_sample 8 or 16
  const void* (*row)(void* user, uint32_t y, void* scratch) = nullptr;
  void* user = nullptr;
};

// Checks a write's image and options; false with the reason.
bool CheckWriteOf(const RowFeed& feed, const ofsgiu_options& options, Failure* failure);
// Encodes the rows into the target, the header last.
bool Encode(const RowFeed& feed, const ofsgiu_options& options, ByteTarget* target,
            Failure* failure);

// A write to a target (api.cpp), the image and options checked here.
bool WriteTo(const ofsgiu_target* target, const RowFeed& feed, const ofsgiu_options& options,
             Failure* failure);
// The older reads by name or from memory: 8 bits as the module gives them,
// and its channels for OFSGIU_CHANNELS_FILE (1, 3 or 4; 2 as 4, 5 or more as
// their first 4).
bool ReadAsModule(const ofsgiu_source& source, int channels, SampleSink* sink, Failure* failure);
bool InfoOf(const ofsgiu_source& source, ofsgiu_info* info, Failure* failure);

// Positional transfers on a descriptor (platform_*.cpp): the bytes moved,
// fewer only at the end of a file; -1 with errno set.
int64_t ReadAtOffset(int fd, uint64_t offset, void* out, size_t count);
int64_t WriteAtOffset(int fd, uint64_t offset, const void* data, size_t count);
bool TruncateDescriptorTo(int fd, uint64_t size);

}  // namespace ofsgiu

#endif
