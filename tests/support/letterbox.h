// Letterbox geometries for engine tests and benchmarks.
#ifndef VOSTREL_TESTS_SUPPORT_LETTERBOX_H
#define VOSTREL_TESTS_SUPPORT_LETTERBOX_H

#include "engine/yolo_pose_engine.h"

namespace test_support {

// A 640 x 640 input letterboxed from a 1920 x 1080 frame.
inline yolo_pose_engine::ImageInfo FullHd() { return {640.0f / 1920.0f, 0, 140, 640, 640, 1920, 1080}; }

// A w x h input whose pixels are frame pixels.
inline yolo_pose_engine::ImageInfo Identity(int w, int h) { return {1.0f, 0, 0, w, h, w, h}; }

}  // namespace test_support

#endif  // VOSTREL_TESTS_SUPPORT_LETTERBOX_H
