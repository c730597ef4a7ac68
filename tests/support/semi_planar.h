// NV12 and NV21 test frames made from BGR pictures with OpenCV.
#ifndef VOSTREL_TESTS_SUPPORT_SEMI_PLANAR_H
#define VOSTREL_TESTS_SUPPORT_SEMI_PLANAR_H

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

// NV12 (or NV21) of a BGR picture of even size: OpenCV's I420 planes, chroma
// interleaved. One buffer, luma rows then chroma rows, both `width` bytes.
inline std::vector<uint8_t> SemiPlanar(const cv::Mat& bgr, bool nv21 = false) {
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  const size_t luma = static_cast<size_t>(bgr.rows) * static_cast<size_t>(bgr.cols);
  const size_t quarter = luma / 4;
  std::vector<uint8_t> out(i420.data, i420.data + luma);
  const uint8_t* u = i420.data + luma;
  const uint8_t* v = u + quarter;
  for (size_t i = 0; i < quarter; ++i) {
    out.push_back(nv21 ? v[i] : u[i]);
    out.push_back(nv21 ? u[i] : v[i]);
  }
  return out;
}

#endif  // VOSTREL_TESTS_SUPPORT_SEMI_PLANAR_H
