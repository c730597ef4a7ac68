/*
 * Makes the media the tests feed in: solid colour frames, Motion JPEG clips built from them, and
 * the parsed design record. WriteVideo draws one Plain frame per letter, so a clip is written as a
 * string such as "WWB", and FrameOffsets finds its frames again in the raw bytes.
 */
#include "cli_media.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

const cv::Size kFrameSize(128, 96);

const nlohmann::ordered_json& Design() {
  // Parsed on the first call only; later calls return the same object.
  static const nlohmann::ordered_json design = nlohmann::ordered_json::parse(ReadBytes(CliFixture("person.json")));
  return design;
}

cv::Mat Plain(char colour) {
  switch (colour) {
    case 'N': return cv::Mat(kFrameSize, CV_8UC3, cv::Scalar(0, 0, 255));
    case 'U': return cv::Mat(kFrameSize, CV_8UC3, cv::Scalar(0, 255, 255));
    case 'H': return cv::Mat(kFrameSize, CV_8UC3, cv::Scalar(255, 0, 255));
    default: return cv::Mat(kFrameSize, CV_8UC3, colour == 'W' ? cv::Scalar::all(255) : cv::Scalar::all(0));
  }
}

std::string WriteVideo(const ScratchDir& dir, const std::string& name, const std::string& colours, double fps) {
  const std::string path = dir.path(name);
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, kFrameSize);
  EXPECT_TRUE(writer.isOpened()) << path;
  for (char c : colours) writer.write(Plain(c));
  writer.release();
  return path;
}

std::vector<size_t> FrameOffsets(const std::string& bytes) {
  std::vector<size_t> at;
  // Adding to i, not subtracting from the unsigned size, keeps inputs under three bytes from
  // wrapping round.
  for (size_t i = 0; i + 2 < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xD8 &&
        static_cast<unsigned char>(bytes[i + 2]) == 0xFF) {
      at.push_back(i);
    }
  }
  return at;
}
