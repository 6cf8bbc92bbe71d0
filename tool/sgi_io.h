// SGI files through libofsgiu, the one host of the module: the module
// chosen, the header probed, rows read into a sink and saved from a source.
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

// The module every call uses, loaded once. Stands for it in the commands'
// signatures; it holds nothing of its own.
class FilterModule {
 public:
  // Loads the module at `path`. False with a one-line reason.
  bool Open(const std::string& path, std::string* error);
};

enum class ProbeResult { kSgi, kNotSgi, kNoChannels, kFailed };

struct Probe {
  ProbeResult result = ProbeResult::kFailed;
  ofsgiu_info info{};
  std::string reason;  // the library's words, without the file's name
};

// The header's facts, and what the module's probe reports, of the regular
// file open on `fd` (read from its start, whatever the descriptor's offset).
Probe ProbeFile(const FilterModule& module, int fd);
// The same of the first `size` bytes of a file, held in memory.
Probe ProbeBytes(const FilterModule& module, const uint8_t* bytes, size_t size);

// Reads the SGI file open on `fd` at the channels the module loads it at (1,
// 3 or 4; 2 come as 4, 5 or more as their first 4), handing its rows to the
// sink from the top. A step of `progress`, if given, for each row. False
// with the reason.
bool LoadSgi(const FilterModule& module, int fd, RowSink* sink, std::string* error,
             Progress* progress = nullptr);
// Reads the SGI file open on `fd` through the library's own reader at the
// file's depth (16-bit samples as uint16_t in machine order), at `channels`
// (0 the file's own, else 1, 3 or 4), handing its rows to the sink from the
// top. A step of `progress`, if given, for each row. False with the reason.
bool ReadSgi(int fd, uint32_t channels, RowSink* sink, std::string* error,
             Progress* progress = nullptr);
// The module's route into an image.
bool LoadSgi(const FilterModule& module, int fd, Image* image, std::string* error,
             Progress* progress = nullptr);

// Saves an image of 1, 3 or 4 channels, verbatim or run-length, into the
// file open for writing on `fd` (made by the caller, written where it is
// from its start and cut to what was written), its rows taken from `rows`.
// On failure *rowsFailed tells whether the reason is the source's. A step of
// `progress`, if given, for each row the save asks for.
bool SaveSgi(const FilterModule& module, int fd, uint32_t width, uint32_t height, uint32_t channels,
             RowSource* rows, bool runLength, std::string* error, bool* rowsFailed,
             Progress* progress = nullptr);

struct SgiSaveOptions {
  bool runLength = false;  // else verbatim
  std::string name;        // IMAGENAME, at most kMaxSgiName bytes
};

// Writes an image of 1 to 4 channels at its depth (8 or 16 bits) through the
// library's own writer into the file open for writing on `fd`, as SaveSgi
// does, named as `options` say, its rows taken from `rows` once each, top
// first. A step of `progress`, if given, for each row.
bool WriteSgi(int fd, const ImageShape& shape, RowSource* rows, const SgiSaveOptions& options,
              std::string* error, bool* rowsFailed, Progress* progress = nullptr);

// SGI in the format table: the reader loads IN once, a 16-bit file at 16
// bits and the channels it has (5 or more as their first 4), an 8-bit one
// at the channels the module gives (1, 3 or 4); the writer saves 1, 3 or 4 channels
// (gray+alpha as RGBA) at 8 or 16 bits, named by --name.
std::unique_ptr<ImageReader> MakeSgiReader();
// A reader of the file open on `fd`, already probed as SGI (`probe`): its
// Open takes no name and opens nothing.
std::unique_ptr<ImageReader> MakeSgiReaderOf(int fd, const Probe& probe);
std::unique_ptr<ImageWriter> MakeSgiWriter(const WriteOptions& options);

}  // namespace sgitool

#endif
