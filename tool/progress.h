// Progress bars on stderr, shown only on a terminal: one for a conversion,
// covering all of it, and one for a batch, counting files.
#ifndef SGITOOL_PROGRESS_H
#define SGITOOL_PROGRESS_H

#include <cstdint>
#include <mutex>
#include <string>

namespace sgitool {

// Draws a bar on one line of the terminal, shorter than its width (read at
// each redraw, so that a resized terminal is followed), and erases it at the
// end. Below kMinColumns nothing is drawn. The caller serialises the calls.
class BarLine {
 public:
  static constexpr int kMinColumns = 20;

  // Nothing is drawn when stderr is not a terminal or bars are silenced.
  explicit BarLine(std::string label);
  ~BarLine() { Erase(); }
  BarLine(const BarLine&) = delete;
  BarLine& operator=(const BarLine&) = delete;

  bool enabled() const { return enabled_; }
  // Redraws for `done` of `total`, at most a few times a second unless `force`.
  // `count` adds "done/total" after the percentage.
  void Draw(uint64_t done, uint64_t total, bool count, bool force);
  // Clears the line so that messages after it start clean.
  void Erase();

 private:
  friend class StderrMessage;
  void EraseLocked();

  std::string label_;  // already safe for a terminal
  bool enabled_;
  bool drawn_ = false;
  long long lastDraw_ = 0;
  std::string last_;
};

// The bar of one conversion, named after its output. Its total is the work
// of the whole conversion (decoding, encoding and writing), set once the
// image's size is known; steps are then counted as each stage makes them.
class Progress {
 public:
  // Conversions of fewer rows than this finish too fast to be worth a bar.
  static constexpr uint64_t kMinRows = 256;

  explicit Progress(const std::string& out);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The steps of the whole conversion, for an image of `rows` rows: no bar
  // below kMinRows rows. Called once, before the first Advance.
  void SetTotal(uint64_t total, uint64_t rows);
  // Each step from here on counts `weight`, so that a stage that counts
  // rows can weigh as much as one that counts rows of each channel.
  void Weigh(uint64_t weight) { weight_ = weight; }
  // Counted whether or not a bar is drawn.
  void Advance(uint64_t steps = 1);
  uint64_t done() const { return done_; }
  uint64_t total() const { return total_; }
  // Clears the bar; the destructor does too.
  void Finish() { line_.Erase(); }

  // No bar of any kind from here on (-q, or several conversions drawing at
  // once).
  static void Silence();

 private:
  BarLine line_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t weight_ = 1;
  int lastPercent_ = -1;
  bool shown_ = false;
};

// Held while a message goes to stderr: erases the bar drawn there, if any,
// so that the message starts on a clean line (the bar is drawn again at its
// next step), and keeps bars from drawing until the message is out.
class StderrMessage {
 public:
  StderrMessage();
  ~StderrMessage();
  StderrMessage(const StderrMessage&) = delete;
  StderrMessage& operator=(const StderrMessage&) = delete;
};

// One bar for a batch, counting the files done. While one exists, the
// conversions draw no bars of their own. FileDone may be called from any
// thread.
class FileProgress {
 public:
  explicit FileProgress(uint64_t files);
  ~FileProgress();
  FileProgress(const FileProgress&) = delete;
  FileProgress& operator=(const FileProgress&) = delete;

  void FileDone();
  void Finish();

 private:
  std::mutex mutex_;
  BarLine line_;
  uint64_t files_;
  uint64_t done_ = 0;
};

}  // namespace sgitool

#endif
