// Output layouts: recognition from shapes, the suppression key, the dense
// and post-suppression decoders, suppression after decoding and Run through
// a layout.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/layout_decoders.h"
#include "engine/output_layout.h"
#include "engine/yolo_pose_engine.h"
#include "pose_outputs.h"
#include "support/capture_output.h"
#include "support/letterbox.h"
#include "support/model_infer_double.h"

namespace {

using model_infer_double::MakeInfo;
using model_infer_double::script;
using pose_outputs::Dense;
using pose_outputs::Rows;
using test_support::FullHd;
using test_support::Identity;
using yolo_pose_engine::Detection;
using yolo_pose_engine::ImageInfo;
using yolo_pose_engine::OutputLayout;
using yolo_pose_engine::OutputLayoutKind;

// Checks how a pose model's output tensors become detections, using synthetic shapes and
// hand-filled buffers in place of a model. RecogniseLayout and ChooseOutputLayout are tested on
// tensor descriptions alone. DecodeLayout is then driven through RunDecode with a layout built by
// hand, so a decoder failure cannot come from recognition, and Run finally covers the step from
// raw bytes to floats. Metadata, status codes and output bytes reach the engine through the global
// script() of the inference double, so tests that touch it must reset it. Expected coordinates are
// exact because the inputs are chosen to map back to whole pixels.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

ModelInferTensorInfo Input(int h, int w) { return MakeInfo("images", FLOAT32, {1, 3, h, w}); }
ModelInferTensorInfo Output(std::vector<int32_t> shape) { return MakeInfo("output0", FLOAT32, std::move(shape)); }

// Builds a layout without going through recognition, so a test can pair any kind with any
// suppression setting. The default of 0.7 equals what recognition fills in; a test that wants
// another overlap limit passes it.
OutputLayout Layout(OutputLayoutKind kind, int keypoints, bool suppress, float iou = 0.7f) {
  OutputLayout layout;
  layout.kind = kind;
  layout.keypoints = keypoints;
  layout.suppress = suppress;
  layout.nms_iou = iou;
  return layout;
}

// Everything one decode produced. Keeping the captured text beside the detections lets a test
// check the counts printed before and after suppression as well as the result itself.
struct Decoded {
  bool ok = false;
  std::vector<Detection> detections;
  std::string out;
  std::string err;
};

// Each call decodes into a new, empty vector, so an empty list after a failure shows that nothing
// was appended before the decoder gave up. The capture is stopped before its text is read, and
// failed expectations in the caller then print normally.
Decoded RunDecode(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& infos,
                  const std::vector<std::vector<float>>& buffers, const ImageInfo& image, float threshold) {
  Decoded d;
  CaptureOutput cap;
  d.ok = yolo_pose_engine::DecodeLayout(layout, infos, buffers, image, threshold, d.detections);
  cap.stop();
  d.out = cap.out();
  d.err = cap.err();
  return d;
}

TEST(Engine_Layout, RecognisedFromCountAndShapes) {
  struct Case {
    const char* what;
    ModelInferTensorInfo input;
    std::vector<std::vector<int32_t>> outputs;
    OutputLayoutKind kind;
    int keypoints;
    bool suppress;
  };
  // N follows from the input size as one anchor per cell at strides 8, 16 and 32: 640 x 640 gives
  // 6400 + 1600 + 400 = 8400, and 320 x 640 half of that, 4200. K follows from the other
  // dimension: 56 = 5 + 3 x 17 and 11 = 5 + 3 x 2 for dense, 57 = 6 + 3 x 17 and 9 = 6 + 3 x 1 for
  // rows. Three outputs count as raw whatever their shapes, with K fixed at 17.
  const Case cases[] = {
      {"three outputs of any shape", Input(64, 64), {{1, 2}, {5}, {1, 1, 1}}, OutputLayoutKind::kRaw, 17, false},
      {"dense, channels first", Input(640, 640), {{1, 56, 8400}}, OutputLayoutKind::kDense, 17, true},
      {"dense, anchors first", Input(640, 640), {{1, 8400, 56}}, OutputLayoutKind::kDense, 17, true},
      {"dense, K from the shape", Input(640, 640), {{1, 11, 8400}}, OutputLayoutKind::kDense, 2, true},
      {"dense, NHWC input of 320 x 640", MakeInfo("x", UINT8, {1, 320, 640, 3}), {{1, 56, 4200}},
       OutputLayoutKind::kDense, 17, true},
      // 84 anchors at 64 x 64, and 84 = 6 + 3 x 26: dense wins.
      {"dense that also reads as rows", Input(64, 64), {{1, 56, 84}}, OutputLayoutKind::kDense, 17, true},
      {"post-suppression", Input(640, 640), {{1, 300, 57}}, OutputLayoutKind::kSuppressed, 17, false},
      {"post-suppression of 1000 rows", Input(640, 640), {{1, 1000, 57}}, OutputLayoutKind::kSuppressed, 17, false},
      {"post-suppression, K from the shape", Input(64, 64), {{1, 1, 9}}, OutputLayoutKind::kSuppressed, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ModelInferTensorInfo> outputs;
    for (const auto& shape : c.outputs) outputs.push_back(Output(shape));
    OutputLayout layout;
    std::string problem;
    ASSERT_TRUE(yolo_pose_engine::RecogniseLayout(c.input, outputs, layout, problem)) << problem;
    EXPECT_EQ(layout.kind, c.kind);
    EXPECT_EQ(layout.keypoints, c.keypoints);
    EXPECT_EQ(layout.suppress, c.suppress);
    // The overlap limit is filled in even where suppress is false, so a layout that gets
    // suppression switched on later already holds a usable value.
    EXPECT_EQ(layout.nms_iou, 0.7f);
  }
}

TEST(Engine_Layout, ShapesThatFitNoLayoutAreNamed) {
  struct Case {
    const char* what;
    ModelInferTensorInfo input;
    std::vector<int32_t> shape;
  };
  // Each shape misses by one condition where possible. 612 columns would be 6 + 3 x 202, just past
  // the limit of 200 keypoints, and 1001 rows is one past the row limit. A 320 x 320 input has
  // 2100 anchors, so 8400 does not match it, and reading 8400 as columns would need 2798
  // keypoints. Five channels leave no room for a keypoint.
  const Case cases[] = {
      {"6 + 3K + 1 columns", Input(640, 640), {1, 300, 58}},
      {"1001 rows", Input(640, 640), {1, 1001, 57}},
      {"anchors of another input size", Input(320, 320), {1, 56, 8400}},
      {"input not a multiple of 32", Input(100, 100), {1, 56, 8400}},
      {"no keypoints", Input(640, 640), {1, 5, 8400}},
      {"too many keypoints", Input(640, 640), {1, 10, 612}},
      {"batch of two", Input(640, 640), {2, 56, 8400}},
      {"rank four", Input(640, 640), {1, 56, 8400, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutputLayout layout;
    std::string problem;
    EXPECT_FALSE(yolo_pose_engine::RecogniseLayout(c.input, {Output(c.shape)}, layout, problem));
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    // The message has to open with the tensor's index, name and shape, and stay on one line.
    EXPECT_EQ(problem.rfind("pose output[0] output0 shape=", 0), 0u) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos);
  }
  OutputLayout layout;
  std::string problem;
  ASSERT_FALSE(yolo_pose_engine::RecogniseLayout(Input(640, 640), {Output({1, 300, 58})}, layout, problem));
  EXPECT_EQ(problem,
            "pose output[0] output0 shape=1 300 58 fits no output layout: dense needs (1, 5+3K, N) or (1, N, 5+3K) "
            "with N=8400 for the 640x640 input, post-suppression (1, M, 6+3K) with M<=1000; K in 1..200");
  // One bad side is enough: 96 is a multiple of 32 but 100 is not. No anchor count can be derived
  // then, so the message states the rule instead of a number for N.
  ASSERT_FALSE(yolo_pose_engine::RecogniseLayout(Input(100, 96), {Output({1, 56, 8400})}, layout, problem));
  EXPECT_NE(problem.find("with N from an input whose sides are multiples of 32"), std::string::npos) << problem;
}

TEST(Engine_Layout, SuppressionKeyValues) {
  struct Case {
    const char* text;
    bool ok;
    float value;
  };
  // The accepted range is open at 0 and closed at 1. Blanks around the number are tolerated, while
  // trailing text, a second number, a decimal comma, a leading plus and the words nan and inf are
  // refused, although common parsing functions would take several of these in whole or in part.
  const Case cases[] = {{"0.7", true, 0.7f},  {"1", true, 1.0f},      {" 0.5\t", true, 0.5f}, {"1e-1", true, 0.1f},
                        {".25", true, 0.25f}, {"0", false, 0},         {"1.0001", false, 0},   {"-0.5", false, 0},
                        {"", false, 0},       {"abc", false, 0},       {"0.5x", false, 0},     {"0,5", false, 0},
                        {"nan", false, 0},    {"inf", false, 0},       {"+0.5", false, 0},     {"0.5 0.6", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Minus one lies outside the accepted range, so finding it afterwards proves that a refused
    // text leaves the caller's value untouched.
    float iou = -1.0f;
    EXPECT_EQ(yolo_pose_engine::ParseNmsIou(c.text, iou), c.ok);
    EXPECT_EQ(iou, c.ok ? c.value : -1.0f);
  }
}

// The double's script is global, so it is reset on both sides of each test: before, to drop what
// another test left, and after, so that metadata or a failing status set here does not leak out.
class Engine_LayoutChoice : public ::testing::Test {
 protected:
  void SetUp() override { model_infer_double::reset(); }
  void TearDown() override { model_infer_double::reset(); }

  // Warnings and the problem text are cleared for each call, but layout is carried over. A test
  // that calls this repeatedly therefore also checks that the old kind, suppress flag and overlap
  // limit are overwritten.
  bool Choose(std::vector<ModelInferTensorInfo> outputs, const ModelInferTensorInfo& input = Input(640, 640)) {
    warnings.clear();
    problem.clear();
    return yolo_pose_engine::ChooseOutputLayout(engine, input, outputs, layout, warnings, problem);
  }
  // The three outputs of the raw contract for a 640 x 640 input; 51 is 17 keypoints with three
  // values each. Being three in number is what makes them raw.
  static std::vector<ModelInferTensorInfo> Raw() {
    return {Output({1, 64, 8400}), Output({1, 1, 8400}), Output({1, 51, 8400})};
  }

  ModelInferEngine engine;
  OutputLayout layout;
  std::vector<std::string> warnings;
  std::string problem;
};

TEST_F(Engine_LayoutChoice, KeyTurnsSuppressionOnInEveryLayout) {
  ASSERT_TRUE(Choose(Raw()));
  EXPECT_FALSE(layout.suppress);
  EXPECT_EQ(yolo_pose_engine::DescribeLayout(layout), "pose output layout: raw keypoints=17 nms_iou=off");
  // The key applies from the next Choose on, since the metadata is queried during that call. It
  // stays set for the dense and post-suppression choices below, where it replaces 0.7 and turns
  // suppression on respectively.
  script().metadata["vostrel.nms_iou"] = "0.5";
  ASSERT_TRUE(Choose(Raw()));
  EXPECT_TRUE(layout.suppress);
  EXPECT_EQ(layout.nms_iou, 0.5f);
  EXPECT_EQ(yolo_pose_engine::DescribeLayout(layout), "pose output layout: raw keypoints=17 nms_iou=0.5");
  ASSERT_TRUE(Choose({Output({1, 56, 8400})}));
  EXPECT_EQ(layout.kind, OutputLayoutKind::kDense);
  EXPECT_EQ(layout.nms_iou, 0.5f);
  ASSERT_TRUE(Choose({Output({1, 300, 57})}));
  EXPECT_TRUE(layout.suppress);
  // With the key gone, each layout falls back to its own default: dense suppresses at 0.7 and
  // post-suppression rows are left alone. The limit must return to 0.7 although layout still holds
  // 0.5 from the calls above.
  script().metadata.clear();
  ASSERT_TRUE(Choose({Output({1, 56, 8400})}));
  EXPECT_TRUE(layout.suppress);
  EXPECT_EQ(layout.nms_iou, 0.7f);
  EXPECT_EQ(yolo_pose_engine::DescribeLayout(layout), "pose output layout: dense keypoints=17 nms_iou=0.7");
  ASSERT_TRUE(Choose({Output({1, 300, 57})}));
  EXPECT_EQ(yolo_pose_engine::DescribeLayout(layout), "pose output layout: suppressed keypoints=17 nms_iou=off");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Engine_LayoutChoice, BadKeyOrFailedQueryRefusesTheModel) {
  // The offending value is echoed in the message in a bounded form: a line break becomes a
  // question mark, which keeps the message on one line, and fifty characters are cut to forty
  // followed by three dots.
  const struct {
    std::string value;
    std::string shown;
  } cases[] = {{"1.5", "1.5"}, {"high", "high"}, {"", ""}, {"0.5\nnext", "0.5?next"},
               {std::string(50, '7'), std::string(40, '7') + "..."}};
  for (const auto& c : cases) {
    script().metadata["vostrel.nms_iou"] = c.value;
    EXPECT_FALSE(Choose(Raw()));
    EXPECT_EQ(problem, "pose model metadata vostrel.nms_iou must be a number in (0, 1], got \"" + c.shown + "\"");
  }
  // The bad value is removed first, so the refusal that follows can only come from the failing
  // query. A query error is not treated as a missing key, which would silently select the default.
  script().metadata.clear();
  script().metadata_status = MODEL_INFER_ERROR_INVALID_STATE;
  EXPECT_FALSE(Choose(Raw()));
  EXPECT_EQ(problem,
            "failed to query pose model metadata vostrel.nms_iou: MODEL_INFER_ERROR_INVALID_STATE: internal state is "
            "inconsistent");
}

TEST_F(Engine_LayoutChoice, WarnsAboutOtherKeypointCountsAndUnscaledIntegers) {
  ASSERT_TRUE(Choose({Output({1, 11, 8400})}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"warning: pose model has 2 keypoints, not the 17 COCO keypoints: "
                                                "posture classification is refused"}));
  // Integer values without scale and zero point can still be decoded as they stand, so this is a
  // warning and the model is accepted. Setting has_quant below is all it takes to silence it.
  ModelInferTensorInfo quantised = MakeInfo("output0", INT8, {1, 56, 8400});
  ASSERT_TRUE(Choose({quantised}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"warning: pose output[0] is an integer tensor without quantisation "
                                                "parameters: its values are used as they are"}));
  quantised.has_quant = true;
  ASSERT_TRUE(Choose({quantised}));
  EXPECT_TRUE(warnings.empty());
  // The raw contract has built-in constants for its positions.
  std::vector<ModelInferTensorInfo> raw = Raw();
  for (ModelInferTensorInfo& info : raw) info.type = INT8;
  ASSERT_TRUE(Choose(raw));
  EXPECT_TRUE(warnings.empty());
}

TEST(Engine_DenseLayout, MapsCentreAndSizeBackThroughTheLetterbox) {
  for (bool anchor_major : {false, true}) {
    SCOPED_TRACE(anchor_major ? "anchors first" : "channels first");
    // The same values are stored in both memory orders and must decode alike. A decoder that mixed
    // up the two strides would read other anchors' numbers and miss the single box.
    Dense d(8400, 17, anchor_major);
    // The box is given as centre, size and confidence. In this letterbox one input pixel is three
    // frame pixels and 140 rows of padding lie above the picture, so the right edge is (300 + 50)
    // x 3 = 1050 and the bottom (400 + 100 - 140) x 3 = 1080, one past the last row.
    d.SetBox(1234, 300, 400, 100, 200, 0.9f);
    d.SetKeypoint(1234, 0, 320, 200, 0.8f);
    d.SetKeypoint(1234, 1, -30, 2000, 1.5f);  // outside the frame, visibility above 1
    // Values that are not finite must become 0 and are not clamped to the nearest edge: an
    // infinite y gives 0, while the large finite y of the keypoint above gives 1079. A bad
    // keypoint does not cost the detection its box.
    d.SetKeypoint(1234, 2, kNan, kInf, kNan);
    const Decoded r = RunDecode(Layout(OutputLayoutKind::kDense, 17, false), d.infos(), d.buffers(), FullHd(), 0.25f);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.detections.size(), 1u);
    const Detection& det = r.detections[0];
    EXPECT_EQ(det.x1, 750.0f);   // (300 - 50 - 0) x 3
    EXPECT_EQ(det.y1, 480.0f);   // (400 - 100 - 140) x 3
    EXPECT_EQ(det.x2, 1050.0f);
    EXPECT_EQ(det.y2, 1079.0f);  // 1080 clamped
    EXPECT_FLOAT_EQ(det.score, 0.9f);
    ASSERT_EQ(det.keypoints.size(), 17u);
    EXPECT_EQ(det.keypoints[0].x, 960.0f);
    EXPECT_EQ(det.keypoints[0].y, 180.0f);
    EXPECT_FLOAT_EQ(det.keypoints[0].score, 0.8f);
    EXPECT_EQ(det.keypoints[1].x, 0.0f);
    EXPECT_EQ(det.keypoints[1].y, 1079.0f);
    EXPECT_EQ(det.keypoints[1].score, 1.0f);
    EXPECT_EQ(det.keypoints[2].x, 0.0f);
    EXPECT_EQ(det.keypoints[2].y, 0.0f);
    EXPECT_EQ(det.keypoints[2].score, 0.0f);
    EXPECT_EQ(r.out, "pose decoded detections: 1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Engine_DenseLayout, ConfidenceAgainstTheThresholdAndTheCap) {
  Dense d(84, 1);
  // All 84 anchors of a 64 x 64 input start below the first threshold of 0.5, so only the anchors
  // changed below can pass. They are set out of score order to show that the result is sorted.
  for (int n = 0; n < 84; ++n) d.SetBox(n, 32, 32, 10, 10, 0.1f);
  d.SetBox(5, 32, 32, 10, 10, 0.5f);   // equal to the threshold: passes
  d.SetBox(9, 32, 32, 10, 10, 1.25f);  // above 1: passes, stored as 1
  d.SetBox(3, 32, 32, 10, 10, kNan);   // never passes
  d.SetBox(7, 32, 32, 10, 10, 0.75f);
  // The confidence alone would pass; the anchor is dropped because its box cannot be placed. This
  // differs from a keypoint that is not finite, which is kept as zero.
  d.SetBox(8, kInf, 32, 10, 10, 0.8f);  // edge not finite: skipped
  const OutputLayout layout = Layout(OutputLayoutKind::kDense, 1, false);
  Decoded r = RunDecode(layout, d.infos(), d.buffers(), Identity(64, 64), 0.5f);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.detections.size(), 3u);
  EXPECT_EQ(r.detections[0].score, 1.0f);
  EXPECT_EQ(r.detections[1].score, 0.75f);
  EXPECT_EQ(r.detections[2].score, 0.5f);
  EXPECT_EQ(r.detections[0].keypoints.size(), 1u);
  // At threshold 0 the 0.1 anchors pass as well, which leaves 84 - 2 = 82. The NaN confidence
  // still fails, as a comparison with NaN is false.
  r = RunDecode(layout, d.infos(), d.buffers(), Identity(64, 64), 0.0f);
  EXPECT_EQ(r.detections.size(), 82u);  // all but the NaN and the infinite edge

  Dense many(8400, 17);
  // Every anchor reaches the threshold of 0.5, so 8400 candidates compete for 300 places. The
  // centre encodes the index: anchor 3 has its centre at x = 13 and, with width 4, its left edge
  // at 11. The value wraps at 600, so anchor 600 shares its left edge of 8 with anchor 0.
  for (int n = 0; n < 8400; ++n) many.SetBox(n, static_cast<float>(n % 600 + 10), 8, 4, 4, n % 3 ? 0.5f : 0.6f);
  r = RunDecode(Layout(OutputLayoutKind::kDense, 17, false), many.infos(), many.buffers(), Identity(640, 640), 0.5f);
  ASSERT_EQ(r.detections.size(), 300u);
  // 2800 anchors at 0.6 take every place, lowest indices first: 0, 3, 6, ...
  for (size_t i = 0; i < 300; ++i) EXPECT_EQ(r.detections[i].x1, static_cast<float>((3 * i) % 600 + 8)) << i;
}

// A layout is chosen once from the tensor descriptions, while decoding receives descriptions,
// buffers and image afresh. Anything that no longer agrees with the layout must fail before a
// detection is stored or a count is printed.
TEST(Engine_DenseLayout, OutputsThatNoLongerFitFail) {
  Dense d(84, 17);
  d.SetBox(0, 32, 32, 10, 10, 0.9f);
  const OutputLayout layout = Layout(OutputLayoutKind::kDense, 17, true);
  struct Case {
    const char* what;
    std::vector<ModelInferTensorInfo> infos;
    std::vector<std::vector<float>> buffers;
    ImageInfo image;
  };
  std::vector<ModelInferTensorInfo> half = d.infos();
  half[0].type = FLOAT16;
  std::vector<std::vector<float>> short_buffer = d.buffers();
  // A single missing float is enough to refuse the buffer; its length has to cover the shape
  // before any anchor is read.
  short_buffer[0].pop_back();
  // An input of 96 x 64 would need 96 + 24 + 6 = 126 anchors, not 84. Two keypoints give 11
  // channels where the layout's 17 call for 56. FLOAT16 is refused because decoding works on
  // values already converted to floats.
  const Case cases[] = {
      {"two outputs", {d.infos()[0], d.infos()[0]}, {d.buffers()[0], d.buffers()[0]}, Identity(64, 64)},
      {"not converted to floats", half, d.buffers(), Identity(64, 64)},
      {"buffer one short", d.infos(), short_buffer, Identity(64, 64)},
      {"input of another size", d.infos(), d.buffers(), Identity(96, 64)},
      {"other keypoint count", Dense(84, 2).infos(), Dense(84, 2).buffers(), Identity(64, 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded r = RunDecode(layout, c.infos, c.buffers, c.image, 0.25f);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.detections.empty());
    EXPECT_EQ(r.out, "");
  }
}

TEST(Engine_SuppressedLayout, RowsAreMappedRankedAndCutAtTheThreshold) {
  // These rows hold corners, not centre and size, so mapping is only (x - 0) x 3 and (y - 140) x
  // 3. Rows that are not set below do not reach the threshold. The layout has suppression off,
  // which is why the near-identical rows 0 and 1 both survive.
  Rows rows(10, 17);
  rows.SetRow(0, 30, 150, 90, 300, 0.6f, 3.0f);  // class column not read
  rows.SetRow(1, 31, 151, 91, 301, 0.9f);        // overlaps row 0 entirely: both stay
  rows.SetRow(2, 0, 0, 10, 10, 0.2f);            // below the threshold
  rows.SetRow(3, 100, 200, 120, 260, 0.6f);      // ties row 0: after it
  rows.SetKeypoint(1, 16, 60, 170, 0.7f);
  const Decoded r = RunDecode(Layout(OutputLayoutKind::kSuppressed, 17, false), rows.infos(), rows.buffers(),
                              FullHd(), 0.25f);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.detections.size(), 3u);
  EXPECT_EQ(r.detections[0].x1, 93.0f);   // row 1: 31 x 3
  EXPECT_EQ(r.detections[0].y1, 33.0f);   // (151 - 140) x 3
  EXPECT_EQ(r.detections[0].x2, 273.0f);
  EXPECT_EQ(r.detections[0].y2, 483.0f);
  EXPECT_EQ(r.detections[0].keypoints[16].x, 180.0f);
  EXPECT_EQ(r.detections[0].keypoints[16].y, 90.0f);
  EXPECT_FLOAT_EQ(r.detections[0].keypoints[16].score, 0.7f);
  EXPECT_EQ(r.detections[1].x1, 90.0f);   // row 0
  EXPECT_EQ(r.detections[2].x1, 300.0f);  // row 3
  EXPECT_EQ(r.out, "pose decoded detections: 3\n");
}

TEST(Engine_LayoutSuppression, RunsAfterAnyDecoderWhenAsked) {
  // Rows 0 and 1 share 9900 of 10100 square pixels, an overlap of about 0.98, so the better row 1
  // removes row 0. Row 2 touches neither and stays despite having the lowest score.
  Rows rows(4, 17);
  rows.SetRow(0, 0, 0, 100, 100, 0.6f);
  rows.SetRow(1, 1, 0, 101, 100, 0.9f);
  rows.SetRow(2, 300, 0, 400, 100, 0.5f);
  Decoded r = RunDecode(Layout(OutputLayoutKind::kSuppressed, 17, true, 0.5f), rows.infos(), rows.buffers(),
                        Identity(640, 640), 0.25f);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.detections.size(), 2u);
  EXPECT_EQ(r.detections[0].x1, 1.0f);
  EXPECT_EQ(r.detections[1].x1, 300.0f);
  EXPECT_EQ(r.out, "pose decoded detections: 3\npose detections after suppression: 2\n");

  // Raw contract: two cells of one person, both at score 1 (logits 90 and
  // 100 clamp to 80); the lower anchor wins the tie, although the raw order
  // puts the higher logit first.
  pose_outputs::Outputs raw(84, 1);
  // Indices 10 and 11 are neighbours in the second row of the 8 x 8 grid at stride 8, which gives
  // centres at 2.5 and 3.5 cells. Distances count in cells: the left edge of anchor 10 is (2.5 -
  // 2) x 8 = 4, and its top, (1.5 - 2) x 8 = -4, is clamped to 0.
  raw.cls.at(0, 10) = 90.0f;
  raw.cls.at(0, 11) = 100.0f;
  raw.SetDistances(10, 2, 2, 2, 2);  // centre (2.5, 1.5): 4..36 x 0..28
  raw.SetDistances(11, 2, 2, 1, 2);  // centre (3.5, 1.5): 12..36 x 0..28, IoU 0.75
  // The helper's limit of 0.7 lies below the pair's overlap of 0.75, yet both stay: the limit has
  // no effect while suppress is false.
  r = RunDecode(Layout(OutputLayoutKind::kRaw, 17, false), raw.infos(), raw.buffers(), Identity(64, 64), 0.25f);
  ASSERT_EQ(r.detections.size(), 2u);
  EXPECT_EQ(r.detections[0].x1, 12.0f);  // anchor 11 first
  r = RunDecode(Layout(OutputLayoutKind::kRaw, 17, true, 0.5f), raw.infos(), raw.buffers(), Identity(64, 64), 0.25f);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.detections.size(), 1u);
  EXPECT_EQ(r.detections[0].x1, 4.0f);  // anchor 10
  // The raw decoder prints a line of its own first. Cutting through the first line break leaves
  // the two count lines that are compared here.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "pose decoded detections: 2\npose detections after suppression: 1\n");
}

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(Engine_LayoutRun, DecodedLayoutsDequantiseWithoutBuiltInConstants) {
  // This test has no fixture, so it resets the shared script itself, here and again at its end.
  model_infer_double::reset();
  ModelInferEngine engine;
  const ModelInferTensorInfo input = MakeInfo("images", UINT8, {1, 3, 64, 64});
  const cv::Mat frame(64, 64, CV_8UC3, cv::Scalar(0, 0, 0));
  const OutputLayout layout = Layout(OutputLayoutKind::kDense, 1, false);
  // (1, 8, 84): cx, cy, w, h, confidence, one keypoint.
  std::vector<int8_t> values(8 * 84, 0);
  const int8_t person[8] = {32, 20, 10, 8, 1, 30, 18, 1};
  // Channels come first, so channel c of anchor 40 lies at c x 84 + 40. All other anchors stay
  // zero and do not reach the thresholds used below.
  for (int c = 0; c < 8; ++c) values[c * 84 + 40] = person[c];
  script().output_bytes = {Bytes(values)};

  struct Case {
    const char* what;
    bool has_quant;
    float x1;
  };
  // With scale 2 and zero point 1, cx is (32 - 1) x 2 = 62 and w is (10 - 1) x 2 = 18, so the left
  // edge is 62 - 9 = 53. The confidence becomes (1 - 1) x 2 = 0, while the zero-filled anchors
  // become -2 and fail even at threshold 0.
  for (const Case& c : {Case{"values as they are", false, 27.0f}, Case{"scale 2, zero point 1", true, 53.0f}}) {
    SCOPED_TRACE(c.what);
    ModelInferTensorInfo output = MakeInfo("output0", INT8, {1, 8, 84});
    // Scale and zero point are filled in for both cases, so the first one also shows that they are
    // ignored unless has_quant is set.
    output.has_quant = c.has_quant;
    output.scale = 2.0f;
    output.zero_point = 1;
    std::vector<Detection> detections;
    yolo_pose_engine::RunBuffers buffers;
    CaptureOutput cap;
    // A threshold of 0 lets the quantised confidence of 0 pass too.
    const bool ok = yolo_pose_engine::Run(engine, input, {output}, layout, frame, c.has_quant ? 0.0f : 1.0f,
                                          detections, buffers);
    cap.stop();
    ASSERT_TRUE(ok) << cap.err();
    ASSERT_FALSE(detections.empty());
    EXPECT_EQ(detections[0].x1, c.x1);  // cx - w / 2: 32 - 5, or (31 - 4.5) x 2
  }

  // FLOAT16 converts exactly as in the raw contract.
  const uint16_t half[8] = {0x5000, 0x4D00, 0x4900, 0x4800, 0x3800, 0x4F80, 0x4C80, 0x3C00};  // 32 20 10 8 .5 30 18 1
  std::vector<uint16_t> halves(8 * 84, 0);
  for (int c = 0; c < 8; ++c) halves[c * 84 + 40] = half[c];
  // Replaces the INT8 bytes; the element type is known only from the description passed to Run, so
  // the two must be changed together.
  script().output_bytes = {Bytes(halves)};
  std::vector<Detection> detections;
  yolo_pose_engine::RunBuffers buffers;
  CaptureOutput cap;
  // The threshold equals the person's confidence of 0.5, which is exact in half precision, so the
  // anchor passes on equality and a conversion that lost even one bit downwards would drop it.
  const bool ok = yolo_pose_engine::Run(engine, input, {MakeInfo("output0", FLOAT16, {1, 8, 84})}, layout, frame,
                                        0.5f, detections, buffers);
  cap.stop();
  ASSERT_TRUE(ok) << cap.err();
  ASSERT_EQ(detections.size(), 1u);
  EXPECT_EQ(detections[0].x1, 27.0f);
  EXPECT_EQ(detections[0].y2, 24.0f);
  EXPECT_EQ(detections[0].score, 0.5f);
  EXPECT_EQ(detections[0].keypoints[0].x, 30.0f);
  EXPECT_EQ(detections[0].keypoints[0].y, 18.0f);
  model_infer_double::reset();
}

}  // namespace
