// Rule-based sitting-posture classification of the most prominent person.
//
// Arithmetic is single precision except the two angle conversions, which run
// in double, so results agree on x86_64 and Arm. Divisions by a zero
// distance or height are left unguarded: the infinity or NaN is stored as the
// measurement and every comparison with NaN is false.
#include "posture/posture.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;

// COCO body order; the rules use the first eleven.
enum Keypoint : size_t {
  kNose = 0,
  kLeftEye = 1,
  kRightEye = 2,
  kLeftEar = 3,
  kRightEar = 4,
  kLeftShoulder = 5,
  kRightShoulder = 6,
  kLeftElbow = 7,
  kRightElbow = 8,
  kLeftWrist = 9,
  kRightWrist = 10,
  kRuleKeypoints = 11,
};

constexpr size_t kMinKeypoints = 5;

constexpr int32_t kCodeNoUsablePerson = 4;
constexpr int32_t kCodeNone = -1;
constexpr int32_t kCodeCheekOnHand = 1;
constexpr int32_t kCodeHeadDownOrLying = 2;
constexpr int32_t kCodeUnevenShoulders = 3;

// A 32-bit difference with two's-complement wrap-around instead of signed
// overflow, so extreme corners stay defined behaviour.
int32_t Span(int32_t low, int32_t high) {
  return static_cast<int32_t>(static_cast<uint32_t>(high) - static_cast<uint32_t>(low));
}

float Dist(const KptInf& a, const KptInf& b) { return hypotf(a.x - b.x, a.y - b.y); }

bool Present(const KptInf& k) { return k.x > 0.0f || k.y > 0.0f; }

// Moves a coordinate into the box: offset by the corner, capped at the box
// size, and anything not above 0 (including NaN) becomes 0.
float ToBox(float value, int32_t origin, float size) {
  float v = value - static_cast<float>(origin);
  if (v > size) v = size;
  if (!(v > 0.0f)) v = 0.0f;
  return v;
}

// Angle of the forearm elbow-wrist to the horizontal, degrees in [0, 90].
float ForearmAngle(const KptInf& elbow, const KptInf& wrist) {
  const float dx = elbow.x - wrist.x;
  if (std::fabs(dx) < 1e-6f) return 90.0f;
  const float slope = std::fabs((elbow.y - wrist.y) / dx);
  return static_cast<float>(std::atan(static_cast<double>(slope)) * 180.0 / kPi);
}

struct Forearm {
  bool computed = false;
  float angle = 0.0f;
  bool raised = false;
};

}  // namespace

bool detectPosture(const cv::Mat&, PoseFrameResult& result, const VostrelHyperParameters& block) {
  const VostrelParams& p = block.params;

  // Largest box wins; ties keep the earlier one, area 0 or less never wins.
  bool selected = false;
  size_t choice = 0;
  float best = 0.0f;
  for (size_t i = 0; i < result.det.size(); ++i) {
    const DetInf& d = result.det[i];
    const float area = static_cast<float>(Span(d.x1, d.x2)) * static_cast<float>(Span(d.y1, d.y2));
    if (area > best) {
      selected = true;
      choice = i;
      best = area;
    }
  }
  // A box without a keypoint list counts as a person without keypoints.
  if (!selected || choice >= result.kpt.size()) {
    result.posture_code = kCodeNoUsablePerson;
    return false;
  }
  const DetInf box = result.det[choice];
  std::vector<KptInf> kp = result.kpt[choice];

  if (kp.size() < kMinKeypoints) {
    result.posture_code = kCodeNoUsablePerson;
    return false;
  }
  bool face_scored = false;
  for (size_t i = kNose; i <= kRightEar; ++i) face_scored = face_scored || kp[i].score > 0.0f;
  int64_t visible = 0;
  for (const KptInf& k : kp) {
    if (k.x > 0.0f && k.y > 0.0f) ++visible;
  }
  if (!face_scored || visible < static_cast<int64_t>(p.min_visible_kpts)) {
    result.posture_code = kCodeNoUsablePerson;
    return false;
  }

  const float W = static_cast<float>(Span(box.x1, box.x2));
  const float H = static_cast<float>(Span(box.y1, box.y2));
  for (KptInf& k : kp) {
    k.x = ToBox(k.x, box.x1, W);
    k.y = ToBox(k.y, box.y1, H);
  }
  // A short list reads as absent keypoints beyond its end.
  if (kp.size() < kRuleKeypoints) kp.resize(kRuleKeypoints, KptInf{0.0f, 0.0f, 0.0f});

  const KptInf& N = kp[kNose];
  const KptInf& eye1 = kp[kLeftEye];
  const KptInf& eye2 = kp[kRightEye];
  const KptInf& ear3 = kp[kLeftEar];
  const KptInf& ear4 = kp[kRightEar];
  const KptInf& LS = kp[kLeftShoulder];
  const KptInf& RS = kp[kRightShoulder];
  const bool has_ls = Present(LS);
  const bool has_rs = Present(RS);
  auto& m = result.measurements;
  int32_t code = kCodeNone;

  // Face orientation.
  const float ear_dist = Dist(ear4, ear3);
  const float eye_dist = Dist(eye2, eye1);
  const float shoulder_dist = Dist(RS, LS);
  const bool frontal = has_rs && has_ls && RS.x < N.x && N.x < LS.x &&
                       std::fabs(N.x - 0.5f * (ear4.x + ear3.x)) < ear_dist / 3.0f &&
                       std::fabs(N.x - 0.5f * (eye2.x + eye1.x)) < eye_dist / 3.0f &&
                       ear_dist / shoulder_dist < p.ear_shoulder_ratio_max;
  result.side_face = !frontal;

  // Shoulder angle.
  if (frontal) {
    const float a = atan2f(std::fabs(LS.y - RS.y), std::fabs(LS.x - RS.x)) * 180.0f;
    const float angle = static_cast<float>(static_cast<double>(a) / kPi);
    m["shoulder_angle_deg"] = angle;
    if (angle > p.shoulder_angle_thresh) code = kCodeUnevenShoulders;
  }

  // Shoulder heights.
  float y_top = 0.0f;
  float y_bottom = 0.0f;
  if (has_ls && has_rs) {
    y_top = std::fmin(LS.y, RS.y);
    y_bottom = std::fmax(LS.y, RS.y);
  } else if (has_ls || has_rs) {
    y_top = y_bottom = has_ls ? LS.y : RS.y;
  }

  // Head down.
  const bool nose_ratio_computed = Present(N) && (has_ls || has_rs);
  bool head_down = false;
  if (nose_ratio_computed) {
    const float ratio = N.y / y_top;
    m["nose_2_shoulder_height_ratio"] = ratio;
    head_down = ratio > p.nose_shoulder_ratio_thresh;
    if (head_down) code = kCodeHeadDownOrLying;
  }

  // Hands and cheek. "left_" keys follow the image side: right arm (8, 10).
  const float face_width = 0.5f * (Dist(eye2, ear4) + Dist(eye1, ear3));
  const float d10 = Dist(kp[kRightWrist], N);
  const float d9 = Dist(kp[kLeftWrist], N);
  const float left_ratio = d10 / face_width;
  const float right_ratio = d9 / face_width;
  m["left_hand_face_2_face_width_ratio"] = left_ratio;
  m["right_hand_face_2_face_width_ratio"] = right_ratio;
  const bool hand_near_face = left_ratio < p.hand_face_ratio_thresh || right_ratio < p.hand_face_ratio_thresh;

  const float k = frontal ? 1.15f : 1.05f;
  const bool shoulders_low = has_rs && has_ls && H - RS.y < 0.1f * H && H - LS.y < 0.1f * H;

  auto forearm = [&](const KptInf& elbow, const KptInf& wrist) {
    Forearm f;
    if (!(elbow.score > 0.0f && wrist.score > 0.0f)) return f;
    f.computed = true;
    f.angle = ForearmAngle(elbow, wrist);
    f.raised = elbow.y > 1.1f * y_bottom && wrist.y < k * y_bottom && wrist.y > N.y &&
               f.angle > p.wrist_elbow_angle_thresh;
    return f;
  };
  const Forearm arm10 = forearm(kp[kRightElbow], kp[kRightWrist]);
  const Forearm arm9 = forearm(kp[kLeftElbow], kp[kLeftWrist]);
  if (arm10.computed) m["left_wrist_elbow_angle_deg"] = arm10.angle;
  if (arm9.computed) m["right_wrist_elbow_angle_deg"] = arm9.angle;

  auto at_face_height = [&](const KptInf& wrist) {
    return shoulders_low && wrist.score > 0.0f && N.y < wrist.y && wrist.y < k * y_bottom;
  };
  const bool face10 = at_face_height(kp[kRightWrist]);
  const bool face9 = at_face_height(kp[kLeftWrist]);
  if (face10 || face9 || (hand_near_face && (arm10.raised || arm9.raised))) {
    code = kCodeCheekOnHand;
    if (arm10.raised || face10) m["cheek_left_elbow_wrist_angle"] = arm10.angle;
    if (arm9.raised || face9) m["cheek_right_elbow_wrist_angle"] = arm9.angle;
  }

  // Lying on the desk.
  bool lying = false;
  if (frontal) {
    const float nearer = std::fmin(d9, d10);
    m["hand_face_2_shoulder_width_ratio"] = nearer / shoulder_dist;
    lying = head_down && hand_near_face && nearer < p.hand_shoulder_ratio_thresh * shoulder_dist;
  } else {
    lying = N.y > (p.nose_shoulder_ratio_thresh + 0.2f) * y_top;
  }
  lying = lying || !nose_ratio_computed || N.y >= 0.96f * H;
  if (lying) code = kCodeHeadDownOrLying;

  // Without a shoulder no finding is trusted.
  result.posture_code = (has_ls || has_rs) ? code : kCodeNone;
  return true;
}
