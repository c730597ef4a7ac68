// Decoding of the three dequantised pose outputs into person detections.
//
// The outputs are read in place through strided views rather than copied
// into channel-major work buffers: every value read, and so every result, is
// the same, and the raw ranges are order-independent up to the sign of a
// zero, which FirstZero settles in channel-major order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "common/log_sink.h"
#include "engine/yolo_pose_engine.h"

namespace yolo_pose_engine {
namespace {

constexpr size_t kMaxCandidates = 300;
constexpr int kKeypoints = 17;
constexpr int32_t kKeypointChannels = 3 * kKeypoints;
constexpr int32_t kMaxBoxChannels = 256;
constexpr float kLogitLimit = 80.0f;

static_assert((kStrides[0] & (kStrides[0] - 1)) == 0 && (kStrides[1] & (kStrides[1] - 1)) == 0 &&
                  (kStrides[2] & (kStrides[2] - 1)) == 0,
              "strides are powers of two, so grid-to-pixel products are exact");

enum Role { kBox = 0, kCls = 1, kKpt = 2 };

// One output seen in channel-major order: value (c, n) whatever the layout.
struct ChannelView {
  const float* data = nullptr;
  size_t channels = 0;
  size_t anchors = 0;
  bool channel_major = true;

  float at(size_t c, size_t n) const { return channel_major ? data[c * anchors + n] : data[n * channels + c]; }
};

// Type, batch, element count against the buffer, and rank. Zero dimensions
// are refused: a role without channels or anchors cannot be decoded.
bool CheckTensor(const ModelInferTensorInfo& info, const std::vector<float>& buffer, int32_t& a, int32_t& b) {
  if (info.type != FLOAT32) return false;
  const std::vector<int32_t>& shape = info.shape;
  if (shape.empty() || shape[0] != 1) return false;
  uint64_t product = 1;
  for (int32_t d : shape) {
    if (d < 1) return false;
    if (product > buffer.size() / static_cast<uint64_t>(d)) return false;
    product *= static_cast<uint64_t>(d);
  }
  if (product != buffer.size()) return false;
  if (!(shape.size() == 3 || (shape.size() == 4 && shape[3] == 1))) return false;
  a = shape[1];
  b = shape[2];
  return true;
}

bool PlausibleBoxChannels(int32_t count) { return count % 4 == 0 && count <= kMaxBoxChannels; }

ChannelView MakeView(const std::vector<float>& buffer, int32_t a, int32_t b, bool channels_first) {
  ChannelView view;
  view.data = buffer.data();
  view.channel_major = channels_first;
  view.channels = static_cast<size_t>(channels_first ? a : b);
  view.anchors = static_cast<size_t>(channels_first ? b : a);
  return view;
}

// The first zero in channel-major order, +0 or -0 (the buffer holds one).
float FirstZero(const ChannelView& v) {
  for (size_t c = 0; c < v.channels; ++c)
    for (size_t n = 0; n < v.anchors; ++n)
      if (v.at(c, n) == 0.0f) return v.at(c, n);
  return 0.0f;
}

// Four floats; GCC and Clang lower comparisons and ?: on it to SIMD
// (SSE2 on x86_64, NEON on Arm) with the scalar semantics per lane.
typedef float Float4 __attribute__((vector_size(16)));

// Minimum and maximum ignoring NaN (NaN when every value is NaN); of equal
// values the first in channel-major order wins, which only matters for the
// sign of a zero.
void RawRange(const ChannelView& v, float& lo, float& hi) {
  const float* p = v.data;
  const size_t count = v.channels * v.anchors;
  const float inf = std::numeric_limits<float>::infinity();
  // x < lo is false for NaN, so NaN never replaces a bound.
  Float4 lo4[4];
  Float4 hi4[4];
  for (int j = 0; j < 4; ++j) {
    lo4[j] = Float4{inf, inf, inf, inf};
    hi4[j] = Float4{-inf, -inf, -inf, -inf};
  }
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    for (int j = 0; j < 4; ++j) {
      Float4 x;
      std::memcpy(&x, p + i + 4 * j, sizeof x);
      lo4[j] = x < lo4[j] ? x : lo4[j];
      hi4[j] = x > hi4[j] ? x : hi4[j];
    }
  }
  lo = inf;
  hi = -inf;
  for (; i < count; ++i) {
    lo = p[i] < lo ? p[i] : lo;
    hi = p[i] > hi ? p[i] : hi;
  }
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < 4; ++k) {
      lo = lo4[j][k] < lo ? lo4[j][k] : lo;
      hi = hi4[j][k] > hi ? hi4[j][k] : hi;
    }
  }
  // A bound still at its start value: every value was NaN, or that infinity.
  if (lo == inf || hi == -inf) {
    bool any_number = false;
    for (size_t k = 0; k < count && !any_number; ++k) any_number = !std::isnan(p[k]);
    if (!any_number) lo = hi = std::numeric_limits<float>::quiet_NaN();
  }
  if (lo == 0.0f) lo = FirstZero(v);
  if (hi == 0.0f) hi = FirstZero(v);
}

// Ranking key: the raw class value, NaN counted as the clamp limit.
float RankKey(float v) { return std::isnan(v) ? kLogitLimit : v; }

// Sigmoid of a logit clamped to +-80, NaN counted as 80.
float Score(float logit) {
  const float r = std::isnan(logit) ? kLogitLimit : std::min(std::max(logit, -kLogitLimit), kLogitLimit);
  return 1.0f / (1.0f + std::exp(-r));
}

// Expected bin of the softmax over the `bins` values of one edge.
float BinExpectation(const float* v, size_t bins) {
  float m = v[0];
  for (size_t l = 1; l < bins; ++l) m = std::max(m, v[l]);
  float weighted = 0.0f;
  float total = 0.0f;
  for (size_t l = 0; l < bins; ++l) {
    const float w = std::exp(v[l] - m);
    weighted += static_cast<float>(l) * w;
    total += w;
  }
  if (total < 1e-12f) total = 1e-12f;
  return weighted / total;
}

// Upper bound (at most `size` - 1) first, then lower bound 0.
float ClampToFrame(float v, int32_t size) {
  const float hi = static_cast<float>(static_cast<int64_t>(size) - 1);
  return std::max(std::min(v, hi), 0.0f);
}

struct Anchor {
  float x;
  float y;
  float stride;
};

// Grid cells of strides 8, 16, 32 in order, row by row.
class AnchorGrid {
 public:
  // False when a stride does not divide the input size.
  bool init(int32_t input_w, int32_t input_h) {
    total_ = 0;
    for (int l = 0; l < 3; ++l) {
      const int32_t s = kStrides[l];
      if (input_h % s != 0 || input_w % s != 0) return false;
      const int64_t rows = input_h / s;
      const int64_t cols = input_w / s;
      cols_[l] = cols > 0 && rows > 0 ? cols : 0;
      cells_[l] = cols > 0 && rows > 0 ? rows * cols : 0;
      total_ += static_cast<uint64_t>(cells_[l]);
    }
    return true;
  }
  uint64_t size() const { return total_; }
  // requires: n < size()
  Anchor at(uint64_t n) const {
    int l = 0;
    while (n >= static_cast<uint64_t>(cells_[l])) n -= static_cast<uint64_t>(cells_[l++]);
    const uint64_t row = n / static_cast<uint64_t>(cols_[l]);
    const uint64_t col = n % static_cast<uint64_t>(cols_[l]);
    return {static_cast<float>(col) + 0.5f, static_cast<float>(row) + 0.5f, static_cast<float>(kStrides[l])};
  }

 private:
  int64_t cols_[3] = {0, 0, 0};
  int64_t cells_[3] = {0, 0, 0};
  uint64_t total_ = 0;
};

struct Ranked {
  float key;
  uint32_t anchor;
};

// Greatest key first; equal keys by lower anchor index, so the order is total.
bool RankedBefore(const Ranked& a, const Ranked& b) {
  return a.key > b.key || (a.key == b.key && a.anchor < b.anchor);
}

}  // namespace

bool Decode(const std::vector<ModelInferTensorInfo>& output_infos, const std::vector<std::vector<float>>& outputs,
            const ImageInfo& image_info, float conf_thresh, std::vector<Detection>& detections) {
  if (output_infos.size() != 3 || outputs.size() != 3) return false;

  int role_of[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    const std::string& name = output_infos[i].name;
    if (name.find("box_raw") != std::string::npos) {
      role_of[kBox] = i;
    } else if (name.find("cls_raw") != std::string::npos) {
      role_of[kCls] = i;
    } else if (name.find("kpt_raw") != std::string::npos) {
      role_of[kKpt] = i;
    }
  }
  if (role_of[kBox] < 0 || role_of[kCls] < 0 || role_of[kKpt] < 0) {
    log_sink::Error("warning: output names unavailable, assuming [box, cls, kpt]");
    role_of[kBox] = 0;
    role_of[kCls] = 1;
    role_of[kKpt] = 2;
  }

  int32_t a[3] = {0, 0, 0};
  int32_t b[3] = {0, 0, 0};
  for (int r = 0; r < 3; ++r) {
    if (!CheckTensor(output_infos[role_of[r]], outputs[role_of[r]], a[r], b[r])) return false;
  }

  ChannelView view[3];
  {
    const bool pa = PlausibleBoxChannels(a[kBox]);
    const bool pb = PlausibleBoxChannels(b[kBox]);
    const bool channels_first = pa != pb ? pa : a[kBox] < b[kBox];
    view[kBox] = MakeView(outputs[role_of[kBox]], a[kBox], b[kBox], channels_first);
  }
  if (a[kCls] == 1) {
    view[kCls] = MakeView(outputs[role_of[kCls]], a[kCls], b[kCls], true);
  } else if (b[kCls] == 1) {
    view[kCls] = MakeView(outputs[role_of[kCls]], a[kCls], b[kCls], false);
  } else {
    return false;
  }
  if (a[kKpt] == kKeypointChannels) {
    view[kKpt] = MakeView(outputs[role_of[kKpt]], a[kKpt], b[kKpt], true);
  } else if (b[kKpt] == kKeypointChannels) {
    view[kKpt] = MakeView(outputs[role_of[kKpt]], a[kKpt], b[kKpt], false);
  } else {
    return false;
  }

  const ChannelView& box = view[kBox];
  const ChannelView& cls = view[kCls];
  const ChannelView& kpt = view[kKpt];
  if (box.channels % 4 != 0 || box.anchors != cls.anchors || box.anchors != kpt.anchors) return false;
  const size_t bins = box.channels / 4;
  const size_t anchors = box.anchors;
  if (anchors > std::numeric_limits<uint32_t>::max()) return false;

  if (log_sink::Enabled(vostrel::LogLevel::Info)) {
    float lo[3];
    float hi[3];
    for (int r = 0; r < 3; ++r) RawRange(view[r], lo[r], hi[r]);
    std::ostringstream line = log_sink::FormattedLike(std::cout);
    line << "pose raw ranges: box=[" << lo[kBox] << "," << hi[kBox] << "] cls=[" << lo[kCls] << "," << hi[kCls]
         << "] kpt=[" << lo[kKpt] << "," << hi[kKpt] << "]";
    log_sink::Info(line.str());
  }

  AnchorGrid grid;
  if (!grid.init(image_info.input_w, image_info.input_h) || grid.size() != anchors) return false;

  // A full descending sort cut at kMaxCandidates, by selection: the order is
  // total, so the first entries are the same.
  std::vector<Ranked> ranked(anchors);
  for (size_t n = 0; n < anchors; ++n) ranked[n] = {RankKey(cls.at(0, n)), static_cast<uint32_t>(n)};
  const size_t kept = std::min(anchors, kMaxCandidates);
  if (kept < anchors) std::nth_element(ranked.begin(), ranked.begin() + kept, ranked.end(), RankedBefore);
  std::sort(ranked.begin(), ranked.begin() + kept, RankedBefore);

  const float pad_left = static_cast<float>(image_info.pad_left);
  const float pad_top = static_cast<float>(image_info.pad_top);
  const float scale = image_info.scale;
  // Scores in ranked order up to the first one below the threshold.
  std::vector<float> scores;
  scores.reserve(kept);
  for (size_t p = 0; p < kept; ++p) {
    const float score = Score(cls.at(0, ranked[p].anchor));
    if (conf_thresh > score) break;
    scores.push_back(score);
  }
  const size_t passing = scores.size();

  // Each candidate's box and keypoint values side by side, copied channel by
  // channel: independent loads across the outputs rather than one
  // candidate's cache misses after another's.
  const size_t width = box.channels + kpt.channels;
  std::vector<float> gathered(passing * width);
  for (size_t c = 0; c < box.channels; ++c)
    for (size_t p = 0; p < passing; ++p) gathered[p * width + c] = box.at(c, ranked[p].anchor);
  for (size_t c = 0; c < kpt.channels; ++c)
    for (size_t p = 0; p < passing; ++p) gathered[p * width + box.channels + c] = kpt.at(c, ranked[p].anchor);

  detections.reserve(detections.size() + passing);
  for (size_t p = 0; p < passing; ++p) {
    const float* values = gathered.data() + p * width;
    float d[4];
    for (size_t e = 0; e < 4; ++e) d[e] = bins == 1 ? values[e] : BinExpectation(values + e * bins, bins);

    const Anchor anchor = grid.at(ranked[p].anchor);
    const float s = anchor.stride;
    // Fused multiply-subtract; with a power-of-two stride the product is exact,
    // so the unfused form would give the same bits.
    const float x1 = std::fma(anchor.x - d[0], s, -pad_left) / scale;
    const float y1 = std::fma(anchor.y - d[1], s, -pad_top) / scale;
    const float x2 = std::fma(anchor.x + d[2], s, -pad_left) / scale;
    const float y2 = std::fma(anchor.y + d[3], s, -pad_top) / scale;
    if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) continue;

    Detection det;
    det.x1 = ClampToFrame(x1, image_info.src_w);
    det.y1 = ClampToFrame(y1, image_info.src_h);
    det.x2 = ClampToFrame(x2, image_info.src_w);
    det.y2 = ClampToFrame(y2, image_info.src_h);
    det.score = scores[p];
    det.keypoints.resize(kKeypoints);
    const float* keypoint = values + box.channels;
    for (size_t k = 0; k < static_cast<size_t>(kKeypoints); ++k, keypoint += 3) {
      const float x = ((keypoint[0] + anchor.x) * s - pad_left) / scale;
      const float y = ((keypoint[1] + anchor.y) * s - pad_top) / scale;
      KptInf& out = det.keypoints[k];
      out.x = std::isfinite(x) ? ClampToFrame(x, image_info.src_w) : 0.0f;
      out.y = std::isfinite(y) ? ClampToFrame(y, image_info.src_h) : 0.0f;
      out.score = Score(keypoint[2]);
    }
    detections.push_back(std::move(det));
  }

  if (log_sink::Enabled(vostrel::LogLevel::Info))
    log_sink::Info("pose decoded detections: " + std::to_string(detections.size()));
  return true;
}

}  // namespace yolo_pose_engine
