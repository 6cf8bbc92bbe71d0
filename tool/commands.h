// The commands of sgitool and what they share: exit statuses and messages.
#ifndef SGITOOL_COMMANDS_H
#define SGITOOL_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sgi_io.h"

namespace sgitool {

class ThreadPool;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// What info and convert both say of an SGI header that the probe accepts
// with ZSIZE 0: there are no samples to show or convert.
constexpr char kNoChannels[] = "SGI file of 0 channels (ZSIZE 0), which holds no image";

// "sgitool: TEXT" on stderr, between the lines of any progress bar: every
// message of the tool goes through it or the three below.
void Say(const std::string& text);
// "sgitool: FILE: reason" on stderr, for a file read ("-" is standard input).
void Fail(const std::string& file, const std::string& reason);
// "sgitool: FILE: note" on stderr, for what a user may want to know.
void Note(const std::string& file, const std::string& note);
// The same for a file written ("-" is standard output).
void FailOutput(const std::string& file, const std::string& reason);

// Describes each file on stdout, as text or as one JSON object a line.
int Info(const std::vector<std::string>& files, bool json);

struct ConvertOptions {
  bool verbatim = true;    // SGI output storage; verbatim is what every reader takes
  bool noClobber = false;  // refuse an existing OUT
  std::string format;      // the output format where OUT is "-" (standard output)
  int pngLevel = -1;       // zlib's level for PNG output, 0 to 9; -1 libpng's default
  uint32_t depth = 0;      // bits a sample written, 8 or 16; 0 IN's own
  bool nameGiven = false;  // --name: the SGI image name written
  std::string name;
  bool quiet = false;  // no notes (16-bit samples written as 8)
  // The threads PNG output's stripes may use; null: the caller's alone.
  ThreadPool* pool = nullptr;
  // What messages call IN and OUT where Convert is given other names for
  // them (those of an open file or folder); "": the names given.
  std::string inName;
  std::string outName;
  // With noClobber, in a batch: an OUT that exists, or that another process
  // makes before this one is published, is skipped: kSkipped, and no message.
  bool skipExisting = false;
};

// What Convert returns for an output skipped by skipExisting.
constexpr int kSkipped = -1;

// Converts IN to OUT ("-" for standard input and output), the output format
// taken from OUT's name or, for standard output, from options.format.
int Convert(const std::string& in, const std::string& out, const ConvertOptions& options);

// The convert command: one IN to OUT, or many INs to a format.
struct ConvertRequest {
  std::vector<std::string> inputs;
  std::string out;             // one IN: OUT
  bool batch = false;          // many INs, named after them
  std::string outputDir;       // where a batch's outputs go; "" beside each IN
  unsigned jobs = 0;           // conversions at once; 0: the processors the process may use
  bool quiet = false;          // no progress bar, no summary line
  bool recursive = false;      // folders stand for the image files under them
  bool keepExtension = false;  // a batch's outputs named NAME.EXT.FORMAT
  bool followLinks = false;    // -r follows symbolic links (skipped otherwise)
  ConvertOptions options;
};
int ConvertCommand(const ConvertRequest& request);

// The output of IN in a batch: IN's name with its last extension replaced by
// `format`, in `outputDir` or else beside IN.
std::string BatchOutputName(const std::string& in, const std::string& format,
                            const std::string& outputDir, bool keepExtension = false);

}  // namespace sgitool

#endif
