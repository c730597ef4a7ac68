/*
 * Writes messages and one redrawn progress line to a file descriptor, so that text scrolls above
 * the bar. Progress stores the bar's state, BarText renders it, and Write erases and redraws it
 * around a message. WriteAll and BarText take no lock themselves, so their callers hold the mutex.
 */
#include "console.h"

#include <algorithm>

#include "write_fully.h"

namespace vostrel_pose {

namespace {
constexpr int kBarWidth = 30;
constexpr const char* kClearLine = "\r\033[K";
}  // namespace

Console::Console(int fd) : fd_(fd) {}

void Console::set_fd(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
}

// A failing stderr has nowhere left to be reported.
void Console::WriteAll(const std::string& bytes) { WriteFully(fd_, bytes); }

std::string Console::BarText() const {
  std::string text = kClearLine + label_ + " ";
  if (total_ > 0) {
    // Multiplying first keeps the precision: 50 of 200 gives 50 * 30 / 200 = 7 marks. The min
    // stops the number of dots from going negative when done exceeds total.
    const int64_t filled = std::min<int64_t>(kBarWidth, done_ * kBarWidth / total_);
    text += "[" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
    text += std::to_string(done_) + "/" + std::to_string(total_);
  } else {
    text += std::to_string(done_);
  }
  return text + " frames";
}

void Console::Write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bar_visible_) {
    WriteAll(kClearLine + text + BarText());
  } else {
    WriteAll(text);
  }
}

void Console::Message(const std::string& text) { Write("vostrel-pose: " + text + "\n"); }

void Console::Progress(const std::string& label, int64_t done, int64_t total) {
  if (!progress_enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = label;
  done_ = done;
  total_ = total;
  const auto now = std::chrono::steady_clock::now();
  // A skipped redraw loses nothing, as the new numbers are already stored for the next one.
  if (bar_visible_ && done != total && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  bar_visible_ = true;
  WriteAll(BarText());
}

void Console::ClearProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!bar_visible_) return;
  bar_visible_ = false;
  WriteAll(kClearLine);
}

}  // namespace vostrel_pose
