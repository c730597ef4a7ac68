// One inference call on a 1080p frame with the full-size benchmark network,
// next to the runtime's own Inference on the same model: the difference is
// the SDK's CPU work around the model run. "dense" 1 takes the same network
// with its decoding head in the graph (one output (1, 56, 8400), decoded
// boxes suppressed by the library) instead of the three raw outputs.
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "engine/model_infer_engine.h"
#include "support/float_outputs.h"
#include "support/capture_output.h"
#include "vostrel/vostrel.h"

namespace {

std::string BenchModel(const char* name) { return std::string(VOSTREL_BUILD_MODEL_DIR) + "/bench/" + name; }

// False, with the benchmark skipped, when the network has not been generated.
bool Exists(const std::string& path, benchmark::State& state) {
  if (std::ifstream(path).good()) return true;
  state.SkipWithError("benchmark network missing: build the vostrel_bench_models target");
  return false;
}

// 0 means every core. The runtime's thread setting is process-wide, so it is
// always set explicitly.
void SetThreads(int threads) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  setenv("MODELINFER_NUM_THREADS", std::to_string(threads).c_str(), 1);
}

std::string Network(const benchmark::State& state) {
  return BenchModel(state.range(1) ? "bench_pose_640_dense.onnx" : "bench_pose_640.onnx");
}

void BM_VostrelInference1080p(benchmark::State& state) {
  const std::string model = Network(state);
  if (!Exists(model, state)) return;
  SetThreads(static_cast<int>(state.range(0)));
  cv::Mat frame(1080, 1920, CV_8UC3);
  cv::randu(frame, 0, 255);
  Vostrel detector;
  PoseFrameResult result;
  CaptureOutput quiet;
  if (detector.init(model.c_str()) != 0) {
    quiet.stop();
    state.SkipWithError(("init failed: " + quiet.err()).c_str());
    return;
  }
  VostrelParams params;
  params.enable_tracking = true;
  detector.set_param(params);
  for (auto _ : state) benchmark::DoNotOptimize(detector.inference(frame.data, 1080, 1920, 3, result, true));
}

void BM_RuntimeInference640(benchmark::State& state) {
  const std::string model = Network(state);
  if (!Exists(model, state)) return;
  SetThreads(static_cast<int>(state.range(0)));
  ModelInferEngine engine;
  if (engine.Init(model) != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  std::vector<float> input(3 * 640 * 640, 0.5f);
  std::vector<ModelInferTensor> inputs{ModelInferTensor(input)};
  std::vector<std::vector<float>> buffers;
  std::vector<ModelInferTensor> outputs = MakeFloatOutputs(engine, buffers);
  for (auto _ : state) benchmark::DoNotOptimize(engine.Inference(inputs, outputs));
}

// 1 thread and all threads (0: the runtime's default), raw and dense outputs.
void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "dense"});
  for (int threads : {1, 0})
    for (int dense : {0, 1}) b->Args({threads, dense});
}
BENCHMARK(BM_VostrelInference1080p)->Apply(Cases)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RuntimeInference640)->Apply(Cases)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
