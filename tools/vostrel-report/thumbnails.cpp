/*
 * Finds the annotated picture for the start of an episode and returns it as a small JPEG in
 * base64. Open decides between folder and video and must succeed before For is called. For looks
 * up the section's frame references, then takes the picture by file name from a folder or by
 * ordinal from a video. A picture that cannot be had gives an empty string.
 */
#include "thumbnails.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base64.h"

namespace vostrel_report {

namespace fs = std::filesystem;

bool ThumbnailSource::IsFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool ThumbnailSource::Open(const std::string& path, std::string& error) {
  path_ = path;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    error = "the annotated output " + path + " does not exist";
    return false;
  }
  folder_ = IsFolder(path);
  if (folder_) return true;
  // FFmpeg only, given an absolute path, so that no name is read as a
  // protocol or a pipeline.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec || !fs::is_regular_file(absolute, ec) || !video_.open(absolute.string(), cv::CAP_FFMPEG)) {
    error = "cannot open the annotated output " + path + " as a video";
    return false;
  }
  const double count = video_.get(cv::CAP_PROP_FRAME_COUNT);
  // -1 stands for an unknown length and turns off the range check in For; the upper bound keeps
  // the cast within int64_t.
  video_frames_ = std::isfinite(count) && count >= 1.0 && count < 9.0e18 ? static_cast<int64_t>(count) : -1;
  return true;
}

std::string ThumbnailSource::Encode(const cv::Mat& picture) const {
  if (picture.empty() || picture.cols <= 0) return {};
  // Keeps the proportions: a 1920x1080 picture gets 9/16 of the width as its height. At least 1,
  // as a very wide picture could round to 0, which resize rejects.
  const int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(picture.rows) * kThumbnailWidth /
                                                              picture.cols)));
  cv::Mat small;
  cv::resize(picture, small, cv::Size(kThumbnailWidth, height), 0, 0, cv::INTER_AREA);
  std::vector<uchar> jpeg;
  if (!cv::imencode(".jpg", small, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80})) return {};
  return Base64(std::string(jpeg.begin(), jpeg.end()));
}

std::string ThumbnailSource::For(const Section& section, const Episode& episode) {
  const auto& refs = section.frame_refs;
  // The first frame at or after the start, which needs references sorted by time: with frames at
  // 0, 40 and 80 ms, a start of 50 picks 80.
  const auto at = std::lower_bound(refs.begin(), refs.end(), episode.start_ms,
                                   [](const FrameRef& r, double t) { return r.time_ms < t; });
  if (at == refs.end()) return {};
  cv::Mat picture;
  try {
    if (folder_) {
      const fs::path file = fs::path(path_) / at->picture;
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) return {};
      picture = cv::imread(file.string(), cv::IMREAD_COLOR);
    } else {
      if (video_frames_ >= 0 && at->ordinal >= video_frames_) return {};
      if (!video_.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(at->ordinal)) || !video_.read(picture)) return {};
    }
    return Encode(picture);
  } catch (const cv::Exception&) {
    // A picture the decoders refuse is one thumbnail fewer, not a failed report.
    return {};
  }
}

}  // namespace vostrel_report
