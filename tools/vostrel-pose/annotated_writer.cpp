#include "annotated_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace vostrel_pose {

namespace fs = std::filesystem;

namespace {

std::string Extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Codecs that Debian's OpenCV writes through FFmpeg without extra packages.
int FourccFor(const std::string& ext) {
  if (ext == ".avi" || ext == ".mkv") return cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  return cv::VideoWriter::fourcc('m', 'p', '4', 'v');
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
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) parent = ".";
    if (!fs::is_directory(parent, ec)) {
      error = "the folder of the output video does not exist: " + parent.string();
      return false;
    }
    if (fs::is_directory(path, ec)) {
      error = "the output video is a folder: " + path;
      return false;
    }
    return true;
  }
  fs::create_directories(path, ec);
  if (!fs::is_directory(path)) {
    error = "cannot create the output folder " + path + (ec ? ": " + ec.message() : std::string());
    return false;
  }
  return true;
}

std::string AnnotatedWriter::StemFor(const std::string& source) {
  const auto found = stems_.find(source);
  if (found != stems_.end()) return found->second;
  std::string base = fs::path(source).stem().string();
  if (base.empty()) base = "frame";
  // Camera names such as "camera:0" or "/dev/video0" make poor file names.
  for (char& c : base) {
    if (c == ':' || c == '/') c = '_';
  }
  std::string stem = base;
  for (int n = 2; used_stems_.count(stem) != 0; ++n) stem = base + "-" + std::to_string(n);
  used_stems_.insert(stem);
  stems_[source] = stem;
  return stem;
}

bool AnnotatedWriter::Write(const cv::Mat& image, const Frame& frame, double fps, std::string& error) {
  if (!video_) {
    char index[32];
    std::snprintf(index, sizeof index, "_%06lld.jpg", static_cast<long long>(frame.index));
    const std::string file = (fs::path(path_) / (StemFor(frame.source) + index)).string();
    bool ok = false;
    try {
      ok = cv::imwrite(file, image);
    } catch (const cv::Exception&) {
      ok = false;
    }
    if (!ok) {
      error = "cannot write " + file;
      return false;
    }
    ++written_;
    return true;
  }
  if (!writer_.isOpened()) {
    size_ = image.size();
    if (!writer_.open(path_, cv::CAP_FFMPEG, FourccFor(Extension(path_)), fps, size_, true)) {
      error = "cannot create the output video " + path_;
      return false;
    }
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

void AnnotatedWriter::Close() {
  if (writer_.isOpened()) writer_.release();
}

}  // namespace vostrel_pose
