// How the posture timeline copes with a flickering verdict: a simulation,
// not a timing. A person holds "head down or lying" for 10 minutes; every
// frame's verdict is flipped to one of the other three postures with
// probability p, independently. Per frame rate and p it prints, over a few
// hundred runs with a fixed seed, the time to confirm the held posture (mean,
// 95th percentile, worst), the mean start time the `started` event carries,
// how many runs never confirmed it, in how many a flicker state was ever
// confirmed and in how many the held posture's episode was broken (ended
// while it was still held). A second table follows a real change at 20 % flicker: "none"
// held for 30 s, then head down for good; it prints how long after the
// change the `ended` of "none" and the `started` of head down came.
//
// Usage: posture_flicker_bench [runs]   (default 300)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "vostrel/posture_timeline.h"

namespace {

constexpr int32_t kHeld = vostrel::kPostureHeadDownOrLying;
constexpr int32_t kPostures[] = {vostrel::kPostureNone, vostrel::kPostureCheekOnHand,
                                 vostrel::kPostureHeadDownOrLying, vostrel::kPostureUnevenShoulders};
constexpr double kFrameRates[] = {10.0, 15.0, 30.0};
constexpr double kFlicker[] = {0.0, 0.05, 0.10, 0.20};

// Uniform in [0, 1) from the top 53 bits, the same on every standard library.
double Uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// `held`, or with probability `p` one of the other three postures.
int32_t Verdict(int32_t held, double p, std::mt19937_64& rng) {
  if (Uniform(rng) >= p) return held;
  int32_t others[3];
  int n = 0;
  for (int32_t c : kPostures) {
    if (c != held) others[n++] = c;
  }
  return others[rng() % 3];
}

PoseFrameResult WithPosture(int32_t code) {
  PoseFrameResult r{};
  r.has_person = true;
  r.det = {DetInf{100, 80, 420, 460, 0.9f}};
  r.kpt = {std::vector<KptInf>(17, KptInf{200.0f, 200.0f, 0.9f})};
  r.posture_code = code;
  return r;
}

struct Stats {
  double mean = NAN;
  double p95 = NAN;
  double worst = NAN;
};

Stats Summarise(std::vector<double> values) {
  Stats s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
  s.p95 = values[std::max<size_t>(rank, 1) - 1];
  s.worst = values.back();
  return s;
}

// One simulated stream: `segments` of (posture held, seconds), in order.
struct Segment {
  int32_t held;
  double seconds;
};

struct Observed {
  std::vector<double> started_at;  // frame time of each `started` of a held posture, per segment (NaN: none)
  std::vector<double> start_s;     // what that event carried as start
  double ended_at = NAN;           // frame time of the first `ended` of segment 0's posture
  double ended_end_s = NAN;        // what that event carried as end
  bool flicker_confirmed = false;  // a `started` of a posture not held in its segment
  bool broken = false;             // an `ended` of a posture inside the segment that holds it
};

Observed Simulate(const std::vector<Segment>& segments, double fps, double p, std::mt19937_64& rng) {
  const PoseFrameResult results[] = {WithPosture(kPostures[0]), WithPosture(kPostures[1]),
                                     WithPosture(kPostures[2]), WithPosture(kPostures[3])};
  vostrel::PostureTimeline timeline;
  Observed o;
  o.started_at.assign(segments.size(), NAN);
  o.start_s.assign(segments.size(), NAN);
  int64_t frame = 0;
  double segment_end = 0.0;
  for (size_t s = 0; s < segments.size(); ++s) {
    segment_end += segments[s].seconds;
    for (;; ++frame) {
      const double t = static_cast<double>(frame) / fps;
      if (t >= segment_end - 1e-9) break;
      const int32_t verdict = Verdict(segments[s].held, p, rng);
      const size_t index = static_cast<size_t>(std::find(std::begin(kPostures), std::end(kPostures), verdict) -
                                               std::begin(kPostures));
      const vostrel::PostureUpdate u = timeline.update(results[index], 0, t);
      for (const vostrel::PostureEvent& e : u.events) {
        if (e.type == vostrel::PostureEventType::started) {
          if (e.code != segments[s].held) {
            o.flicker_confirmed = true;
          } else if (std::isnan(o.started_at[s])) {
            o.started_at[s] = t;
            o.start_s[s] = e.start_s;
          }
        } else if (e.type == vostrel::PostureEventType::ended) {
          if (e.code == segments[s].held) {
            o.broken = true;
          } else if (s > 0 && e.code == segments[0].held && std::isnan(o.ended_at)) {
            o.ended_at = t;
            o.ended_end_s = e.end_s;
          }
        }
      }
    }
  }
  return o;
}

void HeldTable(int runs) {
  const vostrel::PostureTimelineOptions defaults;
  std::printf("Held posture: head down or lying for 600 s; %d runs per row; T_stable %.0f s, T_survive %.0f s\n\n",
              runs, defaults.stable_after_s, defaults.survive_s);
  std::printf("| fps | flicker | confirmed after: mean | p95 | worst | mean start_s | never confirmed | "
              "flicker state confirmed | episode broken |\n|---|---|---|---|---|---|---|---|---|\n");
  uint64_t seed = 1;
  for (double fps : kFrameRates) {
    for (double p : kFlicker) {
      std::mt19937_64 rng(seed++);
      std::vector<double> confirm, start;
      int never = 0, flicker = 0, broken = 0;
      for (int r = 0; r < runs; ++r) {
        const Observed o = Simulate({{kHeld, 600.0}}, fps, p, rng);
        if (o.broken) ++broken;
        if (std::isnan(o.started_at[0])) {
          ++never;
        } else {
          confirm.push_back(o.started_at[0]);
          start.push_back(o.start_s[0]);
        }
        if (o.flicker_confirmed) ++flicker;
      }
      const Stats c = Summarise(confirm), st = Summarise(start);
      std::printf("| %.0f | %.0f %% | %.2f s | %.2f s | %.2f s | %.3f s | %d | %d | %d |\n", fps, p * 100.0, c.mean,
                  c.p95, c.worst, st.mean, never, flicker, broken);
    }
  }
}

void ChangeTable(int runs) {
  constexpr double kChange = 30.0;
  std::printf("\nReal change at 20 %% flicker: none for %.0f s, then head down or lying for 60 s; %d runs per row; "
              "times after the change\n\n",
              kChange, runs);
  std::printf("| fps | ended none: mean | worst | started head down: mean | p95 | worst | ended at end_s: mean | "
              "started with start_s: mean | missed | flicker state confirmed | episode broken |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|\n");
  uint64_t seed = 1000;
  for (double fps : kFrameRates) {
    std::mt19937_64 rng(seed++);
    std::vector<double> ended, started, end_s, start_s;
    int missed = 0, flicker = 0, broken = 0;
    for (int r = 0; r < runs; ++r) {
      const Observed o = Simulate({{vostrel::kPostureNone, kChange}, {kHeld, 60.0}}, fps, 0.20, rng);
      if (o.broken) ++broken;
      if (std::isnan(o.ended_at) || std::isnan(o.started_at[1])) {
        ++missed;
      } else {
        ended.push_back(o.ended_at - kChange);
        started.push_back(o.started_at[1] - kChange);
        end_s.push_back(o.ended_end_s - kChange);
        start_s.push_back(o.start_s[1] - kChange);
      }
      if (o.flicker_confirmed) ++flicker;
    }
    const Stats e = Summarise(ended), s = Summarise(started), es = Summarise(end_s), ss = Summarise(start_s);
    std::printf("| %.0f | %.2f s | %.2f s | %.2f s | %.2f s | %.2f s | %+.3f s | %+.3f s | %d | %d | %d |\n", fps,
                e.mean, e.worst, s.mean, s.p95, s.worst, es.mean, ss.mean, missed, flicker, broken);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  if (runs < 1) {
    std::fprintf(stderr, "usage: posture_flicker_bench [runs >= 1]\n");
    return 2;
  }
  HeldTable(runs);
  ChangeTable(runs);
  return 0;
}
