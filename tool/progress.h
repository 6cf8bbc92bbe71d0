// A progress bar on stderr for long conversions, shown only on a terminal.
#ifndef SGITOOL_PROGRESS_H
#define SGITOOL_PROGRESS_H

#include <cstdint>
#include <string>

namespace sgitool {

class Progress {
 public:
  // Fewer steps than this finish too fast to be worth a bar.
  static constexpr uint64_t kMinSteps = 256;

  Progress(std::string label, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // No bar from here on, for runs of several conversions at once.
  static void Silence();

  void Advance();
  // Clears the bar; called by the destructor too.
  void Finish();

 private:
  void Draw();

  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool enabled_;
  bool drawn_ = false;
  long long lastDraw_ = 0;
  int lastPercent_ = -1;
  int columns_ = 80;
};

}  // namespace sgitool

#endif
