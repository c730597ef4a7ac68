// Reading a vostrel-report page back in tests, and what a page should say
// worked out from event lines on their own.
#ifndef VOSTREL_TESTS_TOOLS_REPORT_PAGE_H
#define VOSTREL_TESTS_TOOLS_REPORT_PAGE_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pose_process.h"

// The states in the page's order: none, cheek_on_hand, head_down_or_lying,
// uneven_shoulders, away.
extern const std::array<const char*, 5> kReportStates;

struct PageTotal {
  double time_ms = 0.0;
  std::string time_text;
  double share = -1.0;  // percent; -1 when the page shows none
  std::string share_text;
  int64_t episodes = -1;  // -1 when the page shows none
  double longest_ms = 0.0;
  std::string longest_text;
};

struct PageAlert {
  double at_ms = 0.0;
  std::string state;
  std::string text;
};

struct PageThumbnail {
  double start_ms = 0.0;
  std::string state;
  std::string jpeg;  // decoded bytes
};

struct PageSection {
  std::string name;
  std::string html;
  std::map<std::string, PageTotal> totals;  // by state, plus "unknown" and "session"
  std::vector<PageAlert> alerts;
  std::vector<PageThumbnail> thumbnails;
  double start_ms = -1.0, end_ms = -1.0;
  int64_t frames = -1;
};

// The page's sections in order.
std::vector<PageSection> ReadReportPage(const std::string& html);

// Seconds of a duration as the page writes it: "3.4 s", "12 min 05 s", "2 h 03 min".
double ParseDurationText(const std::string& text);

// What the event lines of one input say, in the report's terms, over a
// session from `start_ms` to `end_ms`.
struct ExpectedSession {
  std::map<std::string, double> time_ms, longest_ms;
  std::map<std::string, int64_t> episodes;
  double unknown_ms = 0.0;
  std::vector<std::pair<double, std::string>> alerts;  // when each fired, its state
};
ExpectedSession ExpectFromEvents(const std::vector<std::string>& event_lines, double start_ms, double end_ms);

// Checks a section against what the events say: times, shares, counts,
// longest, unknown time and alerts, as attributes (exact) and as text (to
// the text's precision).
void ExpectSectionMatches(const PageSection& page, const ExpectedSession& expected, double start_ms, double end_ms);

// Runs vostrel-report.
PoseRun RunReport(const std::vector<std::string>& args, const PoseSpawn& spawn = {});

// The lines of a file, and those of them that are event lines.
std::vector<std::string> FileLines(const std::string& path);
std::vector<std::string> EventLines(const std::vector<std::string>& lines);

#endif  // VOSTREL_TESTS_TOOLS_REPORT_PAGE_H
