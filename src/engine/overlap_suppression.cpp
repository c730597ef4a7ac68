// Greedy overlap suppression, four candidates at a time.
//
// Every kept box is compared with all later candidates in blocks of four,
// suppressed or not; the lanes use the scalar formula of BoxIou, so the
// result is the plain greedy one. A block where no box meets the kept one
// has an IoU of 0 in every lane and is passed over before the division.
#include "engine/overlap_suppression.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace yolo_pose_engine {
namespace {

typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// The one IoU formula, for a float or four of them (GCC and Clang apply
// comparisons and ?: lane by lane on vectors), in two steps: the sides of
// the intersection, then the quotient.
template <typename T>
void IntersectionSides(T ax1, T ay1, T ax2, T ay2, T bx1, T by1, T bx2, T by2, T& w, T& h) {
  const T left = bx1 > ax1 ? bx1 : ax1;
  const T top = by1 > ay1 ? by1 : ay1;
  const T right = bx2 < ax2 ? bx2 : ax2;
  const T bottom = by2 < ay2 ? by2 : ay2;
  w = right - left;
  h = bottom - top;
}

template <typename T>
T IouOfSides(T w, T h, T area_a, T area_b, T zero) {
  w = w > zero ? w : zero;
  h = h > zero ? h : zero;
  const T inter = w * h;
  const T uni = area_a + area_b - inter;
  return uni > zero ? inter / uni : zero;
}

float Area(const ScoredBox& b) {
  const float w = b.x2 - b.x1;
  const float h = b.y2 - b.y1;
  return (w > 0.0f ? w : 0.0f) * (h > 0.0f ? h : 0.0f);
}

// Descending score, NaN last, then ascending index.
float SortKey(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }

bool Any(Int4 lanes) {
  uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

Float4 Load(const std::vector<float>& v, size_t i) {
  Float4 x;
  std::memcpy(&x, v.data() + i, sizeof x);
  return x;
}

}  // namespace

float BoxIou(const ScoredBox& a, const ScoredBox& b) {
  float w = 0.0f;
  float h = 0.0f;
  IntersectionSides(a.x1, a.y1, a.x2, a.y2, b.x1, b.y1, b.x2, b.y2, w, h);
  return IouOfSides(w, h, Area(a), Area(b), 0.0f);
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

  // Sorted columns, padded to whole blocks with empty boxes (IoU 0).
  const size_t padded = (n + 3) / 4 * 4;
  std::vector<float> x1(padded, 0.0f), y1(padded, 0.0f), x2(padded, 0.0f), y2(padded, 0.0f), area(padded, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const ScoredBox& b = boxes[order[i]];
    x1[i] = b.x1;
    y1[i] = b.y1;
    x2[i] = b.x2;
    y2[i] = b.y2;
    area[i] = Area(b);
  }
  std::vector<int32_t> suppressed(padded, 0);

  std::vector<size_t> kept;
  const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const Float4 threshold = zero + iou_threshold;
  // An IoU of 0 suppresses nothing unless the threshold is below 0.
  const bool skip_disjoint = iou_threshold >= 0.0f;
  for (size_t i = 0; i < n && kept.size() < max_kept; ++i) {
    if (suppressed[i]) continue;
    kept.push_back(order[i]);
    const Float4 ax1 = zero + x1[i], ay1 = zero + y1[i], ax2 = zero + x2[i], ay2 = zero + y2[i];
    const Float4 area_a = zero + area[i];
    // Lanes at or before i may be marked too: they are never read again.
    for (size_t j = (i + 1) / 4 * 4; j < padded; j += 4) {
      Float4 w;
      Float4 h;
      IntersectionSides(ax1, ay1, ax2, ay2, Load(x1, j), Load(y1, j), Load(x2, j), Load(y2, j), w, h);
      if (skip_disjoint && !Any((w > zero) & (h > zero))) continue;
      const Float4 iou = IouOfSides(w, h, area_a, Load(area, j), zero);
      Int4 mark;
      std::memcpy(&mark, suppressed.data() + j, sizeof mark);
      mark |= iou > threshold;
      std::memcpy(suppressed.data() + j, &mark, sizeof mark);
    }
  }
  return kept;
}

}  // namespace yolo_pose_engine
