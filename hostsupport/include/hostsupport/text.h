// Text for messages, shared by libofsgiu and sgitool, so that both name a
// file the same way.
#ifndef HOSTSUPPORT_TEXT_H
#define HOSTSUPPORT_TEXT_H

#include <cstddef>
#include <string>

namespace hostsupport {

// The length of the valid UTF-8 sequence of two or more bytes at s[i], or 0
// when the bytes there are not one (no overlong forms, no surrogates, nothing
// above U+10FFFF). i < n.
size_t Utf8Length(const unsigned char* s, size_t i, size_t n);

// The largest length up to `limit` at which `text` may be cut without
// splitting a UTF-8 sequence (0 when even the first would be split).
size_t Utf8CutLength(const std::string& text, size_t limit);

// A double-quoted literal for a message or a terminal: '"' and '\' are
// escaped with a backslash, \n, \t and \r as such, every other control byte
// (C1 controls included) and every byte that is not UTF-8 as \xHH. Valid
// UTF-8 passes through, so that a name prints as the user typed it, and
// nothing in it can split a line or reach the terminal as an escape sequence.
std::string Quoted(const std::string& text);

}  // namespace hostsupport

#endif
