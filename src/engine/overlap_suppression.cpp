// Greedy overlap suppression: every kept box against every later candidate
// not yet suppressed, one IoU at a time. Plain code on purpose: for the 300
// candidates a frame may hold it costs microseconds against a model run of
// milliseconds (docs/performance.md).
#include "engine/overlap_suppression.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace yolo_pose_engine {
namespace {

float Area(const ScoredBox& b) {
  const float w = b.x2 - b.x1;
  const float h = b.y2 - b.y1;
  return (w > 0.0f ? w : 0.0f) * (h > 0.0f ? h : 0.0f);
}

// The sides of the intersection of two boxes, negative when they miss.
void IntersectionSides(const ScoredBox& a, const ScoredBox& b, float& w, float& h) {
  const float left = b.x1 > a.x1 ? b.x1 : a.x1;
  const float top = b.y1 > a.y1 ? b.y1 : a.y1;
  const float right = b.x2 < a.x2 ? b.x2 : a.x2;
  const float bottom = b.y2 < a.y2 ? b.y2 : a.y2;
  w = right - left;
  h = bottom - top;
}

// The IoU from those sides and the two areas.
float IouOfSides(float w, float h, float area_a, float area_b) {
  w = w > 0.0f ? w : 0.0f;
  h = h > 0.0f ? h : 0.0f;
  const float inter = w * h;
  const float uni = area_a + area_b - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

// Descending score, NaN last, then ascending index.
float SortKey(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }

}  // namespace

float BoxIou(const ScoredBox& a, const ScoredBox& b) {
  float w = 0.0f;
  float h = 0.0f;
  IntersectionSides(a, b, w, h);
  return IouOfSides(w, h, Area(a), Area(b));
}

std::vector<size_t> SuppressOverlaps(const std::vector<ScoredBox>& boxes, float iou_threshold, size_t max_kept) {
  const size_t n = boxes.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&boxes](size_t a, size_t b) {
    const float ka = SortKey(boxes[a].score);
    const float kb = SortKey(boxes[b].score);
    return ka > kb || (ka == kb && boxes[a].index < boxes[b].index);
  });
  std::vector<ScoredBox> sorted(n);
  std::vector<float> area(n);
  for (size_t i = 0; i < n; ++i) {
    sorted[i] = boxes[order[i]];
    area[i] = Area(sorted[i]);
  }

  // Boxes that miss have an IoU of exactly 0, known without the division.
  const bool misses_suppressed = 0.0f > iou_threshold;
  std::vector<char> suppressed(n, 0);
  std::vector<size_t> kept;
  for (size_t i = 0; i < n && kept.size() < max_kept; ++i) {
    if (suppressed[i]) continue;
    kept.push_back(order[i]);
    for (size_t j = i + 1; j < n; ++j) {
      if (suppressed[j]) continue;
      float w = 0.0f;
      float h = 0.0f;
      IntersectionSides(sorted[i], sorted[j], w, h);
      const bool miss = !(w > 0.0f && h > 0.0f);
      suppressed[j] = miss ? misses_suppressed : IouOfSides(w, h, area[i], area[j]) > iou_threshold;
    }
  }
  return kept;
}

}  // namespace yolo_pose_engine
