// vostrel-pose --inspect-model end to end: the description on standard
// output, exit 0 for a usable model and 3 for one the library refuses, and
// nothing else run.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "pose_process.h"

namespace {

// Without VOSTREL_MODEL_DIR the layouts folder is looked for under the current directory.
std::string LayoutFixture(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : ".") + "/layouts/" + name;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each model stands for one line of the report: how the layout is recognised, suppression on or
// off, and posture refused. The other checks are common to all of them.
TEST(VostrelPose_InspectModel, describes_a_usable_model_and_exits_zero) {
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
    // A match at position 0 means the report opens with the path exactly as it was given, with no
    // output before it.
    EXPECT_EQ(run.out.rfind("model: " + c.model + "\ninput[0] images: ", 0), 0u) << run.out;
    EXPECT_TRUE(Has(run.out, c.line)) << run.out;
    // The newlines on both sides require a whole line, so "usable: no" or a longer line cannot
    // pass.
    EXPECT_TRUE(Has(run.out, "\nusable: yes\n")) << run.out;
    // Nothing of the library's own lines: no detector was set up.
    EXPECT_FALSE(Has(run.out, "Vostrel SDK"));
    EXPECT_EQ(run.err, "");
  }
}

// A model that exists but is refused still gets its report on standard output, with the reason on
// the usable line. A missing file leaves standard output empty and puts the message on standard
// error. Both exit with 3.
TEST(VostrelPose_InspectModel, refused_or_missing_model_exits_three) {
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

// Wrong usage exits with 2, distinct from the 3 of a refused model, and prints nothing on standard
// output even though the model itself is usable.
TEST(VostrelPose_InspectModel, takes_no_inputs) {
  const PoseRun run = RunPose({"--inspect-model", "--model", CliFixture("person.onnx"), "frame.png"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Has(run.err, "excludes")) << run.err;
  // Without it, inputs stay required.
  EXPECT_EQ(RunPose({"--model", CliFixture("person.onnx")}).exit_code, 2);
}

}  // namespace
