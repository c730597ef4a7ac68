// The per-frame pipeline of the detector (intake, store, selection, tracking
// and posture stages) over the scripted runtime double.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "detector/fake_pose_model.h"
#include "support/capture_output.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using model_infer_double::script;
using Kp = FakePoseModel::Keypoint;

// Every test in this fixture uses one size for both the model input and the frame, so box and
// keypoint coordinates handed to the fake model are expected back unscaled and unshifted in the
// result.
constexpr int kH = 96;
constexpr int kW = 128;

// A frontal person sitting upright, box (16, 8)-(112, 88), hips and below absent.
std::vector<Kp> UprightPerson(float dx = 0.0f, float logit = 3.0f) {
  // The order is the COCO one: nose, eyes, ears, shoulders, elbows, wrists, left before right in
  // each pair. dx moves only the x values, and both shoulders sit at y 56, which is why the
  // shoulder angle is later expected to be exactly zero.
  return {{64 + dx, 30, logit}, {68 + dx, 26, logit}, {60 + dx, 26, logit}, {72 + dx, 28, logit},
          {56 + dx, 28, logit}, {88 + dx, 56, logit}, {40 + dx, 56, logit}, {92 + dx, 80, logit},
          {36 + dx, 80, logit}, {96 + dx, 84, logit}, {32 + dx, 84, logit}};
}

// Fills the result with values that differ from a reset one, so a call that clears too little or
// writes too much shows up. frame_id is the exception: ExpectReset wants it kept, because it
// belongs to the caller.
PoseFrameResult StaleResult() {
  PoseFrameResult r;
  r.frame_id = "frame-7";
  r.has_person = true;
  r.track_ids = {42};
  r.det = {DetInf{1, 2, 3, 4, 0.5f}};
  r.kpt = {{KptInf{1, 1, 1}}};
  r.posture_code = 3;
  r.side_face = true;
  r.measurements = {{"stale", 1.0f}};
  return r;
}

// Compares with a freshly built StaleResult, so the two helpers stay in step when its values
// change.
void ExpectUntouched(const PoseFrameResult& r) {
  const PoseFrameResult s = StaleResult();
  EXPECT_EQ(r.frame_id, s.frame_id);
  EXPECT_TRUE(r.has_person);
  EXPECT_EQ(r.track_ids, s.track_ids);
  // A fatal check, because det[0] must not be read from an empty vector; it leaves only this
  // helper and the calling test goes on.
  ASSERT_EQ(r.det.size(), 1u);
  EXPECT_EQ(r.det[0].x2, 3);
  EXPECT_EQ(r.posture_code, 3);
  EXPECT_TRUE(r.side_face);
  EXPECT_EQ(r.measurements.count("stale"), 1u);
}

// posture_code is left to the callers because its value after a reset depends on the request: -1
// when posture was not asked for, 4 when it was asked for and nobody was found.
void ExpectReset(const PoseFrameResult& r) {
  EXPECT_EQ(r.frame_id, "frame-7");
  EXPECT_FALSE(r.has_person);
  EXPECT_TRUE(r.track_ids.empty());
  EXPECT_TRUE(r.det.empty());
  EXPECT_TRUE(r.kpt.empty());
  EXPECT_FALSE(r.side_face);
  EXPECT_TRUE(r.measurements.empty());
}

// GoogleTest builds a new fixture object for each test, so detector_ starts out never initialised,
// while the runtime script is global and has to be reset by hand.
class Detector_Inference : public ::testing::Test {
 protected:
  void SetUp() override {
    model_infer_double::reset();
    // Three bytes per pixel in packed rows, 96 * 128 * 3 = 36864 bytes, which is what Run
    // describes to the detector.
    frame_.assign(kH * kW * 3, 90);
  }

  // Installs the model and initialises the detector quietly.
  void Init(const FakePoseModel& model) {
    // The model goes in first because init reads the tensor counts and shapes from the scripted
    // runtime.
    model.Install();
    CaptureOutput quiet;
    // A failure here returns from Init only, so a test that uses Init carries on with a detector
    // that is not ready.
    ASSERT_EQ(detector_.init("fake.onnx"), 0);
  }

  // Runs one call on the fixture's frame with its output captured. out and err are optional and
  // are overwritten, not appended to, so one string can serve several calls.
  int Run(PoseFrameResult& r, bool posture, std::string* out = nullptr, std::string* err = nullptr) {
    CaptureOutput cap;
    const int rc = detector_.inference(frame_.data(), kH, kW, 3, r, posture);
    cap.stop();
    if (out) *out = cap.out();
    if (err) *err = cap.err();
    return rc;
  }

  Vostrel detector_;
  std::vector<uint8_t> frame_;
};

TEST(Detector_Records, ANewResultReadsAsAFrameWithoutPeople) {
  // Adding a constructor or a private member to the record would stop the test from compiling
  // here, before it could break callers that use brace initialisation.
  static_assert(std::is_aggregate_v<PoseFrameResult>);
  // Built over stale bytes, so a field without an initialiser would show them.
  alignas(PoseFrameResult) unsigned char storage[sizeof(PoseFrameResult)];
  std::memset(storage, 0xAB, sizeof storage);
  // The missing parentheses matter: plain default-initialisation runs the member initialisers and
  // leaves other scalars at 0xAB, while PoseFrameResult() would zero the storage first and hide a
  // forgotten initialiser.
  PoseFrameResult* r = new (storage) PoseFrameResult;
  EXPECT_FALSE(r->has_person);
  EXPECT_EQ(r->posture_code, -1);
  EXPECT_FALSE(r->side_face);
  EXPECT_TRUE(r->det.empty());
  // The object lives in a local buffer, so its destructor is called by hand and there is nothing
  // to delete.
  r->~PoseFrameResult();
}

TEST_F(Detector_Inference, NotReadyReturnsMinusTwoAndLeavesResultUntouched) {
  PoseFrameResult r = StaleResult();
  EXPECT_EQ(Run(r, false), -2);  // before init
  ExpectUntouched(r);

  // The runtime now refuses to load a model, which gives an instance that has been through init
  // but holds no usable engine.
  script().init_status = MODEL_INFER_ERROR_IO;
  {
    CaptureOutput quiet;
    EXPECT_EQ(detector_.init("missing.onnx"), -1);
  }
  EXPECT_EQ(Run(r, true), -2);  // after a failed init
  ExpectUntouched(r);

  // Without this reset the scripted load failure would still be in force and Init would fail too.
  model_infer_double::reset();
  Init(FakePoseModel(kH, kW));
  {
    CaptureOutput quiet;
    detector_.uninit_model();
  }
  EXPECT_EQ(Run(r, false), -2);  // after teardown
  ExpectUntouched(r);
  // The counter was cleared by the reset above, so this zero speaks for the call after teardown.
  EXPECT_EQ(script().inference_calls, 0);
}

TEST_F(Detector_Inference, UnacceptableFramesReturnMinusThree) {
  Init(FakePoseModel(kH, kW));
  struct Case {
    const uint8_t* data;
    int h, w, c;
    const char* err;
    const char* reason;  // the last error's
  };
  const uint8_t* d = frame_.data();
  // 512 and 513 lie on either side of OpenCV's channel limit. Both are refused with -3 and a
  // recorded reason, but only 513 is expected to write a line to standard error as well.
  const Case cases[] = {
      {nullptr, kH, kW, 3, "", "frame data is null"},
      {d, 0, kW, 3, "", "frame size must be at least 1 x 1, got 0 x 128"},
      {d, kH, -1, 3, "", "frame size must be at least 1 x 1, got 96 x -1"},
      {d, 1, 1, 0, "", "unsupported image channels: 0"},
      {d, 1, 1, 2, "", "unsupported image channels: 2"},
      {d, 1, 1, 5, "", "unsupported image channels: 5"},
      {d, 1, 1, 512, "", "unsupported image channels: 512"},
      {d, 1, 1, 513, "unsupported image channels: 513\n", "unsupported image channels: 513"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << "x" << c.w << "x" << c.c);
    // Rebuilt for each case, so a change made by one refused call cannot be mistaken for the
    // effect of the next.
    PoseFrameResult r = StaleResult();
    CaptureOutput cap;
    EXPECT_EQ(detector_.inference(c.data, c.h, c.w, c.c, r, true), -3);
    cap.stop();
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(cap.out(), "");
    ExpectUntouched(r);
    EXPECT_EQ(detector_.last_error().kind, vostrel::ErrorKind::InvalidFrame);
    EXPECT_EQ(detector_.last_error().reason, c.reason);
  }
  EXPECT_EQ(script().inference_calls, 0);
}

TEST_F(Detector_Inference, RuntimeFailureResetsResultAndReportsIt) {
  Init(FakePoseModel(kH, kW));
  // Set after Init, so loading succeeds and only the run of the model fails.
  script().inference_status = MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED;
  PoseFrameResult r = StaleResult();
  std::string err;
  EXPECT_EQ(Run(r, false, nullptr, &err), -2);
  // Two lines are expected in this order: the runtime's status with its text, then the engine's
  // summary.
  EXPECT_EQ(err,
            "pose inference failed: MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED: runtime execution failed\n"
            "YOLO pose engine inference/decode failed\n");
  ExpectReset(r);
  EXPECT_EQ(r.posture_code, -1);
}

// The same empty frame counts as success without posture classification and as failure with it,
// since posture needs a person to classify.
TEST_F(Detector_Inference, FrameWithoutPeople) {
  Init(FakePoseModel(kH, kW));
  PoseFrameResult r = StaleResult();
  std::string out, err;
  EXPECT_EQ(Run(r, false, &out, &err), 0);
  ExpectReset(r);
  EXPECT_EQ(r.posture_code, -1);
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("pose decoded detections: 0\n"), std::string::npos) << out;

  // Filled again because the first call has already cleared r, and a reset of a cleared result
  // would prove nothing.
  r = StaleResult();
  EXPECT_EQ(Run(r, true, &out, &err), -2);
  ExpectReset(r);
  EXPECT_EQ(r.posture_code, 4);
  EXPECT_EQ(err, "姿态检测失败！\n");
}

TEST_F(Detector_Inference, StoreRoundsHalvesAwayAndClampsToTheFrame) {
  FakePoseModel model(kH, kW);
  // Edges 10.5 / 10.4 round to 11 / 10; right and bottom edges beyond the frame
  // clamp to the last column and row.
  model.AddPerson(2, 2, 4.0f, 10.5f, 10.4f, 140.0f, 95.5f, UprightPerson());
  Init(model);
  PoseFrameResult r;
  ASSERT_EQ(Run(r, false), 0);
  ASSERT_EQ(r.det.size(), 1u);
  // Rounding halves to even would turn 10.5 into 10, so the 11 tells the two rules apart.
  EXPECT_EQ(r.det[0].x1, 11);
  EXPECT_EQ(r.det[0].y1, 10);
  EXPECT_EQ(r.det[0].x2, kW - 1);
  // 95.5 rounds to 96, one past the last row, and is then clamped to 95.
  EXPECT_EQ(r.det[0].y2, kH - 1);
  EXPECT_FLOAT_EQ(r.det[0].score, 1.0f / (1.0f + std::exp(-4.0f)));
  ASSERT_EQ(r.kpt.size(), 1u);
  // All 17 slots are present although UprightPerson lists only 11 keypoints; indices 11 to 16 are
  // the absent ones.
  ASSERT_EQ(r.kpt[0].size(), 17u);
  EXPECT_EQ(r.kpt[0][0].x, 64.0f);
  EXPECT_EQ(r.kpt[0][0].y, 30.0f);
  EXPECT_EQ(r.kpt[0][16].score, 0.0f);  // absent keypoints are zeroed
  EXPECT_EQ(r.kpt[0][16].x, 0.0f);
  EXPECT_TRUE(r.has_person);
  EXPECT_TRUE(r.track_ids.empty());
}

TEST_F(Detector_Inference, KeypointAtTheThresholdStaysAndJustBelowIsZeroed) {
  std::vector<Kp> kps = UprightPerson();
  // The score is the logistic function of the logit: 1 / (1 + e^0) is exactly 0.5, and a logit of
  // -0.001 gives about 0.49975.
  kps[0].logit = 0.0f;     // score exactly 0.5
  kps[1].logit = -0.001f;  // just below 0.5
  FakePoseModel model(kH, kW);
  model.AddPerson(2, 2, 4.0f, 16, 8, 112, 88, kps);
  Init(model);
  VostrelParams p;
  // 0.5 has an exact float representation, so the comparison at the boundary does not hang on
  // rounding as it could with the default 0.45.
  p.kpt_score_thresh = 0.5f;
  detector_.set_param(p);
  PoseFrameResult r;
  ASSERT_EQ(Run(r, false), 0);
  ASSERT_EQ(r.kpt.size(), 1u);
  EXPECT_EQ(r.kpt[0][0].score, 0.5f);
  EXPECT_EQ(r.kpt[0][0].x, 64.0f);
  EXPECT_EQ(r.kpt[0][1].x, 0.0f);
  EXPECT_EQ(r.kpt[0][1].y, 0.0f);
  EXPECT_EQ(r.kpt[0][1].score, 0.0f);
}

TEST_F(Detector_Inference, SecondInitRestoresDefaultThresholds) {
  FakePoseModel model(kH, kW);
  model.AddPerson(2, 2, -0.5f, 16, 8, 112, 88, UprightPerson());  // score 0.378 > 0.25
  Init(model);
  VostrelParams strict;
  // The person's score of 0.378 lies between the default 0.25 and this 0.5, so the detection
  // vanishes under the strict value and returns once the defaults are back.
  strict.det_conf_thresh = 0.5f;
  detector_.set_param(strict);
  PoseFrameResult r;
  ASSERT_EQ(Run(r, false), 0);
  EXPECT_TRUE(r.det.empty());
  Init(model);
  ASSERT_EQ(Run(r, false), 0);
  EXPECT_EQ(r.det.size(), 1u);
}

TEST_F(Detector_Inference, PostureSelectsTheLargestPersonAndPrintsIt) {
  FakePoseModel model(kH, kW);
  // The areas are 40 * 40 = 1600 and 96 * 80 = 7680, the scores 0.5 and 0.378, so picking by score
  // or by order would keep the wrong person.
  model.AddPerson(1, 1, 0.0f, 0, 0, 40, 40, UprightPerson(-40.0f, 0.0f));  // smaller, first in rank
  model.AddPerson(6, 4, -0.5f, 16, 8, 112, 88, UprightPerson());
  Init(model);
  PoseFrameResult r;
  std::string out;
  ASSERT_EQ(Run(r, true, &out), 0);
  ASSERT_EQ(r.det.size(), 1u);
  EXPECT_EQ(r.det[0].x1, 16);
  EXPECT_EQ(r.det[0].x2, 112);
  // 0.952574 is the logistic of 3 and 2.06115e-09 that of -20. The absent keypoints show their raw
  // scores in this line, although the stored result zeroes keypoints below the threshold.
  const std::string kept = "selected detection score=0.377541, kpt_scores=[0.952574,0.952574,0.952574,0.952574,"
                           "0.952574,0.952574,0.952574,0.952574,0.952574,0.952574,0.952574,2.06115e-09,2.06115e-09,"
                           "2.06115e-09,2.06115e-09,2.06115e-09,2.06115e-09]\n";
  EXPECT_NE(out.find(kept), std::string::npos) << out;
  // A code of -1 together with a return of 0 is the expected outcome for an upright person, not a
  // failure.
  EXPECT_EQ(r.posture_code, -1);
  EXPECT_FALSE(r.side_face);
  EXPECT_EQ(r.measurements.at("nose_2_shoulder_height_ratio"), 22.0f / 48.0f);
  EXPECT_EQ(r.measurements.at("shoulder_angle_deg"), 0.0f);

  // Without posture classification both people are stored, nothing is printed.
  ASSERT_EQ(Run(r, false, &out), 0);
  EXPECT_EQ(r.det.size(), 2u);
  EXPECT_EQ(out.find("selected detection"), std::string::npos);
}

TEST_F(Detector_Inference, SelectionTieOnAreaPrefersTheHigherScore) {
  FakePoseModel model(kH, kW);
  // Both boxes measure 48 * 80 = 3840. The scores are 0.731 and 0.881, and the weaker person comes
  // first, so keeping the first of equals would fail.
  model.AddPerson(2, 2, 1.0f, 8, 8, 56, 88, UprightPerson(-30.0f));
  model.AddPerson(12, 2, 2.0f, 72, 8, 120, 88, UprightPerson(30.0f));
  Init(model);
  PoseFrameResult r;
  std::string out;
  ASSERT_EQ(Run(r, true, &out), 0);
  ASSERT_EQ(r.det.size(), 1u);
  EXPECT_EQ(r.det[0].x1, 72);
  EXPECT_NE(out.find("selected detection score=0.880797,"), std::string::npos) << out;
}

TEST_F(Detector_Inference, TrackingAssignsIdentitiesAndInitRestartsThem) {
  FakePoseModel model(kH, kW);
  model.AddPerson(2, 2, 3.0f, 8, 8, 56, 88, UprightPerson(-30.0f));
  model.AddPerson(12, 2, 2.0f, 72, 8, 120, 88, UprightPerson(30.0f));
  Init(model);
  PoseFrameResult r;
  ASSERT_EQ(Run(r, false), 0);
  EXPECT_TRUE(r.track_ids.empty());  // tracking off

  VostrelParams p;
  p.enable_tracking = true;
  detector_.set_param(p);
  ASSERT_EQ(Run(r, false), 0);
  // Identities run parallel to det: entry i names the person in det[i].
  EXPECT_EQ(r.track_ids, (std::vector<int32_t>{0, 1}));
  ASSERT_EQ(Run(r, false), 0);
  EXPECT_EQ(r.track_ids, (std::vector<int32_t>{0, 1}));

  // An init that fails on its path check keeps the instance and its tracker.
  {
    CaptureOutput quiet;
    EXPECT_EQ(detector_.init(""), -1);
  }
  ASSERT_EQ(Run(r, false), 0);
  EXPECT_EQ(r.track_ids, (std::vector<int32_t>{0, 1}));

  // A successful init starts a new tracker (and resets the switch to off).
  Init(model);
  detector_.set_param(p);
  FakePoseModel one(kH, kW);
  one.AddPerson(12, 2, 2.0f, 72, 8, 120, 88, UprightPerson(30.0f));
  // Installed without another init, so only the scripted outputs change and the tracker from the
  // last init stays in use.
  one.Install();
  ASSERT_EQ(Run(r, false), 0);
  // This person held identity 1 before. A tracker that had survived the second init would
  // recognise it as 1, so 0 shows a new start.
  EXPECT_EQ(r.track_ids, (std::vector<int32_t>{0}));
}

TEST_F(Detector_Inference, TrackingRunsEvenWhenPostureFails) {
  std::vector<Kp> faceless = UprightPerson();
  // The first five keypoints are nose, eyes and ears; a logit of -5 gives a score of about 0.0067,
  // far below the default threshold of 0.45.
  for (int k = 0; k < 5; ++k) faceless[k].logit = -5.0f;  // no face keypoint survives
  FakePoseModel model(kH, kW);
  model.AddPerson(2, 2, 3.0f, 16, 8, 112, 88, faceless);
  Init(model);
  VostrelParams p;
  p.enable_tracking = true;
  detector_.set_param(p);
  PoseFrameResult r;
  std::string err;
  EXPECT_EQ(Run(r, true, nullptr, &err), -2);
  EXPECT_EQ(err, "姿态检测失败！\n");
  EXPECT_EQ(r.posture_code, 4);
  // Unlike a frame with nobody in it, a failed posture keeps the detection, its identity and
  // has_person.
  EXPECT_EQ(r.det.size(), 1u);
  EXPECT_EQ(r.track_ids, (std::vector<int32_t>{0}));
  EXPECT_TRUE(r.has_person);
}

TEST_F(Detector_Inference, OneThreeAndFourChannelFramesFeedTheSameInput) {
  Init(FakePoseModel(kH, kW));
  std::vector<uint8_t> grey(kH * kW), bgr(kH * kW * 3), bgra(kH * kW * 4);
  for (int i = 0; i < kH * kW; ++i) {
    // 251 is prime, so the pattern does not repeat along the 128-pixel rows, and a shifted or
    // transposed image would differ.
    const uint8_t g = static_cast<uint8_t>((i * 37) % 251);
    grey[i] = g;
    // Equal values in blue, green and red make the colour frames match the grey one whatever the
    // channel order.
    for (int c = 0; c < 3; ++c) bgr[3 * i + c] = g;
    for (int c = 0; c < 3; ++c) bgra[4 * i + c] = g;
    // Alpha varies on its own, so any trace of it in the model input would break the equality
    // below.
    bgra[4 * i + 3] = static_cast<uint8_t>(i % 256);
  }
  std::vector<std::vector<uint8_t>> seen;
  for (const auto& [buf, ch] : {std::pair{&grey, 1}, std::pair{&bgr, 3}, std::pair{&bgra, 4}}) {
    PoseFrameResult r;
    CaptureOutput quiet;
    ASSERT_EQ(detector_.inference(buf->data(), kH, kW, ch, r, false), 0);
    quiet.stop();
    ASSERT_EQ(script().last_inputs.size(), 1u);
    seen.push_back(script().last_inputs[0]);
  }
  // Checked first because three empty inputs would also compare equal; 3 * 96 * 128 floats make
  // 147456 bytes.
  ASSERT_EQ(seen[0].size(), static_cast<size_t>(3 * kH * kW * sizeof(float)));
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

TEST_F(Detector_Inference, AnExceptionInsideTheCallIsMinusTwoWithOneLine) {
  Init(FakePoseModel(kH, kW));
  struct Case {
    const char* what;
    std::function<void()> thrower;
    const char* err;
  };
  const Case cases[] = {
      {"no memory", [] { throw std::bad_alloc(); }, "pose inference failed: out of memory\n"},
      {"OpenCV", [] { CV_Error(cv::Error::StsNoMem, "Failed to allocate 42 bytes"); },
       "pose inference failed: OpenCV: Failed to allocate 42 bytes\n"},
      {"standard", [] { throw std::runtime_error("broken"); }, "pose inference failed: broken\n"},
      {"anything else", [] { throw 7; }, "pose inference failed: unknown exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hook runs inside the detector's call to the runtime. It captures c by reference, so it
    // must be removed before the loop moves to the next case.
    script().on_inference = [&c](const std::vector<ModelInferTensor>&, std::vector<ModelInferTensor>&) -> int {
      c.thrower();
      return 0;
    };
    PoseFrameResult r = StaleResult();
    std::string err;
    EXPECT_EQ(Run(r, true, nullptr, &err), -2);
    EXPECT_EQ(err, c.err);
    ExpectReset(r);
    const vostrel::LastError last = detector_.last_error();
    EXPECT_EQ(last.kind, vostrel::ErrorKind::ModelRun);
    EXPECT_EQ(last.reason + "\n", c.err);
    // The instance carries on with the next frame.
    script().on_inference = nullptr;
    PoseFrameResult next;
    EXPECT_EQ(Run(next, false), 0);
  }
}

// Peak resident memory of this process so far, in KiB.
long PeakKiB() {
  // ru_maxrss is a high-water mark, counted in KiB on Linux. It never falls, so memory that was
  // taken and released again still shows.
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Frames the letterbox refuses for their sizes alone are refused before any
// conversion: a 1 x 200,000,000 grey frame was first turned into 600 MB of
// BGR, a 1 x 2,000,000,000 one spent seconds and gigabytes on it.
TEST_F(Detector_Inference, FramesTheLetterboxRefusesAreNeverConverted) {
  Init(FakePoseModel(kH, kW));
  constexpr size_t kWidth = 200000000;
  // Readable zero pages that take no memory until written.
  void* mapped = mmap(nullptr, kWidth, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not a null pointer.
  ASSERT_NE(mapped, MAP_FAILED);
  const auto* line = static_cast<const uint8_t*>(mapped);
  const long before = PeakKiB();
  // Both overloads are tried, the described frame and the packed one, since each is an entry of
  // its own.
  for (const bool described : {false, true}) {
    SCOPED_TRACE(described ? "FrameView" : "packed");
    PoseFrameResult r = StaleResult();
    CaptureOutput cap;
    int rc = 0;
    if (described) {
      vostrel::FrameView frame;
      frame.data = line;
      frame.height = 1;
      frame.width = static_cast<int32_t>(kWidth);
      frame.format = vostrel::PixelFormat::GRAY;
      rc = detector_.inference(frame, r, false);
    } else {
      rc = detector_.inference(line, 1, static_cast<int>(kWidth), 1, r, false);
    }
    cap.stop();
    // The size passes the check for at least 1 x 1, so the refusal comes from the engine as -2 and
    // not from intake as -3.
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(cap.err(), "YOLO pose engine inference/decode failed\n");
    ExpectReset(r);
  }
  // The allowance is 64 MiB, far below the 600 MB that a BGR copy of this frame would take.
  EXPECT_LT(PeakKiB() - before, 64 * 1024) << "the frame was converted before it was refused";
  EXPECT_EQ(script().inference_calls, 0);
  munmap(mapped, kWidth);
}

// Address space this process has mapped, in bytes.
size_t MappedBytes() {
  // The first field of statm is the total program size in pages; pages stays 0 if the file cannot
  // be read.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Lowers the soft address-space limit to what is mapped now plus `headroom`
// bytes; false, with the limit as it was, where such a limit does not hold
// (an emulator that keeps memory limits to itself).
bool LimitAddressSpace(size_t headroom) {
  struct rlimit old {};
  if (getrlimit(RLIMIT_AS, &old) != 0) return false;
  struct rlimit low = old;
  // RLIMIT_AS caps the whole address space, so what is already mapped must be counted in. The hard
  // limit is left alone, which lets an unprivileged process raise the soft one again.
  low.rlim_cur = MappedBytes() + headroom;
  if (setrlimit(RLIMIT_AS, &low) != 0) return false;
  // Twice the headroom cannot fit under a limit that holds, so a successful allocation shows that
  // it is not enforced.
  void* probe = std::malloc(2 * headroom);
  if (probe == nullptr) return true;
  std::free(probe);
  setrlimit(RLIMIT_AS, &old);
  return false;
}

// A frame whose conversion cannot get its memory under an address-space
// limit, in a child process: -2 and one line, where the exception used to
// end the host (terminate, exit 134).
TEST_F(Detector_Inference, AFrameWhoseConversionFindsNoMemoryIsMinusTwo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer maps more address space than a limit here would leave";
#endif
  // In this style the child process starts the test binary afresh and runs the test up to the
  // death statement, so everything above that statement happens there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Init(FakePoseModel(kH, kW));
  // The headroom of 96 MiB is about 100 million bytes. The grey buffer is mapped before the limit
  // is measured, so only the 192 MB conversion has to fit, and it cannot.
  constexpr int kSide = 8000;  // 64 MB of grey, 192 MB once converted
  std::vector<uint8_t> grey(static_cast<size_t>(kSide) * kSide, 90);
  {
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    // A trial run, so a system without such limits skips the test and does not fail it; the old
    // limit comes back before the child is started.
    if (!LimitAddressSpace(96u << 20)) GTEST_SKIP() << "address-space limits do not hold here";
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  }
  EXPECT_EXIT(
      {
        cv::setNumThreads(1);  // no worker threads to start under the limit
        if (!LimitAddressSpace(96u << 20)) std::_Exit(3);
        PoseFrameResult r = StaleResult();
        const int rc = detector_.inference(grey.data(), kSide, kSide, 1, r, false);
        std::_Exit(rc == -2 && r.det.empty() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "pose inference failed: (OpenCV: Failed to allocate|out of memory)");
}

}  // namespace
