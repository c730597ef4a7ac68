// vostrel-report's pages in a real headless browser: they load without a
// console error or a network request under their own strict policy, the
// screenshot shows each band where the events put it, and a day prints on
// one A4 page.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "headless_browser.h"
#include "pose_process.h"
#include "test_support.h"
#include "posture_media.h"
#include "report_page.h"

namespace {

using Json = nlohmann::ordered_json;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }



// The colours the page documents, as BGR.
cv::Vec3b Fill(const std::string& state) {
  if (state == "none") return {0x73, 0x9E, 0x00};
  if (state == "cheek_on_hand") return {0xB2, 0x72, 0x00};
  if (state == "head_down_or_lying") return {0x00, 0x5E, 0xD5};
  if (state == "uneven_shoulders") return {0x00, 0x9F, 0xE6};
  if (state == "away") return {0x99, 0x99, 0x99};
  return {0xF2, 0xF2, 0xF2};  // a row's background
}

bool Near(const cv::Vec3b& a, const cv::Vec3b& b) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int{a[c]} - int{b[c]}) > 4) return false;
  }
  return true;
}

struct Episode {
  std::string state;
  double start_ms, end_ms;
};

// Where a section's timeline lies on the page (CSS pixels) and its rows.
struct Geometry {
  double left = 0, top = 0, scale = 1;  // page position of the drawing, pixels per drawing unit
  double plot_x = 0, plot_width = 0, start_ms = 0, end_ms = 0;
  std::map<std::string, std::pair<double, double>> rows;  // state -> bar top, bar height (drawing units)
  double X(double t) const { return left + (plot_x + (t - start_ms) / (end_ms - start_ms) * plot_width) * scale; }
  double Y(double units) const { return top + units * scale; }
};

Geometry TimelineGeometry(HeadlessBrowser& browser, int section) {
  const nlohmann::json g = browser.Evaluate(
      "(() => { const s = document.querySelectorAll('svg.timeline')[" + std::to_string(section) +
      "]; const r = s.getBoundingClientRect(); return {left: r.left + scrollX, top: r.top + scrollY, "
      "width: r.width, units: s.viewBox.baseVal.width, plot_x: +s.dataset.plotX, plot_width: +s.dataset.plotWidth, "
      "start: +s.dataset.startMs, end: +s.dataset.endMs, rows: [...s.querySelectorAll('g.row')].map(g => "
      "[g.dataset.state, +g.dataset.y, +g.dataset.height])}; })()");
  Geometry geo;
  if (!g.is_object()) {
    ADD_FAILURE() << "no timeline " << section;
    return geo;
  }
  geo.left = g["left"];
  geo.top = g["top"];
  geo.scale = g["width"].get<double>() / g["units"].get<double>();
  geo.plot_x = g["plot_x"];
  geo.plot_width = g["plot_width"];
  geo.start_ms = g["start"];
  geo.end_ms = g["end"];
  for (const auto& row : g["rows"]) geo.rows[row[0].get<std::string>()] = {row[1].get<double>(), row[2].get<double>()};
  return geo;
}

cv::Vec3b Pixel(const cv::Mat& shot, double x, double y) {
  const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
  if (px < 0 || py < 0 || px >= shot.cols || py >= shot.rows) {
    ADD_FAILURE() << "(" << px << ", " << py << ") is off the screenshot";
    return {};
  }
  return shot.at<cv::Vec3b>(py, px);
}

// Each episode wide enough to hit shows its colour on its row from just
// inside one edge to just inside the other, the row's background shows just
// outside them, and in the middle of every gap between its episodes.
void ExpectBands(const cv::Mat& shot, const Geometry& geo, const std::vector<Episode>& episodes) {
  ASSERT_FALSE(shot.empty());
  constexpr double kMargin = 3.0;  // pixels clear of an edge's anti-aliasing
  size_t checked = 0;
  for (const char* state : kReportStates) {
    ASSERT_TRUE(geo.rows.count(state)) << state;
    const auto [bar_top, bar_height] = geo.rows.at(state);
    const double y = geo.Y(bar_top + 2.0);  // above any label in the bar
    std::vector<Episode> mine;
    for (const Episode& e : episodes) {
      if (e.state == state) mine.push_back(e);
    }
    auto covered = [&](double x) {
      for (const Episode& e : mine) {
        if (x >= geo.X(e.start_ms) - 2.0 * kMargin && x <= std::max(geo.X(e.end_ms), geo.X(e.start_ms) + 2.0) + 2.0 * kMargin) {
          return true;
        }
      }
      return false;
    };
    const double left = geo.X(geo.start_ms), right = geo.X(geo.end_ms);
    for (const Episode& e : mine) {
      const double a = geo.X(e.start_ms), b = geo.X(e.end_ms);
      if (b - a >= 3.0 * kMargin) {
        for (double x : {a + kMargin, (a + b) / 2.0, b - kMargin}) {
          const cv::Vec3b got = Pixel(shot, x, y);
          EXPECT_TRUE(Near(got, Fill(state))) << state << " " << e.start_ms << "-" << e.end_ms << " ms at x " << x
                                              << ": got " << got;
          ++checked;
        }
      }
      for (double x : {a - kMargin, b + kMargin}) {
        // Outside the edge: the background, unless another episode of the row is near.
        bool near_other = false;
        for (const Episode& o : mine) {
          if (&o == &e) continue;
          near_other = near_other || (x >= geo.X(o.start_ms) - 2.0 * kMargin && x <= geo.X(o.end_ms) + 2.0 * kMargin);
        }
        if (near_other || x < left || x > right || b - a < 3.0 * kMargin) continue;
        const cv::Vec3b got = Pixel(shot, x, y);
        EXPECT_TRUE(Near(got, Fill("background"))) << state << " beside " << e.start_ms << "-" << e.end_ms
                                                    << " ms at x " << x << ": got " << got;
        ++checked;
      }
    }
    // The middle of each gap between this row's episodes.
    double reach = geo.start_ms;
    mine.push_back({state, geo.end_ms, geo.end_ms});
    for (const Episode& e : mine) {
      const double x = (geo.X(reach) + geo.X(e.start_ms)) / 2.0;
      if (geo.X(e.start_ms) - geo.X(reach) >= 4.0 * kMargin && !covered(x)) {
        const cv::Vec3b got = Pixel(shot, x, y);
        EXPECT_TRUE(Near(got, Fill("background"))) << state << " between " << reach << " and " << e.start_ms
                                                   << " ms: got " << got;
        ++checked;
      }
      reach = std::max(reach, e.end_ms);
    }
  }
  EXPECT_GE(checked, 3u) << "not one episode wide enough to check";
}

std::vector<Episode> EpisodesOf(const std::vector<std::string>& event_lines) {
  std::vector<Episode> out;
  for (const std::string& l : event_lines) {
    const Json j = Json::parse(l);
    if (j["event"] == "ended") out.push_back({j["posture"], j["start_ms"], j["end_ms"]});
  }
  return out;
}

class VostrelReport_Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string exe = FindHeadlessBrowser();
    ASSERT_FALSE(exe.empty()) << "no headless browser: install chromium-headless-shell (scripts/setup.sh does), or "
                                 "name one with VOSTREL_BROWSER";
    browser_ = std::make_unique<HeadlessBrowser>(exe);
    ASSERT_EQ(browser_->error(), "");
  }

  // Loads `page`; it must load with nothing logged and nothing fetched.
  void ExpectCleanLoad(const std::string& page, int width = 1000, int height = 1400) {
    const HeadlessBrowser::Load load = browser_->Open(page, width, height);
    EXPECT_TRUE(load.loaded);
    for (const std::string& p : load.problems) ADD_FAILURE() << "the page logged " << p;
    for (const std::string& r : load.requests) ADD_FAILURE() << "the page asked for " << r;
  }

  std::unique_ptr<HeadlessBrowser> browser_;
};

TEST_F(VostrelReport_Browser, ScriptedReportShowsTheBandsWhereTheEventsSay) {
  ScratchDir dir;
  // Uneven shoulders held for less than the 2 s a posture needs: time with
  // nothing stable.
  const std::string script = Repeat('N', 25) + "H" + Repeat('N', 5) + Repeat('U', 15) + Repeat('H', 35) +
                             Repeat('U', 30) + Repeat('B', 25) + Repeat('N', 22);
  const std::string video = WritePostureVideo(dir, "script.avi", script);
  const std::string frames = dir.path("frames.jsonl"), events = dir.path("events.jsonl"), page = dir.path("r.html");
  PoseSpawn spawn;
  spawn.stdout_file = frames;
  WriteBytes(frames, "");
  ASSERT_EQ(RunPose({"-m", CliFixture("posture.onnx"), "-p", "-t", "--quiet", "--events", events, "--alert-after",
                     "head_down_or_lying=3", video},
                    spawn)
                .exit_code,
            0);
  const PoseRun report = RunReport({frames, events, "-o", page});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  ExpectCleanLoad(page);

  // The policy is strict, and its hash lets the page's own style in: the
  // style applies.
  const nlohmann::json policy = browser_->Evaluate(
      "document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content");
  ASSERT_TRUE(policy.is_string());
  EXPECT_EQ(policy.get<std::string>().rfind("default-src 'none'; style-src 'sha256-", 0), 0u) << policy;
  EXPECT_FALSE(Has(policy.get<std::string>(), "unsafe")) << policy;
  EXPECT_EQ(browser_->Evaluate("getComputedStyle(document.querySelector('svg.timeline')).display"), "block");
  EXPECT_EQ(browser_->Evaluate("document.scripts.length"), 0);

  const std::vector<std::string> event_lines = FileLines(events);
  const Geometry geo = TimelineGeometry(*browser_, 0);
  EXPECT_DOUBLE_EQ(geo.start_ms, 0.0);
  EXPECT_DOUBLE_EQ(geo.end_ms, 100.0 * static_cast<double>(script.size() - 1));
  const cv::Mat shot = browser_->Screenshot();
  ExpectBands(shot, geo, EpisodesOf(event_lines));
  // The alert is a dark mark at the moment it fired, in the alerts' row.
  for (const std::string& l : event_lines) {
    const Json j = Json::parse(l);
    if (j["event"] != "alert") continue;
    const double at = j["start_ms"].get<double>() + j["duration_ms"].get<double>();
    const cv::Vec3b mark = Pixel(shot, geo.X(at), geo.Y(6.0));
    EXPECT_LT(int{mark[0]} + mark[1] + mark[2], 120) << "no alert mark at " << at << " ms: " << mark;
  }
  // Time with nothing stable is hatched: light and dark stripes, in the
  // longest gap between episodes.
  std::vector<Episode> episodes = EpisodesOf(event_lines);
  std::sort(episodes.begin(), episodes.end(), [](const Episode& a, const Episode& b) { return a.start_ms < b.start_ms; });
  double gap_from = 0.0, gap_to = 0.0;
  for (size_t i = 1; i < episodes.size(); ++i) {
    if (episodes[i].start_ms - episodes[i - 1].end_ms > gap_to - gap_from) {
      gap_from = episodes[i - 1].end_ms;
      gap_to = episodes[i].start_ms;
    }
  }
  ASSERT_GT(geo.X(gap_to) - geo.X(gap_from), 8.0) << "the script leaves time with nothing stable";
  const auto [unknown_top, unknown_height] = geo.rows.at("unknown");
  int light = 0, dark = 0;
  for (double x = geo.X(gap_from) + 1.0; x < geo.X(gap_to) - 1.0; x += 1.0) {
    const cv::Vec3b p = Pixel(shot, x, geo.Y(unknown_top + unknown_height / 2.0));
    light += p[0] > 0xE0;
    dark += p[0] < 0xA0;
  }
  EXPECT_GT(light, 0);
  EXPECT_GT(dark, 0);
}

// A synthetic camera session of `hours` at a frame a second: episodes of
// every state from a few seconds (slivers at this scale) to an hour, with an
// alert in each long head-down episode. Returns the lines; `episodes` the
// episodes they hold.
std::string SyntheticSession(double hours, std::vector<Episode>& episodes, int& alerts) {
  std::mt19937 random(31);
  const char* names[] = {"none", "cheek_on_hand", "head_down_or_lying", "uneven_shoulders", "away"};
  const int codes[] = {-1, 1, 2, 3, 5};
  const double lengths[] = {2e3, 3e3, 4e3, 6e3, 9e3, 30e3, 120e3, 600e3, 1500e3, 3600e3};
  const double end = hours * 3600e3;
  std::vector<Json> events;
  episodes.clear();
  alerts = 0;
  for (double t = 0.0; t < end;) {
    const size_t k = random() % 5;
    const double length = std::min(lengths[random() % 10], end - t);
    auto event = [&](const char* type, Json end_ms, Json duration) {
      Json e;
      e["event"] = type;
      e["posture"] = names[k];
      e["code"] = codes[k];
      e["start_ms"] = t;
      e["end_ms"] = std::move(end_ms);
      e["duration_ms"] = std::move(duration);
      e["track_id"] = codes[k] == 5 ? Json(nullptr) : Json(0);
      e["source"] = "camera:0";
      e["schema_version"] = 1;
      return e;
    };
    events.push_back(event("started", nullptr, nullptr));
    if (codes[k] == 2 && length >= 600e3) {
      events.push_back(event("alert", nullptr, 600e3));
      ++alerts;
    }
    events.push_back(event("ended", t + length, length));
    episodes.push_back({names[k], t, t + length});
    t += length + 1000.0 * static_cast<double>(1 + random() % 20);
  }
  std::string text;
  // The first frame line carries the input record: a camera, opened at
  // 2026-01-01 08:00:00 UTC.
  for (int64_t s = 0; s * 1000.0 <= end; ++s) {
    Json f;
    f["source"] = "camera:0";
    f["frame"] = s;
    f["frame_id"] = "camera0:" + std::to_string(s);
    f["timestamp_ms"] = static_cast<double>(s) * 1000.0;
    f["code"] = 0;
    f["latency_ms"] = 1.0;
    f["people"] = Json::array();
    f["posture"] = nullptr;
    if (s == 0) {
      f["input"] = {{"name", "camera:0"}, {"kind", "camera"}, {"model", "default.onnx"}, {"backend", "onnxruntime"},
                    {"backend_version", "1.31.1"}, {"wall_clock_ms", 1767254400000.0}};
    }
    f["schema_version"] = 1;
    text += f.dump() + "\n";
  }
  for (const Json& e : events) text += e.dump() + "\n";
  return text;
}

int PdfPages(const std::string& pdf) {
  int pages = 0;
  for (size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1)) {
    pages += pdf.compare(at, 12, "/Type /Pages") != 0;
  }
  return pages;
}

TEST_F(VostrelReport_Browser, LongAndEmptySessionsRenderAndADayPrintsOnOnePage) {
  ScratchDir dir;
  for (double hours : {8.0, 24.0}) {
    SCOPED_TRACE(std::to_string(hours) + " h");
    std::vector<Episode> episodes;
    int alerts = 0;
    const std::string lines = dir.path("long.jsonl"), page = dir.path("long.html");
    WriteBytes(lines, SyntheticSession(hours, episodes, alerts));
    ASSERT_GT(episodes.size(), 50u);
    PoseSpawn utc;
    utc.env = {"TZ=UTC"};
    const PoseRun report = RunReport({lines, "-o", page}, utc);
    ASSERT_EQ(report.exit_code, 0) << report.err;
    const std::string html = ReadBytes(page);
    // A camera's times are wall-clock.
    EXPECT_TRUE(Has(html, "camera; times are wall-clock, local time (UTC+00:00)"));
    EXPECT_TRUE(Has(html, "2026-01-01 08:00:00"));
    // Slivers are drawn together and counted, not lost.
    EXPECT_TRUE(Has(html, "\u00d7")) << "no episodes drawn together";
    ExpectCleanLoad(page);
    const Geometry geo = TimelineGeometry(*browser_, 0);
    EXPECT_DOUBLE_EQ(geo.end_ms - geo.start_ms, hours * 3600e3);
    ExpectBands(browser_->Screenshot(), geo, episodes);
    const std::vector<PageSection> sections = ReadReportPage(html);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].alerts.size(), static_cast<size_t>(alerts));
    EXPECT_EQ(PdfPages(browser_->PrintToPdf()), 1);
  }

  // Nobody ever there, and no lines at all.
  const std::string video = WritePostureVideo(dir, "nobody.avi", Repeat('B', 30));
  const std::string frames = dir.path("nobody.jsonl"), page = dir.path("nobody.html");
  PoseSpawn spawn;
  spawn.stdout_file = frames;
  WriteBytes(frames, "");
  ASSERT_EQ(RunPose({"-m", CliFixture("posture.onnx"), "-p", "--quiet", "--events", "-", video}, spawn).exit_code, 0);
  ASSERT_EQ(RunReport({frames, "-o", page}).exit_code, 0);
  ExpectCleanLoad(page);
  ExpectBands(browser_->Screenshot(), TimelineGeometry(*browser_, 0), EpisodesOf(EventLines(FileLines(frames))));
  const std::string empty = dir.path("empty.jsonl"), empty_page = dir.path("empty.html");
  WriteBytes(empty, "");
  ASSERT_EQ(RunReport({empty, "-o", empty_page}).exit_code, 0);
  ExpectCleanLoad(empty_page);
  EXPECT_EQ(browser_->Evaluate("document.querySelectorAll('section').length"), 0);
  EXPECT_EQ(PdfPages(browser_->PrintToPdf()), 1);
}

// The checks above would see a page that fetches or runs anything: a page
// that tries is caught, and its policy stops it.
TEST_F(VostrelReport_Browser, APageThatReachesOutIsCaught) {
  ScratchDir dir;
  const std::string empty = dir.path("empty.jsonl"), page = dir.path("r.html");
  WriteBytes(empty, "");
  ASSERT_EQ(RunReport({empty, "-o", page}).exit_code, 0);
  std::string html = ReadBytes(page);
  html.replace(html.find("</body>"), 7,
               "<img src=\"http://127.0.0.1:9/pixel.png\"><script>document.title = 'ran';</script></body>");
  WriteBytes(page, html);
  const HeadlessBrowser::Load load = browser_->Open(page, 800, 600);
  EXPECT_TRUE(load.loaded);
  std::string all;
  for (const std::string& p : load.problems) all += p + "\n";
  EXPECT_TRUE(Has(all, "Content Security Policy")) << all;
  EXPECT_NE(browser_->Evaluate("document.title"), "ran") << "the script ran";
  // The harness sees the attempt, which the policy stopped before it left.
  EXPECT_EQ(load.requests, std::vector<std::string>{"http://127.0.0.1:9/pixel.png"});
  EXPECT_EQ(load.blocked, std::vector<std::string>{"http://127.0.0.1:9/pixel.png"});
}

}  // namespace
