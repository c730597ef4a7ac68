// Fuzz target: the posture stage, detectPosture, on fuzzed boxes, keypoint
// lists (any length, NaN and infinities included) and parameters.
//
// Checked: the boxes and keypoints handed in are left as they were; a false
// return sets posture code 4 and writes nothing else; a true return gives one
// of the codes -1, 1, 2, 3 and only the documented measurement names; and,
// with corners small enough that their differences are exact, true exactly
// when the largest box has a list of at least five keypoints, a scored face
// keypoint and enough visible keypoints, and with code -1 when neither
// shoulder lies in that box.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fuzz_check.h"
#include "posture/posture.h"

namespace {

const std::set<std::string>& MeasurementNames() {
  static const std::set<std::string> names = {
      "shoulder_angle_deg",
      "nose_2_shoulder_height_ratio",
      "left_hand_face_2_face_width_ratio",
      "right_hand_face_2_face_width_ratio",
      "left_wrist_elbow_angle_deg",
      "right_wrist_elbow_angle_deg",
      "cheek_left_elbow_wrist_angle",
      "cheek_right_elbow_wrist_angle",
      "hand_face_2_shoulder_width_ratio",
  };
  return names;
}

// A float that is usually a plausible value in lo..hi and sometimes any bit
// pattern (NaN, infinities, subnormals, huge values).
float Value(FuzzedDataProvider& in, float lo, float hi) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    const uint32_t bits = in.ConsumeIntegral<uint32_t>();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  return in.ConsumeFloatingPointInRange(lo, hi);
}

int32_t Corner(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange(-16, 1200);
}

bool SameBytes(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

bool SameBoxes(const std::vector<DetInf>& a, const std::vector<DetInf>& b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size() * sizeof(DetInf));
}

bool SameKeypoints(const std::vector<std::vector<KptInf>>& a, const std::vector<std::vector<KptInf>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() || !SameBytes(a[i].data(), b[i].data(), a[i].size() * sizeof(KptInf))) return false;
  }
  return true;
}

// Index of the largest box (the earlier of equal ones), -1 when no box has
// a positive area; on exact corner differences.
int64_t LargestBox(const PoseFrameResult& r) {
  int64_t choice = -1;
  double best = 0.0;
  for (size_t i = 0; i < r.det.size(); ++i) {
    const DetInf& d = r.det[i];
    const double area = static_cast<double>(static_cast<float>(d.x2 - d.x1) * static_cast<float>(d.y2 - d.y1));
    if (area > best) {
      choice = static_cast<int64_t>(i);
      best = area;
    }
  }
  return choice;
}

// Whether keypoint k lies inside the box, positions taken relative to it as
// the rules take them: a coordinate above 0 after the box's corner is
// subtracted and the box size caps it.
bool VisibleInBox(const std::vector<KptInf>& kp, size_t k, const DetInf& box) {
  if (k >= kp.size()) return false;
  auto inside = [](float v, int32_t origin, int32_t end) {
    float rel = v - static_cast<float>(origin);
    const float size = static_cast<float>(end - origin);
    if (rel > size) rel = size;
    return rel > 0.0f;
  };
  return inside(kp[k].x, box.x1, box.x2) || inside(kp[k].y, box.y1, box.y2);
}

// The documented rule for "a usable person", on exact corner differences.
bool Usable(const PoseFrameResult& r, int32_t min_visible) {
  const int64_t choice = LargestBox(r);
  if (choice < 0 || static_cast<size_t>(choice) >= r.kpt.size() || r.kpt[choice].size() < 5) return false;
  const std::vector<KptInf>& kp = r.kpt[choice];
  bool face = false;
  for (size_t k = 0; k < 5; ++k) face = face || kp[k].score > 0.0f;
  int64_t visible = 0;
  for (const KptInf& k : kp) visible += (k.x > 0.0f && k.y > 0.0f) ? 1 : 0;
  return face && visible >= min_visible;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  VostrelHyperParameters block;
  VostrelParams& p = block.params;
  p.min_visible_kpts = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegral<int32_t>()
                                                            : in.ConsumeIntegralInRange(0, 17);
  p.hand_face_ratio_thresh = Value(in, 0.0f, 10.0f);
  p.wrist_elbow_angle_thresh = Value(in, 0.0f, 90.0f);
  p.nose_shoulder_ratio_thresh = Value(in, 0.0f, 3.0f);
  p.hand_shoulder_ratio_thresh = Value(in, 0.0f, 3.0f);
  p.shoulder_angle_thresh = Value(in, 0.0f, 90.0f);
  p.ear_shoulder_ratio_max = Value(in, 0.0f, 3.0f);

  PoseFrameResult result;
  result.det.resize(in.ConsumeIntegralInRange<size_t>(0, 4));
  bool small_corners = true;
  for (DetInf& d : result.det) {
    d = {Corner(in), Corner(in), Corner(in), Corner(in), Value(in, 0.0f, 1.0f)};
    for (int32_t c : {d.x1, d.y1, d.x2, d.y2}) small_corners = small_corners && c > -(1 << 20) && c < (1 << 20);
  }
  const size_t lists = in.ConsumeBool() ? result.det.size() : in.ConsumeIntegralInRange<size_t>(0, 5);
  result.kpt.resize(lists);
  for (std::vector<KptInf>& list : result.kpt) {
    list.resize(in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange<size_t>(0, 20) : 17);
    for (KptInf& k : list) {
      // Absent keypoints are zeroed, as inference leaves them.
      if (in.ConsumeIntegralInRange(0, 4) == 0) {
        k = {0.0f, 0.0f, 0.0f};
      } else {
        k = {Value(in, -20.0f, 1300.0f), Value(in, -20.0f, 1300.0f), Value(in, 0.0f, 1.0f)};
      }
    }
  }
  result.side_face = in.ConsumeBool();
  result.posture_code = 77;
  result.measurements["earlier"] = 1.0f;
  const PoseFrameResult before = result;

  const bool usable = detectPosture(cv::Mat(), result, block);

  FUZZ_CHECK(SameBoxes(result.det, before.det) && SameKeypoints(result.kpt, before.kpt),
             "detectPosture changed the boxes or keypoints it was given");
  if (!usable) {
    FUZZ_CHECK(result.posture_code == 4, "posture code " + std::to_string(result.posture_code) + " on false");
    FUZZ_CHECK(result.side_face == before.side_face && result.measurements == before.measurements,
               "a false return wrote more than the code");
  } else {
    const int32_t c = result.posture_code;
    FUZZ_CHECK(c == -1 || c == 1 || c == 2 || c == 3, "posture code " + std::to_string(c));
    for (const auto& m : result.measurements) {
      FUZZ_CHECK(m.first == "earlier" || MeasurementNames().count(m.first) == 1, "measurement '" + m.first + "'");
    }
  }
  if (small_corners) {
    FUZZ_CHECK(usable == Usable(before, p.min_visible_kpts),
               "detectPosture returned " + std::to_string(usable) + " against the usable-person rule");
    // Without a shoulder in the box no finding is trusted.
    if (usable) {
      const int64_t choice = LargestBox(before);
      const DetInf& box = before.det[choice];
      const std::vector<KptInf>& kp = before.kpt[choice];
      if (!VisibleInBox(kp, 5, box) && !VisibleInBox(kp, 6, box)) {
        FUZZ_CHECK(result.posture_code == -1, "posture code " + std::to_string(result.posture_code) +
                                                   " without a visible shoulder");
      }
    }
  }
  return 0;
}
