// The report's parts in process: sessions built from records, the
// timeline's geometry, the texts and encodings of the page.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vostrel/posture_timeline.h>

#include "base64.h"
#include "html_report.h"
#include "layout.h"
#include "line_intake.h"
#include "line_reader.h"
#include "pose_lines.h"
#include "session.h"

#include <unistd.h>

namespace {

using vostrel_lines::EventRecord;
using vostrel_lines::FrameRecord;
using vostrel_report::Episode;
using vostrel_report::Section;
using vostrel_report::SessionBuilder;

// A negative `end` or `duration` leaves that optional field unset, while 0.0 counts as given. An
// alert can so carry a duration without an end.
EventRecord Event(const char* type, const char* posture, int32_t code, double start, double end = -1.0,
                  double duration = -1.0, const char* source = "desk.avi") {
  EventRecord e;
  e.event = type;
  e.posture = posture;
  e.code = code;
  e.start_ms = start;
  if (end >= 0.0) e.end_ms = end;
  if (duration >= 0.0) e.duration_ms = duration;
  e.source = source;
  return e;
}

// A frame line of posture.onnx's kind: `state` is the frame's own verdict
// (5: nobody), `stable` the stable posture after it.
FrameRecord Frame(int64_t index, double t, int32_t state, std::optional<int32_t> stable = {}, double since = 0.0,
                  const char* source = "desk.avi") {
  FrameRecord f;
  f.source = source;
  f.frame = index;
  f.frame_id = std::string(source) + ":" + std::to_string(index);
  f.timestamp_ms = t;
  f.has_posture = true;
  // An empty frame is told by its code, -2, together with posture code 4, and leaves the people
  // count at its default. The other states are frames of code 0 with one person, whose posture
  // code is the state itself.
  if (state == 5) {
    f.code = -2;
    f.posture_code = 4;
  } else {
    f.code = 0;
    f.people = 1;
    f.posture_code = state;
  }
  f.stable = stable;
  f.stable_since_ms = since;
  return f;
}

TEST(VostrelReport_Session, EventsMakeEpisodesAlertsAndTotals) {
  SessionBuilder b;
  b.BeginFile();
  // The started and ended lines of one episode share posture and start time and must come out as
  // one episode: the five lines up to 6500 ms give two.
  b.AddEvent(Event("started", "none", -1, 0.0));
  b.AddEvent(Event("ended", "none", -1, 0.0, 3000.0, 3000.0));
  b.AddEvent(Event("started", "head_down_or_lying", 2, 3100.0));
  b.AddEvent(Event("alert", "head_down_or_lying", 2, 3100.0, -1.0, 3000.0));
  b.AddEvent(Event("ended", "head_down_or_lying", 2, 3100.0, 6500.0, 3400.0));
  // An ended line whose started line was not given says all there is.
  b.AddEvent(Event("ended", "away", 5, 6600.0, 9000.0, 2400.0));
  // A second input, interleaved, and one still open when the lines end.
  b.AddEvent(Event("started", "uneven_shoulders", 3, 500.0, -1.0, -1.0, "other.avi"));
  b.AddEvent(Event("alert", "uneven_shoulders", 3, 500.0, -1.0, 1500.0, "other.avi"));
  const std::vector<Section> s = b.Finish();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "desk.avi");
  ASSERT_EQ(s[0].episodes.size(), 3u);
  EXPECT_TRUE(s[0].episodes_from_events);
  EXPECT_TRUE(s[0].alerts_known);
  EXPECT_TRUE(s[0].has_span);
  EXPECT_EQ(s[0].start_ms, 0.0);
  EXPECT_EQ(s[0].end_ms, 9000.0);
  ASSERT_EQ(s[0].alerts.size(), 1u);
  // An alert fires at its episode's start plus the duration it reports: 3100 + 3000 = 6100.
  EXPECT_EQ(s[0].alerts[0].at_ms(), 6100.0);
  const vostrel_report::SectionTotals t = vostrel_report::Totals(s[0]);
  EXPECT_EQ(t.span_ms, 9000.0);
  // The totals are indexed in the page's order of states, not by posture code: 0 is none, 2
  // head_down_or_lying and 4 away, though away has code 5.
  EXPECT_EQ(t.states[0].time_ms, 3000.0);
  EXPECT_EQ(t.states[2].time_ms, 3400.0);
  EXPECT_EQ(t.states[2].longest_ms, 3400.0);
  EXPECT_EQ(t.states[4].episodes, 1);
  EXPECT_EQ(t.states[1].episodes, 0);
  // The 200 ms are the two gaps between episodes, 3000 to 3100 and 6500 to 6600.
  EXPECT_NEAR(t.unknown_ms, 200.0, 1e-9);

  // Open to the end of what its lines show: its alert at 2000 ms.
  ASSERT_EQ(s[1].episodes.size(), 1u);
  EXPECT_TRUE(s[1].episodes[0].open);
  EXPECT_EQ(s[1].episodes[0].end_ms, 2000.0);
  EXPECT_EQ(s[1].start_ms, 500.0);
}

TEST(VostrelReport_Session, FramesRebuildTheTimelinesEpisodes) {
  // None held from 0 (stable at 2.0 s), a one-frame flicker, then nobody
  // from 3.0 s (stable at 5.0 s) to the end at 6.0 s.
  SessionBuilder b;
  b.BeginFile();
  int64_t i = 0;
  // Steps of 500 ms from 0 to 6000, both ends included, make the 13 frames counted below. The
  // flicker at 1500 never becomes the stable posture, so it must neither start an episode nor
  // split the first one.
  for (double t = 0.0; t <= 6000.0; t += 500.0, ++i) {
    int32_t state = t < 3000.0 ? -1 : 5;
    if (t == 1500.0) state = 2;
    std::optional<int32_t> stable;
    double since = 0.0;
    if (t >= 2000.0 && t < 4500.0) stable = -1;  // survives 1 s after its last frame at 2.5 s... here to 4.0
    // The line at 5000 is the first to report nobody as stable, but it dates the posture back to
    // 3000. The episode must start at that earlier time, not at the line that reveals it.
    if (t >= 5000.0) {
      stable = 5;
      since = 3000.0;
    }
    b.AddFrame(Frame(i, t, state, stable, since));
  }
  const std::vector<Section> s = b.Finish();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].episodes_from_events);
  EXPECT_FALSE(s[0].alerts_known);
  ASSERT_EQ(s[0].episodes.size(), 2u);
  EXPECT_EQ(s[0].episodes[0].code, -1);
  EXPECT_EQ(s[0].episodes[0].start_ms, 0.0);
  // The stable posture is still none at 4000, but the last frame that shows it itself is the one
  // at 2500, and that is where the episode ends.
  EXPECT_EQ(s[0].episodes[0].end_ms, 2500.0);  // its last frame of its own state
  EXPECT_EQ(s[0].episodes[1].code, 5);
  EXPECT_EQ(s[0].episodes[1].start_ms, 3000.0);
  EXPECT_EQ(s[0].episodes[1].end_ms, 6000.0);  // the input's end closes it
  EXPECT_EQ(s[0].frames, 13);
  EXPECT_EQ(s[0].start_ms, 0.0);
  EXPECT_EQ(s[0].end_ms, 6000.0);
}

TEST(VostrelReport_Session, FramesFindTheirInput) {
  // A folder's pictures name themselves, its events the folder; its record
  // on the first frame line ties them together. A later file without
  // records groups by source.
  SessionBuilder b(true, true);
  b.BeginFile();
  FrameRecord first = Frame(0, 0.0, -1, {}, 0.0, "shots/a.png");
  // Without a timestamp the only clock left is the frame index with the record's `stills_fps`,
  // which is what the 500 ms end below rests on.
  first.timestamp_ms.reset();
  vostrel_lines::InputRecord in;
  in.name = "shots";
  in.kind = "folder";
  in.stills_fps = 2.0;
  first.input = in;
  b.AddFrame(first);
  FrameRecord second = Frame(1, 0.0, -1, {}, 0.0, "shots/b.png");
  second.timestamp_ms.reset();
  b.AddFrame(second);
  // This event names the folder and not a picture, so it has to join the section of the two frames
  // above instead of opening a fourth one.
  b.AddEvent(Event("ended", "none", -1, 0.0, 500.0, 500.0, "shots"));
  b.AddFrame(Frame(0, 0.0, 2, {}, 0.0, "clip.avi"));
  b.BeginFile();
  b.AddFrame(Frame(5, 40.0, 2, {}, 0.0, "cam.avi"));
  const std::vector<Section> s = b.Finish();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "shots");
  EXPECT_EQ(s[0].frames, 2);
  EXPECT_EQ(s[0].end_ms, 500.0);  // index 1 over 2 a second
  ASSERT_EQ(s[0].frame_refs.size(), 2u);
  // The picture's name is built from the source's base name without its extension and the frame
  // index padded to six digits.
  EXPECT_EQ(s[0].frame_refs[1].picture, "b_000001.jpg");
  EXPECT_EQ(s[0].frame_refs[1].ordinal, 1);
  EXPECT_EQ(s[1].name, "clip.avi");
  // The ordinal runs on across the inputs of one file: this frame has index 0 in its own clip, but
  // two frame lines came before it.
  EXPECT_EQ(s[1].frame_refs[0].ordinal, 2);
  EXPECT_EQ(s[2].name, "cam.avi");
}

TEST(VostrelReport_Session, AnEpisodeWithoutItsEndedLineEndsWhereTheFramesSay) {
  SessionBuilder b;
  b.BeginFile();
  for (int64_t i = 0; i < 10; ++i) {
    const double t = 100.0 * static_cast<double>(i);
    // Frames 0 to 6 show posture 3 and frames 7 to 9 nobody, while the stable posture stays 3 from
    // frame 2 to the last. The end must therefore be frame 6, at 600 ms, and not the last frame at
    // 900.
    b.AddFrame(Frame(i, t, i < 7 ? 3 : 5, i >= 2 ? std::optional<int32_t>(3) : std::nullopt, 0.0));
  }
  // Added after the frames on purpose of the case: the lone started line gives the episode, and
  // the frames supply the end that no ended line gives.
  b.AddEvent(Event("started", "uneven_shoulders", 3, 0.0));
  const std::vector<Section> s = b.Finish();
  ASSERT_EQ(s[0].episodes.size(), 1u);
  EXPECT_FALSE(s[0].episodes[0].open);
  EXPECT_EQ(s[0].episodes[0].end_ms, 600.0);
}

// The library's own timeline is the oracle: frames of flickering postures,
// with the stable posture it gives after each, must rebuild exactly the
// episodes of its ended events.
TEST(VostrelReport_Session, RebuiltEpisodesAreTheTimelinesOwn) {
  // A fixed seed makes every execution draw the same sequences, so a run number in a failure
  // message can be reproduced. Adding or removing a draw changes all that follow.
  std::mt19937 random(25);
  const int32_t states[] = {-1, 1, 2, 3, 5, 0};  // 0: a frame that cannot be judged
  for (int run = 0; run < 60; ++run) {
    vostrel::PostureTimelineOptions options;
    // The two remainders pair each stable time (0 to 1.5 s) with each survival time (0 to 1 s).
    // The twelve pairs come round five times in 60 runs.
    options.stable_after_s = (run % 4) * 0.5;
    options.survive_s = (run % 3) * 0.5;
    vostrel::PostureTimeline timeline;
    ASSERT_EQ(timeline.configure(options), vostrel::kTimelineOk);
    SessionBuilder builder;
    builder.BeginFile();
    std::vector<Episode> ended;
    int32_t held = -1, person = 0;
    const double flicker = 0.05 * (run % 6);
    for (int64_t i = 0; i < 600; ++i) {
      // The remainder of 5 leaves out the last entry, 0, so a held posture can always be judged.
      // Frames that cannot be judged come only from the flicker below, which draws from all six
      // entries.
      if (random() % 40 == 0) held = states[random() % 5];
      // Now and then another person sits down: with tracking, a new episode.
      if (run % 2 == 1 && random() % 150 == 0) ++person;
      // The chance of a flicker is 0 to 25 percent by run: run 3 has 0.15, so draws below 150 of
      // 1000 replace the held state. The draw may also pick the held state again.
      const int32_t state = random() % 1000 < flicker * 1000 ? states[random() % 6] : held;
      PoseFrameResult r{};
      int code = 0;
      if (state == 5) {
        code = -2;
        r.posture_code = 4;
      } else if (state == 0) {
        code = -3;
      } else {
        // One empty detection with one set of keypoints stands for a person. The other two
        // branches leave both lists empty, and only the code tells nobody from a frame that cannot
        // be judged.
        r.det.resize(1);
        r.kpt.resize(1);
        r.posture_code = state;
        r.track_ids = {person};
      }
      // The timeline counts in seconds and the records in milliseconds, hence the factor 1e3
      // wherever a time passes from one to the other.
      const double t = 0.1 * static_cast<double>(i);
      for (const vostrel::PostureEvent& e : timeline.update(r, code, t).events) {
        if (e.type == vostrel::PostureEventType::ended) ended.push_back({e.code, e.start_s * 1e3, e.end_s * 1e3, false});
      }
      // The helper has no form for a frame that cannot be judged, so it is built as posture -1 and
      // then given code -3 and no people, matching the result the timeline received.
      FrameRecord f = Frame(i, t * 1e3, state == 0 ? -1 : state);
      if (state == 0) {
        f.code = -3;
        f.people = 0;
      }
      // Read after the update, since a frame line carries the stable posture that holds once its
      // own frame has been counted. While it is unknown the field stays unset.
      if (timeline.stable_posture() != vostrel::kPostureUnknown) {
        f.stable = timeline.stable_posture();
        f.stable_since_ms = timeline.stable_since_s() * 1e3;
      }
      if (i == 0) {
        // The timeline's settings, as the first frame's input record gives them.
        vostrel_lines::InputRecord in;
        in.name = "desk.avi";
        in.kind = "video";
        in.timeline = vostrel_lines::TimelineSettings{options.stable_after_s, options.survive_s, {}};
        f.input = in;
      }
      builder.AddFrame(f);
    }
    // Finishing at 59.9 s, the time of frame 599, closes what is still open. Without these events
    // the builder would have a last episode that the oracle lacks.
    for (const vostrel::PostureEvent& e : timeline.finish(0.1 * 599).events) {
      ended.push_back({e.code, e.start_s * 1e3, e.end_s * 1e3, false});
    }
    // The comparison below goes index by index in order of start, whereas these were collected in
    // the order in which they ended.
    std::sort(ended.begin(), ended.end(), [](const Episode& a, const Episode& b) { return a.start_ms < b.start_ms; });
    const std::vector<Section> s = builder.Finish();
    ASSERT_EQ(s.size(), 1u);
    // Fatal on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(s[0].episodes.size(), ended.size()) << "run " << run;
    for (size_t k = 0; k < ended.size(); ++k) {
      EXPECT_EQ(s[0].episodes[k].code, ended[k].code) << "run " << run << " episode " << k;
      EXPECT_NEAR(s[0].episodes[k].start_ms, ended[k].start_ms, 1e-6) << "run " << run << " episode " << k;
      EXPECT_NEAR(s[0].episodes[k].end_ms, ended[k].end_ms, 1e-6) << "run " << run << " episode " << k;
    }
  }
}

TEST(VostrelReport_Layout, SliversAreDrawnTogetherAndLongEpisodesApart) {
  using vostrel_report::Span;
  // 1000 s over 1000 units: a unit a second.
  const vostrel_report::Axis axis = vostrel_report::MakeAxis(0.0, 1000e3, 0.0, 1000.0);
  struct Case {
    const char* name;
    std::vector<Span> spans;
    std::vector<int64_t> counts;  // episodes per bar
  };
  // The counts show which neighbours share a bar: {1, 2} means the long episode stands alone and
  // the two slivers after it are drawn as one. Together they must add up to the number of spans.
  const Case cases[] = {
      {"two long episodes a second apart stay apart", {{0, 100e3}, {101e3, 200e3}}, {1, 1}},
      {"slivers a second apart merge", {{0, 1e3}, {2e3, 3e3}, {4e3, 5e3}}, {3}},
      {"slivers far apart stay apart", {{0, 1e3}, {100e3, 101e3}}, {1, 1}},
      {"a long episode does not swallow the slivers after it", {{0, 100e3}, {100.5e3, 101e3}, {102e3, 102.5e3}},
       {1, 2}},
      {"a sliver right before a long episode stays a bar of its own", {{0, 1e3}, {1.5e3, 100e3}}, {1, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<vostrel_report::Bar> bars = vostrel_report::RowBars(c.spans, axis);
    std::vector<int64_t> counts;
    for (const auto& bar : bars) {
      counts.push_back(bar.count);
      EXPECT_GE(bar.x1 - bar.x0, vostrel_report::kMinBarWidth) << c.name;
    }
    EXPECT_EQ(counts, c.counts) << c.name;
  }
  // A 100 ms episode at the very end is widened inside the axis.
  const auto end = vostrel_report::RowBars({{999.9e3, 1000e3}}, axis);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_DOUBLE_EQ(end[0].x1, 1000.0);
  // The episode is only 0.1 unit wide, from 999.9 to 1000. The bar grows to 2 units, and as its
  // right edge may not pass the axis, all the growth goes to the left.
  EXPECT_DOUBLE_EQ(end[0].x0, 998.0);
  const auto merged = vostrel_report::RowBars({{0, 1e3}, {2e3, 3e3}}, axis);
  // A merged bar reports the time of its episodes, 1 s + 1 s, and not the 3 s it stretches over;
  // `last_ms` is the end of the last one.
  EXPECT_EQ(merged[0].time_ms, 2e3);
  EXPECT_EQ(merged[0].last_ms, 3e3);

  // The first two spans overlap and act as one from 100 to 300, so no gap may appear between them.
  // The stretches before the first span and after the last count as gaps too.
  const std::vector<Span> gaps = vostrel_report::Uncovered({{100, 200}, {150, 300}, {400, 500}}, 0, 600);
  ASSERT_EQ(gaps.size(), 3u);
  EXPECT_EQ(gaps[0].start_ms, 0);
  EXPECT_EQ(gaps[0].end_ms, 100);
  EXPECT_EQ(gaps[1].start_ms, 300);
  EXPECT_EQ(gaps[1].end_ms, 400);
  EXPECT_EQ(gaps[2].start_ms, 500);
  EXPECT_TRUE(vostrel_report::Uncovered({{0, 600}}, 0, 600).empty());
}

TEST(VostrelReport_Layout, MarksFallOnRoundTimes) {
  struct Case {
    double span_ms, step_ms;
  };
  // The second argument bounds the steps in a span. An hour gets 600 s, six steps, because 5
  // minutes would make twelve; 600 s with steps of 60 s shows that exactly ten is still allowed.
  const Case cases[] = {{9e3, 1e3}, {30e3, 5e3}, {90e3, 10e3}, {600e3, 60e3}, {3600e3, 600e3},
                        {8 * 3600e3, 3600e3}, {24 * 3600e3, 3 * 3600e3}, {30 * 86400e3, 3 * 86400e3}};
  for (const Case& c : cases) EXPECT_EQ(vostrel_report::MarkStep(c.span_ms, 10), c.step_ms) << c.span_ms;
  // On a wall clock that starts at 10:07:30, marks of 10 minutes fall on 10:10, 10:20, ...
  const vostrel_report::Axis axis = vostrel_report::MakeAxis(0.0, 3600e3, 0.0, 100.0);
  const double offset = (10 * 3600 + 7 * 60 + 30) * 1000.0;
  const std::vector<double> marks = vostrel_report::Marks(axis, offset, 10);
  ASSERT_FALSE(marks.empty());
  // From 10:07:30 to 10:10:00 is 150 s. Marks are positions on the axis, so the clock offset is
  // added back before testing that they are round.
  EXPECT_DOUBLE_EQ(marks[0], 150e3);
  for (double m : marks) EXPECT_EQ(std::fmod(m + offset, 600e3), 0.0) << m;
  EXPECT_LE(marks.back(), 3600e3);
}

TEST(VostrelReport_Text, DurationsClocksEscapesAndBase64) {
  using vostrel_report::DurationText;
  EXPECT_EQ(DurationText(0.0), "0.0 s");
  EXPECT_EQ(DurationText(3449.0), "3.4 s");
  EXPECT_EQ(DurationText(59949.0), "59.9 s");
  // The unit is chosen after rounding: 59.95 s would round to 60.0 s, so it moves on to minutes.
  // The same holds at 3599.5 s, which becomes an hour instead of 60 minutes.
  EXPECT_EQ(DurationText(59950.0), "1 min 00 s");
  EXPECT_EQ(DurationText(725000.0), "12 min 05 s");
  EXPECT_EQ(DurationText(3599499.0), "59 min 59 s");
  EXPECT_EQ(DurationText(3599500.0), "1 h 00 min");
  EXPECT_EQ(DurationText(7380000.0), "2 h 03 min");
  EXPECT_EQ(DurationText(-5.0), "0.0 s");
  EXPECT_EQ(vostrel_report::ClockText(6100.0), "00:00:06.1");
  // Hours grow past two digits instead of wrapping at a day, and the stray 0.04 ms vanishes in the
  // rounding to tenths.
  EXPECT_EQ(vostrel_report::ClockText(360000e3 + 0.04), "100:00:00.0");
  EXPECT_EQ(vostrel_report::Escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(vostrel_report::Escape("caf\xc3\xa9"), "caf\xc3\xa9");
  // Both the byte that can never occur in UTF-8 and the lead byte cut off from its successor
  // become U+FFFD, one replacement for each bad byte.
  EXPECT_EQ(vostrel_report::Escape("bad\xff\xc3"), "bad\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(vostrel_report::Escape("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  // RFC 4648's vectors.
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) EXPECT_EQ(vostrel_report::Base64(v[0]), v[1]) << v[0];
  // The length is given because the data ends in a zero byte, at which a plain C string would
  // stop.
  EXPECT_EQ(vostrel_report::Base64(std::string("\xff\xfe\x00", 3)), "//4A");
  const std::string policy = vostrel_report::ContentSecurityPolicy();
  EXPECT_EQ(policy.rfind("default-src 'none'; style-src 'sha256-", 0), 0u) << policy;
  // 32 bytes of hash are 44 characters of base64.
  EXPECT_EQ(policy.find("'; img-src data:;"), 38u + 44u) << policy;
}

TEST(VostrelReport_Lines, LinesAreSplitAndTheCutLastOneIsKnown) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "first\n\nthird\r\nlast without newline";
  // The short text fits the pipe's buffer, so it can be written before anyone reads. Closing the
  // write end afterwards is what gives the reader its end of input.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  std::vector<std::string> lines;
  std::vector<bool> cut;
  std::string error;
  ASSERT_TRUE(vostrel_report::ReadLines(
      fds[0],
      [&](int64_t n, std::string_view t, bool c) {
        // Numbers start at 1 and count the empty line as well, so they agree with what an editor
        // shows.
        EXPECT_EQ(n, static_cast<int64_t>(lines.size()) + 1);
        lines.emplace_back(t);
        cut.push_back(c);
      },
      error));
  ::close(fds[0]);
  // Only the newline is removed: the carriage return stays on the third line, and the empty line
  // is still delivered.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "third\r", "last without newline"}));
  EXPECT_EQ(cut, (std::vector<bool>{false, false, false, true}));

  // Unreadable lines: named, counted, and past the first few only counted.
  SessionBuilder builder;
  vostrel_report::LineIntake intake(builder);
  intake.BeginFile("f.jsonl");
  for (int64_t n = 1; n <= 15; ++n) intake.Line(n, "{", false);
  intake.Line(16, "   ", false);
  intake.Line(17, R"({"event":"ended","posture":"away","code":5,"start_ms":0,"end_ms":5,"duration_ms":5,)"
                  R"("track_id":null,"source":"x"})", false);
  intake.Line(18, R"({"event":"ended")", true);
  intake.EndFile();
  const std::vector<std::string> messages = intake.TakeMessages();
  ASSERT_EQ(messages.size(), 11u);
  EXPECT_EQ(messages[0].rfind("f.jsonl:1: not JSON: ", 0), 0u) << messages[0];
  EXPECT_EQ(messages[10], "f.jsonl: 6 more lines could not be read");
  EXPECT_EQ(intake.records(), 1);
  EXPECT_EQ(intake.problems(), 16);
  EXPECT_EQ(intake.first_problems().size(), 10u);
}

}  // namespace
