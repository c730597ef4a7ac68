/*
 * Writes buffers out completely and opens output files without waiting for a pipe's reader;
 * failures travel as errno values, which OpenErrorText turns into words.
 */
#include "write_fully.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace vostrel_pose {

int WriteFully(int fd, const std::string& bytes) { return WriteFully(fd, bytes.data(), bytes.size()); }

int WriteFully(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // The signal came before any byte was written, so p and left still hold.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress and no error: do not spin
    p += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int OpenForWriting(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const int status = ::fcntl(fd, F_GETFL);
  // Left set, O_NONBLOCK would make a write to a full pipe fail with EAGAIN, which WriteFully
  // returns as an error.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
    // close may overwrite errno.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string OpenErrorText(int error) {
  return error == ENXIO ? "it is a pipe without a reader" : std::strerror(error);
}

}  // namespace vostrel_pose
