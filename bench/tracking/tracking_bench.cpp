// Per-frame cost of the box tracker with people moving a few pixels per
// frame, next to its two parts: the assignment and one track's filter steps.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tracking/KptTracker.h"

namespace {

// People on a grid 300 px apart (beyond the gate), each drifting back and
// forth at 2 to 4 px per frame.
class Crowd {
 public:
  explicit Crowd(int people) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> speed(2.0f, 4.0f);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
    const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(people))));
    for (int i = 0; i < people; ++i) {
      const float a = angle(rng), s = speed(rng);
      people_.push_back({300.0f * (i % columns) + 150.0f, 300.0f * (i / columns) + 150.0f, s * std::cos(a),
                         s * std::sin(a), 0.0f});
    }
  }

  // Advances one frame and returns the boxes.
  const std::vector<DetInf>& step() {
    boxes_.clear();
    for (Person& p : people_) {
      // Turn back after 40 px so everyone stays in his own cell.
      p.travelled += 1.0f;
      if (p.travelled * std::hypot(p.vx, p.vy) > 40.0f) {
        p.vx = -p.vx;
        p.vy = -p.vy;
        p.travelled = 0.0f;
      }
      p.x += p.vx;
      p.y += p.vy;
      const int cx = static_cast<int>(p.x), cy = static_cast<int>(p.y);
      boxes_.push_back(DetInf{cx - 60, cy - 120, cx + 60, cy + 120, 0.9f});
    }
    return boxes_;
  }

 private:
  struct Person {
    float x, y, vx, vy, travelled;
  };
  std::vector<Person> people_;
  std::vector<DetInf> boxes_;
};

void BM_BBoxTrackerUpdate(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  Crowd crowd(people);
  BBoxTracker tracker(30, 1, 250);
  for (int frame = 0; frame < 50; ++frame) tracker.update(crowd.step(), false);
  for (auto _ : state) {
    std::vector<int> ids = tracker.update(crowd.step(), false);  // copied in, as the detector does
    benchmark::DoNotOptimize(ids.data());
  }
  if (static_cast<int>(tracker.trackers.size()) != people || tracker.next_id != people) {
    state.SkipWithError("tracks were lost or duplicated");
  }
  state.SetComplexityN(people);
}
BENCHMARK(BM_BBoxTrackerUpdate)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond)->Complexity();

void BM_LinearSumAssignment(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(0.0f, 2000.0f);
  std::vector<std::vector<float>> cost(n, std::vector<float>(n));
  for (auto& row : cost) {
    for (float& x : row) x = dist(rng);
  }
  for (auto _ : state) {
    auto pairs = linear_sum_assignment(cost);
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_LinearSumAssignment)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond)->Complexity();

void BM_Kalman2DTrackerPredictUpdate(benchmark::State& state) {
  Kalman2DTracker tracker(cv::Point2f(100.0f, 100.0f), 0);
  float x = 100.0f;
  for (auto _ : state) {
    tracker.predict();
    x += 3.0f;
    tracker.update(cv::Point2f(x, 100.0f));
    benchmark::DoNotOptimize(tracker.kf.statePost.data);
  }
}
BENCHMARK(BM_Kalman2DTrackerPredictUpdate)->Unit(benchmark::kNanosecond);

}  // namespace
