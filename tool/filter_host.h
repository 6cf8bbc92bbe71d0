// The host side of the filter boundary: loading the module, and probing,
// loading and saving SGI files through its exports.
#ifndef SGITOOL_FILTER_HOST_H
#define SGITOOL_FILTER_HOST_H

#include <string>

#include "filter.h"
#include "image.h"
#include "kernel.h"
#include "platform.h"
#include "progress.h"

namespace sgitool {

class FilterModule {
 public:
  FilterModule() = default;
  ~FilterModule();
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;

  // Loads the module, resolves its four exports and sends the load
  // notification. False with a one-line reason on failure.
  bool Open(const std::string& path, std::string* error);

  FltInfoFunc info = nullptr;
  FltLoadFunc load = nullptr;
  FltSaveFunc save = nullptr;

 private:
  Library library_;
};

enum class ProbeResult { kSgi, kNotSgi, kTooShort, kCannotOpen, kFailed };

struct Probe {
  ProbeResult result = ProbeResult::kFailed;
  ImageFileInfo info{};
  int32_t code = 0;            // fltInfo's result
  int openErrno = 0;           // errno after a failed KernelOpen
  std::string Reason() const;  // words for a failed probe
};

// Opens the file through the kernel and asks the module about it.
Probe ProbeFile(const FilterModule& module, const std::string& path);

// "SGI verbatim", "SGI RLE", or "format N".
std::string FormatName(int32_t format);
// The UTF-16 compression name as UTF-8.
std::string CompressionName(const ImageFileInfo& info);

// Loads an SGI file at the depth the probe suggests, handing its rows to the
// sink. The rows hold 1, 3 or 4 channels; the module converts files of 2 or 5
// and more to 4. True when every row has been delivered. A step of
// `progress`, if given, for each row.
bool LoadSgi(const FilterModule& module, const std::string& path, const ImageFileInfo& probed,
             RowSink* sink, std::string* error, Progress* progress = nullptr);
// The same into an image.
bool LoadSgi(const FilterModule& module, const std::string& path, const ImageFileInfo& probed,
             Image* image, std::string* error, Progress* progress = nullptr);

// "write failed: " and the system's reason: the first failure the scope
// recorded (its writer's), else `error` (the errno of the failed call on
// this thread); without either, "write failed" alone.
std::string WriteFailure(OckrnuWriteScope* scope, int error);

// Saves an image of 1, 3 or 4 channels as FLT_FORMAT_SGI or FLT_FORMAT_SGI_RLE,
// its rows taken from `rows`. On failure *rowsFailed tells whether the reason
// is the source's rather than the save's. A step of `progress`, if given, for
// each row of each channel.
bool SaveSgi(const FilterModule& module, const std::string& path, uint32_t width, uint32_t height,
             uint32_t channels, RowSource* rows, int32_t format, std::string* error,
             bool* rowsFailed, Progress* progress = nullptr);

}  // namespace sgitool

#endif
