// Times ModelInferEngine::Inference on both backends side by side, with 1, 4
// and all threads, on the full-size pose networks
// (<model dir>/bench/bench_pose_{640,320}.onnx) and the default model
// (<model dir>/default_float.onnx), and reports the process's peak resident memory
// for each case.
//
// The model directory is $VOSTREL_MODEL_DIR, else the build tree's. Set
// VOSTREL_BENCH_MODEL_DIR to time other files of the same names (graph
// variants). Runtime settings (MODELINFER_*) are honoured as usual, except
// those each case gives its engine with SetRuntimeOption, which replace them:
// backend, num_threads, fuse_silu (1 lets the OpenCV backend rewrite
// x*sigmoid(x) into its fused Swish form, 0 runs the graph as written; ONNX
// Runtime fuses on its own and runs once), and on ONNX Runtime spinning and
// memory_arena, each flipped from its default in a row of its own. The rows of
// one model and thread count are registered next to each other.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/model_infer_engine.h"

namespace {

std::string ModelDir() {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return dir != nullptr && *dir != '\0' ? dir : VOSTREL_DEFAULT_MODEL_DIR;
}

// `model` is "640", "320" or "default" (the default model's float file, which
// both backends run as it is; OpenCV DNN would run it for the int8 file too).
std::string ModelPath(const std::string& model) {
  if (model == "default") return ModelDir() + "/default_float.onnx";
  const char* variant = std::getenv("VOSTREL_BENCH_MODEL_DIR");
  if (variant != nullptr && *variant != '\0') return std::string(variant) + "/bench_pose_" + model + ".onnx";
  return ModelDir() + "/bench/bench_pose_" + model + ".onnx";
}

// Peak resident set size since the last reset, in MiB (Linux /proc).
double PeakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0.0;
}

void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Case {
  std::string model;
  int threads;
  // Runtime options of the engine besides num_threads, backend first.
  std::vector<std::pair<std::string, std::string>> options;
};

void BM_Inference(benchmark::State& state, Case c) {
  const std::string path = ModelPath(c.model);
  if (!std::ifstream(path).good()) {
    state.SkipWithError(("model not found: " + path + " (build vostrel_bench_models / the default model)").c_str());
    return;
  }
  ResetPeakRss();
  ModelInferEngine engine;
  int status = engine.SetRuntimeOption("num_threads", std::to_string(c.threads));
  for (const auto& option : c.options) {
    if (status == 0) status = engine.SetRuntimeOption(option.first, option.second);
  }
  if (status == 0) status = engine.Init(path);
  if (status != 0 || engine.GetInputCount() != 1) {
    state.SkipWithError(status != 0 ? ModelInferStatusMessage(status) : "model has not one input");
    return;
  }
  ModelInferTensorInfo in_info;
  engine.GetInputInfo(0, &in_info);
  // Mid-grey in the input's own type.
  std::vector<uint8_t> input(in_info.size, 128);
  if (in_info.type == FLOAT32) {
    float* values = reinterpret_cast<float*>(input.data());
    for (size_t i = 0; i < in_info.size / sizeof(float); ++i) values[i] = 0.5f;
  }
  std::vector<ModelInferTensor> inputs{ModelInferTensor(input.data(), in_info.type, in_info.size,
                                                        static_cast<int32_t>(in_info.size / DataTypeSize(in_info.type)))};
  std::vector<std::vector<uint8_t>> out_bytes(engine.GetOutputCount());
  std::vector<ModelInferTensor> outputs;
  for (size_t j = 0; j < out_bytes.size(); ++j) {
    ModelInferTensorInfo info;
    engine.GetOutputInfo(j, &info);
    out_bytes[j].resize(info.size);
    outputs.emplace_back(out_bytes[j].data(), info.type, info.size, static_cast<int32_t>(info.size / DataTypeSize(info.type)));
  }
  for (auto _ : state) {
    if (engine.Inference(inputs, outputs) != 0) {
      state.SkipWithError("Inference failed");
      break;
    }
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["threads"] = c.threads;
}

void Register() {
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> thread_counts{1};
  if (all > 4) thread_counts.push_back(4);
  if (all > 1) thread_counts.push_back(all);
  for (const char* model : {"640", "320", "default"}) {
    for (int threads : thread_counts) {
      const Case cases[] = {
          {model, threads, {{"backend", "opencv"}, {"fuse_silu", "1"}}},
          {model, threads, {{"backend", "opencv"}, {"fuse_silu", "0"}}},
          {model, threads, {{"backend", "onnxruntime"}}},
          {model, threads, {{"backend", "onnxruntime"}, {"spinning", "1"}}},
          {model, threads, {{"backend", "onnxruntime"}, {"memory_arena", "1"}}},
      };
      for (const Case& c : cases) {
        std::string name = std::string("BM_Inference/model:") + model + "/threads:" + std::to_string(threads) + "/" +
                           c.options[0].second;
        for (size_t k = 1; k < c.options.size(); ++k) name += "/" + c.options[k].first + ":" + c.options[k].second;
        benchmark::RegisterBenchmark(name.c_str(), BM_Inference, c)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
