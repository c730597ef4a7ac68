// Camera-native frames with the default model on a real picture: an NV12
// frame made from it finds the same people as the packed BGR picture, within
// what the colour round trip changes. The float file: the int8 one adds its
// own rounding to the round trip's (more so on 64-bit Arm), and the intake is
// what is under test.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/semi_planar.h"
#include "vostrel/vostrel.h"

namespace {

std::string DefaultModel() {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : "models") + "/default_float.onnx";
}

TEST(DefaultModel_FrameFormats, Nv12FindsTheSamePeopleAsPackedBgr) {
  const cv::Mat bgr = cv::imread(std::string(VOSTREL_SAMPLE_DIR) + "/basketball1.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty()) << "sample picture missing";
  Vostrel detector;
  ASSERT_EQ(detector.init(DefaultModel().c_str()), 0);

  PoseFrameResult packed;
  ASSERT_EQ(detector.inference(bgr.data, bgr.rows, bgr.cols, 3, packed, false), 0);
  ASSERT_TRUE(packed.has_person);

  std::vector<uint8_t> buffer = SemiPlanar(bgr);
  vostrel::FrameView frame;
  frame.data = buffer.data();
  frame.height = bgr.rows;
  frame.width = bgr.cols;
  frame.format = vostrel::PixelFormat::NV12;
  PoseFrameResult nv12;
  ASSERT_EQ(detector.inference(frame, nv12, false), 0);

  // Same people in the same order; corners and confident keypoints within a
  // pixel or two, scores within two hundredths.
  ASSERT_EQ(nv12.det.size(), packed.det.size());
  for (size_t i = 0; i < packed.det.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "person " << i);
    const DetInf& a = packed.det[i];
    const DetInf& b = nv12.det[i];
    EXPECT_NEAR(b.x1, a.x1, 2);
    EXPECT_NEAR(b.y1, a.y1, 2);
    EXPECT_NEAR(b.x2, a.x2, 2);
    EXPECT_NEAR(b.y2, a.y2, 2);
    EXPECT_NEAR(b.score, a.score, 0.02f);
    for (size_t k = 0; k < packed.kpt[i].size(); ++k) {
      const KptInf& p = packed.kpt[i][k];
      const KptInf& q = nv12.kpt[i][k];
      if (p.score < 0.6f || q.score < 0.6f) continue;  // near the threshold either may be zeroed
      EXPECT_NEAR(q.x, p.x, 1.0f) << "keypoint " << k;
      EXPECT_NEAR(q.y, p.y, 1.0f) << "keypoint " << k;
    }
  }
}

}  // namespace
