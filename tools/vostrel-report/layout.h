// Geometry of a session's timeline: where a time falls on the page, which
// episodes are drawn together because the page cannot tell them apart, and
// where the axis is marked.
#ifndef VOSTREL_REPORT_LAYOUT_H
#define VOSTREL_REPORT_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel_report {

// Maps session time (ms) linearly onto [x0, x0 + width].
struct Axis {
  double start_ms = 0.0;
  double end_ms = 1.0;  // > start_ms
  double x0 = 0.0;
  double width = 1.0;
  double X(double t_ms) const { return x0 + (t_ms - start_ms) / (end_ms - start_ms) * width; }
};

// An axis for a session from `start_ms` to `end_ms`; a span of zero (one
// frame) is drawn as one second.
Axis MakeAxis(double start_ms, double end_ms, double x0, double width);

// A time interval on a row.
struct Span {
  double start_ms = 0.0;
  double end_ms = 0.0;
  bool open = false;
};

// What one row draws: a bar per episode, or one bar for a run of episodes
// each narrower than kSliverWidth units and closer together than kMergeGap
// (their count > 1), which could not be told apart on the page.
struct Bar {
  double x0 = 0.0, x1 = 0.0;  // drawn at least kMinBarWidth wide
  double first_ms = 0.0, last_ms = 0.0;  // from the first start to the last end
  double time_ms = 0.0;                 // the episodes' own time, gaps excluded
  int64_t count = 0;
  bool open = false;  // holds an episode that never ended in the lines
};

inline constexpr double kMinBarWidth = 2.0;
inline constexpr double kSliverWidth = 4.0;
inline constexpr double kMergeGap = 2.0;

// requires: `spans` sorted by start.
std::vector<Bar> RowBars(const std::vector<Span>& spans, const Axis& axis);

// The parts of [start, end] that no span covers.
// requires: `spans` sorted by start.
std::vector<Span> Uncovered(const std::vector<Span>& spans, double start_ms, double end_ms);

// A step between axis marks: 1, 2, 5, 10, 15, 30 s, 1, 2, 5, 10, 15, 30 min,
// 1, 2, 3, 6, 12 h, 1 day, ... — the smallest that puts at most `max_marks`
// marks on `span_ms`.
double MarkStep(double span_ms, int max_marks);

// The marks of an axis: every time in [start, end] whose clock reading
// (t + clock_offset_ms) is a multiple of the step.
std::vector<double> Marks(const Axis& axis, double clock_offset_ms, int max_marks);

}  // namespace vostrel_report

#endif  // VOSTREL_REPORT_LAYOUT_H
