// Pieces shared by the output decoders of every layout: the candidate cap,
// ranking, strided views of an output and the clamp into the frame.
#ifndef VOSTREL_DECODE_COMMON_H
#define VOSTREL_DECODE_COMMON_H

#include <algorithm>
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
