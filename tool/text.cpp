#include "text.h"

#include <algorithm>
#include <cstdio>

namespace sgitool {

namespace {

// The length of the valid UTF-8 sequence of two or more bytes at s[i], or 0
// when the bytes there are not one (no overlong forms, no surrogates, nothing
// above U+10FFFF).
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
  if (length == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0))) return 0;
  if (length == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90))) return 0;
  return length;
}

void AppendHex(std::string* out, const char* format, unsigned value) {
  char buffer[8];
  snprintf(buffer, sizeof buffer, format, value);
  *out += buffer;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      static const char kShort[] = "btn.fr";  // \b \t \n \f \r; '.' unused
      if (c >= 8 && c <= 13 && c != 11) {
        out += '\\';
        out += kShort[c - 8];
      } else {
        AppendHex(&out, "\\u%04x", c);
      }
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t length = Utf8Length(s, i, n); length != 0) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
  return out;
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
      AppendHex(&out, "\\x%02x", c);
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FileLabel(const std::string& name) {
  return name == "-" ? "standard input" : Quoted(name);
}

std::string OutputLabel(const std::string& name) {
  return name == "-" ? "standard output" : Quoted(name);
}

std::string SafeName(const std::string& name) {
  const std::string quoted = Quoted(name);
  return quoted.compare(1, quoted.size() - 2, name) == 0 ? name : quoted;
}

std::string Nearest(const std::string& typed, const std::vector<std::string>& names) {
  std::string best;
  size_t bestDistance = 0;
  for (const std::string& name : names) {
    // Optimal string alignment distance over three rows.
    const size_t n = typed.size(), m = name.size();
    std::vector<size_t> before(m + 1), previous(m + 1), current(m + 1);
    for (size_t j = 0; j <= m; ++j) previous[j] = j;
    for (size_t i = 1; i <= n; ++i) {
      current[0] = i;
      for (size_t j = 1; j <= m; ++j) {
        const size_t cost = typed[i - 1] == name[j - 1] ? 0 : 1;
        size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        if (i > 1 && j > 1 && typed[i - 1] == name[j - 2] && typed[i - 2] == name[j - 1]) {
          d = std::min(d, before[j - 2] + 1);
        }
        current[j] = d;
      }
      before.swap(previous);
      previous.swap(current);
    }
    const size_t distance = previous[m];
    const size_t allowed = std::max(typed.size(), name.size()) <= 4 ? 1 : 2;
    if (distance <= allowed && (best.empty() || distance < bestDistance)) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace sgitool
