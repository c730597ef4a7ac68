// Where the library's diagnostic lines (and OpenCV's log messages) go during
// a run, so that standard output carries nothing but the JSON stream.
#ifndef VOSTREL_POSE_LIBRARY_LOG_H
#define VOSTREL_POSE_LIBRARY_LOG_H

#include <atomic>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

#include <vostrel/log.h>
#include <vostrel/vostrel.h>

#include "console.h"

namespace vostrel_pose {

// The detector hands its lines to a log callback; OpenCV writes its log
// messages to std::cout (information) and std::cerr (warnings, errors),
// whose buffers are replaced for the run. Both kinds of line then go to
//   kConsole  the program's standard error, above the progress bar;
//   kFile     the --log file, appended, one write per line;
//   kQuiet    standard error for failures, nowhere for the rest.
class LibraryLog {
 public:
  enum class Mode { kConsole, kFile, kQuiet };

  explicit LibraryLog(Console& console);
  // Gives std::cout and std::cerr their buffers back and closes the file.
  ~LibraryLog();
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;

  // Opens the log file (kFile) and takes over std::cout and std::cerr.
  // ensures: false with `error` set when the file cannot be opened; nothing
  // is taken over then.
  bool Open(Mode mode, const std::string& path, std::string& error);

  // Routes `detector`'s lines here. The detector must not outlive this
  // object (its last line comes from its destructor).
  void Attach(Vostrel& detector);

  // ensures: false with `error` naming the file once a line could not be
  // written to it; true in the other modes.
  bool Check(std::string& error) const;

  // Gives the C++ streams back (a line they left unfinished is ended) and
  // closes the file; the close's own failure counts too.
  // ensures: as Check. Safe to call twice.
  bool Finish(std::string& error);

 private:
  class StreamLines;

  static void OnLibraryLine(vostrel::LogLevel level, const char* text, void* self);
  // `text` ends with its newline.
  void Route(vostrel::LogLevel level, std::string_view text);
  void ReleaseStreams();

  Console& console_;
  Mode mode_ = Mode::kConsole;
  std::string path_;
  std::mutex file_mutex_;  // the file's writes and its close
  int fd_ = -1;
  std::atomic<bool> failed_{false};
  int close_errno_ = 0;
  std::unique_ptr<StreamLines> out_lines_;
  std::unique_ptr<StreamLines> err_lines_;
  std::streambuf* saved_out_ = nullptr;
  std::streambuf* saved_err_ = nullptr;
};

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_LIBRARY_LOG_H
