// The pose model engine: frame -> input tensor -> runtime -> decoded people.
#ifndef VOSTREL_YOLO_POSE_ENGINE_H
#define VOSTREL_YOLO_POSE_ENGINE_H

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/model_infer_engine.h"
#include "engine/output_layout.h"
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
  std::vector<KptInf> keypoints;  // K (17 in the raw contract), model order
};

constexpr int kStrides[3] = {8, 16, 32};
// Built-in dequantisation parameters per output position, used when a record
// carries no quantisation parameters of its own.
constexpr float K_OUT_SCALE[3] = {0.09001297f, 0.26618487f, 0.10434836f};
constexpr float K_OUT_ZP[3] = {-120.0f, 121.0f, 28.0f};

// Intermediate images of Preprocess: the scaled frame and the byte tensor
// behind a float input. Kept by a caller that runs frame after frame so that
// they are not allocated per frame; nothing in them is read before it is
// rewritten.
struct PreprocessScratch {
  cv::Mat scaled;
  std::vector<uint8_t> bytes;
};

// Letterboxes a BGR frame into the input tensor's layout and type.
// requires: `input_info` is the model input's record (shape, layout, type).
// ensures: on true, the buffer of the input type (UINT8 bytes, or FLOAT32
//   values 0..1) holds exactly 3 x input_h x input_w R, G, B elements with a
//   border of 114, the other buffer is untouched, and `image_info` is filled.
//   On false `image_info` and both buffers are untouched: an empty or
//   non-BGR-byte frame, a shape that is not (1, 3, H, W) / (1, H, W, 3) by
//   `layout`, a size beyond an int32 element count, a frame whose scaled
//   side rounds to 0, or an input type other than FLOAT32 / UINT8 (the only
//   case with a message on standard error).
bool Preprocess(const cv::Mat& image, const ModelInferTensorInfo& input_info, std::vector<float>& float_input,
                std::vector<uint8_t>& byte_input, ImageInfo& image_info, PreprocessScratch& scratch);

// Whether Preprocess could letterbox a frame of `height` x `width` pixels
// into the input `input_info` describes, judged on the sizes alone: false
// for each refusal of Preprocess that does not depend on the pixels (none of
// which prints), so a caller can skip converting a frame that is refused.
bool CanLetterbox(int height, int width, const ModelInferTensorInfo& input_info);

// Decodes dequantised outputs into detections appended to `detections`.
// requires: three records, each with its float buffer; roles by the names
//   box_raw / cls_raw / kpt_raw, else positions 0, 1, 2 with a warning.
// ensures: on true, at most 300 detections in descending raw class order
//   (equal values: lower anchor index first), cut where the score falls
//   below `conf_thresh`; a NaN class value ranks and scores as 80, a
//   candidate with a non-finite box edge is skipped, a non-finite keypoint
//   coordinate becomes 0, so every value appended is finite and inside the
//   frame. Prints the raw-ranges line (NaN ignored, in std::cout's current
//   float notation) and the count line. False, with nothing appended, for
//   outputs that do not fit the anchor grid of `image_info`.
bool Decode(const std::vector<ModelInferTensorInfo>& output_infos, const std::vector<std::vector<float>>& outputs,
            const ImageInfo& image_info, float conf_thresh, std::vector<Detection>& detections);

// Storage for the tensors of one Run call. A caller that runs frame after
// frame can pass the same one each time so the megabytes of input and output
// tensors are not allocated, faulted in and returned to the system per frame;
// it carries no results from one call to the next (every buffer is rewritten,
// raw output buffers are zeroed before the runtime fills them).
struct RunBuffers {
  std::vector<float> float_input;
  std::vector<uint8_t> byte_input;
  PreprocessScratch scratch;
  std::vector<std::vector<uint8_t>> raw;
  std::vector<std::vector<float>> values;
};

// One frame through preprocessing, the runtime, dequantisation and the
// decoder of the output layout chosen at init (ChooseOutputLayout; the
// default OutputLayout is the raw contract and its Decode), with suppression
// when the layout asks for it. Integer outputs without quantisation
// parameters take the built-in constants only in the raw contract.
// requires: `output_infos` in the runtime's output order; `engine` not in use
//   by another call.
// ensures: true when the model ran and its outputs were decoded (detections
//   appended as by the decoder); false with `detections` untouched, and one
//   line on standard error for an unusable input size or output record or a
//   runtime status (refusals of Preprocess and the decoders print what those
//   print). The caller's records are never changed.
bool Run(ModelInferEngine& engine, const ModelInferTensorInfo& input_info,
         const std::vector<ModelInferTensorInfo>& output_infos, const OutputLayout& layout, const cv::Mat& image,
         float conf_thresh, std::vector<Detection>& detections, RunBuffers& buffers);

}  // namespace yolo_pose_engine

#endif  // VOSTREL_YOLO_POSE_ENGINE_H
