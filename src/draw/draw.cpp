// The picture of one frame's findings: where each piece goes and how large
// it is. Canvas puts the shapes into the frame's planes.
#include "vostrel/draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/frame_geometry.h"
#include "draw/canvas.h"

namespace vostrel {

namespace {

using vostrel_draw::Canvas;

// Limbs of the COCO body skeleton, as keypoint index pairs.
constexpr int kLimbs[][2] = {{15, 13}, {13, 11}, {16, 14}, {14, 12}, {11, 12}, {5, 11}, {6, 12},
                             {5, 6},   {5, 7},   {6, 8},   {7, 9},   {8, 10},  {1, 2},  {0, 1},
                             {0, 2},   {1, 3},   {2, 4},   {3, 5},   {4, 6}};
// The highest index in kLimbs is 16, so a list of exactly this many keypoints makes each limb
// lookup valid; DrawPerson checks the size before it indexes.
constexpr size_t kCocoKeypoints = 17;

// Beyond any frame's edge by far, and small enough that OpenCV's fixed-point
// line arithmetic cannot overflow.
constexpr int kFar = 1 << 24;
// OptionsOk enforces both limits and draw_status_text spells them out in its message, so a changed
// value has to be changed there too.
constexpr int32_t kMaxLineWidth = 1000;
constexpr float kMaxTextScale = 100.0f;

int Clamp(int32_t v) { return std::clamp(v, -kFar, kFar); }

// The strict comparisons drop a keypoint whose score equals the threshold, and one with a NaN
// score. A score of zero stays hidden even when min_score is negative. The finite test matters to
// ToPoint, whose rounding has no usable result for NaN.
bool Drawable(const KptInf& k, float min_score) {
  return k.score > 0.0f && k.score > min_score && std::isfinite(k.x) && std::isfinite(k.y);
}

// Expects finite coordinates, which Drawable has checked. Clamping happens before the rounding so
// that the value fits an int; 2^24 is exact as a float, so the limit itself is not shifted.
cv::Point ToPoint(const KptInf& k) {
  const float far = static_cast<float>(kFar);
  return {static_cast<int>(std::lround(std::clamp(k.x, -far, far))),
          static_cast<int>(std::lround(std::clamp(k.y, -far, far)))};
}

// Zero is accepted for line width and text scale because draw_result then derives them from the
// frame size. A NaN threshold is refused since each comparison with it is false, which would
// silently hide all keypoints.
bool OptionsOk(const DrawOptions& o) {
  return o.line_width >= 0 && o.line_width <= kMaxLineWidth && std::isfinite(o.text_scale) && o.text_scale >= 0.0f &&
         o.text_scale <= kMaxTextScale && !std::isnan(o.min_keypoint_score);
}

// Text on a filled background with a margin of `pad` pixels, its top-left
// corner at `origin`, kept inside the frame. Returns the background's height.
int Tag(Canvas& canvas, const std::string& text, cv::Point origin, const DrawColour& background,
        const DrawColour& colour, double scale, int thickness, int pad = 0) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  // getTextSize reports the height above the baseline only, so the part below it is added for
  // letters such as "p" and "g".
  const cv::Size box(size.width + 2 * pad, size.height + baseline + 2 * pad);
  // The inner max keeps the upper bound from falling below zero, which std::clamp does not allow.
  // In a frame 640 wide, a box of 100 asked for at x = 600 moves to 540; a box wider than the
  // frame starts at 0 and is cut off on the right.
  origin.x = std::clamp(origin.x, 0, std::max(0, canvas.width() - box.width));
  origin.y = std::clamp(origin.y, 0, std::max(0, canvas.height() - box.height));
  canvas.Fill(cv::Rect(origin, box), background);
  canvas.Text(text, {origin.x + pad, origin.y + pad + size.height}, scale, thickness, colour);
  return box.height;
}

// A rectangle of dashes in `dashes` on a line of `ground`: visible on light
// and dark pictures alike.
void DashedBox(Canvas& canvas, cv::Point a, cv::Point b, const DrawColour& ground, const DrawColour& dashes,
               int thick) {
  canvas.Box(a, b, ground, thick + 1);
  // Dash and gap are equally long and grow with the line. With thick = 2 a dash is 10 pixels and
  // the period 20, so a side of 45 gets dashes at 0-10, 20-30 and 40-45, the last one cut at the
  // corner.
  const int dash = 4 * thick + 2;
  // The first corner is repeated at the end so that the fourth side closes the rectangle.
  const cv::Point corners[] = {a, {b.x, a.y}, b, {a.x, b.y}, a};
  for (int side = 0; side < 4; ++side) {
    const cv::Point from = corners[side], to = corners[side + 1];
    const double length = std::hypot(to.x - from.x, to.y - from.y);
    for (double at = 0.0; at < length; at += 2.0 * dash) {
      const double end = std::min(at + dash, length);
      const auto point = [&](double d) {
        const double f = length > 0.0 ? d / length : 0.0;
        return cv::Point(static_cast<int>(std::lround(from.x + f * (to.x - from.x))),
                         static_cast<int>(std::lround(from.y + f * (to.y - from.y))));
      };
      canvas.Line(point(at), point(end), dashes, thick);
    }
  }
}

// "head_down_or_lying" as "head down or lying".
std::string Words(const char* name) {
  std::string text = name;
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

// "HH:MM:SS.mmm" (hours may exceed 99).
std::string Clock(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0.0;
  // The upper bound keeps the product at 1e18, within long long; negative times become zero. For
  // example, 3661.5 s gives 3661500 ms, hence h = 1, m = 1, s = 1, ms = 500 and the text
  // "01:01:01.500".
  const long long total_ms = std::llround(std::clamp(seconds, 0.0, 1e15) * 1000.0);
  const long long ms = total_ms % 1000, s = total_ms / 1000 % 60, m = total_ms / 60000 % 60, h = total_ms / 3600000;
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", h, m, s, ms);
  return text;
}

// Background of the stable-posture line: calm for "none", warm for the
// findings, grey for away.
DrawColour StableColour(int32_t code) {
  switch (code) {
    case kPostureNone: return {0, 130, 40};
    case kPostureCheekOnHand: return {220, 120, 0};
    case kPostureHeadDownOrLying: return {190, 0, 0};
    case kPostureUnevenShoulders: return {150, 40, 150};
    default: return {110, 110, 110};
  }
}
constexpr DrawColour kNothingStable{90, 90, 90};

std::string StableText(const DrawPosture& p) {
  if (p.stable_posture == kPostureUnknown) return "stable: nothing confirmed yet";
  std::string text = "stable: " + Words(posture_name(p.stable_posture));
  // With now_s = 12.5 and stable_since_s = 10 the line ends in " for 2.5 s, since 00:00:10.000".
  // If either time is not finite the duration is left out, and a start time before now_s is never
  // shown as a negative span because of the clamp.
  if (std::isfinite(p.now_s) && std::isfinite(p.stable_since_s)) {
    char span[64];
    std::snprintf(span, sizeof span, " for %.1f s", std::clamp(p.now_s - p.stable_since_s, 0.0, 1e15));
    text += span;
  }
  return text + ", since " + Clock(p.stable_since_s);
}

// The frame's own verdict, as the timeline counts it.
std::string FrameVerdict(const PoseFrameResult& result, int return_code) {
  const int32_t state = posture_timeline_state(result, return_code);
  // The away state covers an empty frame as well as one with people who could not be judged; the
  // detection list tells them apart.
  if (state == kPostureAway) {
    return result.det.empty() ? "this frame: nobody" : "this frame: not judged (too few keypoints)";
  }
  if (state == kPostureUnknown) return "this frame: not judged (no result)";
  return "this frame: " + Words(posture_name(state)) + (result.side_face ? ", side face" : ", frontal face");
}

void DrawBanner(Canvas& canvas, const PoseFrameResult& result, const DrawPosture& posture, const DrawOptions& o,
                double font, int thick) {
  const int pad = std::max(2, thick * 2);
  // Stays zero without a timeline, so the frame's verdict then takes the top-left corner;
  // otherwise it sits directly below the stable line.
  int height = 0;
  if (posture.timeline) {
    const DrawColour background =
        posture.stable_posture == kPostureUnknown ? kNothingStable : StableColour(posture.stable_posture);
    height = Tag(canvas, StableText(posture), {0, 0}, background, o.text, font * 1.15, thick + 1, pad);
  }
  Tag(canvas, FrameVerdict(result, posture.return_code), {0, height}, o.banner, o.text, font * 0.8, 1, pad);
}

void DrawPerson(Canvas& canvas, const DetInf& d, const std::vector<KptInf>* kpts, int id, bool not_judged,
                const DrawOptions& o, int thick, double font) {
  // Not judged takes precedence over the track colour. Ids beyond the palette wrap around, so two
  // tracks whose ids differ by the palette's size share a colour.
  const DrawColour& colour =
      not_judged ? o.not_judged
      : id >= 0  ? o.track_colours[static_cast<size_t>(id) % o.track_colours.size()]
                 : o.untracked;
  const cv::Point corner(Clamp(d.x1), Clamp(d.y1));
  const cv::Point opposite(Clamp(d.x2), Clamp(d.y2));
  if (o.boxes) {
    if (not_judged) {
      DashedBox(canvas, corner, opposite, colour, o.text, thick);
    } else {
      canvas.Box(corner, opposite, colour, thick);
    }
  }
  if (o.labels) {
    const char* note = not_judged ? "  not judged" : "";
    char text[96];
    if (id >= 0) {
      std::snprintf(text, sizeof text, "id %d  %.2f%s", id, d.score, note);
    } else {
      std::snprintf(text, sizeof text, "%.2f%s", d.score, note);
    }
    int baseline = 0;
    // Measured with the same font and thickness as Tag uses, without padding, so the label's lower
    // edge meets the top of the box. With a height of 15 and corner.y = 100 it starts at 85; with
    // corner.y = 5 it would start at -10, and Tag moves it to 0, over the box.
    const int text_h = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, font, 1, &baseline).height + baseline;
    Tag(canvas, text, {corner.x, corner.y - text_h}, colour, o.text, font, 1);
  }
  if (kpts == nullptr) return;
  const std::vector<KptInf>& k = *kpts;
  // Another keypoint count has no known limbs, so only the dots below are drawn for it.
  if (o.skeleton && k.size() == kCocoKeypoints) {
    for (const auto& limb : kLimbs) {
      const KptInf& a = k[static_cast<size_t>(limb[0])];
      const KptInf& b = k[static_cast<size_t>(limb[1])];
      if (Drawable(a, o.min_keypoint_score) && Drawable(b, o.min_keypoint_score)) {
        canvas.Line(ToPoint(a), ToPoint(b), colour, thick);
      }
    }
  }
  if (o.keypoints) {
    for (const KptInf& p : k) {
      if (!Drawable(p, o.min_keypoint_score)) continue;
      // The larger dot goes first; the smaller one on top leaves a thin rim in the text colour
      // that sets the point off from the picture and the limbs.
      canvas.Dot(ToPoint(p), thick + 2, o.text);
      canvas.Dot(ToPoint(p), thick + 1, colour);
    }
  }
}

}  // namespace

const char* draw_status_text(int status) {
  switch (status) {
    case kDrawOk: return "drawn";
    case kDrawBadFrame:
      return "unacceptable frame: null data, a size below 1, a stride smaller than a row, or odd NV12/NV21 sizes";
    case kDrawBadFormat: return "unsupported pixel format";
    case kDrawBadOptions:
      return "unacceptable drawing options: line width 0 to 1000, text scale 0 to 100, a keypoint score threshold "
             "that is a number";
    default: return "unknown drawing status";
  }
}

// Draws in place into the host's frame. The frame and options are checked before the first shape,
// so a refused call leaves the pixels untouched.
int draw_result(const FrameView& frame, const PoseFrameResult& result, const DrawOptions& options,
                const DrawPosture* posture) {
  frame_geometry::Planes planes;
  std::string reason;
  switch (frame_geometry::Resolve(frame, planes, reason)) {
    case frame_geometry::Check::kOk: break;
    case frame_geometry::Check::kBadFrame: return kDrawBadFrame;
    case frame_geometry::Check::kBadFormat: return kDrawBadFormat;
  }
  if (!OptionsOk(options)) return kDrawBadOptions;
  Canvas canvas(frame, planes);

  // Line widths and text grow with the picture so that they stay legible.
  const int side = std::min(frame.width, frame.height);
  // Integer division with a floor of one: a 1920x1080 frame gives 1080 / 320 = 3 and a font scale
  // of 1.2, while sides below 315 keep the minimum scale of 0.35.
  const int thick = options.line_width > 0 ? options.line_width : std::max(1, side / 320);
  const double font = options.text_scale > 0.0f ? options.text_scale : std::max(0.35, side / 900.0);
  // Ids belong to detections by index, so a list of another length cannot be matched and everyone
  // is drawn as untracked.
  const bool ids = options.track_ids && result.track_ids.size() == result.det.size();
  // Only the posture stage sets code 4 with a person still stored.
  const bool not_judged = posture != nullptr && result.posture_code == kPostureNoPerson;

  for (size_t i = 0; i < result.det.size(); ++i) {
    const int id = ids ? result.track_ids[i] : -1;
    DrawPerson(canvas, result.det[i], i < result.kpt.size() ? &result.kpt[i] : nullptr, id, not_judged, options,
               thick, font);
  }
  // Drawn last so that boxes and labels near the top-left corner do not cover it.
  if (posture != nullptr) DrawBanner(canvas, result, *posture, options, font, thick);
  return kDrawOk;
}

}  // namespace vostrel
