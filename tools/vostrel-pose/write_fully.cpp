#include "write_fully.h"

#include <cerrno>

#include <unistd.h>

namespace vostrel_pose {

int WriteFully(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace vostrel_pose
