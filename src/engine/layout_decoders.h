// Recognition and decoding of each output layout, one source per layout;
// output_layout.cpp lists them and dispatches to them.
#ifndef VOSTREL_LAYOUT_DECODERS_H
#define VOSTREL_LAYOUT_DECODERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model_infer_engine.h"
#include "engine/output_layout.h"
#include "engine/yolo_pose_engine.h"

namespace yolo_pose_engine {

// Fills `layout` (kind, keypoints, suppression default) when the records fit.
using LayoutRecogniser = bool (*)(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs,
                                  OutputLayout& layout);

// Appends the candidates of one frame in score order and, for each one, the
// anchor or row it came from (the tie-break of overlap suppression).
using LayoutDecoder = bool (*)(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                               const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info,
                               float conf_thresh, std::vector<Detection>& detections, std::vector<uint32_t>& index_of);

// Anchors of strides 8, 16 and 32 over an input of w x h; 0 when a side is
// not a positive multiple of 32.
int64_t GridAnchorCount(int32_t input_w, int32_t input_h);

// The raw contract (yolo_pose_decode.cpp): Decode, with anchor indices.
bool DecodeRawOutputs(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                      const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                      std::vector<Detection>& detections, std::vector<uint32_t>& index_of);
// Decode's checks on the records alone, as if the frame's outputs had their
// declared shapes; `named` tells whether the roles came from the names.
bool CheckRawOutputShapes(const std::vector<ModelInferTensorInfo>& output_infos, int32_t input_w, int32_t input_h,
                          bool& named);

// Keypoints a decoded layout may have: a bound far above any body, face or
// hand keypoint set, which keeps a dense output of a mismatched input size
// from reading as thousands of keypoints in post-suppression rows.
constexpr int32_t kMaxDecodedKeypoints = 200;

// One dense output read as (channel, anchor).
struct DensePlacement {
  bool channels_first = true;  // (1, C, N) rather than (1, N, C)
  int32_t channels = 0;        // 5 + 3K
  int32_t anchors = 0;         // N
  int32_t keypoints = 0;       // K
};
// (1, 5 + 3K, N) or (1, N, 5 + 3K) with K in 1..kMaxDecodedKeypoints and
// N = `anchors`; the first when both read.
bool PlaceDense(const std::vector<int32_t>& shape, int64_t anchors, DensePlacement& placement);
bool RecogniseDense(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs,
                    OutputLayout& layout);
bool DecodeDense(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                 const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                 std::vector<Detection>& detections, std::vector<uint32_t>& index_of);

// (1, M, 6 + 3K) with 1 <= M <= kMaxSuppressedRows and K in
// 1..kMaxDecodedKeypoints.
bool PlaceSuppressed(const std::vector<int32_t>& shape, int32_t& rows, int32_t& keypoints);
bool RecogniseSuppressed(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs,
                         OutputLayout& layout);
bool DecodeSuppressed(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                      const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                      std::vector<Detection>& detections, std::vector<uint32_t>& index_of);

// Six outputs named as kHeadNames (heads_layout.h), each (1, C, H/4, W/4)
// for the H x W input, C = 1, 2, 2, K, 2K, 2K with K in
// 1..kMaxDecodedKeypoints.
bool RecogniseHeads(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs,
                    OutputLayout& layout);
bool DecodeHeads(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                 const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                 std::vector<Detection>& detections, std::vector<uint32_t>& index_of);
// The init line for six outputs that are not the heads layout: the first
// name or shape that does not fit.
std::string HeadsMismatch(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs);

}  // namespace yolo_pose_engine

#endif  // VOSTREL_LAYOUT_DECODERS_H
