/*
 * Produces a BGR cv::Mat from either a packed buffer or a described frame. Both paths validate the
 * layout, ask the gate and only then wrap the host's memory without copying it. BGR input leaves
 * as that wrapper, while other input is converted into working, whose pixels image then shares.
 * Reusing working for a later frame can therefore overwrite an earlier image.
 */
#include "detector/frame_intake.h"

#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "common/frame_geometry.h"
#include "common/log_sink.h"

namespace {

using vostrel::PixelFormat;

// OpenCV's conversion of a packed format other than BGR.
int ConversionToBgr(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA: return cv::COLOR_BGRA2BGR;
    case PixelFormat::RGB: return cv::COLOR_RGB2BGR;
    case PixelFormat::RGBA: return cv::COLOR_RGBA2BGR;
    // Only GRAY gets here: TakeFrame returns BGR and the semi-planar formats earlier, and Resolve
    // refuses unknown values.
    default: return cv::COLOR_GRAY2BGR;
  }
}

// -3 with the reason of a refused frame.
int Refuse(std::string& reason, std::string text) {
  reason = std::move(text);
  return -3;
}

// The same, with the reason as a line on standard error.
int RefuseAloud(std::string& reason, std::string text) {
  // Logged before the move below, which may leave text empty.
  log_sink::Error(text);
  return Refuse(reason, std::move(text));
}

cv::Mat Wrap(const uint8_t* data, int rows, int cols, int type, int64_t stride) {
  // cv::Mat takes only a non-const pointer. The conversions here just read through it, but a BGR
  // image hands this wrapper to the caller, where a write would change the host's frame.
  return cv::Mat(rows, cols, type, const_cast<uint8_t*>(data), static_cast<size_t>(stride));
}

int TakeSemiPlanar(const vostrel::FrameView& frame, const frame_geometry::Planes& planes, cv::Mat& working,
                   cv::Mat& image) {
  const cv::Mat luma = Wrap(frame.data, frame.height, frame.width, CV_8UC1, planes.stride);
  // Each element is one two-byte chroma pair, so a 1280 x 720 frame has 360 rows of 640 elements.
  const cv::Mat pairs = Wrap(planes.chroma, frame.height / 2, frame.width / 2, CV_8UC2, planes.chroma_stride);
  cv::cvtColorTwoPlane(luma, pairs, working,
                       frame.format == PixelFormat::NV12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
  image = working;
  return 0;
}

}  // namespace

int TakePackedFrame(const uint8_t* data, int height, int width, int channels, const FrameGate& gate,
                    cv::Mat& working, cv::Mat& image, std::string& reason) {
  if (frame_geometry::CheckData(data, height, width, reason) != frame_geometry::Check::kOk) return -3;
  if (channels != 1 && channels != 3 && channels != 4) {
    // Only absurd counts have always printed their line.
    std::string text = "unsupported image channels: " + std::to_string(channels);
    return channels > 512 ? RefuseAloud(reason, std::move(text)) : Refuse(reason, std::move(text));
  }
  if (const int code = gate(height, width)) return code;
  // Widened before multiplying, as a large width times 4 could overflow int.
  const int64_t row_bytes = static_cast<int64_t>(width) * channels;
  const cv::Mat frame = Wrap(data, height, width, CV_8UC(channels), row_bytes);
  if (channels == 3) {
    image = frame;
  } else {
    cv::cvtColor(frame, working, channels == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
    image = working;
  }
  return 0;
}

int TakeFrame(const vostrel::FrameView& frame, const FrameGate& gate, cv::Mat& working, cv::Mat& image,
              std::string& reason) {
  frame_geometry::Planes planes;
  switch (frame_geometry::Resolve(frame, planes, reason)) {
    case frame_geometry::Check::kOk: break;
    // RefuseAloud takes its text by value, so passing reason twice moves a copy back into it.
    case frame_geometry::Check::kBadFormat: return RefuseAloud(reason, reason);
    case frame_geometry::Check::kBadFrame: return -3;
  }
  if (const int code = gate(frame.height, frame.width)) return code;
  // Must come before the packed wrap: pixel_bytes is 1 for these formats, so their luma would
  // otherwise be converted as a grey image.
  if (planes.semi_planar) return TakeSemiPlanar(frame, planes, working, image);

  const cv::Mat source =
      Wrap(frame.data, frame.height, frame.width, CV_8UC(static_cast<int>(planes.pixel_bytes)), planes.stride);
  if (frame.format == PixelFormat::BGR) {
    image = source;
    return 0;
  }
  cv::cvtColor(source, working, ConversionToBgr(frame.format));
  image = working;
  return 0;
}
