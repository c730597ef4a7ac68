// File-descriptor plumbing that keeps the JSON stream clean.
#ifndef VOSTREL_POSE_OUTPUT_STREAMS_H
#define VOSTREL_POSE_OUTPUT_STREAMS_H

#include <string>
#include <thread>

#include "console.h"

namespace vostrel_pose {

// The library prints its diagnostics to standard output by design, so the
// JSON lines go to a duplicate of the original standard output and fd 1 is
// pointed elsewhere for the rest of the run.
class OutputStreams {
 public:
  enum class LibraryLog { kConsole, kFile, kDiscard };

  explicit OutputStreams(Console& console);
  ~OutputStreams();
  OutputStreams(const OutputStreams&) = delete;
  OutputStreams& operator=(const OutputStreams&) = delete;

  // Duplicates the original standard output for JSON and points fd 1 at
  // standard error (kConsole), /dev/null (kDiscard), or the file `log_path`
  // (kFile, appended; fd 2 goes there as well, so the log holds everything
  // the library and OpenCV print). `through_console` (a progress bar is
  // drawn) makes fd 2, and fd 1 in kConsole mode, pipes that a thread
  // forwards line by line to `console`. Whenever fd 2 moves, `console`
  // writes to the original standard error.
  // ensures: false with `error` set when a descriptor or the log file
  // cannot be opened; nothing is redirected then.
  bool Open(LibraryLog log, const std::string& log_path, bool through_console, std::string& error);

  // Writes `line` and a newline to the JSON stream in one go.
  // ensures: false with `error` set when the stream cannot be written.
  bool WriteJson(const std::string& line, std::string& error);

  // With the log file: flushes the standard streams and tells whether all
  // that the library and OpenCV printed so far reached the file (they print
  // through stdio and iostreams, whose error states keep a failed write).
  // ensures: false with `error` naming the file when a line was lost; true
  // in the other modes.
  bool CheckLog(std::string& error);

  // Restore, then the last word on the log file: its final flush and close.
  // ensures: false with `error` naming the file when a line was lost.
  bool Finish(std::string& error);

  // Flushes the standard streams, forwards what is pending and gives fd 1
  // and fd 2 back. Called by the destructor; safe to call twice.
  void Restore();

 private:
  void Forward(int out_pipe, int err_pipe);

  Console& console_;
  int json_fd_ = -1;
  int saved_err_ = -1;
  // The log file: a descriptor of its own, so that closing it is the last
  // close and reports what the file system reports then.
  std::string log_path_;
  int log_fd_ = -1;
  bool log_failed_ = false;
  int log_close_errno_ = 0;
  bool redirected_ = false;
  std::thread forwarder_;
};

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_OUTPUT_STREAMS_H
