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
#include <unordered_map>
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

using Measurements = std::unordered_map<std::string, float>;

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

// Which person the rules look at: the largest box by its int32 corner
// differences, ties to the earlier box, a box of area 0 or less never. The
// detector picks its single person for posture differently (float edges
// before rounding, ties to the higher score) and earlier; this rule sees the
// rounded, stored boxes and also serves callers that pass several. Both rules
// are part of the contract, so they stay two.
bool SelectPerson(const PoseFrameResult& result, size_t& choice) {
  bool selected = false;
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
  return selected && choice < result.kpt.size();
}

// Enough of the person for the rules: five keypoints, a scored face point and
// `min_visible` keypoints inside the image (counted in frame coordinates).
bool Usable(const std::vector<KptInf>& kp, int32_t min_visible) {
  if (kp.size() < kMinKeypoints) return false;
  bool face_scored = false;
  for (size_t i = kNose; i <= kRightEar; ++i) face_scored = face_scored || kp[i].score > 0.0f;
  int64_t visible = 0;
  for (const KptInf& k : kp) {
    if (k.x > 0.0f && k.y > 0.0f) ++visible;
  }
  return face_scored && visible >= static_cast<int64_t>(min_visible);
}

// The keypoints relative to the box, at least the eleven the rules read.
std::vector<KptInf> InBox(std::vector<KptInf> kp, const DetInf& box, float W, float H) {
  for (KptInf& k : kp) {
    k.x = ToBox(k.x, box.x1, W);
    k.y = ToBox(k.y, box.y1, H);
  }
  // A short list reads as absent keypoints beyond its end.
  if (kp.size() < kRuleKeypoints) kp.resize(kRuleKeypoints, KptInf{0.0f, 0.0f, 0.0f});
  return kp;
}

bool FrontalFace(const std::vector<KptInf>& kp, const VostrelParams& p) {
  const KptInf& N = kp[kNose];
  const KptInf& LS = kp[kLeftShoulder];
  const KptInf& RS = kp[kRightShoulder];
  const float ear_dist = Dist(kp[kRightEar], kp[kLeftEar]);
  const float eye_dist = Dist(kp[kRightEye], kp[kLeftEye]);
  return Present(RS) && Present(LS) && RS.x < N.x && N.x < LS.x &&
         std::fabs(N.x - 0.5f * (kp[kRightEar].x + kp[kLeftEar].x)) < ear_dist / 3.0f &&
         std::fabs(N.x - 0.5f * (kp[kRightEye].x + kp[kLeftEye].x)) < eye_dist / 3.0f &&
         ear_dist / Dist(RS, LS) < p.ear_shoulder_ratio_max;
}

// Frontal faces only: the shoulder line's angle, and whether it is uneven.
bool UnevenShoulders(const std::vector<KptInf>& kp, const VostrelParams& p, Measurements& m) {
  const KptInf& LS = kp[kLeftShoulder];
  const KptInf& RS = kp[kRightShoulder];
  const float a = atan2f(std::fabs(LS.y - RS.y), std::fabs(LS.x - RS.x)) * 180.0f;
  const float angle = static_cast<float>(static_cast<double>(a) / kPi);
  m["shoulder_angle_deg"] = angle;
  return angle > p.shoulder_angle_thresh;
}

struct Shoulders {
  bool any = false;  // at least one shoulder present
  bool both = false;
  float y_top = 0.0f;     // the upper shoulder's y (0 with none)
  float y_bottom = 0.0f;  // the lower shoulder's y (0 with none)
};

Shoulders ShoulderHeights(const std::vector<KptInf>& kp) {
  const KptInf& LS = kp[kLeftShoulder];
  const KptInf& RS = kp[kRightShoulder];
  Shoulders s;
  s.any = Present(LS) || Present(RS);
  s.both = Present(LS) && Present(RS);
  if (s.both) {
    s.y_top = std::fmin(LS.y, RS.y);
    s.y_bottom = std::fmax(LS.y, RS.y);
  } else if (s.any) {
    s.y_top = s.y_bottom = Present(LS) ? LS.y : RS.y;
  }
  return s;
}

struct HeadDown {
  bool measured = false;  // nose and a shoulder present
  bool down = false;
};

HeadDown MeasureHeadDown(const std::vector<KptInf>& kp, const Shoulders& shoulders, const VostrelParams& p,
                         Measurements& m) {
  HeadDown head;
  head.measured = Present(kp[kNose]) && shoulders.any;
  if (!head.measured) return head;
  const float ratio = kp[kNose].y / shoulders.y_top;
  m["nose_2_shoulder_height_ratio"] = ratio;
  head.down = ratio > p.nose_shoulder_ratio_thresh;
  return head;
}

struct Hands {
  float d10 = 0.0f;  // wrist 10 to the nose
  float d9 = 0.0f;   // wrist 9 to the nose
  bool near_face = false;
};

// Wrist-to-nose distances over the face width. "left_" keys follow the image
// side: the right arm (8, 10).
Hands MeasureHands(const std::vector<KptInf>& kp, const VostrelParams& p, Measurements& m) {
  const KptInf& N = kp[kNose];
  const float face_width = 0.5f * (Dist(kp[kRightEye], kp[kRightEar]) + Dist(kp[kLeftEye], kp[kLeftEar]));
  Hands hands;
  hands.d10 = Dist(kp[kRightWrist], N);
  hands.d9 = Dist(kp[kLeftWrist], N);
  const float left_ratio = hands.d10 / face_width;
  const float right_ratio = hands.d9 / face_width;
  m["left_hand_face_2_face_width_ratio"] = left_ratio;
  m["right_hand_face_2_face_width_ratio"] = right_ratio;
  hands.near_face = left_ratio < p.hand_face_ratio_thresh || right_ratio < p.hand_face_ratio_thresh;
  return hands;
}

struct Forearm {
  bool computed = false;
  float angle = 0.0f;
  bool raised = false;
};

// A cheek resting on a hand: a wrist at face height with both shoulders low
// in the box, or a raised forearm with a hand near the face.
bool CheekOnHand(const std::vector<KptInf>& kp, float H, bool frontal, const Shoulders& shoulders,
                 const Hands& hands, const VostrelParams& p, Measurements& m) {
  const KptInf& N = kp[kNose];
  const KptInf& LS = kp[kLeftShoulder];
  const KptInf& RS = kp[kRightShoulder];
  const float y_bottom = shoulders.y_bottom;
  const float k = frontal ? 1.15f : 1.05f;
  const bool shoulders_low = shoulders.both && H - RS.y < 0.1f * H && H - LS.y < 0.1f * H;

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
  if (!(face10 || face9 || (hands.near_face && (arm10.raised || arm9.raised)))) return false;
  if (arm10.raised || face10) m["cheek_left_elbow_wrist_angle"] = arm10.angle;
  if (arm9.raised || face9) m["cheek_right_elbow_wrist_angle"] = arm9.angle;
  return true;
}

bool LyingOnTheDesk(const std::vector<KptInf>& kp, float H, bool frontal, const Shoulders& shoulders,
                    const HeadDown& head, const Hands& hands, const VostrelParams& p, Measurements& m) {
  const KptInf& N = kp[kNose];
  bool lying = false;
  if (frontal) {
    const float shoulder_dist = Dist(kp[kRightShoulder], kp[kLeftShoulder]);
    const float nearer = std::fmin(hands.d9, hands.d10);
    m["hand_face_2_shoulder_width_ratio"] = nearer / shoulder_dist;
    lying = head.down && hands.near_face && nearer < p.hand_shoulder_ratio_thresh * shoulder_dist;
  } else {
    lying = N.y > (p.nose_shoulder_ratio_thresh + 0.2f) * shoulders.y_top;
  }
  return lying || !head.measured || N.y >= 0.96f * H;
}

}  // namespace

bool detectPosture(const cv::Mat&, PoseFrameResult& result, const VostrelHyperParameters& block) {
  const VostrelParams& p = block.params;
  size_t choice = 0;
  if (!SelectPerson(result, choice) || !Usable(result.kpt[choice], p.min_visible_kpts)) {
    result.posture_code = vostrel::kPostureNoPerson;
    return false;
  }
  const DetInf box = result.det[choice];
  const float W = static_cast<float>(Span(box.x1, box.x2));
  const float H = static_cast<float>(Span(box.y1, box.y2));
  // A copy: the result keeps its keypoints in frame coordinates.
  const std::vector<KptInf> kp = InBox(result.kpt[choice], box, W, H);
  Measurements& m = result.measurements;

  const bool frontal = FrontalFace(kp, p);
  result.side_face = !frontal;
  // Later findings override earlier ones, which sets their precedence.
  int32_t code = vostrel::kPostureNone;
  if (frontal && UnevenShoulders(kp, p, m)) code = vostrel::kPostureUnevenShoulders;
  const Shoulders shoulders = ShoulderHeights(kp);
  const HeadDown head = MeasureHeadDown(kp, shoulders, p, m);
  if (head.down) code = vostrel::kPostureHeadDownOrLying;
  const Hands hands = MeasureHands(kp, p, m);
  if (CheekOnHand(kp, H, frontal, shoulders, hands, p, m)) code = vostrel::kPostureCheekOnHand;
  if (LyingOnTheDesk(kp, H, frontal, shoulders, head, hands, p, m)) code = vostrel::kPostureHeadDownOrLying;

  // Without a shoulder no finding is trusted.
  result.posture_code = shoulders.any ? code : vostrel::kPostureNone;
  return true;
}
