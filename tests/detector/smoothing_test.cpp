// Keypoint smoothing as the detector applies it, over the scripted runtime
// double: off changes nothing, on needs tracking and says so, bad settings
// are refused.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detector/fake_pose_model.h"
#include "support/capture_output.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using Kp = FakePoseModel::Keypoint;

constexpr int kH = 96;
constexpr int kW = 128;
// Ends in its newline because tests compare it with the whole captured output, not just search for
// it.
const char kIdleLine[] = "keypoint smoothing has no effect while tracking is off (VostrelParams::enable_tracking)\n";

// Frame `f` of a seated person whose keypoints jitter by up to 2 px, with
// the nose's score around the threshold.
FakePoseModel JitteringPerson(int f) {
  // The offset repeats every five frames: f = 0 to 4 give -2, 0, 2, -1, 1. For f = 3, 21 % 5 = 1,
  // less 2 is -1.
  const float j = static_cast<float>((f * 7) % 5) - 2.0f;
  const std::vector<Kp> kp = {{64 + j, 30 - j, f % 2 ? -0.3f : 0.1f}, {68, 26 + j, 3}, {60 - j, 26, 3},
                              {72, 28, 3},         {56 + j, 28, 3},   {88 - j, 56 + j, 3},
                              {40 + j, 56, 3},     {92, 80 - j, 3},   {36, 80 + j, 3},
                              {96 + j, 84, 3},     {32, 84 - j, 3}};
  // The model is only built here; the caller has to call Install() before the next inference for
  // the frame to count.
  FakePoseModel model(kH, kW);
  model.AddPerson(2, 2, 3.0f, 16, 8, 112, 88, kp);
  return model;
}

bool SameBits(const PoseFrameResult& a, const PoseFrameResult& b) {
  // The sizes are compared first, so the loops below can index `b` with `a`'s bounds.
  if (a.det.size() != b.det.size() || a.kpt.size() != b.kpt.size() || a.track_ids != b.track_ids ||
      a.posture_code != b.posture_code || a.side_face != b.side_face || a.has_person != b.has_person ||
      a.measurements.size() != b.measurements.size()) {
    return false;
  }
  for (size_t i = 0; i < a.det.size(); ++i) {
    // Bytes rather than values: 0.0f and -0.0f count as different, and a NaN equals a NaN with the
    // same bits.
    if (std::memcmp(&a.det[i], &b.det[i], sizeof(DetInf)) != 0) return false;
  }
  for (size_t i = 0; i < a.kpt.size(); ++i) {
    if (a.kpt[i].size() != b.kpt[i].size() ||
        std::memcmp(a.kpt[i].data(), b.kpt[i].data(), a.kpt[i].size() * sizeof(KptInf)) != 0) {
      return false;
    }
  }
  // With equal sizes checked above, finding each key of `a` in `b` also rules out a key that only
  // `b` has.
  for (const auto& [key, value] : a.measurements) {
    const auto it = b.measurements.find(key);
    if (it == b.measurements.end() || std::memcmp(&it->second, &value, sizeof value) != 0) return false;
  }
  return true;
}

class Detector_Smoothing : public ::testing::Test {
 protected:
  void SetUp() override {
    model_infer_double::reset();
    // The picture stays the same flat grey throughout; what changes from frame to frame is the
    // installed model.
    frame_.assign(kH * kW * 3, 90);
    // Init() runs before a test installs its first frame, so a model has to be in place by then.
    JitteringPerson(0).Install();
  }

  // Initialises quietly; `tracking` as the parameters' switch.
  void Init(Vostrel& d, bool tracking) {
    CaptureOutput quiet;
    ASSERT_EQ(d.init("fake.onnx"), 0);
    VostrelParams p;
    p.enable_tracking = tracking;
    // Has to follow init, which resets the parameters and would switch tracking off again.
    d.set_param(p);
  }

  int Run(Vostrel& d, PoseFrameResult& r) {
    CaptureOutput quiet;
    return d.inference(frame_.data(), kH, kW, 3, r, /*classify_posture=*/true);
  }

  std::vector<uint8_t> frame_;
};

TEST_F(Detector_Smoothing, OffGivesBitIdenticalResults) {
  Vostrel plain, off, on;
  for (Vostrel* d : {&plain, &off, &on}) Init(*d, true);
  vostrel::KeypointSmoothing settings;
  settings.frame_interval_s = 0.04;
  settings.min_cutoff_hz = 0.3;
  ASSERT_EQ(off.set_keypoint_smoothing(settings), 0);  // set, but not enabled
  settings.enabled = true;
  ASSERT_EQ(on.set_keypoint_smoothing(settings), 0);

  int differing = 0;
  for (int f = 0; f < 20; ++f) {
    // Installed once for all three detectors, so any difference between their results comes from
    // their settings.
    JitteringPerson(f).Install();
    PoseFrameResult a, b, c;
    ASSERT_EQ(Run(plain, a), 0);
    ASSERT_EQ(Run(off, b), 0);
    ASSERT_EQ(Run(on, c), 0);
    EXPECT_TRUE(SameBits(a, b)) << "frame " << f;
    // Smoothing may move keypoints but must leave the track ids as they were.
    EXPECT_EQ(a.track_ids, c.track_ids);
    // Adds 1 for a frame that differs; at least 15 of the 20 must, so up to five may come out
    // equal.
    differing += !SameBits(a, c);
  }
  // On, the keypoints (and with them the measurements) are filtered.
  EXPECT_GE(differing, 15);
}

TEST_F(Detector_Smoothing, WithoutTrackingItHasNoEffectAndSaysSoOnce) {
  Vostrel plain, untracked;
  Init(plain, false);
  Init(untracked, false);
  vostrel::KeypointSmoothing on;
  on.enabled = true;
  {
    // One capture spans both calls, so matching a single line shows that the second call printed
    // nothing.
    CaptureOutput cap;
    ASSERT_EQ(untracked.set_keypoint_smoothing(on), 0);
    ASSERT_EQ(untracked.set_keypoint_smoothing(on), 0);  // still the same situation
    cap.stop();
    EXPECT_EQ(cap.out(), kIdleLine);
  }
  for (int f = 0; f < 5; ++f) {
    JitteringPerson(f).Install();
    PoseFrameResult a, b;
    ASSERT_EQ(Run(plain, a), 0);
    CaptureOutput cap;
    // Called directly instead of through Run(), whose own capture would swallow the output checked
    // here.
    ASSERT_EQ(untracked.inference(frame_.data(), kH, kW, 3, b, true), 0);
    cap.stop();
    EXPECT_EQ(cap.out().find("keypoint smoothing"), std::string::npos) << "said at every frame";
    EXPECT_TRUE(SameBits(a, b)) << "frame " << f;
  }

  // Said again whenever the combination arises anew: tracking switched off
  // again, or an init, which resets the parameters.
  VostrelParams p;
  struct Step {
    bool tracking;
    const char* out;
  };
  // Smoothing stays enabled and the line has already been said. Switching tracking on is silent,
  // switching it off says the line once, and a repeated off is silent again.
  for (const Step& s : {Step{true, ""}, Step{false, kIdleLine}, Step{false, ""}}) {
    p.enable_tracking = s.tracking;
    CaptureOutput cap;
    untracked.set_param(p);
    cap.stop();
    EXPECT_EQ(cap.out(), s.out) << s.tracking;
  }
  // Ends the idle combination first, so that the line after init can only come from init dropping
  // tracking while smoothing stays enabled.
  p.enable_tracking = true;
  untracked.set_param(p);
  CaptureOutput cap;
  ASSERT_EQ(untracked.init("fake.onnx"), 0);
  cap.stop();
  // Searched for rather than compared whole, so other output of init does not matter.
  EXPECT_NE(cap.out().find(kIdleLine), std::string::npos) << cap.out();
}

TEST_F(Detector_Smoothing, SettingsOutOfRangeAreRefusedAndChangeNothing) {
  Vostrel plain, d;
  Init(plain, true);
  Init(d, true);
  vostrel::KeypointSmoothing bad;
  // Enabled, so that settings stored despite the refusal would show in the frames compared below.
  bad.enabled = true;
  bad.frame_interval_s = 0.0;
  CaptureOutput cap;
  EXPECT_EQ(d.set_keypoint_smoothing(bad), -1);
  cap.stop();
  EXPECT_EQ(cap.err(), "keypoint smoothing: frame_interval_s must be a number of seconds from 1e-06 to 3600\n");
  EXPECT_EQ(d.last_error().kind, vostrel::ErrorKind::InvalidArgument);
  // The recorded reason is the printed message without its newline.
  EXPECT_EQ(d.last_error().reason, "keypoint smoothing: frame_interval_s must be a number of seconds from 1e-06 to 3600");
  // Still off: the same results as an instance that was never set.
  for (int f = 0; f < 3; ++f) {
    // Frames 0 to 2 shift the keypoints by -2, 0 and 2 px, which gives a filter wrongly left on
    // something to change.
    JitteringPerson(f).Install();
    PoseFrameResult a, b;
    ASSERT_EQ(Run(plain, a), 0);
    ASSERT_EQ(Run(d, b), 0);
    EXPECT_TRUE(SameBits(a, b)) << "frame " << f;
  }
  // An accepted setting clears the record.
  EXPECT_EQ(d.set_keypoint_smoothing(vostrel::KeypointSmoothing{}), 0);
  EXPECT_EQ(d.last_error().kind, vostrel::ErrorKind::None);
}

}  // namespace
