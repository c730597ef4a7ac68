// Figures of a whole run, printed at its end.
#ifndef VOSTREL_POSE_RUN_SUMMARY_H
#define VOSTREL_POSE_RUN_SUMMARY_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vostrel_pose {

class RunSummary {
 public:
  // Records one processed frame.
  void Add(int code, double latency_ms, bool has_person, int posture_code);
  void AddBroken(int64_t count) { broken_ += count; }

  int64_t frames() const { return static_cast<int64_t>(latencies_.size()); }
  double MeanLatency() const;
  // Nearest-rank 95th percentile: the smallest latency that at least 95 % of
  // the frames do not exceed. 0 without frames.
  double P95Latency() const;

  // The summary as lines for standard error:
  //   summary: frames=N with_people=N broken=N
  //   summary: latency_ms mean=X p95=Y
  //   summary: codes 0=N -2=N ...
  //   summary: posture none=N cheek_on_hand=N head_down_or_lying=N uneven_shoulders=N no_person=N
  // (the last only with `posture`).
  std::vector<std::string> Lines(bool posture) const;

 private:
  std::vector<double> latencies_;
  int64_t with_people_ = 0;
  int64_t broken_ = 0;
  std::map<int, int64_t> codes_;
  std::map<int, int64_t> postures_;
};

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_RUN_SUMMARY_H
