// The report page: one self-contained HTML file (inline SVG, inline style
// allowed by its hash, no script, nothing fetched), one section per input.
#ifndef VOSTREL_REPORT_HTML_REPORT_H
#define VOSTREL_REPORT_HTML_REPORT_H

#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace vostrel_report {

struct PageInfo {
  std::string title = "Posture report";
  std::vector<std::string> files;     // what was read, as named ("standard input" for -)
  std::vector<std::string> problems;  // lines that could not be read, one text each
  int64_t problem_count = 0;          // all of them (problems may hold only the first few)
};

// A thumbnail of an episode's start: a JPEG as base64, or empty for none.
using ThumbnailFor = std::function<std::string(const Section&, const Episode&)>;

// The largest number of thumbnails in one section: those of the longest
// episodes, shown in time order.
inline constexpr size_t kMaxThumbnails = 48;

// The whole page. `thumbnail` may be empty (no thumbnails). Times are
// wall-clock (local time of this machine, its UTC offset named) for cameras,
// streams and pipelines whose input record gives the wall clock, else on the
// input's own clock.
std::string RenderReport(const PageInfo& page, const std::vector<Section>& sections, const ThumbnailFor& thumbnail);

// Texts the page uses, exposed for tests.
// "12.3 s" under a minute, "12 min 05 s" under an hour, else "2 h 03 min".
std::string DurationText(double ms);
// "HH:MM:SS.s" of a time on an input's own clock (hours may exceed 99).
std::string ClockText(double ms);
// The Content-Security-Policy of the page.
std::string ContentSecurityPolicy();
// Text with &, <, >, " and ' escaped; invalid UTF-8 replaced by U+FFFD.
std::string Escape(const std::string& text);

}  // namespace vostrel_report

#endif  // VOSTREL_REPORT_HTML_REPORT_H
