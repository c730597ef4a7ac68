// Letterboxing of a BGR frame into the pose model's input tensor.
//
// The bytes written equal those of the plain sequence resize -> copyMakeBorder
// (114) -> cvtColor(BGR2RGB) -> split / convertTo(1/255), but the padded
// image is never built: the scaled frame goes straight into the tensor and
// only the border is filled with 114.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "common/log_sink.h"
#include "engine/output_dequant.h"
#include "engine/yolo_pose_engine.h"

namespace yolo_pose_engine {
namespace {

constexpr uint8_t kBorder = 114;

struct Letterbox {
  float scale = 1.0f;
  int new_w = 0;
  int new_h = 0;
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// Scale, scaled size and padding, all in single precision with halves
// rounded away from zero. False when the scaled size is 0 (nothing to
// resize) or the padding does not add up to the input size.
bool ComputeLetterbox(int src_w, int src_h, int input_w, int input_h, Letterbox& box) {
  box.scale = std::min(static_cast<float>(input_h) / static_cast<float>(src_h),
                       static_cast<float>(input_w) / static_cast<float>(src_w));
  const float new_w = std::round(static_cast<float>(src_w) * box.scale);
  const float new_h = std::round(static_cast<float>(src_h) * box.scale);
  if (!(new_w >= 1.0f) || !(new_h >= 1.0f)) return false;
  if (static_cast<double>(new_w) > input_w || static_cast<double>(new_h) > input_h) return false;
  box.new_w = static_cast<int>(new_w);
  box.new_h = static_cast<int>(new_h);
  const float dw = static_cast<float>(input_w - box.new_w);
  const float dh = static_cast<float>(input_h - box.new_h);
  box.left = static_cast<int>(std::round(dw * 0.5f - 0.1f));
  box.right = static_cast<int>(std::round(dw * 0.5f + 0.1f));
  box.top = static_cast<int>(std::round(dh * 0.5f - 0.1f));
  box.bottom = static_cast<int>(std::round(dh * 0.5f + 0.1f));
  return static_cast<int64_t>(box.new_w) + box.left + box.right == input_w &&
         static_cast<int64_t>(box.new_h) + box.top + box.bottom == input_h;
}

// Fills the border of one plane, input_w pixels wide, of `pixel` bytes per pixel.
void FillBorder(uint8_t* plane, int input_w, const Letterbox& box, size_t pixel) {
  const size_t row = static_cast<size_t>(input_w) * pixel;
  std::memset(plane, kBorder, static_cast<size_t>(box.top) * row);
  std::memset(plane + static_cast<size_t>(box.top + box.new_h) * row, kBorder, static_cast<size_t>(box.bottom) * row);
  for (int y = box.top; y < box.top + box.new_h; ++y) {
    uint8_t* line = plane + static_cast<size_t>(y) * row;
    std::memset(line, kBorder, static_cast<size_t>(box.left) * pixel);
    std::memset(line + static_cast<size_t>(box.left + box.new_w) * pixel, kBorder, static_cast<size_t>(box.right) * pixel);
  }
}

// R, G, B planes of input_h x input_w bytes each.
void WritePlanar(const cv::Mat& scaled, int input_w, int input_h, const Letterbox& box, uint8_t* out) {
  const size_t plane = static_cast<size_t>(input_w) * static_cast<size_t>(input_h);
  const size_t origin = static_cast<size_t>(box.top) * static_cast<size_t>(input_w) + static_cast<size_t>(box.left);
  const size_t step = static_cast<size_t>(input_w);
  for (int c = 0; c < 3; ++c) FillBorder(out + c * plane, input_w, box, 1);
  // split() keeps matching headers, so each channel lands in its plane; the
  // blue channel goes last, which is the BGR -> RGB swap.
  std::vector<cv::Mat> planes = {cv::Mat(box.new_h, box.new_w, CV_8UC1, out + 2 * plane + origin, step),
                                 cv::Mat(box.new_h, box.new_w, CV_8UC1, out + plane + origin, step),
                                 cv::Mat(box.new_h, box.new_w, CV_8UC1, out + origin, step)};
  cv::split(scaled, planes);
}

// R, G, B bytes of every pixel, rows in order.
void WriteInterleaved(const cv::Mat& scaled, int input_w, int input_h, const Letterbox& box, uint8_t* out) {
  FillBorder(out, input_w, box, 3);
  cv::Mat canvas(input_h, input_w, CV_8UC3, out);
  cv::Mat inner = canvas(cv::Rect(box.left, box.top, box.new_w, box.new_h));
  cv::cvtColor(scaled, inner, cv::COLOR_BGR2RGB);
}

// The input's height, width and channel order, when its shape is one the
// letterbox writes and its element count fits the tensor's int32.
bool InputGeometry(const ModelInferTensorInfo& input_info, int32_t& input_h, int32_t& input_w, bool& planar) {
  if (!InputSize(input_info, input_h, input_w, planar)) return false;
  return static_cast<uint64_t>(input_h) * static_cast<uint64_t>(input_w) * 3 <= kMaxTensorElements;
}

}  // namespace

bool CanLetterbox(int height, int width, const ModelInferTensorInfo& input_info) {
  if (height < 1 || width < 1) return false;
  bool planar = false;
  int32_t input_h = 0;
  int32_t input_w = 0;
  Letterbox box;
  return InputGeometry(input_info, input_h, input_w, planar) &&
         ComputeLetterbox(width, height, input_w, input_h, box);
}

bool Preprocess(const cv::Mat& image, const ModelInferTensorInfo& input_info, std::vector<float>& float_input,
                std::vector<uint8_t>& byte_input, ImageInfo& image_info, PreprocessScratch& scratch) {
  if (image.data == nullptr || image.total() == 0) return false;
  // Only a 2-D BGR byte image can be letterboxed; anything else would make
  // the image library throw.
  if (image.dims != 2 || image.type() != CV_8UC3) return false;

  bool planar = false;
  int32_t input_h = 0;
  int32_t input_w = 0;
  if (!InputGeometry(input_info, input_h, input_w, planar)) return false;

  if (input_info.type != FLOAT32 && input_info.type != UINT8) {
    std::ostringstream line = log_sink::FormattedLike(std::cerr);
    line << "unsupported caller-facing engine input type=" << static_cast<int32_t>(input_info.type);
    log_sink::Error(line.str());
    return false;
  }

  Letterbox box;
  if (!ComputeLetterbox(image.cols, image.rows, input_w, input_h, box)) return false;

  cv::Mat scaled = image;
  if (box.new_w != image.cols || box.new_h != image.rows) {
    cv::resize(image, scratch.scaled, cv::Size(box.new_w, box.new_h), 0.0, 0.0, cv::INTER_LINEAR);
    scaled = scratch.scaled;
  }

  const size_t count = static_cast<size_t>(input_h) * static_cast<size_t>(input_w) * 3;
  if (input_info.type == UINT8) {
    byte_input.resize(count);
    if (planar) {
      WritePlanar(scaled, input_w, input_h, box, byte_input.data());
    } else {
      WriteInterleaved(scaled, input_w, input_h, box, byte_input.data());
    }
  } else {
    // The byte tensor first, then one vectorised conversion of all of it.
    scratch.bytes.resize(count);
    if (planar) {
      WritePlanar(scaled, input_w, input_h, box, scratch.bytes.data());
    } else {
      WriteInterleaved(scaled, input_w, input_h, box, scratch.bytes.data());
    }
    float_input.resize(count);
    // Element-wise the same conversion as on the three-channel image.
    const cv::Mat source(1, static_cast<int>(count), CV_8UC1, scratch.bytes.data());
    cv::Mat target(1, static_cast<int>(count), CV_32FC1, float_input.data());
    source.convertTo(target, CV_32F, 1.0 / 255.0, 0.0);
  }

  image_info.scale = box.scale;
  image_info.pad_left = box.left;
  image_info.pad_top = box.top;
  image_info.input_w = input_w;
  image_info.input_h = input_h;
  image_info.src_w = image.cols;
  image_info.src_h = image.rows;
  return true;
}

}  // namespace yolo_pose_engine
