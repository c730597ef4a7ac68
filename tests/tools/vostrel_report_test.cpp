// End-to-end runs of vostrel-report on the lines vostrel-pose writes: the
// numbers of the page against those the event lines give, the lines it
// cannot read, its options and its thumbnails.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "pose_process.h"
#include "test_support.h"
#include "posture_media.h"
#include "report_page.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Most tests here run two programs in turn: RunPose turns a picture sequence of known postures
// into JSON lines, and RunReport turns those lines into an HTML page that ReadReportPage splits
// into one section per input. The page is then held against figures from ExpectFromEvents, which
// works from the same event lines, with FrameSpan usually giving the timeline's start and end.
// Tests of damaged lines, refusals and empty input write or alter the line files themselves. The
// tests share nothing but the constant script and the helpers, since each works in a ScratchDir of
// its own.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }



// Ends every line with a newline, the last one too, so the text reads as a finished JSON lines
// file. Callers that want a run cut short add a fragment after it or take the final newline off.
// An empty list gives an empty text.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// First and last timeline time of the frame lines in `lines` (all one input).
std::pair<double, double> FrameSpan(const std::vector<std::string>& lines) {
  // Both stay 0 when the input holds no frame line, so the span of an empty run is 0 to 0.
  double first = 0.0, last = 0.0;
  bool any = false;
  for (const std::string& l : lines) {
    const Json j = Json::parse(l);
    // Event lines are told apart by their "event" key and skipped: the timeline is measured by the
    // frames, not by when an episode began or ended.
    if (j.contains("event")) continue;
    const double t = j["timestamp_ms"];
    // The first frame sets both ends outright. Without the flag the starting 0 would win the
    // minimum: frames at 500 and 600 ms would give 0 to 600 instead of 500 to 600.
    first = any ? std::min(first, t) : t;
    last = any ? std::max(last, t) : t;
    any = true;
  }
  return {first, last};
}

// A report of the frame lines alone rebuilds the episodes of the event
// lines from the frames' stable posture, and says that alerts need the events.
void ExpectRebuiltFromFrames(const std::string& frames, ExpectedSession expected, double start, double end) {
  // With no -o the page comes on standard output, so it is read from the run's output and not from
  // a file.
  const PoseRun rebuilt = RunReport({frames});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  const std::vector<PageSection> sections = ReadReportPage(rebuilt.out);
  ASSERT_EQ(sections.size(), 1u);
  // The frame lines hold no alerts, so none may be expected. The parameter is a copy, which leaves
  // the caller's expectation whole for later checks.
  expected.alerts.clear();
  ExpectSectionMatches(sections[0], expected, start, end);
  EXPECT_TRUE(Has(sections[0].html, "Alerts are in the event lines"));
  EXPECT_TRUE(Has(sections[0].html, "rebuilt from the frames"));
}

// Held postures with a flicker, two alerts: none, head down (a one-frame
// flicker before it), uneven shoulders, nobody, none again.
const std::string kScript = Repeat('N', 25) + "H" + Repeat('N', 5) + Repeat('H', 35) + Repeat('U', 30) +
                            Repeat('B', 25) + Repeat('N', 22);

// Paths of the files of one scripted run, all inside the caller's folder. The annotated path is
// empty when no annotated output was asked for.
struct ScriptRun {
  std::string video, frames, events, annotated;
};

// Plays kScript through vostrel-pose, with frame lines going to one file through standard output
// and event lines to another. The thresholds are set to fit the script: at 10 frames a second, 35
// head-down frames last about 3.5 s against a limit of 3 s, and 30 uneven frames about 3 s against
// 2 s, so each posture raises one alert.
ScriptRun RunScript(const ScratchDir& dir, const std::string& annotated = "annotated.avi") {
  ScriptRun r;
  r.video = WritePostureVideo(dir, "script.avi", kScript);
  r.frames = dir.path("frames.jsonl");
  r.events = dir.path("events.jsonl");
  r.annotated = annotated.empty() ? std::string() : dir.path(annotated);
  PoseSpawn spawn;
  spawn.stdout_file = r.frames;
  WriteBytes(r.frames, "");
  std::vector<std::string> args = {"-m", CliFixture("posture.onnx"), "--posture", "--track", "--quiet",
                                   "--events", r.events, "--alert-after", "head_down_or_lying=3",
                                   "--alert-after", "uneven_shoulders=2"};
  // An empty name leaves out -o altogether, which spares tests that look at numbers alone the
  // writing of annotated pictures.
  if (!r.annotated.empty()) {
    args.push_back("-o");
    args.push_back(r.annotated);
  }
  args.push_back(r.video);
  const PoseRun run = RunPose(args, spawn);
  // An expectation and not an assertion, because gtest's ASSERT macros need a function that
  // returns void. After a failed run the caller still gets the paths and goes on.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return r;
}

TEST(VostrelReport_Numbers, ScriptedPosturesMatchTheirEventLines) {
  ScratchDir dir;
  const ScriptRun r = RunScript(dir, "");
  const std::vector<std::string> frames = FileLines(r.frames), events = FileLines(r.events);
  // One frame line for each letter of the script, 143 in all. With a frame dropped, the times and
  // counts compared below would no longer stand for the script.
  ASSERT_EQ(frames.size(), kScript.size());
  const auto [start, end] = FrameSpan(frames);
  const ExpectedSession expected = ExpectFromEvents(events, start, end);
  // The script shows every kind of row: several postures, away time, alerts.
  ASSERT_GE(expected.episodes.at("head_down_or_lying"), 1);
  // These guard the test itself: were the script to stop producing one of the postures, the
  // comparisons below could agree while checking less.
  ASSERT_GE(expected.episodes.at("uneven_shoulders"), 1);
  ASSERT_GE(expected.episodes.at("away"), 1);
  ASSERT_EQ(expected.alerts.size(), 2u);

  // Frame and event lines in two files, in one file (--events -), and frame
  // lines alone (episodes rebuilt from the frames' stable posture; no alerts).
  const std::string page = dir.path("report.html");
  const PoseRun both = RunReport({r.frames, r.events, "-o", page});
  ASSERT_EQ(both.exit_code, 0) << both.err;
  // Good input must leave standard error empty, so even a warning that does not change the exit
  // code fails here.
  EXPECT_EQ(both.err, "");
  std::vector<PageSection> sections = ReadReportPage(ReadBytes(page));
  ASSERT_EQ(sections.size(), 1u);
  // The section is named by the input path exactly as vostrel-pose was given it.
  EXPECT_EQ(sections[0].name, r.video);
  EXPECT_EQ(sections[0].frames, static_cast<int64_t>(kScript.size()));
  ExpectSectionMatches(sections[0], expected, start, end);
  // Either backend will do, since which one ran depends on the build.
  EXPECT_TRUE(Has(sections[0].html, "onnxruntime") || Has(sections[0].html, "opencv")) << "the backend";
  // The angle brackets pin the whole text of an element, so a longer path that merely contains
  // this one does not pass.
  EXPECT_TRUE(Has(sections[0].html, ">" + CliFixture("posture.onnx") + "<")) << "the model";
  EXPECT_TRUE(Has(sections[0].html, ">10.0 frames a second<"));

  // All frame lines come first and all event lines after them. The report therefore has to place
  // events by their times and source, not by the frame lines next to them.
  std::vector<std::string> mixed = frames;
  mixed.insert(mixed.end(), events.begin(), events.end());
  const std::string mixed_path = dir.path("mixed.jsonl");
  WriteBytes(mixed_path, Join(mixed));
  PoseSpawn from_stdin;
  from_stdin.stdin_file = mixed_path;
  // No file argument at all makes vostrel-report read standard input.
  const PoseRun piped = RunReport({}, from_stdin);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  sections = ReadReportPage(piped.out);
  ASSERT_EQ(sections.size(), 1u);
  ExpectSectionMatches(sections[0], expected, start, end);
  EXPECT_TRUE(Has(piped.out, "From standard input.")) << piped.out.substr(0, 400);

  ExpectRebuiltFromFrames(r.frames, expected, start, end);
}

TEST(VostrelReport_Numbers, EachInputOfARunHasItsSection) {
  ScratchDir dir;
  const std::string folder = dir.path("stills");
  fs::create_directory(folder);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(cv::imwrite(folder + "/" + std::to_string(i) + ".png", PostureFrame('U')));
  const std::string video = WritePostureVideo(dir, "clip.avi", Repeat('H', 30) + Repeat('N', 30));
  const std::string lines = dir.path("run.jsonl");
  PoseSpawn spawn;
  spawn.stdout_file = lines;
  WriteBytes(lines, "");
  // The event lines go to "-", standard output, so one file holds the frame and event lines of
  // both inputs.
  const PoseRun run = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--quiet", "--fps", "2", "--events",
                               "-", folder, video},
                              spawn);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const PoseRun report = RunReport({lines});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  const std::vector<PageSection> sections = ReadReportPage(report.out);
  // One section for each input, in the order of the command line and not sorted by name.
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].name, folder);
  EXPECT_EQ(sections[1].name, video);
  EXPECT_EQ(sections[0].frames, 6);
  EXPECT_EQ(sections[1].frames, 60);

  // The folder's pictures are on the timeline at index / --fps.
  std::vector<std::string> all = FileLines(lines), folder_events, video_events;
  // Each event goes to the list of the input its "source" names. Whatever is not the folder's
  // counts as the video's, which holds because the run has just these two inputs.
  for (const std::string& e : EventLines(all)) {
    (Json::parse(e)["source"] == folder ? folder_events : video_events).push_back(e);
  }
  // A timeline ends at the time of its last frame, not one frame later. Six pictures at 2 a second
  // have their last at index 5, so 5 / 2 = 2.5 s.
  ExpectSectionMatches(sections[0], ExpectFromEvents(folder_events, 0.0, 2500.0), 0.0, 2500.0);
  // Sixty frames at 10 a second end at index 59, so 5900 ms. The video's times start again from 0
  // and do not carry on from the folder's 2500 ms.
  ExpectSectionMatches(sections[1], ExpectFromEvents(video_events, 0.0, 5900.0), 0.0, 5900.0);
  EXPECT_TRUE(Has(sections[0].html, "folder of pictures; a picture every 0.5 s")) << sections[0].html.substr(0, 600);
  EXPECT_TRUE(Has(sections[1].html, "video file; times on the video"));
}

TEST(VostrelReport_Numbers, SampleVideoMatchesItsEventLines) {
  // An unset variable falls back to the current folder, and a missing model or video skips the
  // test instead of failing it.
  const char* models = std::getenv("VOSTREL_MODEL_DIR");
  const std::string model = std::string(models != nullptr ? models : ".") + "/default.onnx";
  const std::string video = std::string(VOSTREL_SAMPLES_DIR) + "/vtest.avi";
  if (!fs::exists(model) || !fs::exists(video)) {
    GTEST_SKIP() << "needs the default model and the sample media (targets vostrel_default_model, "
                    "scripts/fetch_samples.sh)";
  }
  ScratchDir dir;
  const std::string frames = dir.path("frames.jsonl"), events = dir.path("events.jsonl");
  PoseSpawn spawn;
  spawn.stdout_file = frames;
  WriteBytes(frames, "");
  // The full-size model on the sample's frames a second apart: all 80 of
  // them natively, 16 under emulation (a hundred times slower).
  const bool emulated = TimeScale() > 1;
  // A generous limit, since this run uses the full-size model and may be emulated.
  spawn.timeout_seconds = 900;
  // A frame limit of 0 stands for no limit: the native run must reach all 80 lines. The posture
  // settings are low because frames are a second apart here, so a posture has few frames in which
  // to become stable.
  const PoseRun run = RunPose({"-m", model, "-p", "-t", "--quiet", "--every", "10", "--max-frames",
                               emulated ? "16" : "0", "--stable-after", "2", "--survive", "2", "--alert-after",
                               "none=5", "--events", events, video},
                              spawn);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = FileLines(frames), event_lines = FileLines(events);
  ASSERT_EQ(lines.size(), emulated ? 16u : 80u);
  const auto [start, end] = FrameSpan(lines);
  const ExpectedSession expected = ExpectFromEvents(event_lines, start, end);
  // Added up over all states, because the test does not rely on which postures the people in the
  // sample show.
  int64_t episodes = 0;
  for (const auto& [state, n] : expected.episodes) episodes += n;
  // Sixteen frames may be too few for an episode, so under emulation a count of 0 is accepted and
  // the page must simply agree with it.
  if (!emulated) {
    EXPECT_GT(episodes, 0) << "people walk through the whole sample";
  }

  const PoseRun report = RunReport({frames, events});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  const std::vector<PageSection> sections = ReadReportPage(report.out);
  ASSERT_EQ(sections.size(), 1u);
  ExpectSectionMatches(sections[0], expected, start, end);
  // The rebuilding has to hold on real footage too, where the detections are less regular than in
  // the scripted frames.
  ExpectRebuiltFromFrames(frames, expected, start, end);
}

// Lines that cannot be read: each is named, the rest is reported.
TEST(VostrelReport_Input, BadLinesAreNamedAndTheRestIsReported) {
  ScratchDir dir;
  const ScriptRun r = RunScript(dir, "");
  const std::vector<std::string> frames = FileLines(r.frames), events = FileLines(r.events);
  const auto [start, end] = FrameSpan(frames);

  // One damaged or unusual events file and what the report must make of it. In these cases exit
  // code 0 means every line was read, 3 that a page was written without some lines, and 4 that
  // nothing could be read and no page exists.
  struct Case {
    const char* name;
    std::string events_text;  // the events file as the case writes it
    bool with_frames;                   // the frame lines are read too
    int exit_code;
    std::vector<std::string> messages;  // on standard error, in order
    bool report;                        // a page is written
  };
  std::string newer = events[0];
  // The length 18 covers the key with its quotes, the colon and the digit, so the line stays valid
  // JSON and differs in its version alone.
  newer.replace(newer.find("\"schema_version\":1"), 18, "\"schema_version\":7");
  std::string cut = events.back();
  // Half a line with no newline after it, as a program killed in the middle of a write leaves it.
  cut.resize(cut.size() / 2);
  std::vector<std::string> with_bad = events;
  with_bad.insert(with_bad.begin() + 1, "{\"event\":\"started\",\"posture\":\"sitting\"}");
  with_bad.insert(with_bad.begin() + 3, "not json at all");
  with_bad.insert(with_bad.begin() + 5, newer);
  // This case is read without the frame lines, as those are readable and would give the report
  // something to show.
  std::vector<std::string> all_new(3, newer);
  const Case cases[] = {
      {"three bad lines among good ones", Join(with_bad), true, 3,
       {"vostrel-report: warning: " + r.events + ":2: \"posture\" is not a posture of the timeline; the line is left out",
        "vostrel-report: warning: " + r.events + ":4: not JSON: ",
        "vostrel-report: warning: " + r.events + ":6: schema_version 7 is not 1 (written by a vostrel-pose newer than "
                                                 "this vostrel-report, which reads version 1); the line is left out"},
       true},
      // The frames tell where the episode of the lost line ended.
      {"a run killed while writing its last line", Join({events.begin(), events.end() - 1}) + cut, true, 3,
       {"vostrel-report: warning: " + r.events + ":" + std::to_string(events.size()) +
        ": the last line is cut short (the input ends inside it: was the run stopped while writing it?); it is left "
        "out"},
       true},
      {"a last line without its newline, whole", Join(events).substr(0, Join(events).size() - 1), true, 0, {}, true},
      {"only lines of another version", Join(all_new), false, 4,
       {"vostrel-report: warning: " + r.events + ":1: schema_version 7 is not 1",
        "vostrel-report: error: no line of the input could be read; no report written"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(r.events, c.events_text);
    const std::string page = dir.path("report.html");
    // The cases share one page path, so the page of the case before has to go first. Otherwise the
    // check that no page was written would find the old one.
    fs::remove(page);
    std::vector<std::string> args = {r.events, "-o", page};
    // The frame lines go in front of the events file, and the warnings still count lines within
    // the events file alone.
    if (c.with_frames) args.insert(args.begin(), r.frames);
    const PoseRun run = RunReport(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // Each search starts where the last match ended, which checks the order as well as the
    // presence. A missing message leaves the position as it was, so the ones after it are still
    // looked for.
    size_t from = 0;
    for (const std::string& m : c.messages) {
      const size_t at = run.err.find(m, from);
      EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << m << "\n" << run.err;
      if (at != std::string::npos) from = at + m.size();
    }
    if (c.messages.empty()) {
      EXPECT_EQ(run.err, "");
    }
    ASSERT_EQ(fs::exists(page), c.report) << run.err;
    // Without a page there is nothing more to compare in this case.
    if (!c.report) continue;
    const std::string html = ReadBytes(page);
    const std::vector<PageSection> sections = ReadReportPage(html);
    ASSERT_EQ(sections.size(), 1u);
    // What the good lines say is all there.
    ExpectSectionMatches(sections[0], ExpectFromEvents(events, start, end), start, end);
    // Left-out lines must show on the page itself, since a reader of the report may never see what
    // went to standard error.
    if (c.exit_code == 3) {
      EXPECT_TRUE(Has(html, "could not be read and are left out of this report")) << html.substr(0, 3000);
      EXPECT_TRUE(Has(html, r.events + ":")) << "the page names the lines too";
    }
  }
  // The killed run's last episode has no end: the report draws it open to
  // the end of what the lines say.
  WriteBytes(r.events, Join({events.begin(), events.end() - 1}));
  // Here the last line is gone entirely instead of cut, and no frame lines are given to tell where
  // the episode ended. Nothing is unreadable, so the exit code is 0 and the page alone says that
  // the end is missing.
  const PoseRun open = RunReport({r.events});
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_TRUE(Has(open.out, "had not ended when the lines end"));
}

TEST(VostrelReport_Input, EmptyInputsRender) {
  ScratchDir dir;
  const std::string empty = dir.path("empty.jsonl");
  WriteBytes(empty, "");
  // An empty file is a success, unlike a file whose lines are all unreadable, which ends with code
  // 4 and no page.
  const PoseRun run = RunReport({empty});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Has(run.out, "nothing to report"));
  // No section at all, because sections come from inputs named in the lines and there are no
  // lines.
  EXPECT_TRUE(ReadReportPage(run.out).empty());

  // Nobody ever in front of the camera: one long away episode.
  const std::string video = WritePostureVideo(dir, "nobody.avi", Repeat('B', 40));
  const std::string frames = dir.path("frames.jsonl");
  PoseSpawn spawn;
  spawn.stdout_file = frames;
  WriteBytes(frames, "");
  ASSERT_EQ(RunPose({"-m", CliFixture("posture.onnx"), "-p", "--quiet", "--events", "-", video}, spawn).exit_code, 0);
  const PoseRun nobody = RunReport({frames});
  ASSERT_EQ(nobody.exit_code, 0) << nobody.err;
  const std::vector<PageSection> sections = ReadReportPage(nobody.out);
  ASSERT_EQ(sections.size(), 1u);
  const std::vector<std::string> lines = FileLines(frames);
  const auto [start, end] = FrameSpan(lines);
  // The file holds both kinds of line, so the events are picked out first, while FrameSpan skips
  // them by itself.
  ExpectSectionMatches(sections[0], ExpectFromEvents(EventLines(lines), start, end), start, end);
  EXPECT_EQ(sections[0].totals.at("away").episodes, 1);
}

// Each refusal or failure has an exit code by its kind: 2 for a command line that is refused, 4
// for an input that cannot be opened, 5 for a report that cannot be written. An empty input is
// enough, as none of these depend on what the lines say.
TEST(VostrelReport_Options, RefusalsAndFailures) {
  ScratchDir dir;
  const std::string lines = dir.path("lines.jsonl");
  WriteBytes(lines, "");
  // A second name for the same file, which shows that inputs and output are compared as files and
  // not by the text of their paths.
  fs::create_symlink(lines, dir.path("link.jsonl"));
  const std::string before = ReadBytes(lines);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {{lines, "-o", lines}, 2,
       "vostrel-report: error: the report " + lines + " is the same file as the input " + lines +
           "; refusing to overwrite an input\n"},
      {{lines, "-o", dir.path("link.jsonl")}, 2, "is the same file as the input " + lines},
      {{lines, dir.path("link.jsonl")}, 2, "vostrel-report: error: " + dir.path("link.jsonl") + " is given twice"},
      {{"-", "-"}, 2, "vostrel-report: error: standard input is given twice"},
      {{dir.path("missing.jsonl")}, 4, "vostrel-report: error: cannot open " + dir.path("missing.jsonl") + ": "},
      {{lines, "--thumbnails", dir.path("none.avi")}, 4,
       "vostrel-report: error: the annotated output " + dir.path("none.avi") + " does not exist\n"},
      {{lines, "--thumbnails", lines}, 4, "vostrel-report: error: cannot open the annotated output " + lines + " as a video"},
      {{lines, "-o", "/dev/full"}, 5, "vostrel-report: error: cannot write the report /dev/full: No space left on device\n"},
      {{lines, "-o", dir.path("no/such/folder/r.html")}, 5, "vostrel-report: error: cannot create the report "},
      {{"--colour", lines}, 2, "vostrel-report: error: The following argument was not expected: --colour"},
  };
  for (const Case& c : cases) {
    const PoseRun run = RunReport(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back();
    // A search within the text, so a message may be given in part, as where the system's own
    // reason follows it.
    EXPECT_TRUE(Has(run.err, c.message)) << run.err;
  }
  // After all the refusals the input must be byte for byte what it was. It was empty, so even one
  // byte written over it would show.
  EXPECT_EQ(ReadBytes(lines), before);
  const PoseRun version = RunReport({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("vostrel-report ", 0), 0u) << version.out;
  const PoseRun help = RunReport({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(Has(help.out, "--thumbnails")) << help.out;
  // Text from outside is text on the page, never markup.
  const PoseRun titled = RunReport({lines, "--title", "Desk <b>\"3\"</b> & co"});
  EXPECT_EQ(titled.exit_code, 0) << titled.err;
  EXPECT_TRUE(Has(titled.out, "<title>Desk &lt;b&gt;&quot;3&quot;&lt;/b&gt; &amp; co</title>")) << titled.out.substr(0, 900);
  // Looked for in the whole page and not just in its title, so the title must be escaped wherever
  // it appears.
  EXPECT_FALSE(Has(titled.out, "<b>"));
}

// The mean colour of a thumbnail's picture below its banners.
cv::Scalar ThumbnailColour(const PageThumbnail& t) {
  const cv::Mat picture = cv::imdecode(std::vector<uchar>(t.jpeg.begin(), t.jpeg.end()), cv::IMREAD_COLOR);
  EXPECT_FALSE(picture.empty()) << "a thumbnail that is not a JPEG";
  if (picture.empty()) return {};
  EXPECT_EQ(picture.cols, 160);
  // The lowest quarter of the picture. With 90 rows it starts at row 67 and is 22 high, ending at
  // 89; both divisions round down, so the rectangle never reaches past the picture.
  return cv::mean(picture(cv::Rect(0, picture.rows * 3 / 4, picture.cols, picture.rows / 4)));
}

TEST(VostrelReport_Thumbnails, EpisodesStartPicturesComeFromTheAnnotatedOutput) {
  ScratchDir dir;
  // The same checks for two forms of the annotated output, a name with a video extension and one
  // without. Both runs use one folder, so the second writes over the first's line files.
  for (const std::string annotated : {"annotated.avi", "annotated"}) {
    SCOPED_TRACE(annotated);
    const ScriptRun r = RunScript(dir, annotated);
    const std::vector<std::string> events = FileLines(r.events);
    std::vector<std::pair<double, std::string>> starts;
    for (const std::string& e : events) {
      const Json j = Json::parse(e);
      // The started events, in file order, are the list the thumbnails must follow one for one.
      if (j["event"] == "started") starts.emplace_back(j["start_ms"], j["posture"]);
    }
    // Off by default: no picture of the person unless asked for.
    const PoseRun plain = RunReport({r.frames, r.events});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_FALSE(Has(plain.out, "<img")) << "a picture without --thumbnails";

    const PoseRun run = RunReport({r.frames, r.events, "--thumbnails", r.annotated});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<PageSection> sections = ReadReportPage(run.out);
    ASSERT_EQ(sections.size(), 1u);
    const std::vector<PageThumbnail>& thumbs = sections[0].thumbnails;
    // Asserted because the loop below pairs both lists by index and would read past the end of the
    // shorter one.
    ASSERT_EQ(thumbs.size(), starts.size());
    for (size_t i = 0; i < thumbs.size(); ++i) {
      EXPECT_DOUBLE_EQ(thumbs[i].start_ms, starts[i].first);
      EXPECT_EQ(thumbs[i].state, starts[i].second);
      // The picture is the frame where the episode starts: its scripted colour.
      const cv::Scalar bgr = ThumbnailColour(thumbs[i]);
      // The state was just compared with its event, so this only turns it back into its script
      // letter. The last branch takes everything else, which in this script is "away".
      const char script = thumbs[i].state == "none"                 ? 'N'
                          : thumbs[i].state == "head_down_or_lying" ? 'H'
                          : thumbs[i].state == "uneven_shoulders"   ? 'U'
                                                                    : 'B';
      // One corner pixel stands for the colour of the whole scripted frame. The wide tolerance of
      // 60 leaves room for what scaling and lossy compression do to the picture on its way to the
      // page.
      const cv::Vec3b want = PostureFrame(script).at<cv::Vec3b>(0, 0);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(bgr[c], want[c], 60.0) << thumbs[i].state << " channel " << c;
    }
  }
}

}  // namespace
