// One frame through Run with the scripted runtime: tensors handed to the
// runtime, statuses and messages, dequantisation by position, and decoding.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/yolo_pose_engine.h"
#include "support/capture_output.h"
#include "support/case_name.h"
#include "support/model_infer_double.h"

namespace {

using model_infer_double::MakeInfo;
using model_infer_double::script;
using yolo_pose_engine::Detection;

// Drives Run from frame to detections against a scripted runtime and checks both ends: the tensors
// it receives, and the detections and text that come out. SetUp resets the script and builds a
// valid set of records, a test then changes records or scripted bytes, and the fixture's Run makes
// the call and keeps the captured text in `out` and `err`. Failures before the runtime, inside it
// and in the decoder are told apart by the call count and the message. The anchor count is 8 * 8 +
// 4 * 4 + 2 * 2 = 84, for strides 8, 16 and 32.
constexpr int kAnchors = 84;  // 64 x 64 input

// Copies values in the machine's own byte order, which is how the scripted runtime's output is
// read back.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Uses default stream formatting, so a computed float is rounded to six significant digits like
// the numbers in the printed ranges: -32.20837 becomes -32.2084.
std::string Str(float v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

class Engine_Run : public ::testing::Test {
 protected:
  void SetUp() override {
    model_infer_double::reset();
    input = MakeInfo("images", UINT8, {1, 3, 64, 64});
    // One integer type per output. Only the keypoint record carries its own quantisation; box and
    // class fall back to the built-in constants for positions 0 and 1, so the order of this list
    // matters.
    outputs = {MakeInfo("box_raw", INT8, {1, 4, kAnchors}), MakeInfo("cls_raw", UINT8, {1, 1, kAnchors}),
               MakeInfo("kpt_raw", INT32, {1, 51, kAnchors})};
    outputs[2].has_quant = true;
    outputs[2].scale = 0.5f;
    outputs[2].zero_point = 4;
    frame = cv::Mat(64, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  }

  // Each call overwrites `out` and `err`, so they have to be checked before the next one. The
  // detections belong to the caller, which lets tests see whether a failure touched them.
  bool Run(std::vector<Detection>& detections) {
    CaptureOutput cap;
    yolo_pose_engine::RunBuffers buffers;
    const bool ok =
        yolo_pose_engine::Run(engine, input, outputs, yolo_pose_engine::OutputLayout(), frame, 0.25f, detections, buffers);
    // Ends the capture before the text is checked, so that gtest's own failure messages reach the
    // real output.
    cap.stop();
    out = cap.out();
    err = cap.err();
    return ok;
  }

  // Raw outputs: box distances 0 (int8 -120), class values at -32.2 (uint8 0)
  // but 4 * 0.26618487 at the last anchor, keypoint offsets 0 (int32 4).
  void ScriptQuantisedOutputs() {
    std::vector<int8_t> box(4 * kAnchors, -120);
    std::vector<uint8_t> cls(kAnchors, 0);
    // 125 lies 4 above the zero point of 121, giving about 1.065 and a score of about 0.74, well
    // over the threshold of 0.25. The other anchors score practically 0.
    cls[kAnchors - 1] = 125;
    std::vector<int32_t> kpt(51 * kAnchors, 4);
    // Channel-major index, channel * kAnchors + anchor. With scale 0.5 and zero point 4, a raw 3
    // becomes -0.5 and a raw 5 becomes +0.5.
    kpt[0 * kAnchors + kAnchors - 1] = 3;  // keypoint 0: x offset -0.5
    kpt[1 * kAnchors + kAnchors - 1] = 5;  // y offset +0.5
    script().output_bytes = {Bytes(box), cls, Bytes(kpt)};
  }

  ModelInferEngine engine;
  ModelInferTensorInfo input;
  std::vector<ModelInferTensorInfo> outputs;
  cv::Mat frame;
  std::string out;
  std::string err;
};

TEST_F(Engine_Run, QuantisedOutputsAreDequantisedByPositionAndDecoded) {
  ScriptQuantisedOutputs();
  input.size = 0;  // no expected size: the check is skipped
  // Kept to prove that dequantising works on Run's own copies and does not turn the caller's
  // records into float ones.
  const std::vector<ModelInferTensorInfo> before = outputs;
  std::vector<Detection> detections;
  ASSERT_TRUE(Run(detections));
  EXPECT_EQ(err, "");
  const float cls_low = (0.0f - 121.0f) * 0.26618487f;
  const float cls_high = 4.0f * 0.26618487f;
  EXPECT_EQ(out, "pose raw ranges: box=[0,0] cls=[" + Str(cls_low) + "," + Str(cls_high) + "] kpt=[-0.5,0.5]\n" +
                     "pose decoded detections: 1\n");
  ASSERT_EQ(detections.size(), 1u);
  const Detection& d = detections[0];
  // Last anchor: stride 32, centre (1.5, 1.5) -> pixel (48, 48).
  EXPECT_EQ(d.x1, 48.0f);
  EXPECT_EQ(d.y2, 48.0f);
  EXPECT_EQ(d.score, 1.0f / (1.0f + std::exp(-cls_high)));
  // The offset is added to the centre before the stride is applied: (1.5 - 0.5) * 32 = 32 for x,
  // and (1.5 + 0.5) * 32 = 64 for y.
  EXPECT_EQ(d.keypoints[0].x, 32.0f);
  EXPECT_EQ(d.keypoints[0].y, 63.0f);  // 64, clamped into the frame
  // The raw visibility is 0, and its sigmoid is 0.5.
  EXPECT_EQ(d.keypoints[0].score, 0.5f);

  // The caller's records are unchanged.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(outputs[i].type, before[i].type);
    EXPECT_EQ(outputs[i].shape, before[i].shape);
  }
  // What the runtime was handed: the letterboxed bytes and one buffer per
  // output of count x element size.
  EXPECT_EQ(script().inference_calls, 1);
  ASSERT_EQ(script().last_inputs.size(), 1u);
  std::vector<float> floats;
  std::vector<uint8_t> bytes;
  yolo_pose_engine::ImageInfo info;
  yolo_pose_engine::PreprocessScratch scratch;
  // Letterboxes the same frame again to get the bytes the runtime should have received.
  ASSERT_TRUE(yolo_pose_engine::Preprocess(frame, input, floats, bytes, info, scratch));
  EXPECT_TRUE(script().last_inputs[0] == bytes);
  ASSERT_EQ(script().last_outputs.size(), 3u);
  const DataType types[] = {INT8, UINT8, INT32};
  // Sizes are in bytes and counts in elements; they differ only for the int32 output, with 4 bytes
  // per element.
  const uint64_t sizes[] = {4 * kAnchors, kAnchors, 51 * kAnchors * 4};
  const int32_t counts[] = {4 * kAnchors, kAnchors, 51 * kAnchors};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(script().last_outputs[i].type, types[i]);
    EXPECT_EQ(script().last_outputs[i].size, sizes[i]);
    EXPECT_EQ(script().last_outputs[i].count, counts[i]);
    EXPECT_NE(script().last_outputs[i].data, nullptr);
  }
}

TEST_F(Engine_Run, FloatInputAndHalfOutputs) {
  input = MakeInfo("images", FLOAT32, {1, 64, 64, 3});
  ASSERT_EQ(input.size, 64u * 64u * 3u * 4u);
  // The keypoint record still has its scale and zero point, yet the expected range is [0,0] and
  // not -2, so half floats are converted without applying quantisation.
  for (ModelInferTensorInfo& o : outputs) o.type = FLOAT16;
  std::vector<uint16_t> cls(kAnchors, 0xC000);  // -2: below 0.25
  cls[10] = 0x7C00;                              // infinity: NaN, which ranks and scores as 80
  script().output_bytes = {std::vector<uint8_t>(4 * kAnchors * 2, 0), Bytes(cls),
                           std::vector<uint8_t>(51 * kAnchors * 2, 0)};
  std::vector<Detection> detections;
  ASSERT_TRUE(Run(detections));
  // The class range shows only -2, so the NaN at anchor 10 is left out of the printed minimum and
  // maximum although it produces the detection.
  EXPECT_EQ(out, "pose raw ranges: box=[0,0] cls=[-2,-2] kpt=[0,0]\npose decoded detections: 1\n");
  ASSERT_EQ(detections.size(), 1u);
  // Exact, because exp(-80) is far too small to change 1 in single precision.
  EXPECT_EQ(detections[0].score, 1.0f);
  EXPECT_EQ(detections[0].x1, 20.0f);  // anchor 10: row 1, column 2 of the stride-8 grid
  EXPECT_EQ(detections[0].y1, 12.0f);
  ASSERT_EQ(script().last_inputs.size(), 1u);
  EXPECT_EQ(script().last_inputs[0].size(), 64u * 64u * 3u * 4u);
  EXPECT_EQ(script().last_outputs[0].size, 4u * kAnchors * 2u);
}

// Any status other than 0 fails the frame, positive ones included, and codes without a name of
// their own share the unknown-error text.
TEST_F(Engine_Run, RuntimeStatusesArePrintedAndFailTheFrame) {
  struct Case {
    int status;
    const char* err;
  };
  const Case cases[] = {
      {-24, "pose inference failed: MODEL_INFER_ERROR_NULL_BUFFER: caller buffer is null\n"},
      {-15, "pose inference failed: MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED: runtime execution failed\n"},
      {-1, "pose inference failed: MODEL_INFER_ERROR_NO_BACKEND: no backend available\n"},
      {-7, "pose inference failed: MODEL_INFER_ERROR_UNKNOWN: unknown model inference error\n"},
      {3, "pose inference failed: MODEL_INFER_ERROR_UNKNOWN: unknown model inference error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    script().inference_status = c.status;
    // One entry already in the list shows that a failed Run neither clears nor extends it.
    std::vector<Detection> detections(1);
    EXPECT_FALSE(Run(detections));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
    EXPECT_EQ(detections.size(), 1u);
  }
}

// One way to break the valid records. The lambdas in the table capture nothing, so they convert to
// this plain function pointer, and an empty `err` means the refusal prints nothing.
struct UnusableRecords {
  const char* label;
  void (*mutate)(ModelInferTensorInfo& input, std::vector<ModelInferTensorInfo>& outputs);
  const char* err;
};

// The real input takes 3 * 64 * 64 = 12288 bytes. The last two rows separate a product of 2^32,
// which merely exceeds an int32, from 2^80, whose low 64 bits are all 0: a plain multiplication
// would take that shape for an empty one and give the wrong message.
const UnusableRecords kUnusableRecords[] = {
    {"input size differs", [](auto& in, auto&) { in.size = 100; },
     "engine input byte size mismatch, expected=100, actual=12288\n"},
    {"input batch of 2", [](auto& in, auto&) { in.shape[0] = 2; }, ""},
    {"input int8", [](auto& in, auto&) { in.type = INT8; }, "unsupported caller-facing engine input type=3\n"},
    {"output without shape", [](auto&, auto& o) { o[1].shape.clear(); }, "engine output has empty shape\n"},
    {"output with a zero dimension", [](auto&, auto& o) { o[2].shape[1] = 0; }, "engine output has empty shape\n"},
    {"output with a negative dimension", [](auto&, auto& o) { o[0].shape[2] = -84; },
     "engine output has empty shape\n"},
    {"shape checked before type", [](auto&, auto& o) { o[0].shape.clear(); o[0].type = static_cast<DataType>(9); },
     "engine output has empty shape\n"},
    {"undefined output type", [](auto&, auto& o) { o[1].type = DATA_TYPE_UNDEFINED; },
     "engine output type unsupported: 5\n"},
    {"negative output type", [](auto&, auto& o) { o[2].type = static_cast<DataType>(-1); },
     "engine output type unsupported: -1\n"},
    {"count beyond int32", [](auto&, auto& o) { o[2].shape = {1, 65536, 65536}; },
     "engine output element count exceeds 2147483647\n"},
    {"count overflowing 64 bits", [](auto&, auto& o) { o[0].shape = {65536, 65536, 65536, 65536, 65536}; },
     "engine output element count exceeds 2147483647\n"},
};

class Engine_RunRefused : public Engine_Run, public ::testing::WithParamInterface<UnusableRecords> {};

TEST_P(Engine_RunRefused, UnusableInputOrOutputRecordsFailBeforeTheRuntime) {
  const UnusableRecords& c = GetParam();
  // States the true size before the mutation, so the size check passes unless the row itself
  // changes it.
  input.size = 12288;
  c.mutate(input, outputs);
  std::vector<Detection> detections(2);
  EXPECT_FALSE(Run(detections));
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(out, "");
  EXPECT_EQ(detections.size(), 2u);
  // The point of the suite: bad records must be caught before buffers are handed to the runtime.
  EXPECT_EQ(script().inference_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Records, Engine_RunRefused, ::testing::ValuesIn(kUnusableRecords), NameFromLabel());

// With no records there is nothing for the output checks to reject, so the frame goes through the
// runtime and is refused silently only when decoding needs the outputs.
TEST_F(Engine_Run, NoOutputRecordsRunTheRuntimeButFailInTheDecoder) {
  outputs.clear();
  std::vector<Detection> detections;
  EXPECT_FALSE(Run(detections));
  EXPECT_EQ(script().inference_calls, 1);
  EXPECT_TRUE(script().last_outputs.empty());
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
}

// 50 * 84 is a perfectly valid element count, so the record passes the checks ahead of the
// runtime. Only the decoder knows that 17 keypoints of three values need 51 channels, and it
// refuses before printing any ranges.
TEST_F(Engine_Run, KeypointOutputOfFiftyChannelsIsOnlyRefusedByTheDecoder) {
  outputs[2].shape = {1, 50, kAnchors};
  std::vector<Detection> detections;
  EXPECT_FALSE(Run(detections));
  EXPECT_EQ(script().inference_calls, 1);
  EXPECT_EQ(out, "");
}

}  // namespace
