// Decoding of hand-built float outputs: layouts, roles, anchors, the box
// formula, ranking, threshold, cap, non-finite values and the two lines.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/yolo_pose_engine.h"
#include "pose_outputs.h"
#include "support/capture_output.h"
#include "support/letterbox.h"

namespace {

using pose_outputs::Outputs;
using test_support::FullHd;
using test_support::Identity;
using yolo_pose_engine::Decode;
using yolo_pose_engine::Detection;
using yolo_pose_engine::ImageInfo;

// Feeds hand-built box, class and keypoint tensors to Decode and checks the detections, the
// printed lines and the failure cases. Each test fills an Outputs, changes a few values or shapes,
// and goes through RunDecode, which captures the streams along with the result. Most tests use
// exact numbers worked out by hand; the last one compares random tensors bit for bit with a simple
// second decoder. Input sizes fix the anchor count: the strides 8, 16 and 32 give 16 + 4 + 1 = 21
// anchors for 32 x 32, 84 for 64 x 64 and 8400 for 640 x 640.
const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Result of one call with the text it wrote, so a test can check return value, detections and both
// streams together.
struct Decoded {
  bool ok = false;
  std::vector<Detection> detections;
  std::string out;
  std::string err;
};

Decoded RunDecode(const std::vector<ModelInferTensorInfo>& infos, const std::vector<std::vector<float>>& buffers,
                  const ImageInfo& image, float threshold, std::vector<Detection> initial = {}) {
  Decoded d;
  // Decode appends to the vector it is given. Starting it with entries lets a test check that they
  // survive a failure and are included in the printed count.
  d.detections = std::move(initial);
  CaptureOutput cap;
  d.ok = Decode(infos, buffers, image, threshold, d.detections);
  cap.stop();
  d.out = cap.out();
  d.err = cap.err();
  return d;
}

Decoded RunDecode(const Outputs& o, const ImageInfo& image, float threshold) {
  return RunDecode(o.infos(), o.buffers(), image, threshold);
}

// Text after the raw-ranges line.
std::string DecodedLine(const std::string& out) { return out.substr(out.find('\n') + 1); }

TEST(Engine_Decode, BoxAndKeypointExampleInEveryLayout) {
  struct Case {
    int bins;
    bool box_anchor_major, cls_anchor_major, kpt_anchor_major, trailing_one;
  };
  // The combinations mix channel-major and anchor-major tensors within one call, so the layout has
  // to be settled per tensor and not once for the whole set.
  const Case cases[] = {{1, false, false, false, false}, {1, true, true, true, false},
                        {16, false, false, false, true}, {16, true, false, true, false},
                        {16, false, true, false, true}};
  const int n = 30 * 80 + 10;  // stride 8, row 30, column 10: centre (10.5, 30.5)
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bins " << c.bins << " box anchor-major " << c.box_anchor_major);
    Outputs o(pose_outputs::Anchors(640, 640), c.bins);
    ASSERT_EQ(o.cls.anchors, 8400);
    o.box.anchor_major = c.box_anchor_major;
    o.cls.anchor_major = c.cls_anchor_major;
    o.kpt.anchor_major = c.kpt_anchor_major;
    o.box.trailing_one = o.cls.trailing_one = o.kpt.trailing_one = c.trailing_one;
    // Only this anchor gets a high class value. The others keep the fill of -10, a score of about
    // 0.00005, and stay below the threshold.
    o.cls.at(0, n) = 3.0f;
    o.SetDistances(n, 2, 3, 4, 5);
    o.kpt.at(0, n) = 1.5f;  // keypoint 0 at grid (12, 30)
    o.kpt.at(1, n) = -0.5f;
    o.kpt.at(2, n) = 0.0f;
    o.kpt.at(3, n) = -20.0f;  // keypoint 1 left of and below the frame
    o.kpt.at(4, n) = 200.0f;
    // A raw score of 100 is clamped to 80 before the sigmoid, which gives exactly 1 in float.
    o.kpt.at(5, n) = 100.0f;

    const Decoded d = RunDecode(o, FullHd(), 0.25f);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.detections.size(), 1u);
    const Detection& det = d.detections[0];
    // FullHd scales by 1/3 with 140 rows of padding on top. Left edge: (10.5 - 2) * 8 = 68, times
    // 3 is 204. Top edge: (30.5 - 3) * 8 = 220, minus 140 is 80, times 3 is 240. The right and
    // bottom edges add their distances instead: 14.5 * 8 * 3 = 348 and (35.5 * 8 - 140) * 3 = 432.
    EXPECT_EQ(det.x1, 204.0f);
    EXPECT_EQ(det.y1, 240.0f);
    EXPECT_EQ(det.x2, 348.0f);
    EXPECT_EQ(det.y2, 432.0f);
    EXPECT_EQ(det.score, 1.0f / (1.0f + std::exp(-3.0f)));
    ASSERT_EQ(det.keypoints.size(), 17u);
    // Keypoint offsets are added to the cell centre: (1.5 + 10.5) * 8 * 3 = 288 and ((-0.5 + 30.5)
    // * 8 - 140) * 3 = 300.
    EXPECT_EQ(det.keypoints[0].x, 288.0f);
    EXPECT_EQ(det.keypoints[0].y, 300.0f);
    EXPECT_EQ(det.keypoints[0].score, 0.5f);
    // Points outside the frame are clamped to its first or last pixel, so y ends at 1079 and not
    // at 1080.
    EXPECT_EQ(det.keypoints[1].x, 0.0f);
    EXPECT_EQ(det.keypoints[1].y, 1079.0f);
    EXPECT_EQ(det.keypoints[1].score, 1.0f);
    EXPECT_EQ(det.keypoints[16].x, 252.0f);  // offsets 0: the cell centre
    EXPECT_EQ(det.keypoints[16].y, 312.0f);
    EXPECT_EQ(d.err, "");
  }
}

TEST(Engine_Decode, AnchorTableRunsThroughTheThreeStridesRowByRow) {
  struct Case {
    int n;
    float x1, y1;  // box of zero distances: the cell centre in pixels
  };
  // The indices are the first and last cells of each grid plus the row changes. Stride 8 covers 0
  // to 6399, stride 16 covers 6400 to 7999 and stride 32 the rest. Index 6400 + 41 is row 1,
  // column 1 of the 40-wide grid, so its centre is 1.5 * 16 = 24.
  const Case cases[] = {{0, 4, 4},          {79, 636, 4},           {80, 4, 12},           {6399, 636, 636},
                        {6400, 8, 8},       {6400 + 41, 24, 24},    {7999, 632, 632},      {8000, 16, 16},
                        {8399, 624, 624}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Outputs o(8400, 1);
    // The sigmoid of 1 is about 0.73, above the threshold of 0.6, so exactly this anchor is
    // decoded.
    o.cls.at(0, c.n) = 1.0f;
    const Decoded d = RunDecode(o, Identity(640, 640), 0.6f);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.detections.size(), 1u);
    EXPECT_EQ(d.detections[0].x1, c.x1);
    EXPECT_EQ(d.detections[0].y1, c.y1);
    EXPECT_EQ(d.detections[0].x2, c.x1);
  }
}

TEST(Engine_Decode, SquareBoxTensorWithBothCountsPlausibleIsAnchorMajor) {
  // With 84 channels and 84 anchors the shape cannot tell the layouts apart, and the buffer size
  // fits both. The distances below come out right only when the tensor is read anchor-major.
  pose_outputs::Role box("box_raw", 84, 84, 0.0f);  // 21 bins per edge, 84 anchors (64 x 64)
  box.anchor_major = true;
  const int dist[4] = {1, 0, 2, 3};
  // Each edge has one bin at 120 and the rest at 0. Their softmax weight exp(-120) underflows to 0
  // in float, so the weighted mean is exactly the chosen bin number.
  for (int e = 0; e < 4; ++e) box.at(e * 21 + dist[e], 5) = 120.0f;
  Outputs o(84, 1);
  o.cls.at(0, 5) = 2.0f;
  const Decoded d = RunDecode({box.info(), o.cls.info(), o.kpt.info()}, {box.buffer(), o.cls.buffer(), o.kpt.buffer()},
                              Identity(64, 64), 0.5f);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.detections.size(), 1u);
  // Anchor 5: centre (5.5, 0.5), stride 8.
  EXPECT_EQ(d.detections[0].x1, 36.0f);
  // The distances are 1, 0, 2, 3 for left, top, right and bottom: (5.5 - 1) * 8 = 36, 0.5 * 8 = 4,
  // (5.5 + 2) * 8 = 60 and (0.5 + 3) * 8 = 28.
  EXPECT_EQ(d.detections[0].y1, 4.0f);
  EXPECT_EQ(d.detections[0].x2, 60.0f);
  EXPECT_EQ(d.detections[0].y2, 28.0f);
}

TEST(Engine_Decode, RolesComeFromNameSubstringsOrPositions) {
  struct Case {
    const char* what;
    // Indexed by role, whereas names is indexed by record position. In the shuffled case box sits
    // at position 2, so its name is the third one.
    int order[3];  // record position of box, cls, kpt
    std::string names[3];
    bool warns;
  };
  // In the last case the name kpt_raw sits on the class record. Keeping that partial match would
  // read one channel as keypoints, so the case passes only if names are used for all three roles
  // or for none.
  const Case cases[] = {
      {"plain names", {0, 1, 2}, {"box_raw", "cls_raw", "kpt_raw"}, false},
      {"text around the names, shuffled", {2, 0, 1}, {"/head/cls_raw:0", "out_kpt_raw", "model.box_raw.1"}, false},
      {"no names, positional", {0, 1, 2}, {"output0", "", "output2"}, true},
      {"one name missing: matches are discarded", {0, 1, 2}, {"box_raw", "kpt_raw", "cls"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outputs o(21, 1);
    o.cls.at(0, 20) = 1.0f;  // stride 32 cell: centre (16, 16)
    // The left edge lands at (0.5 - 1) * 32 = -16 and is clamped to 0, while the right edge stays
    // at the centre, 16. Reading another tensor as the box would not give this pair.
    o.SetDistances(20, 1, 0, 0, 0);
    const std::vector<ModelInferTensorInfo> role_infos = o.infos();
    const std::vector<std::vector<float>> role_buffers = o.buffers();
    std::vector<ModelInferTensorInfo> infos(3);
    std::vector<std::vector<float>> buffers(3);
    for (int r = 0; r < 3; ++r) {
      infos[c.order[r]] = role_infos[r];
      buffers[c.order[r]] = role_buffers[r];
    }
    // Names are replaced after the shuffle, so the names and positions of the case are what
    // identifies the roles.
    for (int i = 0; i < 3; ++i) infos[i].name = c.names[i];
    const Decoded d = RunDecode(infos, buffers, Identity(32, 32), 0.5f);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.err, c.warns ? "warning: output names unavailable, assuming [box, cls, kpt]\n" : "");
    ASSERT_EQ(d.detections.size(), 1u);
    EXPECT_EQ(d.detections[0].x1, 0.0f);
    EXPECT_EQ(d.detections[0].x2, 16.0f);
  }
}

TEST(Engine_Decode, InvalidOutputsFailWithoutDetections) {
  using Mutation = void (*)(std::vector<ModelInferTensorInfo>&, std::vector<std::vector<float>>&, ImageInfo&);
  struct Case {
    const char* what;
    Mutation mutate;
    bool after_ranges;  // the raw-ranges line is printed before the failure
  };
  // Where a shape is changed, the buffer is mostly resized to match, so that the shape check has
  // to catch it and not the size check. The negative dimensions multiply to +21, which equals the
  // buffer size, and the zero dimension goes with an empty buffer for the same reason.
  const Case cases[] = {
      {"two records", [](auto& i, auto&, auto&) { i.pop_back(); }, false},
      {"two buffers", [](auto&, auto& b, auto&) { b.pop_back(); }, false},
      {"box not FLOAT32", [](auto& i, auto&, auto&) { i[0].type = FLOAT16; }, false},
      {"batch of 2", [](auto& i, auto& b, auto&) { i[1].shape = {2, 1, 21}; b[1].resize(42); }, false},
      {"buffer one short", [](auto&, auto& b, auto&) { b[2].pop_back(); }, false},
      {"rank 2", [](auto& i, auto&, auto&) { i[1].shape = {1, 21}; }, false},
      {"rank 4 ending in 2", [](auto& i, auto& b, auto&) { i[1].shape = {1, 1, 21, 2}; b[1].resize(42); }, false},
      {"rank 5", [](auto& i, auto&, auto&) { i[1].shape = {1, 1, 21, 1, 1}; }, false},
      {"zero dimension, empty buffer", [](auto& i, auto& b, auto&) { i[0].shape = {1, 0, 21}; b[0].clear(); }, false},
      {"negative dimensions", [](auto& i, auto&, auto&) { i[1].shape = {1, -1, -21}; }, false},
      {"kpt with 50 channels", [](auto& i, auto& b, auto&) { i[2].shape = {1, 50, 21}; b[2].resize(50 * 21); }, false},
      {"cls with 2 channels", [](auto& i, auto& b, auto&) { i[1].shape = {1, 2, 21}; b[1].resize(42); }, false},
      {"box channels not a multiple of 4", [](auto& i, auto& b, auto&) { i[0].shape = {1, 6, 21}; b[0].resize(126); }, false},
      {"box with other anchors", [](auto& i, auto& b, auto&) { i[0].shape = {1, 4, 28}; b[0].resize(112); }, false},
      {"input not divisible by 32", [](auto&, auto&, auto& im) { im.input_w = 40; }, true},
      {"anchor table longer", [](auto&, auto&, auto& im) { im.input_w = im.input_h = 64; }, true},
      {"no input size", [](auto&, auto&, auto& im) { im.input_w = im.input_h = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Class value 5 lifts every anchor above the threshold, so a tensor set accepted by mistake
    // would add detections and be noticed.
    Outputs o(21, 1, 5.0f);
    std::vector<ModelInferTensorInfo> infos = o.infos();
    std::vector<std::vector<float>> buffers = o.buffers();
    ImageInfo image = Identity(32, 32);
    c.mutate(infos, buffers, image);
    // An entry from before the call has to be the only one left afterwards: a failure neither
    // clears the vector nor appends to it.
    Detection earlier;
    earlier.score = 0.75f;
    const Decoded d = RunDecode(infos, buffers, image, 0.25f, {earlier});
    EXPECT_FALSE(d.ok);
    ASSERT_EQ(d.detections.size(), 1u);
    EXPECT_EQ(d.detections[0].score, 0.75f);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.out, c.after_ranges ? "pose raw ranges: box=[0,0] cls=[5,5] kpt=[0,0]\n" : "");
  }
}

TEST(Engine_Decode, ThresholdStopsAtTheFirstLowerScoreAndEqualScoresPass) {
  Outputs o(21, 1);
  o.cls.at(0, 3) = 100.0f;  // clamped at 80: score 1
  o.cls.at(0, 7) = 0.0f;    // score 0.5 exactly
  // The sigmoid of -0.01 is about 0.4975, just under the threshold of 0.5, while the exact 0.5 of
  // anchor 7 still passes.
  o.cls.at(0, 9) = -0.01f;
  const Decoded d = RunDecode(o, Identity(32, 32), 0.5f);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.detections.size(), 2u);
  EXPECT_EQ(d.detections[0].score, 1.0f);
  EXPECT_EQ(d.detections[1].score, 0.5f);
  EXPECT_EQ(DecodedLine(d.out), "pose decoded detections: 2\n");
}

TEST(Engine_Decode, NonFiniteValuesNeverReachTheDetections) {
  Outputs o(21, 1);
  // Ranking: 81, then the two 80s (NaN counts as 80) by index, then 79.
  o.cls.at(0, 2) = 81.0f;
  o.cls.at(0, 4) = kNan;
  o.cls.at(0, 1) = 80.0f;
  o.cls.at(0, 6) = 79.0f;
  o.cls.at(0, 10) = 78.0f;  // box edge infinite: skipped, the loop goes on
  // Channel 2 is the right edge. One bad edge drops this candidate, but lower-ranked ones such as
  // anchor 12 must still be decoded.
  o.box.at(2, 10) = kInf;
  o.cls.at(0, 11) = 77.0f;  // box edge NaN
  o.box.at(1, 11) = kNan;
  o.cls.at(0, 12) = 76.0f;
  o.kpt.at(0, 12) = kNan;   // coordinates that are not finite become 0
  o.kpt.at(4, 12) = -kInf;
  o.kpt.at(5, 12) = kNan;   // a score of NaN counts as 80
  o.kpt.at(6, 12) = kInf;
  const Decoded d = RunDecode(o, Identity(32, 32), 0.9f);
  ASSERT_TRUE(d.ok);
  // On the 4 x 4 grid of stride 8, anchor 6 is row 1, column 2, which gives (20, 12), and anchor
  // 12 is row 3, column 0, which gives (4, 28).
  const float expected_x[] = {20, 12, 4, 20, 4};  // cell centres of anchors 2, 1, 4, 6, 12
  const float expected_y[] = {4, 4, 12, 12, 28};
  ASSERT_EQ(d.detections.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d.detections[i].x1, expected_x[i]) << i;
    EXPECT_EQ(d.detections[i].y1, expected_y[i]) << i;
  }
  EXPECT_EQ(d.detections[2].score, 1.0f);
  const Detection& last = d.detections[4];
  EXPECT_EQ(last.keypoints[0].x, 0.0f);
  EXPECT_EQ(last.keypoints[0].y, 28.0f);
  EXPECT_EQ(last.keypoints[1].y, 0.0f);
  EXPECT_EQ(last.keypoints[1].score, 1.0f);
  // Positive infinity becomes 0 too; clamping alone would have put it on the right border at 31.
  EXPECT_EQ(last.keypoints[2].x, 0.0f);
  // The ranges skip NaN.
  EXPECT_EQ(d.out, "pose raw ranges: box=[0,inf] cls=[-10,81] kpt=[-inf,inf]\npose decoded detections: 5\n");

  // A scale of 0 makes every edge infinite or NaN: nothing is appended.
  ImageInfo no_scale = Identity(32, 32);
  no_scale.scale = 0.0f;
  const Decoded none = RunDecode(o, no_scale, 0.9f);
  // Dropping every candidate is still a successful decode.
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.detections.empty());
}

TEST(Engine_Decode, RawRangesFollowTheStreamNotationAndTheCountIncludesEarlierEntries) {
  Outputs o(21, 1);
  o.box.at(0, 3) = -1.5f;
  o.box.at(2, 3) = 2.0f;
  o.cls.at(0, 3) = 3.0f;
  o.kpt.at(7, 3) = 0.25f;
  // The NaN belongs to an anchor below the threshold and is left out of the keypoint range.
  o.kpt.at(9, 0) = kNan;
  const std::vector<Detection> earlier(2);
  const Decoded plain = RunDecode(o.infos(), o.buffers(), Identity(32, 32), 0.5f, earlier);
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.detections.size(), 3u);
  EXPECT_EQ(plain.out, "pose raw ranges: box=[-1.5,2] cls=[-10,3] kpt=[0,0.25]\npose decoded detections: 3\n");

  // The formatting state of std::cout is shared by the whole process. It is saved here and
  // restored below, or later tests would print and compare in another notation.
  const std::ios::fmtflags flags = std::cout.flags();
  const std::streamsize precision = std::cout.precision();
  std::cout << std::fixed << std::setprecision(2);
  const Decoded fixed = RunDecode(o, Identity(32, 32), 0.5f);
  std::cout << std::scientific << std::setprecision(1);
  const Decoded scientific = RunDecode(o, Identity(32, 32), 0.5f);
  std::cout.flags(flags);
  std::cout.precision(precision);
  // The count is 1 here and 3 above because this overload starts with an empty vector. The count
  // is an integer, so the notation does not affect it.
  EXPECT_EQ(fixed.out,
            "pose raw ranges: box=[-1.50,2.00] cls=[-10.00,3.00] kpt=[0.00,0.25]\npose decoded detections: 1\n");
  EXPECT_EQ(scientific.out, "pose raw ranges: box=[-1.5e+00,2.0e+00] cls=[-1.0e+01,3.0e+00] kpt=[0.0e+00,2.5e-01]\n"
                            "pose decoded detections: 1\n");
}

TEST(Engine_Decode, RawRangesOfSignedZerosAndAllNaN) {
  Outputs o(21, 1);
  // Of equal values the first in channel-major order wins, not the first in
  // the (anchor-major) buffer: (0, 1) = -0 comes before (1, 0) = +0.
  o.box.at(0, 0) = 1.0f;
  o.box.at(0, 1) = -0.0f;
  o.box.anchor_major = true;
  // Every class value is negative zero except one -1, so the maximum has to keep its sign and
  // print as -0.
  o.cls.values.assign(21, -0.0f);
  o.cls.at(0, 20) = -1.0f;
  o.kpt.values.assign(o.kpt.values.size(), kNan);
  // Negative zero scores 0.5. The threshold of 0.6 keeps every anchor out, so only the range line
  // is of interest.
  const Decoded d = RunDecode(o, Identity(32, 32), 0.6f);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.out, "pose raw ranges: box=[-0,1] cls=[-1,-0] kpt=[nan,nan]\npose decoded detections: 0\n");
}

TEST(Engine_Decode, MoreThan300CandidatesGive300InDescendingOrder) {
  Outputs o(8400, 1);
  // Even class value 0 scores 0.5 and passes the threshold, so all 8400 anchors are candidates.
  // Value 4 alone occurs 1680 times, which leaves the cut at 300 to the tie order.
  for (int n = 0; n < 8400; ++n) o.cls.at(0, n) = static_cast<float>(n % 5);  // heavy ties
  const Decoded d = RunDecode(o, Identity(640, 640), 0.25f);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.detections.size(), 300u);
  EXPECT_EQ(DecodedLine(d.out), "pose decoded detections: 300\n");
  // All of class value 4, lowest anchor indices first: 4, 9, 14, ... in row 0
  // of the stride-8 grid, then row 1.
  for (size_t i = 0; i < 300; ++i) {
    // The last index is 5 * 299 + 4 = 1499, row 18 of the stride-8 grid, so the 80-wide row
    // arithmetic holds for all 300.
    const int n = static_cast<int>(5 * i + 4);
    EXPECT_EQ(d.detections[i].x1, static_cast<float>((n % 80) * 8 + 4)) << i;
    EXPECT_EQ(d.detections[i].y1, static_cast<float>((n / 80) * 8 + 4)) << i;
    EXPECT_EQ(d.detections[i].score, d.detections[0].score);
  }
}

// The decoder read plainly: work buffers, a materialised anchor table and a
// full stable sort (lower index first among equal class values).
std::vector<Detection> ReferenceDecode(const Outputs& o, const ImageInfo& im, float threshold) {
  // The values arrays are read channel-major here, at channel * N + n, whatever the anchor_major
  // flags say. The flags change the buffers given to Decode, not this source data.
  const int N = o.cls.anchors;
  const int R = o.bins;
  std::vector<float> ax, ay, st;
  for (int s : yolo_pose_engine::kStrides)
    for (int j = 0; j < im.input_h / s; ++j)
      for (int i = 0; i < im.input_w / s; ++i) {
        ax.push_back(i + 0.5f);
        ay.push_back(j + 0.5f);
        st.push_back(static_cast<float>(s));
      }
  // NaN is mapped to 80 before sorting. Compared directly it would break the strict weak ordering
  // that std::stable_sort requires.
  const auto key = [&](int n) { return std::isnan(o.cls.values[n]) ? 80.0f : o.cls.values[n]; };
  std::vector<int> order(N);
  for (int n = 0; n < N; ++n) order[n] = n;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) > key(b); });
  // The cut comes before the threshold and the finite check, so a candidate dropped later is not
  // replaced by number 301.
  if (order.size() > 300) order.resize(300);
  const auto sigmoid = [](float v) {
    const float r = std::isnan(v) ? 80.0f : std::min(std::max(v, -80.0f), 80.0f);
    return 1.0f / (1.0f + std::exp(-r));
  };
  const auto clamp = [](float v, int size) { return std::max(std::min(v, static_cast<float>(size - 1)), 0.0f); };
  std::vector<Detection> out;
  for (int n : order) {
    const float score = sigmoid(o.cls.values[n]);
    // Scores do not increase along the order, so the first one below the threshold ends the loop.
    // An equal score is kept.
    if (threshold > score) break;
    float d[4];
    for (int e = 0; e < 4; ++e) {
      // With a single bin the tensor holds the distance itself, and no softmax is applied.
      if (R == 1) {
        d[e] = o.box.values[static_cast<size_t>(e) * N + n];
        continue;
      }
      std::vector<float> v(R);
      for (int l = 0; l < R; ++l) v[l] = o.box.values[static_cast<size_t>(e * R + l) * N + n];
      // Subtracting the largest bin keeps each exponent at or below 0, so exp cannot overflow, and
      // the peak bin gets weight 1.
      const float m = *std::max_element(v.begin(), v.end());
      float num = 0.0f, den = 0.0f;
      for (int l = 0; l < R; ++l) {
        const float w = std::exp(v[l] - m);
        num += static_cast<float>(l) * w;
        den += w;
      }
      d[e] = num / std::max(den, 1e-12f);
    }
    Detection det;
    // fma multiplies and subtracts the padding with a single rounding. The test compares bits, so
    // rewriting this as two operations could change the last digit and break the match.
    det.x1 = std::fma(ax[n] - d[0], st[n], -static_cast<float>(im.pad_left)) / im.scale;
    det.y1 = std::fma(ay[n] - d[1], st[n], -static_cast<float>(im.pad_top)) / im.scale;
    det.x2 = std::fma(ax[n] + d[2], st[n], -static_cast<float>(im.pad_left)) / im.scale;
    det.y2 = std::fma(ay[n] + d[3], st[n], -static_cast<float>(im.pad_top)) / im.scale;
    // Tested before clamping, which would turn an infinite edge into a plausible border value. The
    // loop continues, since a bad box says nothing about the next candidate.
    if (!std::isfinite(det.x1) || !std::isfinite(det.y1) || !std::isfinite(det.x2) || !std::isfinite(det.y2)) continue;
    det.x1 = clamp(det.x1, im.src_w);
    det.y1 = clamp(det.y1, im.src_h);
    det.x2 = clamp(det.x2, im.src_w);
    det.y2 = clamp(det.y2, im.src_h);
    det.score = score;
    for (int k = 0; k < 17; ++k) {
      // Points at the column of anchor n, so channel c is found at kp[c * N]; keypoint k uses
      // channels 3k, 3k + 1 and 3k + 2.
      const float* kp = o.kpt.values.data() + n;
      const float x = ((kp[(3 * k) * N] + ax[n]) * st[n] - im.pad_left) / im.scale;
      const float y = ((kp[(3 * k + 1) * N] + ay[n]) * st[n] - im.pad_top) / im.scale;
      det.keypoints.push_back({std::isfinite(x) ? clamp(x, im.src_w) : 0.0f, std::isfinite(y) ? clamp(y, im.src_h) : 0.0f,
                               sigmoid(kp[(3 * k + 2) * N])});
    }
    out.push_back(det);
  }
  return out;
}

// Stricter than ==: +0 and -0 differ, and a NaN equals an identical NaN.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Engine_Decode, MatchesAPlainFullSortDecoderOnRandomOutputs) {
  // The fixed seed makes a failure repeatable. The expected values are computed from the same
  // tensors, so none depend on the numbers drawn.
  std::mt19937 rng(20261221);
  struct Config {
    int w, h, bins;
    ImageInfo image;
  };
  // Covers 16, 1 and 3 bins. The 640 x 640 inputs have 8400 anchors and can reach the cap of 300;
  // 96 x 64 gives 96 + 24 + 6 = 126 and 32 x 32 gives 21, which cannot.
  const Config configs[] = {{640, 640, 16, FullHd()}, {640, 640, 1, {0.5f, 3, 7, 640, 640, 1275, 1266}},
                            {96, 64, 16, {2.5f, 0, 6, 96, 64, 38, 23}}, {32, 32, 3, Identity(32, 32)}};
  for (const Config& c : configs) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " bins " << c.bins << " round " << round);
      Outputs o(pose_outputs::Anchors(c.w, c.h), c.bins);
      std::uniform_real_distribution<float> wide(-6.0f, 6.0f);
      std::uniform_int_distribution<int> coarse(-8, 8);
      for (float& v : o.box.values) v = wide(rng);
      for (float& v : o.kpt.values) v = wide(rng);
      // Coarse class values make many ties; a few NaN and infinities.
      for (float& v : o.cls.values) v = round % 2 ? static_cast<float>(coarse(rng)) * 0.5f : wide(rng);
      o.cls.values[rng() % o.cls.values.size()] = kNan;
      // Infinity ranks first and still scores 1 after clamping. It may land on the NaN just
      // written, in which case that round has no NaN.
      o.cls.values[rng() % o.cls.values.size()] = kInf;
      // Rounds cycle through no tensor, box only and keypoints only in anchor-major layout. The
      // threshold changes after three rounds, so each layout runs with both values.
      o.box.anchor_major = round % 3 == 1;
      o.kpt.anchor_major = round % 3 == 2;
      const float threshold = round < 3 ? 0.2f : 0.8f;
      const std::vector<Detection> expected = ReferenceDecode(o, c.image, threshold);
      const Decoded d = RunDecode(o, c.image, threshold);
      ASSERT_TRUE(d.ok);
      // Stops on a size mismatch before the loop below indexes both vectors with the same i.
      ASSERT_EQ(d.detections.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        const Detection& a = d.detections[i];
        const Detection& b = expected[i];
        ASSERT_TRUE(SameBits(a.x1, b.x1) && SameBits(a.y1, b.y1) && SameBits(a.x2, b.x2) && SameBits(a.y2, b.y2) &&
                    SameBits(a.score, b.score))
            << "detection " << i;
        ASSERT_EQ(a.keypoints.size(), 17u);
        for (size_t k = 0; k < 17; ++k)
          ASSERT_TRUE(SameBits(a.keypoints[k].x, b.keypoints[k].x) && SameBits(a.keypoints[k].y, b.keypoints[k].y) &&
                      SameBits(a.keypoints[k].score, b.keypoints[k].score))
              << "detection " << i << " keypoint " << k;
      }
    }
  }
}

}  // namespace
