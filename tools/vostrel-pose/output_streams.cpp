/*
 * Keeps the original fd 1 and fd 2 as duplicates, points the numbers themselves elsewhere and
 * undoes that at the end. Open makes the switch and, when pipes are needed, starts a thread in
 * Forward that turns their bytes into whole console lines; WriteJson bypasses all this through its
 * duplicate. Restore undoes Open in a fixed order and records log failures on the way, which
 * CheckLog reports; Finish is the two together. redirected_ tells whether there is anything to
 * undo.
 */
#include "output_streams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "write_fully.h"

namespace vostrel_pose {

namespace {

// Buffered text goes to whatever fd 1 and fd 2 point at when it is flushed, so this has to run
// before either is switched.
void FlushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// A failed write of the library's lines, seen through the streams' own
// error states.
bool StandardStreamsFailed() {
  return std::ferror(stdout) != 0 || std::ferror(stderr) != 0 || std::cout.fail() || std::cerr.fail() ||
         std::clog.fail();
}

void ClearStandardStreamErrors() {
  std::clearerr(stdout);
  std::clearerr(stderr);
  std::cout.clear();
  std::cerr.clear();
  std::clog.clear();
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool MakePipe(int fds[2], std::string& error) {
  if (::pipe2(fds, O_CLOEXEC) == 0) return true;
  error = std::string("cannot create a pipe: ") + std::strerror(errno);
  return false;
}

}  // namespace

OutputStreams::OutputStreams(Console& console) : console_(console) {}

OutputStreams::~OutputStreams() { Restore(); }

bool OutputStreams::Open(LibraryLog log, const std::string& log_path, bool through_console, std::string& error) {
  // Duplicates start at 3, so none lands on a closed fd 0, 1 or 2, where a later dup2 could
  // overwrite it.
  json_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (json_fd_ < 0 || saved_err_ < 0) {
    error = json_fd_ < 0 ? "standard output is not open" : "standard error is not open";
    CloseFd(json_fd_);
    CloseFd(saved_err_);
    return false;
  }

  // What fd 1 and fd 2 become; -1 leaves fd 2 alone.
  int out_target = -1;
  int err_target = -1;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  bool ok = true;
  if (log == LibraryLog::kFile) {
    // The log takes both of the library's streams; the program's own
    // messages keep the original standard error.
    out_target = OpenForWriting(log_path, O_WRONLY | O_CREAT | O_APPEND);
    ok = out_target >= 0;
    if (!ok) error = "cannot open log file " + log_path + ": " + OpenErrorText(errno);
    if (ok) {
      log_fd_ = ::fcntl(out_target, F_DUPFD_CLOEXEC, 3);
      ok = log_fd_ >= 0;
      if (!ok) error = "cannot open log file " + log_path + ": " + std::strerror(errno);
    }
    log_path_ = log_path;
    err_target = out_target;
  } else {
    if (log == LibraryLog::kDiscard) {
      out_target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ok = out_target >= 0;
      if (!ok) error = std::string("cannot open /dev/null: ") + std::strerror(errno);
    } else if (through_console) {
      ok = MakePipe(out_pipe, error);
      out_target = out_pipe[1];
    } else {
      out_target = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
      ok = out_target >= 0;
      if (!ok) error = "standard error is not open";
    }
    if (ok && through_console) {
      ok = MakePipe(err_pipe, error);
      err_target = err_pipe[1];
    }
  }
  if (!ok) {
    // err_target is left out because it copies out_target or err_pipe[1]; out_pipe[1] is closed as
    // out_target.
    for (int* fd : {&out_target, &out_pipe[0], &err_pipe[0], &err_pipe[1], &json_fd_, &saved_err_, &log_fd_}) {
      CloseFd(*fd);
    }
    return false;
  }

  FlushStandardStreams();
  ::dup2(out_target, STDOUT_FILENO);
  if (err_target >= 0) {
    ::dup2(err_target, STDERR_FILENO);
    // The console must bypass fd 2 from now on, or in pipe mode its lines would come back through
    // the forwarder.
    console_.set_fd(saved_err_);
  }
  // Only failures of the log itself count from here on.
  if (log_fd_ >= 0) ClearStandardStreamErrors();
  // In kFile mode both targets are one descriptor, which must be closed once. In pipe mode a write
  // end left open here would keep the forwarder waiting and hang the join in Restore.
  if (err_target != out_target) CloseFd(err_target);
  CloseFd(out_target);
  if (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    forwarder_ = std::thread(&OutputStreams::Forward, this, out_pipe[0], err_pipe[0]);
  }
  redirected_ = true;
  return true;
}

bool OutputStreams::WriteJson(const std::string& line, std::string& error) {
  if (json_fd_ < 0) {
    error = "cannot write the JSON stream: standard output is not open";
    return false;
  }
  const int failure = WriteFully(json_fd_, line + "\n");
  if (failure != 0) {
    error = std::string("cannot write the JSON stream on standard output: ") + std::strerror(failure);
    return false;
  }
  return true;
}

// Runs on the forwarder thread until both pipes have ended; an argument of -1 means a stream
// without a pipe and is skipped.
void OutputStreams::Forward(int out_pipe, int err_pipe) {
  struct Stream {
    int fd;
    std::string pending;
  };
  Stream streams[2] = {{out_pipe, {}}, {err_pipe, {}}};
  char buf[4096];
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    for (Stream& s : streams) {
      if (s.fd >= 0) fds[count++] = pollfd{s.fd, POLLIN, 0};
    }
    if (count == 0) break;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      Stream& s = streams[0].fd == fds[i].fd ? streams[0] : streams[1];
      const ssize_t n = ::read(s.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of input and a read error both end this stream; a last line that lacks its newline is
      // given one and written.
      if (n <= 0) {
        if (!s.pending.empty()) console_.Write(s.pending + "\n");
        s.pending.clear();
        CloseFd(s.fd);
        continue;
      }
      s.pending.append(buf, static_cast<size_t>(n));
      // Everything up to the last newline goes out in one write: of "ab", newline, "cd", the
      // console gets the first line and "cd" waits in pending.
      const size_t last = s.pending.rfind('\n');
      if (last != std::string::npos) {
        console_.Write(s.pending.substr(0, last + 1));
        s.pending.erase(0, last + 1);
      }
    }
  }
  for (Stream& s : streams) CloseFd(s.fd);
}

bool OutputStreams::CheckLog(std::string& error) {
  if (log_fd_ < 0 && log_path_.empty()) return true;
  // While redirected, the streams' error states speak for the log. After Restore they belong to
  // the original outputs, so the stored results count instead; a failure once seen stays.
  if (redirected_ && !log_failed_) {
    FlushStandardStreams();
    log_failed_ = StandardStreamsFailed();
  }
  if (log_failed_) {
    error = "cannot write the log file " + log_path_ + ": lines of the library were lost";
  } else if (log_close_errno_ != 0) {
    error = "cannot write the log file " + log_path_ + ": " + std::strerror(log_close_errno_);
  }
  return !log_failed_ && log_close_errno_ == 0;
}

bool OutputStreams::Finish(std::string& error) {
  Restore();
  return CheckLog(error);
}

void OutputStreams::Restore() {
  if (!redirected_) return;
  redirected_ = false;
  FlushStandardStreams();
  // Has to be asked before the dup2 calls, while the streams' errors can still only concern the
  // log.
  if (log_fd_ >= 0 && StandardStreamsFailed()) log_failed_ = true;
  // Giving fd 1 and 2 back closes the pipes' last write ends, so the
  // forwarder sees the end of both and stops.
  ::dup2(json_fd_, STDOUT_FILENO);
  ::dup2(saved_err_, STDERR_FILENO);
  // The join comes before the console moves and saved_err_ closes, since the thread still writes
  // its last lines there.
  if (forwarder_.joinable()) forwarder_.join();
  console_.set_fd(STDERR_FILENO);
  CloseFd(json_fd_);
  CloseFd(saved_err_);
  if (log_fd_ >= 0 && ::close(log_fd_) != 0) log_close_errno_ = errno;
  log_fd_ = -1;
}

}  // namespace vostrel_pose
