// The annotated output: a video file or a folder of images.
#ifndef VOSTREL_POSE_ANNOTATED_WRITER_H
#define VOSTREL_POSE_ANNOTATED_WRITER_H

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "annotated_names.h"
#include "frame_source.h"

namespace vostrel_pose {

class AnnotatedWriter {
 public:
  AnnotatedWriter() = default;
  ~AnnotatedWriter();
  AnnotatedWriter(const AnnotatedWriter&) = delete;
  AnnotatedWriter& operator=(const AnnotatedWriter&) = delete;

  // True when `path` names a video file (.avi, .mp4, .m4v, .mov, .mkv).
  static bool IsVideoPath(const std::string& path);

  // A video path needs an existing parent folder; a folder is created. A
  // video that is a named pipe needs a reader already.
  // ensures: false with `error` set when the output cannot be made.
  bool Prepare(const std::string& path, std::string& error);

  // Writes one annotated frame. A video takes the first frame's size and
  // `fps`; later frames of another size are resized to it. Images are named
  // <source stem>_<frame index, 6 digits>.jpg (AnnotatedPictureNames).
  // ensures: false with `error` set when the frame cannot be written. A
  // failed write into a video is only found by Close.
  bool Write(const cv::Mat& image, const Frame& frame, double fps, std::string& error);

  // Finishes the video file and reads its frame count back; safe to call
  // twice.
  // ensures: false with `error` set when the finished file does not hold
  // every frame written (a full disk, a size limit, a device that refuses
  // writes).
  bool Close(std::string& error);

  int64_t frames_written() const { return written_; }
  // True once a frame had to be resized to fit the video.
  bool resized_any() const { return resized_any_; }
  // The video's codec ("H.264", "MPEG-4 Visual", "Motion JPEG") once it is
  // open; empty for a folder of images.
  const std::string& codec() const { return codec_; }

 private:
  void ReleasePipe();

  std::string path_;
  std::string ffmpeg_path_;  // what FFmpeg is given for path_
  bool video_ = false;
  std::string close_error_;
  int pipe_fd_ = -1;  // a video that is a named pipe, until FFmpeg opens it
  cv::VideoWriter writer_;
  std::string codec_;
  cv::Size size_;
  int64_t written_ = 0;
  bool resized_any_ = false;
  vostrel_lines::AnnotatedPictureNames names_;
};

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_ANNOTATED_WRITER_H
