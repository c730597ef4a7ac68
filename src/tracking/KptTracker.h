// Person tracking: optimal assignment, a Kalman point tracker per person and
// the box tracker that ties them together. Nothing here is shared between
// instances; all calls on one tracker must come from one thread at a time.
#ifndef VOSTREL_KPT_TRACKER_H
#define VOSTREL_KPT_TRACKER_H

#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "tracking/keypoint_smoothing.h"
#include "vostrel/vostrel.h"

// Minimum-cost one-to-one pairing of rows with columns (shortest augmenting
// paths with row/column potentials, O(N^3), 32-bit float arithmetic).
// requires: cost[r][c] is the cost of pairing row r with column c; C is the
//           length of the first row; costs finite and small against FLT_MAX / 2.
// ensures:  exactly min(R, C) (row, column) pairs of minimum total cost,
//           ordered by ascending column, no row or column used twice; ties go
//           to the lower column and, among competing rows, to the later row.
//           Returns no pairs when there are no rows, the first row is empty,
//           any row holds fewer than C values, a cost read is not finite, or
//           costs near the float limit make the search break down.
//           Rows longer than C are read up to C only.
std::vector<std::pair<int, int>> linear_sum_assignment(const std::vector<std::vector<float>>& cost);

// Constant-velocity Kalman filter on one box centre: state (cx, cy, vx, vy),
// measurement (cx, cy), one frame per step, Q = 1e-4 I, R = I, P born at zero.
class Kalman2DTracker {
 public:
  // ensures: hits == 0, time_since_update == 0, statePost == (x, y, 0, 0).
  Kalman2DTracker(const cv::Point2f& center, int id);
  Kalman2DTracker(const Kalman2DTracker&) = delete;
  Kalman2DTracker& operator=(const Kalman2DTracker&) = delete;

  // Time update; the prior is also the posterior until the next correction,
  // so get_center() reads the predicted centre. Returns a header on statePre.
  // Counters are unchanged.
  cv::Mat predict();
  // Correction with a measured centre.
  // requires: predict() has run since construction.
  // ensures:  hits rises by 1, time_since_update == 0.
  void update(const cv::Point2f& center);
  // Posterior centre, each coordinate truncated toward zero (12.7 -> 12,
  // -3.9 -> -3); values beyond the int range saturate.
  cv::Point get_center() const;

  int hits;               // corrections since creation
  int id;                 // identity given at creation
  int time_since_update;  // frames since the last correction; the owner advances it
  cv::KalmanFilter kf;
  // The person's keypoint smoothing, born and retired with the track.
  KeypointFilterState keypoint_filter;
};

// Gives the person boxes of consecutive frames stable identities: Kalman
// tracks on box centres, matched by optimal assignment on centre distance.
class BBoxTracker {
 public:
  // A track is dropped once time_since_update reaches max_age; a matched track
  // reports its id once hits >= min_hits; pairs are accepted only when the
  // centre distance is strictly below dist_threshold pixels.
  BBoxTracker(int max_age, int min_hits, int dist_threshold);
  // Deletes every remaining track.
  ~BBoxTracker();
  BBoxTracker(const BBoxTracker&) = delete;
  BBoxTracker& operator=(const BBoxTracker&) = delete;

  // Advances all tracks by one frame with these detections (only the box
  // corners are read). With verbose, prints one line per track created while
  // tracks exist and per matched track still below min_hits.
  // ensures: one identity per detection, in input order, -1 for none;
  //          identities are never reused by this tracker.
  std::vector<int> update(std::vector<DetInf> detections, bool verbose);

  int next_id;         // identity of the next track
  int max_age;         // frames without a correction before a track is dropped
  int min_hits;        // corrections before a matched track reports its id
  int dist_threshold;  // association gate in pixels, exclusive
  // Owned, in creation order: update deletes the tracks it retires, the
  // destructor the rest.
  std::vector<Kalman2DTracker*> trackers;
};

#endif  // VOSTREL_KPT_TRACKER_H
