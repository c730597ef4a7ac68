// One Euro smoothing of tracked people's keypoints (vostrel/smoothing.h).
#ifndef VOSTREL_KEYPOINT_SMOOTHING_H
#define VOSTREL_KEYPOINT_SMOOTHING_H

#include <cstdint>
#include <string>
#include <vector>

#include "vostrel/smoothing.h"
#include "vostrel/vostrel.h"

class BBoxTracker;

// The filter's state for one track's keypoints, kept on the track.
struct KeypointFilterState {
  struct Point {
    int64_t frame = -1;  // frame of its last sample; -1: none yet
    float x = 0.0f;      // filtered offset from the box centre, pixels
    float y = 0.0f;
    float vx = 0.0f;     // filtered speed of that offset, pixels per second
    float vy = 0.0f;
    float score = 0.0f;  // filtered score
  };
  std::vector<Point> points;
};

// ensures: true for settings `Vostrel::set_keypoint_smoothing` accepts;
//          false with `problem` set (one line) otherwise.
bool ValidKeypointSmoothing(const vostrel::KeypointSmoothing& options, std::string& problem);

// A keypoint scored below `threshold` is reported as absent: all zeros.
void ZeroWeakKeypoints(std::vector<KptInf>& keypoints, float threshold);

// Filters one person's keypoints, as decoded (not yet thresholded), in place
// at frame number `frame` (which must grow by one per accepted frame): each
// keypoint with finite values moves to its filtered position relative to
// `box` and takes its filtered score; then every keypoint whose score is
// below `threshold` is zeroed, as the detector zeroes unsmoothed ones.
// requires: options accepted by ValidKeypointSmoothing.
void SmoothKeypoints(KeypointFilterState& state, const vostrel::KeypointSmoothing& options, int64_t frame,
                     const DetInf& box, float threshold, std::vector<KptInf>& keypoints);

// Smooths the keypoints of every person of `result` whose track id is one of
// `tracker`'s tracks, with that track's state; the others are only
// thresholded.
// requires: `result` as the tracker's last update left it (track_ids[i]
//           belongs to det[i] and kpt[i]), its keypoints not yet thresholded.
void SmoothTrackedKeypoints(BBoxTracker& tracker, const vostrel::KeypointSmoothing& options, int64_t frame,
                            float threshold, PoseFrameResult& result);

#endif  // VOSTREL_KEYPOINT_SMOOTHING_H
