// Messages: the name of the file quoted as sgitool quotes it, the reason,
// and the system's words for an errno value.
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace ofsgiu {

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

// Copies at most `room` - 1 bytes of `text` and a zero, cut where no UTF-8
// sequence is split.
void CopyCut(const std::string& input, char* out, size_t room) {
  // One line, whatever a system's words hold.
  std::string text = input;
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  size_t n = text.size() < room - 1 ? text.size() : room - 1;
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

std::string SystemReason(int error) {
  // The C library's words, kept per thread where it keeps any.
  const char* words = std::strerror(error);
  return words != nullptr ? words : "error " + std::to_string(error);
}

std::string WithReason(const char* what, int error) {
  return error > 0 ? std::string(what) + ": " + SystemReason(error) : std::string(what);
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
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
    ++i;
  }
  out += '"';
  return out;
}

int Report(ofsgiu_error* error, const std::string& label, const Failure& failure) {
  if (error == nullptr) return failure.code;
  *error = ofsgiu_error{};
  error->code = failure.code;
  if (failure.code == OFSGIU_OK) return OFSGIU_OK;
  error->system_error = failure.systemError;
  if (label.empty()) {
    CopyCut(failure.reason, error->message, sizeof error->message);
    return failure.code;
  }
  // A name too long for the line is shortened, so that the reason fits.
  std::string name = label;
  const size_t room = sizeof error->message - 1;
  const size_t reason = failure.reason.size() < room / 2 ? failure.reason.size() : room / 2;
  if (name.size() + 2 + reason > room) {
    size_t keep = room - 2 - reason - 4;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep) + "...\"";
  }
  CopyCut(name + ": " + failure.reason, error->message, sizeof error->message);
  error->reason_offset = static_cast<uint32_t>(name.size() + 2);
  return failure.code;
}

}  // namespace ofsgiu
