#include "draw/canvas.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace vostrel_draw {

namespace {

cv::Mat Wrap(const uint8_t* data, int rows, int cols, int type, int64_t stride) {
  // The host hands its frame over for writing; the view's const is the one
  // inference reads through.
  return cv::Mat(rows, cols, type, const_cast<uint8_t*>(data), static_cast<size_t>(stride));
}

uint8_t Saturate(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// A width of w pixels on the first plane is w / 2 on the chroma plane, at
// least one.
int Scaled(int thickness, int shift) { return std::max(1, (thickness + shift) >> shift); }

}  // namespace

Canvas::Canvas(const vostrel::FrameView& frame, const frame_geometry::Planes& planes)
    : width_(frame.width), height_(frame.height) {
  using vostrel::PixelFormat;
  Plane& first = planes_[count_++];
  first.mat = Wrap(frame.data, frame.height, frame.width, CV_8UC(static_cast<int>(planes.pixel_bytes)), planes.stride);
  switch (frame.format) {
    case PixelFormat::BGR: first.values = Plane::Values::kBgr; break;
    case PixelFormat::RGB: first.values = Plane::Values::kRgb; break;
    case PixelFormat::BGRA: first.values = Plane::Values::kBgra; break;
    case PixelFormat::RGBA: first.values = Plane::Values::kRgba; break;
    case PixelFormat::GRAY: first.values = Plane::Values::kLuma; break;
    case PixelFormat::NV12:
    case PixelFormat::NV21: first.values = Plane::Values::kVideoLuma; break;
  }
  if (planes.semi_planar) {
    Plane& chroma = planes_[count_++];
    chroma.mat = Wrap(planes.chroma, frame.height / 2, frame.width / 2, CV_8UC2, planes.chroma_stride);
    chroma.shift = 1;
    chroma.values = frame.format == PixelFormat::NV12 ? Plane::Values::kUv : Plane::Values::kVu;
  }
}

cv::Scalar Canvas::ValuesOf(const Plane& plane, const vostrel::DrawColour& c) {
  const double r = c.r, g = c.g, b = c.b;
  // BT.601 limited range, the inverse of OpenCV's YUV -> BGR for NV12.
  const double u = 128.0 - 0.148 * r - 0.291 * g + 0.439 * b;
  const double v = 128.0 + 0.439 * r - 0.368 * g - 0.071 * b;
  switch (plane.values) {
    case Plane::Values::kBgr: return {b, g, r};
    case Plane::Values::kRgb: return {r, g, b};
    case Plane::Values::kBgra: return {b, g, r, 255};
    case Plane::Values::kRgba: return {r, g, b, 255};
    case Plane::Values::kLuma: return {static_cast<double>(Saturate(0.299 * r + 0.587 * g + 0.114 * b))};
    case Plane::Values::kVideoLuma:
      return {static_cast<double>(Saturate(16.0 + 0.257 * r + 0.504 * g + 0.098 * b))};
    case Plane::Values::kUv: return {static_cast<double>(Saturate(u)), static_cast<double>(Saturate(v))};
    case Plane::Values::kVu: return {static_cast<double>(Saturate(v)), static_cast<double>(Saturate(u))};
  }
  return {};
}

void Canvas::Line(cv::Point a, cv::Point b, const vostrel::DrawColour& colour, int thickness) {
  for (int i = 0; i < count_; ++i) {
    const Plane& p = planes_[i];
    cv::line(p.mat, a, b, ValuesOf(p, colour), Scaled(thickness, p.shift), cv::LINE_AA, p.shift);
  }
}

void Canvas::Box(cv::Point a, cv::Point b, const vostrel::DrawColour& colour, int thickness) {
  for (int i = 0; i < count_; ++i) {
    const Plane& p = planes_[i];
    cv::rectangle(p.mat, a, b, ValuesOf(p, colour), Scaled(thickness, p.shift), cv::LINE_AA, p.shift);
  }
}

void Canvas::Fill(const cv::Rect& rect, const vostrel::DrawColour& colour) {
  for (int i = 0; i < count_; ++i) {
    const Plane& p = planes_[i];
    // Whole pixels of the plane: the chroma pixels that the rectangle's
    // luma pixels use.
    const cv::Rect on_plane(rect.x >> p.shift, rect.y >> p.shift,
                            ((rect.x + rect.width + (1 << p.shift) - 1) >> p.shift) - (rect.x >> p.shift),
                            ((rect.y + rect.height + (1 << p.shift) - 1) >> p.shift) - (rect.y >> p.shift));
    const cv::Rect inside = on_plane & cv::Rect(0, 0, p.mat.cols, p.mat.rows);
    if (!inside.empty()) p.mat(inside).setTo(ValuesOf(p, colour));
  }
}

void Canvas::Dot(cv::Point centre, int radius, const vostrel::DrawColour& colour) {
  for (int i = 0; i < count_; ++i) {
    const Plane& p = planes_[i];
    // With a shift, the radius is in halves too.
    cv::circle(p.mat, centre, radius, ValuesOf(p, colour), cv::FILLED, cv::LINE_AA, p.shift);
  }
}

void Canvas::Text(const std::string& text, cv::Point origin, double scale, int thickness,
                  const vostrel::DrawColour& colour) {
  for (int i = 0; i < count_; ++i) {
    const Plane& p = planes_[i];
    // The font has no sub-pixel positions: the chroma plane gets the text
    // at half the size, which covers the same pixels within one.
    const double s = p.shift ? scale / 2.0 : scale;
    cv::putText(p.mat, text, {origin.x >> p.shift, origin.y >> p.shift}, cv::FONT_HERSHEY_SIMPLEX, s, ValuesOf(p, colour),
                Scaled(thickness, p.shift), cv::LINE_AA);
  }
}

}  // namespace vostrel_draw
