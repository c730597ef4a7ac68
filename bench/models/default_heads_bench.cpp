// The default model with its post-processing in the graph (default_ingraph.onnx)
// against the heads file decoded by the library (default_float.onnx), the
// int8 files against their float twins (default.onnx, crowd.onnx at 384 x 480),
// and the crowd model: forward + decode through Vostrel::inference on the
// same frames of the crowded sample video, at a given worker count; and the
// heads decoder alone on real heads.
//
// BM_Paired and BM_Int8Paired run two files on each frame in one iteration,
// in alternating order, and report the medians of each and of the per-frame
// ratio (heads / in-graph, int8 / float). BM_Inference times one file alone;
// run with --benchmark_repetitions and --benchmark_enable_random_interleaving
// to interleave them.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "common/log_sink.h"
#include "engine/model_infer_engine.h"
#include "engine/output_layout.h"
#include "engine/yolo_pose_engine.h"
#include "vostrel/vostrel.h"

namespace {

std::string ModelPath(const std::string& name) { return std::string(VOSTREL_BUILD_MODEL_DIR) + "/" + name + ".onnx"; }

// Frames 0, 100, ..., 700 of the video: one to six people each.
const std::vector<cv::Mat>& Frames() {
  static const std::vector<cv::Mat> frames = [] {
    std::vector<cv::Mat> out;
    cv::VideoCapture video(std::string(VOSTREL_SAMPLE_DIR) + "/vtest.avi");
    cv::Mat frame;
    for (int i = 0; video.read(frame); ++i) {
      if (i % 100 == 0) out.push_back(frame.clone());
      if (out.size() == 8) break;
    }
    return out;
  }();
  return frames;
}

void Silent(vostrel::LogLevel, const char*, void*) {}

bool Open(Vostrel& detector, const std::string& model, int64_t workers, benchmark::State& state) {
  if (Frames().empty() || !std::ifstream(model).good()) {
    state.SkipWithError("models or sample video missing: build vostrel_default_model, vostrel_crowd_model, "
                        "vostrel_ingraph_model and the samples");
    return false;
  }
  detector.set_log_callback(Silent, nullptr);
  // Workers 0: the runtime's own default, as a host that sets nothing gets.
  if ((workers > 0 && detector.set_runtime_option("num_threads", std::to_string(workers).c_str()) != 0) ||
      detector.init(model.c_str()) != 0) {
    state.SkipWithError("init failed");
    return false;
  }
  return true;
}

double Call(Vostrel& detector, const cv::Mat& frame, PoseFrameResult& result) {
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(detector.inference(frame.data, frame.rows, frame.cols, 3, result, false));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Medians of two files on the same frames, each frame through both in
// alternating order: {a ms, b ms, b / a}.
struct PairedTimes {
  double a_ms = 0.0, b_ms = 0.0, ratio = 0.0;
};

bool RunPaired(benchmark::State& state, const std::string& a_model, const std::string& b_model, int64_t workers,
               PairedTimes* times) {
  Vostrel a;
  Vostrel b;
  if (!Open(a, a_model, workers, state) || !Open(b, b_model, workers, state)) return false;
  PoseFrameResult result;
  for (const cv::Mat& f : Frames()) Call(a, f, result), Call(b, f, result);  // warm-up
  std::vector<double> a_ms, b_ms, ratio;
  size_t n = 0;
  for (auto _ : state) {
    const cv::Mat& frame = Frames()[n % Frames().size()];
    double ta, tb;
    if (n % 2 == 0) {
      ta = Call(a, frame, result);
      tb = Call(b, frame, result);
    } else {
      tb = Call(b, frame, result);
      ta = Call(a, frame, result);
    }
    ++n;
    a_ms.push_back(ta);
    b_ms.push_back(tb);
    ratio.push_back(tb / ta);
  }
  *times = PairedTimes{Median(a_ms), Median(b_ms), Median(ratio)};
  return true;
}

// Arguments: workers (0: the runtime default).
void BM_Paired(benchmark::State& state) {
  PairedTimes t;
  if (!RunPaired(state, ModelPath("default_ingraph"), ModelPath("default_float"), state.range(0), &t)) return;
  state.counters["ingraph_ms"] = t.a_ms;
  state.counters["heads_ms"] = t.b_ms;
  state.counters["heads_over_ingraph"] = t.ratio;
}

// Arguments: 0 the default model, 1 the crowd model; workers (0: the runtime
// default).
void BM_Int8Paired(benchmark::State& state) {
  const char* const names[] = {"default", "crowd"};
  const std::string name = names[state.range(0)];
  PairedTimes t;
  if (!RunPaired(state, ModelPath(name + "_float"), ModelPath(name), state.range(1), &t)) return;
  state.SetLabel(name);
  state.counters["float_ms"] = t.a_ms;
  state.counters["int8_ms"] = t.b_ms;
  state.counters["int8_over_float"] = t.ratio;
}

// Arguments: 0 in-graph, 1 heads (float), 2 crowd (float), 3 the int8
// default, 4 the int8 crowd model; workers (0: the runtime default).
void BM_Inference(benchmark::State& state) {
  const char* const models[] = {"default_ingraph", "default_float", "crowd_float", "default", "crowd"};
  const char* const labels[] = {"in-graph", "heads", "crowd", "int8", "crowd int8"};
  Vostrel detector;
  if (!Open(detector, ModelPath(models[state.range(0)]), state.range(1), state)) return;
  state.SetLabel(labels[state.range(0)]);
  PoseFrameResult result;
  size_t n = 0;
  for (auto _ : state) Call(detector, Frames()[n++ % Frames().size()], result);
}

// The heads decoder alone, on the heads of the frames above (runtime on one
// worker for the set-up only).
void BM_HeadsDecode(benchmark::State& state) {
  ModelInferEngine engine;
  if (Frames().empty() || engine.Init(ModelPath("default")) != 0) {
    state.SkipWithError("default model or sample video missing");
    return;
  }
  ModelInferTensorInfo input;
  engine.GetInputInfo(0, &input);
  std::vector<ModelInferTensorInfo> outputs(engine.GetOutputCount());
  for (uint64_t i = 0; i < outputs.size(); ++i) engine.GetOutputInfo(i, &outputs[i]);
  yolo_pose_engine::OutputLayout layout;
  std::vector<std::string> warnings;
  std::string problem;
  if (!yolo_pose_engine::ChooseOutputLayout(engine, input, outputs, layout, warnings, problem) ||
      layout.kind != yolo_pose_engine::OutputLayoutKind::kHeads) {
    state.SkipWithError("default.onnx is not a heads file");
    return;
  }
  struct FrameHeads {
    yolo_pose_engine::ImageInfo image;
    std::vector<std::vector<float>> values;
  };
  std::vector<FrameHeads> frames;
  for (const cv::Mat& f : Frames()) {
    FrameHeads h;
    std::vector<float> floats;
    std::vector<uint8_t> bytes;
    yolo_pose_engine::PreprocessScratch scratch;
    yolo_pose_engine::Preprocess(f, input, floats, bytes, h.image, scratch);
    std::vector<ModelInferTensor> in{ModelInferTensor(floats)};
    std::vector<ModelInferTensor> out;
    h.values.resize(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      h.values[i].resize(outputs[i].size / sizeof(float));
      out.emplace_back(h.values[i].data(), FLOAT32, outputs[i].size, static_cast<int32_t>(h.values[i].size()));
    }
    if (engine.Inference(in, out) != 0) {
      state.SkipWithError("inference failed");
      return;
    }
    frames.push_back(std::move(h));
  }
  log_sink::Route off;
  off.configure("off");
  const log_sink::Scope quiet(&off);
  size_t n = 0;
  size_t people = 0;
  for (auto _ : state) {
    const FrameHeads& h = frames[n++ % frames.size()];
    std::vector<yolo_pose_engine::Detection> detections;
    yolo_pose_engine::DecodeLayout(layout, outputs, h.values, h.image, 0.25f, detections);
    people += detections.size();
  }
  state.counters["people_per_frame"] = static_cast<double>(people) / static_cast<double>(std::max<size_t>(n, 1));
}

BENCHMARK(BM_Paired)->Arg(4)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_Int8Paired)
    ->ArgsProduct({{0, 1}, {1, 4, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);
BENCHMARK(BM_Inference)
    ->Args({0, 4})
    ->Args({1, 4})
    ->Args({2, 4})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 4})
    ->Args({3, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({3, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_HeadsDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
