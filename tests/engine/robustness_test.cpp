// Random shapes, types, parameters and bytes through the decoder, the
// dequantisation and Run: a false result or valid detections, never a crash
// or undefined behaviour (this runs under the sanitizers too).
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/output_dequant.h"
#include "engine/yolo_pose_engine.h"
#include "pose_outputs.h"
#include "support/model_infer_double.h"

namespace {

using yolo_pose_engine::Detection;
using yolo_pose_engine::ImageInfo;

// Swaps the stream buffers of std::cout and std::cerr for strings; much
// cheaper than capturing the file descriptors thousands of times.
class QuietStreams {
 public:
  // rdbuf(new) installs the new buffer and returns the old one, which is kept for the destructor.
  // Members are initialised in declaration order, so the two string streams must stay declared
  // before the two pointers.
  QuietStreams() : out_(std::cout.rdbuf(out_text_.rdbuf())), err_(std::cerr.rdbuf(err_text_.rdbuf())) {}
  // Puts the original buffers back before the string streams are destroyed; otherwise std::cout
  // and std::cerr would keep pointing at dead buffers.
  ~QuietStreams() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  std::string out() const { return out_text_.str(); }
  // Needed before each decode whose text is checked: the text accumulates, and the checks expect
  // the output of one call only.
  void clear() {
    out_text_.str("");
    err_text_.str("");
  }

 private:
  std::ostringstream out_text_;
  std::ostringstream err_text_;
  // Borrowed from std::cout and std::cerr, so they are restored but never deleted.
  std::streambuf* out_;
  std::streambuf* err_;
};

// Draws all come from one seeded generator, so a failing iteration can be reached again by
// rerunning the test. Adding or removing a draw shifts everything after it, which can move the
// success counts the tests require.
class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1; n must not be 0, as it is the divisor.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  // The list must not be empty. Repeating an entry raises its odds, which is how the callers
  // favour usable values: `anchors` fills three of the sixteen places in dimension().
  template <typename T>
  T pick(const std::vector<T>& options) { return options[below(static_cast<uint32_t>(options.size()))]; }
  // Any bit pattern sometimes, ordinary values mostly.
  float value() {
    if (chance(10)) {
      const uint32_t bits = static_cast<uint32_t>(rng_());
      float f;
      // Copies the bits instead of converting the number, so NaNs of many patterns, infinities and
      // denormals can all appear.
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    if (chance(3)) return pick<float>({std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::quiet_NaN(), -0.0f, 1e38f, -1e38f});
    // Steps of 0.01 from -10 to 10. The draw is cast to int before 1000 is subtracted, because an
    // unsigned subtraction would wrap for draws below 1000.
    return static_cast<float>(static_cast<int>(below(2001)) - 1000) / 100.0f;
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng_());
    return out;
  }
  // Mixes sizes that fit the decoder's outputs with zero, negative and huge ones, whose product
  // can overflow 32 or even 64 bits.
  int32_t dimension(int32_t anchors) {
    return pick<int32_t>({-1, 0, 1, 1, 2, 3, 4, 8, 51, 50, 64, anchors, anchors, anchors, 65536, 2147483647});
  }

 private:
  std::mt19937 rng_;
};

// Everything a successful decode appends must be finite and inside the frame.
void ExpectValid(const std::vector<Detection>& detections, const ImageInfo& image, size_t keypoints = 17) {
  // Widened to 64 bits first, since src_w can be the smallest int32 and subtracting 1 would
  // overflow. A width of 1920 allows x up to 1919; a width of 0 or less allows only 0.
  const float max_x = std::max(static_cast<float>(static_cast<int64_t>(image.src_w) - 1), 0.0f);
  const float max_y = std::max(static_cast<float>(static_cast<int64_t>(image.src_h) - 1), 0.0f);
  ASSERT_LE(detections.size(), 300u);
  for (const Detection& d : detections) {
    // Written as a conjunction that must be true, so a NaN fails it: comparisons with NaN are
    // false. A fatal failure here only leaves this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    for (float x : {d.x1, d.x2}) ASSERT_TRUE(x >= 0.0f && x <= max_x) << x;
    for (float y : {d.y1, d.y2}) ASSERT_TRUE(y >= 0.0f && y <= max_y) << y;
    ASSERT_TRUE(d.score >= 0.0f && d.score <= 1.0f) << d.score;
    ASSERT_EQ(d.keypoints.size(), keypoints);
    for (const KptInf& k : d.keypoints) {
      ASSERT_TRUE(k.x >= 0.0f && k.x <= max_x) << k.x;
      ASSERT_TRUE(k.y >= 0.0f && k.y <= max_y) << k.y;
      ASSERT_TRUE(k.score >= 0.0f && k.score <= 1.0f) << k.score;
    }
  }
}

// Returns image data that is often plausible but can hold a zero, negative, NaN or infinite scale,
// extreme padding and impossible frame sizes. ExpectValid later reads only the source size from
// it.
ImageInfo RandomImageInfo(Random& r, int w, int h) {
  ImageInfo im;
  im.scale = r.pick<float>({1.0f, 1.0f, 0.5f, 640.0f / 1920.0f, 3.0f, 0.0f, -1.0f, 1e-30f, 1e30f,
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()});
  // The smallest int32 is spelled as a subtraction because 2147483648 does not fit an int literal.
  im.pad_left = r.pick<int32_t>({0, 0, 3, -7, 2147483647, -2147483647 - 1});
  im.pad_top = r.pick<int32_t>({0, 0, 140, -1, 2147483647});
  // Nine times in ten the input size agrees with the one the anchors were counted for, so that
  // enough iterations get past the decoder's checks.
  im.input_w = r.chance(90) ? w : r.pick<int32_t>({0, -32, 8, 40, 2147483647});
  im.input_h = r.chance(90) ? h : r.pick<int32_t>({0, -64, 16, 2147483616});
  im.src_w = r.pick<int32_t>({w, 1920, 1, 0, -5, 2147483647, -2147483647 - 1});
  im.src_h = r.pick<int32_t>({h, 1080, 1, 0, -5, 2147483647});
  return im;
}

// Starts from three well-formed outputs with random values and layouts, then damages a few of
// them. The low damage rates matter: too many broken records would leave the success path
// untested, which the counts at the end would report.
TEST(Engine_Robustness, RandomOutputsThroughTheDecoder) {
  Random r(7);
  QuietStreams quiet;
  int decoded = 0;
  int with_people = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const int w = r.pick<int>({32, 64, 96});
    const int h = r.pick<int>({32, 64});
    const int anchors = pose_outputs::Anchors(w, h);
    const int bins = r.pick<int>({1, 1, 2, 16, 64});
    pose_outputs::Outputs o(anchors, bins);
    for (float& v : o.box.values) v = r.value();
    for (float& v : o.cls.values) v = r.value();
    for (float& v : o.kpt.values) v = r.value();
    o.box.anchor_major = r.chance(50);
    o.cls.anchor_major = r.chance(50);
    o.kpt.anchor_major = r.chance(50);
    o.box.trailing_one = r.chance(10);
    std::vector<ModelInferTensorInfo> infos = o.infos();
    std::vector<std::vector<float>> buffers = o.buffers();
    // Damage some of the records, buffers or names.
    for (int m = 0; m < 3; ++m) {
      if (r.chance(8)) infos[m].type = static_cast<DataType>(r.below(7) - 1);
      if (r.chance(10)) {
        // Leaves zero to five dimensions, then redraws every one of them, so the rank may be wrong
        // as well as the sizes.
        infos[m].shape.resize(r.below(6));
        for (int32_t& d : infos[m].shape) d = r.dimension(anchors);
      }
      // The new length lies between 0 and 2 * size + 1, while the record keeps its shape, so the
      // buffer may be shorter or longer than the shape promises.
      if (r.chance(5)) buffers[m].resize(r.below(2 * static_cast<uint32_t>(buffers[m].size()) + 2), 0.5f);
      // Can leave two outputs with the same name, or none with a name the decoder looks for.
      if (r.chance(10)) infos[m].name = r.pick<std::string>({"", "box_raw", "cls_raw", "kpt_raw", "x_kpt_raw_y"});
    }
    // Independent draws, so there may be fewer records than buffers, by one or by two.
    if (r.chance(3)) infos.pop_back();
    if (r.chance(3)) buffers.emplace_back();
    const ImageInfo image = RandomImageInfo(r, w, h);
    const float threshold = r.pick<float>({0.25f, 0.0f, 0.5f, 0.99f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()});

    std::vector<Detection> detections;
    quiet.clear();
    const bool ok = yolo_pose_engine::Decode(infos, buffers, image, threshold, detections);
    if (!ok) {
      // The list was empty before the call, so a refused decode must not have appended a partial
      // result.
      ASSERT_TRUE(detections.empty());
      continue;
    }
    ++decoded;
    with_people += detections.empty() ? 0 : 1;
    ASSERT_NO_FATAL_FAILURE(ExpectValid(detections, image));
    const std::string out = quiet.out();
    // rfind from position 0 can match only at the very start, which makes this a prefix test.
    ASSERT_EQ(out.rfind("pose raw ranges: box=[", 0), 0u) << out;
    ASSERT_NE(out.find("\npose decoded detections: " + std::to_string(detections.size()) + "\n"), std::string::npos)
        << out;
  }
  // The random mix must exercise the success path, with and without people.
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(with_people, 300);
}

// The same contract for the two layouts that carry everything in one output. Dense outputs have 5
// + 3K channels per anchor and suppressed ones 6 + 3K per row, so 56 and 57 for 17 keypoints.
TEST(Engine_Robustness, RandomOutputsThroughTheDecodedLayouts) {
  Random r(17);
  QuietStreams quiet;
  int decoded = 0;
  int with_people = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const int side = r.pick<int>({32, 64});
    const int keypoints = r.pick<int>({1, 2, 17});
    const bool dense = r.chance(50);
    yolo_pose_engine::OutputLayout layout;
    layout.kind = dense ? yolo_pose_engine::OutputLayoutKind::kDense : yolo_pose_engine::OutputLayoutKind::kSuppressed;
    layout.keypoints = keypoints;
    layout.suppress = r.chance(60);
    layout.nms_iou = r.pick<float>({0.7f, 0.5f, 1.0f, 0.01f});
    pose_outputs::Role out("output0", (dense ? 5 : 6) + 3 * keypoints,
                           dense ? pose_outputs::Anchors(side, side) : static_cast<int>(r.below(40)) + 1, 0.0f);
    // Suppressed outputs are always laid out row by row; dense ones occur both ways.
    out.anchor_major = !dense || r.chance(50);
    // Half of the values fall evenly between 0 and 1, so that scores and visibilities are often
    // usable.
    for (float& v : out.values) v = r.chance(50) ? static_cast<float>(r.below(1000)) / 999.0f : r.value();
    std::vector<ModelInferTensorInfo> infos = {out.info()};
    std::vector<std::vector<float>> buffers = {out.buffer()};
    if (r.chance(8)) infos[0].type = static_cast<DataType>(r.below(7) - 1);
    if (r.chance(10)) {
      infos[0].shape.resize(r.below(5));
      for (int32_t& d : infos[0].shape) d = r.dimension(out.anchors);
    }
    if (r.chance(5)) buffers[0].resize(r.below(2 * static_cast<uint32_t>(buffers[0].size()) + 2), 0.5f);
    // Adds a record without adding a buffer, so the two lists disagree in length.
    if (r.chance(3)) infos.push_back(infos[0]);
    const ImageInfo image = RandomImageInfo(r, side, side);
    const float threshold = r.pick<float>({0.25f, 0.0f, 0.5f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()});

    std::vector<Detection> detections;
    quiet.clear();
    if (!yolo_pose_engine::DecodeLayout(layout, infos, buffers, image, threshold, detections)) {
      ASSERT_TRUE(detections.empty());
      continue;
    }
    ++decoded;
    with_people += detections.empty() ? 0 : 1;
    ASSERT_NO_FATAL_FAILURE(ExpectValid(detections, image, static_cast<size_t>(keypoints)));
  }
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(with_people, 300);
}

// Recomputes each accepted integer conversion with a plain scalar formula and compares bits.
// Refusals are simply skipped, so the count at the end proves that enough conversions were
// checked.
TEST(Engine_Robustness, RandomRawBuffersThroughTheDequantisation) {
  Random r(11);
  int converted = 0;
  for (int iteration = 0; iteration < 4000; ++iteration) {
    ModelInferTensorInfo info;
    info.type = static_cast<DataType>(static_cast<int32_t>(r.below(8)) - 1);
    info.shape.resize(r.below(5));
    for (int32_t& d : info.shape) d = r.pick<int32_t>({-3, 0, 1, 2, 7, 64, 65536, 2147483647});
    info.has_quant = r.chance(50);
    info.scale = r.pick<float>({0.5f, -0.25f, 0.0f, 1e-40f, 3e38f, std::numeric_limits<float>::quiet_NaN()});
    info.zero_point = r.pick<int32_t>({0, 10, -128, 2147483647, -2147483647 - 1});
    const size_t position = r.below(5);
    const uint64_t count = yolo_pose_engine::TensorElementCount(info.shape);
    // At least 1, so that a type without a size still gets a non-empty buffer below.
    const size_t element = std::max<size_t>(DataTypeSize(info.type), 1);
    // Huge or unusable shapes get 64 bytes instead of an allocation of their full size; a
    // conversion of such a shape must then be refused, not read past the end.
    const size_t wanted = count > 0 && count < 100000 ? static_cast<size_t>(count) * element : 64;
    // Four times in five the length is exact; otherwise it is anything from 0 to three bytes too
    // many.
    const std::vector<uint8_t> raw = r.bytes(r.chance(80) ? wanted : r.below(static_cast<uint32_t>(wanted) + 4));

    std::vector<float> values;
    if (!yolo_pose_engine::DequantizeOutput(info, position, raw, values)) continue;
    ++converted;
    ASSERT_EQ(values.size(), count);
    ASSERT_GE(raw.size(), count * DataTypeSize(info.type));
    if (info.type == UINT8 || info.type == INT8 || info.type == INT32) {
      // A record's own quantisation wins. Without it, the first three positions use the built-in
      // tables, and later positions pass the number through with zero point 0 and scale 1.
      const float z = info.has_quant ? static_cast<float>(info.zero_point)
                                     : position < 3 ? yolo_pose_engine::K_OUT_ZP[position] : 0.0f;
      const float k = info.has_quant ? info.scale : position < 3 ? yolo_pose_engine::K_OUT_SCALE[position] : 1.0f;
      for (size_t i = 0; i < values.size(); ++i) {
        float q = 0.0f;
        if (info.type == UINT8) q = raw[i];
        if (info.type == INT8) q = static_cast<int8_t>(raw[i]);
        if (info.type == INT32) {
          int32_t v;
          // The raw bytes carry no alignment promise for int32, so the value is copied out instead
          // of read through a cast pointer.
          std::memcpy(&v, raw.data() + 4 * i, 4);
          q = static_cast<float>(v);
        }
        const float expected = (q - z) * k;
        // Comparing bits accepts a matching NaN, which the NaN scale produces and == would reject,
        // and tells -0 from 0.
        ASSERT_EQ(std::memcmp(&values[i], &expected, sizeof expected), 0) << i;
      }
    }
    if (info.type == FLOAT16) {
      // 65504 is the largest finite half-precision number. Infinity fails this check, so an
      // infinite half has to come out as NaN.
      for (float v : values) ASSERT_TRUE(std::isnan(v) || std::fabs(v) <= 65504.0f) << v;
    }
  }
  EXPECT_GT(converted, 300);
}

TEST(Engine_Robustness, RandomRecordsAndRuntimeBytesThroughRun) {
  Random r(13);
  model_infer_double::reset();
  // The callback draws from the same generator as the loop and holds it by reference, so it must
  // not be called once this test has returned; the reset at the end is there for that.
  model_infer_double::script().on_inference = [&r](const std::vector<ModelInferTensor>&,
                                                   std::vector<ModelInferTensor>& outputs) {
    for (ModelInferTensor& t : outputs) {
      const std::vector<uint8_t> bytes = r.bytes(static_cast<size_t>(t.size));
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!bytes.empty()) std::memcpy(t.data, bytes.data(), bytes.size());
    }
    // One call in ten reports a failed execution after filling the buffers, and Run must then
    // return no detections.
    return r.chance(90) ? 0 : -15;
  };
  ModelInferEngine engine;
  QuietStreams quiet;
  int decoded = 0;
  for (int iteration = 0; iteration < 400; ++iteration) {
    const int side = r.pick<int>({32, 64});
    const int anchors = pose_outputs::Anchors(side, side);
    // INT8 is a type Preprocess refuses, so about a third of the iterations stop before the
    // runtime is called.
    ModelInferTensorInfo input = model_infer_double::MakeInfo(
        "images", r.pick<DataType>({UINT8, FLOAT32, INT8}),
        r.chance(50) ? std::vector<int32_t>{1, 3, side, side} : std::vector<int32_t>{1, side, side, 3});
    if (r.chance(10)) input.layout = static_cast<int32_t>(r.below(4));
    if (r.chance(10)) input.size = r.below(100000);
    // 64 box channels are four edges of 16 bins. The class output is anchor-major while the other
    // two are channel-major.
    std::vector<ModelInferTensorInfo> outputs = {
        model_infer_double::MakeInfo("box_raw", FLOAT32, {1, 64, anchors}),
        model_infer_double::MakeInfo("cls_raw", FLOAT32, {1, anchors, 1}),
        model_infer_double::MakeInfo("kpt_raw", FLOAT32, {1, 51, anchors})};
    for (ModelInferTensorInfo& o : outputs) {
      o.type = static_cast<DataType>(r.pick<int32_t>({0, 1, 2, 3, 4, 0, 3, 5, -2}));
      o.has_quant = r.chance(30);
      o.scale = r.pick<float>({0.1f, 1.0f, -2.0f, 0.0f});
      o.zero_point = r.pick<int32_t>({0, 5, -128});
      if (r.chance(10)) {
        o.shape.resize(r.below(5));
        for (int32_t& d : o.shape) d = r.pick<int32_t>({-1, 0, 1, 4, 51, anchors, 65536, 2147483647});
      }
    }
    if (r.chance(5)) outputs.pop_back();
    cv::Mat frame(static_cast<int>(r.below(90)) + 1, static_cast<int>(r.below(90)) + 1, CV_8UC3);
    cv::randu(frame, 0, 256);
    // Only the frame size at the end is used by ExpectValid; the letterbox values before it are
    // fillers.
    const ImageInfo bounds = {1.0f, 0, 0, side, side, frame.cols, frame.rows};

    std::vector<Detection> detections;
    yolo_pose_engine::RunBuffers buffers;
    quiet.clear();
    if (!yolo_pose_engine::Run(engine, input, outputs, yolo_pose_engine::OutputLayout(), frame, 0.25f, detections,
                               buffers)) {
      ASSERT_TRUE(detections.empty());
      continue;
    }
    ++decoded;
    ASSERT_NO_FATAL_FAILURE(ExpectValid(detections, bounds));
  }
  // The bar is low because refused inputs, damaged records and failed calls all take their share
  // of the 400 iterations.
  EXPECT_GT(decoded, 50);
  model_infer_double::reset();
}

}  // namespace
