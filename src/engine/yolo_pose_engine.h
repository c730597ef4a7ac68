// The pose model engine: frame -> input tensor -> runtime -> decoded people.
#ifndef VOSTREL_YOLO_POSE_ENGINE_H
#define VOSTREL_YOLO_POSE_ENGINE_H

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/model_infer_engine.h"
#include "vostrel/vostrel.h"

namespace yolo_pose_engine {

// Letterbox geometry: network pixels = frame pixels * scale + padding.
struct ImageInfo {
  float scale = 1.0f;
  int32_t pad_left = 0;
  int32_t pad_top = 0;
  int32_t input_w = 0;
  int32_t input_h = 0;
  int32_t src_w = 0;
  int32_t src_h = 0;
};

// One decoded person in frame pixels (edges and keypoints clamped to the frame).
struct Detection {
  float x1 = 0.0f;
  float y1 = 0.0f;
  float x2 = 0.0f;
  float y2 = 0.0f;
  float score = 0.0f;
  std::vector<KptInf> keypoints;  // 17, model order
};

constexpr int kStrides[3] = {8, 16, 32};
// Built-in dequantisation parameters per output position, used when a record
// carries no quantisation parameters of its own.
constexpr float K_OUT_SCALE[3] = {0.09001297f, 0.26618487f, 0.10434836f};
constexpr float K_OUT_ZP[3] = {-120.0f, 121.0f, 28.0f};

// Letterboxes a BGR frame into the input tensor's layout and type. Fills the
// buffer that matches the input type (float 0..1 or bytes) and `image_info`;
// false, with `image_info` untouched, when the frame or the input is unusable.
bool Preprocess(const cv::Mat& image, const ModelInferTensorInfo& input_info, std::vector<float>& float_input,
                std::vector<uint8_t>& byte_input, ImageInfo& image_info);

// Decodes dequantised outputs (records of type FLOAT32 with matching float
// buffers) into detections appended to `detections`, ranked by class score.
bool Decode(const std::vector<ModelInferTensorInfo>& output_infos, const std::vector<std::vector<float>>& outputs,
            const ImageInfo& image_info, float conf_thresh, std::vector<Detection>& detections);

// One frame through preprocessing, the runtime, dequantisation and decoding.
bool Run(ModelInferEngine& engine, const ModelInferTensorInfo& input_info,
         const std::vector<ModelInferTensorInfo>& output_infos, const cv::Mat& image, float conf_thresh,
         std::vector<Detection>& detections);

}  // namespace yolo_pose_engine

#endif  // VOSTREL_YOLO_POSE_ENGINE_H
