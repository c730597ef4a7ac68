// One Euro smoothing of tracked keypoints: steadiness, lag, scores, and the
// state's life with its track.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracking/KptTracker.h"
#include "tracking/keypoint_smoothing.h"

namespace {

const DetInf kBox{100, 50, 200, 250, 0.9f};  // centre (150, 150), 200 px tall
constexpr float kThreshold = 0.45f;

// Mean distance between consecutive points.
double MeanStep(const std::vector<KptInf>& track) {
  double sum = 0.0;
  for (size_t i = 1; i < track.size(); ++i) sum += std::hypot(track[i].x - track[i - 1].x, track[i].y - track[i - 1].y);
  return sum / static_cast<double>(track.size() - 1);
}

TEST(Tracking_KeypointSmoothing, AStillKeypointWithNoiseBecomesSteadier) {
  const vostrel::KeypointSmoothing defaults;
  KeypointFilterState state;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 2.0f);  // a few pixels, as the model jitters
  std::vector<KptInf> raw, smoothed;
  for (int64_t f = 0; f < 400; ++f) {
    std::vector<KptInf> kp = {KptInf{130.0f + noise(rng), 90.0f + noise(rng), 0.9f}};
    raw.push_back(kp[0]);
    SmoothKeypoints(state, defaults, f, kBox, kThreshold, kp);
    smoothed.push_back(kp[0]);
  }
  // At least the factor measured on vtest.avi (2.5x), with room.
  EXPECT_LT(MeanStep(smoothed), MeanStep(raw) / 2.0);
  // Steadier around the true place, not pulled away from it.
  double mx = 0.0, my = 0.0;
  for (size_t i = 50; i < smoothed.size(); ++i) {
    mx += smoothed[i].x;
    my += smoothed[i].y;
  }
  const double n = static_cast<double>(smoothed.size() - 50);
  EXPECT_NEAR(mx / n, 130.0, 0.5);
  EXPECT_NEAR(my / n, 90.0, 0.5);
  EXPECT_EQ(smoothed.front().x, raw.front().x);  // the first sample is taken as it is
}

// Frames by which the output trails a keypoint moving at `pixels_per_frame`
// across its box, once the filter has settled.
double LagInFrames(const vostrel::KeypointSmoothing& options, float pixels_per_frame) {
  KeypointFilterState state;
  double lag = 0.0;
  for (int64_t f = 0; f <= 60; ++f) {
    const float x = 110.0f + pixels_per_frame * static_cast<float>(f);
    std::vector<KptInf> kp = {KptInf{x, 150.0f, 0.9f}};
    SmoothKeypoints(state, options, f, kBox, kThreshold, kp);
    lag = (x - kp[0].x) / pixels_per_frame;
    EXPECT_NEAR(kp[0].y, 150.0f, 1e-3f);
  }
  return lag;
}

TEST(Tracking_KeypointSmoothing, AMovingKeypointFollowsWithinTwoFrames) {
  const vostrel::KeypointSmoothing defaults;
  // At 10 frames a second across a 200 px box, from a slow drift (0.005 box
  // sizes a second) to a fast swing (2 a second): the faster, the higher the
  // cutoff and the smaller the lag.
  double previous = std::numeric_limits<double>::infinity();
  for (float speed : {0.1f, 1.0f, 4.0f, 40.0f}) {
    const double lag = LagInFrames(defaults, speed);
    EXPECT_GT(lag, 0.0) << speed;
    EXPECT_LE(lag, 2.0) << speed;
    EXPECT_LT(lag, previous) << speed;
    previous = lag;
  }
  // The same keypoint at 30 frames a second: the lag in time stays, so in
  // frames it is larger, and a higher rate needs a higher cutoff.
  vostrel::KeypointSmoothing fast = defaults;
  fast.frame_interval_s = 1.0 / 30.0;
  EXPECT_GT(LagInFrames(fast, 1.0f), LagInFrames(defaults, 1.0f));
}

TEST(Tracking_KeypointSmoothing, APersonMovingAsAWholeCarriesItsKeypointsWithoutLag) {
  const vostrel::KeypointSmoothing defaults;
  KeypointFilterState state;
  for (int64_t f = 0; f < 40; ++f) {
    const int32_t dx = static_cast<int32_t>(6 * f);
    const DetInf box{kBox.x1 + dx, kBox.y1, kBox.x2 + dx, kBox.y2, 0.9f};
    std::vector<KptInf> kp = {KptInf{130.0f + static_cast<float>(dx), 90.0f, 0.9f}};
    SmoothKeypoints(state, defaults, f, box, kThreshold, kp);
    EXPECT_NEAR(kp[0].x, 130.0f + static_cast<float>(dx), 1e-3f) << f;
  }
}

TEST(Tracking_KeypointSmoothing, AScoreAroundTheThresholdNoLongerBlinks) {
  const vostrel::KeypointSmoothing defaults;
  KeypointFilterState state;
  int changes_raw = 0, changes_smoothed = 0;
  bool raw_before = false, smoothed_before = false;
  for (int64_t f = 0; f < 100; ++f) {
    const float score = f % 2 == 0 ? 0.50f : 0.42f;  // present, absent, present, ...
    std::vector<KptInf> kp = {KptInf{130.0f, 90.0f, score}};
    SmoothKeypoints(state, defaults, f, kBox, kThreshold, kp);
    const bool raw = score >= kThreshold, smoothed = kp[0].score > 0.0f;
    if (f > 0) {
      changes_raw += raw != raw_before;
      changes_smoothed += smoothed != smoothed_before;
    }
    raw_before = raw;
    smoothed_before = smoothed;
    if (smoothed) {
      EXPECT_NEAR(kp[0].x, 130.0f, 1e-3f);
    } else {
      EXPECT_EQ(kp[0].x, 0.0f);  // absent keypoints read (0, 0, 0)
      EXPECT_EQ(kp[0].y, 0.0f);
    }
  }
  EXPECT_EQ(changes_raw, 99);
  EXPECT_LE(changes_smoothed, 2);
  // A score that stays below the threshold stays absent.
  KeypointFilterState low;
  for (int64_t f = 0; f < 20; ++f) {
    std::vector<KptInf> kp = {KptInf{130.0f, 90.0f, 0.3f}};
    SmoothKeypoints(low, defaults, f, kBox, kThreshold, kp);
    EXPECT_EQ(kp[0].score, 0.0f);
  }
}

TEST(Tracking_KeypointSmoothing, TheStateGoesWithItsTrack) {
  const vostrel::KeypointSmoothing defaults;
  BBoxTracker tracker(30, 1, 250);
  auto frame = [&](int64_t f, const std::vector<DetInf>& boxes, float kx) {
    PoseFrameResult r;
    r.det = boxes;
    for (size_t i = 0; i < boxes.size(); ++i) r.kpt.push_back({KptInf{kx, 90.0f, 0.9f}});
    const std::vector<int> ids = tracker.update(r.det, false);
    r.track_ids.assign(ids.begin(), ids.end());
    SmoothTrackedKeypoints(tracker, defaults, f, kThreshold, r);
    return r;
  };
  int64_t f = 0;
  // Person A: its keypoint at x 120 for long enough to settle its filter.
  PoseFrameResult a;
  for (; f < 20; ++f) a = frame(f, {kBox}, 120.0f);
  ASSERT_EQ(a.track_ids, (std::vector<int32_t>{0}));
  // A leaves; its track retires after 30 frames without a detection.
  for (int i = 0; i < 30; ++i, ++f) frame(f, {}, 0.0f);
  ASSERT_TRUE(tracker.trackers.empty());
  // Person B at the same place, keypoint at x 180: a new track, whose first
  // frame is taken as it is instead of being pulled towards A's 120.
  const PoseFrameResult b = frame(f++, {kBox}, 180.0f);
  ASSERT_EQ(b.track_ids, (std::vector<int32_t>{1}));
  EXPECT_EQ(b.kpt[0][0].x, 180.0f);

  // A person without a track id is only thresholded.
  PoseFrameResult untracked;
  untracked.det = {kBox};
  untracked.kpt = {{KptInf{120.0f, 90.0f, 0.9f}, KptInf{121.0f, 91.0f, 0.3f}}};
  untracked.track_ids = {-1};
  SmoothTrackedKeypoints(tracker, defaults, f, kThreshold, untracked);
  EXPECT_EQ(untracked.kpt[0][0].x, 120.0f);
  EXPECT_EQ(untracked.kpt[0][0].score, 0.9f);
  EXPECT_EQ(untracked.kpt[0][1].score, 0.0f);
  EXPECT_EQ(untracked.kpt[0][1].x, 0.0f);
}

TEST(Tracking_KeypointSmoothing, ValuesNearTheFloatLimitRestartTheFilterInsteadOfPoisoningIt) {
  const vostrel::KeypointSmoothing defaults;
  KeypointFilterState state;
  const float big = std::numeric_limits<float>::max() / 2.0f;
  const float xs[] = {130.0f, big, -big, 131.0f, 132.0f};
  for (int64_t f = 0; f < 5; ++f) {
    std::vector<KptInf> kp = {KptInf{xs[f], 90.0f, 0.9f}, KptInf{std::numeric_limits<float>::quiet_NaN(), 90.0f, 0.9f}};
    SmoothKeypoints(state, defaults, f, kBox, kThreshold, kp);
    EXPECT_TRUE(std::isfinite(kp[0].x)) << f;
    EXPECT_TRUE(std::isnan(kp[1].x)) << f;  // not a number in, as it came: the filter skips it
  }
  // Back to ordinary values, the filter runs again.
  std::vector<KptInf> kp = {KptInf{140.0f, 90.0f, 0.9f}};
  SmoothKeypoints(state, defaults, 5, kBox, kThreshold, kp);
  EXPECT_GT(kp[0].x, 132.0f);
  EXPECT_LT(kp[0].x, 140.0f);
}

TEST(Tracking_KeypointSmoothing, SettingsOutOfRangeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Row {
    double vostrel::KeypointSmoothing::*field;
    double value;
    bool accepted;
    const char* name;
  };
  using S = vostrel::KeypointSmoothing;
  const Row rows[] = {
      {&S::frame_interval_s, 0.0, false, "frame_interval_s"},
      {&S::frame_interval_s, -0.1, false, "frame_interval_s"},
      {&S::frame_interval_s, inf, false, "frame_interval_s"},
      {&S::frame_interval_s, 1e-6, true, ""},
      {&S::frame_interval_s, 0.9e-6, false, "frame_interval_s"},
      {&S::frame_interval_s, 3600.0, true, ""},
      {&S::frame_interval_s, 3601.0, false, "frame_interval_s"},
      {&S::min_cutoff_hz, 0.0, false, "min_cutoff_hz"},
      {&S::min_cutoff_hz, nan, false, "min_cutoff_hz"},
      {&S::min_cutoff_hz, 2e6, false, "min_cutoff_hz"},
      {&S::beta, -1.0, false, "beta"},
      {&S::beta, nan, false, "beta"},
      {&S::beta, 0.0, true, ""},
      {&S::beta, inf, false, "beta"},
      {&S::derivative_cutoff_hz, 0.0, false, "derivative_cutoff_hz"},
      {&S::derivative_cutoff_hz, inf, false, "derivative_cutoff_hz"},
      {&S::score_cutoff_hz, -2.0, false, "score_cutoff_hz"},
      {&S::score_cutoff_hz, 50.0, true, ""},
  };
  for (const Row& r : rows) {
    S s;
    s.*r.field = r.value;
    std::string problem;
    EXPECT_EQ(ValidKeypointSmoothing(s, problem), r.accepted) << r.name << " " << r.value;
    if (!r.accepted) {
      EXPECT_NE(problem.find(r.name), std::string::npos) << problem;
    }
  }
  std::string problem;
  EXPECT_TRUE(ValidKeypointSmoothing(S{}, problem));
}

}  // namespace
