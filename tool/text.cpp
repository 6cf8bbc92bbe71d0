/*
 * Prepares text for output and finds the likely meaning of a mistyped name. Labels and names rely
 * on Quoted, JSON strings are escaped here byte by byte, and Nearest compares by edit distance.
 */
#include "text.h"

#include <algorithm>
#include <cstdio>

namespace sgitool {

namespace {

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
    } else if (const size_t length = hostsupport::Utf8Length(s, i, n); length != 0) {
      out.append(text, i, length);
      i += length;
    } else {
      // Only one byte is skipped, so a valid sequence right after a bad byte is still copied
      // whole.
      out += "\\ufffd";
      ++i;
    }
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
  // Compares the name with what lies between the quotes: if quoting changed nothing inside, the
  // bare name is returned.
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
        // Two swapped neighbours cost one edit, so "ifno" is 1 away from "info", not 2.
        if (i > 1 && j > 1 && typed[i - 1] == name[j - 2] && typed[i - 2] == name[j - 1]) {
          d = std::min(d, before[j - 2] + 1);
        }
        current[j] = d;
      }
      // After both swaps `previous` holds the row just filled and `before` the one above it;
      // `current` holds old values to overwrite.
      before.swap(previous);
      previous.swap(current);
    }
    const size_t distance = previous[m];
    const size_t allowed = std::max(typed.size(), name.size()) <= 4 ? 1 : 2;
    // Names of up to 4 characters allow one edit, longer ones two. A tie keeps the earlier name,
    // and no match leaves the result empty.
    if (distance <= allowed && (best.empty() || distance < bestDistance)) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace sgitool
