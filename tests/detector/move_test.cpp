// Moving the exported detector: the state goes with the move, the
// moved-from object answers every call as a fresh instance; over the
// scripted runtime double.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "detector/fake_pose_model.h"
#include "support/capture_output.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using model_infer_double::script;

static_assert(std::is_nothrow_move_constructible_v<Vostrel>);
static_assert(std::is_nothrow_move_assignable_v<Vostrel>);
static_assert(!std::is_copy_constructible_v<Vostrel>);
static_assert(!std::is_copy_assignable_v<Vostrel>);

constexpr int kH = 64;
constexpr int kW = 64;
const char kUninit[] = "\nVostrel SDK uninit success\n";

void Collect(vostrel::LogLevel, const char* text, void* lines) {
  static_cast<std::vector<std::string>*>(lines)->push_back(text);
}

class Detector_Move : public ::testing::Test {
 protected:
  void SetUp() override {
    model_infer_double::reset();
    FakePoseModel model(kH, kW);
    model.AddPerson(2, 2, 4.0f, 8.0f, 8.0f, 40.0f, 48.0f, {{24, 16, 3.0f}});
    model.Install();
    frame_.assign(kH * kW * 3, 90);
  }

  int Infer(Vostrel& detector, PoseFrameResult& result) {
    return detector.inference(frame_.data(), kH, kW, 3, result, false);
  }

  std::vector<uint8_t> frame_;
};

TEST_F(Detector_Move, TheModelParametersTracksAndLogRouteGoWithTheMove) {
  std::vector<std::string> lines;
  Vostrel source;
  source.set_log_callback(Collect, &lines);
  ASSERT_EQ(source.set_runtime_option("num_threads", "2"), 0);
  ASSERT_EQ(source.init("model.onnx"), 0);
  VostrelParams params;
  params.enable_tracking = true;
  source.set_param(params);
  PoseFrameResult before;
  ASSERT_EQ(Infer(source, before), 0);
  ASSERT_EQ(before.track_ids.size(), 1u);

  Vostrel moved(std::move(source));
  EXPECT_EQ(moved.get_status(0), 0);
  lines.clear();
  PoseFrameResult after;
  ASSERT_EQ(Infer(moved, after), 0);
  ASSERT_EQ(after.det.size(), 1u);
  EXPECT_EQ(after.det[0].x1, before.det[0].x1);
  EXPECT_EQ(after.track_ids, before.track_ids);
  EXPECT_FALSE(lines.empty());  // the callback came along

  // A second person: a fresh tracker would name both people at once, the
  // moved one keeps the first person's track and has the newcomer's unconfirmed.
  FakePoseModel two(kH, kW);
  two.AddPerson(2, 2, 4.0f, 8.0f, 8.0f, 40.0f, 48.0f, {{24, 16, 3.0f}});
  two.AddPerson(6, 6, 3.0f, 44.0f, 40.0f, 60.0f, 60.0f, {{50, 50, 3.0f}});
  two.Install();
  Vostrel assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.get_status(0), 0);
  ASSERT_EQ(Infer(assigned, after), 0);
  EXPECT_EQ(after.track_ids, (std::vector<int32_t>{before.track_ids[0], -1}));

  // The runtime option came along too: a new init hands it to the new engine.
  script().runtime_options.clear();
  ASSERT_EQ(assigned.init("model.onnx"), 0);
  EXPECT_EQ(script().runtime_options, (std::vector<std::pair<std::string, std::string>>{{"num_threads", "2"}}));
}

TEST_F(Detector_Move, EveryCallOnAMovedFromObjectAnswersAsOnAFreshOne) {
  std::vector<std::string> lines;  // outlives the detectors that log into it
  Vostrel source;
  {
    CaptureOutput quiet;
    ASSERT_EQ(source.init("model.onnx"), 0);
  }
  Vostrel target(std::move(source));

  CaptureOutput cap;
  EXPECT_EQ(source.last_error().kind, vostrel::ErrorKind::None);
  EXPECT_EQ(source.get_status(0), vostrel::kFailed);
  vostrel::RuntimeReport report;
  EXPECT_EQ(source.get_runtime_report(report), vostrel::kFailed);
  vostrel::RuntimeModel model;
  EXPECT_EQ(source.get_runtime_model(model), vostrel::kFailed);
  EXPECT_EQ(source.uninit_model(), vostrel::kOk);
  PoseFrameResult result;
  EXPECT_EQ(Infer(source, result), vostrel::kInferenceFailed);
  EXPECT_EQ(source.last_error().kind, vostrel::ErrorKind::NotReady);
  vostrel::FrameView view;
  EXPECT_EQ(source.inference(view, result, false), vostrel::kInferenceFailed);
  source.set_param(VostrelParams());
  EXPECT_EQ(source.get_status(5), vostrel::kInvalidInput);
  cap.stop();
  // Only what a fresh instance prints: set_param's and get_status's lines.
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(),
            "Error: Vostrel::set_param failed, impl or shared_params is null\n"
            "people pose invalid status query option: 5\n");

  // And it can be used again, without the runtime options it gave away.
  source.set_log_callback(Collect, &lines);
  script().runtime_options.clear();
  ASSERT_EQ(source.init("model.onnx"), 0);
  EXPECT_TRUE(script().runtime_options.empty());
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ(Infer(source, result), 0);
  EXPECT_EQ(target.get_status(0), 0);  // untouched by all this
}

TEST_F(Detector_Move, AssignmentTearsTheTargetDownThroughItsOwnRoute) {
  std::vector<std::string> target_lines;
  std::vector<std::string> source_lines;
  Vostrel target;
  target.set_log_callback(Collect, &target_lines);
  ASSERT_EQ(target.init("model.onnx"), 0);
  Vostrel source;
  source.set_log_callback(Collect, &source_lines);
  target_lines.clear();

  target = std::move(source);
  EXPECT_EQ(target_lines, (std::vector<std::string>{kUninit}));
  EXPECT_TRUE(source_lines.empty());
  EXPECT_EQ(target.get_status(0), vostrel::kFailed);  // it is the never-initialised source now
  EXPECT_EQ(model_infer_double::live_engines(), 0);

  // Self-assignment keeps everything.
  ASSERT_EQ(target.init("model.onnx"), 0);
  Vostrel& alias = target;
  target = std::move(alias);
  EXPECT_EQ(target.get_status(0), 0);
  PoseFrameResult result;
  EXPECT_EQ(Infer(target, result), 0);
}

TEST_F(Detector_Move, DetectorsLiveInAGrowingVector) {
  std::vector<Vostrel> cameras;
  CaptureOutput quiet;
  for (int i = 0; i < 5; ++i) {
    cameras.emplace_back();
    ASSERT_EQ(cameras.back().init("model.onnx"), 0);
  }
  EXPECT_EQ(model_infer_double::live_engines(), 5);
  for (Vostrel& camera : cameras) {
    PoseFrameResult result;
    EXPECT_EQ(Infer(camera, result), 0);
    EXPECT_EQ(result.det.size(), 1u);
  }
  cameras.clear();
  EXPECT_EQ(model_infer_double::live_engines(), 0);
}

}  // namespace
