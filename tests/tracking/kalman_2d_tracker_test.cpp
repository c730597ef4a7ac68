// Kalman2DTracker: what predict and update change from a new track on, and
// how fast a moving point is caught up with.
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tracking/KptTracker.h"

namespace {

// Largest absolute difference; -1 when shape or type differ.
double max_diff(const cv::Mat& actual, const cv::Mat& expected) {
  if (actual.size() != expected.size() || actual.type() != expected.type()) return -1;
  return cv::norm(actual, expected, cv::NORM_INF);
}

TEST(Tracking_Kalman2DTracker, GetCenterTruncatesTowardZero) {
  EXPECT_EQ(Kalman2DTracker(cv::Point2f(12.7f, -3.9f), 0).get_center(), cv::Point(12, -3));
  EXPECT_EQ(Kalman2DTracker(cv::Point2f(-0.99f, 0.99f), 0).get_center(), cv::Point(0, 0));
  // A state beyond the int range saturates instead of converting undefinedly.
  Kalman2DTracker runaway(cv::Point2f(1e10f, -1e10f), 0);
  EXPECT_EQ(runaway.get_center(), cv::Point(INT_MAX, INT_MIN));
  runaway.kf.statePost.at<float>(0) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(runaway.get_center().x, 0);
}

TEST(Tracking_Kalman2DTracker, PredictAdvancesOneFrameIntoThePosterior) {
  Kalman2DTracker tracker(cv::Point2f(30.0f, 60.0f), 1);
  EXPECT_EQ(tracker.id, 1);
  EXPECT_EQ(tracker.hits, 0);
  EXPECT_EQ(tracker.time_since_update, 0);
  // A new track stands still at its point, certain of it: the first step
  // adds exactly the process noise, 1e-4 on every state.
  const cv::Mat fresh = tracker.predict();
  EXPECT_EQ(max_diff(fresh, (cv::Mat_<float>(4, 1) << 30, 60, 0, 0)), 0);
  EXPECT_EQ(fresh.data, tracker.kf.statePre.data);  // a view, not a copy
  EXPECT_EQ(max_diff(tracker.kf.errorCovPre, cv::Mat::eye(4, 4, CV_32F) * 1e-4f), 0);
  EXPECT_EQ(tracker.hits, 0);
  EXPECT_EQ(tracker.time_since_update, 0);

  // With a velocity the prediction moves one step, and the posterior follows
  // so that get_center reads the prediction.
  tracker.kf.statePost.at<float>(2) = 2.5f;
  tracker.kf.statePost.at<float>(3) = -4.0f;
  tracker.predict();
  EXPECT_EQ(max_diff(tracker.kf.statePre, (cv::Mat_<float>(4, 1) << 32.5f, 56, 2.5f, -4)), 0);
  EXPECT_EQ(max_diff(tracker.kf.statePost, tracker.kf.statePre), 0);
  EXPECT_EQ(max_diff(tracker.kf.errorCovPost, tracker.kf.errorCovPre), 0);
  EXPECT_EQ(tracker.get_center(), cv::Point(32, 56));
  // Two steps from P = 0: F Q F^T + Q.
  const cv::Mat expected_cov =
      (cv::Mat_<float>(4, 4) << 3e-4f, 0, 1e-4f, 0, 0, 3e-4f, 0, 1e-4f, 1e-4f, 0, 2e-4f, 0, 0, 1e-4f, 0, 2e-4f);
  EXPECT_LT(max_diff(tracker.kf.errorCovPost, expected_cov), 1e-9);
}

TEST(Tracking_Kalman2DTracker, FirstCorrectionMovesAboutAThousandthOfAPixel) {
  Kalman2DTracker tracker(cv::Point2f(100.0f, 100.0f), 3);
  tracker.predict();
  tracker.update(cv::Point2f(110.0f, 100.0f));
  // Position only is measured, with unit noise: gain 1e-4 / (1e-4 + 1) on
  // the measured states, none across them.
  EXPECT_NEAR(tracker.kf.gain.at<float>(0, 0), 1e-4, 1e-7);
  EXPECT_EQ(tracker.kf.gain.at<float>(0, 1), 0.0f);
  EXPECT_EQ(tracker.kf.gain.at<float>(1, 0), 0.0f);
  EXPECT_NEAR(tracker.kf.statePost.at<float>(0), 100.001, 1e-5);
  EXPECT_EQ(tracker.kf.statePost.at<float>(1), 100.0f);
  EXPECT_EQ(tracker.get_center(), cv::Point(100, 100));
  EXPECT_EQ(tracker.hits, 1);
  EXPECT_EQ(tracker.time_since_update, 0);
  tracker.time_since_update = 5;
  tracker.predict();
  tracker.update(cv::Point2f(110.0f, 100.0f));
  EXPECT_EQ(tracker.hits, 2);
  EXPECT_EQ(tracker.time_since_update, 0);
}

TEST(Tracking_Kalman2DTracker, LagBehindAPointMovingFivePixelsPerFrame) {
  struct Checkpoint {
    int frame;
    double lag_low;
    double lag_high;
  };
  // The gain grows as P accumulates Q, so the lag first widens then closes.
  const Checkpoint checkpoints[] = {{10, 45.0, 47.0}, {30, 5.0, 7.0}, {100, 0.0, 1.0}};
  Kalman2DTracker tracker(cv::Point2f(0.0f, 0.0f), 0);
  int frame = 0;
  for (const Checkpoint& cp : checkpoints) {
    while (frame < cp.frame) {
      ++frame;
      tracker.predict();
      tracker.update(cv::Point2f(5.0f * frame, 0.0f));
    }
    const double lag = 5.0 * frame - tracker.kf.statePost.at<float>(0);
    EXPECT_GT(lag, cp.lag_low) << "frame " << frame;
    EXPECT_LT(lag, cp.lag_high) << "frame " << frame;
    EXPECT_EQ(tracker.kf.statePost.at<float>(1), 0.0f);
  }
  EXPECT_NEAR(tracker.kf.statePost.at<float>(2), 5.0, 0.1);
  EXPECT_EQ(tracker.hits, 100);
}

}  // namespace
