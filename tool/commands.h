// The commands of sgitool and what they share: exit statuses and messages.
#ifndef SGITOOL_COMMANDS_H
#define SGITOOL_COMMANDS_H

#include <string>
#include <vector>

#include "filter_host.h"

namespace sgitool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "sgitool: FILE: reason" on stderr.
void Fail(const std::string& file, const std::string& reason);

// Describes each file on stdout, as text or as one JSON object a line.
int Info(const FilterModule& module, const std::vector<std::string>& files, bool json);

// Converts IN to OUT, the output format taken from OUT's name; SGI output
// verbatim or run-length.
int Convert(const FilterModule& module, const std::string& in, const std::string& out,
            bool verbatim);

}  // namespace sgitool

#endif
