// What the Python binding adds to one call: `det(frame)` from Python next to
// `Vostrel::inference` from C++, same model, same frame, same process. Run
// the pairs interleaved and repeated, and compare medians:
//
//   python_binding_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//
// "default" is the default model on basketball1.png (what the overhead is
// judged against); "tiny" is a fixture model on a small frame, whose model
// run is so short that the difference is the binding's own time. BM_Paired
// makes both calls in each iteration and reports the median paired
// difference (overhead_us) and its share of the C++ call (overhead_pct).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include "support/capture_output.h"
#include "support/paired.h"
#include "vostrel/vostrel.h"

namespace py = pybind11;

namespace {

struct Case {
  std::string model;
  cv::Mat frame;
};

Case MakeCase(const std::string& name) {
  if (name == "default") {
    return {std::string(VOSTREL_BUILD_MODEL_DIR) + "/default.onnx",
            cv::imread(std::string(VOSTREL_SAMPLE_DIR) + "/basketball1.png", cv::IMREAD_COLOR)};
  }
  return {std::string(VOSTREL_BUILD_MODEL_DIR) + "/fixtures/pose_quantised.onnx",
          cv::Mat(96, 128, CV_8UC3, cv::Scalar(200, 200, 200))};
}

bool Usable(const Case& c, benchmark::State& state) {
  if (c.frame.empty() || !std::ifstream(c.model).good()) {
    state.SkipWithError("model or sample picture missing: build the default model and the samples");
    return false;
  }
  return true;
}

// The same pixels as a NumPy array, as a Python host would hold them.
py::array_t<uint8_t> AsArray(const cv::Mat& bgr) {
  py::array_t<uint8_t> array({bgr.rows, bgr.cols, 3});
  std::memcpy(array.mutable_data(), bgr.data, bgr.total() * 3);
  return array;
}

void BM_Cpp(benchmark::State& state, const std::string& name) {
  const Case c = MakeCase(name);
  if (!Usable(c, state)) return;
  CaptureOutput quiet;  // both sides print the library's per-frame lines into a file
  Vostrel det;
  PoseFrameResult result;
  if (det.init(c.model.c_str()) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(det.inference(c.frame.data, c.frame.rows, c.frame.cols, 3, result, false));
  }
}

void BM_Python(benchmark::State& state, const std::string& name) {
  const Case c = MakeCase(name);
  if (!Usable(c, state)) return;
  const py::array_t<uint8_t> frame = AsArray(c.frame);
  CaptureOutput quiet;
  py::object det = py::module_::import("vostrel").attr("Detector")(c.model);
  for (auto _ : state) {
    py::object result = det(frame);
    benchmark::DoNotOptimize(result.ptr());
  }
}

// Both calls in every iteration (bench/support/paired.h).
void BM_Paired(benchmark::State& state, const std::string& name) {
  const Case c = MakeCase(name);
  if (!Usable(c, state)) return;
  const py::array_t<uint8_t> frame = AsArray(c.frame);
  CaptureOutput quiet;
  Vostrel det;
  PoseFrameResult result;
  if (det.init(c.model.c_str()) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  py::object py_det = py::module_::import("vostrel").attr("Detector")(c.model);
  using Clock = std::chrono::steady_clock;
  auto cpp_call = [&] {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(det.inference(c.frame.data, c.frame.rows, c.frame.cols, 3, result, false));
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  auto py_call = [&] {
    const auto t0 = Clock::now();
    py::object r = py_det(frame);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(r.ptr());
    return us;
  };
  const PairedTimes t = RunPaired(state, cpp_call, py_call);
  state.counters["cpp_us"] = t.first_us;
  state.counters["python_us"] = t.second_us;
  state.counters["overhead_us"] = t.extra_us;
  state.counters["overhead_pct"] = t.first_us > 0 ? 100.0 * t.extra_us / t.first_us : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  py::scoped_interpreter python;
  py::module_::import("sys").attr("path").attr("insert")(0, VOSTREL_PYTHON_BUILD_DIR);
  for (const char* name : {"tiny", "default"}) {
    benchmark::RegisterBenchmark(("BM_Cpp/" + std::string(name)).c_str(), BM_Cpp, std::string(name))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Python/" + std::string(name)).c_str(), BM_Python, std::string(name))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Paired/" + std::string(name)).c_str(), BM_Paired, std::string(name))
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
