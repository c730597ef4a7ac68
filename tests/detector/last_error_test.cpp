// The last-error contract of the exported detector: the kind and reason
// after each failing call, cleared by a success, left alone by queries, one
// record per instance; over the scripted runtime double. Refused frames and
// unreadable normalisation variables are checked where those are tested
// (inference_test, frame_view_test, lifecycle_test).
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detector/fake_pose_model.h"
#include "support/capture_output.h"
#include "support/case_name.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using model_infer_double::MakeInfo;
using model_infer_double::script;
using vostrel::ErrorKind;

// The model input and the frame share this size, so the frame needs no scaling.
constexpr int kH = 64;
constexpr int kW = 64;

// The last line a call wrote to standard error, without its newline.
std::string LastLine(std::string err) {
  if (!err.empty() && err.back() == '\n') err.pop_back();
  const size_t newline = err.rfind('\n');
  return newline == std::string::npos ? err : err.substr(newline + 1);
}

// Looks at kind and reason; the hint is checked where hints are tested.
void ExpectCleared(const Vostrel& detector) {
  const vostrel::LastError e = detector.last_error();
  EXPECT_EQ(e.kind, ErrorKind::None);
  EXPECT_EQ(e.reason, "");
}

// Holds no detector of its own: each test creates its instances and passes them to Init and Infer,
// which lets one test work with two. The script and the environment are shared by the whole
// process and are therefore reset here.
class Detector_LastError : public ::testing::Test {
 protected:
  void SetUp() override {
    model_infer_double::reset();
    FakePoseModel(kH, kW).Install();
    // A value left in the environment would be read by the next init and could make it fail for
    // another reason than the scripted one.
    unsetenv("VOSTREL_MEAN");
    unsetenv("VOSTREL_STD");
    frame_.assign(kH * kW * 3, 90);
  }
  void TearDown() override {
    unsetenv("VOSTREL_MEAN");
    unsetenv("VOSTREL_STD");
  }

  // Keeps the captured standard error in err_, which Infer overwrites as well, so a test has to
  // look at it before the next call.
  int Init(Vostrel& detector, const char* path = "model.onnx") {
    CaptureOutput cap;
    const int rc = detector.init(path);
    cap.stop();
    err_ = cap.err();
    return rc;
  }
  // The result is thrown away because these tests care about the return code and the recorded
  // error alone.
  int Infer(Vostrel& detector, bool posture) {
    PoseFrameResult r;
    CaptureOutput cap;
    const int rc = detector.inference(frame_.data(), kH, kW, 3, r, posture);
    cap.stop();
    err_ = cap.err();
    return rc;
  }

  std::vector<uint8_t> frame_;
  std::string err_;
};

// Each way init fails: code -1, the kind, and the line it wrote as the reason.
TEST_F(Detector_LastError, EveryInitFailureNamesItsKindAndLine) {
  struct Case {
    const char* label;
    // A plain function pointer is enough, since the lambdas capture nothing and act through the
    // global script.
    void (*arrange)();
    const char* path;
    ErrorKind kind;
    const char* reason;
  };
  const Case cases[] = {
      {"EmptyPath", [] {}, "", ErrorKind::InvalidArgument, "people pose engine path is empty"},
      {"NoDevice", [] { script().readback = {{AUTO, 7}, {CPU, 7}}; }, "model.onnx", ErrorKind::RuntimeSetup,
       "no usable runtime device on this board"},
      {"LoadFails", [] { script().init_status = MODEL_INFER_ERROR_IO; }, "model.onnx", ErrorKind::ModelLoad,
       "people pose init failed: "},
      {"TwoInputs", [] { script().input_count = 2; }, "model.onnx", ErrorKind::UnsupportedModel,
       "pose engine requires 1 input and 3 outputs, actual input=2, output=3"},
      {"InputMetadata", [] { script().input_info_status = MODEL_INFER_ERROR_TENSOR_NOT_FOUND; }, "model.onnx",
       ErrorKind::ModelLoad, "failed to query pose input metadata"},
      {"OutputMetadata", [] { script().output_info_fail_index = 2; }, "model.onnx", ErrorKind::ModelLoad,
       "failed to query pose output metadata 2"},
      {"NoLayoutFits",
       [] {
         // One output alone is not the fault here, as layouts with a single output exist; the
         // shape is what fits none of them.
         script().output_count = 1;
         script().output_infos = {MakeInfo("output0", FLOAT32, {1, 7, 10})};
       },
       "model.onnx", ErrorKind::UnsupportedModel, ""},
      {"BadMetadata", [] { script().metadata["vostrel.nms_iou"] = "2"; }, "model.onnx", ErrorKind::UnsupportedModel,
       "pose model metadata vostrel.nms_iou must be a number in (0, 1], got \"2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // GoogleTest calls SetUp once per test, not per table row, so it is called by hand to wipe the
    // script of the previous case.
    SetUp();
    c.arrange();
    Vostrel detector;
    EXPECT_EQ(Init(detector, c.path), vostrel::kFailed);
    const vostrel::LastError e = detector.last_error();
    EXPECT_EQ(e.kind, c.kind);
    // rfind with position 0 asks whether the reason starts with the expected text. An empty
    // expectation matches any reason, so the next check makes sure there is one.
    EXPECT_EQ(e.reason.rfind(c.reason, 0), 0u) << e.reason;
    EXPECT_FALSE(e.reason.empty());
    EXPECT_EQ(e.reason, LastLine(err_));  // the very line of the failure
  }
}

// Where the library can say what to do, the hint follows the failure line
// as an information line and stays with the last error; the reason is the
// failure line alone.
TEST_F(Detector_LastError, HintsFollowTheFailuresTheyExplain) {
  struct Case {
    const char* label;
    void (*arrange)();
    const char* reason;
    const char* hint;  // "": none
  };
  // A wrong output count brings the list of layouts, while a wrong input count alone does not,
  // although the failure line has the same form.
  const Case cases[] = {
      {"OutputCountOfNoLayout", [] { script().output_count = 2; },
       "pose engine requires 1 input and 3 outputs, actual input=1, output=2",
       "pose model layouts accepted: raw (3 outputs), dense (1 output), suppressed (1 output), heads (6 outputs)"},
      {"InputCountOnly", [] { script().input_count = 2; },
       "pose engine requires 1 input and 3 outputs, actual input=2, output=3", ""},
      {"RuntimeFailure", [] { script().init_status = MODEL_INFER_ERROR_IO; },
       "people pose init failed: MODEL_INFER_ERROR_IO: file or system IO failure", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    c.arrange();
    Vostrel detector;
    CaptureOutput cap;
    // Captured here and not through Init, because the hint goes to standard output and Init keeps
    // only standard error.
    EXPECT_EQ(detector.init("model.onnx"), vostrel::kFailed);
    cap.stop();
    EXPECT_EQ(detector.last_error().reason, c.reason);
    EXPECT_EQ(detector.last_error().hint, c.hint);
    EXPECT_EQ(cap.err(), std::string(c.reason) + "\n");  // still the one failure line
    if (c.hint[0] == '\0') {
      EXPECT_EQ(cap.out().find("pose model "), std::string::npos) << cap.out();
    } else {
      const std::string hint_line = std::string(c.hint) + "\n";  // the last line written
      // Needed before the subtraction below, which is unsigned and would wrap round if the output
      // were shorter than the hint.
      ASSERT_GE(cap.out().size(), hint_line.size());
      EXPECT_EQ(cap.out().substr(cap.out().size() - hint_line.size()), hint_line);
    }
    // A success clears the hint with the rest.
    model_infer_double::reset();
    // The reset drops the scripted failure and the model with it, so the model is installed again
    // before the init that has to succeed.
    FakePoseModel(kH, kW).Install();
    {
      CaptureOutput quiet;
      ASSERT_EQ(detector.init("model.onnx"), vostrel::kOk);
    }
    EXPECT_EQ(detector.last_error().hint, "");
  }
}

TEST_F(Detector_LastError, RefusedRuntimeSettingsAreRecordedWhereTheyAreRefused) {
  Vostrel detector;
  CaptureOutput quiet;
  // The runtime judges the option, so the scripted status decides the refusal, whatever the value
  // is.
  script().set_option_status = MODEL_INFER_ERROR_INVALID_ARGUMENT;
  EXPECT_EQ(detector.set_runtime_option("num_threads", "0"), vostrel::kFailed);
  EXPECT_EQ(detector.last_error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(detector.last_error().reason, "invalid runtime option: num_threads=0");
  // A null name is refused like a bad value and appears as (null) in the reason.
  EXPECT_EQ(detector.set_runtime_option(nullptr, "1"), vostrel::kFailed);
  EXPECT_EQ(detector.last_error().reason, "invalid runtime option: (null)=1");

  script().set_option_status = 0;
  EXPECT_EQ(detector.set_runtime_option("num_threads", "2"), vostrel::kOk);
  ExpectCleared(detector);

  // Accepted when set, refused by the engine of a later init.
  script().set_option_status = MODEL_INFER_ERROR_INVALID_ARGUMENT;
  // The stored option is handed to the engine when init builds it. The reason names num_threads=2,
  // the accepted value, so the refused 0 was not kept; the kind is now RuntimeSetup because the
  // failure belongs to init.
  EXPECT_EQ(detector.init("model.onnx"), vostrel::kFailed);
  EXPECT_EQ(detector.last_error().kind, ErrorKind::RuntimeSetup);
  EXPECT_EQ(detector.last_error().reason, "invalid runtime option: num_threads=2");
}

// Walks one detector through the states that share the code -2 and tells them apart by kind: not
// ready, nobody to classify, a failed run, and a model unfit for posture.
TEST_F(Detector_LastError, EveryMinusTwoOfInferenceSaysWhichOfItsMeaningsItIs) {
  Vostrel detector;
  EXPECT_EQ(Infer(detector, false), vostrel::kInferenceFailed);
  EXPECT_EQ(detector.last_error().kind, ErrorKind::NotReady);
  EXPECT_EQ(detector.last_error().reason, "the detector is not ready: no model is loaded");
  EXPECT_EQ(err_, "");  // no line, as before

  ASSERT_EQ(Init(detector), vostrel::kOk);
  ExpectCleared(detector);
  EXPECT_EQ(Infer(detector, true), vostrel::kInferenceFailed);  // nobody in the frame
  EXPECT_EQ(detector.last_error().kind, ErrorKind::NoUsablePerson);
  EXPECT_EQ(detector.last_error().reason, LastLine(err_));
  // The same empty frame succeeds without posture, which also clears the error that was just
  // recorded.
  EXPECT_EQ(Infer(detector, false), vostrel::kOk);
  ExpectCleared(detector);

  script().inference_status = MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED;
  EXPECT_EQ(Infer(detector, false), vostrel::kInferenceFailed);
  EXPECT_EQ(detector.last_error().kind, ErrorKind::ModelRun);
  // The reason is the last line written, the engine's summary; the runtime's own status line
  // before it is not what gets recorded.
  EXPECT_EQ(detector.last_error().reason, "YOLO pose engine inference/decode failed");
  EXPECT_EQ(detector.last_error().reason, LastLine(err_));

  // A dense model with two keypoints per person cannot be classified.
  model_infer_double::reset();
  script().input_info = MakeInfo("images", FLOAT32, {1, 3, kH, kW});
  // The 11 rows are 4 box values, 1 class score and 2 keypoints of 3 values each.
  script().output_infos = {MakeInfo("output0", FLOAT32, {1, 11, 84})};
  script().output_count = 1;
  ASSERT_EQ(Init(detector), vostrel::kOk);
  EXPECT_EQ(Infer(detector, true), vostrel::kInferenceFailed);
  // This frame has nobody in it either, yet the unsuitable model is reported and not the missing
  // person.
  EXPECT_EQ(detector.last_error().kind, ErrorKind::UnsupportedModel);
  EXPECT_EQ(detector.last_error().reason, "posture classification needs the 17 COCO keypoints, the pose model has 2");

  {
    CaptureOutput quiet;
    EXPECT_EQ(detector.uninit_model(), vostrel::kOk);
  }
  ExpectCleared(detector);
  EXPECT_EQ(Infer(detector, false), vostrel::kInferenceFailed);
  EXPECT_EQ(detector.last_error().kind, ErrorKind::NotReady);
}

TEST_F(Detector_LastError, QueriesLeaveTheReasonOfAFailedInitForTheHostToRead) {
  script().init_status = MODEL_INFER_ERROR_IO;
  Vostrel detector;
  ASSERT_EQ(Init(detector), vostrel::kFailed);
  // A copy taken before the queries, so the later comparison does not depend on what they do to
  // the detector's own record.
  const vostrel::LastError failed = detector.last_error();
  ASSERT_EQ(failed.kind, ErrorKind::ModelLoad);

  vostrel::RuntimeReport report;
  vostrel::RuntimeModel model;
  // A return of -1 is the answer here, not a failure of the query, so it must not replace the
  // recorded reason.
  EXPECT_EQ(detector.get_status(0), vostrel::kFailed);
  detector.get_runtime_report(report);
  detector.get_runtime_model(model);
  detector.set_log_callback(nullptr, nullptr);
  EXPECT_EQ(detector.last_error().kind, failed.kind);
  EXPECT_EQ(detector.last_error().reason, failed.reason);

  // A status query with an unknown option is a failure of its own.
  {
    CaptureOutput cap;
    EXPECT_EQ(detector.get_status(3), vostrel::kInvalidInput);
  }
  EXPECT_EQ(detector.last_error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(detector.last_error().reason, "people pose invalid status query option: 3");

  // A failed init past the path check leaves a parameter block: set_param succeeds.
  detector.set_param(VostrelParams());
  ExpectCleared(detector);
}

TEST_F(Detector_LastError, SetParamWithoutAParameterBlockRecordsItsLine) {
  Vostrel detector;
  {
    CaptureOutput cap;
    // Returns nothing, so the recorded error and the printed line are the only signs that the
    // parameters were not taken.
    detector.set_param(VostrelParams());
  }
  EXPECT_EQ(detector.last_error().kind, ErrorKind::NotReady);
  EXPECT_EQ(detector.last_error().reason, "Error: Vostrel::set_param failed, impl or shared_params is null");
  ASSERT_EQ(Init(detector), vostrel::kOk);
  // Provokes an error on purpose: init has already cleared the record, and set_param needs
  // something to clear.
  EXPECT_EQ(Infer(detector, true), vostrel::kInferenceFailed);
  detector.set_param(VostrelParams());
  ExpectCleared(detector);
}

// Calls on the two instances alternate, so a record shared between them would be overwritten or
// cleared by the other's result.
TEST_F(Detector_LastError, EachInstanceKeepsItsOwn) {
  Vostrel failing;
  Vostrel working;
  ASSERT_EQ(Init(working), vostrel::kOk);
  EXPECT_EQ(Init(failing, ""), vostrel::kFailed);
  EXPECT_EQ(Infer(working, false), vostrel::kOk);
  EXPECT_EQ(failing.last_error().kind, ErrorKind::InvalidArgument);
  ExpectCleared(working);
  EXPECT_EQ(Infer(working, true), vostrel::kInferenceFailed);
  EXPECT_EQ(working.last_error().kind, ErrorKind::NoUsablePerson);
  EXPECT_EQ(failing.last_error().reason, "people pose engine path is empty");
}

}  // namespace
