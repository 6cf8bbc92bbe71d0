// Text made safe for where it goes: JSON strings, and names and fields shown
// on a terminal.
#ifndef SGITOOL_TEXT_H
#define SGITOOL_TEXT_H

#include <string>

namespace sgitool {

// A JSON string literal. Valid UTF-8 passes through; control characters are
// escaped and bytes that are not UTF-8 become U+FFFD, so that every line is
// valid JSON.
std::string JsonString(const std::string& text);

// A double-quoted literal for a terminal: '"' and '\' are escaped with a
// backslash, \n, \t and \r as such, every other control byte (C1 controls
// included) and every byte that is not UTF-8 as \xHH. Valid UTF-8 passes
// through, so that a name prints as the user typed it, and nothing in it
// can split a line or reach the terminal as an escape sequence.
std::string Quoted(const std::string& text);

}  // namespace sgitool

#endif
