#include "detector/frame_intake.h"

#include <limits>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "common/log_sink.h"

namespace {

using vostrel::PixelFormat;

// Bytes per pixel of the first plane; 0 for a value outside the enumeration.
int64_t PixelBytes(PixelFormat format) {
  switch (format) {
    case PixelFormat::GRAY:
    case PixelFormat::NV12:
    case PixelFormat::NV21: return 1;
    case PixelFormat::BGR:
    case PixelFormat::RGB: return 3;
    case PixelFormat::BGRA:
    case PixelFormat::RGBA: return 4;
  }
  return 0;
}

// OpenCV's conversion of a packed format other than BGR.
int ConversionToBgr(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA: return cv::COLOR_BGRA2BGR;
    case PixelFormat::RGB: return cv::COLOR_RGB2BGR;
    case PixelFormat::RGBA: return cv::COLOR_RGBA2BGR;
    default: return cv::COLOR_GRAY2BGR;
  }
}

// The stride actually meant (0: packed), or -1 when it cannot hold a row or
// when `rows` such rows would not fit in the address arithmetic.
int64_t ResolveStride(int64_t stride, int64_t row_bytes, int64_t rows) {
  const int64_t resolved = stride == 0 ? row_bytes : stride;
  if (resolved < row_bytes) return -1;
  if (resolved > std::numeric_limits<int64_t>::max() / rows) return -1;
  return resolved;
}

// -3 with the reason of a refused frame.
int Refuse(std::string& reason, std::string text) {
  reason = std::move(text);
  return -3;
}

// The same, with the reason as a line on standard error.
int RefuseAloud(std::string& reason, std::string text) {
  log_sink::Error(text);
  return Refuse(reason, std::move(text));
}

std::string SizeText(int64_t height, int64_t width) { return std::to_string(height) + " x " + std::to_string(width); }

// Too small for a row, or too large to address `rows` of them.
std::string StrideText(const char* which, int64_t stride, int64_t rows, int64_t row_bytes) {
  return std::string(which) + " " + std::to_string(stride) + " does not fit " + std::to_string(rows) +
         " rows of " + std::to_string(row_bytes) + " bytes";
}

// Checks shared by both intakes.
int CheckData(const uint8_t* data, int height, int width, std::string& reason) {
  if (data == nullptr) return Refuse(reason, "frame data is null");
  if (height < 1 || width < 1) return Refuse(reason, "frame size must be at least 1 x 1, got " + SizeText(height, width));
  return 0;
}

cv::Mat Wrap(const uint8_t* data, int rows, int cols, int type, int64_t stride) {
  return cv::Mat(rows, cols, type, const_cast<uint8_t*>(data), static_cast<size_t>(stride));
}

int TakeSemiPlanar(const vostrel::FrameView& frame, int64_t stride, cv::Mat& working, cv::Mat& image,
                   std::string& reason) {
  // 4:2:0 chroma covers pixel pairs in both directions.
  if (frame.height % 2 != 0 || frame.width % 2 != 0)
    return Refuse(reason, "NV12 and NV21 frames need an even size, got " + SizeText(frame.height, frame.width));
  const int64_t chroma_rows = frame.height / 2;
  const int64_t chroma_stride =
      ResolveStride(frame.chroma_stride == 0 ? stride : frame.chroma_stride, frame.width, chroma_rows);
  if (chroma_stride < 0)
    return Refuse(reason, StrideText("chroma stride", frame.chroma_stride, chroma_rows, frame.width));
  const uint8_t* chroma = frame.chroma ? frame.chroma : frame.data + frame.height * stride;
  const cv::Mat luma = Wrap(frame.data, frame.height, frame.width, CV_8UC1, stride);
  const cv::Mat pairs = Wrap(chroma, frame.height / 2, frame.width / 2, CV_8UC2, chroma_stride);
  cv::cvtColorTwoPlane(luma, pairs, working,
                       frame.format == PixelFormat::NV12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
  image = working;
  return 0;
}

}  // namespace

int TakePackedFrame(const uint8_t* data, int height, int width, int channels, cv::Mat& working, cv::Mat& image,
                    std::string& reason) {
  if (CheckData(data, height, width, reason) != 0) return -3;
  if (channels != 1 && channels != 3 && channels != 4) {
    // Only absurd counts have always printed their line.
    std::string text = "unsupported image channels: " + std::to_string(channels);
    return channels > 512 ? RefuseAloud(reason, std::move(text)) : Refuse(reason, std::move(text));
  }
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

int TakeFrame(const vostrel::FrameView& frame, cv::Mat& working, cv::Mat& image, std::string& reason) {
  if (CheckData(frame.data, frame.height, frame.width, reason) != 0) return -3;
  const int64_t pixel_bytes = PixelBytes(frame.format);
  if (pixel_bytes == 0)
    return RefuseAloud(reason, "unsupported pixel format: " + std::to_string(static_cast<int32_t>(frame.format)));
  const int64_t row_bytes = frame.width * pixel_bytes;
  const int64_t stride = ResolveStride(frame.stride, row_bytes, frame.height);
  if (stride < 0) return Refuse(reason, StrideText("stride", frame.stride, frame.height, row_bytes));
  if (frame.format == PixelFormat::NV12 || frame.format == PixelFormat::NV21)
    return TakeSemiPlanar(frame, stride, working, image, reason);

  const cv::Mat source = Wrap(frame.data, frame.height, frame.width, CV_8UC(static_cast<int>(pixel_bytes)), stride);
  if (frame.format == PixelFormat::BGR) {
    image = source;
    return 0;
  }
  cv::cvtColor(source, working, ConversionToBgr(frame.format));
  image = working;
  return 0;
}
