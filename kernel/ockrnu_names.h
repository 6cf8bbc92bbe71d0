// Names the kernel makes for what it serves to filters (served
// descriptors): a prefix that starts with a control character, so that no
// name a user types is taken for one, and an id in lowercase hex.
#ifndef OCKRNU_NAMES_H
#define OCKRNU_NAMES_H

#include <cstddef>
#include <cstdint>

#include "kernel.h"

namespace ockrnu {

// Writes `prefix` and the id; `name` has room for the prefix, 16 digits and
// the terminating zero.
inline void WriteServedName(const char* prefix, uint64_t id, FltPathChar* name) {
  size_t at = 0;
  for (; prefix[at] != '\0'; ++at) name[at] = static_cast<FltPathChar>(prefix[at]);
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[id % 16];
    id /= 16;
  } while (id != 0);
  while (count > 0) name[at++] = static_cast<FltPathChar>(digits[--count]);
  name[at] = 0;
}

// The id in a name made by WriteServedName with `prefix`; false for any
// other name.
inline bool ParseServedName(const char* prefix, const FltPathChar* name, uint64_t* id) {
  size_t at = 0;
  for (; prefix[at] != '\0'; ++at) {
    if (name[at] != static_cast<FltPathChar>(prefix[at])) return false;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (const FltPathChar* c = name + at; *c != 0; ++c, ++digits) {
    int digit;
    if (*c >= '0' && *c <= '9') {
      digit = static_cast<int>(*c - '0');
    } else if (*c >= 'a' && *c <= 'f') {
      digit = static_cast<int>(*c - 'a') + 10;
    } else {
      return false;
    }
    if (digits == 16) return false;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  if (digits == 0) return false;
  *id = value;
  return true;
}

}  // namespace ockrnu

#endif
