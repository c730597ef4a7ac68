// Runtime options and report of the detector over the scripted runtime
// double: what is stored, what every later init hands over, what is copied.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "detector/fake_pose_model.h"
#include "support/capture_output.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using model_infer_double::script;
using Options = std::vector<std::pair<std::string, std::string>>;

class Detector_RuntimeOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    model_infer_double::reset();
    FakePoseModel(64, 64).Install();
  }

  // What the engine of one init received.
  Options InitAndRecord(Vostrel& detector, int expected = 0) {
    script().runtime_options.clear();
    CaptureOutput quiet;
    EXPECT_EQ(detector.init("model.onnx"), expected);
    return script().runtime_options;
  }

  int Set(Vostrel& detector, const char* key, const char* value, std::string* err = nullptr) {
    CaptureOutput cap;
    const int rc = detector.set_runtime_option(key, value);
    cap.stop();
    EXPECT_EQ(cap.out(), "");
    if (err) *err = cap.err();
    return rc;
  }
};

TEST_F(Detector_RuntimeOptions, EveryLaterInitGetsTheOptionsInTheOrderFirstSet) {
  Vostrel detector;
  EXPECT_EQ(Set(detector, "num_threads", "2"), 0);
  EXPECT_EQ(Set(detector, "backend", "opencv"), 0);
  EXPECT_EQ(Set(detector, "num_threads", "4"), 0);  // replaces, keeps its place
  // Each was checked by the runtime when set.
  EXPECT_EQ(script().runtime_options, (Options{{"num_threads", "2"}, {"backend", "opencv"}, {"num_threads", "4"}}));

  const Options expected = {{"num_threads", "4"}, {"backend", "opencv"}};
  EXPECT_EQ(InitAndRecord(detector), expected);
  {
    CaptureOutput quiet;
    detector.uninit_model();
  }
  EXPECT_EQ(InitAndRecord(detector), expected);  // kept across teardown
  // A key the runtime adds later needs nothing of the library.
  EXPECT_EQ(Set(detector, "some_future_key", " x "), 0);
  EXPECT_EQ(InitAndRecord(detector), (Options{{"num_threads", "4"}, {"backend", "opencv"}, {"some_future_key", " x "}}));
}

TEST_F(Detector_RuntimeOptions, RefusedOptionsAreReportedAndNotStored) {
  Vostrel detector;
  script().set_option_status = MODEL_INFER_ERROR_INVALID_ARGUMENT;
  std::string err;
  EXPECT_EQ(Set(detector, "num_threads", "many", &err), -1);
  EXPECT_EQ(err, "invalid runtime option: num_threads=many\n");
  EXPECT_EQ(Set(detector, nullptr, "1", &err), -1);
  EXPECT_EQ(err, "invalid runtime option: (null)=1\n");
  EXPECT_EQ(Set(detector, "backend", nullptr, &err), -1);
  EXPECT_EQ(err, "invalid runtime option: backend=(null)\n");
  script().set_option_status = 0;
  EXPECT_TRUE(InitAndRecord(detector).empty());
}

TEST_F(Detector_RuntimeOptions, AnOptionRefusedAtInitFailsIt) {
  Vostrel detector;
  EXPECT_EQ(Set(detector, "num_threads", "2"), 0);
  script().set_option_status = MODEL_INFER_ERROR_INVALID_ARGUMENT;  // a runtime that changed its mind
  CaptureOutput cap;
  EXPECT_EQ(detector.init("model.onnx"), -1);
  cap.stop();
  EXPECT_EQ(cap.err(), "invalid runtime option: num_threads=2\n");
  EXPECT_EQ(script().init_path, "");  // the model was not loaded with other settings
  EXPECT_EQ(detector.get_status(0), -1);
}

TEST_F(Detector_RuntimeOptions, TheReportIsTheLoadedEnginesAndOnlyWhileThereIsOne) {
  ModelInferRuntimeReport& scripted = script().report;
  scripted.backend = "onnxruntime";
  scripted.backend_version = "1.31.1";
  scripted.num_threads = 3;
  scripted.requested_backend = "auto";
  scripted.fallback_reason = "";
  scripted.settings = {ModelInferRuntimeSetting{"num_threads", "3", "option", true},
                       ModelInferRuntimeSetting{"fuse_silu", "1", "default", false}};

  Vostrel detector;
  vostrel::RuntimeReport report;
  report.backend = "untouched";
  EXPECT_EQ(detector.get_runtime_report(report), -1);  // no engine yet
  EXPECT_EQ(report.backend, "untouched");

  InitAndRecord(detector);
  ASSERT_EQ(detector.get_runtime_report(report), 0);
  EXPECT_EQ(report.backend, "onnxruntime");
  EXPECT_EQ(report.backend_version, "1.31.1");
  EXPECT_EQ(report.num_threads, 3);
  EXPECT_EQ(report.requested_backend, "auto");
  EXPECT_EQ(report.fallback_reason, "");
  ASSERT_EQ(report.settings.size(), 2u);
  EXPECT_EQ(report.settings[0].key, "num_threads");
  EXPECT_EQ(report.settings[0].source, "option");
  EXPECT_FALSE(report.settings[1].applies);

  // The runtime refusing the query (no model loaded) is -1, report untouched.
  script().report_status = MODEL_INFER_ERROR_NOT_INITIALIZED;
  report.backend = "untouched";
  EXPECT_EQ(detector.get_runtime_report(report), -1);
  EXPECT_EQ(report.backend, "untouched");
  script().report_status = 0;

  {
    CaptureOutput quiet;
    detector.uninit_model();
  }
  EXPECT_EQ(detector.get_runtime_report(report), -1);  // engine released
}

// The file run and its precision come from the same engine query, under the
// same rule as the report.
TEST_F(Detector_RuntimeOptions, TheRuntimeModelIsTheLoadedEnginesAndOnlyWhileThereIsOne) {
  script().report.model_file = "models/default_float.onnx";
  script().report.precision = "float32";

  Vostrel detector;
  vostrel::RuntimeModel model{"untouched", "untouched"};
  EXPECT_EQ(detector.get_runtime_model(model), -1);  // no engine yet
  EXPECT_EQ(model.model_file, "untouched");
  EXPECT_EQ(model.precision, "untouched");

  InitAndRecord(detector);
  ASSERT_EQ(detector.get_runtime_model(model), 0);
  EXPECT_EQ(model.model_file, "models/default_float.onnx");
  EXPECT_EQ(model.precision, "float32");

  script().report_status = MODEL_INFER_ERROR_NOT_INITIALIZED;
  model = vostrel::RuntimeModel{"untouched", "untouched"};
  EXPECT_EQ(detector.get_runtime_model(model), -1);
  EXPECT_EQ(model.model_file, "untouched");
  EXPECT_EQ(model.precision, "untouched");
  script().report_status = 0;

  {
    CaptureOutput quiet;
    detector.uninit_model();
  }
  EXPECT_EQ(detector.get_runtime_model(model), -1);  // engine released
  EXPECT_EQ(model.model_file, "untouched");
}

}  // namespace
