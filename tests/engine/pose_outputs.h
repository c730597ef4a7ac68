// Hand-built float outputs for the decoder: values are set per channel and
// anchor, then laid out channel-major or anchor-major.
#ifndef VOSTREL_TESTS_ENGINE_POSE_OUTPUTS_H
#define VOSTREL_TESTS_ENGINE_POSE_OUTPUTS_H

#include <string>
#include <vector>

#include "engine/yolo_pose_engine.h"
#include "support/model_infer_double.h"

namespace pose_outputs {

// Anchors of an input of w x h pixels: cells of strides 8, 16 and 32.
inline int Anchors(int w, int h) { return (w / 8) * (h / 8) + (w / 16) * (h / 16) + (w / 32) * (h / 32); }

struct Role {
  std::string name;
  int channels = 0;
  int anchors = 0;
  bool anchor_major = false;  // shape (1, N, C) instead of (1, C, N)
  bool trailing_one = false;  // a fourth dimension of 1
  std::vector<float> values;  // channel-major, c * anchors + n

  Role(std::string role_name, int c, int n, float fill) : name(std::move(role_name)), channels(c), anchors(n),
      values(static_cast<size_t>(c) * static_cast<size_t>(n), fill) {}
  float& at(int c, int n) { return values[static_cast<size_t>(c) * anchors + n]; }

  std::vector<int32_t> shape() const {
    std::vector<int32_t> s = {1, anchor_major ? anchors : channels, anchor_major ? channels : anchors};
    if (trailing_one) s.push_back(1);
    return s;
  }
  std::vector<float> buffer() const {
    if (!anchor_major) return values;
    std::vector<float> out(values.size());
    for (int c = 0; c < channels; ++c)
      for (int n = 0; n < anchors; ++n) out[static_cast<size_t>(n) * channels + c] = values[static_cast<size_t>(c) * anchors + n];
    return out;
  }
  ModelInferTensorInfo info() const { return model_infer_double::MakeInfo(name, FLOAT32, shape()); }
};

// The three outputs, class values at `cls_fill`, everything else 0.
struct Outputs {
  int bins;
  Role box;
  Role cls;
  Role kpt;

  Outputs(int anchors, int bins_per_edge, float cls_fill = -10.0f)
      : bins(bins_per_edge), box("box_raw", 4 * bins_per_edge, anchors, 0.0f), cls("cls_raw", 1, anchors, cls_fill),
        kpt("kpt_raw", 51, anchors, 0.0f) {}

  // Whole-number distances; with bins, one bin per edge so dominant that the
  // others' weights underflow to 0 and the expectation is exactly that bin.
  void SetDistances(int n, int d0, int d1, int d2, int d3) {
    const int d[4] = {d0, d1, d2, d3};
    for (int e = 0; e < 4; ++e) {
      if (bins == 1) {
        box.at(e, n) = static_cast<float>(d[e]);
      } else {
        for (int l = 0; l < bins; ++l) box.at(e * bins + l, n) = l == d[e] ? 120.0f : 0.0f;
      }
    }
  }

  std::vector<ModelInferTensorInfo> infos() const { return {box.info(), cls.info(), kpt.info()}; }
  std::vector<std::vector<float>> buffers() const { return {box.buffer(), cls.buffer(), kpt.buffer()}; }
};

// One decoded-layout output: per candidate some leading channels, then K
// keypoints of (x, y, visibility) from `first_keypoint` on.
struct DecodedOutput {
  Role out;
  int keypoints;
  int first_keypoint;

  DecodedOutput(int leading, int candidates, int k, bool anchor_major)
      : out("output0", leading + 3 * k, candidates, 0.0f), keypoints(k), first_keypoint(leading) {
    out.anchor_major = anchor_major;
  }
  void SetKeypoint(int n, int k, float x, float y, float visibility) {
    out.at(first_keypoint + 3 * k, n) = x;
    out.at(first_keypoint + 3 * k + 1, n) = y;
    out.at(first_keypoint + 3 * k + 2, n) = visibility;
  }
  std::vector<ModelInferTensorInfo> infos() const { return {out.info()}; }
  std::vector<std::vector<float>> buffers() const { return {out.buffer()}; }
};

// A dense output (1, 5 + 3K, N), or (1, N, 5 + 3K) when anchor-major: per
// anchor cx, cy, w, h, confidence, then the keypoints.
struct Dense : DecodedOutput {
  Dense(int anchors, int k = 17, bool anchor_major = false) : DecodedOutput(5, anchors, k, anchor_major) {}
  void SetBox(int n, float cx, float cy, float w, float h, float confidence) {
    const float v[5] = {cx, cy, w, h, confidence};
    for (int c = 0; c < 5; ++c) out.at(c, n) = v[c];
  }
};

// A post-suppression output (1, M, 6 + 3K): rows of x1, y1, x2, y2, score,
// class, then the keypoints.
struct Rows : DecodedOutput {
  Rows(int rows, int k = 17) : DecodedOutput(6, rows, k, true) {}
  void SetRow(int r, float x1, float y1, float x2, float y2, float score, float cls = 0.0f) {
    const float v[6] = {x1, y1, x2, y2, score, cls};
    for (int c = 0; c < 6; ++c) out.at(c, r) = v[c];
  }
};

}  // namespace pose_outputs

#endif  // VOSTREL_TESTS_ENGINE_POSE_OUTPUTS_H
