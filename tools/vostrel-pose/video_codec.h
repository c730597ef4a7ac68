// The codec of an annotated video file.
#ifndef VOSTREL_POSE_VIDEO_CODEC_H
#define VOSTREL_POSE_VIDEO_CODEC_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace vostrel_pose {

struct VideoCodec {
  int fourcc;
  const char* name;  // as the summary names it: "H.264"
};

// The codecs a video file of `extension` (lower case, with its dot) is
// written with, best first: H.264 for .mp4, .m4v and .mov, where FFmpeg has
// an encoder for it (Debian's has libx264), then MPEG-4 Visual, which every
// FFmpeg has; Motion JPEG for .avi and .mkv.
std::vector<VideoCodec> CodecsFor(const std::string& extension);

// Opens `writer` on `path` through FFmpeg with the first of `codecs` it can
// write. ensures: that codec's name, or nullptr when none opens (`writer`
// closed).
const char* OpenVideo(cv::VideoWriter& writer, const std::string& path, const std::vector<VideoCodec>& codecs,
                      double fps, cv::Size size);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_VIDEO_CODEC_H
