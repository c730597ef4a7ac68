/*
 * Collects a latency and two codes per frame and turns them into text lines at the end. The frame
 * count is the number of stored latencies, so broken frames, counted separately, touch neither the
 * mean nor the percentile.
 */
#include "run_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include <vostrel/posture_timeline.h>

namespace vostrel_pose {

void RunSummary::Add(int code, double latency_ms, bool has_person, int posture_code) {
  latencies_.push_back(latency_ms);
  if (has_person) ++with_people_;
  ++codes_[code];
  ++postures_[posture_code];
}

double RunSummary::MeanLatency() const {
  if (latencies_.empty()) return 0.0;
  return std::accumulate(latencies_.begin(), latencies_.end(), 0.0) / static_cast<double>(latencies_.size());
}

// The rank is rounded up and counted from one: 30 frames give 28.5, so rank 29 and index 28.
// nth_element puts just that value in its sorted place and shuffles the rest, hence the copy.
double RunSummary::P95Latency() const {
  if (latencies_.empty()) return 0.0;
  std::vector<double> sorted = latencies_;
  const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(sorted.size())));
  const size_t at = std::max<size_t>(rank, 1) - 1;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
  return sorted[at];
}

std::vector<std::string> RunSummary::Lines(bool posture) const {
  std::vector<std::string> lines;
  lines.push_back("summary: frames=" + std::to_string(frames()) + " with_people=" + std::to_string(with_people_) +
                  " broken=" + std::to_string(broken_));
  char text[96];
  std::snprintf(text, sizeof text, "summary: latency_ms mean=%.3f p95=%.3f", MeanLatency(), P95Latency());
  lines.emplace_back(text);
  std::string codes = "summary: codes";
  for (const auto& [code, count] : codes_) codes += " " + std::to_string(code) + "=" + std::to_string(count);
  lines.push_back(codes);
  if (posture) {
    std::string line = "summary: posture";
    // The fixed list sets the order and shows postures that never occurred as 0; codes outside it
    // are counted by Add but not printed here.
    for (int code : {-1, 1, 2, 3, 4}) {
      const auto it = postures_.find(code);
      line += std::string(" ") + vostrel::posture_name(code) + "=" +
              std::to_string(it == postures_.end() ? 0 : it->second);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace vostrel_pose
