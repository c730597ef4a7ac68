// Kalman2DTracker: the filter it builds, what predict and update change, and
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

TEST(Tracking_Kalman2DTracker, construction_builds_the_constant_velocity_filter) {
  const Kalman2DTracker tracker(cv::Point2f(12.5f, 40.25f), 7);
  EXPECT_EQ(tracker.id, 7);
  EXPECT_EQ(tracker.hits, 0);
  EXPECT_EQ(tracker.time_since_update, 0);
  const cv::KalmanFilter& kf = tracker.kf;
  EXPECT_EQ(max_diff(kf.transitionMatrix, (cv::Mat_<float>(4, 4) << 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1)), 0);
  EXPECT_EQ(max_diff(kf.measurementMatrix, (cv::Mat_<float>(2, 4) << 1, 0, 0, 0, 0, 1, 0, 0)), 0);
  EXPECT_EQ(max_diff(kf.processNoiseCov, cv::Mat::eye(4, 4, CV_32F) * 1e-4f), 0);
  EXPECT_EQ(max_diff(kf.measurementNoiseCov, cv::Mat::eye(2, 2, CV_32F)), 0);
  EXPECT_EQ(max_diff(kf.errorCovPost, cv::Mat::zeros(4, 4, CV_32F)), 0);
  EXPECT_EQ(max_diff(kf.statePost, (cv::Mat_<float>(4, 1) << 12.5f, 40.25f, 0, 0)), 0);
  EXPECT_EQ(max_diff(kf.statePre, cv::Mat::zeros(4, 1, CV_32F)), 0);
  EXPECT_EQ(max_diff(kf.errorCovPre, cv::Mat::zeros(4, 4, CV_32F)), 0);
  EXPECT_EQ(max_diff(kf.gain, cv::Mat::zeros(4, 2, CV_32F)), 0);
  EXPECT_TRUE(kf.controlMatrix.empty());
}

TEST(Tracking_Kalman2DTracker, get_center_truncates_toward_zero) {
  EXPECT_EQ(Kalman2DTracker(cv::Point2f(12.7f, -3.9f), 0).get_center(), cv::Point(12, -3));
  EXPECT_EQ(Kalman2DTracker(cv::Point2f(-0.99f, 0.99f), 0).get_center(), cv::Point(0, 0));
  // A state beyond the int range saturates instead of converting undefinedly.
  Kalman2DTracker runaway(cv::Point2f(1e10f, -1e10f), 0);
  EXPECT_EQ(runaway.get_center(), cv::Point(INT_MAX, INT_MIN));
  runaway.kf.statePost.at<float>(0) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(runaway.get_center().x, 0);
}

TEST(Tracking_Kalman2DTracker, predict_advances_one_frame_into_the_posterior) {
  Kalman2DTracker tracker(cv::Point2f(30.0f, 60.0f), 1);
  const cv::Mat fresh = tracker.predict();
  EXPECT_EQ(max_diff(fresh, (cv::Mat_<float>(4, 1) << 30, 60, 0, 0)), 0);
  EXPECT_EQ(fresh.data, tracker.kf.statePre.data);  // a view, not a copy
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

TEST(Tracking_Kalman2DTracker, first_correction_moves_about_a_thousandth_of_a_pixel) {
  Kalman2DTracker tracker(cv::Point2f(100.0f, 100.0f), 3);
  tracker.predict();
  tracker.update(cv::Point2f(110.0f, 100.0f));
  EXPECT_NEAR(tracker.kf.gain.at<float>(0, 0), 1e-4, 1e-7);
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

TEST(Tracking_Kalman2DTracker, lag_behind_a_point_moving_five_pixels_per_frame) {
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
