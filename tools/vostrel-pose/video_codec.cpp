#include "video_codec.h"

namespace vostrel_pose {

std::vector<VideoCodec> CodecsFor(const std::string& extension) {
  if (extension == ".avi" || extension == ".mkv") return {{cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), "Motion JPEG"}};
  return {{cv::VideoWriter::fourcc('a', 'v', 'c', '1'), "H.264"},
          {cv::VideoWriter::fourcc('m', 'p', '4', 'v'), "MPEG-4 Visual"}};
}

const char* OpenVideo(cv::VideoWriter& writer, const std::string& path, const std::vector<VideoCodec>& codecs,
                      double fps, cv::Size size) {
  for (const VideoCodec& codec : codecs) {
    // A codec FFmpeg has no encoder for fails here, before the file is opened.
    if (writer.open(path, cv::CAP_FFMPEG, codec.fourcc, fps, size, true)) return codec.name;
  }
  return nullptr;
}

}  // namespace vostrel_pose
