/*
 * Turns the bytes of a descriptor into numbered lines, handed one at a time to a sink; one string
 * carries a line that spans several reads over from one to the next.
 */
#include "line_reader.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace vostrel_report {

bool ReadLines(int fd, const LineSink& sink, std::string& error) {
  std::string line;
  std::vector<char> buffer(size_t{1} << 16);
  int64_t number = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    const char* p = buffer.data();
    const char* const end = p + got;
    while (p < end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = newline != nullptr ? newline : end;
      // Tested before appending, so the carried line never outgrows the limit; number + 1 because
      // this line has not been counted yet.
      if (line.size() + static_cast<size_t>(stop - p) > kMaxLineBytes) {
        error = "line " + std::to_string(number + 1) + " is longer than " + std::to_string(kMaxLineBytes >> 20) +
                " MiB";
        return false;
      }
      line.append(p, stop);
      if (newline == nullptr) break;
      sink(++number, line, false);
      line.clear();
      p = newline + 1;
    }
  }
  // Input that is empty or ends in a newline leaves nothing here, so no extra line is reported.
  if (!line.empty()) sink(++number, line, true);
  return true;
}

}  // namespace vostrel_report
