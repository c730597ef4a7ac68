/*
 * Draws one frame's detections into its picture in place. DrawAnnotations scales line width and
 * text from the shorter image side, then gives each person a box, a label, limbs and finally
 * keypoints, so that the dots lie over the lines. The banner comes last and paints over whatever
 * people have left in the top-left corner. Text goes through Label, which shifts its background to
 * stay inside the image and returns the height used to stack the banner's two lines.
 */
#include "annotate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/imgproc.hpp>
#include <vostrel/posture_timeline.h>

#include "posture_events.h"

namespace vostrel_pose {

namespace {

// Limbs of the COCO body skeleton, as keypoint index pairs.
constexpr int kLimbs[][2] = {{15, 13}, {13, 11}, {16, 14}, {14, 12}, {11, 12}, {5, 11}, {6, 12},
                             {5, 6},   {5, 7},   {6, 8},   {7, 9},   {8, 10},  {1, 2},  {0, 1},
                             {0, 2},   {1, 3},   {2, 4},   {3, 5},   {4, 6}};

// Indexed with id % 8 in DrawAnnotations, so the number of entries and that 8 must change
// together.
const cv::Scalar kPalette[] = {{0, 200, 0},   {255, 128, 0}, {0, 128, 255}, {255, 0, 255},
                               {0, 255, 255}, {255, 255, 0}, {128, 0, 255}, {0, 0, 255}};
const cv::Scalar kNoTrack{0, 200, 0};
const cv::Scalar kWhite{255, 255, 255};
const cv::Scalar kNotJudged{80, 80, 80};
const cv::Scalar kFrameLine{40, 40, 40};
const cv::Scalar kNothingStable{90, 90, 90};

// Background of the stable-posture line: calm for "none", warm for the
// findings, grey for away.
cv::Scalar StableColour(int32_t code) {
  switch (code) {
    case vostrel::kPostureNone: return {40, 130, 0};
    case vostrel::kPostureCheekOnHand: return {0, 120, 220};
    case vostrel::kPostureHeadDownOrLying: return {0, 0, 190};
    case vostrel::kPostureUnevenShoulders: return {150, 40, 150};
    default: return {110, 110, 110};
  }
}

// "head_down_or_lying" as "head down or lying".
std::string Words(const char* name) {
  std::string text = name;
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

// Also guards ToPoint, since rounding a NaN coordinate to an integer has no defined result.
bool Visible(const KptInf& k) { return k.score > 0.0f && std::isfinite(k.x) && std::isfinite(k.y); }

// Expects finite coordinates. The clamp keeps far-off values within the range of int before the
// cast.
cv::Point ToPoint(const KptInf& k) {
  return {static_cast<int>(std::lround(std::clamp(k.x, -1e6f, 1e6f))),
          static_cast<int>(std::lround(std::clamp(k.y, -1e6f, 1e6f)))};
}

// Text on a filled background with a margin of `pad` pixels, its top-left
// corner at `origin`, kept inside the image. Returns the background's height.
int Label(cv::Mat& image, const std::string& text, cv::Point origin, const cv::Scalar& bg, double font_scale,
          int thickness, int pad = 0) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, font_scale, thickness, &baseline);
  // getTextSize reports the height above the baseline only; adding `baseline` makes room for
  // descenders.
  const cv::Size box(size.width + 2 * pad, size.height + baseline + 2 * pad);
  // The inner max keeps the upper bound from falling below 0 when the box is larger than the
  // image, which std::clamp does not allow. In an image 640 wide, a box of 100 asked for at x =
  // 600 moves to 540.
  origin.x = std::clamp(origin.x, 0, std::max(0, image.cols - box.width));
  origin.y = std::clamp(origin.y, 0, std::max(0, image.rows - box.height));
  cv::rectangle(image, cv::Rect(origin, box), bg, cv::FILLED);
  // putText takes the bottom-left corner of the text, hence the added text height.
  cv::putText(image, text, {origin.x + pad, origin.y + pad + size.height}, cv::FONT_HERSHEY_SIMPLEX, font_scale,
              kWhite, thickness, cv::LINE_AA);
  return box.height;
}

// A rectangle of white dashes on a dark line, for a person the rules could
// not judge: visible on light and dark ground alike.
void DashedBox(cv::Mat& image, cv::Point a, cv::Point b, const cv::Scalar& colour, int thick) {
  cv::rectangle(image, a, b, colour, thick + 1, cv::LINE_AA);
  // Dash and gap are equally long. With thick = 1 a dash is 6 pixels and the step 12, so a side of
  // 20 gets dashes at 0-6 and 12-18; a dash reaching past the corner is cut there.
  const int dash = 4 * thick + 2;
  // The first corner is repeated so that the fourth side closes the box.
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
      cv::line(image, point(at), point(end), kWhite, thick, cv::LINE_AA);
    }
  }
}

// The frame's own verdict, as the timeline counts it.
std::string FrameVerdict(const PoseFrameResult& result, int return_code) {
  const int32_t state = vostrel::posture_timeline_state(result, return_code);
  if (state == vostrel::kPostureAway) {
    // The timeline counts both cases as away; whether a person was detected tells them apart for
    // the viewer.
    return result.det.empty() ? "this frame: nobody" : "this frame: not judged (too few keypoints)";
  }
  if (state == vostrel::kPostureUnknown) return "this frame: not judged (no result)";
  return "this frame: " + Words(vostrel::posture_name(state)) + (result.side_face ? ", side face" : ", frontal face");
}

void DrawBanner(cv::Mat& image, const PoseFrameResult& result, const PostureBanner& posture, double font,
                int thick) {
  std::string stable = "stable: nothing confirmed yet";
  cv::Scalar colour = kNothingStable;
  if (posture.stable) {
    char span[96];
    // A start later than this frame's time shows as 0.0 s instead of a negative span.
    std::snprintf(span, sizeof span, " for %.1f s, since %s", std::max(0.0, posture.frame_s - posture.stable_since_s),
                  ClockText(posture.stable_since_s).c_str());
    stable = "stable: " + Words(vostrel::posture_name(*posture.stable)) + span;
    colour = StableColour(*posture.stable);
  }
  const int pad = std::max(2, thick * 2);
  // The returned height is where the verdict line starts, so the stable line has to be drawn
  // first.
  const int height = Label(image, stable, {0, 0}, colour, font * 1.15, thick + 1, pad);
  Label(image, FrameVerdict(result, posture.return_code), {0, height}, kFrameLine, font * 0.8, 1, pad);
}

}  // namespace

void DrawAnnotations(cv::Mat& image, const PoseFrameResult& result, bool tracking, const PostureBanner* posture) {
  // Line widths and text grow with the picture so that they stay legible.
  const int side = std::min(image.cols, image.rows);
  // A shorter side of 720 gives thick 2 and font 0.8; at 240 the minimums of 1 and 0.35 apply.
  const int thick = std::max(1, side / 320);
  const double font = std::max(0.35, side / 900.0);
  // Requiring equal sizes makes track_ids[i] valid for each detection; on a mismatch everyone is
  // drawn without an id.
  const bool ids = tracking && result.track_ids.size() == result.det.size();
  // Only the posture stage sets code 4 with a person still stored.
  const bool not_judged = posture != nullptr && result.posture_code == vostrel::kPostureNoPerson;

  for (size_t i = 0; i < result.det.size(); ++i) {
    const DetInf& d = result.det[i];
    const int id = ids ? result.track_ids[i] : -1;
    // Id 10 takes kPalette[2]. Testing for id >= 0 first keeps a negative id from indexing the
    // palette.
    const cv::Scalar colour = not_judged ? kNotJudged : id >= 0 ? kPalette[id % 8] : kNoTrack;
    if (not_judged) {
      DashedBox(image, cv::Point(d.x1, d.y1), cv::Point(d.x2, d.y2), colour, thick);
    } else {
      cv::rectangle(image, cv::Point(d.x1, d.y1), cv::Point(d.x2, d.y2), colour, thick, cv::LINE_AA);
    }

    char text[64];
    if (id >= 0) {
      std::snprintf(text, sizeof text, "id %d  %.2f%s", id, d.score, not_judged ? "  not judged" : "");
    } else {
      std::snprintf(text, sizeof text, "%.2f%s", d.score, not_judged ? "  not judged" : "");
    }
    int baseline = 0;
    // Same measure as Label uses with no padding, so the label sits directly on the box's top
    // edge; near the top of the image Label pushes it down into the box.
    const int text_h = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, font, 1, &baseline).height + baseline;
    Label(image, text, {d.x1, d.y1 - text_h}, colour, font, 1);

    // There may be fewer keypoint lists than boxes; such a person keeps the box and label only.
    if (i >= result.kpt.size()) continue;
    const std::vector<KptInf>& k = result.kpt[i];
    for (const auto& limb : kLimbs) {
      const size_t a = static_cast<size_t>(limb[0]);
      const size_t b = static_cast<size_t>(limb[1]);
      // The size checks come before Visible because a list may hold fewer keypoints than kLimbs
      // refers to.
      if (a < k.size() && b < k.size() && Visible(k[a]) && Visible(k[b])) {
        cv::line(image, ToPoint(k[a]), ToPoint(k[b]), colour, thick, cv::LINE_AA);
      }
    }
    for (const KptInf& p : k) {
      if (!Visible(p)) continue;
      // One pixel larger in radius than the coloured dot drawn next, which leaves a white rim.
      cv::circle(image, ToPoint(p), thick + 2, kWhite, cv::FILLED, cv::LINE_AA);
      cv::circle(image, ToPoint(p), thick + 1, colour, cv::FILLED, cv::LINE_AA);
    }
  }

  if (posture != nullptr) DrawBanner(image, result, *posture, font, thick);
}

}  // namespace vostrel_pose
