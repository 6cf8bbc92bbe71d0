// The host side of the module's boundary: the probe, the load with its row
// callback, the save with its row callbacks in a buffered-write scope, and
// the module's result codes in words.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "codec_io.h"
#include "hostsupport/utf16.h"
#include "internal.h"
#include "kernel.h"
#include "kernel_write_scope.h"

namespace ofsgiu {

namespace {

// What a callback returns to stop the module; the module hands it back
// unchanged, and the reason waits in the callback's context.
constexpr int32_t kHostStop = -1000;

std::string CodeWords(int32_t code, const char* what) {
  return std::string(what) + " failed (code " + std::to_string(code) + ")";
}

// An open kernel handle, closed on every path.
class Handle {
 public:
  explicit Handle(int32_t handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != -1) KernelClose(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int32_t get() const { return handle_; }

 private:
  int32_t handle_;
};

bool CheckImageSize(uint64_t width, uint64_t height, uint64_t channels, Failure* failure) {
  // Each factor fits in 32 bits, so the products cannot wrap in 64.
  if (width == 0 || height == 0) {
    return Fail(failure, OFSGIU_ERR_TRUNCATED, "image has no pixels");
  }
  if (width > UINT32_MAX || height > UINT32_MAX || channels == 0 || channels > 4) {
    return Fail(failure, OFSGIU_ERR_TOO_LARGE, "image size is out of range");
  }
  const uint64_t bytes = width * height * channels;
  if (bytes > kMaxImageBytes || bytes > SIZE_MAX) {
    return Fail(failure, OFSGIU_ERR_TOO_LARGE,
                "image of " + std::to_string(width) + " x " + std::to_string(height) + " x " +
                    std::to_string(channels) + " bytes is too large (limit " +
                    std::to_string(kMaxImageBytes >> 20) + " MiB)");
  }
  return true;
}

// (299 R + 587 G + 114 B + 500) / 1000.
uint8_t Luma(const uint8_t* p) {
  return static_cast<uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
}

// A row of `from` channels as `to` channels (1, 3 or 4 each).
void ConvertRow(const uint8_t* in, uint32_t from, uint8_t* out, uint32_t to, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += from, out += to) {
    if (to == 1) {
      out[0] = from == 1 ? in[0] : Luma(in);
    } else {
      if (from == 1) {
        out[0] = out[1] = out[2] = in[0];
      } else {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
      if (to == 4) out[3] = from == 4 ? in[3] : 255;
    }
  }
}

struct LoadContext {
  RowSink* sink = nullptr;
  uint32_t delivered = 0;  // channels of the module's rows
  uint32_t channels = 0;   // channels of the sink's rows
  bool started = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t rowsDelivered = 0;
  uint32_t next = 0;  // the row from the top the sink takes next
  std::vector<bool> seen;
  std::vector<uint8_t> converted;                    // one row at the sink's channels
  std::map<uint32_t, std::vector<uint8_t>> waiting;  // rows that came before their turn
  Failure failure;
};

bool PutInOrder(LoadContext* c, uint32_t y, const uint8_t* row) {
  const uint64_t rowBytes = uint64_t{c->width} * c->channels;
  const uint8_t* out = row;
  if (c->channels != c->delivered) {
    ConvertRow(row, c->delivered, c->converted.data(), c->channels, c->width);
    out = c->converted.data();
  }
  if (y != c->next) {
    c->waiting.emplace(y, std::vector<uint8_t>(out, out + rowBytes));
    return true;
  }
  if (!c->sink->Put(y, out, &c->failure)) return false;
  ++c->next;
  for (auto it = c->waiting.begin(); it != c->waiting.end() && it->first == c->next;
       it = c->waiting.erase(it)) {
    if (!c->sink->Put(c->next, it->second.data(), &c->failure)) return false;
    ++c->next;
  }
  return true;
}

// Called from the module's C code: nothing may throw out of it.
int32_t LoadRows(void* hostContext, BitmapDesc* bitmap, uint8_t* rowBuffer, int32_t /*flags*/,
                 int32_t row, int32_t rowCount, void* /*userData*/) {
  auto* c = static_cast<LoadContext*>(hostContext);
  try {
    if (!c->started) {
      if (bitmap->width <= 0 || bitmap->height <= 0) {
        Fail(&c->failure, OFSGIU_ERR_TRUNCATED, "image has no pixels");
        return kHostStop;
      }
      const uint32_t most = c->channels > c->delivered ? c->channels : c->delivered;
      if (!CheckImageSize(static_cast<uint64_t>(bitmap->width),
                          static_cast<uint64_t>(bitmap->height), most, &c->failure)) {
        return kHostStop;
      }
      c->started = true;
      c->width = static_cast<uint32_t>(bitmap->width);
      c->height = static_cast<uint32_t>(bitmap->height);
      if (!c->sink->Start(c->width, c->height, c->channels, &c->failure)) return kHostStop;
      c->seen.assign(c->height, false);
      if (c->channels != c->delivered) c->converted.resize(size_t{c->width} * c->channels);
    }
    if (static_cast<uint32_t>(bitmap->width) != c->width ||
        static_cast<uint32_t>(bitmap->height) != c->height) {
      Fail(&c->failure, OFSGIU_ERR_TRUNCATED, "the module changed the image size during the load");
      return kHostStop;
    }
    if (rowCount != 1 || row < 0 || static_cast<uint32_t>(row) >= c->height ||
        c->seen[static_cast<uint32_t>(row)] || rowBuffer == nullptr) {
      Fail(&c->failure, OFSGIU_ERR_TRUNCATED, "the module delivered an unexpected row");
      return kHostStop;
    }
    c->seen[static_cast<uint32_t>(row)] = true;
    ++c->rowsDelivered;
    // File row 0 is the bottom; the sink counts from the top.
    if (!PutInOrder(c, c->height - 1 - static_cast<uint32_t>(row), rowBuffer)) return kHostStop;
    return FLT_SUCCESS;
  } catch (const std::bad_alloc&) {
    Fail(&c->failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
    return kHostStop;
  } catch (...) {
    Fail(&c->failure, OFSGIU_ERR_NO_MEMORY, "unexpected failure while receiving rows");
    return kHostStop;
  }
}

bool LoadFailure(int32_t code, int openError, Failure* failure) {
  switch (code) {
    case FLT_ERR_FILE_READ:
      return Fail(failure, OFSGIU_ERR_TRUNCATED, "file is truncated or damaged");
    case FLT_ERR_BAD_FORMAT:
      return Fail(failure, OFSGIU_ERR_NOT_SGI, "not an SGI file");
    case FLT_ERR_FILE_OPEN:
      return Fail(failure, OFSGIU_ERR_OPEN, WithReason("cannot open file", openError), openError);
    case FLT_ERR_NO_MEMORY:
      return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
    case FLT_ERR_BAD_BITS_PER_PIXEL:
      return Fail(failure, OFSGIU_ERR_UNSUPPORTED, "unsupported depth");
    case FLT_ERR_SHORT_HEADER:
      return Fail(failure, OFSGIU_ERR_TRUNCATED, "file is too short");
    default:
      return Fail(failure, OFSGIU_ERR_TRUNCATED, CodeWords(code, "load"));
  }
}

struct SaveContext {
  const ofsgiu_row_source* rows = nullptr;
  uint64_t rowBytes = 0;
  bool bottomUp = true;            // the bitmap's row 0 is the image's bottom row
  std::unique_ptr<uint8_t[]> row;  // the buffer lent to the module
  uint8_t** rowData = nullptr;     // the module's pointer to the row it reads
  bool begun = false;
  bool ended = false;
  Failure failure;
};

// The callbacks find their context through the bitmap's host field, which
// the module never touches and which every callback receives.
SaveContext* ContextOf(BitmapDesc* bitmap) { return static_cast<SaveContext*>(bitmap->hostData); }

int32_t SaveBegin(BitmapDesc* bitmap, void** saveContext, int32_t bitsPerPixel, void** /*userData*/,
                  uint8_t** rowData, int32_t rowCount, void* /*hostParam1*/, void* /*hostParam2*/,
                  void** /*saveExtra*/) {
  SaveContext* c = ContextOf(bitmap);
  c->begun = true;
  if (bitsPerPixel != static_cast<int32_t>(c->rows->channels * 8) || rowCount != 1) {
    Fail(&c->failure, OFSGIU_ERR_WRITE, "the module asked for rows of an unexpected depth");
    return kHostStop;
  }
  c->row.reset(new (std::nothrow) uint8_t[c->rowBytes]);
  if (!c->row) {
    Fail(&c->failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
    return kHostStop;
  }
  *rowData = c->row.get();
  c->rowData = rowData;
  *saveContext = c;
  return FLT_SUCCESS;
}

int32_t SaveRows(BitmapDesc* bitmap, void* /*saveContext*/, uint8_t* rowData, int32_t row,
                 int32_t rowCount, void* /*userData*/, void* /*hostParam1*/, void* /*hostParam2*/,
                 void* /*saveExtra*/) {
  SaveContext* c = ContextOf(bitmap);
  const uint32_t height = c->rows->height;
  if (rowData == nullptr || rowCount != 1 || row < 0 || static_cast<uint32_t>(row) >= height) {
    Fail(&c->failure, OFSGIU_ERR_WRITE, "the module asked for an unexpected row");
    return kHostStop;
  }
  const uint32_t y =
      c->bottomUp ? height - 1 - static_cast<uint32_t>(row) : static_cast<uint32_t>(row);
  const uint8_t* source = c->rows->row(c->rows->user, y, c->row.get());
  if (source == nullptr) {
    Fail(&c->failure, OFSGIU_ERR_STOPPED,
         "the caller's rows stopped the write at row " + std::to_string(y));
    return kHostStop;
  }
  // The save reads the row from its pointer after each call, so pointing
  // that at the row where it lies spares copying it; the module only reads
  // through it.
  *c->rowData = const_cast<uint8_t*>(source);
  return FLT_SUCCESS;
}

int32_t SaveEnd(BitmapDesc* bitmap, void** /*saveContext*/, void** /*userData*/, uint8_t** rowData,
                void** /*saveExtra*/) {
  SaveContext* c = ContextOf(bitmap);
  c->ended = true;
  c->row.reset();
  *rowData = nullptr;
  return FLT_SUCCESS;
}

// "write failed: " and the system's reason: the first failure the scope
// recorded (its writer's), else `error`, the errno of the failed call on
// this thread; without either, "write failed" alone.
bool WriteFailure(OckrnuWriteScope* scope, int error, Failure* failure) {
  int reason = scope != nullptr
                   ? std::atomic_ref<int32_t>(scope->failed).load(std::memory_order_relaxed)
                   : 0;
  if (reason <= 0) reason = error;
  // A module may fail a write with no system call behind it.
  return Fail(failure, OFSGIU_ERR_WRITE, WithReason("write failed", reason > 0 ? reason : 0),
              reason > 0 ? reason : 0);
}

bool SaveFailure(int32_t code, int error, Failure* failure) {
  switch (code) {
    case FLT_ERR_FILE_CREATE:
      return Fail(failure, OFSGIU_ERR_CREATE, WithReason("cannot create file", error), error);
    case FLT_ERR_NO_MEMORY:
      return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
    case FLT_ERR_BAD_BITS_PER_PIXEL:
      return Fail(failure, OFSGIU_ERR_ARGUMENT, "unsupported depth");
    default:
      return Fail(failure, OFSGIU_ERR_WRITE, CodeWords(code, "save"));
  }
}

}  // namespace

bool Probe(const Module& module, const Source& source, ImageFileInfo* probed, ofsgiu_info* info,
           Failure* failure) {
  *probed = ImageFileInfo{};
  errno = 0;
  Handle handle(KernelOpen(source.name.c_str(), FLT_OPEN_READONLY, FLT_MODE_READ));
  if (handle.get() == -1) {
    const int error = errno;
    return Fail(failure, OFSGIU_ERR_OPEN, WithReason("cannot open file", error), error);
  }
  InfoRequest request{};
  request.fileHandle = handle.get();
  request.info = probed;
  const int32_t code = module.info(&request);
  switch (code) {
    case FLT_SUCCESS:
      break;
    case FLT_ERR_BAD_FORMAT:
      return Fail(failure, OFSGIU_ERR_NOT_SGI, "not an SGI file");
    case FLT_ERR_SHORT_HEADER:
      // Too short to be SGI at all: hosts that try other formats next
      // treat it as any other file that is not SGI.
      return Fail(failure, OFSGIU_ERR_NOT_SGI, "file is too short for an SGI header");
    case FLT_ERR_NO_MEMORY:
      return Fail(failure, OFSGIU_ERR_NO_MEMORY, "out of memory");
    default:
      return Fail(failure, OFSGIU_ERR_TRUNCATED, CodeWords(code, "probe"));
  }
  // The rest of the header, read again on the same handle: the probe has
  // found it there.
  uint8_t header[sgi::kHeaderSize];
  if (KernelSeek(handle.get(), 0, 0, FLT_SEEK_SET) != 0 ||
      KernelRead(handle.get(), header, static_cast<int32_t>(sgi::kHeaderSize)) !=
          static_cast<int32_t>(sgi::kHeaderSize)) {
    return Fail(failure, OFSGIU_ERR_TRUNCATED, "file changed while it was inspected");
  }
  // The header's facts as the core reads them; the module's own account of
  // the file where it gives one.
  sgi::HeaderFacts facts{};
  sgi::ReadHeader(header, &facts);
  FillInfo(facts, source.size, info);
  info->format = probed->format;
  info->bits_per_pixel = probed->bitsPerPixel > 0 ? static_cast<uint32_t>(probed->bitsPerPixel) : 0;
  info->image_size = probed->imageSize;
  size_t length = 0;
  while (length < FLT_COMPRESSION_CHARS && probed->compression[length] != 0) ++length;
  const std::string compression = Utf16ToUtf8(std::u16string_view(probed->compression, length));
  std::memset(info->compression, 0, sizeof info->compression);
  std::memcpy(info->compression, compression.data(),
              compression.size() < sizeof info->compression - 1 ? compression.size()
                                                                : sizeof info->compression - 1);
  if (probed->bitsPerPixel == 0 || info->channels == 0) {
    return Fail(failure, OFSGIU_ERR_UNSUPPORTED,
                "SGI file of 0 channels (ZSIZE 0), which holds no image");
  }
  return true;
}

bool Load(const Module& module, const Source& source, const ImageFileInfo& probed, int channels,
          RowSink* sink, Failure* failure) {
  const int32_t depth = probed.bitsPerPixel;
  const int32_t request = (depth == 8 || depth == 24 || depth == 32) ? depth : 32;
  LoadContext context;
  context.sink = sink;
  context.delivered = static_cast<uint32_t>(request / 8);
  context.channels =
      channels == OFSGIU_CHANNELS_FILE ? context.delivered : static_cast<uint32_t>(channels);

  BitmapDesc bitmap{};
  bitmap.bitsPerPixel = request;
  LoadRequest load{};
  load.fileName = source.name.c_str();
  load.bitmap = &bitmap;
  load.rowsCallback = LoadRows;
  load.hostContext = &context;
  errno = 0;
  const int32_t result = module.load(&load);
  const int openError = errno;

  if (result != FLT_SUCCESS) {
    if (result == kHostStop && context.failure.code != OFSGIU_OK) {
      *failure = context.failure;
      return false;
    }
    return LoadFailure(result, openError, failure);
  }
  if (!context.started) return Fail(failure, OFSGIU_ERR_TRUNCATED, "image has no pixels");
  if (context.rowsDelivered != context.height || context.next != context.height) {
    return Fail(failure, OFSGIU_ERR_TRUNCATED,
                "the module delivered " + std::to_string(context.rowsDelivered) + " of " +
                    std::to_string(context.height) + " rows");
  }
  return true;
}

bool Save(const Module& module, const NativePath& name, const ofsgiu_row_source& rows,
          int32_t format, Failure* failure) {
  SaveContext context;
  context.rows = &rows;
  context.rowBytes = uint64_t{rows.width} * rows.channels;

  BitmapDesc bitmap{};
  bitmap.width = static_cast<int32_t>(rows.width);
  bitmap.height = static_cast<int32_t>(rows.height);
  bitmap.bitsPerPixel = static_cast<int32_t>(rows.channels * 8);
  // The save asks for rows 0 up. A bottom-up bitmap has them come in the
  // order a verbatim file stores them, bottom row first, so each channel is
  // written front to back. A run-length file is written in the order the
  // rows come either way, so there the bitmap is top-down: the image is then
  // read at rising addresses, which memory serves faster.
  context.bottomUp = format == FLT_FORMAT_SGI;
  // Any orientation but 4 is top-down to the save; 0 says so.
  bitmap.orientation = context.bottomUp ? FLT_ORIENTATION_BOTTOM_UP : 0;
  bitmap.hostData = &context;

  SaveRequest save{};
  save.fileName = name.c_str();
  save.bitmap = &bitmap;
  save.bitsPerPixel = bitmap.bitsPerPixel;
  save.format = format;
  save.userData = &context;
  save.beginCallback = SaveBegin;
  save.endCallback = SaveEnd;
  save.rowsCallback = SaveRows;
  // The save's many small writes go out together; a failure found after a
  // write has returned is reported here instead.
  OckrnuWriteScope scope{};
  const bool buffered = OckrnuBeginBufferedWrites(&scope) == FLT_SUCCESS;
  errno = 0;
  int32_t result = module.save(&save);
  // The reason of a call that failed on this thread; the scope keeps that
  // of a write its writer found failed.
  const int error = errno;
  if (buffered && OckrnuEndBufferedWrites(&scope) != FLT_SUCCESS && result == FLT_SUCCESS) {
    result = FLT_ERR_FILE_WRITE;
  }
  if (result != FLT_SUCCESS) {
    if (result == kHostStop && context.failure.code != OFSGIU_OK) {
      *failure = context.failure;
      return false;
    }
    if (result == FLT_ERR_FILE_WRITE)
      return WriteFailure(buffered ? &scope : nullptr, error, failure);
    return SaveFailure(result, error, failure);
  }
  if (context.begun && !context.ended) {
    return Fail(failure, OFSGIU_ERR_WRITE, "the module did not finish the save");
  }
  return true;
}

}  // namespace ofsgiu
