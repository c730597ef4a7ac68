// Candidates of the layouts that the graph has already decoded into input
// pixels (dense and post-suppression): ranking, threshold and the mapping
// back through the letterbox.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/log_sink.h"
#include "engine/decode_common.h"

namespace yolo_pose_engine {

void AppendDecodedRows(const DecodedRows& rows, const ImageInfo& image_info, float conf_thresh,
                       std::vector<Detection>& detections, std::vector<uint32_t>& index_of) {
  const ChannelView& v = rows.view;
  std::vector<Ranked> ranked(v.anchors);
  for (size_t n = 0; n < v.anchors; ++n) {
    const float confidence = v.at(rows.score_channel, n);
    ranked[n] = {std::isnan(confidence) ? -std::numeric_limits<float>::infinity() : confidence,
                 static_cast<uint32_t>(n)};
  }
  const size_t kept = RankTop(ranked, kMaxCandidates);
  size_t passing = 0;
  // The threshold reads as in the raw contract: a confidence below it stops.
  while (passing < kept) {
    const float confidence = v.at(rows.score_channel, ranked[passing].index);
    if (std::isnan(confidence) || conf_thresh > confidence) break;
    ++passing;
  }

  // Gathered channel by channel, as the raw decoder does, so that the loads
  // of one channel run ahead of each other.
  const size_t width = v.channels;
  std::vector<float> gathered(passing * width);
  for (size_t c = 0; c < width; ++c)
    for (size_t p = 0; p < passing; ++p) gathered[p * width + c] = v.at(c, ranked[p].index);

  const float pad_left = static_cast<float>(image_info.pad_left);
  const float pad_top = static_cast<float>(image_info.pad_top);
  const float scale = image_info.scale;
  detections.reserve(detections.size() + passing);
  for (size_t p = 0; p < passing; ++p) {
    const float* values = gathered.data() + p * width;
    float left = values[0], top = values[1], right = values[2], bottom = values[3];
    if (rows.form == DecodedRows::kCentreSize) {
      left = values[0] - values[2] * 0.5f;
      right = values[0] + values[2] * 0.5f;
      top = values[1] - values[3] * 0.5f;
      bottom = values[1] + values[3] * 0.5f;
    }
    Detection det;
    if (!SetFrameBox(left, top, right, bottom, image_info, det)) continue;
    det.score = UnitScore(values[rows.score_channel]);
    det.keypoints.resize(static_cast<size_t>(rows.keypoints));
    const float* keypoint = values + rows.keypoint_channel;
    for (KptInf& k : det.keypoints) {
      k.x = InputToFrame(keypoint[0], pad_left, scale, image_info.src_w);
      k.y = InputToFrame(keypoint[1], pad_top, scale, image_info.src_h);
      k.score = UnitScore(keypoint[2]);
      keypoint += 3;
    }
    detections.push_back(std::move(det));
    index_of.push_back(ranked[p].index);
  }
  if (log_sink::Enabled(vostrel::LogLevel::Info))
    log_sink::Info("pose decoded detections: " + std::to_string(detections.size()));
}

}  // namespace yolo_pose_engine
