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
namespace {

float Unit(float v) { return std::isnan(v) ? 0.0f : std::min(std::max(v, 0.0f), 1.0f); }

// Frame coordinate of an input-pixel coordinate; 0 when not finite.
float ToFrame(float v, float pad, float scale, int32_t size) {
  const float x = (v - pad) / scale;
  return std::isfinite(x) ? ClampToFrame(x, size) : 0.0f;
}

}  // namespace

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
    const float x1 = (left - pad_left) / scale;
    const float y1 = (top - pad_top) / scale;
    const float x2 = (right - pad_left) / scale;
    const float y2 = (bottom - pad_top) / scale;
    if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) continue;

    Detection det;
    det.x1 = ClampToFrame(x1, image_info.src_w);
    det.y1 = ClampToFrame(y1, image_info.src_h);
    det.x2 = ClampToFrame(x2, image_info.src_w);
    det.y2 = ClampToFrame(y2, image_info.src_h);
    det.score = Unit(values[rows.score_channel]);
    det.keypoints.resize(static_cast<size_t>(rows.keypoints));
    const float* keypoint = values + rows.keypoint_channel;
    for (KptInf& k : det.keypoints) {
      k.x = ToFrame(keypoint[0], pad_left, scale, image_info.src_w);
      k.y = ToFrame(keypoint[1], pad_top, scale, image_info.src_h);
      k.score = Unit(keypoint[2]);
      keypoint += 3;
    }
    detections.push_back(std::move(det));
    index_of.push_back(ranked[p].index);
  }
  if (log_sink::Enabled(vostrel::LogLevel::Info))
    log_sink::Info("pose decoded detections: " + std::to_string(detections.size()));
}

}  // namespace yolo_pose_engine
