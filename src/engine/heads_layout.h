// The heads layout: the six stride-4 outputs of a centre-point multi-person
// pose network (centre heatmap, box size and offset, keypoint heatmaps,
// regressions and offsets), decoded here by the rules the network's own
// graph applies to them: centre peaks, the six best, the keypoint search
// around each person's regressed keypoints inside its box, the scores.
#ifndef VOSTREL_HEADS_LAYOUT_H
#define VOSTREL_HEADS_LAYOUT_H

#include <cstdint>
#include <vector>

namespace yolo_pose_engine {

// The output names of the heads layout, in the order of HeadMaps' planes.
constexpr const char* kHeadNames[6] = {"center", "box_scale", "box_offset", "kpt_heatmap", "kpt_regress",
                                       "kpt_offset"};

// The network's post-processing constants.
constexpr int32_t kHeadsStride = 4;      // input pixels per grid cell
constexpr int32_t kHeadsPeople = 6;      // centres picked per frame
constexpr int32_t kHeadsPeakWindow = 5;  // a centre is the maximum of its 5 x 5 window ...
constexpr float kHeadsPeakTolerance = 1.0132789611816406e-06f;  // ... within this much
// Keypoint search weight exp(-d^2 / spread), d in cells, spread = this
// factor x the grid's shorter side.
constexpr float kHeadsSpreadFactor = 0.300048828125f;
// Keypoints scoring above this count in the person score.
constexpr float kHeadsKeypointFloor = 0.126953125f;

// One frame's heads: planes of height x width cells, row by row.
struct HeadMaps {
  int32_t height = 0;
  int32_t width = 0;
  int32_t keypoints = 0;                // K
  const float* center = nullptr;        // 1 plane: centre logits
  const float* box_scale = nullptr;     // 2 planes: box height, width
  const float* box_offset = nullptr;    // 2 planes: box centre y, x from the cell
  const float* kpt_heatmap = nullptr;   // K planes: keypoint logits
  const float* kpt_regress = nullptr;   // 2K planes: keypoint k's y (2k), x (2k + 1) from the person's cell
  const float* kpt_offset = nullptr;    // 2K planes: keypoint k's y (2k), x (2k + 1) from its own cell
};

struct HeadsKeypoint {
  float y = 0.0f;  // cells, not clamped
  float x = 0.0f;
  float score = 0.0f;
};

// One person as the network's graph gives it, in grid cells.
struct HeadsPerson {
  int32_t pick = 0;           // rank of its centre among the picked ones (0: best centre)
  float centre_score = 0.0f;  // the centre heatmap's peak value
  float score = 0.0f;         // instance score
  float ymin = 0.0f;          // box, clamped to the grid (0 .. height, 0 .. width)
  float xmin = 0.0f;
  float ymax = 0.0f;
  float xmax = 0.0f;
  std::vector<HeadsKeypoint> keypoints;  // K
};

// Decodes one frame's heads as the network's graph does, float for float
// (its arithmetic rounding included), for finite head values:
// - centres: sigmoid of the centre logits; a cell is a peak when it differs
//   from the maximum of its 5 x 5 window (cells outside the grid left out)
//   by less than the peak tolerance; the six largest peak values are picked,
//   equal values by lower cell index, non-peaks counting 0 (fewer than six
//   peaks pick the first non-peak cells, with centre score 0);
// - box: centre = cell + offset, size = max(scale, 0), edges clamped to the
//   grid;
// - keypoint k of a person: over the cells inside its box
//   (ymin <= row < ymax, xmin <= col < xmax), the first maximum in row order
//   of sigmoid(heatmap) x exp(-d^2 / spread), d the distance to the
//   person's regressed keypoint (cell + regression); a box without cells
//   gives cell 0. Position = that cell + offset; score = the largest such
//   weight any of the picked people has at that cell;
// - person score = centre score x the mean of the keypoint scores above the
//   floor (0 without any).
// requires: every plane holds height x width values; height, width and
//   keypoints >= 1.
// ensures: appends the picked people whose score is at least `conf_thresh`
//   (a NaN score never is), best score first, equal scores by pick. People
//   whose centre score is too low to reach `conf_thresh` are not searched.
//   NaN head values give no peak, a box without cells and search weights of
//   0, so no score is NaN (keypoint positions may be: their offsets are
//   taken as they are); no value is read outside the planes.
void DecodeHeadMaps(const HeadMaps& maps, float conf_thresh, std::vector<HeadsPerson>& people);

}  // namespace yolo_pose_engine

#endif  // VOSTREL_HEADS_LAYOUT_H
