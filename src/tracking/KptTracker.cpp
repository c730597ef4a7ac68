#include "tracking/KptTracker.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <memory>
#include <sstream>

#include "common/log_sink.h"

namespace {

// Half the largest float: large enough to lose every comparison against a real
// reduced cost, small enough that subtracting two of them stays finite.
constexpr float kInf = FLT_MAX / 2.0f;

// Truncation toward zero, saturated so that a runaway state cannot make the
// conversion undefined.
int truncate_to_int(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT_MAX;
  if (value < -2147483648.0f) return INT_MIN;
  return static_cast<int>(value);
}

cv::Point2f box_center(const DetInf& box) {
  // Float sums: the corners are int32 and their int sum could overflow.
  return cv::Point2f((static_cast<float>(box.x1) + static_cast<float>(box.x2)) / 2.0f,
                     (static_cast<float>(box.y1) + static_cast<float>(box.y2)) / 2.0f);
}

}  // namespace

std::vector<std::pair<int, int>> linear_sum_assignment(const std::vector<std::vector<float>>& cost) {
  if (cost.empty() || cost[0].empty()) return {};
  const std::size_t rows = cost.size();
  const std::size_t cols = cost[0].size();
  // Every row is read up to the first row's length; a shorter one would be
  // read past its end, and a non-finite cost breaks the potentials.
  for (const std::vector<float>& row : cost) {
    if (row.size() < cols) return {};
    for (std::size_t c = 0; c < cols; ++c) {
      if (!std::isfinite(row[c])) return {};
    }
  }

  const std::size_t n = std::max(rows, cols);
  std::vector<float> a(n * n, 0.0f);  // zero-padded square copy
  for (std::size_t r = 0; r < rows; ++r) std::copy(cost[r].begin(), cost[r].begin() + cols, a.begin() + r * n);

  // Index 0 is the sentinel column; p[0] carries the row being inserted.
  std::vector<float> u(n + 1, 0.0f), v(n + 1, 0.0f), minv(n + 1);
  std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
  std::vector<char> used(n + 1);

  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      const float* row = &a[(i0 - 1) * n];
      const float ui0 = u[i0];
      float delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const float cur = (row[j - 1] - ui0) - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // With finite costs an unvisited column is always reachable; if none is,
      // the float arithmetic has overflowed and the search would never end.
      if (j1 == 0) return {};
      for (std::size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }

  std::vector<std::pair<int, int>> pairs;
  pairs.reserve(std::min(rows, cols));
  for (std::size_t j = 1; j <= cols; ++j) {
    const std::size_t r = p[j] - 1;
    if (r < rows) pairs.emplace_back(static_cast<int>(r), static_cast<int>(j - 1));
  }
  return pairs;
}

Kalman2DTracker::Kalman2DTracker(const cv::Point2f& center, int track_id)
    : hits(0), id(track_id), time_since_update(0), kf(4, 2, 0, CV_32F) {
  cv::setIdentity(kf.measurementMatrix);
  cv::setIdentity(kf.transitionMatrix);
  kf.transitionMatrix.at<float>(0, 2) = 1.0f;
  kf.transitionMatrix.at<float>(1, 3) = 1.0f;
  cv::setIdentity(kf.processNoiseCov, cv::Scalar::all(1e-4));
  kf.statePost.at<float>(0) = center.x;
  kf.statePost.at<float>(1) = center.y;
  kf.statePost.at<float>(2) = 0.0f;
  kf.statePost.at<float>(3) = 0.0f;
}

// cv::KalmanFilter::predict copies statePre and errorCovPre into statePost and
// errorCovPost, which is what lets get_center read the prediction.
cv::Mat Kalman2DTracker::predict() { return kf.predict(); }

void Kalman2DTracker::update(const cv::Point2f& center) {
  float values[2] = {center.x, center.y};
  const cv::Mat measurement(2, 1, CV_32F, values);
  kf.correct(measurement);
  ++hits;
  time_since_update = 0;
}

cv::Point Kalman2DTracker::get_center() const {
  return cv::Point(truncate_to_int(kf.statePost.at<float>(0)), truncate_to_int(kf.statePost.at<float>(1)));
}

BBoxTracker::BBoxTracker(int age, int hits, int dist)
    : next_id(0), max_age(age), min_hits(hits), dist_threshold(dist) {}

BBoxTracker::~BBoxTracker() {
  for (Kalman2DTracker* track : trackers) delete track;
}

namespace {

// Appends a new track without leaking it if the vector cannot grow.
void append_track(std::vector<Kalman2DTracker*>& trackers, const cv::Point2f& center, int id) {
  std::unique_ptr<Kalman2DTracker> track(new Kalman2DTracker(center, id));
  trackers.push_back(track.get());
  track.release();
}

// Deletes tracks unmatched for max_age frames or more; survivors keep order.
void retire(std::vector<Kalman2DTracker*>& trackers, int max_age) {
  std::size_t kept = 0;
  for (Kalman2DTracker* track : trackers) {
    if (track->time_since_update < max_age) {
      trackers[kept++] = track;
    } else {
      delete track;
    }
  }
  trackers.resize(kept);
}

// Moves every track one frame on (it ages by one) and gives the distance
// from each predicted centre, truncated to whole pixels, to each detection.
std::vector<std::vector<float>> predicted_distances(std::vector<Kalman2DTracker*>& trackers,
                                                    const std::vector<cv::Point2f>& centers) {
  std::vector<std::vector<float>> cost(trackers.size(), std::vector<float>(centers.size()));
  for (std::size_t t = 0; t < trackers.size(); ++t) {
    Kalman2DTracker& track = *trackers[t];
    track.predict();
    ++track.time_since_update;
    const cv::Point predicted = track.get_center();
    const float gx = static_cast<float>(predicted.x);
    const float gy = static_cast<float>(predicted.y);
    for (std::size_t d = 0; d < centers.size(); ++d) {
      const float dx = gx - centers[d].x;
      const float dy = gy - centers[d].y;
      cost[t][d] = std::sqrt(dx * dx + dy * dy);
    }
  }
  return cost;
}

// The assignment's pairs closer than the gate, and the detections left
// without a track: first those the assignment left alone, then those whose
// pair failed the gate, which is the order in which they receive identities.
void split_by_gate(const std::vector<std::pair<int, int>>& pairs, const std::vector<std::vector<float>>& cost,
                   std::size_t num_dets, float gate, std::vector<std::pair<int, int>>& matches,
                   std::vector<std::size_t>& unmatched) {
  std::vector<char> paired(num_dets, 0);
  for (const std::pair<int, int>& pair : pairs) paired[pair.second] = 1;
  unmatched.reserve(num_dets);
  for (std::size_t d = 0; d < num_dets; ++d) {
    if (!paired[d]) unmatched.push_back(d);
  }
  matches.reserve(pairs.size());
  for (const std::pair<int, int>& pair : pairs) {
    if (gate > cost[pair.first][pair.second]) {
      matches.push_back(pair);
    } else {
      unmatched.push_back(static_cast<std::size_t>(pair.second));
    }
  }
}

// A new track for each unmatched detection, in that order.
void birth_tracks(std::vector<Kalman2DTracker*>& trackers, const std::vector<std::size_t>& unmatched,
                  const std::vector<cv::Point2f>& centers, int& next_id, bool verbose) {
  for (std::size_t d : unmatched) {
    append_track(trackers, centers[d], next_id);
    if (verbose) {
      std::ostringstream line = log_sink::FormattedLike(std::cout);
      line << "为检测框 " << d << " 创建新跟踪器，ID: " << next_id;
      log_sink::Info(line.str());
    }
    ++next_id;
  }
}

// One identity per detection: its matched track's once that is confirmed,
// else -1.
std::vector<int> matched_identities(const std::vector<Kalman2DTracker*>& trackers,
                                    const std::vector<std::pair<int, int>>& matches, std::size_t num_dets,
                                    int min_hits, bool verbose) {
  std::vector<int> result(num_dets, -1);
  for (const std::pair<int, int>& match : matches) {
    const Kalman2DTracker& track = *trackers[match.first];
    if (track.hits >= min_hits) {
      result[match.second] = track.id;
    } else if (verbose) {
      std::ostringstream line = log_sink::FormattedLike(std::cout);
      line << "跟踪器 " << track.id << " 尚未确认 (hits: " << track.hits << ")";
      log_sink::Info(line.str());
    }
  }
  return result;
}

}  // namespace

std::vector<int> BBoxTracker::update(std::vector<DetInf> detections, bool verbose) {
  if (detections.empty()) {
    // Without detections the filters stay put; only the age advances.
    for (Kalman2DTracker* track : trackers) ++track->time_since_update;
    retire(trackers, max_age);
    return {};
  }

  std::vector<cv::Point2f> centers;
  centers.reserve(detections.size());
  for (const DetInf& det : detections) centers.push_back(box_center(det));

  if (trackers.empty()) {
    // The first people are named at once.
    std::vector<int> result;
    result.reserve(centers.size());
    for (const cv::Point2f& center : centers) {
      append_track(trackers, center, next_id);
      result.push_back(next_id);
      ++next_id;
    }
    return result;
  }

  const std::vector<std::vector<float>> cost = predicted_distances(trackers, centers);
  std::vector<std::pair<int, int>> matches;
  std::vector<std::size_t> unmatched;
  split_by_gate(linear_sum_assignment(cost), cost, centers.size(), static_cast<float>(dist_threshold), matches,
                unmatched);
  for (const std::pair<int, int>& match : matches) trackers[match.first]->update(centers[match.second]);
  birth_tracks(trackers, unmatched, centers, next_id, verbose);
  std::vector<int> result = matched_identities(trackers, matches, centers.size(), min_hits, verbose);
  retire(trackers, max_age);
  return result;
}
