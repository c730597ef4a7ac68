#include "library_log.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "write_fully.h"

namespace vostrel_pose {

// A stream buffer that hands on whole lines. OpenCV's logger may write from
// any thread, so the pending text is guarded.
class LibraryLog::StreamLines : public std::streambuf {
 public:
  StreamLines(LibraryLog& log, vostrel::LogLevel level) : log_(log), level_(level) {}

  // Ends and hands on a line left without its newline.
  void Drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return;
    pending_ += '\n';
    log_.Route(level_, pending_);
    pending_.clear();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    Append(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  void Append(const char* s, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.append(s, n);
    const size_t last = pending_.rfind('\n');
    if (last == std::string::npos) return;
    log_.Route(level_, std::string_view(pending_).substr(0, last + 1));
    pending_.erase(0, last + 1);
  }

  LibraryLog& log_;
  const vostrel::LogLevel level_;
  std::mutex mutex_;
  std::string pending_;
};

LibraryLog::LibraryLog(Console& console) : console_(console) {}

LibraryLog::~LibraryLog() {
  std::string ignored;
  Finish(ignored);
}

bool LibraryLog::Open(Mode mode, const std::string& path, std::string& error) {
  mode_ = mode;
  if (mode == Mode::kFile) {
    path_ = path;
    fd_ = OpenForWriting(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd_ < 0) {
      error = "cannot open log file " + path + ": " + OpenErrorText(errno);
      return false;
    }
  }
  std::cout.flush();
  std::cerr.flush();
  out_lines_ = std::make_unique<StreamLines>(*this, vostrel::LogLevel::Info);
  err_lines_ = std::make_unique<StreamLines>(*this, vostrel::LogLevel::Error);
  saved_out_ = std::cout.rdbuf(out_lines_.get());
  saved_err_ = std::cerr.rdbuf(err_lines_.get());
  return true;
}

void LibraryLog::Attach(Vostrel& detector) { detector.set_log_callback(&LibraryLog::OnLibraryLine, this); }

void LibraryLog::OnLibraryLine(vostrel::LogLevel level, const char* text, void* self) {
  std::string line(text);
  line += '\n';
  static_cast<LibraryLog*>(self)->Route(level, line);
}

void LibraryLog::Route(vostrel::LogLevel level, std::string_view text) {
  switch (mode_) {
    case Mode::kQuiet:
      if (level == vostrel::LogLevel::Info) return;
      [[fallthrough]];
    case Mode::kConsole:
      console_.Write(std::string(text));
      return;
    case Mode::kFile: {
      // A stream's reader may log while the run closes the file.
      std::lock_guard<std::mutex> lock(file_mutex_);
      // After a loss the file is incomplete anyway; the run is ending.
      if (fd_ >= 0 && !failed_ && WriteFully(fd_, std::string(text)) != 0) failed_ = true;
      return;
    }
  }
}

bool LibraryLog::Check(std::string& error) const {
  if (mode_ != Mode::kFile) return true;
  if (failed_) {
    error = "cannot write the log file " + path_ + ": lines of the library were lost";
    return false;
  }
  if (close_errno_ != 0) {
    error = "cannot write the log file " + path_ + ": " + std::strerror(close_errno_);
    return false;
  }
  return true;
}

void LibraryLog::ReleaseStreams() {
  if (saved_out_ == nullptr) return;
  std::cout.flush();
  std::cerr.flush();
  out_lines_->Drain();
  err_lines_->Drain();
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
  saved_out_ = nullptr;
  saved_err_ = nullptr;
  // The buffers themselves live on with this object: a thread that took
  // one just before may still be writing to it.
}

bool LibraryLog::Finish(std::string& error) {
  ReleaseStreams();
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (fd_ >= 0) {
    if (::close(fd_) != 0) close_errno_ = errno;
    fd_ = -1;
  }
  return Check(error);
}

}  // namespace vostrel_pose
