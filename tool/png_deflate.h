// A PNG file written from rows: the rows filtered and deflated in stripes
// compressed at once on a pool's threads, joined into the one zlib stream
// that the IDAT chunks hold. Each stripe's compressor is primed with the
// 32 KiB of filtered data before it and ends on a byte boundary (a sync
// flush), so the joined stream is what one compressor would have made, to
// within a few bytes a stripe.
#ifndef SGITOOL_PNG_DEFLATE_H
#define SGITOOL_PNG_DEFLATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sgitool {

class ThreadPool;

// Takes the file's bytes in order; false with a reason stops the writing.
using PngByteSink = std::function<bool(const uint8_t* data, size_t size, std::string* error)>;

struct PngDeflateOptions {
  // Bits a sample: 8, or 16 with the rows put as uint16_t in machine order
  // (the file holds them big-endian); with a colour type of gray or palette
  // also 1, 2 or 4, the rows put packed as the file holds them.
  uint32_t bits = 8;
  // PNG's colour type (0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA); -1
  // the one of the channels. A palette image has 1 channel, its indices.
  int colorType = -1;
  // PLTE: RGB triples, and tRNS: an alpha for each of the first entries
  // (empty none); palette images only.
  std::vector<uint8_t> palette;
  std::vector<uint8_t> transparency;
  // The filter of every row: 0 to 4, or -1 chosen row by row (FilterPngRow).
  int filter = -1;
  // The rows deflated as one stream by libdeflate once the last is put, on
  // the calling thread: smaller than zlib's at the same level, for an image
  // that is held whole anyway.
  bool whole = false;
  // zlib's 0 to 9; -1 the default: zlib's (6), for a palette image 7 with
  // a larger hash table and the largest stripes.
  int level = -1;
  // Filtered bytes a stripe compresses; 0 chooses from the image's size
  // and the pool's threads.
  size_t stripeBytes = 0;
  // Stripes compressed or waiting to be written, at most; 0 chooses from
  // the pool's threads.
  size_t stripesInFlight = 0;
  // For tests: a stripe whose number this returns true for fails as a
  // compressor out of memory would.
  std::function<bool(size_t stripe)> failStripe;
};

// Filters one row of `rowBytes` into out[0] (the filter type) and
// out[1..rowBytes], choosing the filter as libpng does: the least sum of
// the bytes taken as signed, ties to the simpler filter. `above` is the
// row before, unfiltered, or null for the first row. `scratch` holds
// 2 * (rowBytes + 1) bytes.
void FilterPngRow(const uint8_t* row, const uint8_t* above, size_t rowBytes, size_t pixelBytes,
                  uint8_t* out, uint8_t* scratch);
// The same with one filter type, 0 to 4, for every row; -1 as FilterPngRow.
void FilterPngRowAs(int type, const uint8_t* row, const uint8_t* above, size_t rowBytes,
                    size_t pixelBytes, uint8_t* out, uint8_t* scratch);

class PngEncoder {
 public:
  // `pool` runs the stripes; null runs them on the calling thread.
  PngEncoder(ThreadPool* pool, PngByteSink sink);
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // Writes the signature, the header and any palette: 1 to 4 channels (gray,
  // gray+alpha, RGB, RGBA) or a palette's indices, at options.bits a sample.
  bool Start(uint32_t width, uint32_t height, uint32_t channels, const PngDeflateOptions& options,
             std::string* error);
  // The next row, top first: width * channels samples.
  bool Put(const uint8_t* row, std::string* error);
  // After the last row: the rest of the image data and the end chunk.
  bool Finish(std::string* error);

 private:
  struct Stripe;
  struct Params {
    size_t rowBytes = 0;
    size_t pixelBytes = 0;
    bool swap = false;  // 16-bit samples, stored big-endian
    int level = -1;
    int memLevel = 8;
    int filter = -1;
    bool whole = false;
    std::function<bool(size_t)> failStripe;
    std::atomic<bool> cancelled{false};
  };

  void Cut();
  void WriteOldest();
  void Drain();
  bool Emit(const uint8_t* data, size_t size);
  bool PutWhole(const uint8_t* row);
  bool FinishWhole();
  bool Failed(std::string* error);

  ThreadPool* pool_;
  std::unique_ptr<ThreadPool> ownPool_;
  PngByteSink sink_;
  Params params_;
  uint64_t height_ = 0;
  uint64_t stride_ = 0;  // a filtered row: filter type and samples
  uint64_t total_ = 0;   // filtered bytes of the image
  uint64_t stripeBytes_ = 0;
  size_t inFlightMax_ = 0;
  uint64_t received_ = 0;      // rows put
  uint64_t nextStart_ = 0;     // where the next stripe starts in the filtered bytes
  size_t stripes_ = 0;         // stripes cut
  std::vector<uint8_t> rows_;  // unfiltered rows from rowsFirst_ to received_
  uint64_t rowsFirst_ = 0;
  std::deque<std::shared_ptr<Stripe>> inFlight_;
  // options.whole: the filtered rows so far, and the row before, unfiltered.
  std::vector<uint8_t> filtered_, above_, row_, scratch_;
  uint32_t adler_ = 1;
  std::string error_;
  bool started_ = false;
};

}  // namespace sgitool

#endif
