// Inputs of vostrel-pose: still images, folders of images, videos, cameras.
#ifndef VOSTREL_POSE_FRAME_SOURCE_H
#define VOSTREL_POSE_FRAME_SOURCE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vostrel_pose {

// One frame to process.
struct Frame {
  cv::Mat image;                       // 8-bit BGR, continuous
  std::string source;                  // file path, or the camera as given
  int64_t index = 0;                   // position within its source, from 0
  std::string frame_id;                // label handed to the detector
  std::optional<double> timestamp_ms;  // media time; none for still images
};

// Receives a warning about a broken or missing frame; the run goes on.
using WarningSink = std::function<void(const std::string&)>;

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Reads the next frame whose index is a multiple of `every`.
  // ensures: false at the end of the input. Frames that cannot be decoded
  // are reported to the warning sink, counted and skipped.
  virtual bool Next(Frame& frame) = 0;

  // Frames the input holds, or -1 when unknown (cameras, some streams).
  virtual int64_t FrameCount() const = 0;
  // Frame rate of a video or camera, 0 when none or unknown.
  virtual double Fps() const { return 0.0; }
  // Whether a progress bar makes sense (videos and folders).
  virtual bool ShowsProgress() const { return false; }

  const std::string& label() const { return label_; }
  int64_t broken_frames() const { return broken_frames_; }

 protected:
  std::string label_;
  int64_t broken_frames_ = 0;
};

// Opens `input`: an existing folder (its image files, sorted by name), an
// image file (by extension), a camera index (digits, when no such file
// exists), a camera device (a character device), or else a video file.
// ensures: null with `error` set when the input is missing, unreadable,
// holds no images, or the camera cannot be opened.
std::unique_ptr<FrameSource> OpenFrameSource(const std::string& input, int64_t every, WarningSink warn,
                                             std::string& error);

// `path` in the form FFmpeg must be given to open it as a plain file:
// absolute, so that no part of a name ("concat:", "pipe:", "subfile,") is
// taken for a protocol.
// ensures: empty when the working folder cannot be determined.
std::string PlainFilePath(const std::string& path);

// True when the file name has an image extension that OpenCV decodes.
bool HasImageExtension(const std::string& path);

// The regular files of `folder` with an image extension, not recursive,
// sorted by name: what a folder input reads.
// ensures: false with `error` set when the folder cannot be listed.
bool ListImageFiles(const std::string& folder, std::vector<std::string>& files, std::string& error);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_FRAME_SOURCE_H
