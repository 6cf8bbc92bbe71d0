// Text made safe for where it goes: JSON strings, and names and fields shown
// on a terminal.
#ifndef SGITOOL_TEXT_H
#define SGITOOL_TEXT_H

#include <string>
#include <vector>

#include "hostsupport/text.h"

namespace sgitool {

// A JSON string literal. Valid UTF-8 passes through; control characters are
// escaped and bytes that are not UTF-8 become U+FFFD, so that every line is
// valid JSON.
std::string JsonString(const std::string& text);

// A double-quoted literal for a terminal, as libofsgiu's messages quote
// names: nothing in it can split a line or reach the terminal as an escape
// sequence.
using hostsupport::Quoted;

// How messages name a file: standard input for "-", else the name quoted.
std::string FileLabel(const std::string& name);
// How messages name an output: standard output for "-", else the name quoted.
std::string OutputLabel(const std::string& name);
// The name as it is when nothing in it needs escaping, else quoted: for
// output that names files without quotes when it can.
std::string SafeName(const std::string& name);

// The one of `names` nearest to `typed` by edit distance (insertions,
// deletions, substitutions and swaps of neighbours), if it is near enough to
// be a slip: at most 1 edit for short words, 2 for longer ones. "" if none.
std::string Nearest(const std::string& typed, const std::vector<std::string>& names);

}  // namespace sgitool

#endif
