/*
 * Checks a report page against figures worked out separately from event lines. One path cuts the
 * HTML into sections and reads their values by plain text search, so it depends on the exact tags
 * and attribute order searched for. The other parses the events and sums up times, counts and
 * alerts. Both use the state names as keys, and the section check compares the two, attributes
 * closely and visible text within its rounding. Small helpers run the program and pick event lines
 * out of files.
 */
#include "report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headless_browser.h"

// The names are the keys of the totals on both sides, so they must equal the page's `data-state`
// values and the events' `posture` values. The header's extern declaration is what makes this
// const array visible to other sources.
const std::array<const char*, 5> kReportStates = {"none", "cheek_on_hand", "head_down_or_lying", "uneven_shoulders",
                                                  "away"};

namespace {

// The value of `name="..."` inside the tag that starts at `at`.
std::string Attribute(const std::string& html, size_t at, const std::string& name) {
  const size_t end = html.find('>', at);
  // The leading space keeps a name from matching the tail of a longer one. A hit beyond the tag's
  // '>' belongs to a later tag and counts as absent.
  const std::string key = " " + name + "=\"";
  const size_t k = html.find(key, at);
  if (k == std::string::npos || k > end) return {};
  const size_t from = k + key.size();
  return html.substr(from, html.find('"', from) - from);
}

// The text between the tag that starts at `at` and the next '<'.
std::string Text(const std::string& html, size_t at) {
  const size_t from = html.find('>', at) + 1;
  return html.substr(from, html.find('<', from) - from);
}

double Number(const std::string& text, double otherwise = -1.0) {
  // An absent attribute arrives here as an empty string and becomes -1, which no real time or
  // share equals.
  if (text.empty()) return otherwise;
  return std::stod(text);
}

// Every tag `<tag` whose text follows `from` before `to`.
std::vector<size_t> Tags(const std::string& html, const std::string& tag, size_t from, size_t to) {
  std::vector<size_t> at;
  for (size_t p = html.find(tag, from); p != std::string::npos && p < to; p = html.find(tag, p + 1)) at.push_back(p);
  return at;
}

}  // namespace

std::vector<PageSection> ReadReportPage(const std::string& html) {
  std::vector<PageSection> sections;
  const std::string open = "<section class=\"input\"";
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    PageSection s;
    const size_t end = html.find("</section>", at);
    // Cutting the section out first keeps the searches below from running into the next input. All
    // offsets from here on are relative to `h`.
    s.html = html.substr(at, end - at);
    s.name = Attribute(html, at, "data-name");
    const std::string& h = s.html;
    for (size_t row : Tags(h, "<tr data-state=", 0, h.size())) {
      PageTotal t;
      const size_t row_end = h.find("</tr>", row);
      const size_t time = h.find("<td class=\"time\"", row);
      const size_t share = h.find("<td class=\"share\"", row);
      const size_t episodes = h.find("<td class=\"episodes\"", row);
      const size_t longest = h.find("<td class=\"longest\"", row);
      t.time_ms = Number(Attribute(h, time, "data-ms"));
      t.time_text = Text(h, time);
      // A search from this row may hit a cell of a later row, or nothing, which gives npos. Both
      // lie past `row_end`, so the field keeps its default.
      if (share < row_end) {
        t.share = Number(Attribute(h, share, "data-share"));
        t.share_text = Text(h, share);
      }
      if (episodes < row_end) t.episodes = std::stoll(Text(h, episodes));
      if (longest < row_end) {
        t.longest_ms = Number(Attribute(h, longest, "data-ms"));
        t.longest_text = Text(h, longest);
      }
      s.totals[Attribute(h, row, "data-state")] = t;
    }
    for (size_t li : Tags(h, "<li data-ms=", 0, h.size())) {
      // Takes everything up to the closing tag, nested markup included, where `Text` would stop at
      // the first '<'.
      s.alerts.push_back({Number(Attribute(h, li, "data-ms")), Attribute(h, li, "data-state"),
                          h.substr(h.find('>', li) + 1, h.find("</li>", li) - h.find('>', li) - 1)});
    }
    for (size_t f : Tags(h, "<figure data-ms=", 0, h.size())) {
      const size_t img = h.find("<img src=\"data:image/jpeg;base64,", f);
      // The first comma after the tag's start ends the data URL's header; the base64 runs from
      // there to the closing quote.
      const size_t from = h.find(',', img) + 1;
      s.thumbnails.push_back({Number(Attribute(h, f, "data-ms")), Attribute(h, f, "data-state"),
                              DecodeBase64(h.substr(from, h.find('"', from) - from))});
    }
    const size_t start = h.find("<dt>Start</dt><dd");
    if (start != std::string::npos) s.start_ms = Number(Attribute(h, h.find("<dd", start), "data-ms"));
    const size_t finish = h.find("<dt>End</dt><dd");
    if (finish != std::string::npos) s.end_ms = Number(Attribute(h, h.find("<dd", finish), "data-ms"));
    const size_t frames = h.find(" data-frames=\"");
    // 14 is the length of the searched text, from its leading space to the opening quote. The
    // conversion stops by itself at the closing quote.
    if (frames != std::string::npos) s.frames = std::stoll(h.substr(frames + 14));
    sections.push_back(std::move(s));
  }
  return sections;
}

double ParseDurationText(const std::string& text) {
  double a = 0.0, b = 0.0;
  // The order of the patterns matters, since the last one would also accept the leading number of
  // the longer forms: "12 min 05 s" has to be taken as 725 before it could be read as 12.
  if (std::sscanf(text.c_str(), "%lf h %lf min", &a, &b) == 2 && text.find(" h ") != std::string::npos) {
    return a * 3600.0 + b * 60.0;
  }
  if (std::sscanf(text.c_str(), "%lf min %lf s", &a, &b) == 2) return a * 60.0 + b;
  if (std::sscanf(text.c_str(), "%lf s", &a) == 1) return a;
  ADD_FAILURE() << "not a duration: \"" << text << "\"";
  return -1.0;
}

ExpectedSession ExpectFromEvents(const std::vector<std::string>& event_lines, double start_ms, double end_ms) {
  ExpectedSession e;
  // Every state gets an entry, so the lookups with `at` in the section check also work for a state
  // without episodes.
  for (const char* state : kReportStates) {
    e.time_ms[state] = 0.0;
    e.longest_ms[state] = 0.0;
    e.episodes[state] = 0;
  }
  std::vector<std::pair<double, double>> covered;
  for (const std::string& line : event_lines) {
    const nlohmann::json j = nlohmann::json::parse(line);
    const std::string state = j["posture"];
    // Only ended lines add time, since they hold both ends of an episode. Started lines are passed
    // over.
    if (j["event"] == "ended") {
      const double a = j["start_ms"], b = j["end_ms"];
      e.time_ms[state] += b - a;
      e.longest_ms[state] = std::max(e.longest_ms[state], b - a);
      ++e.episodes[state];
      covered.emplace_back(a, b);
    } else if (j["event"] == "alert") {
      e.alerts.emplace_back(j["start_ms"].get<double>() + j["duration_ms"].get<double>(), state);
    }
  }
  // Time in no episode: the span less the union of the episodes.
  std::sort(covered.begin(), covered.end());
  double reach = start_ms, in_episodes = 0.0;
  for (const auto& [a, b] : covered) {
    // `reach` is the furthest end seen so far, so only the part beyond it is added. With a start
    // of 0, episodes 100 to 200 and 150 to 300 add 100 each, and over a 600 ms session 400 ms stay
    // unknown. This needs the spans sorted by start.
    if (b > reach) in_episodes += b - std::max(a, reach);
    reach = std::max(reach, b);
  }
  e.unknown_ms = (end_ms - start_ms) - in_episodes;
  // The alerts are compared by position, so the page has to list them by time, and by state name
  // where times are equal.
  std::sort(e.alerts.begin(), e.alerts.end());
  return e;
}

void ExpectSectionMatches(const PageSection& page, const ExpectedSession& expected, double start_ms, double end_ms) {
  SCOPED_TRACE(page.name);
  const double span = end_ms - start_ms;
  EXPECT_DOUBLE_EQ(page.start_ms, start_ms);
  EXPECT_DOUBLE_EQ(page.end_ms, end_ms);
  auto check_time = [&](const PageTotal& t, double ms, const std::string& what) {
    EXPECT_NEAR(t.time_ms, ms, 1e-3) << what;
    // The text to its precision: tenths under a minute, then seconds, then minutes.
    const double precision = ms < 59950.0 ? 0.05 : ms < 3599500.0 ? 0.5 : 30.0;
    EXPECT_NEAR(ParseDurationText(t.time_text), ms / 1000.0, precision + 1e-9) << what << ": " << t.time_text;
    // A session without length has no shares, and the division would be by zero.
    if (span > 0.0) {
      EXPECT_NEAR(t.share, ms / span * 100.0, 1e-3) << what;
      double shown = -1.0;
      EXPECT_EQ(std::sscanf(t.share_text.c_str(), "%lf %%", &shown), 1) << t.share_text;
      EXPECT_NEAR(shown, ms / span * 100.0, 0.05 + 1e-9) << what << ": " << t.share_text;
    }
  };
  int64_t episodes = 0;
  for (const char* state : kReportStates) {
    // Fatal, because `at` on the next line would throw for a missing row.
    ASSERT_TRUE(page.totals.count(state)) << state;
    const PageTotal& t = page.totals.at(state);
    check_time(t, expected.time_ms.at(state), state);
    EXPECT_EQ(t.episodes, expected.episodes.at(state)) << state;
    episodes += t.episodes;
    EXPECT_NEAR(t.longest_ms, expected.longest_ms.at(state), 1e-3) << state;
    if (t.episodes > 0) {
      // Uses the coarsest rounding, half a minute, for all lengths; the attribute check above is
      // the precise one.
      EXPECT_NEAR(ParseDurationText(t.longest_text), expected.longest_ms.at(state) / 1000.0, 30.0) << state;
    }
  }
  ASSERT_TRUE(page.totals.count("unknown"));
  check_time(page.totals.at("unknown"), expected.unknown_ms, "unknown");
  ASSERT_TRUE(page.totals.count("session"));
  EXPECT_NEAR(page.totals.at("session").time_ms, span, 1e-3);
  // The session row must count the episodes of all five states together.
  EXPECT_EQ(page.totals.at("session").episodes, episodes);
  // Fatal on a mismatch, as the loop indexes both lists.
  ASSERT_EQ(page.alerts.size(), expected.alerts.size());
  for (size_t i = 0; i < page.alerts.size(); ++i) {
    EXPECT_NEAR(page.alerts[i].at_ms, expected.alerts[i].first, 1e-3) << i;
    EXPECT_EQ(page.alerts[i].state, expected.alerts[i].second) << i;
  }
}

PoseRun RunReport(const std::vector<std::string>& args, const PoseSpawn& spawn) {
  return RunProgram(VOSTREL_REPORT_EXE, args, spawn);
}

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A last line without a newline is still returned, and a file that cannot be opened gives an
  // empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> EventLines(const std::vector<std::string>& lines) {
  std::vector<std::string> events;
  for (const std::string& l : lines) {
    // Tests for a prefix, so a line counts only if `event` is its first key, written without
    // spaces.
    if (l.find("{\"event\":") == 0) events.push_back(l);
  }
  return events;
}
