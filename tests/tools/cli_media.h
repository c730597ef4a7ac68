// Pictures, videos and files for the vostrel-pose tests, made around the
// fixture models' designed person.
#ifndef VOSTREL_TESTS_TOOLS_CLI_MEDIA_H
#define VOSTREL_TESTS_TOOLS_CLI_MEDIA_H

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "pose_process.h"
#include "test_support.h"

// The frame size the fixtures' letterbox is designed for.
extern const cv::Size kFrameSize;


// The person the fixture models were built around, in frame pixels
// (person.json beside the models).
const nlohmann::ordered_json& Design();

// A frame of kFrameSize: white ('W') shows the fixture's person, black
// ('B') nobody; for posture.onnx red ('N') a person with no finding, yellow
// ('U') uneven shoulders, magenta ('H') head down.
cv::Mat Plain(char colour);

// A motion-JPEG video in `dir`, one frame per character of `colours`.
std::string WriteVideo(const ScratchDir& dir, const std::string& name, const std::string& colours, double fps);

// Offsets of the JPEG start-of-image markers in a motion-JPEG file: one per frame.
std::vector<size_t> FrameOffsets(const std::string& bytes);

#endif  // VOSTREL_TESTS_TOOLS_CLI_MEDIA_H
