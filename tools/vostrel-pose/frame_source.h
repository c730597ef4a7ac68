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
#include <vostrel/frame.h>

namespace vostrel_pose {

// One frame to process, as it was read: the detector takes it as it is.
struct Frame {
  // 8-bit pixels in `format`: BGR (3 channels), BGRA (4), GRAY (1), or NV12 /
  // NV21 (1 channel: the luma rows, then half as many rows of chroma pairs).
  cv::Mat image;
  vostrel::PixelFormat format = vostrel::PixelFormat::BGR;
  std::string source;                  // file path, or the camera as given
  int64_t index = 0;                   // position within its source, from 0
  std::string frame_id;                // label handed to the detector
  std::optional<double> timestamp_ms;  // media time; none for still images
  std::string picture_stem;            // names annotated pictures; empty: the source's file stem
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
  // What the input is, as its JSON input record names it: "image", "folder",
  // "video", "camera", "stream" or "pipeline".
  virtual const char* Kind() const = 0;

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

// The frame for Vostrel::inference, without a copy.
vostrel::FrameView ViewOf(const Frame& frame);

// A three-channel BGR copy of the frame's picture (for annotation): the
// same conversion as the detector's own.
cv::Mat BgrCopy(const Frame& frame);

// A BGR picture (such as that copy) as a frame to draw on.
vostrel::FrameView ViewOfBgr(cv::Mat& bgr);

// Scales 16-bit (and other non-8-bit) pictures to 8 bits in place.
void ToEightBit(cv::Mat& image);

// True when the file name has an image extension that OpenCV decodes.
bool HasImageExtension(const std::string& path);

// The regular files of `folder` with an image extension, not recursive,
// sorted by name: what a folder input reads.
// ensures: false with `error` set when the folder cannot be listed.
bool ListImageFiles(const std::string& folder, std::vector<std::string>& files, std::string& error);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_FRAME_SOURCE_H
