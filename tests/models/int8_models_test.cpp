// The int8 models through the library against their float twins on OpenCV's
// sample pictures of people, held to the goals the model check applies over
// the whole held-out set; the file each runtime backend runs for the int8
// default; and the in-graph model quantised down to int8 outputs, which only
// decodes right through the library's dequantisation.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "vostrel/model_info.h"
#include "vostrel/runtime.h"
#include "vostrel/vostrel.h"

namespace {

std::string ModelPath(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir ? dir : "models") + "/" + name;
}

const char* const kPictures[] = {"basketball1.png", "basketball2.png", "messi5.jpg"};

// Keypoints the library keeps by default (score >= 0.45) are compared.
constexpr float kKeptScore = 0.45f;

PoseFrameResult Detect(const std::string& model, const std::string& picture, const char* backend = nullptr,
                       vostrel::RuntimeReport* report = nullptr, vostrel::RuntimeModel* runs = nullptr) {
  const cv::Mat frame = cv::imread(std::string(VOSTREL_SAMPLE_DIR) + "/" + picture, cv::IMREAD_COLOR);
  EXPECT_FALSE(frame.empty()) << picture;
  Vostrel detector;
  if (backend != nullptr) {
    EXPECT_EQ(detector.set_runtime_option("backend", backend), 0);
  }
  PoseFrameResult result;
  EXPECT_EQ(detector.init(model.c_str()), 0) << model;
  VostrelParams params;
  params.kpt_score_thresh = 0.0f;  // every keypoint, to compare the kept ones of the float result
  detector.set_param(params);
  EXPECT_EQ(detector.inference(frame.data, frame.rows, frame.cols, 3, result, false), 0) << model;
  if (report != nullptr) {
    EXPECT_EQ(detector.get_runtime_report(*report), 0);
  }
  if (runs != nullptr) {
    EXPECT_EQ(detector.get_runtime_model(*runs), 0);
  }
  return result;
}

float BoxIou(const DetInf& a, const DetInf& b) {
  const float w = std::max(0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const float h = std::max(0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const float area_a = static_cast<float>((a.x2 - a.x1) * (a.y2 - a.y1));
  const float area_b = static_cast<float>((b.x2 - b.x1) * (b.y2 - b.y1));
  return w * h / (area_a + area_b - w * h);
}

float Quantile(std::vector<float> v, float q) {
  if (v.empty()) return 0.0f;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<float>(v.size() - 1) + 0.5f)];
}

// Limits on the matched people: kept keypoints' distance (median, p90),
// score differences (median, largest).
struct Limits {
  float kpt_median_px;
  float kpt_p90_px;
  float score_median;
  float score_max;
};

// An int8 result against the float one, over pictures.
struct Agreement {
  int unmatched = 0;       // float people scoring >= 0.35 without an int8 person of IoU >= 0.5
  float worst_iou = 1.0f;  // of the matched pairs
  std::vector<float> kpt_px;
  std::vector<float> score_diff;

  void Add(const PoseFrameResult& ref, const PoseFrameResult& got) {
    std::vector<bool> taken(got.det.size(), false);
    for (size_t i = 0; i < ref.det.size(); ++i) {  // best first, as the library ranks them
      size_t best = got.det.size();
      float best_iou = 0.5f;
      for (size_t j = 0; j < got.det.size(); ++j) {
        const float iou = BoxIou(ref.det[i], got.det[j]);
        if (!taken[j] && iou >= best_iou) {
          best = j;
          best_iou = iou;
        }
      }
      if (best == got.det.size()) {
        unmatched += ref.det[i].score >= 0.35f;
        continue;
      }
      taken[best] = true;
      worst_iou = std::min(worst_iou, best_iou);
      score_diff.push_back(std::abs(ref.det[i].score - got.det[best].score));
      for (size_t k = 0; k < ref.kpt[i].size(); ++k) {
        const KptInf& a = ref.kpt[i][k];
        const KptInf& b = got.kpt[best][k];
        if (a.score >= kKeptScore) kpt_px.push_back(std::hypot(a.x - b.x, a.y - b.y));
      }
    }
  }

  // Every float person scoring >= 0.35 found, boxes IoU >= 0.9.
  void ExpectWithin(const Limits& limits) const {
    EXPECT_EQ(unmatched, 0);
    EXPECT_GE(worst_iou, 0.9f);
    EXPECT_LE(Quantile(kpt_px, 0.5f), limits.kpt_median_px);
    EXPECT_LE(Quantile(kpt_px, 0.9f), limits.kpt_p90_px);
    EXPECT_LE(Quantile(score_diff, 0.5f), limits.score_median);
    EXPECT_LE(Quantile(score_diff, 1.0f), limits.score_max);
  }
};

#ifdef VOSTREL_TEST_ONNXRUNTIME
TEST(Int8Models_Pictures, PeopleAgreeWithTheFloatTwins) {
  for (const char* name : {"default", "crowd"}) {
    SCOPED_TRACE(name);
    Agreement agreement;
    for (const char* picture : kPictures) {
      SCOPED_TRACE(picture);
      const PoseFrameResult ref = Detect(ModelPath(std::string(name) + "_float.onnx"), picture, "onnxruntime");
      const PoseFrameResult got = Detect(ModelPath(std::string(name) + ".onnx"), picture, "onnxruntime");
      ASSERT_FALSE(ref.det.empty());
      // A person may come and go only near the detection threshold.
      int clear = 0;
      for (const DetInf& d : ref.det) clear += d.score >= 0.3f;
      EXPECT_GE(got.det.size(), static_cast<size_t>(clear));
      EXPECT_LE(got.det.size(), ref.det.size() + 1);
      agreement.Add(ref, got);
    }
    // The model check's goals.
    agreement.ExpectWithin({1.5f, 3.0f, 0.03f, 0.06f});
  }
}
#endif

// ONNX Runtime runs the int8 default itself; OpenCV DNN, which has no
// integer kernels for it, runs its float twin and finds exactly that file's
// people.
TEST(Int8Models_Backends, TheDefaultRunsAsInt8WhereItCanAndAsItsFloatTwinElsewhere) {
  struct Case {
    const char* backend;
    const char* runs;
    const char* precision_start;
  };
  const Case cases[] = {
#ifdef VOSTREL_TEST_ONNXRUNTIME
      {"onnxruntime", "default.onnx", "int8 for "},
#endif
      {"opencv", "default_float.onnx", "float32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    vostrel::RuntimeReport report;
    vostrel::RuntimeModel runs;
    const PoseFrameResult result = Detect(ModelPath("default.onnx"), "basketball1.png", c.backend, &report, &runs);
    EXPECT_EQ(report.backend, c.backend);
    EXPECT_EQ(runs.model_file, ModelPath(c.runs));
    EXPECT_EQ(runs.precision.rfind(c.precision_start, 0), 0u) << runs.precision;
    if (std::string(c.backend) != "opencv") continue;
    const PoseFrameResult twin = Detect(ModelPath("default_float.onnx"), "basketball1.png", c.backend);
    ASSERT_EQ(result.det.size(), twin.det.size());
    for (size_t i = 0; i < twin.det.size(); ++i) {
      EXPECT_EQ(result.det[i].score, twin.det[i].score);
      EXPECT_EQ(result.det[i].x1, twin.det[i].x1);
      EXPECT_EQ(result.det[i].y2, twin.det[i].y2);
    }
  }
}

// The in-graph file with int8 outputs: the runtime reports them quantised,
// and the people only come out right when the library dequantises them with
// the file's zero points and scales. Output quantisation (steps of 0.29
// stride-8 units for boxes and keypoints) allows a few pixels more than the
// shipped int8 files. Only ONNX Runtime runs it: it has no float twin.
#ifdef VOSTREL_TEST_ONNXRUNTIME
TEST(Int8Models_RawContract, QuantisedOutputsGoThroughTheLibrarysDequantisation) {
  vostrel::ModelInspection inspection;
  ASSERT_EQ(vostrel::inspect_model(ModelPath("default_ingraph_int8.onnx").c_str(), inspection), 0)
      << inspection.problem;
  EXPECT_EQ(inspection.layout, "raw");
  ASSERT_EQ(inspection.outputs.size(), 3u);
  for (const vostrel::TensorSummary& out : inspection.outputs) {
    SCOPED_TRACE(out.name);
    EXPECT_EQ(out.type, 3);  // INT8
    EXPECT_TRUE(out.quantised);
    EXPECT_GT(out.scale, 0.0f);
  }
  Agreement agreement;
  for (const char* picture : kPictures) {
    SCOPED_TRACE(picture);
    const PoseFrameResult ref = Detect(ModelPath("default_ingraph.onnx"), picture, "onnxruntime");
    const PoseFrameResult got = Detect(ModelPath("default_ingraph_int8.onnx"), picture, "onnxruntime");
    ASSERT_FALSE(ref.det.empty());
    EXPECT_EQ(got.det.size(), ref.det.size());
    agreement.Add(ref, got);
  }
  agreement.ExpectWithin({3.0f, 6.0f, 0.03f, 0.06f});
}
#endif

}  // namespace
