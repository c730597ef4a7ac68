// Lifecycle of the exported detector: init, teardown, set_param, get_status,
// with the scripted runtime double underneath.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "support/case_name.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using model_infer_double::MakeInfo;
using model_infer_double::script;

// These texts are compared with the captured output as a whole, so blank lines and newlines count
// too.
const char kBanner[] = "\nVostrel SDK Version: v_2.4-people-pose\n\n";
const char kUninit[] = "\nVostrel SDK uninit success\n\n";
const char kDefaultNorm[] = "SetPreprocessParams(mean=[123.675,116.28,103.53], std=[58.395,57.12,57.375])\n";
// The lines follow the model scripted in SetUp; type=0 is FLOAT32, and 51 is 17 keypoints of 3
// values.
const char kMetadata[] =
    "pose input images shape=1 3 64 64 type=0\n"
    "pose output[0] box_raw shape=1 4 84 type=0\n"
    "pose output[1] cls_raw shape=1 1 84 type=0\n"
    "pose output[2] kpt_raw shape=1 51 84 type=0\n";

// Scripts a loadable model with three raw outputs, and the parameterised suites below inherit it.
// Each test changes only what it is about before it calls init.
class Detector_Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    model_infer_double::reset();
    script().input_info = MakeInfo("images", FLOAT32, {1, 3, 64, 64});
    script().output_infos = {MakeInfo("box_raw", FLOAT32, {1, 4, 84}), MakeInfo("cls_raw", FLOAT32, {1, 1, 84}),
                             MakeInfo("kpt_raw", FLOAT32, {1, 51, 84})};
    // A variable set outside the test run would change both the normalisation line and the values
    // handed to the runtime.
    unsetenv("VOSTREL_MEAN");
    unsetenv("VOSTREL_STD");
  }
  void TearDown() override {
    unsetenv("VOSTREL_MEAN");
    unsetenv("VOSTREL_STD");
  }

  // The complete text of a good init in the order of its steps: banner, device choice,
  // normalisation, path, metadata. Only the normalisation line depends on the environment, so it
  // is the one parameter.
  static std::string SuccessfulInitOutput(const std::string& norm_line = kDefaultNorm) {
    return std::string(kBanner) + "try AUTO: SetRuntimeDevice(0) ret=0, readback=0\npose runtime device: AUTO\n" +
           norm_line + "pose engine path: model.onnx\n" + kMetadata;
  }
};

TEST_F(Detector_Lifecycle, SuccessfulInitPrintsEveryLineAndBecomesReady) {
  Vostrel detector;
  EXPECT_EQ(detector.get_status(0), -1);
  CaptureOutput cap;
  EXPECT_EQ(detector.init("model.onnx"), 0);
  cap.stop();
  EXPECT_EQ(cap.out(), SuccessfulInitOutput());
  EXPECT_EQ(cap.err(), "");
  EXPECT_EQ(detector.get_status(0), 0);
  EXPECT_EQ(script().init_path, "model.onnx");
  // AUTO reads back as requested, so CPU is never tried.
  EXPECT_EQ(script().set_device_calls, (std::vector<int>{AUTO}));
  EXPECT_EQ(script().means, (std::vector<float>{123.675f, 116.28f, 103.53f}));
  EXPECT_EQ(script().stds, (std::vector<float>{58.395f, 57.12f, 57.375f}));
}

TEST_F(Detector_Lifecycle, EmptyOrNullPathLeavesInstanceCreated) {
  // The cast gives both list elements the type const char*; nullptr beside a string literal has no
  // common type to deduce.
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    Vostrel detector;
    CaptureOutput cap;
    EXPECT_EQ(detector.init(path), -1);
    detector.set_param(VostrelParams());  // still no parameter block
    cap.stop();
    // The banner comes before the path check, so even a refused path prints it, and nothing after
    // it.
    EXPECT_EQ(cap.out(), kBanner);
    EXPECT_EQ(cap.err(),
              "people pose engine path is empty\n"
              "Error: Vostrel::set_param failed, impl or shared_params is null\n");
    EXPECT_EQ(detector.get_status(0), -1);
    EXPECT_EQ(model_infer_double::live_engines(), 0);
  }
}

TEST_F(Detector_Lifecycle, EmptyPathKeepsAReadyInstanceReady) {
  Vostrel detector;
  {
    CaptureOutput quiet;
    ASSERT_EQ(detector.init("model.onnx"), 0);
    // The path is checked before the loaded model is given up, so a mistaken call does not cost
    // the host its detector.
    EXPECT_EQ(detector.init(""), -1);
  }
  EXPECT_EQ(detector.get_status(0), 0);
}

TEST_F(Detector_Lifecycle, DeviceReadbackFallsBackToCpu) {
  // Maps the requested device to the one read back. Setting AUTO returns 0 and is still skipped
  // because CPU is read back, so the readback decides and not the return code.
  script().readback = {{AUTO, CPU}, {CPU, CPU}};
  Vostrel detector;
  CaptureOutput cap;
  EXPECT_EQ(detector.init("model.onnx"), 0);
  cap.stop();
  const std::string expected = std::string(kBanner) +
                               "try AUTO: SetRuntimeDevice(0) ret=0, readback=4\n"
                               "AUTO: readback mismatch, skip\n"
                               "try CPU: SetRuntimeDevice(4) ret=0, readback=4\n"
                               "pose runtime device: CPU\n" +
                               kDefaultNorm + "pose engine path: model.onnx\n" + kMetadata;
  EXPECT_EQ(cap.out(), expected);
}

TEST_F(Detector_Lifecycle, NoUsableDeviceFails) {
  // Neither device reads back as itself, so both attempts are skipped and the list is exhausted.
  script().readback = {{AUTO, 7}, {CPU, 7}};
  script().set_device_ret = -3;
  Vostrel detector;
  CaptureOutput cap;
  EXPECT_EQ(detector.init("model.onnx"), -1);
  cap.stop();
  EXPECT_EQ(cap.out(), std::string(kBanner) +
                           "try AUTO: SetRuntimeDevice(0) ret=-3, readback=7\n"
                           "AUTO: readback mismatch, skip\n"
                           "try CPU: SetRuntimeDevice(4) ret=-3, readback=7\n"
                           "CPU: readback mismatch, skip\n");
  EXPECT_EQ(cap.err(), "no usable runtime device on this board\n");
  // Configured, not ready: the block exists, so set_param is accepted.
  EXPECT_EQ(detector.get_status(0), -1);
  CaptureOutput quiet;
  detector.set_param(VostrelParams());
  quiet.stop();
  EXPECT_EQ(quiet.err(), "");
}

// One row per way to fail; arrange runs after SetUp and therefore alters a script that would
// otherwise load.
struct InitFailureCase {
  const char* label;
  void (*arrange)();
  const char* err;
};

const InitFailureCase kInitFailures[] = {
    {"runtime rejects model", [] { script().init_status = MODEL_INFER_ERROR_MODEL_INVALID; },
     "people pose init failed: MODEL_INFER_ERROR_MODEL_INVALID: invalid model data or metadata\n"},
    {"unlisted status", [] { script().init_status = -7; },
     "people pose init failed: MODEL_INFER_ERROR_UNKNOWN: unknown model inference error\n"},
    {"runtime says why",
     [] {
       script().init_status = MODEL_INFER_ERROR_NO_BACKEND;
       // This text is expected in brackets after the status text; without it the line ends at the
       // status text.
       script().init_failure_reason = "the onnxruntime backend cannot be used: library not found: x.so";
     },
     "people pose init failed: MODEL_INFER_ERROR_NO_BACKEND: no backend available (the onnxruntime backend cannot "
     "be used: library not found: x.so)\n"},
    {"two inputs", [] { script().input_count = 2; },
     "pose engine requires 1 input and 3 outputs, actual input=2, output=3\n"},
    {"two outputs", [] { script().output_count = 2; },
     "pose engine requires 1 input and 3 outputs, actual input=1, output=2\n"},
    {"input metadata", [] { script().input_info_status = MODEL_INFER_ERROR_TENSOR_NOT_FOUND; },
     "failed to query pose input metadata\n"},
    {"output metadata", [] { script().output_info_fail_index = 1; }, "failed to query pose output metadata 1\n"},
};

// Joins the fixture, for its SetUp and TearDown, with the interface that supplies GetParam.
class Detector_LifecycleInitFailure : public Detector_Lifecycle,
                                      public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(Detector_LifecycleInitFailure, ReportsOneLineAndLeavesInstanceNotReady) {
  const InitFailureCase& c = GetParam();
  c.arrange();
  Vostrel detector;
  CaptureOutput cap;
  EXPECT_EQ(detector.init("model.onnx"), -1);
  cap.stop();
  EXPECT_EQ(cap.err(), c.err);
  // The metadata lines must not appear, since init prints them only once the whole model has been
  // accepted.
  EXPECT_EQ(cap.out().find("pose input "), std::string::npos);
  EXPECT_EQ(detector.get_status(0), -1);
  PoseFrameResult result;
  const uint8_t pixel[3] = {1, 2, 3};
  // The frame itself is valid, 1 x 1 with three channels, so -2 can only come from the missing
  // model.
  EXPECT_EQ(detector.inference(pixel, 1, 1, 3, result, false), -2);
}

INSTANTIATE_TEST_SUITE_P(Failures, Detector_LifecycleInitFailure, ::testing::ValuesIn(kInitFailures), NameFromLabel());

TEST_F(Detector_Lifecycle, TensorWithoutDimensionsPrintsShapeThenType) {
  // Each dimension is printed with a space after it, so with no dimensions "shape=" runs straight
  // into "type=".
  script().input_info = MakeInfo("in", UINT8, {});
  // An empty name leaves two spaces in a row, which the expected text below keeps.
  script().output_infos[2] = MakeInfo("", INT8, {1, 2});
  Vostrel detector;
  CaptureOutput cap;
  EXPECT_EQ(detector.init("model.onnx"), 0);
  cap.stop();
  // The newline at both ends pins the whole line and not just a part of it.
  EXPECT_NE(cap.out().find("\npose input in shape=type=2\n"), std::string::npos) << cap.out();
  EXPECT_NE(cap.out().find("\npose output[2]  shape=1 2 type=3\n"), std::string::npos) << cap.out();
}

TEST_F(Detector_Lifecycle, TeardownPrintsOnceAndInstanceCanBeReinitialised) {
  // One capture spans the inner scope, so the line printed by the destructor is caught as well.
  CaptureOutput cap;
  {
    Vostrel detector;
    EXPECT_EQ(detector.uninit_model(), 0);  // never initialised: silent
    ASSERT_EQ(detector.init("model.onnx"), 0);
    EXPECT_EQ(detector.uninit_model(), 0);
    // The second teardown in a row succeeds but prints nothing, since there is no model left to
    // release.
    EXPECT_EQ(detector.uninit_model(), 0);
    EXPECT_EQ(detector.get_status(0), -1);
    EXPECT_EQ(model_infer_double::live_engines(), 0);
    // Teardown also removes the parameter block, so this call fails with a line until the next
    // init creates a new one.
    detector.set_param(VostrelParams());
    ASSERT_EQ(detector.init("model.onnx"), 0);
    EXPECT_EQ(detector.get_status(0), 0);
  }  // the destructor tears down the second model
  cap.stop();
  // Two inits and two teardown lines: one from the explicit call, one from the destructor.
  EXPECT_EQ(cap.out(), SuccessfulInitOutput() + kUninit + SuccessfulInitOutput() + kUninit);
  EXPECT_EQ(cap.err(), "Error: Vostrel::set_param failed, impl or shared_params is null\n");
  EXPECT_EQ(model_infer_double::live_engines(), 0);
}

// An unknown option gives -3 and a line, while option 0 on a detector that was never initialised
// gives a silent -1.
TEST_F(Detector_Lifecycle, StatusQueryOptions) {
  Vostrel detector;
  for (int option : {1, -1}) {
    CaptureOutput cap;
    EXPECT_EQ(detector.get_status(option), -3);
    cap.stop();
    EXPECT_EQ(cap.err(), "people pose invalid status query option: " + std::to_string(option) + "\n");
    EXPECT_EQ(cap.out(), "");
  }
  CaptureOutput cap;
  EXPECT_EQ(detector.get_status(0), -1);
  cap.stop();
  EXPECT_EQ(cap.err(), "");
}

// Pairs the text of both variables with the lists the runtime should receive and the line init
// should print.
struct EnvCase {
  const char* label;
  const char* mean;  // null: unset
  const char* stds;
  std::vector<float> expected_means;
  std::vector<float> expected_stds;
  const char* line;
};

// These two must stay above kEnvCases, which copies them while it is being initialised; within a
// file, such objects are initialised in order of definition.
const std::vector<float> kDefaultMeans = {123.675f, 116.28f, 103.53f};
const std::vector<float> kDefaultStds = {58.395f, 57.12f, 57.375f};

// A list may have any of the lengths used here, from one to five. A trailing comma adds no entry,
// whereas an empty entry before the end is an error, as kMalformed shows.
const EnvCase kEnvCases[] = {
    {"zero means", "0,0,0", nullptr, {0, 0, 0}, kDefaultStds,
     "SetPreprocessParams(mean=[0,0,0], std=[58.395,57.12,57.375])\n"},
    {"text after a number ends it", " 1.5x,2", nullptr, {1.5f, 2}, kDefaultStds,
     "SetPreprocessParams(mean=[1.5,2], std=[58.395,57.12,57.375])\n"},
    {"empty values keep the defaults", "", "", kDefaultMeans, kDefaultStds, kDefaultNorm},
    {"five deviations and a trailing comma", nullptr, "1,2,3,4,5,", kDefaultMeans, {1, 2, 3, 4, 5},
     "SetPreprocessParams(mean=[123.675,116.28,103.53], std=[1,2,3,4,5])\n"},
    {"printed with six digits", "0.1234567", "7", {0.1234567f}, {7},
     "SetPreprocessParams(mean=[0.123457], std=[7])\n"},
};

class Detector_LifecycleNormalisation : public Detector_Lifecycle, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(Detector_LifecycleNormalisation, ListsComeFromTheEnvironment) {
  const EnvCase& c = GetParam();
  // A null entry leaves the variable unset, as SetUp made it, which is a different case from an
  // empty string.
  if (c.mean) setenv("VOSTREL_MEAN", c.mean, 1);
  if (c.stds) setenv("VOSTREL_STD", c.stds, 1);
  Vostrel detector;
  CaptureOutput cap;
  EXPECT_EQ(detector.init("model.onnx"), 0);
  cap.stop();
  // The runtime receives the full float, 0.1234567, even where the printed line rounds it to
  // 0.123457.
  EXPECT_EQ(script().means, c.expected_means);
  EXPECT_EQ(script().stds, c.expected_stds);
  EXPECT_EQ(cap.out(), SuccessfulInitOutput(c.line));
}

INSTANTIATE_TEST_SUITE_P(Environment, Detector_LifecycleNormalisation, ::testing::ValuesIn(kEnvCases),
                         NameFromLabel());

struct MalformedCase {
  const char* label;
  const char* name;
  const char* value;
  bool range;  // out of float range rather than not a number
};

// An empty entry and plain text give stof no number to read; 1e50 is a number, but beyond the
// largest float of about 3.4e38.
const MalformedCase kMalformed[] = {{"empty entry", "VOSTREL_MEAN", "1,,2", false},
                                    {"leading comma", "VOSTREL_MEAN", ",1", false},
                                    {"not a number", "VOSTREL_STD", "abc", false},
                                    {"beyond float range", "VOSTREL_STD", "1e50", true}};

class Detector_LifecycleMalformedNormalisation : public Detector_Lifecycle,
                                                 public ::testing::WithParamInterface<MalformedCase> {};

// Malformed lists are the case where init throws and does not return -1, so the recorded error and
// the state of the instance are checked after the exception.
TEST_P(Detector_LifecycleMalformedNormalisation, ThrowsAndLeavesInstanceConfigured) {
  const MalformedCase& c = GetParam();
  setenv(c.name, c.value, 1);
  Vostrel detector;
  CaptureOutput cap;
  if (c.range) {
    EXPECT_THROW(detector.init("model.onnx"), std::out_of_range);
  } else {
    EXPECT_THROW(detector.init("model.onnx"), std::invalid_argument);
  }
  // Recorded before the exception left init.
  EXPECT_EQ(detector.last_error().kind, vostrel::ErrorKind::InvalidEnvironment);
  // The "stof" in brackets is the exception's own text as the standard library words it, so it
  // depends on that library.
  EXPECT_EQ(detector.last_error().reason,
            c.range ? "VOSTREL_MEAN or VOSTREL_STD holds a number out of range (stof)"
                    : "VOSTREL_MEAN or VOSTREL_STD is not a comma-separated list of numbers (stof)");
  // The parameter block is created before the variables are read, so it survives the exception.
  detector.set_param(VostrelParams());
  cap.stop();
  EXPECT_EQ(cap.err(), "");  // set_param found the block
  EXPECT_EQ(detector.get_status(0), -1);
  EXPECT_TRUE(script().init_path.empty());  // the model was never loaded
}

INSTANTIATE_TEST_SUITE_P(Environment, Detector_LifecycleMalformedNormalisation, ::testing::ValuesIn(kMalformed),
                         NameFromLabel());

// The expected values are the same float literals, so exact comparison is sound; a changed default
// has to be changed here too.
TEST(Detector_Params, DefaultsAreTheDocumentedThresholds) {
  const VostrelParams p;
  EXPECT_EQ(p.det_conf_thresh, 0.25f);
  EXPECT_EQ(p.kpt_score_thresh, 0.45f);
  EXPECT_EQ(p.min_visible_kpts, 5);
  EXPECT_FALSE(p.enable_tracking);
  EXPECT_EQ(p.hand_face_ratio_thresh, 3.48f);
  EXPECT_EQ(p.wrist_elbow_angle_thresh, 30.0f);
  EXPECT_EQ(p.nose_shoulder_ratio_thresh, 0.9f);
  EXPECT_EQ(p.hand_shoulder_ratio_thresh, 0.7f);
  EXPECT_EQ(p.shoulder_angle_thresh, 10.0f);
  EXPECT_EQ(p.ear_shoulder_ratio_max, 0.6f);
}

}  // namespace
