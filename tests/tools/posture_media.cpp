/*
 * Turns a string of posture characters into solid-colour frames and encodes them, in order, as one
 * video file; the writer must be opened with the size of those frames.
 */
#include "posture_media.h"

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

cv::Mat PostureFrame(char posture) {
  cv::Scalar bgr;
  switch (posture) {
    case 'N': bgr = {0, 0, 255}; break;
    case 'U': bgr = {0, 255, 255}; break;
    case 'H': bgr = {255, 0, 255}; break;
    case 'B': bgr = {0, 0, 0}; break;
    // Not fatal: the still zero colour gives a black frame, as for 'B'.
    default: ADD_FAILURE() << "bad posture character " << posture;
  }
  return cv::Mat(cv::Size(128, 96), CV_8UC3, bgr);
}

std::string WritePostureVideo(const ScratchDir& dir, const std::string& name, const std::string& postures) {
  const std::string path = dir.path(name);
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0,
                         cv::Size(128, 96));
  EXPECT_TRUE(writer.isOpened()) << path;
  for (char c : postures) writer.write(PostureFrame(c));
  writer.release();
  return path;
}
