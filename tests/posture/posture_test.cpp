// Posture classification on hand-built keypoint sets of a person at a desk.
//
// Every person sits in the box (100, 50)-(500, 450), so W = H = 400, and is
// written below in box coordinates; the fixture shifts present keypoints into
// the frame and leaves absent ones at (0, 0, 0), as the detector stores them.
// Distances are chosen as 3-4-5 triangles so most expected values are exact.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "posture/hyper_parameters.h"
#include "posture/posture.h"
#include "vostrel/vostrel.h"

namespace {

// Given to every present keypoint by default; absent ones have score 0.
constexpr float kScore = 0.8f;
constexpr int32_t kOriginX = 100;
constexpr int32_t kOriginY = 50;
// The corner has to match kOriginX and kOriginY, because Framed shifts poses by those two and not
// by the box.
const DetInf kBox{kOriginX, kOriginY, 500, 450, 0.9f};
// Expected when a wrist is some distance from the nose but the face width is 0: 300 / 0.
const float kInf = std::numeric_limits<float>::infinity();
// Expected for 0 / 0, a wrist exactly on the nose with face width 0, and also used as an input
// coordinate.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The values are list positions, in the usual COCO order, so kLElb is 7, kLWr is 9 and kRWr is 10,
// the numbers some case names use. Left and right are the person's own: facing the camera, the
// left shoulder has the larger x. Hips and legs, 11 to 16, have no name here because no case sets
// them.
enum : size_t { kNose, kLEye, kREye, kLEar, kREar, kLSh, kRSh, kLElb, kRElb, kLWr, kRWr };

// Replaces one whole keypoint, in box coordinates. Leaving out the score makes the point present.
struct Edit {
  size_t index;
  float x;
  float y;
  float score = kScore;
};
Edit Absent(size_t index) { return Edit{index, 0.0f, 0.0f, 0.0f}; }

// Frontal person, level shoulders at y 200 (200 apart), face width 50, both
// forearms at 45 degrees with the wrists 300 from the nose; hips and legs
// hidden by the desk.
std::vector<KptInf> BasePose() {
  // The face width of 50 is the distance from an eye to the ear on the same side: (220, 80) to
  // (250, 120) is 30 across and 40 down. Each wrist is 180 across and 240 down from the nose, so
  // 300 away, which gives 300 / 50 = 6 face widths and 300 / 200 = 1.5 shoulder widths.
  std::vector<KptInf> p(17, KptInf{0.0f, 0.0f, 0.0f});
  p[kNose] = {200, 100, kScore};
  p[kLEye] = {220, 80, kScore};
  p[kREye] = {180, 80, kScore};
  p[kLEar] = {250, 120, kScore};
  p[kREar] = {150, 120, kScore};
  p[kLSh] = {300, 200, kScore};
  p[kRSh] = {100, 200, kScore};
  p[kLElb] = {300, 260, kScore};
  p[kRElb] = {100, 260, kScore};
  p[kLWr] = {380, 340, kScore};
  p[kRWr] = {20, 340, kScore};
  return p;
}

// Box coordinates to frame coordinates; absent keypoints stay zeroed.
std::vector<KptInf> ToFrame(std::vector<KptInf> pose, int32_t x1, int32_t y1) {
  // The list is taken by value, so the caller's pose stays in box coordinates and can be placed
  // again in another box. With kBox the nose at (200, 100) moves to (300, 150).
  for (KptInf& k : pose) {
    // Shifting an absent point would turn (0, 0) into the box corner (100, 50), which is not how
    // the detector stores it. A NaN coordinate with a positive score passes through and stays NaN.
    if (k.score > 0.0f) {
      k.x += static_cast<float>(x1);
      k.y += static_cast<float>(y1);
    }
  }
  return pose;
}

// The pose is shifted by the corner of the box given, so the two agree for any box. Code and
// side_face start as -1 and false, so a case expecting those same values does not show that they
// were written.
PoseFrameResult OnePerson(const DetInf& box, const std::vector<KptInf>& pose) {
  PoseFrameResult r{};
  r.has_person = true;
  r.det = {box};
  r.kpt = {ToFrame(pose, box.x1, box.y1)};
  r.posture_code = -1;
  r.side_face = false;
  return r;
}

constexpr double kPi = 3.141592653589793;
// Works in double and narrows once at the end, which keeps the expected angles within the few
// units in the last place that EXPECT_FLOAT_EQ allows.
float Deg(double radians) { return static_cast<float>(radians * 180.0 / kPi); }

using Expected = std::map<std::string, float>;

// Key sets are compared first, so a measurement that should not have been written fails the case
// just as a missing one does. Values are compared after that, even if the sets differ, so one run
// reports all the differences.
void ExpectMeasurements(const std::unordered_map<std::string, float>& actual, const Expected& expected) {
  std::vector<std::string> keys;
  for (const auto& kv : actual) keys.push_back(kv.first);
  // The actual map is unordered; the expected keys come out of a std::map already sorted, so only
  // this side needs sorting.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> expected_keys;
  for (const auto& kv : expected) expected_keys.push_back(kv.first);
  EXPECT_EQ(keys, expected_keys);
  for (const auto& kv : expected) {
    auto it = actual.find(kv.first);
    // A missing key was already reported by the comparison of key sets; going on would dereference
    // end().
    if (it == actual.end()) continue;
    const float want = kv.second;
    const float got = it->second;
    // NaN is not equal to itself, so it needs its own test. Infinity is compared exactly, which
    // also checks its sign.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << kv.first << " = " << got;
    } else if (std::isinf(want)) {
      EXPECT_EQ(got, want) << kv.first;
    } else {
      EXPECT_FLOAT_EQ(got, want) << kv.first;
    }
  }
}

// Measurements hold the complete set of keys the classifier should write, so leaving one out
// states that it must not appear.
struct DeskCase {
  const char* name;
  std::vector<Edit> edits;  // applied to BasePose()
  // In the cases below, 1 goes with cheek or chin on a hand, 2 with head down or lying, 3 with
  // uneven shoulders, and -1 with no finding.
  int32_t code;
  bool side_face;
  Expected measurements;
  // Applied after the edits. With 7, the shoulders are the last points left, and elbows and wrists
  // are missing from the list, not just zeroed.
  size_t keep = 17;                        // keypoints left in the list
  // Raised to 5 in one case, where the nose ratio of 1.95 can then no longer exceed it; code 2
  // must come from the nose being at the bottom of the box.
  float nose_shoulder_ratio_thresh = 0.9f;  // all other thresholds default
};

// Head lowered: nose at y 190 (ratio 0.95), face width 50, wrists 200 from
// the nose on 45-degree forearms.
const std::vector<Edit> kHeadDown = {{kNose, 200, 190},  {kLEye, 220, 170}, {kREye, 180, 170}, {kLEar, 250, 210},
                                     {kREar, 150, 210},  {kLElb, 240, 270}, {kRElb, 160, 270}, {kLWr, 320, 350},
                                     {kRWr, 80, 350}};

// Edits are applied in order, so an entry in more overrides one in base for the same keypoint:
// kHeadDown puts wrist 9 at (320, 350), and the folded-arms case then moves it to (230, 230).
std::vector<Edit> Plus(std::vector<Edit> base, const std::vector<Edit>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Side face turned to the image left, shoulders in the bottom tenth of the
// box, wrist 9 under the chin and wrist 10 on the desk at the box edge.
const std::vector<Edit> kSideChin = {{kNose, 130, 200}, {kREye, 140, 170}, {kLEye, 170, 170}, {kREar, 170, 210},
                                     {kLEar, 200, 210}, {kRSh, 100, 380},  {kLSh, 300, 380},  Absent(kLElb),
                                     Absent(kRElb),     {kRWr, 60, 400},   {kLWr, 160, 240}};

// Slope of a forearm that covers 40 across and 160 down, such as elbow 8 at (130, 300) with wrist
// 10 at (170, 140); about 76 degrees.
const float kAtan4 = Deg(std::atan(4.0));
// About 16.3 degrees. The shoulders are then 250 apart, as 70-240-250 is a right triangle, so
// wrists 300 from the nose give 300 / 250 = 1.2.
const float kUneven = Deg(std::atan2(70.0, 240.0));  // shoulders 240 apart, 70 lower

// Keys starting with left_ belong to wrist 10 and elbow 8, on the image's left, and right_ to
// wrist 9 and elbow 7, the reverse of the enum names. The nose ratio divides the nose's y by the y
// of the higher shoulder: 180 / 150 = 1.2. An absent wrist counts as the box corner in the
// hand-to-face distances, giving hypot(200, 100) / 50 for a nose at (200, 100), but a forearm
// angle is expected only when both elbow and wrist are present. Shoulder angle and
// hand-to-shoulder ratio appear only in frontal cases.
std::vector<DeskCase> DeskCases() {
  return {
      {"frontal, level shoulders, hands on the desk",
       {},
       -1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", 6.0f},
        {"right_hand_face_2_face_width_ratio", 6.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f},
        {"hand_face_2_shoulder_width_ratio", 1.5f}}},
      {"frontal, left shoulder dropped",
       {{kLSh, 340, 270}},
       3,
       false,
       {{"shoulder_angle_deg", kUneven},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", 6.0f},
        {"right_hand_face_2_face_width_ratio", 6.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f},
        {"hand_face_2_shoulder_width_ratio", 1.2f}}},
      {"ears wide against the shoulders: side face, so a hand at 1.1 x shoulder height rests on nothing",
       {{kLEar, 270, 120}, {kREar, 130, 120}, {kRWr, 170, 220}, {kRElb, 150, 300}},
       -1,
       true,
       {{"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", std::hypot(30.0f, 120.0f) / std::hypot(50.0f, 40.0f)},
        {"right_hand_face_2_face_width_ratio", 300.0f / std::hypot(50.0f, 40.0f)},
        {"left_wrist_elbow_angle_deg", kAtan4},
        {"right_wrist_elbow_angle_deg", 45.0f}}},
      {"right shoulder on the box's left edge still counts",
       {{kRSh, 0, 200}},
       -1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", 6.0f},
        {"right_hand_face_2_face_width_ratio", 6.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f},
        {"hand_face_2_shoulder_width_ratio", 1.0f}}},
      {"head leaning out past the right shoulder makes a side face",
       {{kNose, 80, 100}, {kLEye, 100, 80}, {kREye, 60, 80}, {kLEar, 130, 120}, {kREar, 30, 120}},
       -1,
       true,
       {{"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", std::hypot(60.0f, 240.0f) / 50.0f},
        {"right_hand_face_2_face_width_ratio", std::hypot(300.0f, 240.0f) / 50.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f}}},
      {"eyes off-centre from the nose make a side face",
       {{kLEye, 240, 80}, {kREye, 200, 80}, {kLEar, 270, 120}, {kREar, 170, 120}},
       -1,
       true,
       {{"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", 6.0f},
        {"right_hand_face_2_face_width_ratio", 6.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f}}},
      {"frontal, head down",
       kHeadDown,
       2,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.95f},
        {"left_hand_face_2_face_width_ratio", 4.0f},
        {"right_hand_face_2_face_width_ratio", 4.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f},
        {"hand_face_2_shoulder_width_ratio", 1.0f}}},
      {"head down beats uneven shoulders",
       Plus(kHeadDown, {{kLSh, 340, 270}}),
       2,
       false,
       {{"shoulder_angle_deg", kUneven},
        {"nose_2_shoulder_height_ratio", 0.95f},
        {"left_hand_face_2_face_width_ratio", 4.0f},
        {"right_hand_face_2_face_width_ratio", 4.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f},
        {"hand_face_2_shoulder_width_ratio", 0.8f}}},
      {"lying on folded arms, wrists beside the face",
       Plus(kHeadDown, {{kLElb, 330, 230}, {kRElb, 70, 230}, {kLWr, 230, 230}, {kRWr, 170, 230}}),
       2,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.95f},
        {"left_hand_face_2_face_width_ratio", 1.0f},
        {"right_hand_face_2_face_width_ratio", 1.0f},
        {"left_wrist_elbow_angle_deg", 0.0f},
        {"right_wrist_elbow_angle_deg", 0.0f},
        {"hand_face_2_shoulder_width_ratio", 0.25f}}},
      {"chin on the right hand (wrist 10)",
       {{kRWr, 170, 140}, {kRElb, 130, 300}},
       1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", 1.0f},
        {"right_hand_face_2_face_width_ratio", 6.0f},
        {"left_wrist_elbow_angle_deg", kAtan4},
        {"right_wrist_elbow_angle_deg", 45.0f},
        {"cheek_left_elbow_wrist_angle", kAtan4},
        {"hand_face_2_shoulder_width_ratio", 0.25f}}},
      {"chin on the left hand (wrist 9), forearm upright",
       {{kLWr, 230, 140}, {kLElb, 230, 300}},
       1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", 6.0f},
        {"right_hand_face_2_face_width_ratio", 1.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 90.0f},
        {"cheek_right_elbow_wrist_angle", 90.0f},
        {"hand_face_2_shoulder_width_ratio", 0.25f}}},
      {"hands at the face, but wrist 10 above the nose and elbow 7 at shoulder height",
       {{kRWr, 170, 60}, {kRElb, 110, 300}, {kLWr, 230, 140}, {kLElb, 250, 210}},
       -1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", 1.0f},
        {"right_hand_face_2_face_width_ratio", 1.0f},
        {"left_wrist_elbow_angle_deg", kAtan4},
        {"right_wrist_elbow_angle_deg", Deg(std::atan(3.5))},
        {"hand_face_2_shoulder_width_ratio", 0.25f}}},
      {"forearm raised away from the face",
       {{kRWr, 20, 200}, {kRElb, 40, 280}},
       -1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", std::hypot(180.0f, 100.0f) / 50.0f},
        {"right_hand_face_2_face_width_ratio", 6.0f},
        {"left_wrist_elbow_angle_deg", kAtan4},
        {"right_wrist_elbow_angle_deg", 45.0f},
        {"hand_face_2_shoulder_width_ratio", std::hypot(180.0f, 100.0f) / 200.0f}}},
      {"hand under the chin on a flat forearm, shoulders high",
       {{kLWr, 220, 150}, {kLElb, 400, 250}},
       -1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", 6.0f},
        {"right_hand_face_2_face_width_ratio", std::hypot(20.0f, 50.0f) / 50.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", Deg(std::atan(100.0 / 180.0))},
        {"hand_face_2_shoulder_width_ratio", std::hypot(20.0f, 50.0f) / 200.0f}}},
      {"cheek on hand beats head down (wrist 145 from the nose)",
       Plus(kHeadDown, {{kRWr, 56, 207}, {kRElb, 36, 287}}),
       1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.95f},
        {"left_hand_face_2_face_width_ratio", 2.9f},
        {"right_hand_face_2_face_width_ratio", 4.0f},
        {"left_wrist_elbow_angle_deg", kAtan4},
        {"right_wrist_elbow_angle_deg", 45.0f},
        {"cheek_left_elbow_wrist_angle", kAtan4},
        {"hand_face_2_shoulder_width_ratio", 0.725f}}},
      {"lying beats cheek on hand (wrist 40 from the nose)",
       Plus(kHeadDown, {{kRWr, 176, 222}, {kRElb, 136, 302}, {kLWr, 230, 230}, {kLElb, 330, 230}}),
       2,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.95f},
        {"left_hand_face_2_face_width_ratio", 0.8f},
        {"right_hand_face_2_face_width_ratio", 1.0f},
        {"left_wrist_elbow_angle_deg", Deg(std::atan(2.0))},
        {"right_wrist_elbow_angle_deg", 0.0f},
        {"cheek_left_elbow_wrist_angle", Deg(std::atan(2.0))},
        {"hand_face_2_shoulder_width_ratio", 0.2f}}},
      {"side face, chin on the left hand, shoulders at the box bottom, elbows out of view",
       kSideChin,
       1,
       true,
       {{"nose_2_shoulder_height_ratio", 200.0f / 380.0f},
        {"left_hand_face_2_face_width_ratio", std::hypot(70.0f, 200.0f) / 50.0f},
        {"right_hand_face_2_face_width_ratio", 1.0f},
        {"cheek_right_elbow_wrist_angle", 0.0f}}},
      {"the same with only the right shoulder at the box bottom",
       Plus(kSideChin, {{kLSh, 300, 300}}),
       -1,
       true,
       {{"nose_2_shoulder_height_ratio", 200.0f / 300.0f},
        {"left_hand_face_2_face_width_ratio", std::hypot(70.0f, 200.0f) / 50.0f},
        {"right_hand_face_2_face_width_ratio", 1.0f}}},
      {"side face with the nose below the shoulder line beats cheek on hand",
       {{kNose, 130, 180},
        {kREye, 140, 150},
        {kLEye, 170, 150},
        {kREar, 170, 190},
        {kLEar, 200, 190},
        {kRSh, 100, 150},
        {kLSh, 300, 200},
        Absent(kLElb),
        Absent(kLWr),
        {kRElb, 130, 275},
        {kRWr, 150, 195}},
       2,
       true,
       {{"nose_2_shoulder_height_ratio", 1.2f},
        {"left_hand_face_2_face_width_ratio", 0.5f},
        {"right_hand_face_2_face_width_ratio", std::hypot(130.0f, 180.0f) / 50.0f},
        {"left_wrist_elbow_angle_deg", kAtan4},
        {"cheek_left_elbow_wrist_angle", kAtan4}}},
      {"nose absent: side face, lying",
       {Absent(kNose), Absent(kLWr), Absent(kRWr)},
       2,
       true,
       {{"left_hand_face_2_face_width_ratio", 0.0f}, {"right_hand_face_2_face_width_ratio", 0.0f}}},
      {"no shoulder: no finding whatever the rest shows",
       {Absent(kLSh), Absent(kRSh)},
       -1,
       true,
       {{"left_hand_face_2_face_width_ratio", 6.0f},
        {"right_hand_face_2_face_width_ratio", 6.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f}}},
      {"only the right shoulder: its height alone is used",
       {Absent(kLSh), {kRSh, 100, 250}},
       -1,
       true,
       {{"nose_2_shoulder_height_ratio", 0.4f},
        {"left_hand_face_2_face_width_ratio", 6.0f},
        {"right_hand_face_2_face_width_ratio", 6.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f}}},
      {"nose at the bottom of the box (head-down threshold out of reach)",
       {{kNose, 200, 390},
        {kLEye, 220, 370},
        {kREye, 180, 370},
        {kLEar, 250, 330},
        {kREar, 150, 330},
        {kLElb, 240, 310},
        {kRElb, 160, 310},
        {kLWr, 320, 230},
        {kRWr, 80, 230}},
       2,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 1.95f},
        {"left_hand_face_2_face_width_ratio", 4.0f},
        {"right_hand_face_2_face_width_ratio", 4.0f},
        {"left_wrist_elbow_angle_deg", 45.0f},
        {"right_wrist_elbow_angle_deg", 45.0f},
        {"hand_face_2_shoulder_width_ratio", 1.0f}},
       17,
       5.0f},
      {"eyes and ears absent, a hand over the nose: face width 0",
       {Absent(kLEye), Absent(kREye), Absent(kLEar), Absent(kREar), {kRWr, 200, 100}},
       -1,
       true,
       {{"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", kNaN},
        {"right_hand_face_2_face_width_ratio", kInf},
        {"left_wrist_elbow_angle_deg", Deg(std::atan(1.6))},
        {"right_wrist_elbow_angle_deg", 45.0f}}},
      {"wrist 9 at NaN lands on the box corner, wrist 10 below the box on its edge",
       {{kLWr, kNaN, kNaN}, {kRWr, 20, 460}},
       -1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", std::hypot(180.0f, 300.0f) / 50.0f},
        {"right_hand_face_2_face_width_ratio", std::hypot(200.0f, 100.0f) / 50.0f},
        {"left_wrist_elbow_angle_deg", Deg(std::atan(140.0 / 80.0))},
        {"right_wrist_elbow_angle_deg", Deg(std::atan(260.0 / 300.0))},
        {"hand_face_2_shoulder_width_ratio", std::hypot(200.0f, 100.0f) / 200.0f}}},
      {"list of 7 keypoints: arms read as absent",
       {},
       -1,
       false,
       {{"shoulder_angle_deg", 0.0f},
        {"nose_2_shoulder_height_ratio", 0.5f},
        {"left_hand_face_2_face_width_ratio", std::hypot(200.0f, 100.0f) / 50.0f},
        {"right_hand_face_2_face_width_ratio", std::hypot(200.0f, 100.0f) / 50.0f},
        {"hand_face_2_shoulder_width_ratio", std::hypot(200.0f, 100.0f) / 200.0f}},
       7},
  };
}

TEST(Posture_Classify, DeskCases) {
  for (const DeskCase& c : DeskCases()) {
    SCOPED_TRACE(c.name);
    std::vector<KptInf> pose = BasePose();
    for (const Edit& e : c.edits) pose[e.index] = KptInf{e.x, e.y, e.score};
    // Has to follow the edits, which index the full list of 17 points; cutting it first could
    // leave an edit writing past the end.
    pose.resize(c.keep);
    PoseFrameResult r = OnePerson(kBox, pose);
    VostrelHyperParameters block;
    block.params.nose_shoulder_ratio_thresh = c.nose_shoulder_ratio_thresh;
    // The empty image is enough because the result rests on boxes and keypoints. True means that a
    // usable person was found, so it is expected for code -1 as well.
    ASSERT_TRUE(detectPosture(cv::Mat(), r, block));
    EXPECT_EQ(r.posture_code, c.code);
    EXPECT_EQ(r.side_face, c.side_face);
    ExpectMeasurements(r.measurements, c.measurements);
  }
}

// Keys are inserted or overwritten, never removed; the keypoints are read from
// a copy and stay in frame coordinates.
TEST(Posture_Classify, OverwritesItsKeysAndKeepsTheRest) {
  PoseFrameResult r = OnePerson(kBox, BasePose());
  r.measurements["host_note"] = 7.0f;
  // Level shoulders measure 0, so this value must be replaced.
  r.measurements["shoulder_angle_deg"] = 99.0f;
  // No hand is at the face in the base pose, so this key is not written and the old 12 stays. A
  // caller that reuses a result must clear the map if it wants this frame's keys alone.
  r.measurements["cheek_left_elbow_wrist_angle"] = 12.0f;
  const std::vector<KptInf> before = r.kpt[0];
  ASSERT_TRUE(detectPosture(cv::Mat(), r, VostrelHyperParameters{}));
  EXPECT_EQ(r.measurements.at("host_note"), 7.0f);
  EXPECT_EQ(r.measurements.at("shoulder_angle_deg"), 0.0f);
  EXPECT_EQ(r.measurements.at("cheek_left_elbow_wrist_angle"), 12.0f);
  ASSERT_EQ(r.kpt[0].size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(r.kpt[0][i].x, before[i].x) << i;
    EXPECT_EQ(r.kpt[0][i].y, before[i].y) << i;
  }
}

// The largest box is analysed; of equal boxes the earlier one.
TEST(Posture_Selection, LargestBoxAndEarlierOfATie) {
  std::vector<KptInf> head_down = BasePose();
  for (const Edit& e : kHeadDown) head_down[e.index] = KptInf{e.x, e.y, e.score};

  PoseFrameResult r{};
  // Areas are 1600, 160000 and 160000. The first box has a higher score than kBox and comes
  // earlier, and the third ties with kBox in area with a higher score, so choosing by score or by
  // position alone would pick a head-down pose and give code 2 instead of -1.
  r.det = {DetInf{0, 0, 40, 40, 0.99f}, kBox, DetInf{600, 50, 1000, 450, 0.99f}};
  r.kpt = {ToFrame(head_down, 0, 0), ToFrame(BasePose(), kBox.x1, kBox.y1), ToFrame(head_down, 600, 50)};
  ASSERT_TRUE(detectPosture(cv::Mat(), r, VostrelHyperParameters{}));
  EXPECT_EQ(r.posture_code, -1);
  EXPECT_EQ(r.measurements.at("nose_2_shoulder_height_ratio"), 0.5f);

  // A box and its keypoint list are paired by index, so both lists are swapped. The head-down
  // person is now the earlier of the two equal boxes and has to be the one analysed.
  std::swap(r.det[1], r.det[2]);
  std::swap(r.kpt[1], r.kpt[2]);
  // The ratio from the first call would otherwise still be in the map, and a second call that
  // wrote nothing could not be told from one that wrote it.
  r.measurements.clear();
  ASSERT_TRUE(detectPosture(cv::Mat(), r, VostrelHyperParameters{}));
  EXPECT_EQ(r.posture_code, 2);
  EXPECT_EQ(r.measurements.at("nose_2_shoulder_height_ratio"), 0.95f);
}

struct UnusableCase {
  const char* name;
  std::vector<DetInf> det;
  std::vector<std::vector<KptInf>> kpt;
  // Set to -1 in cases about another rule, which turns the visible-keypoint bar off so that it
  // cannot be the reason for the refusal.
  int32_t min_visible_kpts = 5;
};

// For cases that build their own result and do not go through OnePerson; the list goes with kBox.
std::vector<KptInf> Framed(std::vector<KptInf> pose) { return ToFrame(std::move(pose), kOriginX, kOriginY); }

std::vector<KptInf> FaceScoresZero() {
  std::vector<KptInf> p = BasePose();
  // Shoulders, elbows and wrists remain, six visible points, so it is the missing face that makes
  // the person unusable and not the number of points.
  for (size_t i = kNose; i <= kREar; ++i) p[i] = KptInf{0, 0, 0};
  return Framed(p);
}

// Four points inside the frame plus one on the top row (y 0).
std::vector<KptInf> FourVisible() {
  std::vector<KptInf> p(17, KptInf{0, 0, 0});
  p[kNose] = {300, 150, kScore};
  p[kLEye] = {320, 130, kScore};
  p[kREye] = {280, 130, kScore};
  p[kRSh] = {200, 250, kScore};
  // Scored like the others, but y 0 keeps it out of the count, leaving 4 visible against the
  // default bar of 5. These points are already in frame coordinates and must not go through
  // Framed.
  p[kLSh] = {400, 0, kScore};
  return p;
}

// Selection and usability: false with code 4, nothing else written.
TEST(Posture_Selection, NoUsablePerson) {
  const std::vector<KptInf> person = Framed(BasePose());
  // In the wrapping case the width is INT32_MAX - INT32_MIN = 2^32 - 1, which is -1 in 32 bits, so
  // the area comes out negative and the box is passed over. Widths taken in 64 bits would make it
  // the largest box. The reversed box, from x 90 to x 10, has area -80 * 80 = -6400.
  const std::vector<UnusableCase> cases = {
      {"no boxes", {}, {}},
      {"only boxes of area 0 or less",
       {DetInf{10, 10, 10, 90, 0.9f}, DetInf{10, 10, 90, 10, 0.9f}, DetInf{90, 10, 10, 90, 0.9f}},
       {person, person, person}},
      {"corner differences wrap in 32 bits", {DetInf{INT32_MIN, 0, INT32_MAX, 100, 0.9f}}, {person}},
      {"box without a keypoint list", {kBox}, {}},
      {"fewer than 5 keypoints", {kBox}, {std::vector<KptInf>(person.begin(), person.begin() + 4)}, -1},
      {"nose, eyes and ears all scored 0", {kBox}, {FaceScoresZero()}, -1},
      {"too few visible keypoints (y 0 does not count)", {kBox}, {FourVisible()}},
  };
  for (const UnusableCase& c : cases) {
    SCOPED_TRACE(c.name);
    PoseFrameResult r{};
    r.det = c.det;
    r.kpt = c.kpt;
    r.posture_code = -1;
    // Starts as true, unlike a new result, so that a reset to false on the failing path would be
    // noticed.
    r.side_face = true;
    r.measurements["host_note"] = 1.0f;
    VostrelHyperParameters block;
    block.params.min_visible_kpts = c.min_visible_kpts;
    EXPECT_FALSE(detectPosture(cv::Mat(), r, block));
    EXPECT_EQ(r.posture_code, 4);
    EXPECT_TRUE(r.side_face);
    // Exactly the one key put in above: a refused person adds no measurements and the map is not
    // cleared.
    ASSERT_EQ(r.measurements.size(), 1u);
    EXPECT_EQ(r.measurements.at("host_note"), 1.0f);
  }
}

// The visible-keypoint bar: met exactly, lowered, or negative (never rejects).
TEST(Posture_Selection, VisibleKeypointBar) {
  std::vector<KptInf> face_only = BasePose();
  // Keeps nose, eyes and ears, which is also the shortest list accepted.
  face_only.resize(5);
  // The score of 0.5 on the first point gets past the rule against a face scored 0 throughout,
  // while its position at (0, 0) keeps it from counting as visible. That leaves the bar alone to
  // decide: 0 visible meets a bar of 0 or -1 but not 1.
  const std::vector<KptInf> nothing_visible = {{0, 0, 0.5f}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  struct Case {
    const char* name;
    std::vector<KptInf> kpt;
    int32_t min_visible_kpts;
    bool usable;
  } cases[] = {
      {"five visible, bar 5", Framed(face_only), 5, true},
      {"five visible, bar 6", Framed(face_only), 6, false},
      {"four visible, bar 4", FourVisible(), 4, true},
      {"none visible, bar 0", nothing_visible, 0, true},
      {"none visible, bar -1", nothing_visible, -1, true},
      {"none visible, bar 1", nothing_visible, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoseFrameResult r{};
    r.det = {kBox};
    r.kpt = {c.kpt};
    r.posture_code = -1;
    VostrelHyperParameters block;
    block.params.min_visible_kpts = c.min_visible_kpts;
    EXPECT_EQ(detectPosture(cv::Mat(), r, block), c.usable);
    if (c.usable) {
      // Which posture is found does not matter here, only that the code for no usable person is
      // not set.
      EXPECT_NE(r.posture_code, 4);
    } else {
      EXPECT_EQ(r.posture_code, 4);
    }
  }
}

}  // namespace
