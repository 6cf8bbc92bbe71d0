// How much of a stream (a pipe, a terminal, a device) an input can need,
// judged from its first bytes and then from its header as the bytes go by,
// so that its copy stops where its image ends: a stream of no known format
// is copied no further than its first bytes, and an endless one no further
// than its header makes necessary.
#ifndef SGITOOL_STREAM_EXTENT_H
#define SGITOOL_STREAM_EXTENT_H

#include <cstddef>
#include <cstdint>
#include <memory>

struct ofsgiu_extent;

namespace sgitool {

// SGI's magic number, 474, big-endian.
inline bool LooksLikeSgi(const uint8_t* bytes, size_t size) {
  return size >= 2 && bytes[0] == 0x01 && bytes[1] == 0xDA;
}

// What a netpbm header says about the bytes after it.
struct NetpbmExtent {
  uint64_t headerBytes = 0;
  uint64_t samples = 0;  // width x height x depth
  uint64_t maxval = 0;
  bool plain = false;
};

class StreamExtent {
 public:
  // The bytes read before judging: enough for every header the tool reads.
  static constexpr size_t kStart = 64 << 10;

  // The first `size` bytes of the stream, all read so far, on a new
  // StreamExtent. Bytes of no format the tool reads need nothing after
  // them: the reader says what they are not.
  void Judge(const uint8_t* start, size_t size);
  // Whether the bytes judged tell how many are needed; if not, more of the
  // start is to be read (up to kStart) and judged again.
  bool Settled() const { return settled_; }
  // Whether the stream starts as a netpbm file, whose header the caller
  // parses (SetNetpbm) to settle it.
  bool IsNetpbm() const { return kind_ == Kind::kNetpbm; }
  void SetNetpbm(const NetpbmExtent& extent);
  // The stream's bytes from `offset`, given in order from the start.
  void Feed(uint64_t offset, const uint8_t* bytes, size_t size);
  // How many bytes from the start the image can need, as far as the bytes
  // fed so far tell; a copy stops there.
  uint64_t Needed() const { return needed_; }

 private:
  enum class Kind { kUnknown, kSgi, kPng, kNetpbm };
  void FeedSgi(const uint8_t* bytes, size_t size);
  void FeedPngChunks(uint64_t offset, const uint8_t* bytes, size_t size);

  struct SgiExtentFree {
    void operator()(ofsgiu_extent* extent) const;
  };

  Kind kind_ = Kind::kUnknown;
  uint64_t needed_ = 0;
  // SGI: the library's extent, which owns the format.
  std::unique_ptr<ofsgiu_extent, SgiExtentFree> sgi_;
  // PNG: the chunk whose header is being read, and the bound the image
  // header sets.
  uint64_t chunk_ = 8;
  uint8_t chunkHeader_[8] = {};
  uint8_t imageHeader_[13] = {};
  uint64_t pngCap_ = 0;
  bool ended_ = false;  // PNG: IEND seen
  bool settled_ = false;
};

}  // namespace sgitool

#endif
