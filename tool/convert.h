// The output formats of sgitool convert, taken from OUT's name.
#ifndef SGITOOL_CONVERT_H
#define SGITOOL_CONVERT_H

#include <string>

namespace sgitool {

enum class OutputKind { kUnknown, kPng, kPam, kPpm, kPgm, kSgi };

// The extension of a file name's last component, after its last dot; "" when
// it has none. The platform's separators end a folder name (`/`, and on
// Windows `\` too), so a dot in a folder's name starts no extension.
std::string FileExtension(const std::string& path);

// By the file name's extension, in any letter case.
OutputKind OutputKindOf(const std::string& path);

}  // namespace sgitool

#endif
