// The WebAssembly side of the npm package: libofsgiu's reads and writes of
// bytes in memory, behind plain records that JavaScript reads at fixed
// offsets (checked below). The library does the work; this file only moves
// its results into one record per call.
#include <emscripten.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ofsgiu/ofsgiu.h"

// The package's JavaScript (wasm/js/api.js) sets these on the module before
// each call: the caller's bytes, copied in by position as the library asks
// (so the file is never copied whole into this memory), the array for the
// image, and a row copied into it.
EM_JS(void, sgiw_fetch, (uint32_t offset, void* out, uint32_t count),
      { Module.sgiwFetch(offset, out, count); });
EM_JS(int, sgiw_start, (uint32_t width, uint32_t height, uint32_t channels, uint32_t bits),
      { return Module.sgiwStart(width, height, channels, bits) ? 1 : 0; });
EM_JS(void, sgiw_row, (uint32_t y, const void* row, uint32_t bytes),
      { Module.sgiwRow(y, row, bytes); });

extern "C" {

// What a call gives. JavaScript reads it by the offsets asserted below.
struct sgiw_result {
  int32_t code;  // an ofsgiu_result
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  uint32_t bits;  // 8 or 16
  uint32_t rle;   // the file's storage (info only)
  void* data;     // file bytes (write), released by sgiw_release
  uint32_t bytes;
  uint32_t reason_offset;  // where the message's reason starts
  uint32_t kind;           // what `data` is: 0 none, 2 bytes
  char name[84];
  char message[OFSGIU_MESSAGE_CHARS];
};

}  // extern "C"

static_assert(sizeof(void*) == 4, "the records' offsets are wasm32's");
static_assert(offsetof(sgiw_result, code) == 0);
static_assert(offsetof(sgiw_result, width) == 4);
static_assert(offsetof(sgiw_result, height) == 8);
static_assert(offsetof(sgiw_result, channels) == 12);
static_assert(offsetof(sgiw_result, bits) == 16);
static_assert(offsetof(sgiw_result, rle) == 20);
static_assert(offsetof(sgiw_result, data) == 24);
static_assert(offsetof(sgiw_result, bytes) == 28);
static_assert(offsetof(sgiw_result, reason_offset) == 32);
static_assert(offsetof(sgiw_result, kind) == 36);
static_assert(offsetof(sgiw_result, name) == 40);
static_assert(offsetof(sgiw_result, message) == 124);
static_assert(sizeof(sgiw_result) == 124 + OFSGIU_MESSAGE_CHARS);

namespace {

constexpr uint32_t kNone = 0;
constexpr uint32_t kBytes = 2;

// The caller's `size` bytes, which stay in JavaScript.
int Fetch(void*, uint64_t offset, void* out, size_t count) {
  // The library reads only within the size, which is below 4 GiB.
  sgiw_fetch(static_cast<uint32_t>(offset), out, static_cast<uint32_t>(count));
  return 0;
}

constexpr ofsgiu_reader kReader = {nullptr, Fetch};

void Failed(const ofsgiu_error& error, sgiw_result* result) {
  result->code = error.code;
  result->reason_offset = error.reason_offset;
  std::memcpy(result->message, error.message, sizeof result->message);
}

}  // namespace

extern "C" {

// The record's room, for JavaScript to allocate it.
uint32_t sgiw_result_size() { return sizeof(sgiw_result); }

// The header's facts of the caller's `size` bytes.
int32_t sgiw_info(uint32_t size, sgiw_result* result) {
  *result = sgiw_result{};
  const ofsgiu_source source = ofsgiu_source_reader(&kReader, size);
  ofsgiu_info info{};
  ofsgiu_error error{};
  if (ofsgiu_read_info(&source, &info, &error) != OFSGIU_OK) {
    Failed(error, result);
    return result->code;
  }
  result->width = info.width;
  result->height = info.height;
  result->channels = info.channels;
  result->bits = info.bits_per_sample;
  result->rle = static_cast<uint32_t>(info.rle);
  std::memcpy(result->name, info.image_name, sizeof info.image_name);
  return OFSGIU_OK;
}

// The whole image of the caller's `size` bytes at the file's depth and channels, handed to
// JavaScript as it is decoded: once its shape (sgiw_start, where JavaScript makes the array), then
// row by row from the top (sgiw_row copies each out). The pixels are never held whole in the core's
// memory, which saves their room and the time to fault it in. At most `limit` bytes of samples (0:
// the library's own bound), judged from the header first.
int32_t sgiw_read(uint32_t size, uint32_t limit, sgiw_result* result) {
  *result = sgiw_result{};
  const ofsgiu_source source = ofsgiu_source_reader(&kReader, size);
  ofsgiu_error error{};
  if (limit != 0) {
    ofsgiu_info info{};
    if (ofsgiu_read_info(&source, &info, &error) != OFSGIU_OK) {
      Failed(error, result);
      return result->code;
    }
    const uint64_t bytes =
        uint64_t{info.width} * info.height * info.channels * (info.bits_per_sample / 8);
    if (bytes > limit) {
      // Worded as the library words its own bound.
      result->code = OFSGIU_ERR_TOO_LARGE;
      const char* label = "memory: ";
      result->reason_offset = static_cast<uint32_t>(std::strlen(label));
      std::snprintf(result->message, sizeof result->message,
                    "%simage of %llu bytes is larger than the %u bytes this reader takes", label,
                    static_cast<unsigned long long>(bytes), limit);
      return result->code;
    }
  }
  ofsgiu_sink sink{};
  sink.user = result;
  sink.start = [](void* user, const ofsgiu_image* shape) {
    auto* out = static_cast<sgiw_result*>(user);
    out->width = shape->width;
    out->height = shape->height;
    out->channels = shape->channels;
    out->bits = shape->bits_per_sample;
    std::memcpy(out->name, shape->name, sizeof shape->name);
    const uint64_t rowBytes =
        uint64_t{shape->width} * shape->channels * (shape->bits_per_sample / 8);
    out->bytes = static_cast<uint32_t>(rowBytes * shape->height);
    return sgiw_start(out->width, out->height, out->channels, out->bits) ? 0 : 1;
  };
  sink.row = [](void* user, uint32_t y, const void* samples) {
    const auto* out = static_cast<const sgiw_result*>(user);
    sgiw_row(y, samples, out->bytes / out->height);
    return 0;
  };
  if (ofsgiu_read_to(&source, nullptr, &sink, &error) != OFSGIU_OK) {
    Failed(error, result);
    if (error.code == OFSGIU_ERR_STOPPED) {
      // JavaScript could not make the array.
      result->code = OFSGIU_ERR_NO_MEMORY;
      std::snprintf(result->message, sizeof result->message, "memory: out of memory");
      result->reason_offset = 8;
    }
    return result->code;
  }
  return OFSGIU_OK;
}

// Writes width x height x channels samples of `bits` at `pixels`, verbatim
// or run-length, named `name` (zero-ended, or null).
int32_t sgiw_write(const void* pixels, uint32_t width, uint32_t height, uint32_t channels,
                   uint32_t bits, uint32_t rle, const char* name, sgiw_result* result) {
  *result = sgiw_result{};
  ofsgiu_image image{};
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.bits_per_sample = bits;
  image.pixels = const_cast<void*>(pixels);
  ofsgiu_options options{};
  options.storage = rle != 0 ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  options.name = name;
  void* bytes = nullptr;
  size_t count = 0;
  const ofsgiu_target target = ofsgiu_target_memory(&bytes, &count);
  ofsgiu_error error{};
  if (ofsgiu_write(&target, &image, &options, &error) != OFSGIU_OK) {
    Failed(error, result);
    return result->code;
  }
  result->width = width;
  result->height = height;
  result->channels = channels;
  result->bits = bits;
  result->data = bytes;
  result->bytes = static_cast<uint32_t>(count);
  result->kind = kBytes;
  return OFSGIU_OK;
}

// Frees what a call left in the record.
void sgiw_release(sgiw_result* result) {
  if (result->kind == kBytes) std::free(result->data);
  result->data = nullptr;
  result->kind = kNone;
}

}  // extern "C"
