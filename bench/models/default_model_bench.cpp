// Forward time of the default pose model (256 x 320) in the runtime's OpenCV
// DNN backend, one thread and all threads, on a letterboxed-like input. For
// the int8 default.onnx that backend runs its float twin.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/model_infer_engine.h"
#include "support/float_outputs.h"

namespace {

void BM_DefaultModelForward(benchmark::State& state) {
  const std::string model = std::string(VOSTREL_BUILD_MODEL_DIR) + "/default.onnx";
  if (!std::ifstream(model).good()) {
    state.SkipWithError("default model missing: build the vostrel_default_model target");
    return;
  }
  // The runtime reads both at Init. OpenCV's thread count is process-wide and
  // outlives the engine, so "all" is set explicitly too.
  setenv("MODELINFER_BACKEND", "opencv", 1);
  const long threads = state.range(0) > 0 ? state.range(0) : std::max(1u, std::thread::hardware_concurrency());
  setenv("MODELINFER_NUM_THREADS", std::to_string(threads).c_str(), 1);
  state.counters["threads"] = static_cast<double>(threads);
  ModelInferEngine engine;
  if (engine.Init(model) != 0 || engine.GetInputCount() != 1) {
    state.SkipWithError("Init failed");
    return;
  }
  ModelInferTensorInfo in_info;
  engine.GetInputInfo(0, &in_info);
  // Grey border with a brighter middle, as a letterboxed frame looks.
  std::vector<float> input(in_info.size / sizeof(float), 114.0f / 255.0f);
  for (size_t i = input.size() / 4; i < 3 * input.size() / 4; ++i) input[i] = static_cast<float>(i % 251) / 255.0f;
  std::vector<ModelInferTensor> inputs{ModelInferTensor(input)};
  std::vector<std::vector<float>> buffers;
  std::vector<ModelInferTensor> outputs = MakeFloatOutputs(engine, buffers);
  for (auto _ : state) {
    if (engine.Inference(inputs, outputs) != 0) {
      state.SkipWithError("Inference failed");
      break;
    }
  }
}

// 1 thread and all threads (0).
BENCHMARK(BM_DefaultModelForward)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
