// Placeholder until the engine lands; every call fails.
#include "engine/yolo_pose_engine.h"

namespace yolo_pose_engine {
bool Preprocess(const cv::Mat&, const ModelInferTensorInfo&, std::vector<float>&, std::vector<uint8_t>&, ImageInfo&) {
  return false;
}
bool Decode(const std::vector<ModelInferTensorInfo>&, const std::vector<std::vector<float>>&, const ImageInfo&, float,
            std::vector<Detection>&) {
  return false;
}
bool Run(ModelInferEngine&, const ModelInferTensorInfo&, const std::vector<ModelInferTensorInfo>&, const cv::Mat&,
         float, std::vector<Detection>&) {
  return false;
}
}  // namespace yolo_pose_engine
