/*
 * Paints one frame's detections straight onto the caller's image: for each person a box, a label
 * and, where keypoints exist, limbs with joint dots, then an optional posture caption. The helpers
 * decide which points can be drawn, turn float coordinates into pixels and hold text inside the
 * picture. Later strokes cover earlier ones, so the caption ends up on top.
 */
#include "annotate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/imgproc.hpp>
#include <vostrel/posture_timeline.h>

namespace vostrel_pose {

namespace {

// Limbs of the COCO body skeleton, as keypoint index pairs.
constexpr int kLimbs[][2] = {{15, 13}, {13, 11}, {16, 14}, {14, 12}, {11, 12}, {5, 11}, {6, 12},
                             {5, 6},   {5, 7},   {6, 8},   {7, 9},   {8, 10},  {1, 2},  {0, 1},
                             {0, 2},   {1, 3},   {2, 4},   {3, 5},   {4, 6}};

// Picked by id modulo 8, so this array's length and the modulus in DrawAnnotations must change
// together. Ids 1 and 9 share a colour.
const cv::Scalar kPalette[] = {{0, 200, 0},   {255, 128, 0}, {0, 128, 255}, {255, 0, 255},
                               {0, 255, 255}, {255, 255, 0}, {128, 0, 255}, {0, 0, 255}};
const cv::Scalar kNoTrack{0, 200, 0};
const cv::Scalar kWhite{255, 255, 255};
const cv::Scalar kBlack{0, 0, 0};

// The finite tests matter because the clamp in ToPoint passes NaN through, and lround gives no
// usable integer for it.
bool Visible(const KptInf& k) { return k.score > 0.0f && std::isfinite(k.x) && std::isfinite(k.y); }

cv::Point ToPoint(const KptInf& k) {
  // Clamping first keeps the rounded value within int, however far outside the picture the point
  // lies.
  return {static_cast<int>(std::lround(std::clamp(k.x, -1e6f, 1e6f))),
          static_cast<int>(std::lround(std::clamp(k.y, -1e6f, 1e6f)))};
}

// Text on a filled background, its top-left corner at `origin`, kept inside the image.
void Label(cv::Mat& image, const std::string& text, cv::Point origin, const cv::Scalar& bg, double font_scale,
           int thickness) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, font_scale, thickness, &baseline);
  // The inner max keeps the upper bound from falling below 0 when the text is wider than the
  // picture. A text 100 pixels wide in a 640-pixel image is held to x from 0 to 540.
  origin.x = std::clamp(origin.x, 0, std::max(0, image.cols - size.width));
  origin.y = std::clamp(origin.y, 0, std::max(0, image.rows - size.height - baseline));
  cv::rectangle(image, cv::Rect(origin.x, origin.y, size.width, size.height + baseline), bg, cv::FILLED);
  cv::putText(image, text, {origin.x, origin.y + size.height}, cv::FONT_HERSHEY_SIMPLEX, font_scale, kWhite,
              thickness, cv::LINE_AA);
}

}  // namespace

void DrawAnnotations(cv::Mat& image, const PoseFrameResult& result, bool tracking, bool posture) {
  // Line widths and text grow with the picture so that they stay legible.
  const int side = std::min(image.cols, image.rows);
  // Integer division: a 1280x720 picture gives 720 / 320 = 2, and a shorter side below 640 gives
  // 1.
  const int thick = std::max(1, side / 320);
  const double font = std::max(0.35, side / 900.0);
  const bool ids = tracking && result.track_ids.size() == result.det.size();

  for (size_t i = 0; i < result.det.size(); ++i) {
    const DetInf& d = result.det[i];
    const int id = ids ? result.track_ids[i] : -1;
    const cv::Scalar colour = id >= 0 ? kPalette[id % 8] : kNoTrack;
    cv::rectangle(image, cv::Point(d.x1, d.y1), cv::Point(d.x2, d.y2), colour, thick, cv::LINE_AA);

    char text[64];
    if (id >= 0) {
      std::snprintf(text, sizeof text, "id %d  %.2f", id, d.score);
    } else {
      std::snprintf(text, sizeof text, "%.2f", d.score);
    }
    int baseline = 0;
    // Label takes a top-left corner, so the full text height is subtracted to rest the label on
    // the box's upper edge.
    const int text_h = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, font, 1, &baseline).height + baseline;
    Label(image, text, {d.x1, d.y1 - text_h}, colour, font, 1);

    if (i >= result.kpt.size()) continue;
    const std::vector<KptInf>& k = result.kpt[i];
    for (const auto& limb : kLimbs) {
      const size_t a = static_cast<size_t>(limb[0]);
      const size_t b = static_cast<size_t>(limb[1]);
      if (a < k.size() && b < k.size() && Visible(k[a]) && Visible(k[b])) {
        cv::line(image, ToPoint(k[a]), ToPoint(k[b]), colour, thick, cv::LINE_AA);
      }
    }
    for (const KptInf& p : k) {
      if (!Visible(p)) continue;
      // The white disc is one pixel larger than the coloured one drawn over it, which leaves a
      // rim.
      cv::circle(image, ToPoint(p), thick + 2, kWhite, cv::FILLED, cv::LINE_AA);
      cv::circle(image, ToPoint(p), thick + 1, colour, cv::FILLED, cv::LINE_AA);
    }
  }

  if (posture) {
    std::string text = std::string("posture: ") + vostrel::posture_name(result.posture_code);
    if (result.posture_code != 4) text += result.side_face ? "  face: side" : "  face: frontal";
    Label(image, text, {4, 4}, kBlack, font * 1.2, std::max(1, thick));
  }
}

}  // namespace vostrel_pose
