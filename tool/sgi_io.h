// SGI files through libofsgiu: the header probed, rows read into a sink and
// written from a source, at 8 or 16 bits.
#ifndef SGITOOL_SGI_IO_H
#define SGITOOL_SGI_IO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "image.h"
#include "ofsgiu/ofsgiu.h"
#include "pipeline.h"
#include "progress.h"

namespace sgitool {

enum class ProbeResult { kSgi, kNotSgi, kNoChannels, kFailed };

struct Probe {
  ProbeResult result = ProbeResult::kFailed;
  ofsgiu_info info{};
  std::string reason;  // the library's words, without the file's name
};

// The header's facts of the regular file open on `fd` (read from its start,
// whatever the descriptor's offset).
Probe ProbeFile(int fd);
// The same of the first `size` bytes of a file, held in memory.
Probe ProbeBytes(const uint8_t* bytes, size_t size);

// Reads the SGI file open on `fd` at the file's depth (16-bit samples as
// uint16_t in machine order), at `channels` (0 the file's own, else 1, 3 or
// 4), handing its rows to the sink from the top. A step of `progress`, if
// given, for each row. False with the reason.
bool ReadSgi(int fd, uint32_t channels, RowSink* sink, std::string* error,
             Progress* progress = nullptr);

struct SgiSaveOptions {
  bool runLength = false;  // else verbatim
  std::string name;        // IMAGENAME, at most kMaxSgiName bytes
};

// Writes an image of 1 to 4 channels at its depth (8 or 16 bits) into the
// file open for writing on `fd` (made by the caller, written where it is from
// its start and cut to what was written), named as `options` say, its rows
// taken from `rows` once each, top first. On failure *rowsFailed tells
// whether the reason is the source's. A step of `progress`, if given, for
// each row.
bool WriteSgi(int fd, const ImageShape& shape, RowSource* rows, const SgiSaveOptions& options,
              std::string* error, bool* rowsFailed, Progress* progress = nullptr);

// SGI in the format table. The reader of the file open on `fd`, already
// probed as SGI (`probe`): its Open takes no name and opens nothing; it
// reads the file once, 16 bits at 16 and 8 at 8, 5 channels or more as their
// first 4, and 8-bit gray+alpha as RGBA. The writer writes 1, 3 or 4
// channels (gray+alpha as RGBA) at 8 or 16 bits, named by --name or after an
// SGI IN.
std::unique_ptr<ImageReader> MakeSgiReaderOf(int fd, const Probe& probe);
std::unique_ptr<ImageWriter> MakeSgiWriter(const WriteOptions& options);

}  // namespace sgitool

#endif
