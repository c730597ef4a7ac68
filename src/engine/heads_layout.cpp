// The heads layout's decoder: the network's own post-processing, rebuilt
// with its arithmetic. Where the graph computes in double and rounds once
// (sigmoid, exponential, squared difference, sums), so does this code; its
// plain float products and quotients are the same in float.
#include "engine/heads_layout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <string>

#include "common/log_sink.h"
#include "engine/decode_common.h"
#include "engine/layout_decoders.h"

namespace yolo_pose_engine {
namespace {

float Sigmoid(float x) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x)))); }

float SquaredDifference(float a, float b) {
  const double d = static_cast<double>(a) - static_cast<double>(b);
  return static_cast<float>(d * d);
}

// Clamps to 0 .. hi, NaN staying NaN.
float ClipToGrid(float v, float hi) { return std::max(std::min(v, hi), 0.0f); }

// Maximum over the kHeadsPeakWindow cells centred on each cell, along its
// row or its column, cells outside the grid left out; the two passes give
// the square window's maximum. NaN never wins.
void WindowMax(const std::vector<float>& in, int32_t height, int32_t width, bool along_rows, std::vector<float>& out) {
  const int32_t reach = kHeadsPeakWindow / 2;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      const int32_t at = along_rows ? c : r;
      const int32_t size = along_rows ? width : height;
      const int32_t lo = std::max(at - reach, 0);
      const int32_t hi = std::min(at + reach, size - 1);
      float m = -std::numeric_limits<float>::infinity();
      for (int32_t i = lo; i <= hi; ++i) {
        const float v = along_rows ? in[static_cast<size_t>(r) * width + i] : in[static_cast<size_t>(i) * width + c];
        if (v > m) m = v;
      }
      out[static_cast<size_t>(r) * width + c] = m;
    }
  }
}

struct Pick {
  float value;
  int32_t cell;
};

// The `count` largest values, equal values by lower cell: the order of a
// sorted top-k that breaks ties by index.
std::vector<Pick> TopPicks(const std::vector<float>& values, int32_t count) {
  std::vector<Pick> top;
  top.reserve(static_cast<size_t>(count) + 1);
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (static_cast<int32_t>(top.size()) == count && !(v > top.back().value)) continue;
    auto at = top.end();
    while (at != top.begin() && !((at - 1)->value >= v)) --at;
    top.insert(at, {v, static_cast<int32_t>(i)});
    if (static_cast<int32_t>(top.size()) > count) top.pop_back();
  }
  return top;
}

// A picked centre with its box and regressed keypoints.
struct Candidate {
  float centre_score = 0.0f;
  float ymin = 0.0f, xmin = 0.0f, ymax = 0.0f, xmax = 0.0f;
  // Cells inside the box: rows row_lo..row_hi, columns col_lo..col_hi; none
  // when a low bound passes its high one.
  int32_t row_lo = 0, row_hi = -1, col_lo = 0, col_hi = -1;
  std::vector<float> reg_y, reg_x;  // regressed keypoints, cells

  bool Inside(int32_t r, int32_t c) const { return r >= row_lo && r <= row_hi && c >= col_lo && c <= col_hi; }
};

// First row (column) r with lo <= r and last with r < hi, for finite
// 0 <= lo, hi <= size.
void CellRange(float lo, float hi, int32_t& first, int32_t& last) {
  if (std::isnan(lo) || std::isnan(hi)) {
    first = 0;
    last = -1;
    return;
  }
  first = static_cast<int32_t>(std::ceil(lo));
  last = static_cast<int32_t>(std::ceil(hi)) - 1;
}

class Decoder {
 public:
  explicit Decoder(const HeadMaps& maps)
      : maps_(maps),
        plane_(static_cast<size_t>(maps.height) * static_cast<size_t>(maps.width)),
        spread_(static_cast<float>(std::min(maps.height, maps.width)) * kHeadsSpreadFactor) {}

  void Run(float conf_thresh, std::vector<HeadsPerson>& people) {
    const std::vector<Pick> picks = TopPicks(CentreScores(), kHeadsPeople);
    candidates_.clear();
    for (const Pick& p : picks) candidates_.push_back(MakeCandidate(p));

    std::vector<HeadsPerson> found;
    for (size_t i = 0; i < candidates_.size(); ++i) {
      // The person score is the centre score times a mean of keypoint
      // scores of at most 1: a centre below the threshold cannot reach it
      // (the margin covers the score's roundings).
      if (static_cast<double>(candidates_[i].centre_score) * (1.0 + 1e-6) < static_cast<double>(conf_thresh)) continue;
      HeadsPerson person = Person(i);
      if (std::isnan(person.score) || conf_thresh > person.score) continue;
      found.push_back(std::move(person));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const HeadsPerson& a, const HeadsPerson& b) { return a.score > b.score; });
    for (HeadsPerson& p : found) people.push_back(std::move(p));
  }

 private:
  size_t Cell(int32_t r, int32_t c) const { return static_cast<size_t>(r) * maps_.width + c; }

  // Centre heatmap values kept at its peaks, 0 elsewhere.
  std::vector<float> CentreScores() const {
    std::vector<float> centre(plane_);
    for (size_t i = 0; i < plane_; ++i) centre[i] = Sigmoid(maps_.center[i]);
    std::vector<float> rows(plane_);
    std::vector<float> pooled(plane_);
    WindowMax(centre, maps_.height, maps_.width, true, rows);
    WindowMax(rows, maps_.height, maps_.width, false, pooled);
    for (size_t i = 0; i < plane_; ++i)
      if (!(std::fabs(centre[i] - pooled[i]) < kHeadsPeakTolerance)) centre[i] = 0.0f;
    return centre;
  }

  Candidate MakeCandidate(const Pick& pick) const {
    const int32_t r = pick.cell / maps_.width;
    const int32_t c = pick.cell % maps_.width;
    const float fr = static_cast<float>(r);
    const float fc = static_cast<float>(c);
    Candidate k;
    k.centre_score = pick.value;
    const float half_y = std::max(maps_.box_scale[pick.cell], 0.0f) * 0.5f;
    const float half_x = std::max(maps_.box_scale[plane_ + pick.cell], 0.0f) * 0.5f;
    const float cy = fr + maps_.box_offset[pick.cell];
    const float cx = fc + maps_.box_offset[plane_ + pick.cell];
    k.ymin = ClipToGrid(cy - half_y, static_cast<float>(maps_.height));
    k.xmin = ClipToGrid(cx - half_x, static_cast<float>(maps_.width));
    k.ymax = ClipToGrid(cy + half_y, static_cast<float>(maps_.height));
    k.xmax = ClipToGrid(cx + half_x, static_cast<float>(maps_.width));
    CellRange(k.ymin, k.ymax, k.row_lo, k.row_hi);
    CellRange(k.xmin, k.xmax, k.col_lo, k.col_hi);
    const size_t kpts = static_cast<size_t>(maps_.keypoints);
    k.reg_y.resize(kpts);
    k.reg_x.resize(kpts);
    for (size_t j = 0; j < kpts; ++j) {
      k.reg_y[j] = fr + maps_.kpt_regress[2 * j * plane_ + pick.cell];
      k.reg_x[j] = fc + maps_.kpt_regress[(2 * j + 1) * plane_ + pick.cell];
    }
    return k;
  }

  float Heat(size_t keypoint, size_t cell) const { return Sigmoid(maps_.kpt_heatmap[keypoint * plane_ + cell]); }

  float SquaredDistance(const Candidate& k, size_t keypoint, int32_t r, int32_t c) const {
    return SquaredDifference(static_cast<float>(r), k.reg_y[keypoint]) +
           SquaredDifference(static_cast<float>(c), k.reg_x[keypoint]);
  }

  // The search weight of a cell inside the box, from its squared distance;
  // NaN reads as 0.
  float Weight(float heat, float d2) const {
    const float w = heat * static_cast<float>(std::exp(static_cast<double>(-d2 / spread_)));
    return std::isnan(w) ? 0.0f : w;
  }

  // The weight of keypoint `keypoint` of candidate `k` at a cell (0 outside its box).
  float WeightAt(const Candidate& k, size_t keypoint, int32_t r, int32_t c, float heat) const {
    return k.Inside(r, c) ? Weight(heat, SquaredDistance(k, keypoint, r, c)) : 0.0f;
  }

  // The first cell, in row order, of the largest weight of a keypoint.
  // Weights fall with the distance and a heatmap value is at most 1, so
  // once one cell's weight w is known, cells with exp(-d^2 / spread) < w
  // cannot win or tie: only the disc around the regressed keypoint that
  // holds the rest is visited. The bound on d^2 carries a margin far above
  // the rounding of the weights.
  size_t SearchKeypoint(const Candidate& k, size_t keypoint) const {
    size_t best_cell = 0;
    float best = WeightAt(k, keypoint, 0, 0, k.Inside(0, 0) ? Heat(keypoint, 0) : 0.0f);
    if (k.row_lo > k.row_hi || k.col_lo > k.col_hi) return best_cell;

    const double ry = k.reg_y[keypoint];
    const double rx = k.reg_x[keypoint];
    int32_t row_first = k.row_lo, row_last = k.row_hi, col_first = k.col_lo, col_last = k.col_hi;
    double bound = std::numeric_limits<double>::infinity();
    if (std::isfinite(ry) && std::isfinite(rx)) {
      const int32_t sr = static_cast<int32_t>(std::min(std::max(std::nearbyint(ry), double(k.row_lo)), double(k.row_hi)));
      const int32_t sc = static_cast<int32_t>(std::min(std::max(std::nearbyint(rx), double(k.col_lo)), double(k.col_hi)));
      const float seed = Weight(Heat(keypoint, Cell(sr, sc)), SquaredDistance(k, keypoint, sr, sc));
      if (seed > 0.0f) {
        bound = -static_cast<double>(spread_) * std::log(static_cast<double>(seed)) * (1.0 + 1e-3) + 1e-2;
        const double reach = std::sqrt(bound) + 1.0;
        row_first = std::max(row_first, static_cast<int32_t>(std::max(std::ceil(ry - reach), -1.0)));
        row_last = std::min(row_last, static_cast<int32_t>(std::min(std::floor(ry + reach), double(maps_.height))));
        col_first = std::max(col_first, static_cast<int32_t>(std::max(std::ceil(rx - reach), -1.0)));
        col_last = std::min(col_last, static_cast<int32_t>(std::min(std::floor(rx + reach), double(maps_.width))));
      }
    }
    for (int32_t r = row_first; r <= row_last; ++r) {
      const float dy2 = SquaredDifference(static_cast<float>(r), k.reg_y[keypoint]);
      if (dy2 > bound) continue;
      for (int32_t c = col_first; c <= col_last; ++c) {
        const float d2 = dy2 + SquaredDifference(static_cast<float>(c), k.reg_x[keypoint]);
        if (d2 > bound) continue;
        const size_t cell = Cell(r, c);
        const float w = Weight(Heat(keypoint, cell), d2);
        if (w > best) {
          best = w;
          best_cell = cell;
        }
      }
    }
    return best_cell;
  }

  HeadsPerson Person(size_t index) const {
    const Candidate& k = candidates_[index];
    HeadsPerson person;
    person.pick = static_cast<int32_t>(index);
    person.centre_score = k.centre_score;
    person.ymin = k.ymin;
    person.xmin = k.xmin;
    person.ymax = k.ymax;
    person.xmax = k.xmax;
    person.keypoints.resize(static_cast<size_t>(maps_.keypoints));
    double total = 0.0;
    double counted = 0.0;
    for (size_t j = 0; j < person.keypoints.size(); ++j) {
      const size_t cell = SearchKeypoint(k, j);
      const int32_t r = static_cast<int32_t>(cell / maps_.width);
      const int32_t c = static_cast<int32_t>(cell % maps_.width);
      const float heat = Heat(j, cell);
      float score = 0.0f;
      for (size_t q = 0; q < candidates_.size(); ++q) {
        const float w = WeightAt(candidates_[q], j, r, c, heat);
        if (q == 0 || w > score) score = w;
      }
      HeadsKeypoint& kp = person.keypoints[j];
      kp.y = static_cast<float>(r) + maps_.kpt_offset[2 * j * plane_ + cell];
      kp.x = static_cast<float>(c) + maps_.kpt_offset[(2 * j + 1) * plane_ + cell];
      kp.score = score;
      if (score > kHeadsKeypointFloor) {
        counted += 1.0;
        total += static_cast<double>(k.centre_score * score);
      }
    }
    const float count = std::max(static_cast<float>(counted), 1.0f);
    person.score = static_cast<float>(1.0 / static_cast<double>(count)) * static_cast<float>(total);
    return person;
  }

  const HeadMaps& maps_;
  const size_t plane_;
  const float spread_;
  std::vector<Candidate> candidates_;
};

// ---- the layout: outputs by name, shapes, the mapping to the frame -------

constexpr size_t kHeadCount = sizeof(kHeadNames) / sizeof(kHeadNames[0]);

// Planes of each head for K keypoints, in kHeadNames order.
int64_t HeadChannels(size_t head, int64_t keypoints) {
  constexpr int64_t kFixed[] = {1, 2, 2};
  constexpr int64_t kPerKeypoint[] = {1, 2, 2};
  return head < 3 ? kFixed[head] : kPerKeypoint[head - 3] * keypoints;
}

// Each head's position among the outputs; false when a name is missing or
// given twice.
bool FindHeads(const std::vector<ModelInferTensorInfo>& outputs, size_t (&position)[kHeadCount], size_t& missing) {
  for (size_t h = 0; h < kHeadCount; ++h) {
    position[h] = outputs.size();
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i].name != kHeadNames[h]) continue;
      if (position[h] != outputs.size()) {
        missing = h;
        return false;
      }
      position[h] = i;
    }
    if (position[h] == outputs.size()) {
      missing = h;
      return false;
    }
  }
  return true;
}

// The grid of an input: a quarter of each side.
bool HeadsGrid(int32_t input_h, int32_t input_w, int32_t& grid_h, int32_t& grid_w) {
  if (input_h <= 0 || input_w <= 0 || input_h % kHeadsStride != 0 || input_w % kHeadsStride != 0) return false;
  grid_h = input_h / kHeadsStride;
  grid_w = input_w / kHeadsStride;
  return true;
}

bool FitsHead(const std::vector<int32_t>& shape, int64_t channels, int32_t grid_h, int32_t grid_w) {
  return shape.size() == 4 && shape[0] == 1 && shape[1] == channels && shape[2] == grid_h && shape[3] == grid_w;
}

// K from the keypoint heatmap, then every head's shape; the index of the
// first head that does not fit otherwise.
bool FitHeads(const std::vector<ModelInferTensorInfo>& outputs, const size_t (&position)[kHeadCount], int32_t grid_h,
              int32_t grid_w, int32_t& keypoints, size_t& misfit) {
  const std::vector<int32_t>& heat = outputs[position[3]].shape;
  keypoints = heat.size() == 4 ? heat[1] : 0;
  if (keypoints < 1 || keypoints > kMaxDecodedKeypoints) {
    misfit = 3;
    return false;
  }
  for (size_t h = 0; h < kHeadCount; ++h) {
    if (!FitsHead(outputs[position[h]].shape, HeadChannels(h, keypoints), grid_h, grid_w)) {
      misfit = h;
      return false;
    }
  }
  return true;
}

// Input pixels of a grid coordinate.
float InputPixels(float cells) { return cells * static_cast<float>(kHeadsStride); }

}  // namespace

void DecodeHeadMaps(const HeadMaps& maps, float conf_thresh, std::vector<HeadsPerson>& people) {
  if (maps.height < 1 || maps.width < 1 || maps.keypoints < 1) return;
  Decoder(maps).Run(conf_thresh, people);
}

bool RecogniseHeads(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs,
                    OutputLayout& layout) {
  int32_t height = 0, width = 0, grid_h = 0, grid_w = 0, keypoints = 0;
  bool planar = false;
  size_t position[kHeadCount];
  size_t bad = 0;
  if (outputs.size() != kHeadCount || !InputSize(input, height, width, planar) ||
      !HeadsGrid(height, width, grid_h, grid_w) || !FindHeads(outputs, position, bad) ||
      !FitHeads(outputs, position, grid_h, grid_w, keypoints, bad))
    return false;
  layout.kind = OutputLayoutKind::kHeads;
  layout.keypoints = keypoints;
  layout.suppress = false;
  return true;
}

std::string HeadsMismatch(const ModelInferTensorInfo& input, const std::vector<ModelInferTensorInfo>& outputs) {
  std::ostringstream s;
  s << "pose engine cannot place 6 outputs in the heads layout: ";
  int32_t height = 0, width = 0, grid_h = 0, grid_w = 0, keypoints = 0;
  bool planar = false;
  size_t position[kHeadCount];
  size_t bad = 0;
  if (!InputSize(input, height, width, planar) || !HeadsGrid(height, width, grid_h, grid_w)) {
    s << "it needs an input whose sides are multiples of " << kHeadsStride;
  } else if (!FindHeads(outputs, position, bad)) {
    s << "it needs one output named each of";
    for (const char* name : kHeadNames) s << " " << name;
    s << " (" << kHeadNames[bad] << " is missing or repeated)";
  } else if (!FitHeads(outputs, position, grid_h, grid_w, keypoints, bad)) {
    const ModelInferTensorInfo& head = outputs[position[bad]];
    s << "output " << head.name << " shape=" << ShapeText(head.shape) << ", expected (1, ";
    if (bad == 3) {
      s << "K";
    } else {
      s << HeadChannels(bad, keypoints);
    }
    s << ", " << grid_h << ", " << grid_w << ") for the " << width << "x" << height << " input";
    if (bad == 3) s << ", K in 1.." << kMaxDecodedKeypoints;
  }
  return s.str();
}

bool DecodeHeads(const OutputLayout& layout, const std::vector<ModelInferTensorInfo>& output_infos,
                 const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                 std::vector<Detection>& detections, std::vector<uint32_t>& index_of) {
  int32_t grid_h = 0, grid_w = 0, keypoints = 0;
  size_t position[kHeadCount];
  size_t bad = 0;
  if (output_infos.size() != kHeadCount || outputs.size() != kHeadCount ||
      !HeadsGrid(image_info.input_h, image_info.input_w, grid_h, grid_w) || !FindHeads(output_infos, position, bad) ||
      !FitHeads(output_infos, position, grid_h, grid_w, keypoints, bad) || keypoints != layout.keypoints)
    return false;
  const float* planes[kHeadCount];
  const size_t cells = static_cast<size_t>(grid_h) * static_cast<size_t>(grid_w);
  for (size_t h = 0; h < kHeadCount; ++h) {
    const size_t at = position[h];
    if (output_infos[at].type != FLOAT32 ||
        outputs[at].size() != static_cast<size_t>(HeadChannels(h, keypoints)) * cells)
      return false;
    planes[h] = outputs[at].data();
  }

  HeadMaps maps;
  maps.height = grid_h;
  maps.width = grid_w;
  maps.keypoints = keypoints;
  maps.center = planes[0];
  maps.box_scale = planes[1];
  maps.box_offset = planes[2];
  maps.kpt_heatmap = planes[3];
  maps.kpt_regress = planes[4];
  maps.kpt_offset = planes[5];
  std::vector<HeadsPerson> people;
  DecodeHeadMaps(maps, conf_thresh, people);

  const float pad_left = static_cast<float>(image_info.pad_left);
  const float pad_top = static_cast<float>(image_info.pad_top);
  const float scale = image_info.scale;
  for (const HeadsPerson& p : people) {
    Detection det;
    // Only NaN heads give a box without edges.
    if (!SetFrameBox(InputPixels(p.xmin), InputPixels(p.ymin), InputPixels(p.xmax), InputPixels(p.ymax), image_info,
                     det))
      continue;
    det.score = UnitScore(p.score);
    det.keypoints.resize(p.keypoints.size());
    for (size_t j = 0; j < p.keypoints.size(); ++j) {
      const HeadsKeypoint& k = p.keypoints[j];
      det.keypoints[j].x = InputToFrame(InputPixels(k.x), pad_left, scale, image_info.src_w);
      det.keypoints[j].y = InputToFrame(InputPixels(k.y), pad_top, scale, image_info.src_h);
      det.keypoints[j].score = UnitScore(k.score);
    }
    detections.push_back(std::move(det));
    index_of.push_back(static_cast<uint32_t>(p.pick));
  }
  if (log_sink::Enabled(vostrel::LogLevel::Info))
    log_sink::Info("pose decoded detections: " + std::to_string(detections.size()));
  return true;
}

}  // namespace yolo_pose_engine
