// What an input's header declares, for harnesses that bound the work one
// input may ask for.
#ifndef SGI_FUZZ_HARNESS_DECLARED_H
#define SGI_FUZZ_HARNESS_DECLARED_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fuzzdeclared {

// The most samples an input's header may declare for it to be decoded. A
// run-length file of a few kilobytes can declare rows of 65535 samples that
// thousands of rows share, and their decoding holds an instrumented campaign
// for minutes on one input. 2048 x 2048 x 1, or 1024 x 1024 x 4, still load.
inline constexpr uint64_t kMaxDeclaredSamples = uint64_t{1} << 22;

// XSIZE x YSIZE x ZSIZE (bytes 6 to 11, big-endian) as the header has them;
// a dimension of 0 counts as 1, so the bound stays above what any reading
// takes.
inline uint64_t DeclaredSamples(const uint8_t* file, size_t size) {
  if (size < 12) return 0;
  const auto be16 = [file](size_t at) {
    return static_cast<uint64_t>(file[at]) << 8 | static_cast<uint64_t>(file[at + 1]);
  };
  return be16(6) * std::max<uint64_t>(be16(8), 1) * std::max<uint64_t>(be16(10), 1);
}

}  // namespace fuzzdeclared

#endif
