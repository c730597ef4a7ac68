// The detector with models of every output layout, over the scripted
// runtime double: what init accepts and prints, suppression in the frame
// results, and posture refused for models without the COCO-17 keypoints.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detector/fake_pose_model.h"
#include "support/capture_output.h"
#include "support/case_name.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using model_infer_double::MakeInfo;
using model_infer_double::script;

// Feeds the detector scripted models with different output shapes and checks that each is
// recognised, refused with a reason, or accepted with limits. A model is written into the shared
// runtime script, init reads its shapes and metadata and settles the layout, and inference decodes
// the scripted bytes, removing overlapping boxes where the layout or the metadata asks for it.
// Init and Infer both leave their printed text in the same two fixture strings, so the text has to
// be checked before the next call.
constexpr int kSide = 64;
// The sum of 8 * 8, 4 * 4 and 2 * 2 cells, which are the YOLO grids at strides 8, 16 and 32.
constexpr int kAnchors = 84;  // 64 x 64 input

// The runtime double holds outputs as raw bytes, so the floats are copied over with their
// representation unchanged.
std::vector<uint8_t> Bytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(float));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A dense output (1, 5 + 3K, 84) with the given anchors filled.
struct DenseModel {
  int keypoints;
  std::vector<float> values;

  // With 17 keypoints this is 56 rows of 84 values. Anchors that are never filled keep confidence
  // 0 and fall under the detection threshold, so only the people added show up.
  explicit DenseModel(int k = 17) : keypoints(k), values(static_cast<size_t>(5 + 3 * k) * kAnchors, 0.0f) {}
  // Fills column n, which must be below 84; using the same n twice overwrites the first person.
  // Corners become centre and size, so (8, 8)-(40, 56) is stored as 24, 32, 32, 48. The confidence
  // is stored as a finished score, not as a logit as in FakePoseModel.
  void Person(int n, float x1, float y1, float x2, float y2, float confidence) {
    const float v[5] = {(x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1, confidence};
    for (int c = 0; c < 5; ++c) values[c * kAnchors + n] = v[c];
    for (int k = 0; k < keypoints; ++k) {
      // Keypoint k sits k pixels right of and below the box corner, so a test can tell which one
      // it reads: for x1 = 8, keypoint 3 has x = 11.
      values[(5 + 3 * k) * kAnchors + n] = x1 + k;
      values[(6 + 3 * k) * kAnchors + n] = y1 + k;
      values[(7 + 3 * k) * kAnchors + n] = 0.9f;
    }
  }
  // The values are copied into the script at this moment, so people added afterwards are not seen
  // until the next Install.
  void Install() const {
    script().input_info = MakeInfo("images", FLOAT32, {1, 3, kSide, kSide});
    script().output_infos = {MakeInfo("output0", FLOAT32, {1, 5 + 3 * keypoints, kAnchors})};
    script().output_count = 1;
    script().output_bytes = {Bytes(values)};
  }
};

class Detector_Layouts : public ::testing::Test {
 protected:
  void SetUp() override { model_infer_double::reset(); }
  // Cleared after the test as well, so these shapes and metadata do not stay behind in the shared
  // script.
  void TearDown() override { model_infer_double::reset(); }

  int Init(Vostrel& detector) {
    CaptureOutput cap;
    const int rc = detector.init("model.onnx");
    cap.stop();
    out = cap.out();
    err = cap.err();
    return rc;
  }
  int Infer(Vostrel& detector, PoseFrameResult& result, bool posture) {
    const std::vector<uint8_t> frame(kSide * kSide * 3, 0);
    CaptureOutput cap;
    const int rc = detector.inference(frame.data(), kSide, kSide, 3, result, posture);
    cap.stop();
    out = cap.out();
    err = cap.err();
    return rc;
  }

  std::string out;
  std::string err;
};

TEST_F(Detector_Layouts, DenseModelPrintsItsOutputAndLayoutAndMergesAPersonsCells) {
  DenseModel model;
  model.Person(10, 8, 8, 40, 56, 0.9f);
  // Shifted by one pixel, the two boxes share 31 * 48 = 1488 of 1584 pixels, an IoU of about 0.94.
  // That is above 0.7, so the weaker one is dropped.
  model.Person(11, 9, 8, 41, 56, 0.8f);   // the same person one cell on
  // Starts at x = 44, right of both other boxes, so it overlaps neither and survives.
  model.Person(50, 44, 4, 60, 30, 0.6f);  // someone else
  model.Install();
  Vostrel detector;
  ASSERT_EQ(Init(detector), 0) << err;
  EXPECT_NE(out.find("pose engine path: model.onnx\n"
                     "pose input images shape=1 3 64 64 type=0\n"
                     "pose output[0] output0 shape=1 56 84 type=0\n"
                     "pose output layout: dense keypoints=17 nms_iou=0.7\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(err, "");

  PoseFrameResult result;
  ASSERT_EQ(Infer(detector, result, false), 0) << err;
  ASSERT_EQ(result.det.size(), 2u);
  EXPECT_EQ(result.det[0].x1, 8);
  EXPECT_EQ(result.det[0].y2, 56);
  EXPECT_EQ(result.det[1].x1, 44);
  ASSERT_EQ(result.kpt[0].size(), 17u);
  EXPECT_EQ(result.kpt[0][3].x, 11.0f);
  EXPECT_EQ(out, "pose decoded detections: 3\npose detections after suppression: 2\n");
}

TEST_F(Detector_Layouts, RawModelFindsTheWholeClusterUnlessTheModelAsksForSuppression) {
  FakePoseModel model(kSide, kSide);
  model.AddPerson(1, 1, 3.0f, 8, 8, 40, 56, {});
  model.AddPerson(2, 1, 2.5f, 9, 8, 41, 56, {});
  model.Install();
  const std::string raw_lines = "pose output[2] kpt_raw shape=1 51 84 type=0\n";
  // Comparing the tail of the text proves that nothing follows it, which is how the missing layout
  // line is checked.
  const auto ends_with = [this](const std::string& tail) {
    return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
  };
  {
    Vostrel detector;
    ASSERT_EQ(Init(detector), 0);
    EXPECT_TRUE(ends_with(raw_lines)) << out;  // no layout line
    PoseFrameResult result;
    ASSERT_EQ(Infer(detector, result, false), 0);
    // Without the metadata key both overlapping boxes stay in the result for this layout, whereas
    // the dense one is suppressed at 0.7 without being asked.
    EXPECT_EQ(result.det.size(), 2u);
  }
  // The key takes effect through an init, so a second detector is created. The model itself is
  // still in the script.
  script().metadata["vostrel.nms_iou"] = "0.7";
  Vostrel detector;
  ASSERT_EQ(Init(detector), 0);
  EXPECT_TRUE(ends_with(raw_lines + "pose output layout: raw keypoints=17 nms_iou=0.7\n")) << out;
  PoseFrameResult result;
  ASSERT_EQ(Infer(detector, result, false), 0);
  ASSERT_EQ(result.det.size(), 1u);
  EXPECT_EQ(result.det[0].x1, 8);
  EXPECT_NE(out.find("pose decoded detections: 2\npose detections after suppression: 1\n"), std::string::npos);
}

struct RefusedModel {
  const char* label;
  std::vector<ModelInferTensorInfo> outputs;
  std::string metadata;  // vostrel.nms_iou, empty: none
  std::string err;
};

// The cases stop at different checks. Two outputs are refused by their number, though either shape
// alone would be a valid dense one. In (1, 57, 85) no dimension is 84, and 85 is not 6 + 3K. The
// shape (1, 300, 57) does fit, with 300 rows and K = 17, so the metadata value is what gets
// refused there.
const RefusedModel kRefusedModels[] = {
    {"no outputs", {}, "", "pose engine requires 1 input and 3 outputs, actual input=1, output=0\n"},
    {"two outputs", {MakeInfo("a", FLOAT32, {1, 56, 84}), MakeInfo("b", FLOAT32, {1, 56, 84})}, "",
     "pose engine requires 1 input and 3 outputs, actual input=1, output=2\n"},
    {"one output of no layout", {MakeInfo("out", FLOAT32, {1, 57, 85})}, "",
     "pose output[0] out shape=1 57 85 fits no output layout: dense needs (1, 5+3K, N) or (1, N, 5+3K) with N=84 "
     "for the 64x64 input, post-suppression (1, M, 6+3K) with M<=1000; K in 1..200\n"},
    {"a key out of range", {MakeInfo("out", FLOAT32, {1, 300, 57})}, "0",
     "pose model metadata vostrel.nms_iou must be a number in (0, 1], got \"0\"\n"},
};

class Detector_LayoutsRefused : public Detector_Layouts, public ::testing::WithParamInterface<RefusedModel> {};

TEST_P(Detector_LayoutsRefused, InitSaysWhyAndLeavesTheInstanceNotReady) {
  const RefusedModel& c = GetParam();
  script().input_info = MakeInfo("images", FLOAT32, {1, 3, kSide, kSide});
  script().output_infos = c.outputs;
  script().output_count = c.outputs.size();
  if (!c.metadata.empty()) script().metadata["vostrel.nms_iou"] = c.metadata;
  Vostrel detector;
  EXPECT_EQ(Init(detector), -1);
  EXPECT_EQ(err, c.err);
  // The case with two outputs is left out of the loop below, because it is refused by count; with
  // no outputs the loop has nothing to look for.
  EXPECT_EQ(detector.get_status(0), -1);
  // Every output the model has is printed before a shape is refused.
  for (size_t i = 0; i < c.outputs.size() && c.outputs.size() != 2; ++i)
    EXPECT_NE(out.find("pose output[" + std::to_string(i) + "] "), std::string::npos);
  CaptureOutput quiet;
  detector.uninit_model();
}

INSTANTIATE_TEST_SUITE_P(Models, Detector_LayoutsRefused, ::testing::ValuesIn(kRefusedModels), NameFromLabel());

TEST_F(Detector_Layouts, OtherKeypointCountsDecodeButRefusePosture) {
  // Two keypoints make 5 + 3 * 2 = 11 rows, still a valid dense shape, so init succeeds and only
  // warns.
  DenseModel model(2);
  model.Person(20, 10, 10, 30, 50, 0.9f);
  model.Install();
  Vostrel detector;
  ASSERT_EQ(Init(detector), 0);
  EXPECT_EQ(err, "warning: pose model has 2 keypoints, not the 17 COCO keypoints: posture classification is refused\n");
  EXPECT_NE(out.find("pose output layout: dense keypoints=2 nms_iou=0.7\n"), std::string::npos);

  PoseFrameResult result;
  result.frame_id = "kept";
  result.posture_code = 3;
  // Refused before the runtime runs, as the call count below confirms, and therefore the result
  // keeps what the caller put in it.
  EXPECT_EQ(Infer(detector, result, true), -2);
  EXPECT_EQ(err, "posture classification needs the 17 COCO keypoints, the pose model has 2\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(result.posture_code, 3);  // untouched
  EXPECT_EQ(script().inference_calls, 0);

  ASSERT_EQ(Infer(detector, result, false), 0);
  ASSERT_EQ(result.kpt.size(), 1u);
  ASSERT_EQ(result.kpt[0].size(), 2u);
  EXPECT_EQ(result.kpt[0][1].x, 11.0f);
  EXPECT_EQ(result.kpt[0][1].y, 11.0f);
}

}  // namespace
