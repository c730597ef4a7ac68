// Greedy overlap suppression of decoded person boxes.
#ifndef VOSTREL_OVERLAP_SUPPRESSION_H
#define VOSTREL_OVERLAP_SUPPRESSION_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace yolo_pose_engine {

// Detections kept by suppression at most.
constexpr size_t kMaxKept = 300;

struct ScoredBox {
  float x1, y1, x2, y2;
  float score;
  uint32_t index;  // anchor or row: the tie-break between equal scores
};

// Intersection over union of two boxes; an edge pair in the wrong order
// counts as an empty side, and an empty union gives 0.
float BoxIou(const ScoredBox& a, const ScoredBox& b);

// Greedy, class-agnostic suppression by box IoU.
// requires: finite box edges.
// ensures: positions in `boxes` of the boxes kept, in the order they were
//   taken: highest score first, equal scores by lower index. A box is
//   dropped when its IoU with a box taken before it is greater than
//   `iou_threshold` (equal is kept); at most `max_kept` are taken.
std::vector<size_t> SuppressOverlaps(const std::vector<ScoredBox>& boxes, float iou_threshold, size_t max_kept);

}  // namespace yolo_pose_engine

#endif  // VOSTREL_OVERLAP_SUPPRESSION_H
