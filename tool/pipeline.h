// One conversion as one pipeline: a reader for IN's format hands out rows,
// a writer for OUT's format takes them, and one pump between the two moves
// the rows, counts the progress and publishes the output. Every format is a
// reader and a writer of the format table (formats.h); any reader goes with
// any writer.
#ifndef SGITOOL_PIPELINE_H
#define SGITOOL_PIPELINE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image.h"
#include "output_file.h"
#include "progress.h"

namespace sgitool {

class ThreadPool;

// An image's size, channels as its rows come: 1 gray, 2 gray+alpha, 3 RGB,
// 4 RGBA; and the bits of a sample in its rows: 8, or 16 (uint16_t in machine
// order).
struct ImageShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t bits = 8;

  uint64_t RowBytes() const { return uint64_t{width} * channels * (bits / 8); }
};

// A format's reader: rows out.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  // Reads IN's header from `in`, a stream of IN at its start, so that Shape
  // is known before a row is decoded. The stream stays the caller's, open
  // until the reader is done with it. False with the reason.
  virtual bool Open(FILE* in, std::string* error) = 0;
  virtual ImageShape Shape() const = 0;
  // Hands every row to `sink` once, Start first, in the order the format
  // gives them. False with the reason (the sink's, where it stopped it).
  virtual bool Read(RowSink* sink, std::string* error) = 0;
  // The rows at `channels` and at the depth of Shape, any row any number of
  // times, where the reader can serve them without holding the image; null
  // where it cannot.
  virtual RowSource* Rows(uint32_t /*channels*/) { return nullptr; }
  // Bits a sample of IN holds, for the note on lost bits: more than Shape's
  // where the reader cannot give them all.
  virtual uint32_t BitsPerSample() const { return Shape().bits; }
};

// What the writers are told beyond the image.
struct WriteOptions {
  uint32_t depth = 0;                 // bits a sample written: 8 or 16; 0 IN's own
  bool runLength = false;             // SGI: run-length rather than verbatim
  const std::string* name = nullptr;  // SGI: the image name (--name); null none
  std::string keptName;               // SGI: IN's image name, kept where no --name is
                                      // given and the library's writer writes
  int pngLevel = -1;                  // PNG: zlib's level, -1 its default
  ThreadPool* pool = nullptr;
};

// A format's writer: rows in, written into the output's temporary file.
class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  // Whether gray+alpha rows are taken as they are; else they come as RGBA.
  virtual bool TakesGrayAlpha() const { return true; }
  // The deepest samples the format holds: 16-bit rows come reduced to 8 to
  // a writer that holds 8 bits.
  virtual uint32_t MaxBits() const { return 16; }
  // A size the format cannot hold is refused before IN's rows are read.
  virtual bool Accepts(const ImageShape& /*shape*/, std::string* /*error*/) { return true; }
  // Whether the writer asks for rows itself, any row more than once
  // (Write); else they come once each, top row first (Start, Put, Finish).
  virtual bool AsksForRows() const { return false; }
  // How often a writer that asks for rows asks for each, for the progress.
  virtual uint32_t AsksPerRow(const ImageShape& shape) const { return shape.channels; }

  virtual bool Start(OutputFile* /*output*/, const ImageShape& /*shape*/, std::string* error) {
    *error = "this format takes no rows one by one";
    return false;
  }
  virtual bool Put(const uint8_t* /*row*/, std::string* error) {
    *error = "this format takes no rows one by one";
    return false;
  }
  // After the last row: the file complete, ready to be published.
  virtual bool Finish(std::string* error) {
    *error = "this format takes no rows one by one";
    return false;
  }
  // The whole image from `rows`. On failure *rowsFailed says whether the
  // reason is the rows'.
  virtual bool Write(OutputFile* /*output*/, const ImageShape& /*shape*/, RowSource* /*rows*/,
                     std::string* error, bool* rowsFailed) {
    *rowsFailed = false;
    *error = "this format takes no whole image";
    return false;
  }
};

// A writer that takes rows one by one into the output's stream: opened at
// Start, flushed and closed after the last row, closed by the destructor
// when the conversion fails.
class StreamWriter : public ImageWriter {
 public:
  ~StreamWriter() override {
    if (file_ != nullptr) fclose(file_);
  }
  bool Start(OutputFile* output, const ImageShape& shape, std::string* error) final {
    file_ = output->OpenStream(error);
    return file_ != nullptr && StartStream(file_, shape, error);
  }
  bool Finish(std::string* error) final {
    const bool ok = FinishStream(error);
    FILE* file = file_;
    file_ = nullptr;
    return OutputFile::CloseStream(file, ok, error) && ok;
  }

 protected:
  virtual bool StartStream(FILE* file, const ImageShape& shape, std::string* error) = 0;
  virtual bool FinishStream(std::string* error) = 0;

 private:
  FILE* file_ = nullptr;
};

// Whose fault a failed conversion is: IN's or OUT's.
enum class Fault { kNone, kInput, kOutput };

struct PumpResult {
  Fault fault = Fault::kNone;
  std::string reason;
  uint32_t bitsPerSample = 8;  // IN's, once opened
  uint32_t readBits = 8;       // as the reader gave its rows
  uint32_t writtenBits = 8;    // as the writer took them
};

// Opens IN (`in`, a stream at its start) with `reader`, moves its rows into `writer` and publishes
// OUT (with `noClobber`, refusing one that exists by then). The rows are written at `depth` bits
// (8 or 16; 0 the reader's, reduced to what the writer holds); a depth the writer cannot hold is
// refused. A writer that asks for rows gets the reader's own where it serves them again at the
// depth written, else a copy of the image held within the memory budget. `progress` counts every
// row read and every row asked for, from 0 to its total once.
PumpResult Pump(ImageReader* reader, FILE* in, ImageWriter* writer, const std::string& out,
                bool noClobber, Progress* progress, uint32_t depth = 0);

}  // namespace sgitool

#endif
