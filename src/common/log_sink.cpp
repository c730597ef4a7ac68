#include "common/log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

namespace log_sink {
namespace {

// Not owned: a route must outlive the scopes that name it. A new thread starts with null, so its
// lines go to the standard streams until it opens a scope of its own.
thread_local const Route* current_route = nullptr;

void WriteStandard(vostrel::LogLevel level, std::string_view text) {
  std::ostream& stream = level == vostrel::LogLevel::Error ? std::cerr : std::cout;
  stream << text << std::endl;
}

// The whole line in one write where the system allows it, so that lines of
// several writers appending to one file do not mix.
void WriteLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text.data(), text.size());
  line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk or closed file must not fail a frame
    // A write may take only part of the line; the loop goes on with the rest.
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// Opens a log for appending without ever waiting: a pipe without a reader
// would block open, and so `init`, until one came. Regular files, pipes and
// character devices (a terminal, /dev/null) take lines; anything else, a
// disk device above all, is refused. ensures: the descriptor, blocking
// again for writes, or -1 with `why` set.
int OpenLog(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) {
    why = errno == ENXIO ? "a pipe without a reader" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    why = "not a regular file, pipe or character device";
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
    why = std::strerror(errno);
  }
  ::close(fd);
  return -1;
}

void Write(vostrel::LogLevel level, std::string_view text) {
  if (current_route == nullptr) {
    WriteStandard(level, text);
  } else {
    current_route->write(level, text);
  }
}

}  // namespace

Route::~Route() { close_file(); }

void Route::close_file() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the descriptor as closed, so that a later call, such as the destructor's, cannot close a
  // number the system has since given to another file.
  fd_ = -1;
}

void Route::set_callback(vostrel::LogCallback callback, void* user_data) {
  callback_ = callback;
  user_data_ = callback ? user_data : nullptr;
}

void Route::configure(const char* setting) {
  close_file();
  const std::string value = setting ? setting : "";
  if (value.empty() || value == "default") {
    destination_ = Destination::kStandard;
  } else if (value == "stderr") {
    destination_ = Destination::kStderr;
  } else if (value == "off") {
    destination_ = Destination::kOff;
  } else {
    std::string why;
    fd_ = OpenLog(value, why);
    if (fd_ >= 0) {
      destination_ = Destination::kFile;
    } else {
      destination_ = Destination::kStandard;
      write(vostrel::LogLevel::Error,
            "VOSTREL_LOG: cannot open " + value + " for appending (" + why + "), using the standard streams");
    }
  }
}

// A callback receives lines even when the destination is off, so it alone is enough.
bool Route::enabled(vostrel::LogLevel) const { return callback_ != nullptr || destination_ != Destination::kOff; }

void Route::write(vostrel::LogLevel level, std::string_view text) const {
  if (callback_ != nullptr) {
    // A string_view need not end in a NUL, but the callback takes a C string.
    const std::string line(text);
    try {
      callback_(level, line.c_str(), user_data_);
    } catch (...) {
      // A host's exception must not unwind through the library's frames.
    }
    return;
  }
  switch (destination_) {
    case Destination::kStandard: WriteStandard(level, text); break;
    // The level is replaced only to select std::cerr; lines of every level go there.
    case Destination::kStderr: WriteStandard(vostrel::LogLevel::Error, text); break;
    case Destination::kOff: break;
    case Destination::kFile: WriteLine(fd_, text); break;
  }
}

Scope::Scope(const Route* route) : previous_(current_route) { current_route = route; }

Scope::~Scope() { current_route = previous_; }

bool Enabled(vostrel::LogLevel level) { return current_route == nullptr || current_route->enabled(level); }

void Info(std::string_view text) { Write(vostrel::LogLevel::Info, text); }

void Error(std::string_view text) { Write(vostrel::LogLevel::Error, text); }

std::ostringstream FormattedLike(const std::ostream& stream) {
  // Field width and fill character are not carried over, only the three settings below.
  std::ostringstream line;
  line.flags(stream.flags());
  line.precision(stream.precision());
  line.imbue(stream.getloc());
  return line;
}

}  // namespace log_sink
