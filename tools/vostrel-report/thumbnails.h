// Small pictures of episodes' first frames, taken from a run's annotated
// output: a video (its Nth frame is the run's Nth frame line) or a folder of
// annotated pictures (named as vostrel-pose names them).
#ifndef VOSTREL_REPORT_THUMBNAILS_H
#define VOSTREL_REPORT_THUMBNAILS_H

#include <string>

#include <opencv2/videoio.hpp>

#include "session.h"

namespace vostrel_report {

// Width of a thumbnail in pixels; the height keeps the picture's proportions.
inline constexpr int kThumbnailWidth = 160;

class ThumbnailSource {
 public:
  // True when `path` is a folder, which is read as an annotated folder.
  static bool IsFolder(const std::string& path);

  // ensures: false with `error` set when `path` is neither a folder nor a
  // video that can be opened.
  bool Open(const std::string& path, std::string& error);

  // The thumbnail of the frame at `episode`'s start (the first of the
  // section's frames at or after it), a JPEG in base64; empty when the
  // annotated output does not hold it.
  std::string For(const Section& section, const Episode& episode);

 private:
  std::string Encode(const cv::Mat& picture) const;

  std::string path_;
  bool folder_ = false;
  cv::VideoCapture video_;
  int64_t video_frames_ = -1;
};

}  // namespace vostrel_report

#endif  // VOSTREL_REPORT_THUMBNAILS_H
