// One Euro filter (a low-pass whose cutoff rises with speed) on each
// keypoint's offset from its box centre.
#include "tracking/keypoint_smoothing.h"

#include <algorithm>
#include <cmath>

#include "tracking/KptTracker.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Smoothing factor of a first-order low-pass with cutoff `hz` over `dt` s.
float Alpha(double hz, double dt) { return static_cast<float>(1.0 / (1.0 + 1.0 / (kTwoPi * hz * dt))); }

// Within (0, hi]: the bounds keep every product of the filter finite.
bool InRange(double v, double hi) { return std::isfinite(v) && v > 0.0 && v <= hi; }

constexpr double kMaxHz = 1e6;

}  // namespace

bool ValidKeypointSmoothing(const vostrel::KeypointSmoothing& o, std::string& problem) {
  if (!(o.frame_interval_s >= 1e-6 && o.frame_interval_s <= 3600.0)) {
    problem = "keypoint smoothing: frame_interval_s must be a number of seconds from 1e-06 to 3600";
  } else if (!InRange(o.min_cutoff_hz, kMaxHz)) {
    problem = "keypoint smoothing: min_cutoff_hz must be a frequency above 0 and at most 1e+06";
  } else if (!(o.beta >= 0.0 && o.beta <= kMaxHz)) {
    problem = "keypoint smoothing: beta must be from 0 to 1e+06";
  } else if (!InRange(o.derivative_cutoff_hz, kMaxHz)) {
    problem = "keypoint smoothing: derivative_cutoff_hz must be a frequency above 0 and at most 1e+06";
  } else if (!InRange(o.score_cutoff_hz, kMaxHz)) {
    problem = "keypoint smoothing: score_cutoff_hz must be a frequency above 0 and at most 1e+06";
  } else {
    return true;
  }
  return false;
}

namespace {

// One step of the filter for a sample `dt` seconds after the last one.
// Returns false, the point unchanged, when the step would leave finite
// numbers (coordinates near the float limit).
bool Step(KeypointFilterState::Point& p, const vostrel::KeypointSmoothing& options, double dt, double size, float ox,
          float oy, float score) {
  const float inv_dt = static_cast<float>(1.0 / dt);  // dt >= 1e-6 s: fits
  const float ad = Alpha(options.derivative_cutoff_hz, dt);
  const float vx = p.vx + ad * ((ox - p.x) * inv_dt - p.vx);
  const float vy = p.vy + ad * ((oy - p.y) * inv_dt - p.vy);
  if (!std::isfinite(vx) || !std::isfinite(vy)) return false;
  const double speed = std::sqrt(static_cast<double>(vx) * vx + static_cast<double>(vy) * vy) / size;
  const float a = Alpha(options.min_cutoff_hz + options.beta * speed, dt);
  const float x = p.x + a * (ox - p.x);
  const float y = p.y + a * (oy - p.y);
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  p.vx = vx;
  p.vy = vy;
  p.x = x;
  p.y = y;
  p.score += Alpha(options.score_cutoff_hz, dt) * (score - p.score);
  return true;
}

}  // namespace

void ZeroWeakKeypoints(std::vector<KptInf>& keypoints, float threshold) {
  for (KptInf& kp : keypoints) {
    if (kp.score < threshold) kp = KptInf{0.0f, 0.0f, 0.0f};
  }
}

void SmoothKeypoints(KeypointFilterState& state, const vostrel::KeypointSmoothing& options, int64_t frame,
                     const DetInf& box, float threshold, std::vector<KptInf>& keypoints) {
  if (state.points.size() < keypoints.size()) state.points.resize(keypoints.size());
  const float cx = 0.5f * (static_cast<float>(box.x1) + static_cast<float>(box.x2));
  const float cy = 0.5f * (static_cast<float>(box.y1) + static_cast<float>(box.y2));
  // Speeds in box sizes per second, so one beta serves near and far people.
  const double size = std::max({1.0, static_cast<double>(box.x2) - box.x1, static_cast<double>(box.y2) - box.y1});
  for (size_t k = 0; k < keypoints.size(); ++k) {
    KptInf& kp = keypoints[k];
    KeypointFilterState::Point& p = state.points[k];
    const float ox = kp.x - cx, oy = kp.y - cy;
    if (std::isfinite(ox) && std::isfinite(oy) && std::isfinite(kp.score)) {
      const double dt = static_cast<double>(frame - p.frame) * options.frame_interval_s;
      if (p.frame >= 0 && frame > p.frame && Step(p, options, dt, size, ox, oy, kp.score)) {
        kp = KptInf{cx + p.x, cy + p.y, p.score};
      } else {
        // A start (or a restart), passed on as decoded.
        p = KeypointFilterState::Point{frame, ox, oy, 0.0f, 0.0f, kp.score};
      }
      p.frame = frame;
    }
  }
  ZeroWeakKeypoints(keypoints, threshold);
}

void SmoothTrackedKeypoints(BBoxTracker& tracker, const vostrel::KeypointSmoothing& options, int64_t frame,
                            float threshold, PoseFrameResult& result) {
  for (size_t i = 0; i < result.kpt.size(); ++i) {
    const int id = i < result.track_ids.size() && i < result.det.size() ? result.track_ids[i] : -1;
    KeypointFilterState* state = nullptr;
    for (Kalman2DTracker* track : tracker.trackers) {
      if (id >= 0 && track->id == id) {
        state = &track->keypoint_filter;
        break;  // track ids are unique
      }
    }
    if (state != nullptr) {
      SmoothKeypoints(*state, options, frame, result.det[i], threshold, result.kpt[i]);
    } else {
      ZeroWeakKeypoints(result.kpt[i], threshold);
    }
  }
}
