// Keypoint smoothing: an opt-in low-pass filter on each tracked person's
// keypoints, set on a `Vostrel` with `set_keypoint_smoothing`.
//
// Frame-to-frame jitter of a few pixels flips the geometric posture rules.
// With smoothing on, `inference` filters every keypoint of every person that
// has a track id, after tracking and before posture classification, so the
// posture and the keypoints stored in `PoseFrameResult` both see the
// filtered positions. The filter is the One Euro filter: a first-order
// low-pass whose cutoff rises with the keypoint's speed, so a still keypoint
// is held steady and a fast one does not lag. It runs on each keypoint's
// offset from its box centre, with the speed measured in box sizes (the
// larger side of the box) per second; a person who moves as a whole carries
// its keypoints along without lag, and the same settings suit people near
// and far.
//
// It needs tracking (`VostrelParams::enable_tracking`): the filter's state
// belongs to a track, is created with it, and is dropped with it, so a new
// person never inherits another's. People without a track id (-1) are left
// as decoded. While tracking is off the setting has no effect; the instance
// says so in one line on standard output when the combination arises (at
// `set_keypoint_smoothing`, `set_param` or `init`, which resets the
// thresholds and switches tracking off). Off (the default), results are
// exactly those without smoothing.
//
// Scores. A keypoint's score is smoothed too (a plain low-pass), and
// `kpt_score_thresh` is applied to the smoothed score: a keypoint is present
// when its smoothed score reaches the threshold, with its smoothed position
// and score, and zeroed (0, 0, 0) otherwise. So a nose whose score hovers
// around the threshold does not blink in and out from frame to frame. Boxes
// are never changed; people without a track id are thresholded as decoded.
//
// Time: each accepted `inference` call advances the filter's clock by
// `frame_interval_s`; a tracked person missing from some frames resumes
// over the longer interval when found again. A keypoint's first frame on a
// track is passed on as decoded, and so is a keypoint with a coordinate or
// score that is not a finite number.
#ifndef VOSTREL_SMOOTHING_H
#define VOSTREL_SMOOTHING_H

namespace vostrel {

struct KeypointSmoothing {
  bool enabled = false;
  // Seconds between consecutive `inference` calls: 1 / the rate at which
  // the host feeds frames (not the camera's rate when frames are skipped).
  double frame_interval_s = 0.1;
  // Cutoff of a still keypoint, Hz: lower is steadier and lags more.
  double min_cutoff_hz = 1.0;
  // Rise of the cutoff with speed, Hz per (box size per second): higher
  // lags less on fast motion and lets more jitter through.
  double beta = 1.0;
  // Cutoff of the speed estimate, Hz.
  double derivative_cutoff_hz = 1.0;
  // Cutoff of the keypoint scores' plain low-pass, Hz: a keypoint whose
  // score hovers around `kpt_score_thresh` stays present, or absent, instead
  // of flickering.
  double score_cutoff_hz = 0.5;
};
// Accepted (whether or not `enabled`): frame_interval_s from 1e-6 to 3600 s,
// the three cutoffs above 0 and at most 1e6 Hz, beta from 0 to 1e6.

}  // namespace vostrel

#endif  // VOSTREL_SMOOTHING_H
