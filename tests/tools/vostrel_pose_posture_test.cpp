// The posture timeline in vostrel-pose: events, stable posture per frame,
// alerts and totals, on videos whose plain frames script the posture of
// posture.onnx (red none, yellow uneven shoulders, magenta head down, black
// nobody).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "exit_codes.h"
#include "options.h"
#include "pose_process.h"
#include "test_support.h"
#include "posture_media.h"

namespace {

using Json = nlohmann::ordered_json;

// At 10 fps: none from 0 with a one-frame flicker at 2.5 s, head down from
// 3.1 s to 6.5 s, nobody from 6.6 s to the end at 9.0 s.
const std::string kScript = Repeat('N', 25) + "H" + Repeat('N', 5) + Repeat('H', 35) + Repeat('B', 25);

// The texts are compared whole, so lines are kept unparsed, without their newline. A file that
// cannot be opened gives an empty list, which then fails the comparison instead of stopping the
// test here.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One event line as the program must write it.
std::string Event(const char* type, const char* posture, int code, double start, Json end, Json duration, Json track,
                  const std::string& source) {
  // The ordered JSON type writes keys in the order they are assigned, and callers compare whole
  // lines as text, so the order of these assignments is part of the expected format. Number types
  // matter too: times are doubles and print as 3000.0, while the code and track id are integers
  // and print without a fraction.
  Json j;
  j["event"] = type;
  j["posture"] = posture;
  j["code"] = code;
  j["start_ms"] = start;
  j["end_ms"] = std::move(end);
  j["duration_ms"] = std::move(duration);
  j["track_id"] = std::move(track);
  j["source"] = source;
  j["schema_version"] = 1;
  return j.dump();
}

// The script's events, each with the frame after whose line it comes (the
// last one closes the input, after its last frame).
struct Expected {
  // Counted from 0, like the "frame" field of the frame lines.
  int64_t after_frame;
  std::string line;
};

std::vector<Expected> ScriptEvents(const std::string& source) {
  const Json null = nullptr;
  // At 10 fps with the default 2 s to become stable and 1 s to survive, none has been held for 2 s
  // at frame 20. It is last seen at 3.0 s; frame 40 is exactly 1 s later and still within the
  // limit, so frame 41 ends it. Head down starts at 3.1 s, is stable at 5.1 s (frame 51), reaches
  // its 3 s alert at 6.1 s (frame 61) and, last seen at 6.5 s, ends at frame 76. An ended event
  // carries the last sighting as its end, not the moment of noticing. Away has no person, hence a
  // null track.
  return {
      {20, Event("started", "none", -1, 0.0, null, null, 0, source)},
      {41, Event("ended", "none", -1, 0.0, 3000.0, 3000.0, 0, source)},
      {51, Event("started", "head_down_or_lying", 2, 3100.0, null, null, 0, source)},
      {61, Event("alert", "head_down_or_lying", 2, 3100.0, null, 3000.0, 0, source)},
      {76, Event("ended", "head_down_or_lying", 2, 3100.0, 6500.0, 3400.0, 0, source)},
      {86, Event("started", "away", 5, 6600.0, null, null, null, source)},
      {90, Event("ended", "away", 5, 6600.0, 9000.0, 2400.0, null, source)},
  };
}

std::vector<std::string> Lines(const std::vector<Expected>& events) {
  std::vector<std::string> lines;
  for (const Expected& e : events) lines.push_back(e.line);
  return lines;
}


bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VostrelPose_Posture, EventsFileHoldsTheScriptedEpisodes) {
  ScratchDir dir;
  const std::string video = WritePostureVideo(dir, "script.avi", kScript);
  const std::string events = dir.path("events.jsonl");
  // Only the alert is set here; the stable and survive times stay at their defaults, which the
  // frame numbers in ScriptEvents rely on. Without --quiet the alert also reaches standard error,
  // which is checked further down.
  const PoseRun run = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--track", "--log", dir.path("lib.log"),
                               "--events", events, "--alert-after", "head_down_or_lying=3", video});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.stdout_is_json_lines);
  // One line for each of the 91 frames and nothing more, since the events go to their own file.
  ASSERT_EQ(run.lines.size(), kScript.size());
  EXPECT_EQ(ReadLines(events), Lines(ScriptEvents(video)));

  // The frames carry the stable posture after their own update.
  struct Stable {
    size_t frame;
    // Held as JSON so that null, for no stable posture, and a name can share one column and be
    // compared directly.
    Json name;
    Json since_ms;
  };
  // The frames sit on both sides of the changes: 19 and 20 around the start of none, 40 and 41
  // around its end. Frame 25 shows that a single head-down frame does not disturb the stable
  // posture, and frame 41 that nothing is stable until head down has lasted its 2 s at frame 51.
  const Stable stables[] = {{0, nullptr, nullptr},        {19, nullptr, nullptr},
                            {20, "none", 0.0},            {25, "none", 0.0},
                            {40, "none", 0.0},            {41, nullptr, nullptr},
                            {51, "head_down_or_lying", 3100.0}, {76, nullptr, nullptr},
                            {86, "away", 6600.0},         {90, "away", 6600.0}};
  for (const Stable& s : stables) {
    const Json& line = run.lines[s.frame];
    EXPECT_FALSE(line.contains("event"));
    const Json& posture = line.at("posture");
    EXPECT_EQ(posture.at("stable"), s.name) << "frame " << s.frame;
    EXPECT_EQ(posture.at("stable_since_ms"), s.since_ms) << "frame " << s.frame;
  }
  // The frame's own verdict is reported beside the stable one and is not smoothed: here it says
  // head down while the stable posture is still none.
  EXPECT_EQ(run.lines[25]["posture"]["name"], "head_down_or_lying");  // the flicker itself

  EXPECT_TRUE(Has(run.err, "vostrel-pose: alert: head_down_or_lying for 3.0 s since 00:00:03.100\n")) << run.err;
  // The totals add up the durations of the ended events, 3000, 3400 and 2400 ms, so the last
  // episode counts only because the end of the input closes it.
  EXPECT_TRUE(Has(run.err,
                  "vostrel-pose: summary: stable_s none=3.000 cheek_on_hand=0.000 head_down_or_lying=3.400 "
                  "uneven_shoulders=0.000 away=2.400\n"))
      << run.err;
  EXPECT_TRUE(Has(run.err,
                  "vostrel-pose: summary: episodes none=1 cheek_on_hand=0 head_down_or_lying=1 uneven_shoulders=0 "
                  "away=1\n"))
      << run.err;
}

TEST(VostrelPose_Posture, EventsOnStandardOutputFollowTheirFrame) {
  ScratchDir dir;
  const std::string video = WritePostureVideo(dir, "script.avi", kScript);
  // The alert is given by code here, 2=3 instead of head_down_or_lying=3, and must produce the
  // very same events. With "-" the events share standard output with the frame lines, so their
  // place among them can be checked as well.
  const PoseRun run = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--track", "--quiet", "--events", "-",
                               "--alert-after", "2=3", video});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.stdout_is_json_lines);

  // Frame lines in order, each followed by the events of its frame.
  std::vector<Expected> expected = ScriptEvents(video);
  size_t next = 0;
  // Starts one below the first frame, so that the check for frame + 1 also demands that the output
  // begins with frame 0 and not with an event.
  int64_t frame = -1;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    const Json j = Json::parse(line);
    if (j.contains("event")) {
      // Must stop the test, not just record a failure, because the next lines index the list with
      // this value.
      ASSERT_LT(next, expected.size()) << line;
      EXPECT_EQ(line, expected[next].line);
      // At this point the variable holds the last frame line read, so an event written before its
      // own frame's line, or one frame late, is caught.
      EXPECT_EQ(frame, expected[next].after_frame) << line;
      ++next;
    } else {
      EXPECT_EQ(j.at("frame").get<int64_t>(), frame + 1);
      frame = j.at("frame").get<int64_t>();
    }
  }
  // The loop only checks events that did appear; the final count catches any that are missing at
  // the end.
  EXPECT_EQ(next, expected.size());
  EXPECT_EQ(frame, static_cast<int64_t>(kScript.size()) - 1);
  // --quiet keeps the alert off standard error; the event is still written.
  EXPECT_FALSE(Has(run.err, "alert:")) << run.err;
}

TEST(VostrelPose_Posture, EachInputHasItsOwnTimelineAndStillsUseFps) {
  ScratchDir dir;
  const std::string stills = dir.path("stills");
  std::filesystem::create_directory(stills);
  // Four pictures of uneven shoulders and one of none. At 2 pictures a second they stand at 0,
  // 0.5, 1.0, 1.5 and 2.0 s.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(cv::imwrite(stills + "/" + std::to_string(i) + ".png", PostureFrame(i < 4 ? 'U' : 'N')));
  }
  const std::string video = WritePostureVideo(dir, "short.avi", Repeat('U', 25));
  const std::string events = dir.path("events.jsonl");
  // Pictures 0.5 s apart: uneven shoulders from 0 to 1.5 s, held 1.5 s.
  const PoseRun run = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--quiet", "--fps", "2",
                               "--stable-after", "1.5", "--survive", "0.5", "--events", events, stills, video});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json null = nullptr;
  // The fourth picture, at 1.5 s, is just enough to make the posture stable. The fifth is 0.5 s
  // later, not more than --survive, so it is the end of the folder that closes the episode. The
  // video then starts again from 0 instead of continuing the folder's episode, and each source is
  // the input as given, the folder and not a picture in it.
  EXPECT_EQ(ReadLines(events), (std::vector<std::string>{
                                   Event("started", "uneven_shoulders", 3, 0.0, null, null, null, stills),
                                   Event("ended", "uneven_shoulders", 3, 0.0, 1500.0, 1500.0, null, stills),
                                   Event("started", "uneven_shoulders", 3, 0.0, null, null, null, video),
                                   Event("ended", "uneven_shoulders", 3, 0.0, 2400.0, 2400.0, null, video),
                               }));
  // The summary covers all inputs together: 1.5 s from the stills and 2.4 s from the video make
  // 3.9 s, in two episodes.
  EXPECT_TRUE(Has(run.err, "summary: stable_s none=0.000 cheek_on_hand=0.000 head_down_or_lying=0.000 "
                           "uneven_shoulders=3.900 away=0.000\n"))
      << run.err;
  EXPECT_TRUE(Has(run.err, "summary: episodes none=0 cheek_on_hand=0 head_down_or_lying=0 uneven_shoulders=2 away=0\n"))
      << run.err;
}

TEST(VostrelPose_PostureOptions, TimelineOptionsAreReadAndChecked) {
  // The other tests count frames from these defaults, for example the first event at frame 20, so
  // a changed default shifts their expected numbers too.
  vostrel_pose::PoseOptions defaults;
  EXPECT_EQ(defaults.timeline.stable_after_s, 2.0);
  EXPECT_EQ(defaults.timeline.survive_s, 1.0);
  EXPECT_TRUE(defaults.timeline.alert_after_s.empty());
  EXPECT_EQ(defaults.stills_fps, 1.0);

  vostrel_pose::PoseOptions o;
  const vostrel_pose::ParsedCommandLine good = vostrel_pose::ParseCommandLine(
      {"vostrel-pose", "--posture", "--stable-after", "0.5", "--survive", "0", "--alert-after",
       "head_down_or_lying=600", "--alert-after", "5=60", "--alert-after", "none=0", "--alert-after", "2=10", "--fps",
       "25", "--events", "-", "x"},
      o);
  ASSERT_TRUE(good.run) << good.err;
  EXPECT_EQ(o.timeline.stable_after_s, 0.5);
  EXPECT_EQ(o.timeline.survive_s, 0.0);
  // Names and codes name the same state; the last value given wins.
  EXPECT_EQ(o.timeline.alert_after_s, (std::map<int32_t, double>{{-1, 0.0}, {2, 10.0}, {5, 60.0}}));
  EXPECT_EQ(o.stills_fps, 25.0);
  EXPECT_EQ(o.events_path, "-");
  EXPECT_EQ(o.inputs, std::vector<std::string>{"x"});

  struct Bad {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is only the start of what is expected, matched as part of the error text. Seconds
  // must be finite and not negative, while a rate may not even be 0. no_person gets a message of
  // its own, apart from the one for names that are no posture.
  const Bad bad[] = {
      {{"--stable-after", "-1"}, "--stable-after: -1 is not a finite number of seconds of at least 0"},
      {{"--survive", "nan"}, "--survive: nan is not a finite number"},
      {{"--survive", "inf"}, "--survive: inf is not a finite number"},
      {{"--stable-after", "2s"}, "--stable-after: \"2s\" is not a number"},
      {{"--alert-after", "head_down_or_lying=-0.5"}, "--alert-after: -0.5 is not a finite number"},
      {{"--alert-after", "2=inf"}, "--alert-after: inf is not a finite number"},
      {{"--alert-after", "slouching=10"}, "--alert-after: \"slouching\" is not a posture"},
      {{"--alert-after", "7=10"}, "--alert-after: \"7\" is not a posture"},
      {{"--alert-after", "unknown=10"}, "--alert-after: \"unknown\" is not a posture"},
      {{"--alert-after", "no_person=10"}, "--alert-after: no_person is a frame's verdict"},
      {{"--alert-after", "away"}, "--alert-after: \"away\" is not POSTURE=SECONDS"},
      {{"--alert-after", "away=ten"}, "--alert-after: \"ten\" is not a number"},
      {{"--fps", "0"}, "--fps: 0 is not a rate"},
      {{"--fps", "1001"}, "--fps: 1001 is not a rate"},
  };
  for (const Bad& b : bad) {
    // Everything else on the command line is complete, with --posture and an input, so the refusal
    // can only come from the row's own option.
    std::vector<std::string> args = {"vostrel-pose", "--posture"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    args.push_back("x");
    // Fresh for each row, so that no value from an earlier parse carries over.
    vostrel_pose::PoseOptions options;
    const vostrel_pose::ParsedCommandLine parsed = vostrel_pose::ParseCommandLine(args, options);
    EXPECT_FALSE(parsed.run) << b.args[1];
    EXPECT_EQ(parsed.exit_code, vostrel_pose::kExitBadOptions) << b.args[1];
    EXPECT_TRUE(Has(parsed.err, std::string("vostrel-pose: error: ") + b.message)) << parsed.err;
  }
  // The timeline's options mean nothing without posture classification.
  for (const std::vector<std::string>& without : {std::vector<std::string>{"--events", "e.jsonl"},
                                                  {"--stable-after", "1"}, {"--survive", "1"}, {"--alert-after", "2=3"}}) {
    // The values are ones the parser accepts with --posture; only its absence makes the command
    // line wrong.
    std::vector<std::string> args = {"vostrel-pose"};
    args.insert(args.end(), without.begin(), without.end());
    args.push_back("x");
    vostrel_pose::PoseOptions options;
    const vostrel_pose::ParsedCommandLine parsed = vostrel_pose::ParseCommandLine(args, options);
    EXPECT_EQ(parsed.exit_code, vostrel_pose::kExitBadOptions) << without[0];
    EXPECT_TRUE(Has(parsed.err, "need --posture")) << parsed.err;
  }
}

TEST(VostrelPose_Posture, BadTimelineOptionsExit2AndWriteNothing) {
  ScratchDir dir;
  const std::string video = WritePostureVideo(dir, "clip.avi", "NN");
  const std::string events = dir.path("events.jsonl");
  // The first element names its type so that the list's element type can be deduced; the bare
  // braces after it are converted to the same type.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--stable-after", "-2"},
                                              {"--survive", "nan"}, {"--alert-after", "slouching=10"}}) {
    // The events path itself is usable, so a file left behind would mean that it was opened before
    // all options had been checked.
    std::vector<std::string> args = {"-m", CliFixture("posture.onnx"), "--posture", "--events", events};
    args.insert(args.end(), bad.begin(), bad.end());
    args.push_back(video);
    const PoseRun run = RunPose(args);
    EXPECT_EQ(run.exit_code, 2) << bad[1];
    EXPECT_TRUE(Has(run.err, "vostrel-pose: error: " + bad[0] + ": ")) << run.err;
    EXPECT_TRUE(run.out.empty()) << bad[1];
    // A refused command line must not create the file, nor empty one already there.
    EXPECT_FALSE(std::filesystem::exists(events)) << bad[1];
  }
}

TEST(VostrelPose_Posture, EventsFileThatIsAnInputIsRefused) {
  ScratchDir dir;
  const std::string video = WritePostureVideo(dir, "clip.avi", "NN");
  // A second name for the same video: comparing paths as text would not notice it, so the check
  // has to look at the file behind the name.
  std::filesystem::create_symlink(video, dir.path("link.jsonl"));
  // Read before the runs, to show at the end that opening the events file never truncated the
  // video.
  const std::string before = ReadBytes(video);
  // The model counts as an input as well as the video, and must be refused in the same way.
  for (const std::string& events : {video, dir.path("link.jsonl"), CliFixture("posture.onnx")}) {
    const PoseRun run = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--events", events, video});
    EXPECT_EQ(run.exit_code, 2) << events;
    EXPECT_TRUE(Has(run.err, "vostrel-pose: error: the events file " + events + " is the same file as the input"))
        << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  EXPECT_EQ(ReadBytes(video), before);
}

TEST(VostrelPose_Posture, EventsFileFailuresExit5) {
  ScratchDir dir;
  const std::string video = WritePostureVideo(dir, "clip.avi", Repeat('N', 25));
  // Parent folders are not created for the events file, and the failure comes before any frame
  // line is written.
  const PoseRun missing = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--events",
                                   dir.path("no/such/folder/events.jsonl"), video});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_TRUE(Has(missing.err, "vostrel-pose: error: cannot create the events file")) << missing.err;
  EXPECT_TRUE(missing.out.empty());

  // A full device takes the file but not its first line (at frame 20).
  const PoseRun full = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--events", "/dev/full", video});
  EXPECT_EQ(full.exit_code, 5);
  EXPECT_TRUE(Has(full.err, "vostrel-pose: error: cannot write the events file /dev/full")) << full.err;
  // Frames 0 to 20 make 21 lines: the line of frame 20 is already out when its event fails, and
  // the run stops there, short of the 25 frames. The summary still counts what was done.
  EXPECT_EQ(full.lines.size(), 21u);
  EXPECT_TRUE(Has(full.err, "vostrel-pose: summary: frames=21")) << full.err;
}

// Colour of the banner's top-left corner (its margin, free of text) in an
// annotated picture.
cv::Vec3b BannerCorner(const std::string& picture) {
  const cv::Mat image = cv::imread(picture);
  EXPECT_FALSE(image.empty()) << picture;
  // The expectation above records the failure but does not return, and taking a region of an empty
  // picture would throw. The black returned here is near none of the corner colours the test
  // expects.
  if (image.empty()) return {};
  // Averages four pixels, since JPEG compression shifts single ones. The channels are in OpenCV's
  // order: blue, green, red.
  const cv::Scalar mean = cv::mean(image(cv::Rect(0, 0, 2, 2)));
  return cv::Vec3b(cv::saturate_cast<uint8_t>(mean[0]), cv::saturate_cast<uint8_t>(mean[1]),
                   cv::saturate_cast<uint8_t>(mean[2]));
}

bool Near(const cv::Vec3b& a, const cv::Vec3b& b) {
  for (int c = 0; c < 3; ++c) {
    // The bytes are promoted to int before the subtraction, so a negative difference does not
    // wrap. A tolerance of 40 absorbs JPEG loss and still keeps the banner colours apart: grey
    // (90, 90, 90) and green (40, 130, 0) differ by 90 in red.
    if (std::abs(a[c] - b[c]) > 40) return false;
  }
  return true;
}

TEST(VostrelPose_Posture, BannerShowsTheStablePostureBesideTheFrame) {
  ScratchDir dir;
  // 10 fps, stable after 0.5 s: nothing stable in frames 0-4, none from 5,
  // head down (from 1.0 s) from frame 15.
  const std::string video = WritePostureVideo(dir, "banner.avi", Repeat('N', 10) + Repeat('H', 15));
  const std::string out = dir.path("frames");
  const PoseRun run = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--track", "--quiet", "--stable-after",
                               "0.5", "-o", out, video});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 25u);
  struct Expect {
    int frame;
    Json stable;
    cv::Vec3b corner;
  };
  // Frame 12, at 1.2 s, is the telling one: head down has lasted only 0.2 s of the 0.5 s needed,
  // and none, last seen at 0.9 s, is still within the default 1 s of survival.
  const Expect expected[] = {{2, nullptr, {90, 90, 90}},
                             {7, "none", {40, 130, 0}},
                             {12, "none", {40, 130, 0}},  // the frame says head down, the banner still none
                             {22, "head_down_or_lying", {0, 0, 190}}};
  for (const Expect& e : expected) {
    EXPECT_EQ(run.lines[e.frame]["posture"]["stable"], e.stable) << e.frame;
    char name[32];
    // Annotated frames are named after the video's stem and the frame index, padded to six digits.
    std::snprintf(name, sizeof name, "/banner_%06d.jpg", e.frame);
    const cv::Vec3b corner = BannerCorner(out + name);
    EXPECT_TRUE(Near(corner, e.corner)) << "frame " << e.frame << ": " << corner;
  }
}

// Pixels of a box's bottom edge (the banner may cover the top one) that are
// near white and near the dark grey under the dashes.
std::pair<int, int> DashPixels(const cv::Mat& image, const Json& box) {
  // The box is x1, y1, x2, y2 in pixels of this picture, and it must lie inside it, since the
  // pixels are read without a bounds check here.
  const int x1 = box[0], x2 = box[2], y2 = box[3];
  int white = 0, dark = 0;
  for (int x = x1; x <= x2; ++x) {
    const cv::Vec3b p = image.at<cv::Vec3b>(y2, x);
    // A pixel counts only if all three channels agree, so a coloured edge with one strong channel
    // falls in neither count.
    if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++white;
    if (p[0] < 130 && p[1] < 130 && p[2] < 130) ++dark;
  }
  return {white, dark};
}

TEST(VostrelPose_Posture, APersonTooPoorlySeenToJudgeIsDrawnAsNotJudged) {
  ScratchDir dir;
  const std::string video = WritePostureVideo(dir, "person.avi", Repeat('N', 3));
  // The same video is run twice: its 11 visible keypoints are too few for a minimum of 17 but
  // enough for 5, so only the judgement differs.
  for (const char* min_visible : {"17", "5"}) {
    SCOPED_TRACE(min_visible);
    // A folder for each run, so that the second cannot pass or fail on pictures left by the first.
    const std::string out = dir.path(std::string("frames") + min_visible);
    const PoseRun run = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--quiet", "--min-visible-kpts",
                                 min_visible, "-o", out, video});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 3u);
    const Json& line = run.lines[1];
    ASSERT_EQ(line["people"].size(), 1u);
    const cv::Mat image = cv::imread(out + "/person_000001.jpg");
    ASSERT_FALSE(image.empty());
    const auto [white, dark] = DashPixels(image, line["people"][0]["box"]);
    if (std::string(min_visible) == "17") {
      // 11 keypoints are visible: the person is stored, not judged.
      EXPECT_EQ(line["code"], -2);
      EXPECT_EQ(line["posture"]["code"], 4);
      // Dashes must show both colours along the edge; a solid line would give many pixels of one
      // and few of the other.
      EXPECT_GT(white, 15);
      EXPECT_GT(dark, 15);
    } else {
      // A plain box in its colour; only the keypoints' rings at the corner are white.
      EXPECT_EQ(line["code"], 0);
      EXPECT_LT(white, 10);
      EXPECT_EQ(dark, 0);
    }
  }
}

TEST(VostrelPose_Posture, ASummaryWithoutEpisodesSaysWhy) {
  ScratchDir dir;
  std::string alternating;
  // 60 frames, or 5.9 s, is long enough for a stable posture, but each of the two has only half of
  // the frames, below the 60 % needed.
  for (int i = 0; i < 30; ++i) alternating += "NU";
  struct Row {
    const char* what;
    std::string script;
    std::vector<std::string> args;
    const char* reason;  // empty: there are episodes and no reason line
  };
  // At 10 fps, 5 frames span 0.4 s. With --every 20 the judged frames are 0, 20, 40, 60 and 80,
  // each 2 s apart and so beyond the 1 s of survival, although they span 8 s. The last row holds
  // none for 2.4 s and gets its episode.
  const Row rows[] = {
      {"short", Repeat('N', 5), {}, "the judged frames of an input span at most 0.400 s, less than --stable-after 2\n"},
      {"sparse", Repeat('N', 81), {"--every", "20"},
       "judged frames are never closer than 2.000 s, more than --survive 1, so every one starts afresh\n"},
      {"flicker", alternating, {},
       "no posture held for --stable-after 2 with 60 % of the frames or more (the verdicts changed too often)\n"},
      {"held", Repeat('N', 25), {}, ""},
  };
  for (const Row& r : rows) {
    const std::string video = WritePostureVideo(dir, std::string(r.what) + ".avi", r.script);
    std::vector<std::string> args = {"-m", CliFixture("posture.onnx"), "--posture", "--quiet"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back(video);
    const PoseRun run = RunPose(args);
    ASSERT_EQ(run.exit_code, 0) << r.what << run.err;
    // True for the row that does have an episode: it is the reason that is absent, so the all-zero
    // episodes line must be absent too.
    const bool none = std::string(r.reason).empty();
    EXPECT_EQ(Has(run.err, "summary: episodes none=0 cheek_on_hand=0 head_down_or_lying=0 uneven_shoulders=0 away=0\n"),
              !none)
        << r.what << run.err;
    if (none) {
      EXPECT_FALSE(Has(run.err, "no episodes")) << r.what << run.err;
    } else {
      // Right after the episodes line.
      EXPECT_TRUE(Has(run.err, "away=0\nvostrel-pose: summary: no episodes: " + std::string(r.reason)))
          << r.what << run.err;
    }
  }
}

TEST(VostrelPose_Posture, SmoothFiltersTheTrackedKeypointsAndNeedsTrack) {
  ScratchDir dir;
  // The left shoulder drops by 10 px (46 to 56) where the script turns to
  // uneven shoulders, at frame 5.
  const std::string video = WritePostureVideo(dir, "smooth.avi", Repeat('N', 5) + Repeat('U', 25));
  const PoseRun plain = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--track", "--quiet", video});
  const PoseRun smooth =
      RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--track", "--smooth", "--quiet", video});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_EQ(smooth.exit_code, 0) << smooth.err;
  ASSERT_EQ(smooth.lines.size(), 30u);
  auto shoulder_y = [](const PoseRun& run, size_t frame) {
    // Keypoint 5 is the left shoulder, and element 1 of a keypoint is its y.
    return run.lines[frame]["people"][0]["keypoints"][5][1].get<double>();
  };
  EXPECT_NEAR(shoulder_y(plain, 5), 56.0, 0.5);
  EXPECT_NEAR(shoulder_y(smooth, 4), 46.0, 0.5);
  // Filtered at the video's 10 frames a second: part of the way at once,
  // all of it within a few frames.
  EXPECT_GT(shoulder_y(smooth, 5), 47.0);
  // The unfiltered value is at 56 in this very frame. Staying between 47 and 54 shows that the
  // filter moves at once but does not pass the whole jump through.
  EXPECT_LT(shoulder_y(smooth, 5), 54.0);
  EXPECT_NEAR(shoulder_y(smooth, 29), 56.0, 0.5);
  // Uneven shoulders begin at 0.5 s and need 2 s to become stable, so frame 29, at 2.9 s, leaves
  // some room for the filter's delay.
  EXPECT_EQ(smooth.lines[29]["posture"]["stable"], "uneven_shoulders");

  // Without --track the option is refused as a bad command line, before any frame line is written.
  const PoseRun untracked = RunPose({"-m", CliFixture("posture.onnx"), "--posture", "--smooth", video});
  EXPECT_EQ(untracked.exit_code, 2);
  EXPECT_TRUE(Has(untracked.err, "vostrel-pose: error: --smooth needs --track\n")) << untracked.err;
  EXPECT_TRUE(untracked.out.empty());
}

}  // namespace
