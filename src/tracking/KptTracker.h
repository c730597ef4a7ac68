// Person tracking: optimal assignment, a Kalman point tracker per person and
// the box tracker that ties them together.
#ifndef VOSTREL_KPT_TRACKER_H
#define VOSTREL_KPT_TRACKER_H

#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "vostrel/vostrel.h"

// Minimum-cost one-to-one pairing of rows with columns; exactly min(R, C)
// (row, column) pairs, ordered by column.
std::vector<std::pair<int, int>> linear_sum_assignment(const std::vector<std::vector<float>>& cost);

// Constant-velocity Kalman filter on one box centre.
class Kalman2DTracker {
 public:
  Kalman2DTracker(const cv::Point2f& center, int id);
  Kalman2DTracker(const Kalman2DTracker&) = delete;
  Kalman2DTracker& operator=(const Kalman2DTracker&) = delete;

  cv::Mat predict();
  void update(const cv::Point2f& center);
  cv::Point get_center() const;

  int hits;
  int id;
  int time_since_update;
  cv::KalmanFilter kf;
};

// Gives the person boxes of consecutive frames stable identities.
class BBoxTracker {
 public:
  BBoxTracker(int max_age, int min_hits, int dist_threshold);
  ~BBoxTracker();
  BBoxTracker(const BBoxTracker&) = delete;
  BBoxTracker& operator=(const BBoxTracker&) = delete;

  // One identity per detection, in input order; -1 for none.
  std::vector<int> update(std::vector<DetInf> detections, bool verbose);

  int next_id;
  int max_age;
  int min_hits;
  int dist_threshold;
  std::vector<Kalman2DTracker*> trackers;
};

#endif  // VOSTREL_KPT_TRACKER_H
