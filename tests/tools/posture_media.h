// Videos and pictures that script a posture sequence for posture.onnx: each
// plain frame's colour sets the posture its person shows.
#ifndef VOSTREL_TESTS_TOOLS_POSTURE_MEDIA_H
#define VOSTREL_TESTS_TOOLS_POSTURE_MEDIA_H

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

#include "pose_process.h"

// A 128 x 96 frame (the size the fixtures' letterbox is designed for):
// 'N' red (no finding, "none"), 'U' yellow (uneven shoulders), 'H' magenta
// (head down or lying), 'B' black (nobody).
cv::Mat PostureFrame(char posture);

// A motion-JPEG video at 10 frames per second in `dir`, one frame per
// character of `postures`.
std::string WritePostureVideo(const ScratchDir& dir, const std::string& name, const std::string& postures);

inline std::string Repeat(char c, size_t n) { return std::string(n, c); }

#endif  // VOSTREL_TESTS_TOOLS_POSTURE_MEDIA_H
