// Row work of the SGI codec: the walk over a channel row's run-length
// packets, the encoder that writes them, verbatim 16-bit rows, the shuffles
// between channel planes and interleaved pixels, and the depth conversions.
// The only vector code of the codec is the block of primitives at the top;
// everything below calls them. The 16-bit walk into whole samples and the
// 16-bit encoder take the 8-bit speed layers, each in its 16-bit form.

#include <cstring>
#include <type_traits>

#include "sgi_core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sgi {
namespace {

// ---------------------------------------------------------------------------
// Vector primitives, chosen here once. Each "Blocks" routine handles as many
// whole blocks as the row has and returns how many samples or pixels it did;
// its caller finishes the rest one at a time. Without SSE2 they do nothing.
// With them, whole RGBA verbatim loads take 0.45 to 0.54 times as long as
// with the loops alone, and saves 0.61 to 0.75 times.

#if defined(__SSE2__)

// Bit j, for j = 0 to 63: p[j] equals p[j - 1]. Reads p[-1] to p[63].
[[maybe_unused]] uint64_t EqualNeighbours64(const uint8_t* p) {
  uint64_t bits = 0;
  for (int q = 0; q < 4; ++q) {
    const __m128i same =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q - 1)));
    bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(same))) << (16 * q);
  }
  return bits;
}

// The same for 16-bit samples: each pair of 8-sample compares packed to
// bytes (all ones stays all ones) before the mask is taken.
[[maybe_unused]] uint64_t EqualNeighbours64(const uint16_t* p) {
  const auto same = [p](int k) {
    return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * k)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * k - 1)));
  };
  uint64_t bits = 0;
  for (int q = 0; q < 4; ++q) {
    const __m128i both = _mm_packs_epi16(same(2 * q), same(2 * q + 1));
    bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(both))) << (16 * q);
  }
  return bits;
}

// Eight big-endian 16-bit units at `from` as machine-order samples.
inline __m128i LoadBe16x8(const uint8_t* from) {
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  return _mm_or_si128(_mm_slli_epi16(units, 8), _mm_srli_epi16(units, 8));
}

// Eight samples to big-endian units at `to`.
inline void StoreBe16x8(uint8_t* to, const uint16_t* from) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                   _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
}

// Swaps the bytes of each 16-bit unit, eight units at a time: big-endian
// to machine order and back alike. `in` and `out` may be the same. In
// sgi_bench (BM_SwapBe16) 0.11 times the plain loop's time.
uint32_t SwapBlocks16(const uint8_t* in, uint32_t n, uint8_t* out) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), LoadBe16x8(in + 2 * i));
  }
  return i;
}

// Sixteen pixels of four planes at a time.
uint32_t InterleaveBlocks4(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                           const uint8_t* p3, uint32_t width, uint8_t* row) {
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto load = [x](const uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    };
    const __m128i r = load(p0), g = load(p1), b = load(p2), a = load(p3);
    const __m128i rgLow = _mm_unpacklo_epi8(r, g), rgHigh = _mm_unpackhi_epi8(r, g);
    const __m128i baLow = _mm_unpacklo_epi8(b, a), baHigh = _mm_unpackhi_epi8(b, a);
    auto* out = reinterpret_cast<__m128i*>(row + 4 * x);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(rgLow, baLow));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(rgLow, baLow));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(rgHigh, baHigh));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(rgHigh, baHigh));
  }
  return x;
}

// Channel c of sixteen four-channel pixels at a time: the channel shifted
// to the low byte of each 32-bit pixel, then packed 32 -> 16 -> 8 bits.
uint32_t GatherBlocks4(const uint8_t* row, uint32_t width, uint32_t c, uint8_t* out) {
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(8 * c));
  const __m128i low = _mm_set1_epi32(0xFF);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i v[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i pixels =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x + 16 * k));
      v[k] = _mm_and_si128(_mm_srl_epi32(pixels, shift), low);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3])));
  }
  return x;
}

// The same for 16-bit samples: eight pixels at a time; 0.18 times the plain
// loop's time (BM_InterleaveRow).
uint32_t InterleaveBlocks4(const uint16_t* p0, const uint16_t* p1, const uint16_t* p2,
                           const uint16_t* p3, uint32_t width, uint16_t* row) {
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const auto load = [x](const uint16_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    };
    const __m128i r = load(p0), g = load(p1), b = load(p2), a = load(p3);
    const __m128i rgLow = _mm_unpacklo_epi16(r, g), rgHigh = _mm_unpackhi_epi16(r, g);
    const __m128i baLow = _mm_unpacklo_epi16(b, a), baHigh = _mm_unpackhi_epi16(b, a);
    auto* out = reinterpret_cast<__m128i*>(row + 4 * x);
    _mm_storeu_si128(out, _mm_unpacklo_epi32(rgLow, baLow));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi32(rgLow, baLow));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi32(rgHigh, baHigh));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi32(rgHigh, baHigh));
  }
  return x;
}

// All four channels of sixteen pixels at a time into their planes: four
// rounds of byte unpacks, each halving the distance between a channel's
// neighbouring samples, transpose the 16 x 4 block. In sgi_bench
// (BM_GatherChannels) 0.10 times the plain loop's time, and 0.37 times that
// of four passes of GatherBlocks4, one for each channel.
uint32_t GatherPlanesBlocks4(const uint8_t* row, uint32_t width, uint8_t* p0, uint8_t* p1,
                             uint8_t* p2, uint8_t* p3) {
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* in = reinterpret_cast<const __m128i*>(row + 4 * x);
    __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
    __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
    for (int round = 0; round < 4; ++round) {
      const __m128i t0 = _mm_unpacklo_epi8(v0, v2), t1 = _mm_unpackhi_epi8(v0, v2);
      const __m128i t2 = _mm_unpacklo_epi8(v1, v3), t3 = _mm_unpackhi_epi8(v1, v3);
      v0 = t0, v1 = t1, v2 = t2, v3 = t3;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p0 + x), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p1 + x), v1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p2 + x), v2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p3 + x), v3);
  }
  return x;
}

// The same for 16-bit samples, eight pixels at a time in three rounds: 0.29
// times the plain loop's time, 0.16 times that of a pass for each channel.
// With kSwap each sample is stored big-endian.
template <bool kSwap = false>
uint32_t GatherPlanesBlocks4(const uint16_t* row, uint32_t width, uint16_t* p0, uint16_t* p1,
                             uint16_t* p2, uint16_t* p3) {
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const auto* in = reinterpret_cast<const __m128i*>(row + 4 * x);
    __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
    __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
    for (int round = 0; round < 3; ++round) {
      const __m128i t0 = _mm_unpacklo_epi16(v0, v2), t1 = _mm_unpackhi_epi16(v0, v2);
      const __m128i t2 = _mm_unpacklo_epi16(v1, v3), t3 = _mm_unpackhi_epi16(v1, v3);
      v0 = t0, v1 = t1, v2 = t2, v3 = t3;
    }
    if constexpr (kSwap) {
      const auto swap = [](__m128i v) {
        return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
      };
      v0 = swap(v0), v1 = swap(v1), v2 = swap(v2), v3 = swap(v3);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p0 + x), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p1 + x), v1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p2 + x), v2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p3 + x), v3);
  }
  return x;
}

// 64 bytes at d, or 128 for n > 64: those at from when literal is all ones,
// else from[0] repeated. The kind selects by a mask.
inline void StoreBytes(uint8_t* d, const uint8_t* from, uint32_t literal, uint32_t n) {
  const __m128i keep = _mm_set1_epi32(static_cast<int32_t>(literal));
  const __m128i run = _mm_andnot_si128(
      keep, _mm_set1_epi64x(static_cast<long long>(from[0] * 0x0101010101010101ull)));
  const auto store = [&](uint32_t k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k),
                     _mm_or_si128(_mm_and_si128(keep, bytes), run));
  };
  store(0), store(16), store(32), store(48);
  // Marked unlikely so that the short packets, most of a photograph's, run
  // straight through: without it the compiler may put their path out of line.
  if (n > 64) [[unlikely]] {
    store(64), store(80), store(96), store(112);
  }
}

// StoreBytes for whole 16-bit samples: 32 of them at d, 64 for n > 32 or
// 128 for n > 64, from the big-endian units at `from` or the first of them
// repeated. In sgi_bench the 16-bit walk takes 0.29 to 0.87 times as long
// as with each packet's exact samples (1.10 on flat rows of long runs); the
// step of 32, which holds most of a photograph's packets, 0.90 times as
// long as blocks of 64.
inline void StoreSamples16(uint16_t* d, const uint8_t* from, uint32_t literal, uint32_t n) {
  const __m128i keep = _mm_set1_epi32(static_cast<int32_t>(literal));
  const __m128i run = _mm_andnot_si128(
      keep, _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(from[0] << 8 | from[1]))));
  const auto store = [&](uint32_t k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k),
                     _mm_or_si128(_mm_and_si128(keep, LoadBe16x8(from + 2 * k)), run));
  };
  for (uint32_t k = 0; k < 32; k += 8) store(k);
  if (n > 32) {
    for (uint32_t k = 32; k < 64; k += 8) store(k);
    if (n > 64) [[unlikely]] {
      for (uint32_t k = 64; k < 128; k += 8) store(k);
    }
  }
}

#else

inline void StoreBytes(uint8_t* d, const uint8_t* from, uint32_t literal, uint32_t n) {
  const size_t size = n > 64 ? 128 : 64;
  if (literal) {
    std::memcpy(d, from, size);
  } else {
    std::memset(d, from[0], size);
  }
}

inline void StoreSamples16(uint16_t* d, const uint8_t* from, uint32_t literal, uint32_t n) {
  const uint32_t size = n > 64 ? 128 : 64;
  for (uint32_t k = 0; k < size; ++k) {
    d[k] = static_cast<uint16_t>(from[2 * k & literal] << 8 | from[(2 * k & literal) + 1]);
  }
}

inline void StoreBe16x8(uint8_t* to, const uint16_t* from) {
  for (int k = 0; k < 8; ++k) {
    to[2 * k] = static_cast<uint8_t>(from[k] >> 8);
    to[2 * k + 1] = static_cast<uint8_t>(from[k]);
  }
}

template <typename T>
uint64_t EqualNeighbours64(const T* p) {
  uint64_t bits = 0;
  for (int j = 0; j < 64; ++j) bits |= static_cast<uint64_t>(p[j] == p[j - 1]) << j;
  return bits;
}
uint32_t InterleaveBlocks4(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t,
                           uint8_t*) {
  return 0;
}
uint32_t GatherBlocks4(const uint8_t*, uint32_t, uint32_t, uint8_t*) { return 0; }
uint32_t SwapBlocks16(const uint8_t*, uint32_t, uint8_t*) { return 0; }
template <typename T>
uint32_t InterleaveBlocks4(const T*, const T*, const T*, const T*, uint32_t, T*) {
  return 0;
}
template <bool kSwap = false, typename T>
uint32_t GatherPlanesBlocks4(const T*, uint32_t, T*, T*, T*, T*) {
  return 0;
}

#endif

// ---------------------------------------------------------------------------
// The packet walk, in units of kUnit bytes: a 16-bit unit delivers its high
// byte into a row of bytes, or itself into a row of 16-bit samples. It decodes the packets that lie
// wholly inside data[0, units), from unit p on, for a row whose last unit, never read as a count,
// is `last` (counted from data too; it may lie beyond the units at hand). It stops at the end of
// the row, when the row holds `width` samples, before a packet that reaches past the units at hand,
// or when more than emptyLimit packets of no samples have been met.
//
// Each packet is stored as one block of 64 samples, or 128 for a packet of
// more than 64 (whole 16-bit samples: see StoreSamples16), at the row's
// next sample: the packet's samples first, then whatever follows them in
// the data (a literal) or more of the value (a run). The next packet
// stores over the excess; the last one's falls past the samples decoded,
// at most kRleRowSlack past the width, and reads at most kRlePacketSlack
// past the data at hand. Whole run-length loads take 0.31 to 0.65 times as
// long as with a copy or fill of each packet's exact length.

template <uint32_t kUnit, typename Sample>
inline void StorePacket(Sample* d, const uint8_t* from, uint32_t literal, uint32_t n,
                        uint32_t take) {
  if constexpr (sizeof(Sample) == 2 && Plain(kLayerWideStores)) {
    (void)n;
    if (literal) {
      for (uint32_t k = 0; k < take; ++k)
        d[k] = static_cast<uint16_t>(from[2 * k] << 8 | from[2 * k + 1]);
    } else {
      const auto v = static_cast<uint16_t>(from[0] << 8 | from[1]);
      for (uint32_t k = 0; k < take; ++k) d[k] = v;
    }
  } else if constexpr (sizeof(Sample) == 2) {
    StoreSamples16(d, from, literal, n);
  } else if constexpr (kUnit == 1 && Plain(kLayerWideStores)) {
    if (literal) {
      std::memcpy(d, from, take);
    } else {
      std::memset(d, from[0], take);
    }
  } else if constexpr (kUnit == 1) {
    StoreBytes(d, from, literal, n);
  } else {
    const uint32_t size = n > 64 ? 128 : 64;
    for (uint32_t k = 0; k < size; ++k) d[k] = from[(2 * k) & literal];
  }
}

template <uint32_t kUnit, typename Sample = uint8_t>
uint32_t Walk(const uint8_t* data, uint32_t units, uint32_t last, uint32_t p, Sample* row,
              uint32_t width, RleWalk* walk, uint32_t emptyLimit) {
  uint32_t out = walk->written;
  uint32_t empty = walk->empty;
  const uint32_t stop = last < units ? last : units;  // no count at or past it
  while (p < stop && out < width) {
    const uint32_t count = kUnit == 1 ? data[p] : ReadBe16(data + 2 * p);
    const uint32_t n = count & 0x7Fu;
    // All ones for a literal, else 0: both kinds take one path.
    const uint32_t literal = 0 - (count >> 7 & 1u);
    uint32_t take = n;
    // Away from the ends every packet lies whole in the data and fits the row.
    if (p + 128 > stop || out + 128 > width) {
      // A literal takes what the row's data holds of it, a run all of its n.
      const uint32_t avail = ((last - p) & literal) | (n & ~literal);
      const uint32_t room = width - out;
      if (take > avail) take = avail;
      if (take > room) take = room;
      const uint32_t size = 2 + ((take - 1) & literal);  // units read: count and samples
      if (p + size > units) break;                       // the rest of it is not read yet
    }
    StorePacket<kUnit, Sample>(row + out, data + kUnit * (p + 1), literal, n, take);
    out += take;
    p += 2 + ((n - 1) & literal);
    if (n == 0) [[unlikely]] {
      if (++empty > emptyLimit) break;
    }
  }
  walk->written = out;
  walk->empty = empty;
  return p;
}

// ---------------------------------------------------------------------------
// The encoder's view of a row: bit j of word k is set when sample 64 k + j
// equals the one before it (bit 0 of word 0, and bits past the row, are
// clear). With them the encoder finds the next change and the next run of
// three by a bit scan: whole run-length saves take 0.37 to 0.75 times as
// long as with the scans sample by sample (SampleScan), the 16-bit encoder
// in sgi_bench 0.19 to 0.56 times.

template <typename T>
uint64_t EqualNeighboursWord(const T* s, int32_t n, int32_t k) {
  const int32_t base = 64 * k;
  // The vector compare reads s[base - 1] to s[base + 63]; word 0 compares
  // samples 1 to 64 and moves the result up one.
  if (base > 0 && base + 64 <= n) return EqualNeighbours64(s + base);
  if (base == 0 && n > 64) return EqualNeighbours64(s + 1) << 1;
  uint64_t bits = 0;
  const int32_t end = base + 64 < n ? base + 64 : n;
  for (int32_t j = base > 1 ? base : 1; j < end; ++j) {
    if (s[j] == s[j - 1]) bits |= uint64_t{1} << (j - base);
  }
  return bits;
}

// The words of a whole row, computed once for rows the saver can write and
// word by word for longer ones.
template <typename T>
class NeighbourBits {
 public:
  static constexpr int32_t kMaxSamples = 65536;
  NeighbourBits(const T* s, int32_t n) : s_(s), n_(n), cached_(n <= kMaxSamples) {
    if (!cached_) return;
    for (int32_t k = 0; 64 * k < n; ++k) words_[k] = EqualNeighboursWord(s, n, k);
  }
  uint64_t Word(int32_t k) const {
    if (64 * k >= n_) return 0;
    return cached_ ? words_[k] : EqualNeighboursWord(s_, n_, k);
  }

  // Where a walk over the changes stands: the word, its changes not yet
  // returned, and the position just after the change returned last. Kept
  // by the caller, apart from the words.
  struct Cursor {
    int32_t word = 0;
    uint64_t pending = 0;
    int32_t resume = -1;
  };

  // The first j >= i where the sample changes (s[j] != s[j - 1]), or n. A
  // call for the change after the one found last, as the encoder makes from
  // run to run, takes it from the word at hand by clearing the bit found
  // last: whole run-length saves take 0.92 to 0.99 times as long as with the
  // word looked up again on each call, run-rich rows alone 0.55 times.
  int32_t NextChange(int32_t i, Cursor& at) const {
    if (Plain(kLayerCursor) || i != at.resume) {
      at.word = i / 64;
      at.pending = ~Word(at.word) & (~uint64_t{0} << (i % 64));
    }
    while (at.pending == 0) {
      if (64 * ++at.word >= n_) {
        at.resume = -1;
        return n_;
      }
      at.pending = ~Word(at.word);
    }
    const int32_t j = 64 * at.word + __builtin_ctzll(at.pending);
    at.pending &= at.pending - 1;
    if (j >= n_) {
      at.resume = -1;
      return n_;
    }
    at.resume = j + 1;
    return j;
  }

  // The first a >= i that starts three equal samples, or n.
  int32_t NextTriple(int32_t i) const {
    int32_t k = i / 64;
    uint64_t equal = Word(k);
    for (; 64 * k < n_; ++k) {
      const uint64_t next = Word(k + 1);
      uint64_t triples = ((equal >> 1) | (next << 63)) & ((equal >> 2) | (next << 62));
      if (k == i / 64) triples &= ~uint64_t{0} << (i % 64);
      if (triples) return 64 * k + __builtin_ctzll(triples);
      equal = next;
    }
    return n_;
  }

 private:
  const T* s_;
  int32_t n_;
  bool cached_;
  uint64_t words_[kMaxSamples / 64];
};

// The plain version of NeighbourBits: the same answers, sample by sample.
template <typename T>
class SampleScan {
 public:
  struct Cursor {};
  SampleScan(const T* s, int32_t n) : s_(s), n_(n) {}
  int32_t NextChange(int32_t i, Cursor&) const {
    while (i < n_ && s_[i] == s_[i - 1]) ++i;
    return i < n_ ? i : n_;
  }
  int32_t NextTriple(int32_t i) const {
    for (; i + 2 < n_; ++i) {
      if (s_[i] == s_[i + 1] && s_[i + 1] == s_[i + 2]) return i;
    }
    return n_;
  }

 private:
  const T* s_;
  int32_t n_;
};

template <typename T>
using RowScan = std::conditional_t<!Plain(kLayerNeighbours), NeighbourBits<T>, SampleScan<T>>;

// One unit of a packet: a byte, or a 16-bit big-endian word.
template <typename T>
inline uint8_t* PutUnit(uint8_t* o, uint32_t v) {
  if constexpr (sizeof(T) == 1) {
    *o = static_cast<uint8_t>(v);
    return o + 1;
  } else {
    o[0] = static_cast<uint8_t>(v >> 8);
    o[1] = static_cast<uint8_t>(v);
    return o + 2;
  }
}

// The longest encoding of n samples, in units.
constexpr uint64_t WorstUnits(uint64_t n) {
  if (n < 4) return n == 0 ? 0 : n + 1;
  return n + 1 + (n - 1 + 126) / 127;
}

// The rules, stretch by stretch. A run of three or more samples (a triple
// starting at position 2 to n - 3, or the row's first run) is written as
// run packets of up to 127; a remainder of one becomes a literal, and a
// remainder of two a pair. Everything between such runs is one literal
// stretch: a pair there, or a pair that a run's end leaves behind, joins
// it. A pair becomes the run packet (2, v) only where no literal is pending
// and it ends the row or a run of three follows it. A row whose second and
// third samples are equal and unlike the first starts with (1, s[0]).
// Literal stretches are contiguous in the row and are copied from it.
// Returns the bytes written.
template <typename T>
int32_t Encode(const T* s, uint8_t* output, int32_t sampleCount) {
  if (sampleCount <= 0) return 0;
  const int32_t n = sampleCount;
  uint8_t* o = output;
  auto run = [&o](int32_t count, T value) {
    o = PutUnit<T>(o, static_cast<uint32_t>(count));
    o = PutUnit<T>(o, value);
  };
  // Away from the ends of the row and of the output, an 8-bit literal is
  // copied in whole 16-byte moves: one for a packet of up to 16, else eight.
  // What lands past the packet is overwritten by the next one or lies past
  // the returned length, inside RleWorstCase. Whole run-length saves take
  // 0.76 to 0.88 times as long as with a copy of each literal's exact length.
  // A 16-bit literal likewise, by 8 samples a move, one move or sixteen: the
  // 16-bit encoder takes 0.56 to 0.74 times as long in sgi_bench (the same
  // on rows of runs, which have few literals).
  const uint8_t* const limit = output + sizeof(T) * WorstUnits(static_cast<uint32_t>(n));
  auto literal = [&o, s, n, limit](int32_t from, int32_t to) {
    while (from < to) {
      const int32_t k = to - from < 127 ? to - from : 127;
      o = PutUnit<T>(o, static_cast<uint32_t>(0x80 + k));
      if constexpr (sizeof(T) == 1) {
        if (!Plain(kLayerLiteralCopy) && from + 128 <= n && limit - o >= 128) {
          std::memcpy(o, s + from, 16);
          if (k > 16) {
            for (int32_t at = 16; at < 128; at += 16) std::memcpy(o + at, s + from + at, 16);
          }
        } else {
          std::memcpy(o, s + from, static_cast<size_t>(k));
        }
        o += k;
      } else if (!Plain(kLayerLiteralCopy) && from + 128 <= n && limit - o >= 256) {
        StoreBe16x8(o, s + from);
        if (k > 8) {
          for (int32_t at = 8; at < 128; at += 8) StoreBe16x8(o + 2 * at, s + from + at);
        }
        o += 2 * k;
      } else {
        for (int32_t i = 0; i < k; ++i) o = PutUnit<T>(o, s[from + i]);
      }
      from += k;
    }
  };
  if (n == 1) {
    run(1, s[0]);
    return static_cast<int32_t>(o - output);
  }
  const RowScan<T> bits(s, n);
  typename RowScan<T>::Cursor at;
  int32_t runStart = 0;  // in run mode: where the current run begins
  int32_t litStart = 0;  // in literal mode: the pending stretch [litStart, next)
  int32_t next = 0;      // in literal mode: where the search for a run resumes
  bool literalMode = false;
  if (s[1] != s[0]) {
    if (n >= 3 && s[2] == s[1]) {
      run(1, s[0]);
      runStart = 1;
    } else {
      literalMode = true;
      next = 2;
    }
  }
  for (;;) {
    if (literalMode) {
      const int32_t a = bits.NextTriple(next);
      literal(litStart, a);
      if (a == n) break;
      runStart = a;
      literalMode = false;
    }
    const int32_t end = bits.NextChange(runStart + 1, at);
    const T v = s[runStart];
    int32_t length = end - runStart;
    for (; length > 127; length -= 127) run(127, v);
    if (length == 1) {  // a single sample left after full runs
      litStart = end - 1;
      next = end;
      literalMode = true;
      continue;
    }
    if (end == n) {
      run(length, v);
      break;
    }
    if (end >= 2 && end + 3 <= n && s[end + 1] == s[end] && s[end + 2] == s[end]) {
      run(length, v);  // a run of three follows directly
      runStart = end;
      continue;
    }
    if (length >= 3) {
      run(length, v);
      litStart = end;
    } else {
      litStart = end - 2;  // the pair joins the literal stretch
    }
    next = end + 1;
    literalMode = true;
  }
  return static_cast<int32_t>(o - output);
}

// A row of at most kMaxDimension samples, and its end packet when asked.
template <typename T>
uint32_t EncodeWithEnd(const T* s, uint32_t n, uint8_t* output, bool endPacket) {
  if (n > kMaxDimension) return 0;
  uint8_t* o = output + Encode<T>(s, output, static_cast<int32_t>(n));
  if (endPacket) o = PutUnit<T>(o, 0);
  return static_cast<uint32_t>(o - output);
}

template <typename T>
void Gather(const T* __restrict row, uint32_t width, uint32_t channels, uint32_t c,
            T* __restrict out) {
  uint32_t x = 0;
  if constexpr (sizeof(T) == 1) {
    if (channels == 4 && !Plain(kLayerShuffles)) x = GatherBlocks4(row, width, c, out);
  }
  for (; x < width; ++x) out[x] = row[x * channels + c];
}

// One pass over the row, every channel stored as its pixel is read; with
// kSwap (16 bits only) each sample stored big-endian, as a verbatim file
// holds it.
template <typename T, bool kSwap = false>
void GatherAll(const T* __restrict row, uint32_t width, uint32_t channels, T* __restrict planes,
               uint32_t stride) {
  static_assert(!kSwap || sizeof(T) == 2);
  const auto put = [](T* plane, uint32_t x, T v) {
    if constexpr (kSwap) {
      auto* bytes = reinterpret_cast<uint8_t*>(plane + x);
      bytes[0] = static_cast<uint8_t>(v >> 8);
      bytes[1] = static_cast<uint8_t>(v);
    } else {
      plane[x] = v;
    }
  };
  T* const p0 = planes;
  T* const p1 = planes + (channels > 1 ? stride : 0);
  T* const p2 = planes + uint64_t{channels > 2 ? 2u : 0u} * stride;
  T* const p3 = planes + uint64_t{channels > 3 ? 3u : 0u} * stride;
  switch (channels) {
    case 1:
      if constexpr (kSwap) {
        SamplesToBe16(row, width, reinterpret_cast<uint8_t*>(p0));
      } else {
        std::memcpy(p0, row, sizeof(T) * width);
      }
      return;
    case 2:
      for (uint32_t x = 0; x < width; ++x) {
        put(p0, x, row[2 * x]);
        put(p1, x, row[2 * x + 1]);
      }
      return;
    case 3:
      for (uint32_t x = 0; x < width; ++x) {
        put(p0, x, row[3 * x]);
        put(p1, x, row[3 * x + 1]);
        put(p2, x, row[3 * x + 2]);
      }
      return;
    case 4: {
      uint32_t x = 0;
      if constexpr (kSwap) {
        if (!Plain(kLayerShuffles)) x = GatherPlanesBlocks4<true>(row, width, p0, p1, p2, p3);
      } else {
        if (!Plain(kLayerShuffles)) x = GatherPlanesBlocks4(row, width, p0, p1, p2, p3);
      }
      for (; x < width; ++x) {
        put(p0, x, row[4 * x]);
        put(p1, x, row[4 * x + 1]);
        put(p2, x, row[4 * x + 2]);
        put(p3, x, row[4 * x + 3]);
      }
      return;
    }
    default:
      for (uint32_t x = 0; x < width; ++x) {
        const T* pixel = row + uint64_t{x} * channels;
        for (uint32_t c = 0; c < channels; ++c) put(planes + uint64_t{c} * stride, x, pixel[c]);
      }
      return;
  }
}

template <typename T>
void Interleave(const T* planes, uint32_t stride, uint32_t width, uint32_t used, uint32_t delivered,
                T* __restrict row) {
  constexpr T kOpaque = static_cast<T>(~T{0});
  // Planes past the ones used are never read; their pointers stay in bounds.
  const auto plane = [&](uint32_t c) {
    return planes + static_cast<uint64_t>(c < used ? c : 0) * stride;
  };
  const T* __restrict p0 = planes;
  const T* __restrict p1 = plane(1);
  const T* __restrict p2 = plane(2);
  const T* __restrict p3 = plane(3);
  if (used == delivered) {
    switch (used) {
      case 1:
        std::memcpy(row, p0, sizeof(T) * width);
        return;
      case 3:
        for (uint32_t x = 0; x < width; ++x) {
          row[3 * x] = p0[x];
          row[3 * x + 1] = p1[x];
          row[3 * x + 2] = p2[x];
        }
        return;
      case 4: {
        uint32_t x = 0;
        if (!Plain(kLayerShuffles)) x = InterleaveBlocks4(p0, p1, p2, p3, width, row);
        for (; x < width; ++x) {
          row[4 * x] = p0[x];
          row[4 * x + 1] = p1[x];
          row[4 * x + 2] = p2[x];
          row[4 * x + 3] = p3[x];
        }
        return;
      }
      default:  // gray + alpha: the conversions below copy it
        break;
    }
  }
  const bool colour = used >= 3;
  const auto gray = [&](uint32_t x) {
    return colour ? static_cast<T>((299u * p0[x] + 587u * p1[x] + 114u * p2[x] + 500u) / 1000u)
                  : p0[x];
  };
  const T* const alpha = used == 2 ? p1 : (used == 4 ? p3 : nullptr);
  switch (delivered) {
    case 1:
      for (uint32_t x = 0; x < width; ++x) row[x] = gray(x);
      return;
    case 2:
      for (uint32_t x = 0; x < width; ++x) {
        row[2 * x] = gray(x);
        row[2 * x + 1] = alpha ? alpha[x] : kOpaque;
      }
      return;
    case 3:
      for (uint32_t x = 0; x < width; ++x) {
        row[3 * x] = p0[x];
        row[3 * x + 1] = colour ? p1[x] : p0[x];
        row[3 * x + 2] = colour ? p2[x] : p0[x];
      }
      return;
    default:
      for (uint32_t x = 0; x < width; ++x) {
        row[4 * x] = p0[x];
        row[4 * x + 1] = colour ? p1[x] : p0[x];
        row[4 * x + 2] = colour ? p2[x] : p0[x];
        row[4 * x + 3] = alpha ? alpha[x] : kOpaque;
      }
      return;
  }
}

}  // namespace

uint32_t WalkRlePackets(const uint8_t* data, uint32_t units, uint32_t last, uint32_t bpc,
                        uint8_t* row, uint32_t width, RleWalk* walk, uint32_t emptyLimit) {
  return bpc == 2 ? Walk<2>(data, units, last, 0, row, width, walk, emptyLimit)
                  : Walk<1>(data, units, last, 0, row, width, walk, emptyLimit);
}

uint32_t WalkRlePackets16(const uint8_t* data, uint32_t units, uint32_t last, uint16_t* row,
                          uint32_t width, RleWalk* walk, uint32_t emptyLimit) {
  return Walk<2, uint16_t>(data, units, last, 0, row, width, walk, emptyLimit);
}

uint32_t DecodeRleRow(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width) {
  RleWalk walk{};
  if (length >= 2) Walk<1>(data, length, length - 1, 0, row, width, &walk, UINT32_MAX);
  return walk.written;
}

uint32_t DecodeRleRow16(const uint8_t* data, uint32_t length, uint8_t* row, uint32_t width) {
  RleWalk walk{};
  const uint32_t units = length / 2;
  if (units >= 2) Walk<2>(data, units, units - 1, 0, row, width, &walk, UINT32_MAX);
  return walk.written;
}

uint32_t DecodeRleSamples16(const uint8_t* data, uint32_t length, uint16_t* row, uint32_t width) {
  RleWalk walk{};
  const uint32_t units = length / 2;
  if (units >= 2) Walk<2, uint16_t>(data, units, units - 1, 0, row, width, &walk, UINT32_MAX);
  return walk.written;
}

uint32_t RleWorstCase(uint32_t n) { return static_cast<uint32_t>(WorstUnits(n)); }

uint64_t RleRowCapacity(uint32_t n, uint32_t bpc, bool endPacket) {
  return uint64_t{bpc} * (WorstUnits(n) + (endPacket ? 1 : 0));
}

int32_t EncodeRleRow(const uint8_t* s, uint8_t* output, int32_t sampleCount) {
  return Encode<uint8_t>(s, output, sampleCount);
}

uint32_t EncodeRleRow8(const uint8_t* samples, uint32_t n, uint8_t* output, bool endPacket) {
  return EncodeWithEnd<uint8_t>(samples, n, output, endPacket);
}

uint32_t EncodeRleRow16(const uint16_t* samples, uint32_t n, uint8_t* output, bool endPacket) {
  return EncodeWithEnd<uint16_t>(samples, n, output, endPacket);
}

void Be16ToSamples(const uint8_t* in, uint32_t n, uint16_t* out) {
  uint32_t i = Plain(kLayerShuffles) ? 0 : SwapBlocks16(in, n, reinterpret_cast<uint8_t*>(out));
  for (; i < n; ++i) out[i] = static_cast<uint16_t>(in[2 * i] << 8 | in[2 * i + 1]);
}

void SamplesToBe16(const uint16_t* in, uint32_t n, uint8_t* out) {
  uint32_t i =
      Plain(kLayerShuffles) ? 0 : SwapBlocks16(reinterpret_cast<const uint8_t*>(in), n, out);
  for (; i < n; ++i) {
    const uint16_t v = in[i];  // read whole before either byte is stored over it
    out[2 * i] = static_cast<uint8_t>(v >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(v);
  }
}

void Be16HighBytes(const uint8_t* in, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = in[2 * i];
}

void GatherChannel(const uint8_t* row, uint32_t width, uint32_t channels, uint32_t c,
                   uint8_t* out) {
  Gather<uint8_t>(row, width, channels, c, out);
}

void GatherChannel16(const uint16_t* row, uint32_t width, uint32_t channels, uint32_t c,
                     uint16_t* out) {
  Gather<uint16_t>(row, width, channels, c, out);
}

void GatherChannels(const uint8_t* row, uint32_t width, uint32_t channels, uint8_t* planes,
                    uint32_t stride) {
  GatherAll<uint8_t>(row, width, channels, planes, stride);
}

void GatherChannels16(const uint16_t* row, uint32_t width, uint32_t channels, uint16_t* planes,
                      uint32_t stride) {
  GatherAll<uint16_t>(row, width, channels, planes, stride);
}

void GatherChannelsBe16(const uint16_t* row, uint32_t width, uint32_t channels, uint8_t* planes,
                        uint32_t stride) {
  GatherAll<uint16_t, true>(row, width, channels, reinterpret_cast<uint16_t*>(planes), stride);
}

void InterleaveRow(const uint8_t* planes, uint32_t stride, uint32_t width, uint32_t used,
                   uint32_t delivered, uint8_t* row) {
  Interleave<uint8_t>(planes, stride, width, used, delivered, row);
}

void InterleaveRow16(const uint16_t* planes, uint32_t stride, uint32_t width, uint32_t used,
                     uint32_t delivered, uint16_t* row) {
  Interleave<uint16_t>(planes, stride, width, used, delivered, row);
}

void SamplesTo8(const uint16_t* in, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = To8(in[i]);
}

void SamplesHighBytes(const uint16_t* in, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = HighByte(in[i]);
}

void SamplesTo16(const uint8_t* in, uint32_t n, uint16_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = To16(in[i]);
}

}  // namespace sgi
