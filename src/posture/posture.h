// Rule-based sitting-posture classification of the most prominent person.
#ifndef VOSTREL_POSTURE_H
#define VOSTREL_POSTURE_H

#include <opencv2/core.hpp>

#include "posture/hyper_parameters.h"
#include "vostrel/vostrel.h"

// Requires: result.det and result.kpt paired by index, weak keypoints zeroed.
// Ensures: false with posture_code 4 (nothing else written) when no person is
// usable; otherwise true with posture_code, side_face and measurements set.
// `image` is not read.
bool detectPosture(const cv::Mat& image, PoseFrameResult& result, const VostrelHyperParameters& params);

#endif  // VOSTREL_POSTURE_H
