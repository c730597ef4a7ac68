// The program's own messages and progress bar on standard error.
#ifndef VOSTREL_POSE_CONSOLE_H
#define VOSTREL_POSE_CONSOLE_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace vostrel_pose {

// Writes whole lines to one file descriptor and keeps a one-line progress
// bar below them. Thread-safe: forwarded library output and the main loop
// write through the same object, so lines never tear the bar.
class Console {
 public:
  // requires: `fd` open for writing for the object's lifetime.
  explicit Console(int fd);

  void set_fd(int fd);
  int fd() const { return fd_; }

  // Writes `text` (which should end with a newline) above the progress bar.
  void Write(const std::string& text);
  // Writes one line ("vostrel-pose: " + text + newline).
  void Message(const std::string& text);

  // Enables the bar; without this call Progress() does nothing.
  void EnableProgress(bool enabled) { progress_enabled_ = enabled; }
  // Shows `done` of `total` frames for `label` (`total` < 1: unknown).
  // Redraws at most ten times a second, except for the final frame.
  void Progress(const std::string& label, int64_t done, int64_t total);
  // Removes the bar from the terminal.
  void ClearProgress();

 private:
  void WriteAll(const std::string& bytes);
  std::string BarText() const;

  std::mutex mutex_;
  int fd_;
  bool progress_enabled_ = false;
  bool bar_visible_ = false;
  std::string label_;
  int64_t done_ = 0;
  int64_t total_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_CONSOLE_H
