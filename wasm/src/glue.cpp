// The WebAssembly side of the npm package: libofsgiu's reads and writes of
// bytes in memory, behind plain records that JavaScript reads at fixed
// offsets (checked below). The library does the work; this file only moves
// its results into one record per call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "ofsgiu/ofsgiu.h"

extern "C" {

// What a call gives. JavaScript reads it by the offsets asserted below.
struct sgiw_result {
  int32_t code;  // an ofsgiu_result
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  uint32_t bits;  // 8 or 16
  uint32_t rle;   // the file's storage (info only)
  void* data;     // pixels (read) or file bytes (write), released by sgiw_release
  uint32_t bytes;
  uint32_t reason_offset;  // where the message's reason starts
  uint32_t kind;           // what `data` is: 0 none, 1 pixels, 2 bytes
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
constexpr uint32_t kPixels = 1;
constexpr uint32_t kBytes = 2;

void Failed(const ofsgiu_error& error, sgiw_result* result) {
  result->code = error.code;
  result->reason_offset = error.reason_offset;
  std::memcpy(result->message, error.message, sizeof result->message);
}

}  // namespace

extern "C" {

// The record's room, for JavaScript to allocate it.
uint32_t sgiw_result_size() { return sizeof(sgiw_result); }

// The header's facts of `size` bytes at `data`.
int32_t sgiw_info(const void* data, uint32_t size, sgiw_result* result) {
  *result = sgiw_result{};
  const ofsgiu_source source = ofsgiu_source_memory(data, size);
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

// The whole image at the file's depth and channels. At most `limit` bytes of
// pixels (0: the library's own bound), judged from the header first.
int32_t sgiw_read(const void* data, uint32_t size, uint32_t limit, sgiw_result* result) {
  *result = sgiw_result{};
  const ofsgiu_source source = ofsgiu_source_memory(data, size);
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
  ofsgiu_image image{};
  if (ofsgiu_read(&source, nullptr, &image, &error) != OFSGIU_OK) {
    Failed(error, result);
    return result->code;
  }
  result->width = image.width;
  result->height = image.height;
  result->channels = image.channels;
  result->bits = image.bits_per_sample;
  result->data = image.pixels;
  result->kind = kPixels;
  result->bytes = static_cast<uint32_t>(size_t{image.width} * image.height * image.channels *
                                        (image.bits_per_sample / 8));
  std::memcpy(result->name, image.name, sizeof image.name);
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
  if (result->kind == kPixels) ofsgiu::FreePixels(static_cast<uint8_t*>(result->data));
  if (result->kind == kBytes) std::free(result->data);
  result->data = nullptr;
  result->kind = kNone;
}

}  // extern "C"
