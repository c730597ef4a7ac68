// CPU cost of one inference call outside the model run: the runtime double
// answers instantly with outputs shaped like a 640x640 pose network, so the
// time is intake, letterbox, dequantisation, decoding, store, tracking and
// posture. The third argument is where the per-frame lines go: 0 the default
// streams (captured into a file), 1 VOSTREL_LOG=off, 2 a host callback.
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/capture_output.h"
#include "support/model_infer_double.h"
#include "vostrel/vostrel.h"

namespace {

using model_infer_double::MakeInfo;

constexpr int kN = 80 * 80 + 40 * 40 + 20 * 20;

std::vector<uint8_t> Bytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(float));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Raw outputs with `people` confident cells spread over the stride-8 grid.
void ScriptOutputs(int people) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> small(-0.5f, 0.5f);
  std::vector<float> box(64 * kN), cls(kN, -9.0f), kpt(51 * kN);
  for (float& v : box) v = small(rng) * 4.0f;
  for (float& v : kpt) v = small(rng);
  for (int p = 0; p < people; ++p) {
    const int n = 80 * (20 + 5 * p) + 10 + 12 * p;
    cls[n] = 2.0f;
    for (int e = 0; e < 4; ++e) box[(e * 16 + 6) * kN + n] = 6.0f;  // a peaked bin distribution
    for (int k = 0; k < 17; ++k) kpt[(3 * k + 2) * kN + n] = 2.0f;
  }
  auto& s = model_infer_double::script();
  s.record_inputs = false;  // copying the input tensor is the double's cost, not the SDK's
  s.input_info = MakeInfo("images", FLOAT32, {1, 3, 640, 640});
  s.output_infos = {MakeInfo("box_raw", FLOAT32, {1, 64, kN}), MakeInfo("cls_raw", FLOAT32, {1, 1, kN}),
                    MakeInfo("kpt_raw", FLOAT32, {1, 51, kN})};
  s.output_bytes = {Bytes(box), Bytes(cls), Bytes(kpt)};
}

void BM_InferenceOutsideRuntime(benchmark::State& state) {
  cv::setNumThreads(1);
  const int rows = static_cast<int>(state.range(0));
  const int cols = rows * 16 / 9;
  const int people = static_cast<int>(state.range(1));
  const int log_mode = static_cast<int>(state.range(2));
  model_infer_double::reset();
  ScriptOutputs(people);
  cv::Mat frame(rows, cols, CV_8UC3);
  cv::randu(frame, 0, 255);

  Vostrel detector;
  size_t logged = 0;
  if (log_mode == 1) setenv("VOSTREL_LOG", "off", 1);
  if (log_mode == 2) {
    detector.set_log_callback([](vostrel::LogLevel, const char* text, void* count) {
      *static_cast<size_t*>(count) += std::strlen(text);
    }, &logged);
  }
  {
    CaptureOutput quiet;
    detector.init("bench.onnx");
  }
  unsetenv("VOSTREL_LOG");
  VostrelParams params;
  params.enable_tracking = true;
  detector.set_param(params);
  PoseFrameResult result;
  // The library's per-frame lines go to a file, not the terminal.
  CaptureOutput quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.inference(frame.data, rows, cols, 3, result, true));
  }
  quiet.stop();
  state.counters["people"] = static_cast<double>(result.det.size());
}
BENCHMARK(BM_InferenceOutsideRuntime)
    ->Args({1080, 3, 0})
    ->Args({720, 3, 0})
    ->Args({1080, 0, 0})
    ->Args({1080, 3, 1})
    ->Args({1080, 3, 2})
    ->Unit(benchmark::kMillisecond);

// The same 1080p picture (3 people scripted) handed over as packed BGR rows or
// as a described frame: 0 BGR, 1 NV12, 2 RGB, 3 BGR with padded rows.
void BM_FrameIntake1080p(benchmark::State& state) {
  cv::setNumThreads(1);
  constexpr int kRows = 1080;
  constexpr int kCols = 1920;
  const int kind = static_cast<int>(state.range(0));
  model_infer_double::reset();
  ScriptOutputs(3);
  cv::Mat bgr(kRows, kCols, CV_8UC3);
  cv::randu(bgr, 0, 255);
  cv::Mat padded(kRows, kCols + 64, CV_8UC3);
  bgr.copyTo(padded(cv::Rect(0, 0, kCols, kRows)));
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);  // the same sizes as NV12; the content does not matter here

  vostrel::FrameView frame;
  frame.height = kRows;
  frame.width = kCols;
  if (kind == 1) {
    frame.data = i420.data;
    frame.format = vostrel::PixelFormat::NV12;
  } else if (kind == 2) {
    frame.data = rgb.data;
    frame.format = vostrel::PixelFormat::RGB;
  } else if (kind == 3) {
    frame.data = padded.data;
    frame.stride = static_cast<int64_t>(padded.step);
  }

  Vostrel detector;
  setenv("VOSTREL_LOG", "off", 1);
  detector.init("bench.onnx");
  unsetenv("VOSTREL_LOG");
  PoseFrameResult result;
  for (auto _ : state) {
    if (kind == 0) {
      benchmark::DoNotOptimize(detector.inference(bgr.data, kRows, kCols, 3, result, true));
    } else {
      benchmark::DoNotOptimize(detector.inference(frame, result, true));
    }
  }
  state.SetLabel(kind == 0 ? "packed BGR" : kind == 1 ? "NV12" : kind == 2 ? "RGB" : "BGR, padded rows");
}
BENCHMARK(BM_FrameIntake1080p)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
