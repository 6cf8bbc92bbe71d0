#include "filter_host.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "kernel.h"
#include "progress.h"
#include "text.h"
#include "utf16.h"

namespace sgitool {

namespace {

// What a callback returns to stop the module; the module hands it back
// unchanged, and the reason waits in the callback's context.
constexpr int32_t kHostStop = -1000;

constexpr int32_t kOpenReadOnly = FLT_OPEN_READONLY;
constexpr int32_t kModeRead = FLT_MODE_READ;

std::string CodeWords(int32_t code, const char* what) {
  return std::string(what) + " failed (code " + std::to_string(code) + ")";
}

}  // namespace

FilterModule::~FilterModule() { CloseLibrary(&library_); }

bool FilterModule::Open(const std::string& path, std::string* error) {
  std::string reason;
  library_ = OpenLibrary(path, &reason);
  if (library_.handle == nullptr) {
    *error = "cannot load module " + Quoted(path) + ": " + reason;
    return false;
  }
  // The exports are found by name; data and function pointers share a
  // representation on the platforms the tool runs on.
  void* found[4] = {};
  const char* const names[4] = {FLT_EXPORT_INFO, FLT_EXPORT_LOAD, FLT_EXPORT_SAVE,
                                FLT_EXPORT_ON_LOAD};
  for (int i = 0; i < 4; ++i) {
    found[i] = FindExport(library_, names[i]);
    if (found[i] == nullptr) {
      *error = "module " + Quoted(path) + " lacks the export " + names[i];
      CloseLibrary(&library_);
      return false;
    }
  }
  info = reinterpret_cast<FltInfoFunc>(found[0]);
  load = reinterpret_cast<FltLoadFunc>(found[1]);
  save = reinterpret_cast<FltSaveFunc>(found[2]);
  // The notification's result is for the kernel; the tool does not use it.
  reinterpret_cast<FltOnLoadFunc>(found[3])();
  return true;
}

std::string Probe::Reason() const {
  switch (result) {
    case ProbeResult::kSgi:
      return "";
    case ProbeResult::kNotSgi:
      return "not an SGI file";
    case ProbeResult::kTooShort:
      return "file is too short for an SGI header";
    case ProbeResult::kCannotOpen:
      return openErrno != 0 ? std::string("cannot open file: ") + strerror(openErrno)
                            : "cannot open file";
    case ProbeResult::kFailed:
      break;
  }
  return CodeWords(code, "probe");
}

Probe ProbeFile(const FilterModule& module, const std::string& path) {
  Probe probe;
  const NativePath name = ToNativePath(path);
  errno = 0;
  const int32_t handle = KernelOpen(name.c_str(), kOpenReadOnly, kModeRead);
  if (handle == -1) {
    probe.result = ProbeResult::kCannotOpen;
    probe.openErrno = errno;
    return probe;
  }
  InfoRequest request{};
  request.fileHandle = handle;
  request.info = &probe.info;
  probe.code = module.info(&request);
  KernelClose(handle);
  switch (probe.code) {
    case FLT_SUCCESS:
      probe.result = ProbeResult::kSgi;
      break;
    case FLT_ERR_BAD_FORMAT:
      probe.result = ProbeResult::kNotSgi;
      break;
    case FLT_ERR_SHORT_HEADER:
      probe.result = ProbeResult::kTooShort;
      break;
    default:
      probe.result = ProbeResult::kFailed;
      break;
  }
  return probe;
}

std::string FormatName(int32_t format) {
  if (format == FLT_FORMAT_SGI) return "SGI verbatim";
  if (format == FLT_FORMAT_SGI_RLE) return "SGI RLE";
  return "format " + std::to_string(format);
}

std::string CompressionName(const ImageFileInfo& info) {
  size_t length = 0;
  while (length < FLT_COMPRESSION_CHARS && info.compression[length] != 0) ++length;
  return Utf16ToUtf8(std::u16string_view(info.compression, length));
}

// ---- load ----

namespace {

struct LoadContext {
  RowSink* sink = nullptr;
  uint32_t channels = 0;
  bool started = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t rowsDelivered = 0;
  std::unique_ptr<bool[]> seen;  // rows delivered so far, by file row
  Progress* progress = nullptr;
  std::string error;
};

int32_t Stop(LoadContext* context, std::string reason) {
  context->error = std::move(reason);
  return kHostStop;
}

// Called from the module's C code: nothing may throw out of it.
int32_t LoadRows(void* hostContext, BitmapDesc* bitmap, uint8_t* rowBuffer, int32_t /*flags*/,
                 int32_t row, int32_t rowCount, void* /*userData*/) {
  auto* context = static_cast<LoadContext*>(hostContext);
  try {
    if (!context->started) {
      if (bitmap->width <= 0 || bitmap->height <= 0) return Stop(context, "image has no pixels");
      std::string error;
      if (!CheckImageSize(static_cast<uint64_t>(bitmap->width),
                          static_cast<uint64_t>(bitmap->height), context->channels, &error)) {
        return Stop(context, error);
      }
      context->started = true;
      context->width = static_cast<uint32_t>(bitmap->width);
      context->height = static_cast<uint32_t>(bitmap->height);
      if (!context->sink->Start(context->width, context->height, context->channels, &error)) {
        return Stop(context, error);
      }
      context->seen.reset(new bool[context->height]());
    }
    if (static_cast<uint32_t>(bitmap->width) != context->width ||
        static_cast<uint32_t>(bitmap->height) != context->height) {
      return Stop(context, "the module changed the image size during the load");
    }
    if (rowCount != 1 || row < 0 || static_cast<uint32_t>(row) >= context->height ||
        context->seen[static_cast<uint32_t>(row)] || rowBuffer == nullptr) {
      return Stop(context, "the module delivered an unexpected row");
    }
    context->seen[static_cast<uint32_t>(row)] = true;
    // File row 0 is the bottom; the sink counts from the top.
    std::string error;
    if (!context->sink->Put(context->height - 1 - static_cast<uint32_t>(row), rowBuffer, &error)) {
      return Stop(context, error);
    }
    ++context->rowsDelivered;
    if (context->progress != nullptr) context->progress->Advance();
    return FLT_SUCCESS;
  } catch (const std::bad_alloc&) {
    return Stop(context, "out of memory");
  } catch (...) {
    return Stop(context, "unexpected failure while receiving rows");
  }
}

// Keeps the rows in an image.
class ImageSink : public RowSink {
 public:
  explicit ImageSink(Image* image) : image_(image) {}
  bool Start(uint32_t width, uint32_t height, uint32_t channels, std::string* error) override {
    return AllocateImage(image_, width, height, channels, error);
  }
  bool Put(uint32_t y, const uint8_t* row, std::string* /*error*/) override {
    memcpy(image_->Row(y), row, static_cast<size_t>(image_->RowBytes()));
    return true;
  }

 private:
  Image* image_;
};

std::string LoadWords(int32_t code) {
  switch (code) {
    case FLT_ERR_FILE_READ:
      return "file is truncated or damaged";
    case FLT_ERR_BAD_FORMAT:
      return "not an SGI file";
    case FLT_ERR_FILE_OPEN:
      return "cannot open file";
    case FLT_ERR_NO_MEMORY:
      return "out of memory";
    case FLT_ERR_BAD_BITS_PER_PIXEL:
      return "unsupported depth";
    case FLT_ERR_SHORT_HEADER:
      return "file is too short";
    default:
      return CodeWords(code, "load");
  }
}

}  // namespace

bool LoadSgi(const FilterModule& module, const std::string& path, const ImageFileInfo& probed,
             RowSink* sink, std::string* error, Progress* progress) {
  const int32_t depth = probed.bitsPerPixel;
  const int32_t request = (depth == 8 || depth == 24 || depth == 32) ? depth : 32;
  LoadContext context;
  context.sink = sink;
  context.channels = static_cast<uint32_t>(request / 8);
  context.progress = progress;

  const NativePath name = ToNativePath(path);
  BitmapDesc bitmap{};
  bitmap.bitsPerPixel = request;
  LoadRequest load{};
  load.fileName = name.c_str();
  load.bitmap = &bitmap;
  load.rowsCallback = LoadRows;
  load.userData = nullptr;
  load.hostContext = &context;
  const int32_t result = module.load(&load);

  if (result != FLT_SUCCESS) {
    *error = !context.error.empty() && result == kHostStop ? context.error : LoadWords(result);
    return false;
  }
  if (!context.started) {
    *error = "image has no pixels";
    return false;
  }
  if (context.rowsDelivered != context.height) {
    *error = "the module delivered " + std::to_string(context.rowsDelivered) + " of " +
             std::to_string(context.height) + " rows";
    return false;
  }
  return true;
}

bool LoadSgi(const FilterModule& module, const std::string& path, const ImageFileInfo& probed,
             Image* image, std::string* error, Progress* progress) {
  *image = Image();
  ImageSink sink(image);
  return LoadSgi(module, path, probed, &sink, error, progress);
}

std::string WriteFailure(OckrnuWriteScope* scope, int error) {
  int reason = scope != nullptr
                   ? std::atomic_ref<int32_t>(scope->failed).load(std::memory_order_relaxed)
                   : 0;
  if (reason <= 0) reason = error;
  // A module may fail a write with no system call behind it.
  return reason > 0 ? std::string("write failed: ") + strerror(reason) : "write failed";
}

// ---- save ----

namespace {

struct SaveContext {
  RowSource* rows = nullptr;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint64_t rowBytes = 0;
  bool bottomUp = true;  // the bitmap's row 0 is the image's bottom row
  bool rowsFailed = false;
  std::unique_ptr<uint8_t[]> row;  // the buffer lent to the module
  uint8_t** rowData = nullptr;     // the module's pointer to the row it reads
  bool begun = false;
  bool ended = false;
  Progress* progress = nullptr;
  std::string error;
};

// The callbacks find their context through the bitmap's host field, which
// the module never touches and which every callback receives.
SaveContext* ContextOf(BitmapDesc* bitmap) { return static_cast<SaveContext*>(bitmap->hostData); }

int32_t SaveBegin(BitmapDesc* bitmap, void** saveContext, int32_t bitsPerPixel, void** /*userData*/,
                  uint8_t** rowData, int32_t rowCount, void* /*hostParam1*/, void* /*hostParam2*/,
                  void** /*saveExtra*/) {
  SaveContext* context = ContextOf(bitmap);
  context->begun = true;
  if (bitsPerPixel != static_cast<int32_t>(context->channels * 8) || rowCount != 1) {
    context->error = "the module asked for rows of an unexpected depth";
    return kHostStop;
  }
  context->row.reset(new (std::nothrow) uint8_t[context->rowBytes]);
  if (!context->row) {
    context->error = "out of memory";
    return kHostStop;
  }
  *rowData = context->row.get();
  context->rowData = rowData;
  *saveContext = context;
  return FLT_SUCCESS;
}

int32_t SaveRows(BitmapDesc* bitmap, void* /*saveContext*/, uint8_t* rowData, int32_t row,
                 int32_t rowCount, void* /*userData*/, void* /*hostParam1*/, void* /*hostParam2*/,
                 void* /*saveExtra*/) {
  SaveContext* context = ContextOf(bitmap);
  if (rowData == nullptr || rowCount != 1 || row < 0 ||
      static_cast<uint32_t>(row) >= context->height) {
    context->error = "the module asked for an unexpected row";
    return kHostStop;
  }
  // Called from the module's C code: nothing may throw out of it.
  try {
    std::string error;
    const uint32_t y = context->bottomUp ? context->height - 1 - static_cast<uint32_t>(row)
                                         : static_cast<uint32_t>(row);
    const uint8_t* source = context->rows->Row(y, context->row.get(), &error);
    if (source == nullptr) {
      context->error = std::move(error);
      context->rowsFailed = true;
      return kHostStop;
    }
    // The save reads the row from its pointer after each call, so pointing
    // that at the row where it lies spares copying it; the module only reads
    // through it.
    *context->rowData = const_cast<uint8_t*>(source);
  } catch (const std::bad_alloc&) {
    context->error = "out of memory";
    return kHostStop;
  } catch (...) {
    context->error = "unexpected failure while providing rows";
    return kHostStop;
  }
  if (context->progress) context->progress->Advance();
  return FLT_SUCCESS;
}

int32_t SaveEnd(BitmapDesc* bitmap, void** /*saveContext*/, void** /*userData*/, uint8_t** rowData,
                void** /*saveExtra*/) {
  SaveContext* context = ContextOf(bitmap);
  context->ended = true;
  context->row.reset();
  *rowData = nullptr;
  return FLT_SUCCESS;
}

std::string SaveWords(int32_t code) {
  switch (code) {
    case FLT_ERR_FILE_WRITE:
      return "write failed";
    case FLT_ERR_FILE_CREATE:
      return "cannot create file";
    case FLT_ERR_NO_MEMORY:
      return "out of memory";
    case FLT_ERR_BAD_BITS_PER_PIXEL:
      return "unsupported depth";
    default:
      return CodeWords(code, "save");
  }
}

}  // namespace

bool SaveSgi(const FilterModule& module, const std::string& path, uint32_t width, uint32_t height,
             uint32_t channels, RowSource* rows, int32_t format, std::string* error,
             bool* rowsFailed, Progress* progress) {
  *rowsFailed = false;
  if (channels != 1 && channels != 3 && channels != 4) {
    *error = "unsupported channel count " + std::to_string(channels);
    return false;
  }
  if (!CheckSgiSize(width, height, error)) return false;
  SaveContext context;
  context.rows = rows;
  context.height = height;
  context.channels = channels;
  context.rowBytes = static_cast<uint64_t>(width) * channels;
  context.progress = progress;

  BitmapDesc bitmap{};
  bitmap.width = static_cast<int32_t>(width);
  bitmap.height = static_cast<int32_t>(height);
  bitmap.bitsPerPixel = static_cast<int32_t>(channels * 8);
  // The save asks for rows 0 up. A bottom-up bitmap has them come in the
  // order a verbatim file stores them, bottom row first, so each channel is
  // written front to back. A run-length file is written in the order the
  // rows come either way, so there the bitmap is top-down: the image is then
  // read at rising addresses, which memory serves faster.
  context.bottomUp = format == FLT_FORMAT_SGI;
  // Any orientation but 4 is top-down to the save; 0 says so.
  bitmap.orientation = context.bottomUp ? FLT_ORIENTATION_BOTTOM_UP : 0;
  bitmap.hostData = &context;

  const NativePath name = ToNativePath(path);
  SaveRequest save{};
  save.fileName = name.c_str();
  save.bitmap = &bitmap;
  save.bitsPerPixel = bitmap.bitsPerPixel;
  save.format = format;
  save.userData = &context;
  save.hostParam1 = nullptr;
  save.hostParam2 = nullptr;
  save.beginCallback = SaveBegin;
  save.endCallback = SaveEnd;
  save.rowsCallback = SaveRows;
  // The save's many small writes go out together; a failure found after a
  // write has returned is reported here instead.
  OckrnuWriteScope scope{};
  const bool buffered = OckrnuBeginBufferedWrites(&scope) == FLT_SUCCESS;
  errno = 0;
  int32_t result = module.save(&save);
  // The reason of a write that failed on this thread; the scope keeps that
  // of one its writer found.
  const int writeErrno = errno;
  if (buffered && OckrnuEndBufferedWrites(&scope) != FLT_SUCCESS && result == FLT_SUCCESS) {
    result = FLT_ERR_FILE_WRITE;
  }

  if (result != FLT_SUCCESS) {
    const bool stopped = !context.error.empty() && result == kHostStop;
    *error = stopped                        ? context.error
             : result == FLT_ERR_FILE_WRITE ? WriteFailure(buffered ? &scope : nullptr, writeErrno)
                                            : SaveWords(result);
    *rowsFailed = stopped && context.rowsFailed;
    return false;
  }
  if (context.begun && !context.ended) {
    *error = "the module did not finish the save";
    return false;
  }
  return true;
}

}  // namespace sgitool
