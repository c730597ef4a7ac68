// The public model inspection through the real runtime, on the layout and
// runtime fixtures: what it reports for usable models and why it refuses the
// others.
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "vostrel/model_info.h"

namespace {

// Builds the path of a model under the folder named by VOSTREL_MODEL_DIR. When that is unset the
// path starts with "models", which is relative to the working directory, so the tests then depend
// on where they are started.
std::string Model(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : "models") + "/" + name;
}

// The result of one inspect_model call with what it printed. The return code starts at 1, which is
// neither the 0 of a usable model nor the -1 of a refusal, so a value that was never assigned
// cannot pass for either.
struct Inspected {
  int rc = 1;
  vostrel::ModelInspection report;
  vostrel::RuntimeModel runs;
  std::string out;
  std::string err;
};

// The capture spans just the inspect_model call and is stopped before its text is read. Assertions
// run later, on the returned value, so their messages are not captured.
Inspected Inspect(const std::string& path) {
  Inspected i;
  CaptureOutput cap;
  i.rc = vostrel::inspect_model(path.c_str(), i.report, i.runs);
  cap.stop();
  i.out = cap.out();
  i.err = cap.err();
  return i;
}

// The description without the precision line: what the calls without a
// RuntimeModel give, as they always have.
std::string WithoutPrecisionLine(std::string text) {
  // Searching with the leading newline matches the words only at the start of a line.
  const size_t at = text.find("\nprecision: ");
  // Erasing starts after the newline that ends the previous line and takes the one that ends this
  // line. In "a\nprecision: x\nb" the match is at 1 and the next newline at 14, so 13 characters
  // go and "a\nb" is left. Text without such a line comes back unchanged.
  if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
  return text;
}

TEST(Engine_ModelInfo, DenseModelInFull) {
  const std::string path = Model("layouts/dense_clusters.onnx");
  const Inspected i = Inspect(path);
  // A fatal check, since nothing below means much for a refused model. The size checks further
  // down are fatal too, because element 0 is read right after them.
  ASSERT_EQ(i.rc, 0) << i.report.problem;
  EXPECT_EQ(i.out, "");  // prints nothing
  const vostrel::ModelInspection& r = i.report;
  EXPECT_TRUE(r.loaded);
  EXPECT_TRUE(r.usable);
  EXPECT_EQ(r.problem, "");
  ASSERT_EQ(r.inputs.size(), 1u);
  EXPECT_EQ(r.inputs[0].name, "images");
  EXPECT_EQ(r.inputs[0].shape, (std::vector<int32_t>{1, 3, 160, 160}));
  ASSERT_EQ(r.outputs.size(), 1u);
  // The 56 agrees with the 17 keypoints checked below: the dense layout has 5+3K values, and 5 + 3
  // * 17 = 56.
  EXPECT_EQ(r.outputs[0].shape, (std::vector<int32_t>{1, 56, 525}));
  // Type 0 is what the description below prints as float32.
  EXPECT_EQ(r.outputs[0].type, 0);
  EXPECT_EQ(r.layout, "dense");
  EXPECT_EQ(r.keypoints, 17);
  EXPECT_TRUE(r.posture);
  EXPECT_EQ(r.input_width, 160);
  EXPECT_EQ(r.input_height, 160);
  EXPECT_TRUE(r.input_planar);
  EXPECT_TRUE(r.input_float);
  EXPECT_TRUE(r.suppression);
  EXPECT_EQ(r.nms_iou, 0.7f);
  // The threshold comes from the layout and not from the model's metadata, which the description
  // words as "the layout's default".
  EXPECT_FALSE(r.nms_iou_from_model);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(i.runs.model_file, path);
  EXPECT_EQ(i.runs.precision, "float32");
  // The whole text is compared, so any line added, dropped, reordered or reworded fails here. The
  // other tests look only for parts of it.
  EXPECT_EQ(vostrel::describe_model_inspection(r, i.runs),
            "model: " + path + "\n"
            "input[0] images: 1 3 160 160 float32\n"
            "output[0] output0: 1 56 525 float32\n"
            "precision: float32\n"
            "layout: dense (one output (1, 5+3K, N) or (1, N, 5+3K), decoded in the graph), 17 keypoints per person\n"
            "frames: letterboxed into 160x160 (aspect kept, centred, padding colour 114), RGB planes (NCHW) of "
            "floats 0..1 (bytes / 255)\n"
            "normalisation: none by the library; VOSTREL_MEAN and VOSTREL_STD go to the runtime, which records them "
            "without applying them\n"
            "suppression: on, IoU above 0.7 (the layout's default)\n"
            "posture: available\n"
            "usable: yes\n");
}

TEST(Engine_ModelInfo, SuppressionAndPostureAsEachLayoutHasThem) {
  struct Case {
    const char* model;
    const char* layout;
    bool suppression;
    // Tells a threshold set by the model's own key from the layout's default. The raw layout shows
    // the difference: off without the key, on with it.
    bool from_model;
    int keypoints;
    // It is searched for as plain text, so one entry may span two lines. The one-keypoint case
    // does, which also fixes the warning directly after the posture line.
    const char* line;  // a line of the description
  };
  const Case cases[] = {
      {"fixtures/pose_nchw_float.onnx", "raw", false, false, 17,
       "suppression: off (the raw contract is decoded without it; the model key vostrel.nms_iou turns it on)\n"},
      {"layouts/raw_clusters_nms.onnx", "raw", true, true, 17,
       "suppression: on, IoU above 0.7 (the model's vostrel.nms_iou)\n"},
      {"layouts/suppressed_rows.onnx", "suppressed", false, false, 17,
       "suppression: off (the rows are already suppressed)\n"},
      {"layouts/dense_one_keypoint.onnx", "dense", true, false, 1,
       "posture: refused (it needs the 17 COCO keypoints)\n"
       "warning: pose model has 1 keypoints, not the 17 COCO keypoints: posture classification is refused\n"},
      {"fixtures/pose_nhwc_uint8.onnx", "raw", false, false, 17,
       "frames: letterboxed into 64x32 (aspect kept, centred, padding colour 114), RGB interleaved (NHWC) of bytes "
       "0..255\n"},
      {"fixtures/pose_quantised.onnx", "raw", false, false, 17, "output[0] box_raw: 1 4 21 int8 quantised scale=0.5 "
                                                                 "zero_point=-3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Inspected i = Inspect(Model(c.model));
    // Not fatal, so one failing model does not hide the results of the rest.
    EXPECT_EQ(i.rc, 0) << i.report.problem;
    EXPECT_EQ(i.report.layout, c.layout);
    EXPECT_EQ(i.report.suppression, c.suppression);
    EXPECT_EQ(i.report.nms_iou_from_model, c.from_model);
    EXPECT_EQ(i.report.keypoints, c.keypoints);
    // Posture follows from the keypoint count: 17 gives true, while the model with 1 keypoint
    // stays usable but has no posture.
    EXPECT_EQ(i.report.posture, c.keypoints == 17);
    const std::string text = vostrel::describe_model_inspection(i.report);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find("usable: yes\n"), std::string::npos);
  }
}

// The precision of the file the runtime runs: an integer model as itself on
// ONNX Runtime, and as its float twin on OpenCV DNN, which says so.
TEST(Engine_ModelInfo, PrecisionOfTheFileTheBackendRuns) {
  const std::string path = Model("fixtures/twin_int8.onnx");
  const struct {
    const char* backend;
    const char* precision;
    // Empty when the backend runs the inspected file itself, otherwise the path of the file it
    // runs instead.
    std::string runs_file;
  } cases[] = {
#ifdef VOSTREL_TEST_ONNXRUNTIME
      {"onnxruntime", "int8", ""},
#endif
      {"opencv", "float32", Model("fixtures/twin_float.onnx")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    // The backend has to be chosen before the model is inspected. The variable is removed again
    // ahead of the fatal check, which would leave the test at once and let the choice leak into
    // later tests.
    setenv("MODELINFER_BACKEND", c.backend, 1);
    const Inspected i = Inspect(path);
    unsetenv("MODELINFER_BACKEND");
    ASSERT_EQ(i.rc, 0) << i.report.problem;
    EXPECT_EQ(i.runs.precision, c.precision);
    EXPECT_EQ(i.runs.model_file, c.runs_file.empty() ? path : c.runs_file);
    // With an empty runs_file this is just "precision: int8" and a newline. For the OpenCV case
    // the path of the float twin follows in brackets.
    const std::string line = std::string("precision: ") + c.precision +
                             (c.runs_file.empty() ? "" : " (the runtime's backend runs the model's float twin " +
                                                             c.runs_file + ")") + "\n";
    EXPECT_NE(vostrel::describe_model_inspection(i.report, i.runs).find(line), std::string::npos);
  }
}

// The calls without a RuntimeModel, which hosts built before it use: the
// same inspection, and the description as it was, with no precision line.
TEST(Engine_ModelInfo, TheCallsWithoutARuntimeModelAnswerAsBefore) {
  // Covers two usable models, one that loads but is refused, and one that does not exist, so both
  // calls are compared on success and on each kind of failure.
  for (const char* name : {"layouts/dense_clusters.onnx", "fixtures/twin_int8.onnx", "fixtures/two_outputs.onnx",
                           "layouts/no_such_model.onnx"}) {
    SCOPED_TRACE(name);
    const std::string path = Model(name);
    const Inspected with = Inspect(path);
    vostrel::ModelInspection without;
    EXPECT_EQ(vostrel::inspect_model(path.c_str(), without), with.rc);
    const std::string described = vostrel::describe_model_inspection(with.report, with.runs);
    EXPECT_EQ(vostrel::describe_model_inspection(without), vostrel::describe_model_inspection(with.report));
    EXPECT_EQ(vostrel::describe_model_inspection(without), WithoutPrecisionLine(described));
    // The precision line depends on the model being loaded, not on its being usable:
    // two_outputs.onnx is refused and still has the line, the missing file has none.
    EXPECT_EQ(described.find("precision: ") != std::string::npos, with.report.loaded) << described;
    EXPECT_EQ(vostrel::describe_model_inspection(without).find("precision: "), std::string::npos);
  }
}

// A refused or missing file leaves the RuntimeModel empty, whatever it held.
TEST(Engine_ModelInfo, NothingLoadedNothingRun) {
  for (const char* path : {"", "no_such_model.onnx"}) {
    SCOPED_TRACE(path);
    vostrel::ModelInspection inspection;
    // Filled beforehand, so the empty strings expected below prove that the failed call clears the
    // object and does not merely leave it alone.
    vostrel::RuntimeModel runs{"stale.onnx", "int8"};
    EXPECT_EQ(vostrel::inspect_model(path, inspection, runs), -1);
    EXPECT_EQ(runs.model_file, "");
    EXPECT_EQ(runs.precision, "");
    EXPECT_EQ(vostrel::describe_model_inspection(inspection, runs).find("precision: "), std::string::npos);
  }
}

TEST(Engine_ModelInfo, RefusalsSayWhy) {
  struct Case {
    std::string path;
    // Separates a file the runtime could not load from a model that loaded and was then refused by
    // the library. Both return -1.
    bool loaded;
    // Only the start of the message is fixed, so details after it may vary. That lets
    // two_outputs.onnx appear twice, once with the short reason and once with the accepted layouts
    // after it.
    std::string problem_start;
  };
  const Case cases[] = {
      {"", false, "the model path is empty"},
      {Model("layouts/no_such_model.onnx"), false, "the runtime refuses the model: MODEL_INFER_ERROR_IO"},
      {Model("fixtures/two_outputs.onnx"), true, "pose engine requires 1 input and 3 outputs, actual input=1, output=2"},
      {Model("fixtures/two_inputs.onnx"), true, "pose engine requires 1 input and 3 outputs, actual input=2, output=1"},
      // What the runtime and the layout table can add goes on the one line.
      {Model("fixtures/two_outputs.onnx"), true,
       "pose engine requires 1 input and 3 outputs, actual input=1, output=2; layouts accepted: raw (3 outputs), "
       "dense (1 output), suppressed (1 output), heads (6 outputs)"},
      {Model("fixtures/symbolic_height.onnx"), false,
       "the runtime refuses the model: MODEL_INFER_ERROR_MODEL_INVALID: invalid model data or metadata (input images: "
       "dimension 2 is symbolic (\"height\")"},
      {Model("layouts/unplaceable.onnx"), true, "pose output[0] output0 shape=1 300 58 fits no output layout: "},
      {Model("layouts/bad_nms_key.onnx"), true,
       "pose model metadata vostrel.nms_iou must be a number in (0, 1], got \"often\""},
      {Model("layouts/raw_wrong_keypoints.onnx"), true,
       "the three outputs do not fit the raw contract at the 160x160 input: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Inspected i = Inspect(c.path);
    EXPECT_EQ(i.rc, -1);
    EXPECT_FALSE(i.report.usable);
    EXPECT_EQ(i.report.loaded, c.loaded);
    // Searching backwards from position 0 can match only at the very start, so the result is 0 for
    // a prefix and npos otherwise.
    EXPECT_EQ(i.report.problem.rfind(c.problem_start, 0), 0u) << i.report.problem;
    // The reason must stay on one line because the description puts it whole after "usable: no: "
    // and ends the line there.
    EXPECT_EQ(i.report.problem.find('\n'), std::string::npos);
    EXPECT_EQ(i.out, "");
    const std::string text = vostrel::describe_model_inspection(i.report);
    EXPECT_NE(text.find("usable: no: " + i.report.problem + "\n"), std::string::npos) << text;
    if (c.loaded) {
      // A refusal after loading still reports the outputs found, so the shapes that did not fit
      // can be seen.
      EXPECT_FALSE(i.report.outputs.empty());
    }
  }
}

}  // namespace
