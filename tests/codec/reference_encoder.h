// The run-length encoder's rules applied one sample at a time, exactly as
// they read: the oracle that the encoder is compared with.
#ifndef SGI_TEST_REFERENCE_ENCODER_H
#define SGI_TEST_REFERENCE_ENCODER_H

#include <cstdint>
#include <vector>

namespace sgitest {

// Walks the samples with r as the length of the run ending at p and lit as the literals not yet
// written. While lit holds anything, r is at most 2, because a run of three or more flushes lit
// first. For 5 5 5 7 the run reaches 3, then branch 6 writes 03 05 and the end writes 81 07.
inline std::vector<uint8_t> ReferenceEncode(const std::vector<uint8_t>& s) {
  const size_t n = s.size();
  std::vector<uint8_t> out;
  if (n == 0) return out;
  if (n == 1) return {1, s[0]};
  std::vector<uint8_t> lit;  // the pending literals
  auto run = [&](size_t count, uint8_t v) {
    out.push_back(static_cast<uint8_t>(count));
    out.push_back(v);
  };
  auto flush = [&] {
    // A literal packet's count shares its byte with 0x80, so it holds at most 127 samples; 130
    // literals become packets of 127 and 3.
    for (size_t at = 0; at < lit.size(); at += 127) {
      const size_t k = std::min<size_t>(127, lit.size() - at);
      out.push_back(static_cast<uint8_t>(0x80 + k));
      out.insert(out.end(), lit.begin() + at, lit.begin() + at + k);
    }
    lit.clear();
  };
  size_t r = 1;
  for (size_t i = 1; i < n; ++i) {
    const uint8_t x = s[i], p = s[i - 1];
    if (x == p && r < 127) {  // 1
      ++r;
    } else if (x == p) {  // 2
      run(127, p);
      // x is the 128th equal sample. Alone it becomes a literal; if another equal one follows, it
      // starts a new run instead.
      if (i == n - 1 || s[i + 1] != x) lit.push_back(x);
      r = 1;
    } else if (i == 1 && n >= 3 && s[2] == x) {  // 3
      run(1, s[0]);
      r = 1;
    } else if (i == 1) {  // 4
      lit = {s[0], x};
      r = 1;
    } else if (i + 3 <= n && s[i + 1] == x && s[i + 2] == x) {  // 5
      if (!lit.empty()) {
        // The first of the pair is already in lit, so only the second is missing.
        if (r == 2) lit.push_back(p);
        flush();
      } else {
        run(r, p);
      }
      r = 1;
    } else {  // 6
      if (r >= 3) {
        run(r, p);
      } else if (r == 2) {
        // With nothing pending, neither sample of the pair is stored yet, so both are added.
        if (lit.empty()) lit.push_back(s[i - 2]);
        lit.push_back(p);
      }
      lit.push_back(x);
      r = 1;
    }
  }
  if (!lit.empty()) {
    if (r == 2) lit.push_back(s[n - 1]);
    flush();
  } else {
    run(r, s[n - 1]);
  }
  return out;
}

}  // namespace sgitest

#endif
