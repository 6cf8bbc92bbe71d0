#include "png_reduce.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

namespace sgitool {

namespace {

// For each 8-bit value, whether it is exact at 1, 2 and 4 bits (bits 0, 1, 2).
constexpr std::array<uint8_t, 256> kExactAt = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    t[v] = static_cast<uint8_t>((v % 255 == 0 ? 1 : 0) | (v % 85 == 0 ? 2 : 0) |
                                (v % 17 == 0 ? 4 : 0));
  }
  return t;
}();

uint32_t BitsFor(size_t colours) {
  return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
}

// `count` values of 0 to 2^bits - 1, one a byte, packed first-left into
// `out`, which may be `in` itself.
void Pack(const uint8_t* in, size_t count, uint32_t bits, uint8_t* out) {
  const uint32_t perByte = 8 / bits;
  size_t o = 0;
  for (size_t i = 0; i < count; i += perByte, ++o) {
    unsigned byte = 0;
    for (uint32_t k = 0; k < perByte; ++k) {
      const unsigned v = i + k < count ? in[i + k] : 0;
      byte |= v << (8 - bits * (k + 1));
    }
    out[o] = static_cast<uint8_t>(byte);
  }
}

}  // namespace

int PngColours::Find(uint32_t key, size_t most) {
  // Fibonacci hashing spreads neighbouring colours over the table.
  size_t slot = (key * 2654435769u) >> 22;
  for (;; slot = (slot + 1) & (kSlots - 1)) {
    if (slotIndex_[slot] == 0) break;
    if (slotKey_[slot] == key) return slotIndex_[slot] - 1;
  }
  if (keys_.size() >= most) return -1;
  slotKey_[slot] = key;
  keys_.push_back(key);
  slotIndex_[slot] = static_cast<uint16_t>(keys_.size());
  return static_cast<int>(keys_.size() - 1);
}

PngReducer::PngReducer(const ImageShape& shape)
    : shape_(shape),
      sampleBytes_(shape.bits / 8),
      palette_(shape.bits == 8),
      // A gray image's palette wins only below 8 bits.
      most_(shape.channels == 1 ? 16 : PngColours::kMost) {}

namespace {

// One row of 8-bit pixels of kChannels: whether any is not gray, the AND of
// the alphas, which gray values are exact at low depths, and each pixel's
// palette index while `palette` (false once there are more colours than
// `most`). Each pixel is read as one word; runs of a colour look it up once.
template <uint32_t kChannels>
inline uint32_t Key8(const uint8_t* p) {
  if constexpr (kChannels == 4) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  } else if constexpr (kChannels == 3) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | 0xFF000000u;
  } else if constexpr (kChannels == 2) {
    return p[0] * 0x010101u | uint32_t{p[1]} << 24;
  } else {
    return p[0] * 0x010101u | 0xFF000000u;
  }
}

// `above`: the row before, with its indices `aboveIndices` while a palette
// is possible, or null: a pixel like the one above it is known already.
template <uint32_t kChannels>
void ScanRow8(const uint8_t* row, const uint8_t* above, const uint8_t* aboveIndices, uint32_t width,
              PngColours* colours, size_t most, uint8_t* indices, bool* gray, unsigned* alphas,
              unsigned* exact, bool* palette) {
  unsigned differ = 0, alphaAnd = 0xFF, exactAnd = 7;
  bool pal = *palette;
  uint32_t lastKey = 0;
  int lastIndex = -1;
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = row + size_t{x} * kChannels;
    const uint32_t key = Key8<kChannels>(p);
    if (key == lastKey && lastIndex >= 0) {
      if (pal) indices[x] = static_cast<uint8_t>(lastIndex);
      continue;
    }
    if (above != nullptr && key == Key8<kChannels>(above + size_t{x} * kChannels) &&
        (!pal || aboveIndices != nullptr)) {
      lastKey = key;
      lastIndex = pal ? aboveIndices[x] : 0;
      if (pal) indices[x] = static_cast<uint8_t>(lastIndex);
      continue;
    }
    lastKey = key;
    differ |= (key ^ (key >> 8)) & 0xFFFF;
    alphaAnd &= key >> 24;
    exactAnd &= kExactAt[key & 0xFF];
    if (pal) {
      lastIndex = colours->Find(key, most);
      if (lastIndex < 0) {
        pal = false;
      } else {
        indices[x] = static_cast<uint8_t>(lastIndex);
      }
    } else {
      lastIndex = 0;  // a run's facts are its first pixel's
    }
  }
  if (differ != 0) *gray = false;
  *alphas &= alphaAnd;
  *exact &= exactAnd;
  *palette = pal;
}

}  // namespace

template <typename T>
void PngReducer::Scan(const T* row, bool* gray, bool* opaque, bool* palette) {
  const uint32_t ch = shape_.channels;
  if constexpr (sizeof(T) == 1) {
    unsigned alphas = 0xFF, exact = 7;
    using Scanner = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint32_t, PngColours*,
                             size_t, uint8_t*, bool*, unsigned*, unsigned*, bool*);
    static constexpr Scanner kScanners[] = {ScanRow8<1>, ScanRow8<2>, ScanRow8<3>, ScanRow8<4>};
    // The row above's indices: the last held, while they are indices.
    const bool haveAbove = rows_ > 0 && above_.size() == shape_.RowBytes();
    const uint8_t* aboveIndices =
        haveAbove && *palette ? held_.data() + held_.size() - shape_.width : nullptr;
    kScanners[ch - 1](row, haveAbove ? above_.data() : nullptr, aboveIndices, shape_.width,
                      &colours_, most_, indices_.data(), gray, &alphas, &exact, palette);
    above_.assign(row, row + shape_.RowBytes());
    if (alphas != 0xFF) *opaque = false;
    for (int k = 0; k < 3; ++k) grayAt_[k] = grayAt_[k] && (exact >> k & 1) != 0;
  } else {
    const bool alpha = ch == 2 || ch == 4;
    constexpr T kMax = std::numeric_limits<T>::max();
    unsigned differ = 0;
    T alphas = kMax;
    for (uint32_t x = 0; x < shape_.width; ++x) {
      const T* p = row + size_t{x} * ch;
      const T r = p[0];
      const T g = ch >= 3 ? p[1] : r;
      const T b = ch >= 3 ? p[2] : r;
      differ |= unsigned(r ^ g) | unsigned(g ^ b);
      alphas &= alpha ? p[ch - 1] : kMax;
    }
    if (differ != 0) *gray = false;
    if (alphas != kMax) *opaque = false;
    *palette = false;
  }
}

template <typename T>
void PngReducer::ToForm(const T* in, T* out) const {
  const uint32_t ch = shape_.channels;
  const bool gray = FormGray(), alpha = FormAlpha();
  for (uint32_t x = 0; x < shape_.width; ++x) {
    const T* p = in + size_t{x} * ch;
    *out++ = p[0];
    if (!gray) {
      *out++ = p[1];
      *out++ = p[2];
    }
    if (alpha) *out++ = p[ch - 1];
  }
}

namespace {

// Held samples from one form to another; `keys` for rows of palette indices.
template <typename T>
void Rewrite(const uint8_t* from, uint8_t* to, uint64_t pixels, const uint32_t* keys, bool oldGray,
             bool oldAlpha, bool gray, bool alpha) {
  constexpr T kMax = std::numeric_limits<T>::max();
  const T* in = reinterpret_cast<const T*>(from);
  T* out = reinterpret_cast<T*>(to);
  for (uint64_t i = 0; i < pixels; ++i) {
    T r, g, b, a;
    if (keys != nullptr) {
      const uint32_t key = keys[from[i]];
      r = static_cast<T>(key & 0xFF);
      g = static_cast<T>(key >> 8 & 0xFF);
      b = static_cast<T>(key >> 16 & 0xFF);
      a = static_cast<T>(key >> 24);
    } else {
      r = *in++;
      g = oldGray ? r : *in++;
      b = oldGray ? r : *in++;
      a = oldAlpha ? *in++ : kMax;
    }
    *out++ = r;
    if (!gray) {
      *out++ = g;
      *out++ = b;
    }
    if (alpha) *out++ = a;
  }
}

}  // namespace

void PngReducer::Reform(bool wasIndices, bool oldGray, bool oldAlpha) {
  const uint64_t pixels = rows_ * shape_.width;
  const size_t stride = static_cast<size_t>(uint64_t{shape_.width} * FormChannels() * sampleBytes_);
  std::vector<uint8_t> next(static_cast<size_t>(rows_ * stride));
  const uint32_t* keys = wasIndices ? colours_.Keys().data() : nullptr;
  if (sampleBytes_ == 1) {
    Rewrite<uint8_t>(held_.data(), next.data(), pixels, keys, oldGray, oldAlpha, FormGray(),
                     FormAlpha());
  } else {
    Rewrite<uint16_t>(held_.data(), next.data(), pixels, keys, oldGray, oldAlpha, FormGray(),
                      FormAlpha());
  }
  held_ = std::move(next);
  heldStride_ = stride;
}

bool PngReducer::Put(const uint8_t* row, std::string* error) {
  try {
    const bool wasIndices = palette_, oldGray = FormGray(), oldAlpha = FormAlpha();
    bool gray = gray_, opaque = opaque_, palette = palette_;
    if (palette) indices_.resize(shape_.width);
    if (sampleBytes_ == 1) {
      Scan(row, &gray, &opaque, &palette);
    } else {
      Scan(reinterpret_cast<const uint16_t*>(row), &gray, &opaque, &palette);
    }
    gray_ = gray;
    opaque_ = opaque;
    palette_ = palette;
    if (wasIndices ? !palette_ : oldGray != FormGray() || oldAlpha != FormAlpha()) {
      Reform(wasIndices, oldGray, oldAlpha);
    }
    if (palette_) {
      heldStride_ = shape_.width;
      held_.insert(held_.end(), indices_.begin(), indices_.end());
    } else {
      heldStride_ = static_cast<size_t>(uint64_t{shape_.width} * FormChannels() * sampleBytes_);
      held_.resize(held_.size() + heldStride_);
      uint8_t* to = held_.data() + held_.size() - heldStride_;
      if (sampleBytes_ == 1) {
        ToForm(row, to);
      } else {
        ToForm(reinterpret_cast<const uint16_t*>(row), reinterpret_cast<uint16_t*>(to));
      }
    }
    ++rows_;
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool PngReducer::Settled() const {
  const bool lowGray =
      shape_.bits == 8 && FormGray() && !FormAlpha() && (grayAt_[0] || grayAt_[1] || grayAt_[2]);
  return !palette_ && FormChannels() == shape_.channels && !lowGray;
}

void PngReducer::Release() {
  held_ = std::vector<uint8_t>();
  rows_ = 0;
}

PngChoice PngReducer::Choose() const {
  PngChoice choice;
  const bool gray = FormGray(), alpha = FormAlpha();
  uint32_t bits = shape_.bits;
  if (bits == 8 && gray && !alpha) bits = grayAt_[0] ? 1 : grayAt_[1] ? 2 : grayAt_[2] ? 4 : 8;
  choice.channels = FormChannels();
  choice.options.bits = bits;
  choice.options.colorType = gray ? (alpha ? 4 : 0) : (alpha ? 6 : 2);
  if (!palette_) return choice;
  const std::vector<uint32_t>& keys = colours_.Keys();
  const uint32_t indexBits = BitsFor(keys.size());
  // Ties go to gray or RGB, which need no palette.
  if (indexBits >= choice.channels * bits) return choice;
  choice.channels = 1;
  choice.options.bits = indexBits;
  choice.options.colorType = 3;
  // The translucent entries first, so that tRNS stops at the last of them.
  std::vector<uint8_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint8_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&keys](uint8_t a, uint8_t b) { return (keys[a] >> 24) < (keys[b] >> 24); });
  choice.remap.assign(256, 0);
  for (size_t n = 0; n < order.size(); ++n) {
    const uint32_t key = keys[order[n]];
    choice.remap[order[n]] = static_cast<uint8_t>(n);
    choice.options.palette.push_back(static_cast<uint8_t>(key));
    choice.options.palette.push_back(static_cast<uint8_t>(key >> 8));
    choice.options.palette.push_back(static_cast<uint8_t>(key >> 16));
    if (key >> 24 != 0xFF) choice.options.transparency.push_back(static_cast<uint8_t>(key >> 24));
  }
  return choice;
}

size_t PngReducer::OutRowBytes(const PngChoice& choice) const {
  return static_cast<size_t>((uint64_t{shape_.width} * choice.channels * choice.options.bits + 7) /
                             8);
}

const uint8_t* PngReducer::OutRow(const PngChoice& choice, uint64_t y, uint8_t* scratch) const {
  const uint8_t* row = held_.data() + y * heldStride_;
  const uint32_t bits = choice.options.bits;
  const uint32_t width = shape_.width;
  if (choice.options.colorType == 3) {
    for (uint32_t x = 0; x < width; ++x) scratch[x] = choice.remap[row[x]];
    if (bits < 8) Pack(scratch, width, bits, scratch);
    return scratch;
  }
  if (palette_) {
    // Held as indices, written as samples.
    Rewrite<uint8_t>(row, scratch, width, colours_.Keys().data(), false, false, FormGray(),
                     FormAlpha());
    row = scratch;
  }
  if (bits < 8) {
    // Gray, exact at `bits`: 0 to 255 onto 0 to 2^bits - 1.
    const unsigned step = 255 / ((1u << bits) - 1);
    for (uint32_t x = 0; x < width; ++x) scratch[x] = static_cast<uint8_t>(row[x] / step);
    Pack(scratch, width, bits, scratch);
    return scratch;
  }
  return row;
}

}  // namespace sgitool
