// Cost of one PostureTimeline::update on streams of frame results: a steady
// posture, a verdict that flickers every few frames with occasional track
// changes, empty frames and refused frames, and events on every frame.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "vostrel/posture_timeline.h"

namespace {

struct Frame {
  PoseFrameResult result;
  int rc;
};

Frame Person(int32_t code, int32_t track) {
  Frame f{};
  f.result.has_person = true;
  f.result.det = {DetInf{100, 80, 420, 460, 0.9f}};
  f.result.kpt = {std::vector<KptInf>(17, KptInf{200.0f, 200.0f, 0.9f})};
  f.result.track_ids = {track};
  f.result.posture_code = code;
  return f;
}

std::vector<Frame> Flickering(size_t count) {
  std::mt19937 rng(5);
  const int32_t codes[] = {-1, -1, -1, 1, 2, 2, 3};
  std::vector<Frame> frames;
  int32_t track = 0;
  for (size_t i = 0; i < count; ++i) {
    const unsigned roll = rng() % 100;
    if (roll < 3) ++track;
    if (roll < 10) {
      Frame f{};
      f.result.posture_code = 4;
      f.rc = -2;
      frames.push_back(f);
    } else if (roll < 12) {
      frames.push_back(Frame{PoseFrameResult{}, -3});
    } else {
      frames.push_back(Person(codes[rng() % 7], track));
    }
  }
  return frames;
}

void Feed(benchmark::State& state, const std::vector<Frame>& frames, double stable_after_s = 2.0) {
  vostrel::PostureTimelineOptions options;
  options.stable_after_s = stable_after_s;
  options.alert_after_s = {{2, 4.0}, {vostrel::kPostureAway, 3.0}};
  vostrel::PostureTimeline timeline;
  timeline.configure(options);
  double t = 0.0;
  size_t i = 0;
  for (auto _ : state) {
    const Frame& f = frames[i];
    vostrel::PostureUpdate u = timeline.update(f.result, f.rc, t);
    benchmark::DoNotOptimize(u);
    t += 0.1;
    if (++i == frames.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TimelineUpdateSteady(benchmark::State& state) {
  Feed(state, std::vector<Frame>(1, Person(2, 0)));
}
BENCHMARK(BM_TimelineUpdateSteady);

void BM_TimelineUpdateFlickering(benchmark::State& state) { Feed(state, Flickering(4096)); }
BENCHMARK(BM_TimelineUpdateFlickering);

// The worst case: with no stable time every change of verdict ends one
// episode and starts another, so nearly every update returns two events.
void BM_TimelineUpdateEventsEveryFrame(benchmark::State& state) {
  Feed(state, {Person(-1, 0), Person(2, 0), Person(3, 0)}, 0.0);
}
BENCHMARK(BM_TimelineUpdateEventsEveryFrame);

}  // namespace
