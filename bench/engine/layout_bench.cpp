// Overlap suppression of a full candidate list, and the decoding of one
// dense output (1, 56, 8400) with suppression, on one thread.
#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/output_layout.h"
#include "engine/overlap_suppression.h"
#include "engine/yolo_pose_engine.h"
#include "support/letterbox.h"
#include "support/silence.h"
#include "support/tensor_info.h"

namespace {

using yolo_pose_engine::Detection;
using yolo_pose_engine::ScoredBox;

double Fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

enum Scene { kApart = 0, kClusters = 1, kOnePerson = 2, kCrowd = 3 };

// 300 boxes in a 1920 x 1080 frame: all apart (nothing suppressed, every
// pair compared), 30 people of 10 neighbouring cells each, one person seen
// by every cell, or a crowd of boxes of many sizes in one corner (most
// pairs intersect, many are kept: every pair goes the whole way).
std::vector<ScoredBox> Candidates(Scene scene) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> jitter(-4.0f, 4.0f);
  std::vector<ScoredBox> boxes;
  for (uint32_t i = 0; i < 300; ++i) {
    float x = 0.0f, y = 0.0f;
    if (scene == kApart) {
      x = static_cast<float>(i % 30) * 64.0f;
      y = static_cast<float>(i / 30) * 108.0f;
    } else if (scene == kClusters) {
      x = static_cast<float>(i % 30) * 64.0f + jitter(rng);
      y = static_cast<float>(i % 3) * 300.0f + jitter(rng);
    } else if (scene == kOnePerson) {
      x = 900.0f + jitter(rng);
      y = 400.0f + jitter(rng);
    } else {
      std::uniform_real_distribution<float> corner(0.0f, 300.0f);
      std::uniform_real_distribution<float> side(20.0f, 300.0f);
      x = corner(rng);
      y = corner(rng);
      boxes.push_back({x, y, x + side(rng), y + side(rng), 1.0f - static_cast<float>(i) / 300.0f, i});
      continue;
    }
    boxes.push_back({x, y, x + 60.0f, y + 100.0f, 1.0f - static_cast<float>(i) / 300.0f, i});
  }
  std::shuffle(boxes.begin(), boxes.end(), rng);
  return boxes;
}

void BM_SuppressOverlaps(benchmark::State& state) {
  const std::vector<ScoredBox> boxes = Candidates(static_cast<Scene>(state.range(0)));
  size_t kept = 0;
  for (auto _ : state) {
    const std::vector<size_t> survivors = yolo_pose_engine::SuppressOverlaps(boxes, 0.7f, 300);
    kept = survivors.size();
    benchmark::DoNotOptimize(survivors.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_SuppressOverlaps)
    ->ArgName("scene")
    ->Arg(kApart)
    ->Arg(kClusters)
    ->Arg(kOnePerson)
    ->Arg(kCrowd)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

// A dense (1, 56, 8400) output, 640 x 640 from 1080p, with `people` persons
// of 9 cells each above the threshold.
void BM_DecodeDense(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  constexpr int kAnchors = 8400;
  std::vector<float> values(56 * kAnchors, 0.0f);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> position(50.0f, 590.0f);
  for (float& v : values) v = position(rng);
  for (int n = 0; n < kAnchors; ++n) values[4 * kAnchors + n] = 0.01f;
  for (int p = 0; p < people; ++p) {
    const float cx = position(rng), cy = position(rng);
    for (int cell = 0; cell < 9; ++cell) {
      const int n = (p * 97 + cell) % 6400;
      values[0 * kAnchors + n] = cx + static_cast<float>(cell % 3);
      values[1 * kAnchors + n] = cy + static_cast<float>(cell / 3);
      values[2 * kAnchors + n] = 40.0f;
      values[3 * kAnchors + n] = 90.0f;
      values[4 * kAnchors + n] = 0.9f - 0.01f * static_cast<float>(cell);
    }
  }
  const std::vector<ModelInferTensorInfo> infos = {test_support::MakeInfo("output0", FLOAT32, {1, 56, kAnchors})};
  const std::vector<std::vector<float>> outputs = {values};
  yolo_pose_engine::OutputLayout layout;
  layout.kind = yolo_pose_engine::OutputLayoutKind::kDense;
  layout.suppress = true;
  const yolo_pose_engine::ImageInfo image = test_support::FullHd();
  Silence quiet;
  size_t found = 0;
  for (auto _ : state) {
    std::vector<Detection> detections;
    yolo_pose_engine::DecodeLayout(layout, infos, outputs, image, 0.25f, detections);
    found = detections.size();
    benchmark::DoNotOptimize(detections.data());
  }
  state.counters["detections"] = static_cast<double>(found);
}
BENCHMARK(BM_DecodeDense)->ArgName("people")->Arg(5)->Arg(33)->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

}  // namespace

BENCHMARK_MAIN();
