// The public drawing call: every pixel format gets the same picture in its
// own values, each option draws its own part only, refusals leave the frame
// alone, and hostile results are drawn without harm.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/case_name.h"
#include "support/semi_planar.h"
#include "vostrel/draw.h"

namespace {

using vostrel::DrawOptions;
using vostrel::FrameView;
using vostrel::PixelFormat;

constexpr int kRows = 240;
constexpr int kCols = 320;
const cv::Scalar kGrey(128, 128, 128);

// One person with 17 keypoints on a vertical line down the box's middle:
// the nose at y 70, the first eye at 90 (a gap for the limb between them),
// the rest from 100 down in steps of 7. Even coordinates, so that 4:2:0
// chroma samples sit on them.
PoseFrameResult OnePerson() {
  PoseFrameResult r;
  r.det.push_back({40, 60, 160, 220, 0.9f});
  std::vector<KptInf> k(17);
  k[0] = {100.0f, 70.0f, 0.9f};
  k[1] = {100.0f, 90.0f, 0.9f};
  for (size_t i = 2; i < k.size(); ++i) k[i] = {100.0f, 100.0f + 7.0f * static_cast<float>(i - 2), 0.9f};
  r.kpt.push_back(k);
  r.has_person = true;
  return r;
}

// Everything off: each test switches on what it looks at.
DrawOptions Nothing() {
  DrawOptions o;
  o.boxes = o.labels = o.skeleton = o.keypoints = o.track_ids = false;
  return o;
}

// A frame of any format held in a buffer whose rows and tail are padded with
// a canary value, so that writes outside the picture show.
struct TestFrame {
  static constexpr uint8_t kCanary = 0xA5;
  PixelFormat format;
  int rows, cols;
  int64_t stride;
  std::vector<uint8_t> bytes;

  TestFrame(PixelFormat f, const cv::Mat& bgr) : format(f), rows(bgr.rows), cols(bgr.cols) {
    const cv::Mat packed = Convert(bgr);
    const int64_t row_bytes = static_cast<int64_t>(packed.cols) * packed.channels();
    stride = row_bytes + 24;
    bytes.assign(static_cast<size_t>(stride * packed.rows + 64), kCanary);
    for (int y = 0; y < packed.rows; ++y) std::memcpy(&bytes[static_cast<size_t>(y * stride)], packed.ptr(y), row_bytes);
  }

  FrameView view() {
    FrameView v;
    v.data = bytes.data();
    v.height = rows;
    v.width = cols;
    v.stride = stride;
    v.format = format;
    return v;
  }

  bool semi_planar() const { return format == PixelFormat::NV12 || format == PixelFormat::NV21; }

  // The buffer's picture rows as a Mat (luma and chroma rows for NV12 / NV21).
  cv::Mat Plane() const {
    const int plane_rows = semi_planar() ? rows * 3 / 2 : rows;
    const int type = CV_8UC(static_cast<int>(semi_planar() ? 1 : Channels()));
    return cv::Mat(plane_rows, cols, type, const_cast<uint8_t*>(bytes.data()), static_cast<size_t>(stride));
  }

  cv::Mat ToBgr() const {
    cv::Mat out;
    switch (format) {
      case PixelFormat::BGR: out = Plane().clone(); break;
      case PixelFormat::RGB: cv::cvtColor(Plane(), out, cv::COLOR_RGB2BGR); break;
      case PixelFormat::BGRA: cv::cvtColor(Plane(), out, cv::COLOR_BGRA2BGR); break;
      case PixelFormat::RGBA: cv::cvtColor(Plane(), out, cv::COLOR_RGBA2BGR); break;
      case PixelFormat::GRAY: cv::cvtColor(Plane(), out, cv::COLOR_GRAY2BGR); break;
      case PixelFormat::NV12: cv::cvtColor(Plane(), out, cv::COLOR_YUV2BGR_NV12); break;
      case PixelFormat::NV21: cv::cvtColor(Plane(), out, cv::COLOR_YUV2BGR_NV21); break;
    }
    return out;
  }

  // Every byte outside the picture still holds the canary.
  bool CanariesIntact() const {
    const int64_t row_bytes = static_cast<int64_t>(cols) * Channels();
    const int plane_rows = semi_planar() ? rows * 3 / 2 : rows;
    for (int64_t i = 0; i < static_cast<int64_t>(bytes.size()); ++i) {
      const bool inside = i / stride < plane_rows && i % stride < row_bytes;
      if (!inside && bytes[static_cast<size_t>(i)] != kCanary) return false;
    }
    return true;
  }

  int64_t Channels() const {
    switch (format) {
      case PixelFormat::BGR:
      case PixelFormat::RGB: return 3;
      case PixelFormat::BGRA:
      case PixelFormat::RGBA: return 4;
      default: return 1;
    }
  }

 private:
  cv::Mat Convert(const cv::Mat& bgr) const {
    cv::Mat out;
    switch (format) {
      case PixelFormat::BGR: out = bgr.clone(); break;
      case PixelFormat::RGB: cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB); break;
      case PixelFormat::BGRA: cv::cvtColor(bgr, out, cv::COLOR_BGR2BGRA); break;
      case PixelFormat::RGBA: cv::cvtColor(bgr, out, cv::COLOR_BGR2RGBA); break;
      case PixelFormat::GRAY: cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY); break;
      case PixelFormat::NV12:
      case PixelFormat::NV21: {
        const std::vector<uint8_t> planes = SemiPlanar(bgr, format == PixelFormat::NV21);
        out = cv::Mat(bgr.rows * 3 / 2, bgr.cols, CV_8UC1);
        std::memcpy(out.data, planes.data(), planes.size());
        break;
      }
    }
    return out;
  }
};

cv::Mat Uniform(int rows = kRows, int cols = kCols) { return cv::Mat(rows, cols, CV_8UC3, kGrey); }

// A picture with texture, so that blending is seen against varied pixels.
cv::Mat Textured() {
  cv::Mat image(kRows, kCols, CV_8UC3);
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < kCols; ++x)
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(x * 3 / 4), static_cast<uint8_t>(255 - y),
                                            static_cast<uint8_t>(128 + 100 * std::sin(0.05 * (x - y))));
  return image;
}

int Distance(const cv::Vec3b& a, const cv::Vec3b& b) {
  int d = 0;
  for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a[c] - b[c]));
  return d;
}

cv::Vec3b Bgr(const vostrel::DrawColour& c) { return {c.b, c.g, c.r}; }

// Pixels of `after` that differ from `before` by more than `tolerance` in
// `area`.
int Changed(const cv::Mat& before, const cv::Mat& after, const cv::Rect& area, int tolerance = 8) {
  int n = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      if (Distance(before.at<cv::Vec3b>(y, x), after.at<cv::Vec3b>(y, x)) > tolerance) ++n;
  return n;
}

struct FormatCase {
  const char* label;
  PixelFormat format;
  int tolerance;  // of a drawn colour after the trip back to BGR, besides anti-aliasing
};

class Draw_Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Draw_Formats, DrawsThePersonInItsOwnValuesAndNothingElse) {
  const FormatCase& c = GetParam();
  // Anti-aliasing leaves even the middle of a 1-pixel line a few levels
  // short of its colour.
  constexpr int kLineTolerance = 16;
  TestFrame frame(c.format, Uniform());
  const cv::Mat before = frame.ToBgr();
  PoseFrameResult r = OnePerson();
  r.track_ids = {1};  // blue: red and blue swapped would show
  ASSERT_EQ(vostrel::draw_result(frame.view(), r), vostrel::kDrawOk);
  const cv::Mat after = frame.ToBgr();
  const DrawOptions defaults;

  // The box's left edge halfway down, in track 1's colour (for GRAY its
  // luma in every channel).
  cv::Vec3b expected = Bgr(defaults.track_colours[1]);
  if (c.format == PixelFormat::GRAY) {
    const auto luma = static_cast<uint8_t>(std::lround(0.299 * expected[2] + 0.587 * expected[1] + 0.114 * expected[0]));
    expected = {luma, luma, luma};
  }
  EXPECT_LE(Distance(after.at<cv::Vec3b>(140, 40), expected), kLineTolerance + c.tolerance)
      << after.at<cv::Vec3b>(140, 40);
  // A keypoint's centre: the person's colour inside a rim of text colour.
  EXPECT_GT(Changed(before, after, cv::Rect(98, 154, 4, 4)), 0);
  // Far from everything drawn: untouched.
  EXPECT_EQ(Changed(before, after, cv::Rect(200, 100, 100, 120), 0), 0);
  EXPECT_TRUE(frame.CanariesIntact());
  if (c.format == PixelFormat::BGRA || c.format == PixelFormat::RGBA) {
    EXPECT_EQ(frame.Plane().at<cv::Vec4b>(140, 40)[3], 255) << "drawn pixels are opaque";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryFormat, Draw_Formats,
    testing::Values(FormatCase{"bgr", PixelFormat::BGR, 0}, FormatCase{"rgb", PixelFormat::RGB, 0},
                    FormatCase{"bgra", PixelFormat::BGRA, 0}, FormatCase{"rgba", PixelFormat::RGBA, 0},
                    FormatCase{"gray", PixelFormat::GRAY, 1},
                    // Limited-range luma and chroma at half size: the round
                    // trip moves a colour a little.
                    FormatCase{"nv12", PixelFormat::NV12, 24}, FormatCase{"nv21", PixelFormat::NV21, 24}),
    NameFromLabel());

// Every part, banner and stable posture included, on a textured picture.
void DrawEverything(TestFrame& frame) {
  PoseFrameResult r = OnePerson();
  r.track_ids = {1};
  r.posture_code = vostrel::kPostureHeadDownOrLying;
  vostrel::DrawPosture banner;
  banner.timeline = true;
  banner.stable_posture = vostrel::kPostureHeadDownOrLying;
  banner.stable_since_s = 61.0;
  banner.now_s = 75.0;
  ASSERT_EQ(vostrel::draw_result(frame.view(), r, {}, &banner), vostrel::kDrawOk);
}

TEST(Draw_Formats, EveryFormatGetsThePictureBgrGets) {
  TestFrame bgr(PixelFormat::BGR, Textured());
  DrawEverything(bgr);
  const cv::Mat reference = bgr.ToBgr();

  for (PixelFormat f : {PixelFormat::RGB, PixelFormat::BGRA, PixelFormat::RGBA}) {
    TestFrame other(f, Textured());
    DrawEverything(other);
    EXPECT_EQ(cv::norm(other.ToBgr(), reference, cv::NORM_INF), 0.0) << "format " << static_cast<int>(f);
  }

  // Grey and luma planes: the drawing's luma, within rounding; one-channel
  // anti-aliasing rounds its coverage a little differently from
  // three-channel, so a few edge pixels move by a few levels.
  const auto expect_near = [](const cv::Mat& plane, const cv::Mat& expected) {
    cv::Mat diff;
    cv::absdiff(plane, expected, diff);
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 10.0);
    EXPECT_LT(cv::countNonZero(diff > 2), static_cast<int>(diff.total() / 500));
  };
  cv::Mat reference_grey;
  cv::cvtColor(reference, reference_grey, cv::COLOR_BGR2GRAY);
  TestFrame grey(PixelFormat::GRAY, Textured());
  DrawEverything(grey);
  expect_near(grey.Plane(), reference_grey);

  cv::Mat reference_i420;
  cv::cvtColor(reference, reference_i420, cv::COLOR_BGR2YUV_I420);
  const cv::Mat reference_luma = reference_i420.rowRange(0, kRows);
  for (PixelFormat f : {PixelFormat::NV12, PixelFormat::NV21}) {
    TestFrame semi(f, Textured());
    DrawEverything(semi);
    expect_near(semi.Plane().rowRange(0, kRows), reference_luma);
    // Chroma at half size: most of the picture within a few levels, and
    // the drawn colours clearly there.
    cv::Mat diff;
    cv::absdiff(semi.ToBgr(), reference, diff);
    cv::Mat far;
    cv::cvtColor(diff, far, cv::COLOR_BGR2GRAY);
    EXPECT_LT(cv::countNonZero(far > 40), static_cast<int>(far.total() / 100)) << "format " << static_cast<int>(f);
  }
}

TEST(Draw_Refusals, UnusableFramesAndOptionsLeaveTheFrameAlone) {
  struct Case {
    const char* label;
    void (*spoil)(FrameView&, DrawOptions&);
    int status;
  };
  const Case cases[] = {
      {"null data", [](FrameView& f, DrawOptions&) { f.data = nullptr; }, vostrel::kDrawBadFrame},
      {"no rows", [](FrameView& f, DrawOptions&) { f.height = 0; }, vostrel::kDrawBadFrame},
      {"negative width", [](FrameView& f, DrawOptions&) { f.width = -4; }, vostrel::kDrawBadFrame},
      {"stride short of a row", [](FrameView& f, DrawOptions&) { f.stride = f.width * 3 - 1; }, vostrel::kDrawBadFrame},
      {"negative stride", [](FrameView& f, DrawOptions&) { f.stride = -1; }, vostrel::kDrawBadFrame},
      {"odd NV12 height",
       [](FrameView& f, DrawOptions&) {
         f.format = PixelFormat::NV12;
         f.height = 11;
       },
       vostrel::kDrawBadFrame},
      {"NV12 chroma stride short of a row",
       [](FrameView& f, DrawOptions&) {
         f.format = PixelFormat::NV12;
         f.height = 10;
         f.chroma_stride = f.width - 2;
       },
       vostrel::kDrawBadFrame},
      {"format outside the enumeration", [](FrameView& f, DrawOptions&) { f.format = static_cast<PixelFormat>(99); },
       vostrel::kDrawBadFormat},
      {"negative line width", [](FrameView&, DrawOptions& o) { o.line_width = -1; }, vostrel::kDrawBadOptions},
      {"line width past 1000", [](FrameView&, DrawOptions& o) { o.line_width = 1001; }, vostrel::kDrawBadOptions},
      {"negative text scale", [](FrameView&, DrawOptions& o) { o.text_scale = -0.5f; }, vostrel::kDrawBadOptions},
      {"infinite text scale",
       [](FrameView&, DrawOptions& o) { o.text_scale = std::numeric_limits<float>::infinity(); },
       vostrel::kDrawBadOptions},
      {"NaN keypoint threshold",
       [](FrameView&, DrawOptions& o) { o.min_keypoint_score = std::numeric_limits<float>::quiet_NaN(); },
       vostrel::kDrawBadOptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestFrame frame(PixelFormat::BGR, Uniform());
    const std::vector<uint8_t> before = frame.bytes;
    FrameView view = frame.view();
    DrawOptions options;
    c.spoil(view, options);
    const vostrel::DrawPosture banner = vostrel::draw_posture(0);
    EXPECT_EQ(vostrel::draw_result(view, OnePerson(), options, &banner), c.status);
    EXPECT_TRUE(frame.bytes == before);
  }
  // Each status reads differently.
  const std::string texts[] = {vostrel::draw_status_text(vostrel::kDrawOk),
                               vostrel::draw_status_text(vostrel::kDrawBadFrame),
                               vostrel::draw_status_text(vostrel::kDrawBadFormat),
                               vostrel::draw_status_text(vostrel::kDrawBadOptions),
                               vostrel::draw_status_text(12345)};
  for (size_t i = 0; i < std::size(texts); ++i)
    for (size_t j = i + 1; j < std::size(texts); ++j) EXPECT_NE(texts[i], texts[j]);
}

// Areas of OnePerson's picture: each holds one part only.
const cv::Rect kBoxEdge(38, 130, 5, 20);    // the left edge, far from keypoints and the tag
const cv::Rect kTag(40, 45, 20, 12);        // above the box's top-left corner
const cv::Rect kLimb(99, 79, 3, 3);         // between the first two keypoints (70 and 90), off both dots
const cv::Rect kKeypoint(99, 155, 3, 3);    // around keypoint 10 (y 156), where limbs also run
const cv::Rect kBanner(2, 2, 60, 6);        // the banner's first line
const cv::Rect kSecondLine(2, 21, 60, 6);   // its second line, under a stable-posture line

TEST(Draw_Options, EachSwitchDrawsItsOwnPartOnly) {
  struct Case {
    const char* label;
    void (*enable)(DrawOptions&);
    bool banner;
    std::vector<cv::Rect> drawn, untouched;
  };
  const Case cases[] = {
      {"nothing", [](DrawOptions&) {}, false, {}, {kBoxEdge, kTag, kLimb, kKeypoint, kBanner}},
      {"boxes", [](DrawOptions& o) { o.boxes = true; }, false, {kBoxEdge}, {kTag, kLimb, kKeypoint, kBanner}},
      {"labels", [](DrawOptions& o) { o.labels = true; }, false, {kTag}, {kBoxEdge, kLimb, kKeypoint, kBanner}},
      {"skeleton", [](DrawOptions& o) { o.skeleton = true; }, false, {kLimb, kKeypoint}, {kBoxEdge, kTag, kBanner}},
      {"keypoints", [](DrawOptions& o) { o.keypoints = true; }, false, {kKeypoint}, {kBoxEdge, kTag, kLimb, kBanner}},
      {"banner", [](DrawOptions&) {}, true, {kBanner}, {kBoxEdge, kTag, kLimb, kKeypoint}},
  };
  const cv::Mat before = Uniform();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestFrame frame(PixelFormat::BGR, before);
    DrawOptions o = Nothing();
    c.enable(o);
    const vostrel::DrawPosture banner = vostrel::draw_posture(0);
    ASSERT_EQ(vostrel::draw_result(frame.view(), OnePerson(), o, c.banner ? &banner : nullptr), vostrel::kDrawOk);
    const cv::Mat after = frame.ToBgr();
    for (const cv::Rect& area : c.drawn) EXPECT_GT(Changed(before, after, area), 0) << area;
    for (const cv::Rect& area : c.untouched) EXPECT_EQ(Changed(before, after, area, 0), 0) << area;
    EXPECT_EQ(Changed(before, after, kSecondLine, 0), 0) << "no timeline given";
  }
}

TEST(Draw_Options, ATimelinePutsTheStablePostureAboveTheVerdict) {
  const cv::Mat before = Uniform();
  struct Case {
    const char* label;
    int32_t stable;
    cv::Vec3b background;  // BGR, of the banner's top-left corner (its margin)
  };
  const Case cases[] = {{"nothing stable yet", vostrel::kPostureUnknown, {90, 90, 90}},
                        {"none", vostrel::kPostureNone, {40, 130, 0}},
                        {"cheek on hand", vostrel::kPostureCheekOnHand, {0, 120, 220}},
                        {"head down", vostrel::kPostureHeadDownOrLying, {0, 0, 190}},
                        {"uneven shoulders", vostrel::kPostureUnevenShoulders, {150, 40, 150}},
                        {"away", vostrel::kPostureAway, {110, 110, 110}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestFrame frame(PixelFormat::BGR, before);
    vostrel::DrawPosture banner = vostrel::draw_posture(0);
    banner.timeline = true;
    banner.stable_posture = c.stable;
    banner.stable_since_s = 3.0;
    ASSERT_EQ(vostrel::draw_result(frame.view(), OnePerson(), Nothing(), &banner), vostrel::kDrawOk);
    const cv::Mat after = frame.ToBgr();
    EXPECT_EQ(after.at<cv::Vec3b>(0, 0), c.background);
    EXPECT_GT(Changed(before, after, kBanner), 0);
    EXPECT_GT(Changed(before, after, kSecondLine), 0) << "the verdict, below";
  }
  // Without a timeline the verdict stands alone, on its own background.
  TestFrame alone(PixelFormat::BGR, before);
  const vostrel::DrawPosture verdict = vostrel::draw_posture(0);
  ASSERT_EQ(vostrel::draw_result(alone.view(), OnePerson(), Nothing(), &verdict), vostrel::kDrawOk);
  EXPECT_EQ(alone.ToBgr().at<cv::Vec3b>(0, 0), Bgr(DrawOptions().banner));
  // A fed timeline gives its own state.
  vostrel::PostureTimeline timeline;
  vostrel::PostureTimelineOptions quick;
  quick.stable_after_s = 0.0;
  ASSERT_EQ(timeline.configure(quick), vostrel::kTimelineOk);
  PoseFrameResult judged = OnePerson();
  judged.posture_code = vostrel::kPostureUnevenShoulders;
  timeline.update(judged, 0, 4.0);
  const vostrel::DrawPosture fed = vostrel::draw_posture(0, timeline, 9.0);
  EXPECT_TRUE(fed.timeline);
  EXPECT_EQ(fed.stable_posture, vostrel::kPostureUnevenShoulders);
  EXPECT_EQ(fed.stable_since_s, 4.0);
  EXPECT_EQ(fed.now_s, 9.0);
}

// Pixels of the box's bottom edge that are near white and near the dark grey
// under the dashes.
std::pair<int, int> DashPixels(const cv::Mat& image) {
  int white = 0, dark = 0;
  for (int x = 40; x <= 160; ++x) {
    const cv::Vec3b p = image.at<cv::Vec3b>(220, x);
    if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++white;
    if (p[0] < 100 && p[1] < 100 && p[2] < 100) ++dark;
  }
  return {white, dark};
}

TEST(Draw_Options, APersonTooPoorlySeenIsDrawnNotJudgedUnderABanner) {
  PoseFrameResult r = OnePerson();
  r.posture_code = vostrel::kPostureNoPerson;
  DrawOptions o = Nothing();
  o.boxes = o.labels = true;
  const vostrel::DrawPosture banner = vostrel::draw_posture(-2);
  const cv::Rect note(75, 45, 60, 12);  // right of the score on the tag

  TestFrame plain(PixelFormat::BGR, Uniform());
  ASSERT_EQ(vostrel::draw_result(plain.view(), r, o), vostrel::kDrawOk);
  const auto [plain_white, plain_dark] = DashPixels(plain.ToBgr());
  EXPECT_EQ(plain_white, 0);
  EXPECT_EQ(plain_dark, 0);
  EXPECT_EQ(Changed(Uniform(), plain.ToBgr(), note, 0), 0);

  TestFrame judged(PixelFormat::BGR, Uniform());
  ASSERT_EQ(vostrel::draw_result(judged.view(), r, o, &banner), vostrel::kDrawOk);
  const auto [white, dark] = DashPixels(judged.ToBgr());
  EXPECT_GT(white, 30);
  EXPECT_GT(dark, 30);
  EXPECT_GT(Changed(Uniform(), judged.ToBgr(), note), 0) << "the tag says so";
}

TEST(Draw_Options, LimbsOnlyJoinTheCocoKeypoints) {
  // Five keypoints of some other model: dots, no COCO limbs between them.
  PoseFrameResult r = OnePerson();
  r.kpt[0].resize(5);
  TestFrame frame(PixelFormat::BGR, Uniform());
  DrawOptions o = Nothing();
  o.skeleton = o.keypoints = true;
  ASSERT_EQ(vostrel::draw_result(frame.view(), r, o), vostrel::kDrawOk);
  const cv::Mat after = frame.ToBgr();
  EXPECT_GT(Changed(Uniform(), after, cv::Rect(99, 69, 3, 3)), 0) << "keypoint 0";
  EXPECT_EQ(Changed(Uniform(), after, kLimb, 0), 0);
}

TEST(Draw_Options, KeypointsAtOrBelowTheThresholdAreLeftOut) {
  PoseFrameResult r = OnePerson();
  r.kpt[0][10].score = 0.5f;  // keypoint 10, inside kKeypoint
  DrawOptions o = Nothing();
  o.keypoints = true;
  for (const float threshold : {0.49f, 0.5f}) {
    SCOPED_TRACE(threshold);
    TestFrame frame(PixelFormat::BGR, Uniform());
    o.min_keypoint_score = threshold;
    ASSERT_EQ(vostrel::draw_result(frame.view(), r, o), vostrel::kDrawOk);
    EXPECT_EQ(Changed(Uniform(), frame.ToBgr(), kKeypoint) > 0, threshold < 0.5f);
  }
}

TEST(Draw_Options, TrackIdsChooseTheColour) {
  DrawOptions o = Nothing();
  o.boxes = true;
  o.track_colours[5] = {10, 20, 250};
  struct Case {
    const char* label;
    std::vector<int32_t> ids;
    bool use_ids;
    vostrel::DrawColour expected;
  };
  const Case cases[] = {
      {"track 13 takes colour 13 % 8", {13}, true, o.track_colours[5]},
      {"no track (-1)", {-1}, true, o.untracked},
      {"ids switched off", {13}, false, o.untracked},
      {"ids not one per person", {13, 14}, true, o.untracked},
      {"tracking off", {}, true, o.untracked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PoseFrameResult r = OnePerson();
    r.track_ids = c.ids;
    o.track_ids = c.use_ids;
    TestFrame frame(PixelFormat::BGR, Uniform());
    ASSERT_EQ(vostrel::draw_result(frame.view(), r, o), vostrel::kDrawOk);
    // Within anti-aliasing of the expected colour, far from the others.
    EXPECT_LE(Distance(frame.ToBgr().at<cv::Vec3b>(140, 40), Bgr(c.expected)), 16);
  }
}

// Pixels across the box's left edge, halfway down, that are clearly drawn.
int EdgeWidth(int rows, int cols, int32_t line_width) {
  PoseFrameResult r = OnePerson();
  DrawOptions o = Nothing();
  o.boxes = true;
  o.line_width = line_width;
  TestFrame frame(PixelFormat::BGR, Uniform(rows, cols));
  EXPECT_EQ(vostrel::draw_result(frame.view(), r, o), vostrel::kDrawOk);
  const cv::Mat after = frame.ToBgr();
  int width = 0;
  for (int x = 20; x < 60; ++x) width += Distance(after.at<cv::Vec3b>(140, x), cv::Vec3b(128, 128, 128)) > 40;
  return width;
}

TEST(Draw_Options, LinesGrowWithTheFrameUnlessAWidthIsGiven) {
  const int small = EdgeWidth(240, 320, 0);   // min side 240: 1 pixel
  const int large = EdgeWidth(1080, 1920, 0);  // min side 1080: 3 pixels
  const int given = EdgeWidth(240, 320, 9);
  EXPECT_GE(small, 1);
  EXPECT_GT(large, small);
  EXPECT_GT(given, large);
}

TEST(Draw_Robustness, HostileResultsAreDrawnWithinTheFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  PoseFrameResult r;
  r.det = {{lo, lo, hi, hi, nan}, {hi, hi, lo, lo, inf}, {-5, -5, 3, 3, -1e30f}, {0, 0, 0, 0, 0.5f}};
  std::vector<KptInf> wild(17, KptInf{nan, 1.0f, 0.9f});
  wild[1] = {inf, -inf, 0.9f};
  wild[2] = {1e30f, -1e30f, 0.9f};
  wild[3] = {5.0f, 5.0f, inf};
  wild[4] = {5.0f, 5.0f, nan};
  wild[5] = {-3e9f, 3e9f, 1.0f};
  r.kpt = {wild, std::vector<KptInf>(500, KptInf{1.0f, 1.0f, 1.0f}), {}};  // fewer than det
  r.track_ids = {hi, lo, -7, 0};
  r.posture_code = 12345;
  vostrel::DrawPosture banner = vostrel::draw_posture(-12345);
  banner.timeline = true;
  banner.stable_posture = -99;
  banner.now_s = 5.0;
  const DrawOptions o;
  for (const double since : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
    banner.stable_since_s = since;
    for (const PixelFormat f : {PixelFormat::BGR, PixelFormat::RGBA, PixelFormat::GRAY, PixelFormat::NV12}) {
      for (const cv::Size size : {cv::Size(1, 1), cv::Size(2, 2), cv::Size(3, 500), cv::Size(640, 2)}) {
        if ((f == PixelFormat::NV12) && (size.width % 2 || size.height % 2)) continue;
        SCOPED_TRACE(testing::Message() << static_cast<int>(f) << " " << size << " since " << since);
        TestFrame frame(f, cv::Mat(size, CV_8UC3, kGrey));
        EXPECT_EQ(vostrel::draw_result(frame.view(), r, o, &banner), vostrel::kDrawOk);
        EXPECT_TRUE(frame.CanariesIntact());
      }
    }
  }
}

}  // namespace
