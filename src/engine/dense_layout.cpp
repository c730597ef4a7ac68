// The dense decoded layout: one output of shape (1, 5 + 3K, N) or
// (1, N, 5 + 3K) over the N anchors of strides 8, 16 and 32, every anchor
// holding cx, cy, w, h, a confidence and K keypoints, all in input pixels.
// This is what a pose network's usual single-output export writes; it keeps
// every anchor, so overlapping candidates of one person are suppressed.
#include "engine/decode_common.h"
#include "engine/layout_decoders.h"

namespace yolo_pose_engine {
namespace {

bool DenseChannels(int32_t c) { return c >= 8 && c <= 5 + 3 * kMaxDecodedKeypoints && (c - 5) % 3 == 0; }

}  // namespace

bool PlaceDense(const std::vector<int32_t>& shape, int64_t anchors, DensePlacement& placement) {
  if (anchors <= 0 || shape.size() != 3 || shape[0] != 1) return false;
  if (DenseChannels(shape[1]) && shape[2] == anchors) {
    placement.channels_first = true;
    placement.channels = shape[1];
  } else if (shape[1] == anchors && DenseChannels(shape[2])) {
    placement.channels_first = false;
    placement.channels = shape[2];
  } else {
    return false;
  }
  placement.anchors = static_cast<int32_t>(anchors);
  placement.keypoints = (placement.channels - 5) / 3;
  return true;
}

bool RecogniseDense(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs,
                    OutputLayout& layout) {
  int32_t height = 0;
  int32_t width = 0;
  bool planar = false;
  if (outputs.size() != 1 || !InputSize(input, height, width, planar)) return false;
  DensePlacement placement;
  if (!PlaceDense(outputs[0].shape, GridAnchorCount(width, height), placement)) return false;
  layout.kind = OutputLayoutKind::kDense;
  layout.keypoints = placement.keypoints;
  layout.suppress = true;
  return true;
}

bool DecodeDense(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                 const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                 std::vector<Detection>& detections, std::vector<uint32_t>& index_of) {
  if (output_infos.size() != 1 || outputs.size() != 1 || output_infos[0].type != FLOAT32) return false;
  DensePlacement placement;
  if (!PlaceDense(output_infos[0].shape, GridAnchorCount(image_info.input_w, image_info.input_h), placement) ||
      placement.keypoints != layout.keypoints)
    return false;
  if (static_cast<uint64_t>(placement.channels) * static_cast<uint64_t>(placement.anchors) != outputs[0].size())
    return false;

  DecodedRows rows;
  rows.view.data = outputs[0].data();
  rows.view.channels = static_cast<size_t>(placement.channels);
  rows.view.anchors = static_cast<size_t>(placement.anchors);
  rows.view.channel_major = placement.channels_first;
  rows.form = DecodedRows::kCentreSize;
  rows.score_channel = 4;
  rows.keypoint_channel = 5;
  rows.keypoints = placement.keypoints;
  AppendDecodedRows(rows, image_info, conf_thresh, detections, index_of);
  return true;
}

}  // namespace yolo_pose_engine
