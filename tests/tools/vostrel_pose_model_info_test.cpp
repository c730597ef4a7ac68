// vostrel-pose --inspect-model end to end: the description on standard
// output, exit 0 for a usable model and 3 for one the library refuses, and
// nothing else run.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pose_process.h"

namespace {

std::string LayoutFixture(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : ".") + "/layouts/" + name;
}

std::string RuntimeFixture(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : ".") + "/fixtures/" + name;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VostrelPose_ModelInfo, DescribesAUsableModelAndExitsZero) {
  struct Case {
    std::string model;
    std::string line;
  };
  const Case cases[] = {
      {CliFixture("person.onnx"), "layout: raw (three outputs box_raw, cls_raw, kpt_raw"},
      {LayoutFixture("dense_clusters.onnx"), "suppression: on, IoU above 0.7 (the layout's default)\n"},
      {LayoutFixture("suppressed_rows.onnx"), "suppression: off (the rows are already suppressed)\n"},
      {LayoutFixture("dense_one_keypoint.onnx"), "posture: refused (it needs the 17 COCO keypoints)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const PoseRun run = RunPose({"--inspect-model", "--model", c.model});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.rfind("model: " + c.model + "\ninput[0] images: ", 0), 0u) << run.out;
    EXPECT_TRUE(Has(run.out, c.line)) << run.out;
    EXPECT_TRUE(Has(run.out, "\nusable: yes\n")) << run.out;
    // Nothing of the library's own lines: no detector was set up.
    EXPECT_FALSE(Has(run.out, "Vostrel SDK"));
    EXPECT_EQ(run.err, "");
  }
}

TEST(VostrelPose_ModelInfo, RefusedOrMissingModelExitsThree) {
  const PoseRun shape = RunPose({"--inspect-model", "-m", LayoutFixture("unplaceable.onnx")});
  EXPECT_EQ(shape.exit_code, 3);
  EXPECT_TRUE(Has(shape.out, "output[0] output0: 1 300 58 float32\n")) << shape.out;
  EXPECT_TRUE(Has(shape.out, "\nusable: no: pose output[0] output0 shape=1 300 58 fits no output layout: "));
  const PoseRun key = RunPose({"--inspect-model", "--model", LayoutFixture("bad_nms_key.onnx")});
  EXPECT_EQ(key.exit_code, 3);
  EXPECT_TRUE(Has(key.out, "usable: no: pose model metadata vostrel.nms_iou must be a number in (0, 1]")) << key.out;
  const PoseRun missing = RunPose({"--inspect-model", "--model", LayoutFixture("no_such.onnx")});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(Has(missing.err, "model file not found")) << missing.err;
}

// The lines of the description after `from`, up to its end.
std::vector<std::string> LinesFrom(const std::string& text, const std::string& from) {
  std::vector<std::string> lines;
  size_t at = text.find(from);
  while (at != std::string::npos && at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? end : end + 1;
  }
  return lines;
}

TEST(VostrelPose_ModelInfo, ReportsTheRuntimeARunWouldGetBeforeTheVerdict) {
  const PoseRun chosen =
      RunPose({"--inspect-model", "--model", CliFixture("person.onnx")}, {"MODELINFER_BACKEND=opencv"});
  EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
  const std::vector<std::string> lines = LinesFrom(chosen.out, "runtime: backend ");
  ASSERT_GE(lines.size(), 3u) << chosen.out;
  EXPECT_EQ(lines[0].rfind("runtime: backend opencv 4.", 0), 0u) << lines[0];
  EXPECT_TRUE(Has(lines[0], " (requested opencv)")) << lines[0];
  EXPECT_EQ(lines[1], "runtime: setting backend=opencv (environment)");
  EXPECT_EQ(lines.back(), "usable: yes");
  EXPECT_FALSE(Has(chosen.out, "Vostrel SDK")) << "the detector's own lines are not part of the description";
  EXPECT_EQ(chosen.err, "");

  // A model that loads but fits no layout still has its runtime.
  const PoseRun shape = RunPose({"--inspect-model", "-m", LayoutFixture("unplaceable.onnx")});
  EXPECT_EQ(shape.exit_code, 3);
  EXPECT_TRUE(Has(shape.out, "\nruntime: backend ")) << shape.out;
  EXPECT_EQ(LinesFrom(shape.out, "usable: ").size(), 1u) << shape.out;

#if VOSTREL_TEST_HAVE_ONNXRUNTIME
  const std::string missing = ::testing::TempDir() + "no_such_folder/libonnxruntime.so.1";
  const PoseRun fell = RunPose({"--inspect-model", "--model", CliFixture("person.onnx")},
                               {"MODELINFER_BACKEND=auto", "MODELINFER_ONNXRUNTIME_LIBRARY=" + missing});
  EXPECT_EQ(fell.exit_code, 0) << fell.err;
  EXPECT_TRUE(Has(fell.out, "\nruntime: fallback: library not found: " + missing + "\n")) << fell.out;
#endif
}

// The precision line sits between the outputs and the layout, and names the
// float twin where the backend runs that file instead (OpenCV DNN has no
// integer kernels).
TEST(VostrelPose_ModelInfo, GivesThePrecisionOfTheFileTheRuntimeRuns) {
  const PoseRun plain =
      RunPose({"--inspect-model", "--model", CliFixture("person.onnx")}, {"MODELINFER_BACKEND=opencv"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  const size_t at = plain.out.find("\nprecision: ");
  ASSERT_NE(at, std::string::npos) << plain.out;
  const size_t before = plain.out.rfind('\n', at - 1);
  EXPECT_EQ(plain.out.compare(before == std::string::npos ? 0 : before + 1, 7, "output["), 0) << plain.out;
  EXPECT_EQ(plain.out.compare(at, 28, "\nprecision: float32\nlayout: "), 0) << plain.out;

  const PoseRun twin =
      RunPose({"--inspect-model", "--model", RuntimeFixture("twin_int8.onnx")}, {"MODELINFER_BACKEND=opencv"});
  EXPECT_EQ(twin.exit_code, 0) << twin.err;
  EXPECT_TRUE(Has(twin.out, "\nprecision: float32 (the runtime's backend runs the model's float twin " +
                                RuntimeFixture("twin_float.onnx") + ")\nlayout: "))
      << twin.out;
}

TEST(VostrelPose_ModelInfo, TakesNoInputs) {
  const PoseRun run = RunPose({"--inspect-model", "--model", CliFixture("person.onnx"), "frame.png"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Has(run.err, "excludes")) << run.err;
  // Without it, inputs stay required.
  EXPECT_EQ(RunPose({"--model", CliFixture("person.onnx")}).exit_code, 2);
}

}  // namespace
