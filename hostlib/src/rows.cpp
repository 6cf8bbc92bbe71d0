// The decoder of rows in any order (ofsgiu_decoder_*): the source kept open,
// the header and tables read once, and each call's rows decoded by the
// reader's RowDecoder with buffers of the call's own.
#include <memory>

#include "codec_io.h"

struct ofsgiu_decoder {
  ofsgiu::Input input;
  sgi::HeaderFacts facts{};
  ofsgiu::ReadShape shape;
  std::unique_ptr<ofsgiu::RowDecoder> rows;
};

using namespace ofsgiu;

extern "C" {

OFSGIU_API ofsgiu_decoder* ofsgiu_decoder_open(const ofsgiu_source* source,
                                               const ofsgiu_options* options, ofsgiu_error* error) {
  ofsgiu_decoder* made = nullptr;
  Guarded(error, SourceLabel(source), [&](Failure* failure) {
    if (source == nullptr) return Fail(failure, OFSGIU_ERR_ARGUMENT, "no source (a null pointer)");
    auto decoder = std::make_unique<ofsgiu_decoder>();
    const ofsgiu_options chosen = options != nullptr ? *options : ofsgiu_options{};
    if (!decoder->input.Open(*source, failure) ||
        !ReadHeaderOf(decoder->input, &decoder->facts, failure) ||
        !PlanRead(decoder->facts, chosen, &decoder->shape, failure)) {
      return false;
    }
    decoder->rows = MakeRowDecoder(decoder->input, decoder->facts, decoder->shape);
    if (!decoder->rows->Prepare(true, failure)) return false;
    made = decoder.release();
    return true;
  });
  return made;
}

OFSGIU_API int ofsgiu_decoder_shape(const ofsgiu_decoder* decoder, ofsgiu_image* shape,
                                    ofsgiu_info* info) {
  if (decoder == nullptr) return OFSGIU_ERR_ARGUMENT;
  if (shape != nullptr) *shape = ShapeOf(decoder->facts, decoder->shape);
  if (info != nullptr) FillInfo(decoder->facts, decoder->input.size(), info);
  return OFSGIU_OK;
}

OFSGIU_API int ofsgiu_decoder_rows(const ofsgiu_decoder* decoder, uint32_t y, uint32_t count,
                                   void* pixels, size_t stride, ofsgiu_error* error) {
  return Guarded(
      error, decoder != nullptr ? decoder->input.label() : "memory", [&](Failure* failure) {
        if (decoder == nullptr) {
          return Fail(failure, OFSGIU_ERR_ARGUMENT, "no decoder (a null pointer)");
        }
        const ReadShape& shape = decoder->shape;
        if (pixels == nullptr) {
          return Fail(failure, OFSGIU_ERR_ARGUMENT, "no pixels (a null pointer)");
        }
        if (count == 0 || y >= shape.height || count > shape.height - y) {
          return Fail(failure, OFSGIU_ERR_ARGUMENT,
                      "rows " + std::to_string(y) + " to " + std::to_string(uint64_t{y} + count) +
                          " of " + std::to_string(shape.height) + " are not in the image");
        }
        const uint64_t rowBytes = uint64_t{shape.width} * shape.delivered * (shape.bits / 8);
        // 16-bit samples are written as uint16_t: every row aligned.
        const size_t unit = shape.bits / 8;
        if (stride < rowBytes || stride % unit != 0 ||
            reinterpret_cast<uintptr_t>(pixels) % unit != 0) {
          return Fail(failure, OFSGIU_ERR_ARGUMENT,
                      "stride " + std::to_string(stride) + " does not hold a row of " +
                          std::to_string(rowBytes) + " bytes, aligned");
        }
        const std::unique_ptr<RowWork> work = decoder->rows->NewWork();
        auto* out = static_cast<uint8_t*>(pixels);
        for (uint32_t i = 0; i < count; ++i, out += stride) {
          if (!decoder->rows->Row(work.get(), y + i, out, failure)) return false;
        }
        return true;
      });
}

OFSGIU_API void ofsgiu_decoder_close(ofsgiu_decoder* decoder) { delete decoder; }

}  // extern "C"
