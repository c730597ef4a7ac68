// Letterboxing into the input tensor, checked against the plain OpenCV
// sequence resize -> copyMakeBorder(114) -> cvtColor -> split / convertTo.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "engine/yolo_pose_engine.h"
#include "support/capture_output.h"
#include "support/model_infer_double.h"

namespace {

using model_infer_double::MakeInfo;
using yolo_pose_engine::ImageInfo;
using yolo_pose_engine::Preprocess;

// Checks Preprocess from two sides: against reference tensors built here with plain OpenCV calls,
// and against hand-computed pixels and geometry. RandomFrame supplies repeatable pixels,
// ReferenceRgb resizes, pads and swaps the channels, and ReferenceBytes or ReferenceFloats
// flattens that image in the tensor's layout for an exact comparison. Preprocess takes a float and
// a byte vector on each call, and the input type decides which one it fills. The tests therefore
// preload vectors and ImageInfo fields with marker values wherever they must prove that something
// was left alone.
cv::Mat RandomFrame(int w, int h, uint64_t seed) {
  cv::Mat frame(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// The shape alone tells the two layouts apart: the 3 stands second when planar and last when
// interleaved, with height before width in both.
ModelInferTensorInfo Input(DataType type, bool planar, int w, int h) {
  return MakeInfo("images", type, planar ? std::vector<int32_t>{1, 3, h, w} : std::vector<int32_t>{1, h, w, 3});
}

// The padded RGB image of the plain sequence.
cv::Mat ReferenceRgb(const cv::Mat& frame, int new_w, int new_h, int top, int bottom, int left, int right) {
  // This second header shares the frame's pixels. The resize runs only when the size differs, so
  // OpenCV allocates new storage for it and the caller's frame is never written.
  cv::Mat scaled = frame;
  if (new_w != frame.cols || new_h != frame.rows) cv::resize(frame, scaled, cv::Size(new_w, new_h), 0, 0, cv::INTER_LINEAR);
  cv::Mat padded;
  cv::copyMakeBorder(scaled, padded, top, bottom, left, right, cv::BORDER_CONSTANT, cv::Scalar(114, 114, 114));
  cv::Mat rgb;
  cv::cvtColor(padded, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// Copying total() * 3 bytes in one go needs an image without gaps between rows, which holds for
// the freshly allocated result of ReferenceRgb.
std::vector<uint8_t> ReferenceBytes(const cv::Mat& rgb, bool planar) {
  std::vector<uint8_t> out;
  if (!planar) return std::vector<uint8_t>(rgb.data, rgb.data + rgb.total() * 3);
  std::vector<cv::Mat> planes;
  // The image is already RGB, so appending the planes in order gives all of R, then G, then B.
  cv::split(rgb, planes);
  for (const cv::Mat& p : planes) out.insert(out.end(), p.data, p.data + p.total());
  return out;
}

// Scales while still interleaved and splits afterwards. The test compares bit patterns, so the
// factor and the single conversion step matter: a different rounding would show as a mismatch.
std::vector<float> ReferenceFloats(const cv::Mat& rgb, bool planar) {
  cv::Mat f;
  rgb.convertTo(f, CV_32FC3, 1.0 / 255.0, 0.0);
  const float* p = f.ptr<float>();
  if (!planar) return std::vector<float>(p, p + f.total() * 3);
  std::vector<cv::Mat> planes;
  cv::split(f, planes);
  std::vector<float> out;
  for (const cv::Mat& q : planes) out.insert(out.end(), q.ptr<float>(), q.ptr<float>() + q.total());
  return out;
}

// Expected geometry, in which left + new_w + right equals input_w and top + new_h + bottom equals
// input_h. The scale is the smaller of the two side ratios: for 21x10 into 32x24 that is 32/21,
// about 1.52, against 2.4, so the height becomes 15.24, rounded to 15, and the slack of 9 splits
// into 4 above and 5 below.
struct LetterboxCase {
  int src_w, src_h, input_w, input_h;
  float scale;
  int new_w, new_h, left, right, top, bottom;
};

TEST(Engine_Preprocess, LetterboxMatchesThePlainSequenceInEveryLayoutAndType) {
  const LetterboxCase cases[] = {
      {1920, 1080, 640, 640, 640.0f / 1920.0f, 640, 360, 0, 0, 140, 140},
      {640, 480, 640, 640, 1.0f, 640, 480, 0, 0, 80, 80},
      {1280, 719, 640, 640, 0.5f, 640, 360, 0, 0, 140, 140},  // 359.5 rounds up
      {640, 635, 640, 640, 1.0f, 640, 635, 0, 0, 2, 3},       // odd slack: more below
      {300, 640, 640, 640, 1.0f, 300, 640, 170, 170, 0, 0},
      {21, 10, 32, 24, 32.0f / 21.0f, 32, 15, 0, 0, 4, 5},    // upscaling
  };
  for (const LetterboxCase& c : cases) {
    // The seed depends only on the source size, so a failing case can be repeated with the same
    // pixels.
    const cv::Mat frame = RandomFrame(c.src_w, c.src_h, static_cast<uint64_t>(c.src_w * 7919 + c.src_h));
    const cv::Mat rgb = ReferenceRgb(frame, c.new_w, c.new_h, c.top, c.bottom, c.left, c.right);
    for (bool planar : {true, false}) {
      for (DataType type : {UINT8, FLOAT32}) {
        SCOPED_TRACE(std::to_string(c.src_w) + "x" + std::to_string(c.src_h) + (planar ? " NCHW " : " NHWC ") +
                     std::to_string(type));
        // Marker contents: the buffer that does not belong to the input type must still hold
        // exactly this afterwards.
        std::vector<float> floats = {-1.0f};
        std::vector<uint8_t> bytes = {7};
        ImageInfo info;
        yolo_pose_engine::PreprocessScratch scratch;
        ASSERT_TRUE(Preprocess(frame, Input(type, planar, c.input_w, c.input_h), floats, bytes, info, scratch));
        EXPECT_EQ(info.scale, c.scale);
        EXPECT_EQ(info.pad_left, c.left);
        EXPECT_EQ(info.pad_top, c.top);
        EXPECT_EQ(info.input_w, c.input_w);
        EXPECT_EQ(info.input_h, c.input_h);
        EXPECT_EQ(info.src_w, c.src_w);
        EXPECT_EQ(info.src_h, c.src_h);
        if (type == UINT8) {
          EXPECT_EQ(floats, std::vector<float>{-1.0f});  // the other buffer is not touched
          EXPECT_TRUE(bytes == ReferenceBytes(rgb, planar));
        } else {
          EXPECT_EQ(bytes, std::vector<uint8_t>{7});
          const std::vector<float> expected = ReferenceFloats(rgb, planar);
          // Has to stop the test on a mismatch, because the memcmp below reads expected.size()
          // floats from both vectors.
          ASSERT_EQ(floats.size(), expected.size());
          EXPECT_EQ(std::memcmp(floats.data(), expected.data(), expected.size() * sizeof(float)), 0);
        }
      }
    }
  }
}

// A 640x480 frame fits 640x640 at scale 1 with 80 border rows above and below, so the expected
// values need no interpolation and can be written down directly.
TEST(Engine_Preprocess, WritesRgbPlanesAndTheBorderValue) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));  // B, G, R
  const size_t plane = 640 * 640;
  const size_t inside = 80 * 640;  // first row below the top border
  std::vector<float> floats;
  std::vector<uint8_t> bytes;
  ImageInfo info;
  yolo_pose_engine::PreprocessScratch scratch;
  ASSERT_TRUE(Preprocess(frame, Input(UINT8, true, 640, 640), floats, bytes, info, scratch));
  ASSERT_EQ(bytes.size(), 3 * plane);
  EXPECT_EQ(bytes[0], 114);
  EXPECT_EQ(bytes[inside], 30);
  EXPECT_EQ(bytes[plane + inside], 20);
  EXPECT_EQ(bytes[2 * plane + inside], 10);
  // The last byte of the blue plane lies in the bottom border.
  EXPECT_EQ(bytes[3 * plane - 1], 114);

  // Second pass through the same scratch and info, now as interleaved floats: pixel number
  // `inside` starts at element 3 * inside, and its channels follow as R, G, B.
  ASSERT_TRUE(Preprocess(frame, Input(FLOAT32, false, 640, 640), floats, bytes, info, scratch));
  ASSERT_EQ(floats.size(), 3 * plane);
  const float k = static_cast<float>(1.0 / 255.0);
  EXPECT_EQ(floats[0], 114.0f * k);
  EXPECT_EQ(floats[3 * inside + 0], 30.0f * k);
  EXPECT_EQ(floats[3 * inside + 1], 20.0f * k);
  EXPECT_EQ(floats[3 * inside + 2], 10.0f * k);
}

// Layout 0 looks for the 3 in the shape, second entry first. Layout 1 takes height and width from
// the last two entries and layout 2 from the middle two, without asking for a 3: {1, 64, 48, 3}
// with layout 1 gives height 48 and width 3. Another layout value is refused.
TEST(Engine_Preprocess, LayoutIsSettledFromLayoutOrShape) {
  struct Case {
    std::vector<int32_t> shape;
    int32_t layout;
    bool ok;
    int input_h, input_w;
  };
  const Case cases[] = {
      {{1, 3, 64, 48}, 0, true, 64, 48},  {{1, 64, 48, 3}, 0, true, 64, 48},
      {{1, 3, 64, 3}, 0, true, 64, 3},    // the channel test on the second entry wins
      {{1, 64, 48, 4}, 0, false, 0, 0},   {{1, 64, 48, 3}, 1, true, 48, 3},
      {{1, 3, 64, 48}, 2, true, 3, 64},   {{1, 3, 64, 48}, 3, false, 0, 0},
      {{2, 3, 64, 48}, 0, false, 0, 0},   {{1, 3, 64}, 0, false, 0, 0},
      {{1, 3, 0, 48}, 0, false, 0, 0},    {{1, 3, 64, -8}, 1, false, 0, 0},
      {{1, 3, 65536, 65536}, 0, false, 0, 0},  // more elements than a tensor can count
  };
  const cv::Mat frame = RandomFrame(40, 30, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " layout " + std::to_string(c.layout));
    ModelInferTensorInfo input = MakeInfo("images", UINT8, c.shape);
    input.layout = c.layout;
    std::vector<float> floats;
    std::vector<uint8_t> bytes;
    ImageInfo info;
    yolo_pose_engine::PreprocessScratch scratch;
    // A marker no letterbox produces, since padding is not negative; a refused shape must leave it
    // in place.
    info.pad_left = -5;
    CaptureOutput cap;
    EXPECT_EQ(Preprocess(frame, input, floats, bytes, info, scratch), c.ok);
    cap.stop();
    // Unusable shapes are refused without a message, unlike unsupported types.
    EXPECT_EQ(cap.err(), "");
    if (c.ok) {
      EXPECT_EQ(info.input_h, c.input_h);
      EXPECT_EQ(info.input_w, c.input_w);
      EXPECT_EQ(bytes.size(), static_cast<size_t>(3 * c.input_h * c.input_w));
    } else {
      EXPECT_EQ(info.pad_left, -5);
      EXPECT_TRUE(bytes.empty());
    }
  }
}

// Only the unsupported input types print a message; bad frames fail silently. The 5000x1 frame is
// well formed, but fitting it into 64x64 needs a scale of 0.0128, which rounds its height of 1 to
// 0.
TEST(Engine_Preprocess, RefusedFramesAndTypesLeaveEverythingUntouched) {
  struct Case {
    const char* what;
    cv::Mat frame;
    DataType type;
    const char* err;
  };
  const Case cases[] = {
      {"empty frame", cv::Mat(), UINT8, ""},
      {"one channel", cv::Mat(30, 40, CV_8UC1, cv::Scalar(1)), UINT8, ""},
      {"16-bit", cv::Mat(30, 40, CV_16UC3, cv::Scalar(1)), UINT8, ""},
      {"height scales to 0", cv::Mat(1, 5000, CV_8UC3, cv::Scalar(1)), UINT8, ""},
      {"int8 input", RandomFrame(40, 30, 2), INT8, "unsupported caller-facing engine input type=3\n"},
      {"float16 input", RandomFrame(40, 30, 2), FLOAT16, "unsupported caller-facing engine input type=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Markers in both vectors and in two info fields, so that a partial write before the refusal
    // would be noticed.
    std::vector<float> floats = {2.0f};
    std::vector<uint8_t> bytes = {3};
    ImageInfo info;
    yolo_pose_engine::PreprocessScratch scratch;
    info.scale = 9.0f;
    info.src_w = 11;
    CaptureOutput cap;
    EXPECT_FALSE(Preprocess(c.frame, Input(c.type, true, 64, 64), floats, bytes, info, scratch));
    cap.stop();
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(info.scale, 9.0f);
    EXPECT_EQ(info.src_w, 11);
    EXPECT_EQ(floats, std::vector<float>{2.0f});
    EXPECT_EQ(bytes, std::vector<uint8_t>{3});
  }
}

// The cut-out is 640 pixels wide inside rows of 700, so its rows lie 2100 bytes apart while
// holding 1920 bytes of image. Code that assumed packed rows would pick up neighbouring pixels and
// differ from the clone, which is packed.
TEST(Engine_Preprocess, ReadsFrameRoisWithTheirStride) {
  const cv::Mat big = RandomFrame(700, 500, 3);
  const cv::Mat roi = big(cv::Rect(13, 7, 640, 480));
  // Guards the test itself: with a continuous cut-out both calls would read the same memory
  // pattern and prove nothing.
  ASSERT_FALSE(roi.isContinuous());
  for (int side : {320, 640}) {  // resized, and used as it is
    for (bool planar : {true, false}) {
      SCOPED_TRACE(::testing::Message() << side << (planar ? " NCHW" : " NHWC"));
      std::vector<float> floats;
      std::vector<uint8_t> from_roi;
      std::vector<uint8_t> from_copy;
      ImageInfo info;
      yolo_pose_engine::PreprocessScratch scratch;
      ASSERT_TRUE(Preprocess(roi, Input(UINT8, planar, side, side), floats, from_roi, info, scratch));
      ASSERT_TRUE(Preprocess(roi.clone(), Input(UINT8, planar, side, side), floats, from_copy, info, scratch));
      EXPECT_TRUE(from_roi == from_copy);
    }
  }
}

}  // namespace
