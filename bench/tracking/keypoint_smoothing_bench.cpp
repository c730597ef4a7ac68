// Cost of keypoint smoothing per frame: one person's 17 keypoints through
// the filter, and every tracked person of a frame found by id and filtered.
// Each iteration also copies the frame's fresh keypoints in (17 records per
// person), as the detector's result would hold them.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tracking/KptTracker.h"
#include "tracking/keypoint_smoothing.h"

namespace {

// Frames of one seated person whose 17 keypoints jitter by a few pixels.
std::vector<std::vector<KptInf>> JitteringKeypoints(size_t frames) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  std::uniform_real_distribution<float> score(0.3f, 1.0f);
  std::vector<std::vector<KptInf>> out(frames);
  for (auto& kp : out) {
    for (int k = 0; k < 17; ++k) {
      kp.push_back({200.0f + 10.0f * static_cast<float>(k % 5) + noise(rng),
                    120.0f + 15.0f * static_cast<float>(k / 5) + noise(rng), score(rng)});
    }
  }
  return out;
}

void BM_SmoothOnePerson(benchmark::State& state) {
  vostrel::KeypointSmoothing options;
  options.enabled = true;
  const std::vector<std::vector<KptInf>> frames = JitteringKeypoints(256);
  const DetInf box{150, 80, 330, 400, 0.9f};
  KeypointFilterState filter;
  int64_t frame = 0;
  std::vector<KptInf> kp;
  for (auto _ : state) {
    kp = frames[static_cast<size_t>(frame) % frames.size()];  // the frame's fresh keypoints, copied in place
    SmoothKeypoints(filter, options, frame++, box, 0.45f, kp);
    benchmark::DoNotOptimize(kp.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmoothOnePerson);

// `range(0)` people, each with a track: the id lookup and the filter.
void BM_SmoothTrackedPeople(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  vostrel::KeypointSmoothing options;
  options.enabled = true;
  BBoxTracker tracker(30, 1, 250);
  PoseFrameResult result;
  for (int i = 0; i < people; ++i) {
    const int32_t x = 300 * i;
    result.det.push_back({x, 80, x + 180, 400, 0.9f});
  }
  const std::vector<int> ids = tracker.update(result.det, false);
  result.track_ids.assign(ids.begin(), ids.end());
  const std::vector<std::vector<KptInf>> frames = JitteringKeypoints(256);
  int64_t frame = 0;
  result.kpt.resize(static_cast<size_t>(people));
  for (auto _ : state) {
    // The fresh keypoints of the frame (a copy of 17 records per person, in place).
    for (std::vector<KptInf>& kp : result.kpt) kp = frames[static_cast<size_t>(frame) % frames.size()];
    SmoothTrackedKeypoints(tracker, options, frame++, 0.45f, result);
    benchmark::DoNotOptimize(result.kpt.data());
  }
  state.SetItemsProcessed(state.iterations() * people);
}
BENCHMARK(BM_SmoothTrackedPeople)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
