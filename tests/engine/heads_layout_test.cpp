// The heads layout in the engine and the detector: recognition by names and
// shapes, the init line for six outputs that do not fit, the mapping of the
// decoded people through the letterbox, and a detector running such a model
// over the scripted runtime.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/heads_layout.h"
#include "engine/output_layout.h"
#include "engine/yolo_pose_engine.h"
#include "support/capture_output.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using model_infer_double::MakeInfo;
using model_infer_double::script;
using yolo_pose_engine::Detection;
using yolo_pose_engine::ImageInfo;
using yolo_pose_engine::OutputLayout;
using yolo_pose_engine::OutputLayoutKind;

ModelInferTensorInfo Input(int h, int w) { return MakeInfo("image", FLOAT32, {1, 3, h, w}); }

// The six head records for an input of h x w, K keypoints, in the converter's order.
std::vector<ModelInferTensorInfo> HeadInfos(int h, int w, int k = 17) {
  // Entry i belongs to kHeadNames[i]. The head grid is a quarter of the input each way, so 256 x
  // 320 gives 64 x 80, and the last two heads have a y and an x plane per keypoint.
  const int channels[6] = {1, 2, 2, k, 2 * k, 2 * k};
  std::vector<ModelInferTensorInfo> infos;
  for (int i = 0; i < 6; ++i)
    infos.push_back(MakeInfo(yolo_pose_engine::kHeadNames[i], FLOAT32, {1, channels[i], h / 4, w / 4}));
  return infos;
}

bool Recognise(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs,
               OutputLayout& layout, std::string& problem) {
  return yolo_pose_engine::RecogniseLayout(input, outputs, layout, problem);
}

TEST(Engine_HeadsLayout, RecognisedByNamesAndShapesInAnyOrder) {
  struct Case {
    const char* what;
    ModelInferTensorInfo input;
    std::vector<ModelInferTensorInfo> outputs;
    int keypoints;
  };
  // The swaps put the centre head last and exchange the box scale with the keypoint heatmap, so
  // matching by position would find the wrong channel counts.
  std::vector<ModelInferTensorInfo> shuffled = HeadInfos(256, 320);
  std::swap(shuffled[0], shuffled[5]);
  std::swap(shuffled[1], shuffled[3]);
  // The NHWC row keeps its sides in dimensions 1 and 2, and its heads must be 384 / 4 = 96 by 480
  // / 4 = 120. The row with 5 keypoints shows that K is not fixed at 17.
  const Case cases[] = {
      {"the converter's order", Input(256, 320), HeadInfos(256, 320), 17},
      {"shuffled", Input(256, 320), shuffled, 17},
      {"K from the keypoint heatmap", Input(256, 320), HeadInfos(256, 320, 5), 5},
      {"byte input, NHWC, 384 x 480", MakeInfo("image", UINT8, {1, 384, 480, 3}), HeadInfos(384, 480), 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutputLayout layout;
    std::string problem;
    ASSERT_TRUE(Recognise(c.input, c.outputs, layout, problem)) << problem;
    EXPECT_EQ(layout.kind, OutputLayoutKind::kHeads);
    EXPECT_EQ(layout.keypoints, c.keypoints);
    // The heads layout needs no overlap suppression, which the init line prints as nms_iou=off.
    EXPECT_FALSE(layout.suppress);
  }
  EXPECT_STREQ(yolo_pose_engine::LayoutName(OutputLayoutKind::kHeads), "heads");
}

TEST(Engine_HeadsLayout, SixOutputsThatDoNotFitAreNamed) {
  struct Case {
    const char* what;
    ModelInferTensorInfo input;
    std::vector<ModelInferTensorInfo> outputs;
    const char* named;  // text the init line must hold
  };
  std::vector<ModelInferTensorInfo> renamed = HeadInfos(256, 320);
  renamed[2].name = "box_offset_0";
  std::vector<ModelInferTensorInfo> twice = HeadInfos(256, 320);
  // The rename leaves kpt_regress absent and kpt_offset present twice; the message is expected to
  // name the absent one.
  twice[4].name = "kpt_offset";
  std::vector<ModelInferTensorInfo> channels = HeadInfos(256, 320);
  channels[1].shape[1] = 3;
  std::vector<ModelInferTensorInfo> pairs = HeadInfos(256, 320);
  // The heatmap still says 17 keypoints, so the regression head must have 2 * 17 = 34 planes. One
  // plane per keypoint is refused.
  pairs[4].shape[1] = 17;
  std::vector<ModelInferTensorInfo> nhwc = HeadInfos(256, 320);
  nhwc[0].shape = {1, 64, 80, 1};
  const Case cases[] = {
      {"a name missing", Input(256, 320), renamed, "(box_offset is missing or repeated)"},
      {"a name twice", Input(256, 320), twice, "(kpt_regress is missing or repeated)"},
      {"a head's channels", Input(256, 320), channels, "output box_scale shape=1 3 64 80, expected (1, 2, 64, 80)"},
      {"regression pairs", Input(256, 320), pairs, "output kpt_regress shape=1 17 64 80, expected (1, 34, 64, 80)"},
      {"heads of another input size", Input(384, 480), HeadInfos(256, 320), "expected (1, 1, 96, 120) for the 480x384"},
      {"channels last", Input(256, 320), nhwc, "output center shape=1 64 80 1"},
      {"input side not a multiple of 4", Input(254, 320), HeadInfos(256, 320), "multiples of 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutputLayout layout;
    std::string problem;
    EXPECT_FALSE(Recognise(c.input, c.outputs, layout, problem));
    // Finding the text at position 0 makes this a prefix check, so the detail looked up below
    // follows a fixed opening.
    EXPECT_EQ(problem.rfind("pose engine cannot place 6 outputs in the heads layout: ", 0), 0u) << problem;
    EXPECT_NE(problem.find(c.named), std::string::npos) << problem;
  }
}

// One person on a 16 x 20 grid (input 64 x 80), in the records' order.
struct HeadBuffers {
  // This must stay declared before planes and be filled first, because the constructor takes each
  // buffer's size from its channel count.
  std::vector<ModelInferTensorInfo> infos = HeadInfos(64, 80);
  std::vector<std::vector<float>> planes;

  HeadBuffers() {
    for (const ModelInferTensorInfo& info : infos)
      planes.emplace_back(static_cast<size_t>(info.shape[1]) * 16 * 20, 0.0f);
    // Heads 0 and 3 hold logits and start where the sigmoid is exactly 0. The other heads are
    // plain numbers, for which 0 means no size, shift or offset.
    std::fill(planes[0].begin(), planes[0].end(), -1000.0f);
    std::fill(planes[3].begin(), planes[3].end(), -1000.0f);
  }
  // head follows the order of the records, and inside a head the planes are stored one after
  // another. Returning a reference lets the tests write single cells.
  float& At(int head, int plane, int r, int c) { return planes[head][(static_cast<size_t>(plane) * 16 + r) * 20 + c]; }
};

TEST(Engine_HeadsLayout, PeopleMapBackThroughTheLetterboxAndClampToTheFrame) {
  HeadBuffers b;
  // The box spans rows 5 to 11 and columns 8.5 to 11.5. One cell is 4 input pixels, or 8 frame
  // pixels at scale 1/2, so x runs from 68 to 92.
  b.At(0, 0, 8, 10) = 3.0f;  // centre at cell (8, 10), input pixels (32, 40)
  b.At(1, 0, 8, 10) = 6.0f;  // 24 x 12 input pixels
  b.At(1, 1, 8, 10) = 3.0f;
  // The y offset of 0.5 at the found cell gives row 6.5, and the odd keypoints land one column to
  // the right, at 11.
  for (int k = 0; k < 16; ++k) {
    b.At(4, 2 * k, 8, 10) = -2.0f;  // regressed to cell (6, 10 + k % 2)
    b.At(4, 2 * k + 1, 8, 10) = static_cast<float>(k % 2);
    b.At(3, k, 6, 10 + k % 2) = 4.0f;
    b.At(5, 2 * k, 6, 10 + k % 2) = 0.5f;
  }
  // The last keypoint regressed far past the box's right edge, on an even heatmap.
  b.At(4, 2 * 16, 8, 10) = -2.0f;
  b.At(4, 2 * 16 + 1, 8, 10) = 20.0f;
  // The range is plane 16, which starts at 16 * 16 * 20 = 5120. A logit of 0 gives 0.5 in every
  // cell, so only the distance decides where the keypoint lands.
  std::fill(b.planes[3].begin() + 16 * 16 * 20, b.planes[3].end(), 0.0f);
  // A 160 x 128 frame letterboxed into 80 x 64 at scale 1/2, no padding;
  // and a 160 x 96 frame, padded by 8 input rows at the top.
  struct Case {
    ImageInfo image;
    float y_shift;  // frame rows of the top padding
    int src_h;
  } cases[] = {{{0.5f, 0, 0, 80, 64, 160, 128}, 0.0f, 128}, {{0.5f, 0, 8, 80, 64, 160, 96}, 16.0f, 96}};
  // In the padded case the 8 input rows are removed before scaling back: the top edge is (5 * 4 -
  // 8) / 0.5 = 24 instead of 40, a shift of 16 frame rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frame height " << c.src_h);
    std::vector<Detection> detections;
    CaptureOutput cap;
    OutputLayout layout;
    layout.kind = OutputLayoutKind::kHeads;
    ASSERT_TRUE(yolo_pose_engine::DecodeLayout(layout, b.infos, b.planes, c.image, 0.25f, detections));
    cap.stop();
    EXPECT_EQ(cap.out(), "pose decoded detections: 1\n");
    ASSERT_EQ(detections.size(), 1u);
    const Detection& d = detections[0];
    // Box rows 5..11 and columns 8.5..11.5 of the grid.
    EXPECT_FLOAT_EQ(d.x1, 8.5f * 4 * 2);
    EXPECT_FLOAT_EQ(d.x2, 11.5f * 4 * 2);
    EXPECT_FLOAT_EQ(d.y1, 5.0f * 4 * 2 - c.y_shift);
    EXPECT_FLOAT_EQ(d.y2, 11.0f * 4 * 2 - c.y_shift);
    // The mean covers 16 keypoints, not 17: the last one is 19 columns from its target, so its
    // weight is practically 0 and falls below the floor.
    EXPECT_FLOAT_EQ(d.score, 1.0f / (1.0f + std::exp(-3.0f)) / (1.0f + std::exp(-4.0f)));
    ASSERT_EQ(d.keypoints.size(), 17u);
    EXPECT_FLOAT_EQ(d.keypoints[0].x, 10.0f * 8);
    EXPECT_FLOAT_EQ(d.keypoints[0].y, 6.5f * 8 - c.y_shift);
    EXPECT_FLOAT_EQ(d.keypoints[7].x, 11.0f * 8);
    // Regressed to column 30, searched inside the box: its last column, 11.
    EXPECT_FLOAT_EQ(d.keypoints[16].x, 11.0f * 8);
  }
  // Nothing at a threshold above the person's score; records that do not
  // match the buffers are refused.
  std::vector<Detection> none;
  OutputLayout layout;
  layout.kind = OutputLayoutKind::kHeads;
  CaptureOutput quiet;
  EXPECT_TRUE(yolo_pose_engine::DecodeLayout(layout, b.infos, b.planes, {0.5f, 0, 0, 80, 64, 160, 128}, 0.99f, none));
  EXPECT_TRUE(none.empty());
  // A 160 x 128 input would need a 32 x 40 grid, which the 16 x 20 records do not have, so
  // decoding is refused.
  EXPECT_FALSE(yolo_pose_engine::DecodeLayout(layout, b.infos, b.planes, {0.5f, 0, 0, 160, 128, 160, 128}, 0.25f, none));
  // One value short in a single head is enough for a refusal. It damages the shared buffers, so it
  // has to come last.
  b.planes[4].pop_back();
  EXPECT_FALSE(yolo_pose_engine::DecodeLayout(layout, b.infos, b.planes, {0.5f, 0, 0, 80, 64, 160, 128}, 0.25f, none));
  EXPECT_TRUE(none.empty());
}

TEST(Engine_HeadsLayout, ArbitraryHeadValuesGiveFiniteSortedPeopleInsideTheFrame) {
  // Any bit pattern, NaN and infinities included, in every head.
  std::mt19937 rng(7);
  // The frame is 160 x 96, which gives the limits 159 and 95 below: results clamp to the last
  // pixel, not to the frame's size.
  const ImageInfo image{0.5f, 0, 8, 80, 64, 160, 96};
  OutputLayout layout;
  layout.kind = OutputLayoutKind::kHeads;
  for (int round = 0; round < 200; ++round) {
    HeadBuffers b;
    for (std::vector<float>& plane : b.planes) {
      for (float& v : plane) {
        // Copying 32 random bits into the float reaches NaNs, infinities, subnormals and both
        // zeros, which a float distribution would not produce.
        const uint32_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
      }
    }
    std::vector<Detection> detections;
    CaptureOutput quiet;
    ASSERT_TRUE(yolo_pose_engine::DecodeLayout(layout, b.infos, b.planes, image, 0.0f, detections));
    quiet.stop();
    ASSERT_LE(detections.size(), 6u);
    for (size_t i = 0; i < detections.size(); ++i) {
      const Detection& d = detections[i];
      // Comparisons with NaN are false, so these range checks also reject a NaN coordinate.
      for (float v : {d.x1, d.x2}) EXPECT_TRUE(v >= 0.0f && v <= 159.0f) << v;
      for (float v : {d.y1, d.y2}) EXPECT_TRUE(v >= 0.0f && v <= 95.0f) << v;
      EXPECT_TRUE(d.score >= 0.0f && d.score <= 1.0f) << d.score;
      if (i > 0) {
        EXPECT_GE(detections[i - 1].score, d.score);
      }
      ASSERT_EQ(d.keypoints.size(), 17u);
      for (const KptInf& k : d.keypoints) {
        EXPECT_TRUE(k.x >= 0.0f && k.x <= 159.0f && k.y >= 0.0f && k.y <= 95.0f) << k.x << ", " << k.y;
        EXPECT_TRUE(k.score >= 0.0f && k.score <= 1.0f) << k.score;
      }
    }
    // One failing round is enough; going on would bury it under up to 199 more.
    if (testing::Test::HasFailure()) break;
  }
}

std::vector<uint8_t> Bytes(const std::vector<float>& v) {
  std::vector<uint8_t> bytes(v.size() * sizeof(float));
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return bytes;
}

// The scripted runtime is state shared between tests, so it is reset on both sides: nothing left
// by an earlier test gets in, and this script does not leak out.
class Engine_HeadsLayoutDetector : public ::testing::Test {
 protected:
  void SetUp() override { model_infer_double::reset(); }
  void TearDown() override { model_infer_double::reset(); }
};

TEST_F(Engine_HeadsLayoutDetector, InitPrintsTheLayoutAndInferenceFindsThePersonWithPosture) {
  HeadBuffers b;
  // Sizes 12 and 8 around cell (8, 10) give rows 2 to 14 and columns 6 to 14. The frame has the
  // input's size, so one cell is 4 frame pixels.
  b.At(0, 0, 8, 10) = 3.0f;
  b.At(1, 0, 8, 10) = 12.0f;
  b.At(1, 1, 8, 10) = 8.0f;
  // Keypoints spread over the box so that posture has a person to judge.
  for (int k = 0; k < 17; ++k) {
    // The points fill rows 3 to 8 and columns 7 to 11, all inside the box. Regression is stored
    // relative to the centre cell, hence the subtraction of 8 and 10 below.
    const int r = 3 + k / 3, c = 7 + k % 5;
    b.At(4, 2 * k, 8, 10) = static_cast<float>(r - 8);
    b.At(4, 2 * k + 1, 8, 10) = static_cast<float>(c - 10);
    b.At(3, k, r, c) = 3.0f;
  }
  // The script has to be complete before init, which reads and prints these records.
  script().input_info = Input(64, 80);
  script().output_infos = b.infos;
  script().output_count = 6;
  // Buffers are pushed in the order of the records, since only their position links them to a
  // shape.
  for (const std::vector<float>& plane : b.planes) script().output_bytes.push_back(Bytes(plane));

  Vostrel detector;
  CaptureOutput cap;
  ASSERT_EQ(detector.init("model.onnx"), 0);
  cap.stop();
  EXPECT_NE(cap.out().find("pose output[5] kpt_offset shape=1 34 16 20 type=0\n"
                           "pose output layout: heads keypoints=17 nms_iou=off\n"),
            std::string::npos)
      << cap.out();
  EXPECT_EQ(cap.err(), "");

  // The picture's content does not matter, because the outputs come from the script; only its size
  // enters the mapping back to the frame.
  const std::vector<uint8_t> frame(64 * 80 * 3, 0);
  PoseFrameResult result;
  CaptureOutput run;
  const int rc = detector.inference(frame.data(), 64, 80, 3, result, true);
  run.stop();
  ASSERT_EQ(rc, 0) << run.err();
  ASSERT_EQ(result.det.size(), 1u) << run.out() << run.err();
  EXPECT_EQ(result.det[0].x1, 24);  // columns 6..14 of the grid
  EXPECT_EQ(result.det[0].x2, 56);
  EXPECT_EQ(result.det[0].y1, 8);   // rows 2..14, clamped into the 64-row frame
  EXPECT_EQ(result.det[0].y2, 56);
  ASSERT_EQ(result.kpt[0].size(), 17u);
  // Keypoint 0 sits at row 3, column 7 with no offset, so it maps to x = 7 * 4 and y = 3 * 4.
  EXPECT_EQ(result.kpt[0][0].x, 28.0f);
  EXPECT_EQ(result.kpt[0][0].y, 12.0f);
  EXPECT_NE(result.posture_code, 4) << run.out();
}

}  // namespace
