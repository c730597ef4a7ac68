/*
 * Turns annotated frames into either numbered JPEG files in a folder or one video, decided once
 * from the path's extension. Prepare must succeed first, since it fixes that choice and the paths
 * that Write and Close use. The video itself is opened by the first Write, when the frame size and
 * rate are known, and Close finishes it and checks the file against the count of frames written.
 */
#include "annotated_writer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "finished_video.h"
#include "stream_text.h"
#include "video_codec.h"
#include "write_fully.h"

namespace vostrel_pose {

namespace fs = std::filesystem;

namespace {

std::string Extension(const std::string& path) {
  return AsciiLower(fs::path(path).extension().string());
}

// imwrite's encoders do not all report a failed write or close of their
// file; bytes encoded in memory and written here are checked to the end.
bool WriteFile(const std::string& path, const std::vector<uchar>& bytes, std::string& error) {
  const int fd = OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    error = "cannot write " + path + ": " + OpenErrorText(errno);
    return false;
  }
  // WriteFully gives 0 or an errno value. The descriptor is closed in either case, and a close
  // error is reported only when the write succeeded, so the message names the first failure.
  const int failure = WriteFully(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && failure == 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  if (failure != 0) {
    error = "cannot write " + path + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

}  // namespace

bool AnnotatedWriter::IsVideoPath(const std::string& path) {
  const std::string ext = Extension(path);
  return ext == ".avi" || ext == ".mp4" || ext == ".m4v" || ext == ".mov" || ext == ".mkv";
}

bool AnnotatedWriter::Prepare(const std::string& path, std::string& error) {
  path_ = path;
  video_ = IsVideoPath(path);
  std::error_code ec;
  if (video_) {
    ffmpeg_path_ = PlainFilePath(path);
    if (ffmpeg_path_.empty()) {
      error = "cannot resolve the path of the output video " + path + ": the working folder is unknown";
      return false;
    }
    fs::path parent = fs::path(path).parent_path();
    // A bare name such as out.mp4 has an empty parent, which is_directory would reject although it
    // means the working folder.
    if (parent.empty()) parent = ".";
    if (!fs::is_directory(parent, ec)) {
      error = "the folder of the output video does not exist: " + parent.string();
      return false;
    }
    if (fs::is_directory(path, ec)) {
      error = "the output video is a folder: " + path;
      return false;
    }
    if (fs::is_fifo(path, ec)) {
      // FFmpeg would wait in open for a reader that may never come. Held
      // open until FFmpeg has opened the pipe too, this end also keeps the
      // reader from seeing the end of the stream in between.
      pipe_fd_ = OpenForWriting(path, O_WRONLY);
      if (pipe_fd_ < 0) {
        error = "cannot create the output video " + path + ": " + OpenErrorText(errno);
        return false;
      }
    }
    return true;
  }
  fs::create_directories(path, ec);
  // The folder's presence decides, since create_directories returns false without an error when it
  // already exists; `ec` only adds detail to the message.
  if (!fs::is_directory(path)) {
    error = "cannot create the output folder " + path + (ec ? ": " + ec.message() : std::string());
    return false;
  }
  return true;
}

bool AnnotatedWriter::Write(const cv::Mat& image, const Frame& frame, double fps, std::string& error) {
  if (!video_) {
    const std::string file = (fs::path(path_) / names_.Name(frame.source, frame.picture_stem, frame.index)).string();
    std::vector<uchar> bytes;
    bool encoded = false;
    try {
      encoded = cv::imencode(".jpg", image, bytes);
    } catch (const cv::Exception&) {
      encoded = false;
    }
    if (!encoded) {
      error = "cannot encode " + file;
      return false;
    }
    if (!WriteFile(file, bytes, error)) return false;
    ++written_;
    return true;
  }
  if (!writer_.isOpened()) {
    size_ = image.size();
    const char* codec = OpenVideo(writer_, ffmpeg_path_, CodecsFor(Extension(path_)), fps, size_);
    // Released whether or not the video opened: while this end stays open, the pipe's reader
    // cannot see the end of the stream.
    ReleasePipe();
    if (codec == nullptr) {
      error = "cannot create the output video " + path_;
      return false;
    }
    codec_ = codec;
  }
  if (image.size() == size_) {
    writer_.write(image);
  } else {
    cv::Mat fitted;
    cv::resize(image, fitted, size_, 0, 0, cv::INTER_AREA);
    writer_.write(fitted);
    resized_any_ = true;
  }
  ++written_;
  return true;
}

AnnotatedWriter::~AnnotatedWriter() { ReleasePipe(); }

void AnnotatedWriter::ReleasePipe() {
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
  // The -1 makes a second release do nothing; otherwise it could close a descriptor number since
  // given to another file.
  pipe_fd_ = -1;
}

bool AnnotatedWriter::Close(std::string& error) {
  ReleasePipe();
  if (writer_.isOpened()) {
    // The container is completed by release(), so the check has to come after it. A video that
    // never got a frame was never opened and skips the check.
    writer_.release();
    const std::string problem = CheckFinishedVideo(ffmpeg_path_, Extension(path_), written_);
    if (!problem.empty()) close_error_ = "cannot write the output video " + path_ + ": " + problem;
  }
  // The error is kept in the object so that a second call, which finds the writer already closed,
  // still reports the failure found by the first.
  error = close_error_;
  return close_error_.empty();
}

}  // namespace vostrel_pose
