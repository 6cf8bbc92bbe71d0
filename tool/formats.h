// The file formats sgitool knows, in one table: their names and extensions,
// how an input is recognised by its first bytes, and the reader and writer
// of each.
#ifndef SGITOOL_FORMATS_H
#define SGITOOL_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pipeline.h"

namespace sgitool {

enum class OutputKind { kUnknown, kPng, kPam, kPpm, kPgm, kSgi };
enum class FileKind { kUnknown, kSgi, kPng, kNetpbm };

struct Format {
  const char* name;   // as --to takes it, and the extension written
  OutputKind output;  // what a file of this extension is written as
  FileKind input;     // the reader a file of this format takes
  const char* label;  // for messages: "SGI", "PNG", "PAM"
  // Its magic bytes: whether a file starting with these is of the format.
  bool (*recognise)(const uint8_t* bytes, size_t size);
  std::unique_ptr<ImageReader> (*reader)();  // null for SGI: read as probed (sgi_io.h)
  std::unique_ptr<ImageWriter> (*writer)(const WriteOptions& options);
};

// Every name, in the order help lists them.
extern const Format kFormats[];
extern const size_t kFormatCount;

// By a name in any letter case ("PNG", "rgb"); null if unknown.
const Format* FormatNamed(const std::string& name);
// "png, pam, ppm, pgm, sgi, rgb, rgba, bw or int".
std::string FormatNames();

// The first format read by that kind of reader; null for kUnknown.
const Format* FormatReadAs(FileKind kind);

// By the first bytes of a file: PNG's signature, netpbm's magic numbers (P2,
// P3, P5, P6, P7), SGI's 474; kUnknown for anything else.
FileKind RecogniseBytes(const uint8_t* bytes, size_t size);

// The extension of a file name's last component, after its last dot; "" when
// it has none. The platform's separators end a folder name (`/`, and on
// Windows `\` too), so a dot in a folder's name starts no extension.
std::string FileExtension(const std::string& path);

// By the file name's extension, in any letter case.
OutputKind OutputKindOf(const std::string& path);

// Whether a name ends in an extension of a format sgitool reads (what -r
// takes from a folder).
bool HasInputExtension(const std::string& path);

}  // namespace sgitool

#endif
