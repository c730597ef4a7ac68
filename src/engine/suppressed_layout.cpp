// The post-suppression layout: one output of shape (1, M, 6 + 3K), M at most
// 1000 rows of x1, y1, x2, y2, score, class, then K keypoints, in input
// pixels; what an export writes when suppression runs inside the graph.
// The class column is not read: every row is a person.
#include "engine/decode_common.h"
#include "engine/layout_decoders.h"

namespace yolo_pose_engine {

bool PlaceSuppressed(const std::vector<int32_t>& shape, int32_t& rows, int32_t& keypoints) {
  if (shape.size() != 3 || shape[0] != 1) return false;
  if (shape[1] < 1 || shape[1] > kMaxSuppressedRows) return false;
  if (shape[2] < 9 || shape[2] > 6 + 3 * kMaxDecodedKeypoints || (shape[2] - 6) % 3 != 0) return false;
  rows = shape[1];
  keypoints = (shape[2] - 6) / 3;
  return true;
}

bool RecogniseSuppressed(const ModelInferTensorInfo&, const std::vector<ModelInferTensorInfo>& outputs,
                         OutputLayout& layout) {
  int32_t rows = 0;
  int32_t keypoints = 0;
  if (outputs.size() != 1 || !PlaceSuppressed(outputs[0].shape, rows, keypoints)) return false;
  layout.kind = OutputLayoutKind::kSuppressed;
  layout.keypoints = keypoints;
  layout.suppress = false;
  return true;
}

bool DecodeSuppressed(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                      const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                      std::vector<Detection>& detections, std::vector<uint32_t>& index_of) {
  if (output_infos.size() != 1 || outputs.size() != 1 || output_infos[0].type != FLOAT32) return false;
  int32_t row_count = 0;
  int32_t keypoints = 0;
  if (!PlaceSuppressed(output_infos[0].shape, row_count, keypoints) || keypoints != layout.keypoints) return false;
  const size_t channels = static_cast<size_t>(output_infos[0].shape[2]);
  if (static_cast<uint64_t>(row_count) * channels != outputs[0].size()) return false;

  DecodedRows rows;
  rows.view.data = outputs[0].data();
  rows.view.channels = channels;
  rows.view.anchors = static_cast<size_t>(row_count);
  rows.view.channel_major = false;
  rows.form = DecodedRows::kCorners;
  rows.score_channel = 4;
  rows.keypoint_channel = 6;
  rows.keypoints = keypoints;
  AppendDecodedRows(rows, image_info, conf_thresh, detections, index_of);
  return true;
}

}  // namespace yolo_pose_engine
