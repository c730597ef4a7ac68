// CPU work of one frame outside the runtime call: letterboxing, dequantising
// an int8 output set and decoding 8400 anchors, on one thread.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/output_dequant.h"
#include "engine/yolo_pose_engine.h"
#include "support/letterbox.h"
#include "support/silence.h"
#include "support/tensor_info.h"

namespace {

using yolo_pose_engine::Detection;
using yolo_pose_engine::ImageInfo;

// 8400 is one anchor per cell of the stride 8, 16 and 32 grids: 80 x 80 + 40 x 40 + 20 x 20 = 6400
// + 1600 + 400.
constexpr int kAnchors = 8400;  // 640 x 640

using test_support::MakeInfo;

// Noise picture. The upper bound of randu is exclusive, so bytes cover 0..255. cv::Mat takes rows
// first, hence h before w.
cv::Mat Frame(int w, int h) {
  cv::Mat frame(h, w, CV_8UC3);
  cv::randu(frame, 0, 256);
  return frame;
}

// Raw int8 outputs of a DFL model: box (1, 64, N), cls (1, 1, N), kpt (1, 51, N).
// `people` anchors (at most 8400) get a class value above 0.25 after
// dequantisation.
struct RawOutputs {
  // The order here is the index order of `raw`: Dequantize pairs infos[m] with raw[m], so both
  // must change together.
  std::vector<ModelInferTensorInfo> infos = {MakeInfo("box_raw", INT8, {1, 64, kAnchors}),
                                             MakeInfo("cls_raw", INT8, {1, 1, kAnchors}),
                                             MakeInfo("kpt_raw", INT8, {1, 51, kAnchors})};
  std::vector<std::vector<uint8_t>> raw;

  // `people` must be at least 1, as the anchor step is kAnchors / people: 5 gives anchors 0, 1680,
  // ..., 6720, and 300 gives step 28 with 8372 the last. By the formula below, their byte 125
  // becomes (125 - 121) * 0.266 = 1.064, while the highest background byte, 100, becomes -5.586.
  // The fixed seed repeats the same bytes in every run.
  explicit RawOutputs(int people) {
    std::mt19937 rng(5);
    raw.resize(3);
    raw[0].resize(64 * kAnchors);
    raw[1].resize(kAnchors);
    raw[2].resize(51 * kAnchors);
    for (uint8_t& b : raw[0]) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : raw[2]) b = static_cast<uint8_t>(rng());
    // Class: (q - 121) * 0.266; int8 q of -128..100 stays far below 0.25.
    for (uint8_t& b : raw[1]) b = static_cast<uint8_t>(static_cast<int8_t>(-128 + static_cast<int>(rng() % 229)));
    // Spread over the whole grid, so every candidate reads its own cache lines.
    for (int i = 0; i < people; ++i) raw[1][static_cast<size_t>(i) * (kAnchors / people)] = static_cast<uint8_t>(125);
  }
};

// Returns new vectors on each call, so a benchmark that calls this inside its loop also times
// their allocation.
std::vector<std::vector<float>> Dequantize(const RawOutputs& o) {
  std::vector<std::vector<float>> values(3);
  for (size_t m = 0; m < 3; ++m) yolo_pose_engine::DequantizeOutput(o.infos[m], m, o.raw[m], values[m]);
  return values;
}

// Dequantize has already turned the bytes into floats, so Decode needs descriptions that say
// FLOAT32. Names and shapes stay those of the raw outputs.
std::vector<ModelInferTensorInfo> FloatInfos(const RawOutputs& o) {
  std::vector<ModelInferTensorInfo> infos = o.infos;
  for (ModelInferTensorInfo& i : infos) i.type = FLOAT32;
  return infos;
}

// With --benchmark_repetitions, the fastest run: the least disturbed by
// other load on the machine.
double Fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

// Frame geometry for BM_Decode, which runs no Preprocess that could fill an ImageInfo.
const ImageInfo kFullHd = test_support::FullHd();

// The arguments are width, height and whether the model input is float (1) or uint8 (0). The frame
// is made before the loop, so its random fill is not timed.
void BM_Preprocess(benchmark::State& state) {
  const cv::Mat frame = Frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const ModelInferTensorInfo input = MakeInfo("images", state.range(2) ? FLOAT32 : UINT8, {1, 3, 640, 640});
  for (auto _ : state) {
    std::vector<float> floats;
    std::vector<uint8_t> bytes;
    ImageInfo info;
    yolo_pose_engine::PreprocessScratch scratch;  // allocated per call, as one call alone would
    benchmark::DoNotOptimize(yolo_pose_engine::Preprocess(frame, input, floats, bytes, info, scratch));
    benchmark::DoNotOptimize(floats.data());
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_Preprocess)
    ->ArgNames({"w", "h", "float"})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

// The textbook sequence the letterbox is bit-identical to, for comparison.
void BM_PlainLetterbox(benchmark::State& state) {
  // The sizes below hold for this frame only: 1920 x 1080 scaled by 1/3 is 640 x 360, and 140 rows
  // above and below bring it to 640 x 640.
  const cv::Mat frame = Frame(1920, 1080);
  for (auto _ : state) {
    cv::Mat scaled, padded, rgb;
    cv::resize(frame, scaled, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
    cv::copyMakeBorder(scaled, padded, 140, 140, 0, 0, cv::BORDER_CONSTANT, cv::Scalar(114, 114, 114));
    cv::cvtColor(padded, rgb, cv::COLOR_BGR2RGB);
    std::vector<cv::Mat> planes;
    cv::split(rgb, planes);
    std::vector<uint8_t> bytes(3 * 640 * 640);
    // Packs the planes one after another (NCHW): plane c starts at byte c * 409600, in R, G, B
    // order after the conversion above.
    for (int c = 0; c < 3; ++c) std::memcpy(bytes.data() + c * 640 * 640, planes[c].data, 640 * 640);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_PlainLetterbox)->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

void BM_DequantizeInt8(benchmark::State& state) {
  const RawOutputs o(5);
  for (auto _ : state) {
    std::vector<std::vector<float>> values = Dequantize(o);
    benchmark::DoNotOptimize(values[0].data());
  }
  // 116 channels of 8400 anchors make 974400 values per iteration, from which the library derives
  // a rate per second.
  state.SetItemsProcessed(state.iterations() * (64 + 1 + 51) * kAnchors);
}
BENCHMARK(BM_DequantizeInt8)->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

// Dequantisation runs once before the loop, leaving Decode and the growth of its result vector as
// the timed work.
void BM_Decode(benchmark::State& state) {
  const RawOutputs o(static_cast<int>(state.range(0)));
  const std::vector<std::vector<float>> values = Dequantize(o);
  const std::vector<ModelInferTensorInfo> infos = FloatInfos(o);
  Silence quiet;
  size_t found = 0;
  for (auto _ : state) {
    std::vector<Detection> detections;
    yolo_pose_engine::Decode(infos, values, kFullHd, 0.25f, detections);
    // Overwritten in each iteration; the counter reports the last one, the same input being
    // decoded every time.
    found = detections.size();
  }
  state.counters["detections"] = static_cast<double>(found);
}
BENCHMARK(BM_Decode)->ArgName("people")->Arg(5)->Arg(300)->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

// Preprocess + dequantisation + Decode of one 1080p frame (uint8 NCHW input).
void BM_Frame1080p(benchmark::State& state) {
  const cv::Mat frame = Frame(1920, 1080);
  const ModelInferTensorInfo input = MakeInfo("images", UINT8, {1, 3, 640, 640});
  const RawOutputs o(static_cast<int>(state.range(0)));
  // The descriptions do not depend on the frame, so they are built once, while the values are
  // dequantised anew in each iteration.
  const std::vector<ModelInferTensorInfo> infos = FloatInfos(o);
  Silence quiet;
  for (auto _ : state) {
    std::vector<float> floats;
    std::vector<uint8_t> bytes;
    ImageInfo info;
    yolo_pose_engine::PreprocessScratch scratch;
    // Must come before Decode, which takes the `info` filled here. No model runs in between: the
    // decoded outputs are synthetic and unrelated to the picture.
    yolo_pose_engine::Preprocess(frame, input, floats, bytes, info, scratch);
    benchmark::DoNotOptimize(bytes.data());
    const std::vector<std::vector<float>> values = Dequantize(o);
    std::vector<Detection> detections;
    yolo_pose_engine::Decode(infos, values, info, 0.25f, detections);
    benchmark::DoNotOptimize(detections.data());
  }
}
BENCHMARK(BM_Frame1080p)->ArgName("people")->Arg(5)->Arg(300)->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
  // Set before any benchmark runs; otherwise OpenCV may spread resizing and colour conversion over
  // several threads, and the times would depend on the core count.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is a mistyped option
  // and ends the run with code 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
