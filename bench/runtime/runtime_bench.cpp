// Times ModelInferEngine::Inference on the full-size pose networks
// (<model dir>/bench/bench_pose_{640,320}.onnx) with one thread and with all
// threads, and reports the process's peak resident memory for each case.
//
// The model directory is $VOSTREL_MODEL_DIR, else the build tree's. Set
// VOSTREL_BENCH_MODEL_DIR to time other files of the same names (graph
// variants). Runtime settings (MODELINFER_*) are honoured as usual, except
// MODELINFER_NUM_THREADS and MODELINFER_FUSE_SILU, which each case sets
// itself: fuse_silu 1 lets the OpenCV backend rewrite x*sigmoid(x) into its
// fused Swish form, 0 runs the graph as written.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/model_infer_engine.h"

namespace {

std::string ModelPath(int size) {
  const char* variant = std::getenv("VOSTREL_BENCH_MODEL_DIR");
  if (variant != nullptr && *variant != '\0') return std::string(variant) + "/bench_pose_" + std::to_string(size) + ".onnx";
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  const std::string base = dir != nullptr && *dir != '\0' ? dir : VOSTREL_DEFAULT_MODEL_DIR;
  return base + "/bench/bench_pose_" + std::to_string(size) + ".onnx";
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

void BM_Inference(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int fuse_silu = static_cast<int>(state.range(2));
  const std::string path = ModelPath(size);
  if (!std::ifstream(path).good()) {
    state.SkipWithError(("model not found: " + path + " (build vostrel_bench_models)").c_str());
    return;
  }
  setenv("MODELINFER_NUM_THREADS", std::to_string(threads).c_str(), 1);
  setenv("MODELINFER_FUSE_SILU", fuse_silu != 0 ? "1" : "0", 1);
  ResetPeakRss();
  ModelInferEngine engine;
  if (engine.Init(path) != 0 || engine.GetInputCount() != 1) {
    state.SkipWithError("Init failed");
    return;
  }
  ModelInferTensorInfo in_info;
  engine.GetInputInfo(0, &in_info);
  std::vector<float> input(in_info.size / sizeof(float), 0.5f);
  std::vector<std::vector<uint8_t>> out_bytes;
  std::vector<ModelInferTensor> inputs{ModelInferTensor(input)};
  std::vector<ModelInferTensor> outputs;
  for (uint64_t j = 0; j < engine.GetOutputCount(); ++j) {
    ModelInferTensorInfo info;
    engine.GetOutputInfo(j, &info);
    out_bytes.emplace_back(info.size);
  }
  for (size_t j = 0; j < out_bytes.size(); ++j) {
    ModelInferTensorInfo info;
    engine.GetOutputInfo(j, &info);
    outputs.emplace_back(out_bytes[j].data(), info.type, info.size, static_cast<int32_t>(info.size / DataTypeSize(info.type)));
  }
  for (auto _ : state) {
    if (engine.Inference(inputs, outputs) != 0) {
      state.SkipWithError("Inference failed");
      break;
    }
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["threads"] = threads;
  unsetenv("MODELINFER_NUM_THREADS");
  unsetenv("MODELINFER_FUSE_SILU");
}

void Register() {
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  for (int size : {640, 320}) {
    for (int threads : {1, all > 1 ? all : 1}) {
      for (int fuse_silu : {1, 0}) {
        benchmark::RegisterBenchmark("BM_Inference", BM_Inference)
            ->Args({size, threads, fuse_silu})
            ->ArgNames({"size", "threads", "fuse_silu"})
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
