#include "progress.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// The code point of the UTF-8 sequence at text[i] and its length; a byte
// that starts no sequence counts as one code point of its own.
char32_t DecodeAt(const std::string& text, size_t i, size_t* length) {
  const auto c = static_cast<unsigned char>(text[i]);
  const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > text.size()) {
    *length = 1;
    return c;
  }
  char32_t code = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      *length = 1;
      return c;
    }
    code = (code << 6) | (next & 0x3F);
  }
  *length = n;
  return code;
}

// The columns a terminal gives a code point: 0 for combining marks and
// zero-width characters, 2 for East Asian wide and full-width ones (CJK,
// Hangul, kana, full-width forms, most emoji), else 1.
int CodePointColumns(char32_t c) {
  static const char32_t kZero[][2] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
      {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
      {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF}};
  static const char32_t kWide[][2] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
      {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26AA, 0x26AB},
      {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x2705, 0x2705},   {0x270A, 0x270B},
      {0x2753, 0x2755},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F18E, 0x1F18E}, {0x1F200, 0x1F2FF},
      {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
      {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  for (const auto& range : kZero) {
    if (c >= range[0] && c <= range[1]) return 0;
  }
  for (const auto& range : kWide) {
    if (c >= range[0] && c <= range[1]) return 2;
  }
  return 1;
}

// The columns a terminal gives UTF-8 text (the names the tool prints are
// quoted, so no control character is left in them).
size_t Columns(const std::string& text) {
  size_t columns = 0;
  for (size_t i = 0, length = 0; i < text.size(); i += length) {
    columns += static_cast<size_t>(CodePointColumns(DecodeAt(text, i, &length)));
  }
  return columns;
}

// The end of `text` that fits in `columns` columns, after "...".
std::string Tail(const std::string& text, size_t columns) {
  if (Columns(text) <= columns) return text;
  if (columns <= 3) return "";
  // Whole code points from the start, each with its columns.
  std::vector<std::pair<size_t, int>> points;  // offset, columns
  for (size_t i = 0, length = 0; i < text.size(); i += length) {
    points.emplace_back(i, CodePointColumns(DecodeAt(text, i, &length)));
  }
  size_t room = columns - 3;
  size_t start = text.size();
  for (size_t k = points.size(); k > 0; --k) {
    const size_t wanted = static_cast<size_t>(points[k - 1].second);
    if (wanted > room) break;
    room -= wanted;
    start = points[k - 1].first;
  }
  return "..." + text.substr(start);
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
  done_ += steps * weight_;
  if (!shown_) return;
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
