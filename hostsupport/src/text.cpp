/*
 * Checks, cuts and quotes UTF-8 held in byte strings. Quoted walks the text once and asks
 * Utf8Length whether a whole sequence starts at a byte of 0x80 or more. Utf8CutLength looks only
 * at continuation bits and does not validate.
 */
#include "hostsupport/text.h"

#include <cstdio>

namespace hostsupport {

size_t Utf8Length(const unsigned char* s, size_t i, size_t n) {
  const unsigned char c = s[i];
  const size_t length = c >= 0xF0 && c < 0xF5   ? 4
                        : c >= 0xE0 && c < 0xF0 ? 3
                        : c >= 0xC2 && c < 0xE0 ? 2
                                                : 0;
  if (length == 0 || i + length > n) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  // E0 followed by less than A0 would be an overlong form, and ED followed by A0 or more a
  // surrogate: ED A0 80 would be U+D800.
  if (length == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0))) return 0;
  if (length == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90))) return 0;
  return length;
}

size_t Utf8CutLength(const std::string& text, size_t limit) {
  if (limit >= text.size()) return text.size();
  // text[keep] is the first byte dropped, so a continuation byte there means a split: for 61 C3 A9
  // and limit 2 it steps back to 1.
  size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return keep;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t length = 0;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && (length = Utf8Length(s, i, n)) != 0 &&
               !(c == 0xC2 && s[i + 1] < 0xA0)) {  // C1 controls are escaped
      out.append(text, i, length);
      i += length;
      continue;
    } else {
      // One byte is escaped per pass: C2 85 comes out as \xc2\x85, the second byte failing
      // Utf8Length by itself.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace hostsupport
