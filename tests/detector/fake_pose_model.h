// Builds the raw outputs of a three-output pose model for the runtime double:
// people are placed at chosen stride-8 anchors with boxes and keypoints given
// in network pixels, so the decoder gives them back exactly.
#ifndef VOSTREL_TESTS_FAKE_POSE_MODEL_H
#define VOSTREL_TESTS_FAKE_POSE_MODEL_H

#include <array>
#include <cstring>
#include <vector>

#include "support/model_infer_double.h"

class FakePoseModel {
 public:
  // Input (1, 3, h, w) float; every anchor starts far below any threshold.
  FakePoseModel(int h, int w) : h_(h), w_(w) {
    for (int s : {8, 16, 32}) n_ += (h / s) * (w / s);
    box_.assign(4 * n_, 0.0f);
    cls_.assign(n_, -20.0f);
    kpt_.assign(51 * n_, 0.0f);
  }

  struct Keypoint {
    float x, y, logit;
  };

  // A person at stride-8 anchor (i, j); 17 keypoints, absent ones given a
  // logit far below zero.
  void AddPerson(int i, int j, float cls_logit, float x1, float y1, float x2, float y2,
                 const std::vector<Keypoint>& keypoints) {
    const int n = j * (w_ / 8) + i;
    const float ax = i + 0.5f, ay = j + 0.5f;
    cls_[n] = cls_logit;
    box_[0 * n_ + n] = ax - x1 / 8.0f;
    box_[1 * n_ + n] = ay - y1 / 8.0f;
    box_[2 * n_ + n] = x2 / 8.0f - ax;
    box_[3 * n_ + n] = y2 / 8.0f - ay;
    for (int k = 0; k < 17; ++k) {
      const Keypoint kp = k < static_cast<int>(keypoints.size()) ? keypoints[k] : Keypoint{0, 0, -20.0f};
      kpt_[(3 * k + 0) * n_ + n] = kp.x / 8.0f - ax;
      kpt_[(3 * k + 1) * n_ + n] = kp.y / 8.0f - ay;
      kpt_[(3 * k + 2) * n_ + n] = kp.logit;
    }
  }

  // Scripts the double with this model's metadata and outputs.
  void Install() const {
    using model_infer_double::MakeInfo;
    auto& s = model_infer_double::script();
    s.input_info = MakeInfo("images", FLOAT32, {1, 3, h_, w_});
    s.output_infos = {MakeInfo("box_raw", FLOAT32, {1, 4, n_}), MakeInfo("cls_raw", FLOAT32, {1, 1, n_}),
                      MakeInfo("kpt_raw", FLOAT32, {1, 51, n_})};
    s.output_bytes = {Bytes(box_), Bytes(cls_), Bytes(kpt_)};
  }

  int anchors() const { return n_; }

 private:
  static std::vector<uint8_t> Bytes(const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(float));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  }
  int h_, w_, n_ = 0;
  std::vector<float> box_, cls_, kpt_;
};

#endif  // VOSTREL_TESTS_FAKE_POSE_MODEL_H
