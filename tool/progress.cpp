#include "progress.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform.h"

namespace sgitool {

namespace {
std::atomic<bool> silenced{false};
// Redrawing costs a write to the terminal; a few per second are enough.
constexpr long long kRedrawMilliseconds = 100;
}  // namespace

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(total >= kMinSteps && !silenced.load() && StderrIsTerminal()) {
  if (enabled_) {
    columns_ = StderrColumns();
    Draw();
  }
}

Progress::~Progress() { Finish(); }

void Progress::Silence() { silenced = true; }

void Progress::Advance() {
  if (!enabled_) return;
  ++done_;
  const int percent = static_cast<int>(done_ * 100 / total_);
  if (percent == lastPercent_) return;
  if (NowMilliseconds() - lastDraw_ < kRedrawMilliseconds && done_ < total_) return;
  Draw();
}

void Progress::Draw() {
  const int percent = static_cast<int>(done_ * 100 / total_);
  // Label, bar and percentage in one line shorter than the terminal.
  std::string label = label_;
  const int barWidth = 30;
  const int room = columns_ - barWidth - 10;
  if (room < 4) {
    label.clear();
  } else if (static_cast<int>(label.size()) > room) {
    label = "..." + label.substr(label.size() - static_cast<size_t>(room - 3));
  }
  const int filled = static_cast<int>(done_ * barWidth / total_);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(barWidth - filled), '.');
  fprintf(stderr, "\r%s [%s] %3d%%", label.c_str(), bar.c_str(), percent);
  fflush(stderr);
  drawn_ = true;
  lastPercent_ = percent;
  lastDraw_ = NowMilliseconds();
}

void Progress::Finish() {
  if (!drawn_) return;
  // Erase the line so that messages after it start clean.
  fputs("\r\033[K", stderr);
  fflush(stderr);
  drawn_ = false;
  enabled_ = false;
}

}  // namespace sgitool
