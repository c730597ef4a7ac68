// Placeholder until the tracker lands.
#include "tracking/KptTracker.h"

std::vector<std::pair<int, int>> linear_sum_assignment(const std::vector<std::vector<float>>&) { return {}; }
Kalman2DTracker::Kalman2DTracker(const cv::Point2f&, int track_id) : hits(0), id(track_id), time_since_update(0) {}
cv::Mat Kalman2DTracker::predict() { return cv::Mat(); }
void Kalman2DTracker::update(const cv::Point2f&) {}
cv::Point Kalman2DTracker::get_center() const { return cv::Point(); }
BBoxTracker::BBoxTracker(int age, int hits, int dist) : next_id(0), max_age(age), min_hits(hits), dist_threshold(dist) {}
BBoxTracker::~BBoxTracker() {
  for (Kalman2DTracker* t : trackers) delete t;
}
std::vector<int> BBoxTracker::update(std::vector<DetInf> detections, bool) {
  return std::vector<int>(detections.size(), -1);
}
