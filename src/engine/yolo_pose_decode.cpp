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
#include "engine/decode_common.h"
#include "engine/layout_decoders.h"
#include "engine/output_dequant.h"
#include "engine/yolo_pose_engine.h"

namespace yolo_pose_engine {
namespace {

constexpr int kKeypoints = 17;
constexpr int32_t kKeypointChannels = 3 * kKeypoints;
constexpr int32_t kMaxBoxChannels = 256;
constexpr float kLogitLimit = 80.0f;

static_assert((kStrides[0] & (kStrides[0] - 1)) == 0 && (kStrides[1] & (kStrides[1] - 1)) == 0 &&
                  (kStrides[2] & (kStrides[2] - 1)) == 0,
              "strides are powers of two, so grid-to-pixel products are exact");

enum Role { kBox = 0, kCls = 1, kKpt = 2 };

// Record position of each role.
struct Roles {
  int of[3] = {-1, -1, -1};
};

// The three outputs seen channel-major, by role.
struct RoleViews {
  ChannelView view[3];
  size_t bins = 0;     // per box edge
  size_t anchors = 0;  // N, the same for all three
};

// Roles by the names box_raw / cls_raw / kpt_raw (a later record wins);
// false, with positions 0, 1, 2 taken, when a name is missing.
bool AssignRoles(const std::vector<ModelInferTensorInfo>& output_infos, Roles& roles) {
  for (int i = 0; i < 3; ++i) {
    const std::string& name = output_infos[i].name;
    if (name.find("box_raw") != std::string::npos) {
      roles.of[kBox] = i;
    } else if (name.find("cls_raw") != std::string::npos) {
      roles.of[kCls] = i;
    } else if (name.find("kpt_raw") != std::string::npos) {
      roles.of[kKpt] = i;
    }
  }
  if (roles.of[kBox] >= 0 && roles.of[kCls] >= 0 && roles.of[kKpt] >= 0) return true;
  roles.of[kBox] = 0;
  roles.of[kCls] = 1;
  roles.of[kKpt] = 2;
  return false;
}

// Type, batch, element count against the buffer's `length`, and rank. Zero
// dimensions are refused: a role without channels or anchors cannot be decoded.
bool CheckTensor(const ModelInferTensorInfo& info, size_t length, int32_t& a, int32_t& b) {
  if (info.type != FLOAT32) return false;
  const std::vector<int32_t>& shape = info.shape;
  if (shape.empty() || shape[0] != 1) return false;
  uint64_t product = 1;
  for (int32_t d : shape) {
    if (d < 1) return false;
    if (product > length / static_cast<uint64_t>(d)) return false;
    product *= static_cast<uint64_t>(d);
  }
  if (product != length) return false;
  if (!(shape.size() == 3 || (shape.size() == 4 && shape[3] == 1))) return false;
  a = shape[1];
  b = shape[2];
  return true;
}

bool PlausibleBoxChannels(int32_t count) { return count % 4 == 0 && count <= kMaxBoxChannels; }

ChannelView MakeView(const float* data, int32_t a, int32_t b, bool channels_first) {
  ChannelView view;
  view.data = data;
  view.channel_major = channels_first;
  view.channels = static_cast<size_t>(channels_first ? a : b);
  view.anchors = static_cast<size_t>(channels_first ? b : a);
  return view;
}

// Checks each role's tensor and settles its orientation; `data` and
// `lengths` by record position (data may be null for a shape-only check).
bool ViewRoles(const std::vector<ModelInferTensorInfo>& output_infos, const Roles& roles, const float* const data[3],
               const size_t lengths[3], RoleViews& views) {
  int32_t a[3] = {0, 0, 0};
  int32_t b[3] = {0, 0, 0};
  for (int r = 0; r < 3; ++r) {
    if (!CheckTensor(output_infos[roles.of[r]], lengths[roles.of[r]], a[r], b[r])) return false;
  }
  const bool pa = PlausibleBoxChannels(a[kBox]);
  const bool pb = PlausibleBoxChannels(b[kBox]);
  const bool box_channels_first = pa != pb ? pa : a[kBox] < b[kBox];
  views.view[kBox] = MakeView(data[roles.of[kBox]], a[kBox], b[kBox], box_channels_first);
  if (a[kCls] == 1) {
    views.view[kCls] = MakeView(data[roles.of[kCls]], a[kCls], b[kCls], true);
  } else if (b[kCls] == 1) {
    views.view[kCls] = MakeView(data[roles.of[kCls]], a[kCls], b[kCls], false);
  } else {
    return false;
  }
  if (a[kKpt] == kKeypointChannels) {
    views.view[kKpt] = MakeView(data[roles.of[kKpt]], a[kKpt], b[kKpt], true);
  } else if (b[kKpt] == kKeypointChannels) {
    views.view[kKpt] = MakeView(data[roles.of[kKpt]], a[kKpt], b[kKpt], false);
  } else {
    return false;
  }

  const ChannelView& box = views.view[kBox];
  if (box.channels % 4 != 0 || box.anchors != views.view[kCls].anchors || box.anchors != views.view[kKpt].anchors)
    return false;
  if (box.anchors > std::numeric_limits<uint32_t>::max()) return false;
  views.bins = box.channels / 4;
  views.anchors = box.anchors;
  return true;
}

// The first zero in channel-major order, +0 or -0 (the buffer holds one).
float FirstZero(const ChannelView& v) {
  for (size_t c = 0; c < v.channels; ++c)
    for (size_t n = 0; n < v.anchors; ++n)
      if (v.at(c, n) == 0.0f) return v.at(c, n);
  return 0.0f;
}

// Four floats; GCC and Clang lower comparisons and ?: on it to SIMD
// (SSE2 on x86_64, NEON on Arm) with the scalar semantics per lane. Kept for
// a diagnostic line because the line is on by default (and with any log
// callback): a plain loop made the raw decoding 5.5 times as slow (0.10 to
// 0.58 ms for a 640 x 640 model's outputs, engine_bench BM_Decode) and
// nearly doubled the library's own work on a 1080p frame, since the compiler
// may not reorder a NaN-ignoring minimum by itself; OpenCV's minMaxLoc states
// no rule for NaN to rely on.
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

// The raw-ranges line, in std::cout's current float notation; not even
// worked out when nothing would show it.
void PrintRawRanges(const RoleViews& views) {
  if (!log_sink::Enabled(vostrel::LogLevel::Info)) return;
  float lo[3];
  float hi[3];
  for (int r = 0; r < 3; ++r) RawRange(views.view[r], lo[r], hi[r]);
  std::ostringstream line = log_sink::FormattedLike(std::cout);
  line << "pose raw ranges: box=[" << lo[kBox] << "," << hi[kBox] << "] cls=[" << lo[kCls] << "," << hi[kCls]
       << "] kpt=[" << lo[kKpt] << "," << hi[kKpt] << "]";
  log_sink::Info(line.str());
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

// Anchors by raw class value, the best kMaxCandidates first.
std::vector<Ranked> RankByClassValue(const ChannelView& cls, size_t& kept) {
  std::vector<Ranked> ranked(cls.anchors);
  for (size_t n = 0; n < cls.anchors; ++n) ranked[n] = {RankKey(cls.at(0, n)), static_cast<uint32_t>(n)};
  kept = RankTop(ranked, kMaxCandidates);
  return ranked;
}

// Scores in ranked order up to the first one below the threshold.
std::vector<float> ScoresUpToThreshold(const ChannelView& cls, const std::vector<Ranked>& ranked, size_t kept,
                                       float conf_thresh) {
  std::vector<float> scores;
  scores.reserve(kept);
  for (size_t p = 0; p < kept; ++p) {
    const float score = Score(cls.at(0, ranked[p].index));
    if (conf_thresh > score) break;
    scores.push_back(score);
  }
  return scores;
}

// Each candidate's box and keypoint values side by side, copied channel by
// channel: independent loads across the outputs rather than one
// candidate's cache misses after another's.
std::vector<float> GatherCandidates(const ChannelView& box, const ChannelView& kpt, const std::vector<Ranked>& ranked,
                                    size_t passing) {
  const size_t width = box.channels + kpt.channels;
  std::vector<float> gathered(passing * width);
  for (size_t c = 0; c < box.channels; ++c)
    for (size_t p = 0; p < passing; ++p) gathered[p * width + c] = box.at(c, ranked[p].index);
  for (size_t c = 0; c < kpt.channels; ++c)
    for (size_t p = 0; p < passing; ++p) gathered[p * width + box.channels + c] = kpt.at(c, ranked[p].index);
  return gathered;
}

// Box and keypoints of one candidate from its gathered values, through the
// letterbox; false for a box edge that is not finite.
bool DecodeCandidate(const float* values, size_t box_channels, size_t bins, const Anchor& anchor,
                     const ImageInfo& image_info, Detection& det) {
  const float pad_left = static_cast<float>(image_info.pad_left);
  const float pad_top = static_cast<float>(image_info.pad_top);
  const float scale = image_info.scale;
  float d[4];
  for (size_t e = 0; e < 4; ++e) d[e] = bins == 1 ? values[e] : BinExpectation(values + e * bins, bins);

  const float s = anchor.stride;
  // Fused multiply-subtract; with a power-of-two stride the product is exact,
  // so the unfused form would give the same bits.
  const float x1 = std::fma(anchor.x - d[0], s, -pad_left) / scale;
  const float y1 = std::fma(anchor.y - d[1], s, -pad_top) / scale;
  const float x2 = std::fma(anchor.x + d[2], s, -pad_left) / scale;
  const float y2 = std::fma(anchor.y + d[3], s, -pad_top) / scale;
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) return false;

  det.x1 = ClampToFrame(x1, image_info.src_w);
  det.y1 = ClampToFrame(y1, image_info.src_h);
  det.x2 = ClampToFrame(x2, image_info.src_w);
  det.y2 = ClampToFrame(y2, image_info.src_h);
  det.keypoints.resize(kKeypoints);
  const float* keypoint = values + box_channels;
  for (size_t k = 0; k < static_cast<size_t>(kKeypoints); ++k, keypoint += 3) {
    const float x = ((keypoint[0] + anchor.x) * s - pad_left) / scale;
    const float y = ((keypoint[1] + anchor.y) * s - pad_top) / scale;
    KptInf& out = det.keypoints[k];
    out.x = std::isfinite(x) ? ClampToFrame(x, image_info.src_w) : 0.0f;
    out.y = std::isfinite(y) ? ClampToFrame(y, image_info.src_h) : 0.0f;
    out.score = Score(keypoint[2]);
  }
  return true;
}

}  // namespace

bool Decode(const std::vector<ModelInferTensorInfo>& output_infos, const std::vector<std::vector<float>>& outputs,
            const ImageInfo& image_info, float conf_thresh, std::vector<Detection>& detections) {
  std::vector<uint32_t> anchor_of;
  return DecodeRawOutputs(OutputLayout(), output_infos, outputs, image_info, conf_thresh, detections, anchor_of);
}

bool DecodeRawOutputs(const OutputLayout&, const std::vector<ModelInferTensorInfo>& output_infos,
                      const std::vector<std::vector<float>>& outputs, const ImageInfo& image_info, float conf_thresh,
                      std::vector<Detection>& detections, std::vector<uint32_t>& anchor_of) {
  if (output_infos.size() != 3 || outputs.size() != 3) return false;
  Roles roles;
  if (!AssignRoles(output_infos, roles)) log_sink::Error("warning: output names unavailable, assuming [box, cls, kpt]");
  const float* data[3] = {outputs[0].data(), outputs[1].data(), outputs[2].data()};
  const size_t lengths[3] = {outputs[0].size(), outputs[1].size(), outputs[2].size()};
  RoleViews views;
  if (!ViewRoles(output_infos, roles, data, lengths, views)) return false;
  PrintRawRanges(views);

  AnchorGrid grid;
  if (!grid.init(image_info.input_w, image_info.input_h) || grid.size() != views.anchors) return false;

  const ChannelView& box = views.view[kBox];
  const ChannelView& cls = views.view[kCls];
  const ChannelView& kpt = views.view[kKpt];
  size_t kept = 0;
  const std::vector<Ranked> ranked = RankByClassValue(cls, kept);
  const std::vector<float> scores = ScoresUpToThreshold(cls, ranked, kept, conf_thresh);
  const size_t passing = scores.size();
  const std::vector<float> gathered = GatherCandidates(box, kpt, ranked, passing);

  const size_t width = box.channels + kpt.channels;
  detections.reserve(detections.size() + passing);
  for (size_t p = 0; p < passing; ++p) {
    Detection det;
    if (!DecodeCandidate(gathered.data() + p * width, box.channels, views.bins, grid.at(ranked[p].index), image_info,
                         det))
      continue;
    det.score = scores[p];
    detections.push_back(std::move(det));
    anchor_of.push_back(ranked[p].index);
  }

  if (log_sink::Enabled(vostrel::LogLevel::Info))
    log_sink::Info("pose decoded detections: " + std::to_string(detections.size()));
  return true;
}

bool CheckRawOutputShapes(const std::vector<ModelInferTensorInfo>& output_infos, int32_t input_w, int32_t input_h,
                          bool& named) {
  named = false;
  if (output_infos.size() != 3) return false;
  Roles roles;
  named = AssignRoles(output_infos, roles);
  // Every supported type reaches the decoder as floats.
  std::vector<ModelInferTensorInfo> as_floats = output_infos;
  const float* data[3] = {nullptr, nullptr, nullptr};
  size_t lengths[3];
  for (int i = 0; i < 3; ++i) {
    if (DataTypeSize(as_floats[i].type) != 0) as_floats[i].type = FLOAT32;
    lengths[i] = static_cast<size_t>(TensorElementCount(as_floats[i].shape));
  }
  RoleViews views;
  if (!ViewRoles(as_floats, roles, data, lengths, views)) return false;
  AnchorGrid grid;
  return grid.init(input_w, input_h) && grid.size() == views.anchors;
}

}  // namespace yolo_pose_engine
