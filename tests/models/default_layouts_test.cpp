// The default model written in each output layout by the converter
// (convert_movenet.py --layout): the library finds the same people in
// OpenCV's sample pictures through the shipped heads file (its float twin)
// and through the raw (post-processing in the graph), dense and
// post-suppression files.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "vostrel/vostrel.h"

namespace {

std::string ModelPath(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : "models") + "/" + name;
}

PoseFrameResult Detect(const std::string& model, const cv::Mat& frame) {
  Vostrel detector;
  PoseFrameResult result;
  EXPECT_EQ(detector.init(model.c_str()), 0) << model;
  EXPECT_EQ(detector.inference(frame.data, frame.rows, frame.cols, 3, result, false), 0) << model;
  return result;
}

TEST(DefaultModel_Layouts, EveryLayoutFindsTheSamePeople) {
  for (const char* picture : {"basketball1.png", "messi5.jpg"}) {
    SCOPED_TRACE(picture);
    const cv::Mat frame = cv::imread(std::string(VOSTREL_SAMPLE_DIR) + "/" + picture, cv::IMREAD_COLOR);
    ASSERT_FALSE(frame.empty()) << "sample picture missing";
    const PoseFrameResult raw = Detect(ModelPath("default_float.onnx"), frame);
    ASSERT_FALSE(raw.det.empty());
    for (const char* model : {"default_ingraph.onnx", "default_dense.onnx", "default_suppressed.onnx"}) {
      SCOPED_TRACE(model);
      const PoseFrameResult other = Detect(ModelPath(model), frame);
      // The same people in the same order (by score).
      ASSERT_EQ(other.det.size(), raw.det.size());
      for (size_t i = 0; i < raw.det.size(); ++i) {
        const DetInf& a = raw.det[i];
        const DetInf& b = other.det[i];
        EXPECT_LE(std::abs(a.x1 - b.x1), 1);
        EXPECT_LE(std::abs(a.y1 - b.y1), 1);
        EXPECT_LE(std::abs(a.x2 - b.x2), 1);
        EXPECT_LE(std::abs(a.y2 - b.y2), 1);
        EXPECT_NEAR(a.score, b.score, 1e-5f);
        ASSERT_EQ(other.kpt[i].size(), 17u);
        for (size_t k = 0; k < 17; ++k) {
          SCOPED_TRACE(k);
          EXPECT_NEAR(raw.kpt[i][k].x, other.kpt[i][k].x, 0.01f);
          EXPECT_NEAR(raw.kpt[i][k].y, other.kpt[i][k].y, 0.01f);
          EXPECT_NEAR(raw.kpt[i][k].score, other.kpt[i][k].score, 1e-5f);
        }
      }
    }
  }
}

}  // namespace
