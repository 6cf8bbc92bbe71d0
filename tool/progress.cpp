#include "progress.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform.h"
#include "text.h"

namespace sgitool {

namespace {

std::atomic<bool> silenced{false};
// The bar drawn on stderr now, if any, and the lock that every write of a
// bar or of a message takes.
std::mutex lineMutex;
BarLine* drawnLine = nullptr;
std::atomic<int> batches{0};  // FileProgress bars alive

// Redrawing costs a write to the terminal; a few per second are enough.
constexpr long long kRedrawMilliseconds = 100;
constexpr int kMaxBarWidth = 30;
constexpr int kMinBarWidth = 10;

// Code points of UTF-8 text: what a terminal shows one column each for
// the names the tool prints (wide characters aside).
size_t Columns(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The last `columns` code points of `text`, after "...".
std::string Tail(const std::string& text, size_t columns) {
  if (Columns(text) <= columns) return text;
  if (columns <= 3) return "";
  size_t keep = columns - 3;
  size_t i = text.size();
  while (i > 0 && keep > 0) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) --keep;
  }
  std::string tail = "...";
  tail.append(text, i, std::string::npos);
  return tail;
}

}  // namespace

BarLine::BarLine(std::string label)
    : label_(std::move(label)), enabled_(!silenced.load() && StderrIsTerminal()) {}

void BarLine::Draw(uint64_t done, uint64_t total, bool count, bool force) {
  if (!enabled_ || total == 0) return;
  const std::lock_guard<std::mutex> lock(lineMutex);
  const long long now = NowMilliseconds();
  if (!force && drawn_ && now - lastDraw_ < kRedrawMilliseconds) return;
  lastDraw_ = now;
  if (done > total) done = total;
  const int percent = static_cast<int>(done * 100 / total);
  char text[64];
  if (count) {
    snprintf(text, sizeof text, " %d%% %llu/%llu", percent, static_cast<unsigned long long>(done),
             static_cast<unsigned long long>(total));
  } else {
    snprintf(text, sizeof text, " %3d%%", percent);
  }
  const std::string tail = text;
  // One column is left free: a line that fills the terminal moves the
  // cursor to the next line on some terminals.
  const int columns = StderrColumns() - 1;
  std::string line;
  if (columns + 1 >= kMinColumns) {
    const int fixed = 2 + static_cast<int>(tail.size());  // "[" "]" and the tail
    int bar = columns - fixed;
    std::string label;
    // The label takes what the bar leaves above its minimum width.
    const int room = bar - kMinBarWidth - 1;
    if (room >= 8) {
      label = Tail(label_, static_cast<size_t>(room));
      bar = std::min(kMaxBarWidth, columns - fixed - static_cast<int>(Columns(label)) - 1);
      label += " ";
    }
    bar = std::min(bar, kMaxBarWidth);
    if (bar >= 1) {
      const int filled = static_cast<int>(done * static_cast<uint64_t>(bar) / total);
      line.push_back('\r');
      line.append(label);
      line.push_back('[');
      line.append(static_cast<size_t>(filled), '#');
      line.append(static_cast<size_t>(bar - filled), '.');
      line.push_back(']');
      line.append(tail);
    }
  }
  if (line.empty()) {
    EraseLocked();
    return;
  }
  if (drawn_ && line == last_) return;
  last_ = line;
  // Erasing to the end of the line removes what a longer previous line left.
  line.append("\033[K");
  fputs(line.c_str(), stderr);
  fflush(stderr);
  drawn_ = true;
  drawnLine = this;
}

void BarLine::Erase() {
  const std::lock_guard<std::mutex> lock(lineMutex);
  EraseLocked();
}

void BarLine::EraseLocked() {
  if (!drawn_) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  drawn_ = false;
  last_.clear();
  if (drawnLine == this) drawnLine = nullptr;
}

StderrMessage::StderrMessage() {
  lineMutex.lock();
  if (drawnLine != nullptr) drawnLine->EraseLocked();
}

StderrMessage::~StderrMessage() {
  fflush(stderr);
  lineMutex.unlock();
}

Progress::Progress(const std::string& out)
    : line_(out == "-" ? "writing to standard output" : "writing " + Quoted(out)) {}

void Progress::Silence() { silenced = true; }

void Progress::SetTotal(uint64_t total, uint64_t rows) {
  total_ = total;
  shown_ = line_.enabled() && total > 0 && rows >= kMinRows && batches.load() == 0;
  if (shown_) line_.Draw(0, total_, false, true);
}

void Progress::Advance(uint64_t steps) {
  if (!shown_) return;
  done_ += steps * weight_;
  const int percent = static_cast<int>((done_ < total_ ? done_ : total_) * 100 / total_);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  line_.Draw(done_, total_, false, done_ >= total_);
}

FileProgress::FileProgress(uint64_t files) : line_("converting"), files_(files) {
  ++batches;
  line_.Draw(0, files_, true, true);
}

FileProgress::~FileProgress() {
  Finish();
  --batches;
}

void FileProgress::FileDone() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  line_.Draw(done_, files_, true, done_ >= files_);
}

void FileProgress::Finish() {
  const std::lock_guard<std::mutex> lock(mutex_);
  line_.Erase();
}

}  // namespace sgitool
