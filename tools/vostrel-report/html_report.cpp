/*
 * Renders sections of episodes, alerts and frame figures as one self-contained HTML page, with
 * inline styles, inline SVG charts and pictures as data URIs. RenderReport writes the head and the
 * unreadable lines, then hands each section to SectionHtml, which builds one Clock and passes it
 * to the facts, timeline, alerts and thumbnails so that their times read alike. The pieces append
 * to a single output string in page order. Helpers such as KindText and BarTitle return plain
 * text, which their callers pass through Escape when they write it.
 */
#include "html_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <optional>

#include "base64.h"
#include "layout.h"
#include "report_style.h"

namespace vostrel_report {

namespace {

// The drawing's own units; the page scales it to its width.
constexpr double kWidth = 960.0;
// The plot spans x 160 to 920: row labels stand to its left, and 40 units stay free to its right.
constexpr double kPlotX = 160.0;
constexpr double kPlotWidth = 760.0;  // room on the right for the last mark's label
// Alert marks reach from y 3 to y 15, so they end above the first row at 20.
constexpr double kAlertTop = 2.0;
constexpr double kRowsTop = 20.0;
constexpr double kRowHeight = 22.0;
constexpr double kBarInset = 3.0;
constexpr int kMaxMarks = 10;

// `name` goes into data-state attributes and `label` into visible text, both without escaping in
// places, so neither may hold HTML special characters.
struct StateLook {
  const char* name;   // as the lines name it
  const char* label;  // as people read it
  const char* fill;   // a colour-blind-safe palette (Okabe and Ito)
  bool light_text;    // white text reads better on the fill
};

// In kStates order, then the row of time with nothing stable.
constexpr StateLook kLooks[] = {
    {"none", "No finding", "#009E73", false},
    {"cheek_on_hand", "Cheek on hand", "#0072B2", true},
    {"head_down_or_lying", "Head down or lying", "#D55E00", false},
    {"uneven_shoulders", "Uneven shoulders", "#E69F00", false},
    {"away", "Away", "#999999", false},
};
// Its fill is a hatching pattern of the section's drawing.
constexpr StateLook kUnknownLook = {"unknown", "Unknown", "", false};
constexpr const char* kRowBackground = "#F2F2F2";

// Indexes kLooks with the position in kStates, so the two must keep the same order and length. A
// code with a negative index gets the unknown look.
const StateLook& LookOf(int32_t code) {
  const int i = StateIndex(code);
  return i >= 0 ? kLooks[i] : kUnknownLook;
}

// printf takes the decimal point from the LC_NUMERIC locale. SVG coordinates need a '.', which the
// default "C" locale gives.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Milliseconds as an attribute value: whole or with three decimals.
std::string MsAttribute(double ms) {
  // Rounding comes before the test for a whole number, so 1500.0004 is written "1500", not
  // "1500.000", while 33.33333 is written "33.333".
  const double rounded = std::round(ms * 1000.0) / 1000.0;
  return Fixed(rounded, rounded == std::floor(rounded) ? 0 : 3);
}

std::string Units(double v) { return Fixed(v, 2); }

// Times of one section: its own clock, or the wall clock in local time.
class Clock {
 public:
  // Wall time needs a live input, a positive wall_clock_ms and a first frame to pin it to;
  // otherwise the section keeps its own clock. With a first frame at 5000 ms and a wall clock of
  // 1700000005000, to_unix_ms_ is 1700000000000, which is then added to each time of the section.
  explicit Clock(const Section& s) {
    if (s.input && vostrel_lines::IsLiveKind(s.input->kind) && s.input->wall_clock_ms > 0.0 && s.first_frame_ms) {
      wall_ = true;
      to_unix_ms_ = s.input->wall_clock_ms - *s.first_frame_ms;
      std::tm tm{};
      const std::time_t start = static_cast<std::time_t>(std::floor((s.start_ms + to_unix_ms_) / 1000.0));
      // The UTC offset is read once, at the section's start, and serves the marks and the offset
      // text of the whole section. It stays 0 when the conversion fails.
      if (localtime_r(&start, &tm) != nullptr) gmtoff_ms_ = static_cast<double>(tm.tm_gmtoff) * 1000.0;
    }
  }
  bool wall() const { return wall_; }
  // What a mark's reading is a multiple of: local wall time, or the clock itself.
  double MarkOffset() const { return wall_ ? to_unix_ms_ + gmtoff_ms_ : 0.0; }

  std::string Text(double t) const {
    if (!wall_) return ClockText(t);
    return Local(t, LocalFormat::kTime);
  }
  std::string DateTime(double t) const {
    if (!wall_) return ClockText(t);
    return Local(t, LocalFormat::kDateTime);
  }
  // Marks a minute or more apart leave out the seconds. On the input's own clock, t = 3725000
  // reads "1:02:05" with a step of 5 s and "1:02" with a step of a minute. Rounding to the nearest
  // second absorbs small floating-point errors in t.
  std::string Mark(double t, double step) const {
    if (wall_) return Local(t, step < 60e3 ? LocalFormat::kTime : LocalFormat::kMinutes);
    const long long total_s = std::llround(t / 1000.0);
    char text[48];
    if (step < 60e3) {
      std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total_s / 3600, total_s / 60 % 60, total_s % 60);
    } else {
      std::snprintf(text, sizeof text, "%lld:%02lld", total_s / 3600, total_s / 60 % 60);
    }
    return text;
  }
  // The sign is written apart from the digits, which come from the absolute value: -210 minutes
  // gives "UTC-03:30" rather than a sign on both parts.
  std::string Offset() const {
    const long long minutes = std::llround(gmtoff_ms_ / 60e3);
    char text[32];
    std::snprintf(text, sizeof text, "UTC%c%02lld:%02lld", minutes < 0 ? '-' : '+', std::llabs(minutes) / 60,
                  std::llabs(minutes) % 60);
    return text;
  }

 private:
  enum class LocalFormat { kTime, kDateTime, kMinutes };

  std::string Local(double t, LocalFormat format) const {
    // Rounds down, so a second is not shown before it has begun, and times before 1970 also go to
    // the earlier second.
    const std::time_t when = static_cast<std::time_t>(std::floor((t + to_unix_ms_) / 1000.0));
    std::tm tm{};
    char text[64] = "";
    if (localtime_r(&when, &tm) == nullptr) return "?";
    size_t n = 0;
    switch (format) {
      case LocalFormat::kTime: n = std::strftime(text, sizeof text, "%H:%M:%S", &tm); break;
      case LocalFormat::kDateTime: n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm); break;
      case LocalFormat::kMinutes: n = std::strftime(text, sizeof text, "%H:%M", &tm); break;
    }
    // strftime returns 0 when the result does not fit and leaves the buffer unspecified, hence the
    // "?".
    return n == 0 ? "?" : text;
  }

  bool wall_ = false;
  // Added to a section time, to_unix_ms_ gives Unix milliseconds; adding gmtoff_ms_ as well gives
  // local time. Both stay 0 while wall_ is false.
  double to_unix_ms_ = 0.0;
  double gmtoff_ms_ = 0.0;
};

// The check for an absent input record comes first because the rest dereferences it. A live input
// without a usable wall clock passes the wall-clock branch and is described by the last line with
// its bare kind.
std::string KindText(const Section& s, const Clock& clock) {
  if (!s.input) return "not named in the lines (they hold no input record); times on the input's own clock";
  const std::string& k = s.input->kind;
  if (clock.wall()) {
    const char* what = k == "camera" ? "camera" : k == "stream" ? "network stream" : "GStreamer pipeline";
    return std::string(what) + "; times are wall-clock, local time (" + clock.Offset() + ")";
  }
  if (k == "image" || k == "folder") {
    // Pictures have no time of their own, so the rate sets their spacing: 0.5 a second gives 1000
    // / 0.5 = 2000 ms, shown as "2.0 s". Without a recorded rate it is one a second.
    const double fps = s.input->stills_fps.value_or(1.0);
    return std::string(k == "image" ? "picture" : "folder of pictures") + "; a picture every " +
           DurationText(1000.0 / fps) + " on the timeline (vostrel-pose --fps)";
  }
  if (k == "video") return "video file; times on the video's own clock";
  return k + "; times on its own clock";
}

std::string TimelineText(const vostrel_lines::TimelineSettings& t) {
  std::string text = "stable after " + DurationText(t.stable_after_s * 1000.0) + ", survives " +
                     DurationText(t.survive_s * 1000.0);
  std::string alerts;
  for (const auto& [code, seconds] : t.alert_after_s) {
    // A threshold of zero or less means that the posture raises no alert, so it is left out. If
    // none remains, the text ends in "no alerts".
    if (seconds <= 0.0) continue;
    if (!alerts.empty()) alerts += ", ";
    alerts += std::string(LookOf(code).label) + " after " + DurationText(seconds * 1000.0);
  }
  return text + (alerts.empty() ? "; no alerts" : "; alerts: " + alerts);
}

// One term of the facts; `wide` ones take the rest of their row.
void Fact(std::string& out, const char* term, const std::string& value, const std::string& attributes = {},
          bool wide = false) {
  // `value` and `attributes` are written as they stand: callers escape text beforehand, and
  // `attributes` must begin with a blank to part it from what precedes it.
  out += "<dt>";
  out += term;
  out += std::string("</dt><dd") + (wide ? " class=\"wide\"" : "") + attributes + ">" + value + "</dd>";
}

void Facts(std::string& out, const Section& s, const Clock& clock) {
  out += "<dl class=\"facts\">";
  Fact(out, "Input", Escape(KindText(s, clock)), {}, true);
  if (s.has_span) {
    Fact(out, "Start", Escape(clock.DateTime(s.start_ms)), " data-ms=\"" + MsAttribute(s.start_ms) + "\"");
    Fact(out, "End", Escape(clock.DateTime(s.end_ms)), " data-ms=\"" + MsAttribute(s.end_ms) + "\"");
    Fact(out, "Length", DurationText(s.end_ms - s.start_ms), " data-ms=\"" + MsAttribute(s.end_ms - s.start_ms) + "\"");
  } else {
    Fact(out, "Start", "\u2014");
    Fact(out, "End", "\u2014");
    Fact(out, "Length", "\u2014");
  }
  // The frame rate uses the distance between the first and last frame, not the section's start and
  // end, which need not be frame times.
  const double span = s.last_frame_ms.value_or(0.0) - s.first_frame_ms.value_or(0.0);
  if (s.frames > 0) {
    Fact(out, "Frames", std::to_string(s.frames), " data-frames=\"" + std::to_string(s.frames) + "\"");
  } else {
    Fact(out, "Frames", "not in the lines (event lines only)");
  }
  if (s.frames > 1 && span > 0.0) {
    // N frames have N - 1 intervals between them: 31 frames over 1000 ms are 30.0 a second, not
    // 31. The condition above keeps a single frame or a zero span from reaching the division.
    const double fps = static_cast<double>(s.frames - 1) / (span / 1000.0);
    Fact(out, "Frame rate", Fixed(fps, 1) + " frames a second", " data-fps=\"" + Fixed(fps, 4) + "\"");
  } else {
    Fact(out, "Frame rate", "\u2014");
  }
  if (s.input) {
    Fact(out, "Backend",
         Escape(s.input->backend.empty() ? "not known" : s.input->backend + " " + s.input->backend_version));
    Fact(out, "Model", Escape(s.input->model), {}, true);
    if (s.input->timeline) Fact(out, "Timeline", Escape(TimelineText(*s.input->timeline)), {}, true);
  } else {
    Fact(out, "Backend", "not in the lines");
    Fact(out, "Model", "not in the lines", {}, true);
  }
  out += "</dl>";
}

// A bar of several episodes names their number and the range they cover, followed by their time in
// all. Row escapes the result.
std::string BarTitle(const StateLook& look, const Bar& bar, const Clock& clock) {
  std::string text = std::string(look.label) + ": ";
  if (bar.count > 1) {
    text += std::to_string(bar.count) + " episodes from " + clock.Text(bar.first_ms) + " to " +
            clock.Text(bar.last_ms) + ", " + DurationText(bar.time_ms) + " in all";
  } else {
    text += clock.Text(bar.first_ms) + " to " + clock.Text(bar.last_ms) + ", " + DurationText(bar.time_ms);
  }
  if (bar.open) text += " (not ended when the lines end)";
  return text;
}

// A label inside a bar when it fits: the duration, or the number of
// episodes drawn together.
void BarLabel(std::string& out, const StateLook& look, const Bar& bar, double y) {
  const std::string text = bar.count > 1 ? "\u00d7" + std::to_string(bar.count) : DurationText(bar.time_ms);
  // Estimates the width at 6.5 units a character plus 6 of padding, so "12.5 s" needs a bar of 45
  // units. The multiplication sign takes two bytes in UTF-8 but is one character, hence the - 1. A
  // bar too narrow gets no label; its tooltip still tells the time.
  const double width = 6.5 * static_cast<double>(bar.count > 1 ? text.size() - 1 : text.size()) + 6.0;
  if (bar.x1 - bar.x0 < width) return;
  out += "<text x=\"" + Units((bar.x0 + bar.x1) / 2.0) + "\" y=\"" + Units(y + kRowHeight / 2.0 + 4.0) +
         "\" text-anchor=\"middle\"" + (look.light_text ? " class=\"light\"" : "") + " aria-hidden=\"true\">" +
         text + "</text>";
}

// Grey hatching, unlike any posture's solid fill: time with nothing stable.
std::string HatchPattern(const std::string& id) {
  // `id` must be unique in the whole page, because url(#id) looks it up across the document. The
  // timeline and the legend therefore use different prefixes before the section's number.
  return "<defs><pattern id=\"" + id +
         "\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
         "<rect width=\"6\" height=\"6\" fill=\"#FFFFFF\"/><rect width=\"3\" height=\"6\" fill=\"#8C8C8C\"/>"
         "</pattern></defs>";
}

// `fill` is passed apart from `look` because the unknown row is painted with a pattern reference,
// not a colour. `y` is the top of the row; bars are inset by 3 units on either side, which leaves
// them 16 high. Without spans the row still shows its label and background.
void Row(std::string& out, const StateLook& look, const std::string& fill, const std::vector<Span>& spans,
         const Axis& axis, double y, const Clock& clock) {
  out += "<g class=\"row\" data-state=\"" + std::string(look.name) + "\" data-y=\"" + Units(y + kBarInset) +
         "\" data-height=\"" + Units(kRowHeight - 2 * kBarInset) + "\">";
  out += "<text class=\"label\" x=\"4\" y=\"" + Units(y + kRowHeight / 2.0 + 4.0) + "\">" + look.label + "</text>";
  // SVG paints in document order, so the background has to come before the bars, and each bar
  // before its label.
  out += "<rect x=\"" + Units(kPlotX) + "\" y=\"" + Units(y + 1.0) + "\" width=\"" + Units(kPlotWidth) +
         "\" height=\"" + Units(kRowHeight - 2.0) + "\" fill=\"" + kRowBackground + "\"/>";
  for (const Bar& bar : RowBars(spans, axis)) {
    out += "<rect x=\"" + Units(bar.x0) + "\" y=\"" + Units(y + kBarInset) + "\" width=\"" + Units(bar.x1 - bar.x0) +
           "\" height=\"" + Units(kRowHeight - 2 * kBarInset) + "\" fill=\"" + fill + "\"";
    // Merged bars are paler and open ones dashed. SectionHtml explains both in its notes, so the
    // wording there must change with the drawing.
    if (bar.count > 1) out += " fill-opacity=\"0.55\"";
    if (bar.open) out += " stroke=\"#111111\" stroke-dasharray=\"3 2\"";
    out += " data-first-ms=\"" + MsAttribute(bar.first_ms) + "\" data-last-ms=\"" + MsAttribute(bar.last_ms) +
           "\" data-count=\"" + std::to_string(bar.count) + "\"><title>" + Escape(BarTitle(look, bar, clock)) +
           "</title></rect>";
    BarLabel(out, look, bar, y);
  }
  out += "</g>";
}

void Timeline(std::string& out, const Section& s, const SectionTotals& totals, const Clock& clock, int id) {
  const Axis axis = MakeAxis(s.start_ms, s.end_ms, kPlotX, kPlotWidth);
  const size_t rows = kStates.size() + 1;
  // The rows are the states plus one for unknown time. With five states the axis lies at 20 + 6 *
  // 22 + 2 = 154 and the drawing is 178 high.
  const double axis_y = kRowsTop + kRowHeight * static_cast<double>(rows) + 2.0;
  const double height = axis_y + 24.0;
  const std::string sid = std::to_string(id);

  // Puts the chart into words for screen readers: it becomes the <desc> element, which
  // aria-labelledby names together with the title.
  std::string desc = "From " + clock.Text(s.start_ms) + " to " + clock.Text(s.end_ms) + ".";
  for (size_t i = 0; i < kStates.size(); ++i) {
    desc += std::string(" ") + kLooks[i].label + ": " + DurationText(totals.states[i].time_ms) + " in " +
            std::to_string(totals.states[i].episodes) + (totals.states[i].episodes == 1 ? " episode." : " episodes.");
  }
  desc += " Unknown: " + DurationText(totals.unknown_ms) + ". Alerts: " + std::to_string(s.alerts.size()) + ".";

  // The data- attributes repeat the axis span and the plot's position as numbers, so the drawing
  // can be read back without parsing its labels.
  out += "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + Units(kWidth) + " " +
         Units(height) + "\" width=\"" + Units(kWidth) + "\" height=\"" + Units(height) +
         "\" role=\"img\" aria-labelledby=\"tl" + sid + " td" + sid + "\" data-start-ms=\"" +
         MsAttribute(axis.start_ms) + "\" data-end-ms=\"" + MsAttribute(axis.end_ms) + "\" data-plot-x=\"" +
         Units(kPlotX) + "\" data-plot-width=\"" + Units(kPlotWidth) + "\">";
  out += "<title id=\"tl" + sid + "\">Timeline of " + Escape(s.name) + "</title><desc id=\"td" + sid + "\">" +
         Escape(desc) + "</desc>";
  out += HatchPattern("hatch" + sid);

  // Alerts: a mark at the moment each fired.
  out += "<g class=\"alerts\"><text class=\"label\" x=\"4\" y=\"" + Units(kAlertTop + 11.0) + "\">Alerts</text>";
  for (const Alert& a : s.alerts) {
    const double x = axis.X(a.at_ms());
    // A triangle pointing down: it starts 5 units left of x, runs 10 to the right, and its tip
    // comes back to x 12 units lower.
    out += "<path d=\"M" + Units(x - 5.0) + " " + Units(kAlertTop + 1.0) + "h10l-5 12z\" fill=\"#111111\" "
           "data-ms=\"" + MsAttribute(a.at_ms()) + "\"><title>" +
           Escape("Alert at " + clock.Text(a.at_ms()) + ": " + LookOf(a.code).label + " for " +
                  DurationText(a.duration_ms)) +
           "</title></path>";
  }
  out += "</g>";

  // Gathers the spans drawn in the state rows, so that the last row can show what they leave free.
  // An episode whose code is not in kStates gets no bar and does not count as covered.
  std::vector<Span> all;
  for (size_t i = 0; i < kStates.size(); ++i) {
    std::vector<Span> spans;
    for (const Episode& ep : s.episodes) {
      if (ep.code == kStates[i]) spans.push_back({ep.start_ms, ep.end_ms, ep.open});
    }
    all.insert(all.end(), spans.begin(), spans.end());
    Row(out, kLooks[i], kLooks[i].fill, spans, axis, kRowsTop + kRowHeight * static_cast<double>(i), clock);
  }
  // The spans were collected state by state, so they are put in order of time before the gaps
  // between them are sought.
  std::sort(all.begin(), all.end(), [](const Span& a, const Span& b) { return a.start_ms < b.start_ms; });
  Row(out, kUnknownLook, "url(#hatch" + sid + ")", Uncovered(all, s.start_ms, s.end_ms), axis,
      kRowsTop + kRowHeight * static_cast<double>(kStates.size()), clock);

  out += "<g class=\"axis\"><path d=\"M" + Units(kPlotX) + " " + Units(axis_y) + "h" + Units(kPlotWidth) +
         "\" stroke=\"#111111\" fill=\"none\"/>";
  // Called with the same span and limit as Marks below, so that the label format suits the
  // distance between the marks.
  const double step = MarkStep(axis.end_ms - axis.start_ms, kMaxMarks);
  for (double t : Marks(axis, clock.MarkOffset(), kMaxMarks)) {
    const double x = axis.X(t);
    out += "<path d=\"M" + Units(x) + " " + Units(axis_y) + "v5\" stroke=\"#111111\"/><text x=\"" + Units(x) +
           "\" y=\"" + Units(axis_y + 18.0) + "\" text-anchor=\"middle\">" + Escape(clock.Mark(t, step)) + "</text>";
  }
  out += "</g></svg>";
}

// A legend square: a colour, or the hatching (`hatch`: the pattern's id).
std::string Swatch(const StateLook& look, const std::string& hatch = {}) {
  std::string out = "<svg class=\"swatch\" width=\"12\" height=\"12\" viewBox=\"0 0 12 12\" aria-hidden=\"true\">";
  // The unknown look has an empty fill, so its swatch must be given a pattern id.
  if (hatch.empty()) {
    out += std::string("<rect width=\"12\" height=\"12\" fill=\"") + look.fill + "\"/>";
  } else {
    out += HatchPattern(hatch) + "<rect width=\"12\" height=\"12\" fill=\"url(#" + hatch + ")\" stroke=\"#888888\"/>";
  }
  return out + "</svg>";
}

std::string ShareText(double ms, double span_ms) {
  // An empty span has no shares: a dash is shown instead of dividing by zero, and ShareAttribute
  // leaves its attribute out. 15000 of 60000 ms reads "25.0 %".
  return span_ms > 0.0 ? Fixed(ms / span_ms * 100.0, 1) + " %" : "\u2014";
}

std::string ShareAttribute(double ms, double span_ms) {
  return span_ms > 0.0 ? " data-share=\"" + Fixed(ms / span_ms * 100.0, 4) + "\"" : std::string();
}

void TotalsTable(std::string& out, const SectionTotals& t, int id) {
  out += "<table class=\"totals\"><caption>Time in each posture</caption><thead><tr><th scope=\"col\">Posture</th>"
         "<th scope=\"col\">Time</th><th scope=\"col\">Share</th><th scope=\"col\">Episodes</th>"
         "<th scope=\"col\">Longest</th></tr></thead><tbody>";
  // Summed over the states for the Session row. Unknown time is not made of episodes, so its row
  // shows dashes and adds nothing here.
  int64_t episodes = 0;
  for (size_t i = 0; i < kStates.size(); ++i) {
    const StateTotals& st = t.states[i];
    episodes += st.episodes;
    out += "<tr data-state=\"" + std::string(kLooks[i].name) + "\"><th scope=\"row\">" + Swatch(kLooks[i]) +
           kLooks[i].label + "</th><td class=\"time\" data-ms=\"" + MsAttribute(st.time_ms) + "\">" +
           DurationText(st.time_ms) + "</td><td class=\"share\"" + ShareAttribute(st.time_ms, t.span_ms) + ">" +
           ShareText(st.time_ms, t.span_ms) + "</td><td class=\"episodes\">" + std::to_string(st.episodes) +
           "</td><td class=\"longest\" data-ms=\"" + MsAttribute(st.longest_ms) + "\">" +
           (st.episodes > 0 ? DurationText(st.longest_ms) : "\u2014") + "</td></tr>";
  }
  out += "<tr data-state=\"unknown\"><th scope=\"row\">" + Swatch(kUnknownLook, "swatch" + std::to_string(id)) +
         "Unknown (nothing stable)</th><td class=\"time\" data-ms=\"" + MsAttribute(t.unknown_ms) + "\">" +
         DurationText(t.unknown_ms) + "</td><td class=\"share\"" + ShareAttribute(t.unknown_ms, t.span_ms) + ">" +
         ShareText(t.unknown_ms, t.span_ms) + "</td><td>\u2014</td><td>\u2014</td></tr></tbody>";
  out += "<tfoot><tr data-state=\"session\"><th scope=\"row\">Session</th><td class=\"time\" data-ms=\"" +
         MsAttribute(t.span_ms) + "\">" + DurationText(t.span_ms) + "</td><td></td><td class=\"episodes\">" +
         std::to_string(episodes) + "</td><td></td></tr></tfoot></table>";
}

void Alerts(std::string& out, const Section& s, const Clock& clock) {
  out += "<h3>Alerts</h3>";
  // Asked before the empty list: without event lines the list says nothing about alerts, and "No
  // alerts." would be a false statement.
  if (!s.alerts_known) {
    out += "<p class=\"note\">Alerts are in the event lines (vostrel-pose --events), and none were given.</p>";
    return;
  }
  if (s.alerts.empty()) {
    out += "<p class=\"note\">No alerts.</p>";
    return;
  }
  // Each alert: when it fired, and how long the posture had lasted then.
  out += "<ol class=\"alerts\">";
  for (const Alert& a : s.alerts) {
    out += "<li data-ms=\"" + MsAttribute(a.at_ms()) + "\" data-state=\"" + LookOf(a.code).name + "\"><time>" +
           Escape(clock.Text(a.at_ms())) + "</time> " + LookOf(a.code).label + ", " + DurationText(a.duration_ms) +
           "</li>";
  }
  out += "</ol>";
}

void Thumbnails(std::string& out, const Section& s, const Clock& clock, const ThumbnailFor& thumbnail) {
  if (!thumbnail || s.episodes.empty()) return;
  // Sorts indices, not episodes, by falling length, cuts the list, then restores the original
  // order. With lengths 9, 5 and 20 and a limit of 2, the order 2, 0, 1 is cut to 2, 0 and shown
  // as 0, 2. The stable sort favours the earlier of two equally long episodes.
  std::vector<size_t> order(s.episodes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return s.episodes[a].end_ms - s.episodes[a].start_ms > s.episodes[b].end_ms - s.episodes[b].start_ms;
  });
  if (order.size() > kMaxThumbnails) order.resize(kMaxThumbnails);
  std::sort(order.begin(), order.end());
  std::string figures;
  size_t shown = 0;
  for (size_t i : order) {
    const Episode& ep = s.episodes[i];
    // The callback must return the JPEG already encoded as Base64, since the text goes straight
    // into the data URI. An empty string means that there is no picture, and the episode is
    // skipped.
    const std::string jpeg = thumbnail(s, ep);
    if (jpeg.empty()) continue;
    ++shown;
    const std::string caption = clock.Text(ep.start_ms) + " " + LookOf(ep.code).label + ", " +
                                DurationText(ep.end_ms - ep.start_ms);
    figures += "<figure data-ms=\"" + MsAttribute(ep.start_ms) + "\" data-state=\"" + LookOf(ep.code).name +
               "\"><img src=\"data:image/jpeg;base64," + jpeg + "\" alt=\"" +
               Escape("Annotated frame at the start of the episode: " + caption) + "\"><figcaption>" +
               Escape(caption) + "</figcaption></figure>";
  }
  // Written after the loop because the text below depends on how many pictures were found.
  out += "<h3>Start of each episode</h3>";
  if (s.episodes.size() > kMaxThumbnails) {
    out += "<p class=\"note\">The " + std::to_string(kMaxThumbnails) + " longest of " +
           std::to_string(s.episodes.size()) + " episodes.</p>";
  }
  if (shown == 0) {
    out += "<p class=\"note\">None of the episodes' first frames is in the annotated output.</p>";
    return;
  }
  out += "<div class=\"thumbs\">" + figures + "</div>";
}

void SectionHtml(std::string& out, const Section& s, int id, const ThumbnailFor& thumbnail) {
  const Clock clock(s);
  out += "<section class=\"input\" data-name=\"" + Escape(s.name) + "\"><h2>" + Escape(s.name) + "</h2>";
  Facts(out, s, clock);
  // Any one sign of posture is enough: frames with posture, episodes from events, or alerts. Files
  // of event lines alone have no frames, so counting posture frames would not do.
  const bool posture = s.posture_frames > 0 || s.episodes_from_events || !s.alerts.empty();
  if (!posture) {
    // This path returns early and therefore closes the section element itself.
    out += "<p class=\"note\">These lines hold no posture: vostrel-pose ran without --posture.</p></section>";
    return;
  }
  std::vector<std::string> notes;
  if (!s.episodes_from_events) {
    notes.push_back("No event lines for this input: its episodes are rebuilt from the frames' stable posture.");
  }
  if (s.frames == 0) notes.push_back("Event lines only: the session runs from its first episode to its last event.");
  if (std::any_of(s.episodes.begin(), s.episodes.end(), [](const Episode& e) { return e.open; })) {
    notes.push_back("An episode had not ended when the lines end (was the run stopped?): it is drawn to the end "
                    "of the lines, with a dashed outline.");
  }
  for (const std::string& n : notes) out += "<p class=\"note\">" + Escape(n) + "</p>";
  // Computed once and shared, so that the chart's description and the table give the same figures.
  const SectionTotals totals = Totals(s);
  Timeline(out, s, totals, clock, id);
  out += "<p class=\"note\">Bars are stable episodes, from a posture's first appearance to its last confirming "
         "frame; pale bars with \u00d7N are N short episodes too close together to draw apart; marks on top are "
         "alerts.</p>";
  TotalsTable(out, totals, id);
  Alerts(out, s, clock);
  Thumbnails(out, s, clock, thumbnail);
  out += "</section>";
}

// Appends the UTF-8 sequence at `text[i]` if valid, else U+FFFD; returns
// the bytes consumed.
size_t AppendUtf8(std::string& out, const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  // The lead byte's high bits give the length: 0 means one byte, 110 two, 1110 three, 11110 four.
  // A stray continuation byte or a lead from 0xF8 up gets 0 and is invalid.
  size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // The length is checked against the end of the text before the continuation bytes are read, so a
  // sequence cut short at the end is not read past it.
  bool valid = length > 0 && i + length <= text.size();
  for (size_t k = 1; valid && k < length; ++k) valid = (byte(i + k) & 0xC0) == 0x80;
  if (valid && length > 1) {
    // The mask keeps the lead byte's payload bits. For E2 82 AC it is 0x7F >> 3 = 0x0F, leaving 2;
    // six bits from each following byte then give 0x20AC.
    uint32_t cp = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) cp = cp << 6 | (byte(i + k) & 0x3F);
    // Smallest code point for each length, which rejects overlong forms: C0 AF decodes to 0x2F,
    // below 0x80. Surrogates and values above 0x10FFFF are refused as well.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = cp >= kMin[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  }
  if (!valid) {
    out += "\ufffd";
    // Skips one byte, not the length the lead announced, so that a good character after a broken
    // lead survives: C3 41 becomes U+FFFD and "A".
    return 1;
  }
  out.append(text, i, length);
  return length;
}

}  // namespace

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The loop has no step of its own: an escaped character reaches ++i at the bottom, while the
  // default case advances by the bytes it consumed and continues past it. Both kinds of quote are
  // replaced, so the result also fits inside attribute values.
  for (size_t i = 0; i < text.size();) {
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: i += AppendUtf8(out, text, i); continue;
    }
    ++i;
  }
  return out;
}

std::string DurationText(double ms) {
  const double s = std::max(ms, 0.0) / 1000.0;
  // The limit is tested on the rounded tenths, so 59960 ms becomes "1 min 00 s" and never "60.0
  // s"; 59940 ms is still "59.9 s". Negative durations count as 0.
  if (std::round(s * 10.0) < 600.0) return Fixed(std::round(s * 10.0) / 10.0, 1) + " s";
  const long long whole = std::llround(s);
  char text[64];
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
  } else {
    // From an hour on, the whole value is rounded to minutes before it is split, so that 59.5
    // minutes carry into the hour: 7170 s gives 120 minutes, "2 h 00 min".
    const long long minutes = std::llround(s / 60.0);
    std::snprintf(text, sizeof text, "%lld h %02lld min", minutes / 60, minutes % 60);
  }
  return text;
}

std::string ClockText(double ms) {
  // Rounds once to tenths and derives the fields from that, so carries run through: 59960 ms is
  // 600 tenths, "00:01:00.0". Hours are not wrapped at a day.
  const long long tenths = std::llround(std::max(ms, 0.0) / 100.0);
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%lld", tenths / 36000, tenths / 600 % 60, tenths / 10 % 60,
                tenths % 10);
  return text;
}

std::string ContentSecurityPolicy() {
  std::string digest;
  // Turns the hex digits back into raw bytes, because a policy's hash source is the Base64 of the
  // digest itself. sizeof counts the closing null, so 64 digits give 65, and the last pair read
  // starts at 62. This needs kReportCssSha256 to be an array, not a pointer.
  for (size_t i = 0; i + 1 < sizeof kReportCssSha256; i += 2) {
    digest.push_back(static_cast<char>(std::stoi(std::string(kReportCssSha256 + i, 2), nullptr, 16)));
  }
  // Everything is forbidden except the one stylesheet with this hash and data: images, which the
  // thumbnails need. Style attributes would be refused too, so colours are set through SVG
  // attributes such as fill.
  return "default-src 'none'; style-src 'sha256-" + Base64(digest) +
         "'; img-src data:; base-uri 'none'; form-action 'none'";
}

std::string RenderReport(const PageInfo& page, const std::vector<Section>& sections, const ThumbnailFor& thumbnail) {
  // The stylesheet stands between its tags with no character added: browsers hash exactly that
  // text, and even an extra newline would make them ignore it.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
      ContentSecurityPolicy() +
      "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" + Escape(page.title) +
      "</title>\n<style>" + kReportCss + "</style>\n</head>\n<body>\n<header><h1>" + Escape(page.title) + "</h1>";
  std::string from;
  for (const std::string& f : page.files) from += (from.empty() ? "" : ", ") + Escape(f);
  out += "<p class=\"from\">From " + (from.empty() ? std::string("standard input") : from) + ".</p></header>\n";
  if (page.problem_count > 0) {
    out += "<div class=\"notice\" role=\"note\"><p>" + std::to_string(page.problem_count) +
           (page.problem_count == 1 ? " line" : " lines") +
           " could not be read and are left out of this report:</p><ul>";
    for (const std::string& p : page.problems) out += "<li>" + Escape(p) + "</li>";
    // `problems` may hold fewer entries than problem_count: with 25 counted and 20 listed, the
    // last item reads "and 5 more".
    if (static_cast<int64_t>(page.problems.size()) < page.problem_count) {
      out += "<li>and " + std::to_string(page.problem_count - static_cast<int64_t>(page.problems.size())) +
             " more</li>";
    }
    out += "</ul></div>\n";
  }
  if (sections.empty()) out += "<p class=\"note\">The input holds no frame or event lines: nothing to report.</p>\n";
  // The running number keeps element ids apart between sections, even when two inputs share a
  // name.
  int id = 0;
  for (const Section& s : sections) {
    SectionHtml(out, s, id++, thumbnail);
    out += "\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace vostrel_report
