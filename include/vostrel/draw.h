// Drawing of one frame's findings onto the frame itself: person boxes with
// their scores and track ids, skeletons, keypoints and the posture banner,
// the same picture for every host (vostrel-pose's annotated output, the
// Python package).
//
// `draw_result` writes into the pixels the FrameView describes, in place: the
// frame must be writable memory of the host's, although FrameView points to
// it as const (the view is the one inference reads). Nothing is allocated
// per call beyond a few short strings; the cost is that of the drawn
// shapes, not of the frame size.
//
// Threads: the call keeps no state; calls on different frames may run at the
// same time.
//
// Usage:
//   int rc = detector.inference(frame, result, /*classify_posture=*/true);
//   vostrel::PostureUpdate u = timeline.update(result, rc, seconds);
//   vostrel::DrawPosture banner = vostrel::draw_posture(rc, timeline, seconds);
//   if (vostrel::draw_result(frame, result, {}, &banner) != vostrel::kDrawOk) { ... }
#ifndef VOSTREL_DRAW_H
#define VOSTREL_DRAW_H

#include <array>
#include <cstdint>
#include <limits>

#include "vostrel/frame.h"
#include "vostrel/posture_timeline.h"
#include "vostrel/vostrel.h"

namespace vostrel {

// An 8-bit colour, red first whatever the frame's byte order. Frames
// without colour get its luma: GRAY 0.299 R + 0.587 G + 0.114 B; NV12 and
// NV21 the BT.601 limited-range Y, U and V that the library's own reading of
// those formats undoes.
struct DrawColour {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

// What to draw and how. The defaults are vostrel-pose's annotated output.
struct DrawOptions {
  bool boxes = true;      // each person's box
  bool labels = true;     // a tag above each box: "id <track id>  <score>", or the score alone
  bool skeleton = true;   // limbs between present keypoints (people with the 17 COCO keypoints only)
  bool keypoints = true;  // a dot on each present keypoint
  bool track_ids = true;  // with ids in the result: colour people by track id and name it on the tag
  // Keypoints whose score is at or below this are left out; absent ones
  // (score 0) always are.
  float min_keypoint_score = 0.0f;
  // Line width in pixels; 0: max(1, min(width, height) / 320).
  int32_t line_width = 0;
  // Text size as a scale of the Hershey simplex font (1.0: capitals about 22
  // pixels high); 0: max(0.35, min(width, height) / 900). The banner's stable
  // line is 1.15 times this, its verdict line 0.8 times.
  float text_scale = 0.0f;
  DrawColour untracked{0, 200, 0};  // people without a track id (green)
  // Person with track id t: track_colours[t % 8]. Green, blue, orange,
  // magenta, yellow, cyan, pink, red.
  std::array<DrawColour, 8> track_colours{{{0, 200, 0},
                                           {0, 128, 255},
                                           {255, 128, 0},
                                           {255, 0, 255},
                                           {255, 255, 0},
                                           {0, 255, 255},
                                           {255, 0, 128},
                                           {255, 0, 0}}};
  DrawColour text{255, 255, 255};     // every text; also the rim of keypoint dots and the dashes
  DrawColour not_judged{80, 80, 80};  // people too poorly seen for the posture rules (dark grey)
  DrawColour banner{40, 40, 40};      // background of the banner's verdict line
};

// The posture banner at the top left, for a frame of an inference with
// posture classification. Two lines:
//   - with a timeline, in bold on a colour of its own (green none, orange
//     cheek on hand, red head down or lying, purple uneven shoulders, grey
//     away), the stable posture, how long it has lasted and since when:
//     "stable: head down or lying for 12.4 s, since 00:01:23.400";
//     "stable: nothing confirmed yet" on dark grey while none is;
//   - below it (alone without a timeline), smaller and plain, the frame's
//     own verdict as the timeline counts it (posture_timeline_state):
//     "this frame: none, side face", "this frame: nobody", "this frame: not
//     judged (too few keypoints)" or "this frame: not judged (no result)".
// With the banner, a person stored in a result with posture code 4 (found,
// but too poorly seen for the rules) is drawn not judged: a box of white
// dashes on `not_judged`, the tag saying so.
struct DrawPosture {
  int return_code = 0;  // of the frame's `inference` call
  bool timeline = false;  // draw the stable-posture line from the fields below
  int32_t stable_posture = kPostureUnknown;  // PostureTimeline::stable_posture(); kPostureUnknown: none yet
  double stable_since_s = 0.0;               // PostureTimeline::stable_since_s()
  // The frame's time on the timeline; when finite, the stable line says how
  // long the posture has lasted.
  double now_s = std::numeric_limits<double>::quiet_NaN();
};

// The banner of a frame without a timeline.
inline DrawPosture draw_posture(int return_code) {
  DrawPosture p;
  p.return_code = return_code;
  return p;
}

// The banner of a frame that `timeline` has been fed (at `now_s`).
inline DrawPosture draw_posture(int return_code, const PostureTimeline& timeline, double now_s) {
  DrawPosture p = draw_posture(return_code);
  p.timeline = true;
  p.stable_posture = timeline.stable_posture();
  p.stable_since_s = timeline.stable_since_s();
  p.now_s = now_s;
  return p;
}

// Results of `draw_result`.
inline constexpr int kDrawOk = 0;
// Null data, a size below 1, a stride (or chroma stride) smaller than a
// row, odd sizes for NV12 / NV21: as `Vostrel::inference` refuses them.
inline constexpr int kDrawBadFrame = -3;
inline constexpr int kDrawBadFormat = -4;   // a format outside PixelFormat
// A line width outside 0..1000, a text scale outside 0..100, a NaN keypoint
// score threshold.
inline constexpr int kDrawBadOptions = -5;

// A line of English for a result of `draw_result` ("drawn", "unacceptable
// frame: ...", ...); static storage.
VOSTREL_API const char* draw_status_text(int status);

// Draws `result` (boxes, tags, skeletons and keypoints of every person; the
// posture banner when `posture` is given) onto `frame`, in the frame's own
// coordinates, in any PixelFormat: packed formats in full colour (a fourth
// value is written as 255), GRAY in luma, NV12 / NV21 in the luma plane and
// the half-size chroma plane. Shapes are anti-aliased and clipped at the
// frame's edges; tags and the banner are kept inside it. Box and keypoint
// values of any size (NaN and infinities included) are safe.
// Returns kDrawOk, or a refusal above with the frame untouched. Prints
// nothing.
VOSTREL_API int draw_result(const FrameView& frame, const PoseFrameResult& result, const DrawOptions& options = {},
                            const DrawPosture* posture = nullptr);

}  // namespace vostrel

#endif  // VOSTREL_DRAW_H
