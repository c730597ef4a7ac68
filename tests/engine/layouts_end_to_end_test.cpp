// The output layouts end to end through the real runtime and the public API,
// on the cluster fixtures of make_layout_fixtures.py: two people, each seen
// by a cluster of neighbouring cells.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_output.h"
#include "vostrel/vostrel.h"

namespace {

// Loads small model files through the public detector and compares what comes out with the values
// stored beside them in clusters.json. Detect does one full cycle of init, inference and uninit on
// a new detector and keeps the return codes and captured text. ExpectTheTwoBestBoxes then holds
// the result against the JSON, so fixtures and JSON have to come from the same generation. The
// model directory is taken from VOSTREL_MODEL_DIR, or from models under the working directory if
// that is unset.
std::string Fixture(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : "models") + "/layouts/" + name;
}

const nlohmann::json& Design() {
  // Parsed on first use and shared by the tests afterwards. A missing or malformed file makes the
  // parser throw, so the test that asked for it fails at once.
  static const nlohmann::json design = nlohmann::json::parse(std::ifstream(Fixture("clusters.json")));
  return design;
}

// The codes start at -1 so that a step that did not run is not taken for success: after a failed
// init, rc keeps -1, which differs from the -2 returned for a refused posture request.
struct Detected {
  int init = -1;
  int rc = -1;
  PoseFrameResult result;
  std::string init_out;
  std::string init_err;
  std::string frame_err;
};

Detected Detect(const std::string& model, bool posture = false) {
  Detected run;
  Vostrel detector;
  {
    // The inner block ends this capture before the one for inference begins, which keeps messages
    // from loading apart from those of the frame.
    CaptureOutput cap;
    run.init = detector.init(Fixture(model).c_str());
    cap.stop();
    run.init_out = cap.out();
    run.init_err = cap.err();
  }
  // The detector is released after a failed init too, and what that prints is captured and
  // dropped. No inference is attempted, so result stays as constructed.
  if (run.init != 0) {
    CaptureOutput quiet;
    detector.uninit_model();
    return run;
  }
  const int w = Design()["frame"][0], h = Design()["frame"][1];
  // A uniform grey frame of three bytes per pixel. The cast comes first so that the product is
  // computed in size_t and not in int.
  const std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3, 128);
  CaptureOutput cap;
  // Height comes before width here, the reverse of the order in the JSON. Swapping them would
  // still match the buffer's length, so only the coordinates could reveal it.
  run.rc = detector.inference(frame.data(), h, w, 3, run.result, posture);
  detector.uninit_model();
  cap.stop();
  run.frame_err = cap.err();
  return run;
}

// Exactly the best box of each cluster, in score order, boxes within the
// rounding of their corners and keypoints within 0.01 px.
void ExpectTheTwoBestBoxes(const PoseFrameResult& result) {
  const nlohmann::json& kept = Design()["kept"];
  // Stops this helper if the counts differ, since the loop below indexes det by the entries of
  // kept. Keypoints are looked up at the same index as their box, which checks that the two lists
  // stay in step.
  ASSERT_EQ(result.det.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    const DetInf& d = result.det[i];
    const int corners[4] = {d.x1, d.y1, d.x2, d.y2};
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(corners[c], kept[i]["box"][c].get<float>(), 0.5f) << c;
    EXPECT_NEAR(d.score, kept[i]["score"].get<float>(), 1e-5f);
    ASSERT_EQ(result.kpt[i].size(), 17u);
    for (size_t k = 0; k < 17; ++k) {
      EXPECT_NEAR(result.kpt[i][k].x, kept[i]["keypoints"][k][0].get<float>(), 0.01f) << k;
      EXPECT_NEAR(result.kpt[i][k].y, kept[i]["keypoints"][k][1].get<float>(), 0.01f) << k;
      EXPECT_NEAR(result.kpt[i][k].score, 0.9f, 1e-5f) << k;
    }
  }
}

TEST(Engine_LayoutsEndToEnd, OneDetectionPerPersonFromEveryLayoutThatSuppresses) {
  // The clusters sit on both sides of the 0.7 threshold: the two people's
  // best boxes overlap just below it and every member overlaps its best just
  // above it, so a comparison off by one step either way changes the result.
  ASSERT_GT(Design()["best_pair_iou"].get<double>(), 0.699);
  ASSERT_LT(Design()["best_pair_iou"].get<double>(), 0.7);
  ASSERT_GT(Design()["weakest_member_iou"].get<double>(), 0.7);
  ASSERT_LT(Design()["weakest_member_iou"].get<double>(), 0.701);
  for (const char* model : {"dense_clusters.onnx", "dense_clusters_nhwc.onnx", "raw_clusters_nms.onnx",
                            "suppressed_rows.onnx"}) {
    SCOPED_TRACE(model);
    const Detected run = Detect(model);
    ASSERT_EQ(run.init, 0) << run.init_err;
    // These models have 17 keypoints and valid metadata, so loading must not print any warning.
    EXPECT_EQ(run.init_err, "");
    ASSERT_EQ(run.rc, 0) << run.frame_err;
    ExpectTheTwoBestBoxes(run.result);
  }
}

TEST(Engine_LayoutsEndToEnd, RawContractFindsTheWholeClusterWithoutTheKey) {
  // The counterpart of raw_clusters_nms.onnx above: without the key the raw layout does not
  // suppress, so every member of both clusters is reported, and the layout line is left out of the
  // init output.
  const Detected run = Detect("raw_clusters.onnx");
  ASSERT_EQ(run.init, 0) << run.init_err;
  EXPECT_EQ(run.init_out.find("pose output layout:"), std::string::npos);
  ASSERT_EQ(run.rc, 0);
  EXPECT_EQ(run.result.det.size(), Design()["members"].get<size_t>());
}

TEST(Engine_LayoutsEndToEnd, InitLinesTellTheLayout) {
  const Detected dense = Detect("dense_clusters.onnx");
  // Both lines are matched as one string, so the layout line must directly follow the tensor's own
  // line. The 525 anchors are what a 160 x 160 input gives: 400 + 100 + 25.
  EXPECT_NE(dense.init_out.find("pose output[0] output0 shape=1 56 525 type=0\n"
                                "pose output layout: dense keypoints=17 nms_iou=0.7\n"),
            std::string::npos)
      << dense.init_out;
  const Detected rows = Detect("suppressed_rows.onnx");
  // With suppression off, the two people found for this model in the test above come straight from
  // its rows.
  EXPECT_NE(rows.init_out.find("pose output layout: suppressed keypoints=17 nms_iou=off\n"), std::string::npos);
  const Detected keyed = Detect("raw_clusters_nms.onnx");
  EXPECT_NE(keyed.init_out.find("pose output layout: raw keypoints=17 nms_iou=0.7\n"), std::string::npos);
}

TEST(Engine_LayoutsEndToEnd, ModelsTheLibraryRefuses) {
  const Detected key = Detect("bad_nms_key.onnx");
  EXPECT_EQ(key.init, -1);
  // The whole error text is compared, so a refused key must print this one line and nothing more.
  // For the shape below only the beginning is compared.
  EXPECT_EQ(key.init_err, "pose model metadata vostrel.nms_iou must be a number in (0, 1], got \"often\"\n");
  const Detected shape = Detect("unplaceable.onnx");
  EXPECT_EQ(shape.init, -1);
  EXPECT_EQ(shape.init_err.rfind("pose output[0] output0 shape=1 300 58 fits no output layout: ", 0), 0u)
      << shape.init_err;
}

TEST(Engine_LayoutsEndToEnd, OneKeypointModelDetectsButRefusesPosture) {
  const Detected posture = Detect("dense_one_keypoint.onnx", true);
  ASSERT_EQ(posture.init, 0);
  // Too few keypoints is only a warning at load time, because detection still works; the refusal
  // comes with the first frame that asks for posture.
  EXPECT_NE(posture.init_err.find("posture classification is refused"), std::string::npos);
  EXPECT_EQ(posture.rc, -2);
  EXPECT_EQ(posture.frame_err, "posture classification needs the 17 COCO keypoints, the pose model has 1\n");
  // Detect creates another detector, so this run does not depend on the refused one. The same
  // model now returns its single person with one keypoint, not padded to 17.
  const Detected plain = Detect("dense_one_keypoint.onnx", false);
  ASSERT_EQ(plain.rc, 0);
  ASSERT_EQ(plain.result.kpt.size(), 1u);
  EXPECT_EQ(plain.result.kpt[0].size(), 1u);
}

}  // namespace
