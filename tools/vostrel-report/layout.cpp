/*
 * Turns time spans into drawing geometry for one timeline. MakeAxis fixes the time-to-page
 * mapping, RowBars uses it to turn sorted spans into bars, Uncovered finds the gaps between spans,
 * and Marks places ticks at the step MarkStep picks. The functions share no state, so everything
 * passes through arguments and results.
 */
#include "layout.h"

#include <algorithm>
#include <cmath>

namespace vostrel_report {

Axis MakeAxis(double start_ms, double end_ms, double x0, double width) {
  Axis a;
  a.start_ms = start_ms;
  a.end_ms = end_ms > start_ms ? end_ms : start_ms + 1000.0;
  a.x0 = x0;
  a.width = width;
  return a;
}

std::vector<Bar> RowBars(const std::vector<Span>& spans, const Axis& axis) {
  std::vector<Bar> bars;
  bool slivers = false;  // the last bar holds only episodes too short to draw on their own
  for (const Span& s : spans) {
    const double a = axis.X(s.start_ms), b = axis.X(s.end_ms);
    const bool sliver = b - a < kSliverWidth;
    // Only the previous bar is tested, which is why spans must come sorted. A merged bar keeps
    // accepting slivers however wide it grows: 10 to 11 and 12 to 13 become one bar from 10 to 13.
    if (sliver && slivers && a - bars.back().x1 < kMergeGap) {
      Bar& last = bars.back();
      last.x1 = std::max(last.x1, b);
      last.last_ms = std::max(last.last_ms, s.end_ms);
      last.time_ms += s.end_ms - s.start_ms;
      ++last.count;
      last.open = last.open || s.open;
      continue;
    }
    bars.push_back({a, b, s.start_ms, s.end_ms, s.end_ms - s.start_ms, 1, s.open});
    slivers = sliver;
  }
  // A bar too narrow to see is widened about its middle, within the axis.
  const double left = axis.x0, right = axis.x0 + axis.width;
  for (Bar& bar : bars) {
    if (bar.x1 - bar.x0 >= kMinBarWidth) continue;
    const double mid = (bar.x0 + bar.x1) / 2.0;
    bar.x0 = std::clamp(mid - kMinBarWidth / 2.0, left, right - kMinBarWidth);
    bar.x1 = bar.x0 + kMinBarWidth;
  }
  return bars;
}

std::vector<Span> Uncovered(const std::vector<Span>& spans, double start_ms, double end_ms) {
  std::vector<Span> gaps;
  double reach = start_ms;
  for (const Span& s : spans) {
    if (s.start_ms > reach) gaps.push_back({reach, std::min(s.start_ms, end_ms), false});
    // The maximum keeps a short span nested in a longer one from pulling the reach back and
    // opening a false gap.
    reach = std::max(reach, s.end_ms);
    if (reach >= end_ms) break;
  }
  if (reach < end_ms) gaps.push_back({reach, end_ms, false});
  gaps.erase(std::remove_if(gaps.begin(), gaps.end(), [](const Span& g) { return g.end_ms <= g.start_ms; }),
             gaps.end());
  return gaps;
}

double MarkStep(double span_ms, int max_marks) {
  static const double kSteps[] = {1e3,    2e3,    5e3,    10e3,   15e3,    30e3,    60e3,    120e3,  300e3,
                                  600e3,  900e3,  1800e3, 3600e3, 7200e3,  10800e3, 21600e3, 43200e3, 86400e3};
  for (double step : kSteps) {
    // For 600000 ms and 6 marks, 60 s gives 10 and fails, 120 s gives 5 and is taken.
    if (span_ms / step <= max_marks) return step;
  }
  // Beyond a day a step: whole days.
  return std::ceil(span_ms / 86400e3 / max_marks) * 86400e3;
}

std::vector<double> Marks(const Axis& axis, double clock_offset_ms, int max_marks) {
  const double step = MarkStep(axis.end_ms - axis.start_ms, max_marks);
  std::vector<double> marks;
  // The small tolerance keeps a mark lying exactly on the start when rounding puts the quotient
  // just above a whole number.
  const double first = std::ceil((axis.start_ms + clock_offset_ms) / step - 1e-9);
  for (double k = first;; k += 1.0) {
    const double t = k * step - clock_offset_ms;
    if (t > axis.end_ms + 1e-6) break;
    marks.push_back(t);
  }
  return marks;
}

}  // namespace vostrel_report
