// A frame's planes as one drawing surface: every shape goes to each plane at
// the plane's scale and in the plane's colour values, so the drawing code
// says what it draws once, whatever the pixel format.
#ifndef VOSTREL_DRAW_CANVAS_H
#define VOSTREL_DRAW_CANVAS_H

#include <string>

#include <opencv2/core.hpp>

#include "common/frame_geometry.h"
#include "vostrel/draw.h"
#include "vostrel/frame.h"

namespace vostrel_draw {

class Canvas {
 public:
  // requires: `frame` accepted by frame_geometry::Resolve with `planes`.
  Canvas(const vostrel::FrameView& frame, const frame_geometry::Planes& planes);

  int width() const { return width_; }
  int height() const { return height_; }

  // Coordinates are pixels of the frame (the first plane).
  void Line(cv::Point a, cv::Point b, const vostrel::DrawColour& colour, int thickness);
  void Box(cv::Point a, cv::Point b, const vostrel::DrawColour& colour, int thickness);
  void Fill(const cv::Rect& rect, const vostrel::DrawColour& colour);
  void Dot(cv::Point centre, int radius, const vostrel::DrawColour& colour);
  // `origin`: the left end of the text's baseline.
  void Text(const std::string& text, cv::Point origin, double scale, int thickness,
            const vostrel::DrawColour& colour);

 private:
  struct Plane {
    cv::Mat mat;
    int shift = 0;  // 1 for the half-size chroma plane: coordinates in halves
    enum class Values { kBgr, kRgb, kBgra, kRgba, kLuma, kVideoLuma, kUv, kVu } values = Values::kBgr;
  };

  static cv::Scalar ValuesOf(const Plane& plane, const vostrel::DrawColour& c);

  int width_ = 0;
  int height_ = 0;
  Plane planes_[2];
  int count_ = 0;
};

}  // namespace vostrel_draw

#endif  // VOSTREL_DRAW_CANVAS_H
