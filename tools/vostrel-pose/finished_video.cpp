#include "finished_video.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/videoio.hpp>

namespace vostrel_pose {

namespace {

class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  // ensures: false unless all `n` bytes at `offset` were read.
  bool Read(uint64_t offset, unsigned char* into, size_t n) const {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, into, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      into += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
};

uint64_t BigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// RIFF: "RIFF", a little-endian 32-bit size, the data padded to even; an
// AVI over 1 GiB holds several of them.
bool RiffWhole(const OpenFile& f, uint64_t size) {
  uint64_t at = 0;
  while (at < size) {
    unsigned char h[8];
    if (size - at < 8 || !f.Read(at, h, 8) || std::memcmp(h, "RIFF", 4) != 0) return false;
    const uint64_t chunk = uint64_t{h[4]} | uint64_t{h[5]} << 8 | uint64_t{h[6]} << 16 | uint64_t{h[7]} << 24;
    at += 8 + chunk + (chunk & 1);
  }
  return size > 0 && at == size;
}

// ISO boxes: a big-endian 32-bit size (1: a 64-bit size follows) and a
// type. A size of 0 ("up to the end") is only written where the output
// cannot seek, so in a file it marks zeros, not a box.
bool BoxesWhole(const OpenFile& f, uint64_t size) {
  uint64_t at = 0;
  bool movie = false;
  while (at < size) {
    unsigned char h[16];
    if (size - at < 8 || !f.Read(at, h, 8)) return false;
    uint64_t box = BigEndian(h, 4);
    if (box == 1) {
      if (size - at < 16 || !f.Read(at + 8, h + 8, 8)) return false;
      box = BigEndian(h + 8, 8);
    }
    if (box < 8 || box > size - at) return false;
    movie = movie || std::memcmp(h + 4, "moov", 4) == 0;
    at += box;
  }
  return at == size && movie;
}

// EBML: elements of an ID (1 to 4 bytes) and a size (1 to 8 bytes), each
// announcing its own length by its leading zero bits. The file is the EBML
// header and one Segment; a Segment of unknown size (all value bits set)
// cannot be checked.
bool EbmlWhole(const OpenFile& f, uint64_t size) {
  constexpr uint64_t kIds[] = {0x1A45DFA3, 0x18538067};
  uint64_t at = 0;
  int element = 0;
  while (at < size) {
    unsigned char h[12] = {};
    const size_t n = static_cast<size_t>(size - at < 12 ? size - at : 12);
    if (!f.Read(at, h, n)) return false;
    size_t id_len = 1;
    while (id_len <= 4 && !(h[0] & (0x80 >> (id_len - 1)))) ++id_len;
    if (id_len > 4 || id_len >= n) return false;
    const unsigned char first = h[id_len];
    size_t size_len = 1;
    while (size_len <= 8 && !(first & (0x80 >> (size_len - 1)))) ++size_len;
    if (size_len > 8 || id_len + size_len > n) return false;
    uint64_t value = first & ((0x80u >> (size_len - 1)) - 1);
    for (size_t i = 1; i < size_len; ++i) value = (value << 8) | h[id_len + i];
    const uint64_t unknown = (uint64_t{1} << (7 * size_len)) - 1;
    if (value == unknown) return false;
    if (element < 2 && BigEndian(h, id_len) != kIds[element]) return false;
    const uint64_t head = id_len + size_len;
    if (value > size - at - head) return false;
    at += head + value;
    ++element;
  }
  return at == size && element >= 2;
}

}  // namespace

std::string CheckFinishedVideo(const std::string& path, const std::string& extension, int64_t frames) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string("the finished file is gone: ") + std::strerror(errno);
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return "the finished file cannot be read back";
  const OpenFile file(path);
  if (file.fd() < 0) return std::string("the finished file cannot be read back: ") + std::strerror(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  bool whole = false;
  if (extension == ".avi") {
    whole = RiffWhole(file, size);
  } else if (extension == ".mkv") {
    whole = EbmlWhole(file, size);
  } else {
    whole = BoxesWhole(file, size);
  }
  if (!whole) return "the finished file is incomplete (" + std::to_string(size) + " bytes)";
  cv::VideoCapture check(path, cv::CAP_FFMPEG);
  const double count = check.isOpened() ? check.get(cv::CAP_PROP_FRAME_COUNT) : -1.0;
  if (count < 0.0) return "the finished file cannot be read back";
  if (count != static_cast<double>(frames)) {
    return "the finished file holds " + std::to_string(static_cast<int64_t>(count)) + " of " +
           std::to_string(frames) + " frames";
  }
  return {};
}

}  // namespace vostrel_pose
