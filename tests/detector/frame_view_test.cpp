// The described-frame overload of inference: strides, pixel formats and the
// refusals, checked on the bytes of the input tensor the runtime receives.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/fake_pose_model.h"
#include "support/capture_output.h"
#include "support/model_infer_double.h"
#include "support/semi_planar.h"
#include "vostrel/vostrel.h"

namespace {

using model_infer_double::MakeInfo;
using model_infer_double::script;
using vostrel::FrameView;
using vostrel::PixelFormat;

// Not a multiple of the model's 64 x 64 input, so the letterbox resizes.
constexpr int kRows = 60;
// Rows and columns are both even, as the NV12 and NV21 cases require. They also differ, so
// swapping height and width would show.
constexpr int kCols = 90;

// A smooth colour picture: 4:2:0 chroma loses little of it.
cv::Mat SmoothBgr(int rows, int cols) {
  // The channel formulas stay within a byte at 60 x 90: blue runs from 40 to 218, green from 200
  // down to 23, red from 68 to 188. A larger picture could wrap around and lose its smoothness.
  cv::Mat image(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(40 + 2 * x), static_cast<uint8_t>(200 - 3 * y),
                                            static_cast<uint8_t>(128 + 60 * std::sin(0.1 * (x + y))));
  return image;
}

// The same picture inside a larger buffer whose padding bytes differ from
// anything in the picture: a crop with a stride wider than its rows.
cv::Mat PaddedCopy(const cv::Mat& image) {
  // The crop starts 5 columns in and 3 rows down, leaving padding on all four sides. For 90 BGR
  // columns the stride is (90 + 13) * 3 = 309 bytes against 270 bytes of pixels.
  cv::Mat big(image.rows + 7, image.cols + 13, image.type(), cv::Scalar::all(251));
  cv::Mat crop = big(cv::Rect(5, 3, image.cols, image.rows));
  image.copyTo(crop);
  // The crop shares the reference-counted buffer of big, so the pixels stay alive after big goes
  // out of scope.
  return crop;
}

// Borrows the pixels of image, which must outlive every use of the view. The stride is in bytes,
// and nothing checks that format matches the type of the matrix.
FrameView View(const cv::Mat& image, PixelFormat format, int64_t stride) {
  FrameView frame;
  frame.data = image.data;
  frame.height = image.rows;
  frame.width = image.cols;
  frame.stride = stride;
  frame.format = format;
  return frame;
}

class Detector_FrameView : public ::testing::Test {
 protected:
  void SetUp() override {
    model_infer_double::reset();
    // No person is added: these tests look at the input tensor, not at detections.
    FakePoseModel model(64, 64);
    model.Install();
    // Replaces the float input that Install has just scripted, so it must come after it. With a
    // UINT8 input the tensor bytes can be compared directly. Both must be in place before init,
    // which runs against this script.
    script().input_info = MakeInfo("images", UINT8, {1, 3, 64, 64});
    CaptureOutput quiet;
    ASSERT_EQ(detector_.init("fake.onnx"), 0);
  }

  // The input tensor the runtime received for a packed frame.
  std::vector<uint8_t> TensorOf(const cv::Mat& packed) {
    // This overload takes no stride, so a matrix with gaps between its rows would have its padding
    // read as pixels.
    EXPECT_TRUE(packed.isContinuous());
    PoseFrameResult r;
    CaptureOutput quiet;
    EXPECT_EQ(detector_.inference(packed.data, packed.rows, packed.cols, packed.channels(), r, false), 0);
    return LastInput();
  }
  std::vector<uint8_t> TensorOf(const FrameView& frame) {
    PoseFrameResult r;
    CaptureOutput quiet;
    EXPECT_EQ(detector_.inference(frame, r, false), 0);
    return LastInput();
  }
  static std::vector<uint8_t> LastInput() {
    // Anything but exactly one input tensor gives an empty vector. Two empty results would compare
    // equal, so a test has to check that its reference is not empty.
    if (script().last_inputs.size() != 1) return {};
    return script().last_inputs[0];
  }

  Vostrel detector_;
};

TEST_F(Detector_FrameView, StridedFramesEqualTheirPackedCopiesExactly) {
  const cv::Mat bgr = SmoothBgr(kRows, kCols);
  cv::Mat bgra, gray;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  struct Case {
    const cv::Mat* packed;
    PixelFormat format;
  };
  for (const Case& c : {Case{&bgr, PixelFormat::BGR}, Case{&bgra, PixelFormat::BGRA}, Case{&gray, PixelFormat::GRAY}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const std::vector<uint8_t> expected = TensorOf(*c.packed);
    ASSERT_FALSE(expected.empty());
    // The crop holds the same pixels as the packed picture. If the padding were read, or the rows
    // taken as packed, the value 251 would enter the tensor and break the equality.
    const cv::Mat crop = PaddedCopy(*c.packed);
    ASSERT_FALSE(crop.isContinuous());
    EXPECT_EQ(TensorOf(View(crop, c.format, static_cast<int64_t>(crop.step))), expected);
    // Stride 0 reads packed rows.
    EXPECT_EQ(TensorOf(View(*c.packed, c.format, 0)), expected);
  }
}

TEST_F(Detector_FrameView, RgbOrderEqualsTheBgrFrameWithChannelsSwapped) {
  const cv::Mat bgr = SmoothBgr(kRows, kCols);
  cv::Mat bgra, rgb, rgba;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  // The packed BGR frame is the reference for all formats below, so red and blue must be swapped
  // back and the alpha channel must leave no trace.
  const std::vector<uint8_t> expected = TensorOf(bgr);
  EXPECT_EQ(TensorOf(View(rgb, PixelFormat::RGB, 0)), expected);
  // Two separate copies are made, one for the pixels and one only for its stride, which is 309
  // bytes in both. The temporaries live until the end of the full expression, so the view stays
  // valid during the call.
  EXPECT_EQ(TensorOf(View(PaddedCopy(rgb), PixelFormat::RGB, static_cast<int64_t>(PaddedCopy(rgb).step))), expected);
  EXPECT_EQ(TensorOf(View(rgba, PixelFormat::RGBA, 0)), expected);
  EXPECT_EQ(TensorOf(View(bgra, PixelFormat::BGRA, 0)), expected);
}

TEST_F(Detector_FrameView, SemiPlanarFramesAreOpenCvsConversionAndCloseToTheOriginal) {
  const cv::Mat bgr = SmoothBgr(kRows, kCols);
  const std::vector<uint8_t> original = TensorOf(bgr);
  for (const bool nv21 : {false, true}) {
    SCOPED_TRACE(nv21 ? "NV21" : "NV12");
    // The buffer holds 60 * 90 = 5400 bytes of luma followed by 30 * 90 = 2700 bytes of
    // interleaved chroma. NV12 and NV21 differ only in the order of each chroma pair.
    std::vector<uint8_t> buffer = SemiPlanar(bgr, nv21);
    const PixelFormat format = nv21 ? PixelFormat::NV21 : PixelFormat::NV12;

    // Exactly OpenCV's conversion of the whole buffer, fed as packed BGR.
    cv::Mat converted;
    // OpenCV takes both planes as one single-channel matrix of 60 * 3 / 2 = 90 rows.
    cv::cvtColor(cv::Mat(kRows * 3 / 2, kCols, CV_8UC1, buffer.data()), converted,
                 nv21 ? cv::COLOR_YUV2BGR_NV21 : cv::COLOR_YUV2BGR_NV12);
    const std::vector<uint8_t> expected = TensorOf(converted);
    // Declared inside the loop, so the NV21 pass does not inherit the plane pointers set at the
    // end of the NV12 pass. With no chroma pointer set, the chroma is read right after the luma
    // rows.
    FrameView frame;
    frame.data = buffer.data();
    frame.height = kRows;
    frame.width = kCols;
    frame.format = format;
    EXPECT_EQ(TensorOf(frame), expected);

    // Planes apart, each with its own stride, give the same bytes.
    cv::Mat luma = PaddedCopy(cv::Mat(kRows, kCols, CV_8UC1, buffer.data()));
    // The chroma plane has half the rows but the full 90 bytes per row, since 45 pairs of two
    // bytes cover 90 pixels. It starts at byte 5400.
    cv::Mat chroma = PaddedCopy(cv::Mat(kRows / 2, kCols, CV_8UC1, buffer.data() + kRows * kCols));
    // Only the pointers and strides change; size and format stay from the contiguous case.
    frame.data = luma.data;
    frame.stride = static_cast<int64_t>(luma.step);
    frame.chroma = chroma.data;
    frame.chroma_stride = static_cast<int64_t>(chroma.step);
    EXPECT_EQ(TensorOf(frame), expected);

    // Within the rounding and chroma subsampling of the round trip.
    ASSERT_EQ(expected.size(), original.size());
    int worst = 0;
    double total = 0.0;
    for (size_t i = 0; i < expected.size(); ++i) {
      // Both bytes are promoted to int before the subtraction, so a negative difference does not
      // wrap.
      const int difference = std::abs(expected[i] - original[i]);
      worst = std::max(worst, difference);
      total += difference;
    }
    // Two bounds, because each misses something: the maximum catches a few badly wrong bytes, the
    // mean a small shift over the whole picture.
    EXPECT_LE(worst, 16);
    EXPECT_LE(total / static_cast<double>(expected.size()), 2.0);
  }
}

TEST_F(Detector_FrameView, UnacceptableFramesReturnMinusThreeAndLeaveTheResult) {
  // Backs every non-null case, though none of them should be read; the accepted shape would need
  // at most 8 * 8 * 4 = 256 bytes.
  std::vector<uint8_t> pixels(64 * 64 * 4, 9);
  const uint8_t* d = pixels.data();
  struct Case {
    const char* what;
    FrameView frame;
    const char* err;
    const char* reason;  // the last error's
  };
  auto frame = [d](int h, int w, int64_t stride, PixelFormat f, int64_t chroma_stride = 0) {
    FrameView v;
    v.data = d;
    v.height = h;
    v.width = w;
    v.stride = stride;
    v.format = f;
    v.chroma_stride = chroma_stride;
    return v;
  };
  FrameView null_data = frame(8, 8, 0, PixelFormat::BGR);
  null_data.data = nullptr;
  // Eight BGR pixels need 24 bytes, so stride 23 is the first that fails. INT64_MAX / 4 is a valid
  // number, but eight such rows exceed 64 bits. In the NV12 case with INT64_MAX / 2, two luma rows
  // reach INT64_MAX - 1 and just fit, and only the chroma row goes over; its chroma stride of 0
  // takes the luma stride, as the message shows.
  const Case cases[] = {
      {"null data", null_data, "", "frame data is null"},
      {"no rows", frame(0, 8, 0, PixelFormat::BGR), "", "frame size must be at least 1 x 1, got 0 x 8"},
      {"negative width", frame(8, -1, 0, PixelFormat::BGR), "", "frame size must be at least 1 x 1, got 8 x -1"},
      {"stride one byte short", frame(8, 8, 23, PixelFormat::BGR), "", "stride 23 does not fit 8 rows of 24 bytes"},
      {"negative stride", frame(8, 8, -24, PixelFormat::BGR), "", "stride -24 does not fit 8 rows of 24 bytes"},
      {"RGBA stride of RGB rows", frame(8, 8, 24, PixelFormat::RGBA), "", "stride 24 does not fit 8 rows of 32 bytes"},
      {"stride beyond the address arithmetic", frame(8, 8, INT64_MAX / 4, PixelFormat::GRAY), "", "stride 2305843009213693951 does not fit 8 rows of 8 bytes"},
      {"NV12 odd width", frame(8, 7, 0, PixelFormat::NV12), "", "NV12 and NV21 frames need an even size, got 8 x 7"},
      {"NV21 odd height", frame(7, 8, 0, PixelFormat::NV21), "", "NV12 and NV21 frames need an even size, got 7 x 8"},
      {"NV12 chroma stride short", frame(8, 8, 0, PixelFormat::NV12, 7), "", "chroma stride 7 does not fit 4 rows of 8 bytes"},
      // Each plane fits, the chroma after two luma rows does not.
      {"NV12 planes together beyond the address arithmetic", frame(2, 8, INT64_MAX / 2, PixelFormat::NV12), "",
       "a chroma plane of 1 x 4611686018427387903 bytes after 9223372036854775806 bytes of luma does not fit the "
       "address arithmetic"},
      {"NV21 chroma rows beyond it", frame(2, 8, INT64_MAX / 4, PixelFormat::NV21, INT64_MAX - 8), "",
       "a chroma plane of 1 x 9223372036854775799 bytes after 4611686018427387902 bytes of luma does not fit the "
       "address arithmetic"},
      {"unknown format", frame(8, 8, 0, static_cast<PixelFormat>(7)), "unsupported pixel format: 7\n", "unsupported pixel format: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with recognisable values, so that a refusal which clears or rewrites the result is
    // noticed.
    PoseFrameResult r;
    r.frame_id = "kept";
    r.posture_code = 3;
    r.det = {DetInf{1, 2, 3, 4, 0.5f}};
    CaptureOutput cap;
    EXPECT_EQ(detector_.inference(c.frame, r, true), -3);
    cap.stop();
    // Only the unknown format prints a line. The other refusals are silent even with verbose on
    // and can be told apart only through last_error.
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(r.posture_code, 3);
    EXPECT_EQ(r.det.size(), 1u);
    EXPECT_EQ(detector_.last_error().kind, vostrel::ErrorKind::InvalidFrame);
    EXPECT_EQ(detector_.last_error().reason, c.reason);
  }
  // The count covers the whole loop, since the script is reset only in SetUp: not one refused
  // frame may have reached the runtime.
  EXPECT_EQ(script().inference_calls, 0);
}

TEST_F(Detector_FrameView, ReadinessIsCheckedBeforeTheFrame) {
  CaptureOutput quiet;
  // Undoes the init of the fixture, so the detector has no model when the call comes.
  detector_.uninit_model();
  PoseFrameResult r;
  r.posture_code = 3;
  // The code is -2, not the -3 of a refused frame, which shows that the missing model is noticed
  // first.
  EXPECT_EQ(detector_.inference(FrameView{}, r, false), -2);
  EXPECT_EQ(r.posture_code, 3);
}

TEST_F(Detector_FrameView, ElongatedFramesFailAsOnThePackedPath) {
  // 3000 bytes serve both shapes, 1 x 1000 and 1000 x 1, at three bytes per pixel.
  std::vector<uint8_t> pixels(1000 * 3, 50);
  // Fitting 1000 pixels into 64 is a scale of 0.064, which leaves the short side far less than one
  // pixel.
  for (const auto& [h, w] : {std::pair{1, 1000}, std::pair{1000, 1}}) {
    SCOPED_TRACE(testing::Message() << h << "x" << w);
    PoseFrameResult packed_result, view_result;
    CaptureOutput cap;
    EXPECT_EQ(detector_.inference(pixels.data(), h, w, 3, packed_result, false), -2);
    FrameView frame;
    frame.data = pixels.data();
    frame.height = h;
    frame.width = w;
    // The view itself is well formed, so this is the -2 of a failed inference and not the -3 of a
    // refused frame.
    EXPECT_EQ(detector_.inference(frame, view_result, false), -2);
    cap.stop();
    // One line for each of the two calls, so both paths must report the failure in the same words.
    EXPECT_EQ(cap.err(), "YOLO pose engine inference/decode failed\nYOLO pose engine inference/decode failed\n");
  }
}

}  // namespace
