// What vostrelpose adds to the library call per buffer: the element on a
// 1080p NV12 buffer (pushed through a GstHarness, results attached as metas,
// posture timeline fed) next to `Vostrel::inference` on the same frame view,
// same model and settings, same process. Run interleaved and repeated, and
// compare medians:
//
//   gst_element_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// "tiny" is a fixture model whose run is so short that the difference is the
// element's own time; "default" is the default model, what the overhead is
// judged against. BM_Paired makes both calls in every iteration and reports
// the median paired difference (overhead_us).
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vostrel/frame.h>
#include <vostrel/vostrel.h>

#include "plugin.h"
#include "support/paired.h"
#include "support/semi_planar.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::string ModelOf(const std::string& name) {
  return std::string(VOSTREL_BUILD_MODEL_DIR) + (name == "default" ? "/default.onnx" : "/fixtures/pose_quantised.onnx");
}

// basketball1.png at 1080p as NV12 (a smooth picture when it is missing).
std::vector<uint8_t> Nv12Frame() {
  cv::Mat picture = cv::imread(std::string(VOSTREL_SAMPLE_DIR) + "/basketball1.png", cv::IMREAD_COLOR);
  if (picture.empty()) picture = cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 140, 200));
  cv::Mat bgr;
  cv::resize(picture, bgr, cv::Size(kWidth, kHeight));
  return SemiPlanar(bgr);
}

struct Setup {
  std::string model;
  std::vector<uint8_t> frame = Nv12Frame();
  GstHarness* harness = nullptr;
  GstBuffer* buffer = nullptr;
  Vostrel detector;
  PoseFrameResult result;
  vostrel::FrameView view;
  guint64 pts = 0;

  explicit Setup(const std::string& name) : model(ModelOf(name)) {}
  ~Setup() {
    if (buffer != nullptr) gst_buffer_unref(buffer);
    if (harness != nullptr) gst_harness_teardown(harness);
  }

  bool Start(benchmark::State& state) {
    if (!std::ifstream(model).good()) {
      state.SkipWithError("model missing: build the default model");
      return false;
    }
    detector.set_log_callback([](vostrel::LogLevel, const char*, void*) {}, nullptr);
    VostrelParams params;
    params.enable_tracking = true;
    if (detector.init(model.c_str()) != 0) {
      state.SkipWithError("init failed");
      return false;
    }
    detector.set_param(params);
    view.data = frame.data();
    view.width = kWidth;
    view.height = kHeight;
    view.format = vostrel::PixelFormat::NV12;

    harness = gst_harness_new_parse(("vostrelpose posture=true tracking=true model=" + model).c_str());
    gst_harness_set_src_caps_str(harness, "video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1");
    buffer = gst_buffer_new_allocate(nullptr, frame.size(), nullptr);
    gst_buffer_fill(buffer, 0, frame.data(), frame.size());
    return true;
  }

  // The library call alone, in microseconds.
  double Direct() {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(detector.inference(view, result, true));
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }

  // One buffer through the element and out again, in microseconds. The
  // buffer is a fresh one over the same memory, as a decoder hands over.
  double Element() {
    GstBuffer* in = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(in) = pts;
    pts += GST_SECOND / 30;
    const auto t0 = std::chrono::steady_clock::now();
    gst_harness_push(harness, in);
    GstBuffer* out = gst_harness_pull(harness);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    gst_buffer_unref(out);
    return us;
  }
};

void BM_Library(benchmark::State& state, const std::string& name) {
  Setup s(name);
  if (!s.Start(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(s.Direct());
}

void BM_Element(benchmark::State& state, const std::string& name) {
  Setup s(name);
  if (!s.Start(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(s.Element());
}

// Both in every iteration (bench/support/paired.h).
void BM_Paired(benchmark::State& state, const std::string& name) {
  Setup s(name);
  if (!s.Start(state)) return;
  const PairedTimes t = RunPaired(state, [&] { return s.Direct(); }, [&] { return s.Element(); });
  state.counters["library_us"] = t.first_us;
  state.counters["element_us"] = t.second_us;
  state.counters["overhead_us"] = t.extra_us;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  vostrel_gst::RegisterPluginStatically();
  for (const char* name : {"tiny", "default"}) {
    benchmark::RegisterBenchmark(("BM_Library/" + std::string(name)).c_str(), BM_Library, std::string(name))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Element/" + std::string(name)).c_str(), BM_Element, std::string(name))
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
