// The library end to end with the default model's float file on OpenCV's
// basketball1.png. Expected figures come from the original graph run on
// TensorFlow.js's CPU backend (basketball1_reference.h), not from this
// library; the int8 default is held against this file (int8_models_test.cpp).
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "basketball1_reference.h"
#include "vostrel/vostrel.h"

namespace {

std::string ModelPath(const char* file) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : "models") + "/" + file;
}

// Differences allowed between the library and the reference: float rounding
// of two runtimes for keypoints and scores, integer rounding for box corners.
constexpr float kKptTolPx = 0.01f;
constexpr float kScoreTol = 1e-3f;
constexpr float kBoxTolPx = 1.0f;
// Keypoints this far from the default keypoint threshold (0.45) on either
// side must be kept or zeroed; closer ones may go either way.
constexpr float kKeptAbove = 0.5f;
constexpr float kZeroedBelow = 0.4f;

float CentreDistance(const DetInf& d, const reference::Person& p) {
  return std::hypot(0.5f * (d.x1 + d.x2) - 0.5f * (p.box[0] + p.box[2]),
                    0.5f * (d.y1 + d.y2) - 0.5f * (p.box[1] + p.box[3]));
}

TEST(DefaultModel_Basketball, FindsTheReferencePeopleAndTheirKeypoints) {
  const cv::Mat frame = cv::imread(std::string(VOSTREL_SAMPLE_DIR) + "/basketball1.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(frame.empty()) << "sample picture missing";
  ASSERT_TRUE(frame.isContinuous());

  Vostrel detector;
  ASSERT_EQ(detector.init(ModelPath("default_float.onnx").c_str()), 0);
  PoseFrameResult result;
  ASSERT_EQ(detector.inference(frame.data, frame.rows, frame.cols, 3, result, false), 0);

  ASSERT_TRUE(result.has_person);
  ASSERT_EQ(result.det.size(), static_cast<size_t>(reference::kPersonCount));
  ASSERT_EQ(result.kpt.size(), result.det.size());
  std::vector<bool> taken(result.det.size(), false);
  for (const reference::Person& ref : reference::kPersons) {
    size_t best = 0;
    for (size_t i = 1; i < result.det.size(); ++i) {
      if (CentreDistance(result.det[i], ref) < CentreDistance(result.det[best], ref)) best = i;
    }
    ASSERT_FALSE(taken[best]) << "two reference people matched one detection";
    taken[best] = true;
    SCOPED_TRACE(testing::Message() << "reference person with score " << ref.score);

    const DetInf& det = result.det[best];
    EXPECT_NEAR(det.x1, ref.box[0], kBoxTolPx);
    EXPECT_NEAR(det.y1, ref.box[1], kBoxTolPx);
    EXPECT_NEAR(det.x2, ref.box[2], kBoxTolPx);
    EXPECT_NEAR(det.y2, ref.box[3], kBoxTolPx);
    EXPECT_NEAR(det.score, ref.score, kScoreTol);

    const std::vector<KptInf>& kpts = result.kpt[best];
    ASSERT_EQ(kpts.size(), 17u);
    for (int k = 0; k < 17; ++k) {
      SCOPED_TRACE(testing::Message() << "keypoint " << k);
      const float* want = ref.kpts[k];
      if (want[2] >= kKeptAbove) {
        EXPECT_NEAR(kpts[k].x, want[0], kKptTolPx);
        EXPECT_NEAR(kpts[k].y, want[1], kKptTolPx);
        EXPECT_NEAR(kpts[k].score, want[2], kScoreTol);
      } else if (want[2] <= kZeroedBelow) {
        EXPECT_EQ(kpts[k].x, 0.0f);
        EXPECT_EQ(kpts[k].y, 0.0f);
        EXPECT_EQ(kpts[k].score, 0.0f);
      }
    }
  }
}

TEST(DefaultModel_Basketball, FindsNobodyInAnEmptyFrame) {
  // Uniform grey: the anchors without a person must stay far below the
  // detection threshold, in the float file and the int8 one.
  const std::vector<uint8_t> frame(480 * 640 * 3, 114);
  for (const char* model : {"default_float.onnx", "default.onnx"}) {
    SCOPED_TRACE(model);
    Vostrel detector;
    ASSERT_EQ(detector.init(ModelPath(model).c_str()), 0);
    PoseFrameResult result;
    ASSERT_EQ(detector.inference(frame.data(), 480, 640, 3, result, false), 0);
    EXPECT_FALSE(result.has_person);
    EXPECT_TRUE(result.det.empty());
  }
}

}  // namespace
