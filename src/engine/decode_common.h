// Pieces shared by the output decoders of every layout: the candidate cap,
// ranking, strided views of an output and the clamp into the frame.
#ifndef VOSTREL_DECODE_COMMON_H
#define VOSTREL_DECODE_COMMON_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/yolo_pose_engine.h"

namespace yolo_pose_engine {

// Candidates decoded per frame at most, before any suppression.
constexpr size_t kMaxCandidates = 300;

// One candidate's ranking key and its anchor (or row) index.
struct Ranked {
  float key;
  uint32_t index;
};

// Greatest key first; equal keys by lower index, so the order is total.
inline bool RankedBefore(const Ranked& a, const Ranked& b) {
  return a.key > b.key || (a.key == b.key && a.index < b.index);
}

// Sorts the best min(size, cap) entries of `ranked` to its front and returns
// that count. A full descending sort cut at `cap`, by selection: the order
// is total, so the first entries are the same. The rest is left unordered.
inline size_t RankTop(std::vector<Ranked>& ranked, size_t cap) {
  const size_t kept = std::min(ranked.size(), cap);
  if (kept < ranked.size()) std::nth_element(ranked.begin(), ranked.begin() + kept, ranked.end(), RankedBefore);
  std::sort(ranked.begin(), ranked.begin() + kept, RankedBefore);
  return kept;
}

// One output of shape (1, C, N) or (1, N, C) read as value (c, n) whatever
// the order in memory.
struct ChannelView {
  const float* data = nullptr;
  size_t channels = 0;
  size_t anchors = 0;
  bool channel_major = true;

  float at(size_t c, size_t n) const { return channel_major ? data[c * anchors + n] : data[n * channels + c]; }
};

// Upper bound (at most `size` - 1) first, then lower bound 0.
inline float ClampToFrame(float v, int32_t size) {
  const float hi = static_cast<float>(static_cast<int64_t>(size) - 1);
  return std::max(std::min(v, hi), 0.0f);
}

// A score or visibility limited to 0..1; NaN becomes 0.
inline float UnitScore(float v) { return std::isnan(v) ? 0.0f : std::min(std::max(v, 0.0f), 1.0f); }

// Frame coordinate of an input-pixel coordinate, clamped to the frame; 0
// when not finite.
inline float InputToFrame(float v, float pad, float scale, int32_t size) {
  const float x = (v - pad) / scale;
  return std::isfinite(x) ? ClampToFrame(x, size) : 0.0f;
}

// The box of `det` from its corners in input pixels, mapped back through the
// letterbox and clamped to the frame; false, with `det` untouched, when an
// edge is not finite.
inline bool SetFrameBox(float left, float top, float right, float bottom, const ImageInfo& image_info,
                        Detection& det) {
  const float pad_left = static_cast<float>(image_info.pad_left);
  const float pad_top = static_cast<float>(image_info.pad_top);
  const float x1 = (left - pad_left) / image_info.scale;
  const float y1 = (top - pad_top) / image_info.scale;
  const float x2 = (right - pad_left) / image_info.scale;
  const float y2 = (bottom - pad_top) / image_info.scale;
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) return false;
  det.x1 = ClampToFrame(x1, image_info.src_w);
  det.y1 = ClampToFrame(y1, image_info.src_h);
  det.x2 = ClampToFrame(x2, image_info.src_w);
  det.y2 = ClampToFrame(y2, image_info.src_h);
  return true;
}

// A layout whose outputs are already decoded in input pixels: one row of
// channels per candidate, the box either as centre and size or as corners,
// a confidence in 0..1, then K keypoints of (x, y, visibility).
struct DecodedRows {
  enum BoxForm { kCentreSize, kCorners };
  ChannelView view;  // channel c of candidate n
  BoxForm form = kCentreSize;
  size_t score_channel = 4;
  size_t keypoint_channel = 5;
  int32_t keypoints = 0;
};

// Ranks the candidates by confidence (NaN never passes), keeps the best
// kMaxCandidates, stops at the first below `conf_thresh` and appends each
// one mapped back through the letterbox: edges and keypoints clamped to the
// frame (a candidate with a non-finite edge is skipped, a non-finite
// keypoint coordinate becomes 0), confidence and visibilities clamped to
// 0..1. Appends each candidate's row to `index_of` and prints the count
// line.
void AppendDecodedRows(const DecodedRows& rows, const ImageInfo& image_info, float conf_thresh,
                       std::vector<Detection>& detections, std::vector<uint32_t>& index_of);

}  // namespace yolo_pose_engine

#endif  // VOSTREL_DECODE_COMMON_H
