// The posture timeline over hand-built frame sequences.
//
// A sequence is a string, one character per frame, frame i at time i / fps:
//   n none, c cheek on hand, h head down or lying, u uneven shoulders
//   (inference returned 0 with one person);
//   a away (-2, posture code 4, nobody stored), A away with an unusable
//   person stored, e empty frame without classification (0, nobody);
//   ? refused frame (-3), f failed run (-2, reset result).
// Track ids, when given, are one character per frame: a digit or '.' for -1.
// Events are written "@<frame time> <type> <name> <start>[-<end> (<duration>)][ +<span>][ #<track>]".
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vostrel/posture_timeline.h"

namespace {

using vostrel::PostureEvent;
using vostrel::PostureEventType;
using vostrel::PostureTimeline;
using vostrel::PostureTimelineOptions;
using vostrel::PostureUpdate;

// Serves two purposes: as an invalid timestamp or option, and in Case::finish_at as the mark for
// not calling finish. Tests for it must use isnan, since NaN differs from itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One inference call as the timeline sees it: the record and the return code. Both are needed,
// because the same record can mean different states under different codes.
struct Frame {
  PoseFrameResult result{};
  int rc = 0;
};

// Box, scores and keypoints are the same for all postures, so two such frames differ in nothing
// but the code and any difference in events comes from it.
PoseFrameResult WithPerson(int32_t code) {
  PoseFrameResult r{};
  r.has_person = true;
  r.det = {DetInf{10, 10, 90, 90, 0.9f}};
  r.kpt = {std::vector<KptInf>(17, KptInf{50.0f, 50.0f, 0.9f})};
  r.posture_code = code;
  r.side_face = false;
  return r;
}

// No person means no detections and no keypoints, so a track string assigns no ids to such a
// frame.
PoseFrameResult Empty(int32_t code) {
  PoseFrameResult r{};
  r.has_person = false;
  r.posture_code = code;
  r.side_face = false;
  return r;
}

// A zero track character leaves track_ids empty, while '.' stores the id -1. Both are ways of
// having no track, and the sequences cover either.
Frame MakeFrame(char c, char track) {
  Frame f;
  switch (c) {
    case 'n': f.result = WithPerson(-1); break;
    case 'c': f.result = WithPerson(1); break;
    case 'h': f.result = WithPerson(2); break;
    case 'u': f.result = WithPerson(3); break;
    case 'a': f.result = Empty(4); f.rc = -2; break;
    // Keeps a detection although the state is away, so a track id can be attached to it; this is
    // what the case about a change of track during away frames needs.
    case 'A': f.result = WithPerson(4); f.rc = -2; break;
    // The return code stays 0 here. The failed run below has the same record and -2, and that code
    // is the whole difference between away and unknown.
    case 'e': f.result = Empty(-1); break;
    case '?': f.result = WithPerson(2); f.rc = -3; break;  // untouched record: must not be read
    case 'f': f.result = Empty(-1); f.rc = -2; break;
    // Marks the test as failed but goes on with a default frame, as a function that returns a
    // value cannot use a fatal assertion.
    default: ADD_FAILURE() << "bad frame character " << c;
  }
  // One id per detection, so the list matches det in length. '7' - '0' gives 7, hence ids are
  // limited to a single digit.
  if (track != 0) f.result.track_ids.assign(f.result.det.size(), track == '.' ? -1 : track - '0');
  return f;
}

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// Turns an event into one line for comparison. An episode found ended at 3.5 but last confirmed at
// 2 reads "@3.5 ended none 0-2 (2)": the first number is when the event came, the others are what
// it carries.
std::string Describe(double at, const PostureEvent& e) {
  std::string s = "@" + Num(at) + " " + vostrel::posture_event_name(e.type) + " " + e.name + " " + Num(e.start_s);
  // The end time and the total length are printed for ended events alone; an alert shows the time
  // reached so far, and a start shows neither.
  if (e.type == PostureEventType::ended) s += "-" + Num(e.end_s) + " (" + Num(e.duration_s) + ")";
  if (e.type == PostureEventType::alert) s += " +" + Num(e.duration_s);
  if (e.track_id >= 0) s += " #" + std::to_string(e.track_id);
  // The name always belongs to the code.
  EXPECT_STREQ(e.name, vostrel::posture_name(e.code));
  return s;
}

// The cases are written with positional braces, so the order of these fields is fixed by the
// table; a new field belongs at the end with a default.
struct Case {
  const char* what;
  const char* frames;
  std::vector<std::string> events;
  PostureTimelineOptions options = {};
  // Empty means that no frame gets an id list. Otherwise it needs at least one character per
  // frame, as Feed reads it with at(), which throws past the end.
  const char* tracks = "";
  double fps = 2.0;
  double finish_at = kNaN;  // finish() after the last frame unless NaN
};

// Runs one case through an existing timeline and returns the events as text. The timeline belongs
// to the caller and keeps its state, so tests can feed a sequence and then go on by hand.
std::vector<std::string> Feed(PostureTimeline& timeline, const Case& c) {
  std::vector<std::string> events;
  const std::string frames = c.frames, tracks = c.tracks;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame f = MakeFrame(frames[i], tracks.empty() ? 0 : tracks.at(i));
    // Computed by division for each frame instead of adding up steps, so errors do not accumulate,
    // yet values such as 23 / 10.0 are still inexact. The last table case depends on that.
    const double t = static_cast<double>(i) / c.fps;
    const PostureUpdate u = timeline.update(f.result, f.rc, t);
    EXPECT_EQ(u.status, vostrel::kTimelineOk) << "frame " << i;
    for (const PostureEvent& e : u.events) events.push_back(Describe(t, e));
  }
  // The finish time must not lie before the last frame, or finish would report a backwards time
  // and the status check would fail.
  if (!std::isnan(c.finish_at)) {
    const PostureUpdate u = timeline.finish(c.finish_at);
    EXPECT_EQ(u.status, vostrel::kTimelineOk);
    for (const PostureEvent& e : u.events) events.push_back(Describe(c.finish_at, e));
  }
  return events;
}

// The keys are posture codes and the values seconds. The stable and survive times keep their
// defaults of 2 and 1.
PostureTimelineOptions Alerts(std::map<int32_t, double> alerts) {
  PostureTimelineOptions o;
  o.alert_after_s = std::move(alerts);
  return o;
}

// The first argument is how long a posture must hold to be confirmed, the second how long a run
// lasts without confirming frames.
PostureTimelineOptions Durations(double stable_after, double survive) {
  PostureTimelineOptions o;
  o.stable_after_s = stable_after;
  o.survive_s = survive;
  return o;
}

// With this option the id is still reported on events, but a new id does not end the episode.
PostureTimelineOptions NoTrackChange() {
  PostureTimelineOptions o;
  o.end_on_track_change = false;
  return o;
}

// Frames every 0.5 s and the default options unless a case says otherwise.
const Case kCases[] = {
    {"a verdict held exactly the stable time is confirmed, with its first appearance as start",
     "hhhhh", {"@2 started head_down_or_lying 0"}},
    {"a verdict shorter than the stable time never becomes stable", "hhhhnnnnn", {"@4 started none 2"}},
    {"a flicker before confirmation neither restarts the verdict nor delays it", "nnnhnnnnn", {"@2 started none 0"}},
    {"the second worked example of the header", "hhnhh", {"@2 started head_down_or_lying 0"}},
    {"a run survives contrary frames that leave its posture half of the judged frames",
     "hhhhh" "nnnnn" "hhhhhhhhhhh", {"@2 started head_down_or_lying 0"}, {}, "", 10.0},
    {"one contrary frame more and the run ends; the posture starts afresh",
     "hhhhh" "nnnnnn" "hhhhhhhhhhhhhhhhhhhhh", {"@3.1 started head_down_or_lying 1.1"}, {}, "", 10.0},
    {"a run survives unknown frames up to the survive time", "hhhhh" "?????????" "hhhhhhh",
     {"@2 started head_down_or_lying 0"}, {}, "", 10.0},
    {"a longer gap ends the run", "hhhhh" "??????????" "hhhhhhhhhhhhhhhhhhhhh",
     {"@3.5 started head_down_or_lying 1.5"}, {}, "", 10.0},
    {"a one-frame flicker inside an episode does not end it (confirming frames exactly the survive time apart)",
     "nnnnnhnnnn", {"@2 started none 0", "@5 ended none 0-4.5 (4.5)"}, {}, "", 2.0, 5.0},
    // The "none" at 3 belongs to both: it is the old episode's last confirming
    // frame, and the new posture's run began at 2.5.
    {"a frame of the stable posture does not end a run", "nnnnnhnhhhhh",
     {"@2 started none 0", "@4.5 ended none 0-3 (3)", "@4.5 started head_down_or_lying 2.5"}},
    {"a confirmed run ends the episode it replaces before its first appearance", "nnnnnhnhhhhh",
     {"@2 started none 0", "@4.5 ended none 0-2 (2)", "@4.5 started head_down_or_lying 2.5"}, Durations(2.0, 5.0)},
    {"several contrary frames within the survive time do not end it", "nnnnnnnnnhhhnnn",
     {"@2 started none 0", "@3.5 ended none 0-3.5 (3.5)"}, {}, "", 4.0, 3.5},
    {"a gap longer than the survive time ends it at the last confirming frame", "nnnnnhhhhhh",
     {"@2 started none 0", "@3.5 ended none 0-2 (2)", "@4.5 started head_down_or_lying 2.5"}},
    {"the worked example of the header", "nnnnnhnnhhhhh",
     {"@2 started none 0", "@5 ended none 0-3.5 (3.5)", "@6 started head_down_or_lying 4"}},
    {"away frames form episodes of their own", "aaaaAAee",
     {"@2 started away 0", "@4 ended away 0-3.5 (3.5)"}, {}, "", 2.0, 4.0},
    {"away frames are contrary frames to a posture", "uuuuuaaauuu",
     {"@2 started uneven_shoulders 0", "@3.5 ended uneven_shoulders 0-2 (2)"}},
    {"unknown frames within the survive time neither confirm nor break", "nn?nnnnfnn",
     {"@2 started none 0", "@5 ended none 0-4.5 (4.5)"}, {}, "", 2.0, 5.0},
    {"unknown frames beyond the survive time end the episode", "nnnnn???n",
     {"@2 started none 0", "@3.5 ended none 0-2 (2)"}},
    {"unknown frames beyond the survive time drop a pending verdict", "nnn???nnnnn", {"@5 started none 3"}},
    {"a change of track ends the episode at once and starts the new person afresh", "nnnnnnnnnn",
     {"@2 started none 0 #1", "@2.5 ended none 0-2 (2) #1", "@4.5 started none 2.5 #2"}, {}, "1111122222"},
    {"a change of track restarts a pending verdict", "hhhhhhh", {"@3 started head_down_or_lying 1 #2"}, {},
     "1122222"},
    {"frames without a track id are no change, and an id is adopted", "hhhhhhh",
     {"@2 started head_down_or_lying 0 #4"}, {}, "..4.4.."},
    {"with the option off a change of track is only reported", "nnnnnnnnnn", {"@2 started none 0 #1"},
     NoTrackChange(), "1111122222"},
    {"away frames cause no change, even with a track id", "nnnnnAnnnn", {"@2 started none 0 #3"}, {},
     "3333393333"},
    {"an alert comes once, at the threshold", "hhhhhhhhhhhh",
     {"@2 started head_down_or_lying 0", "@3 alert head_down_or_lying 0 +3"}, Alerts({{2, 3.0}})},
    {"an alert waits for a confirming frame", "hhhhhnhhh",
     {"@2 started head_down_or_lying 0", "@3 alert head_down_or_lying 0 +3"}, Alerts({{2, 2.5}})},
    {"an alert no longer than the stable time comes with the start", "hhhhhh",
     {"@2 started head_down_or_lying 0", "@2 alert head_down_or_lying 0 +2"}, Alerts({{2, 1.0}})},
    {"every episode gets its own alert; other states have none", "aaaaannnnnnaaaaa",
     {"@2 started away 0", "@2 alert away 0 +2", "@3.5 ended away 0-2 (2)", "@4.5 started none 2.5",
      "@6.5 ended none 2.5-5 (2.5)", "@7.5 started away 5.5", "@7.5 alert away 5.5 +2"},
     Alerts({{vostrel::kPostureAway, 2.0}})},
    {"ended comes before started when the old episode still survives", "nnnnnhhhhh",
     {"@2 started none 0", "@4.5 ended none 0-2 (2)", "@4.5 started head_down_or_lying 2.5"},
     Durations(2.0, 5.0)},
    {"stable time 0 confirms at the first frame", "ncc",
     {"@0 started none 0", "@0.5 ended none 0-0 (0)", "@0.5 started cheek_on_hand 0.5"}, Durations(0.0, 1.0)},
    {"finish drops a pending verdict without an event", "nnnnnhh",
     {"@2 started none 0", "@3.5 ended none 0-2 (2)"}, {}, "", 2.0, 3.5},
    // 2.3 - 0.3 is just below 2 and 4.4 - 3.4 just above 1 in doubles.
    {"times computed as frame / fps meet the thresholds they reach",
     "???" "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh" "nnnnnnnnn" "h",
     {"@2.3 started head_down_or_lying 0.3", "@3.3 alert head_down_or_lying 0.3 +3",
      "@4.4 ended head_down_or_lying 0.3-4.4 (4.1)"},
     Alerts({{2, 3.0}}), "", 10.0, 4.4},
};

// A new timeline per case keeps the cases independent. A refused configuration is fatal, because
// the sequence would then run with other options than the case names.
TEST(Posture_Timeline, Sequences) {
  for (const Case& c : kCases) {
    PostureTimeline timeline;
    ASSERT_EQ(timeline.configure(c.options), vostrel::kTimelineOk) << c.what;
    EXPECT_EQ(Feed(timeline, c), c.events) << c.what << "\n  frames " << c.frames;
  }
}

// A rule that needs every frame since the first appearance to agree cannot
// confirm this: 30 frames a second, one of them contrary.
TEST(Posture_Timeline, OneContraryFrameASecondAt30FpsIsConfirmedOnTime) {
  // Frames 0 to 90 at 30 per second cover exactly 0 to 3 s.
  std::string frames(91, 'h');
  // Contrary frames fall at 15, 45 and 75, that is at 0.5, 1.5 and 2.5 s. Frame 60, where
  // confirmation is due, is a head-down frame.
  for (size_t i = 15; i < frames.size(); i += 30) frames[i] = 'n';
  PostureTimeline timeline;
  EXPECT_EQ(Feed(timeline, Case{"", frames.c_str(), {}, {}, "", 30.0}),
            (std::vector<std::string>{"@2 started head_down_or_lying 0"}));
}

TEST(Posture_Timeline, StablePostureAndTotalsFollowTheEpisodes) {
  PostureTimeline timeline;
  EXPECT_EQ(timeline.stable_posture(), vostrel::kPostureUnknown);
  // Zero stands for no stable posture here, so it has to be read together with stable_posture: an
  // episode may also truly begin at 0.
  EXPECT_EQ(timeline.stable_since_s(), 0.0);
  EXPECT_EQ(timeline.stable_track_id(), -1);

  // none 0..2 (ends at 3.5), head down from 2.5, confirmed at 4.5, last seen at 6.
  Case c{"", "nnnnnhhhhhhhh", {}, {}, "7777777777777"};
  // Thirteen frames at the default 2 per second end at 6 s. No finish time is set, so the
  // head-down episode stays open for the checks below.
  Feed(timeline, c);
  EXPECT_EQ(timeline.stable_posture(), vostrel::kPostureHeadDownOrLying);
  EXPECT_EQ(timeline.stable_since_s(), 2.5);
  EXPECT_EQ(timeline.stable_track_id(), 7);
  // The time runs to the last confirming frame at 2, not to 3.5 where the end was noticed.
  EXPECT_EQ(timeline.totals(-1).time_s, 2.0);
  EXPECT_EQ(timeline.totals(-1).episodes, 1);
  EXPECT_EQ(timeline.totals(2).time_s, 3.5);  // open: 2.5 to 6
  EXPECT_EQ(timeline.totals(2).episodes, 1);
  EXPECT_EQ(timeline.totals(1).episodes, 0);
  EXPECT_EQ(timeline.totals(vostrel::kPostureAway).time_s, 0.0);
  // Codes that are no timeline state count nothing. That includes 4, the code inference gives for
  // nobody, because such frames are kept under away.
  for (int32_t other : {0, 4, 6, -2}) {
    EXPECT_EQ(timeline.totals(other).episodes, 0) << other;
    EXPECT_EQ(timeline.totals(other).time_s, 0.0) << other;
  }

  const PostureUpdate done = timeline.finish(7.0);
  ASSERT_EQ(done.events.size(), 1u);
  // Finish closes the episode at its last confirming frame, 6, and not at the time passed in; the
  // total therefore stays at 3.5.
  EXPECT_EQ(Describe(7.0, done.events[0]), "@7 ended head_down_or_lying 2.5-6 (3.5) #7");
  EXPECT_EQ(timeline.stable_posture(), vostrel::kPostureUnknown);
  EXPECT_EQ(timeline.totals(2).time_s, 3.5);
  EXPECT_EQ(timeline.totals(2).episodes, 1);

  // Nothing is left to close, and the stream may go on from the finish time.
  EXPECT_TRUE(timeline.finish(7.0).events.empty());
  Frame f = MakeFrame('h', 0);
  // Finish also moves the clock: 6.5 lies after the last frame but before the finish at 7, and is
  // refused. Exactly 7 is accepted.
  EXPECT_EQ(timeline.update(f.result, f.rc, 6.5).status, vostrel::kTimelineBackwards);
  EXPECT_EQ(timeline.update(f.result, f.rc, 7.0).status, vostrel::kTimelineOk);
  const PostureUpdate later = timeline.update(f.result, f.rc, 9.0);
  EXPECT_TRUE(later.events.empty());  // the gap of 2 s after 7 starts afresh
  // The two frames at 7 and 9 span the stable time of 2 s, yet the gap exceeds the survive time of
  // 1 s, so the count remains at the one earlier episode.
  EXPECT_EQ(timeline.totals(2).episodes, 1);
}

// A refused call has to leave three things alone: the pending verdict, the clock and the list of
// events. The later frames show the first two.
TEST(Posture_Timeline, BadTimestampsAreRefusedAndChangeNothing) {
  PostureTimeline timeline;
  Feed(timeline, Case{"", "hhhh", {}});  // head down pending since 0, last frame at 1.5
  const Frame h = MakeFrame('h', 0), n = MakeFrame('n', 0);
  struct Bad {
    double t;
    int status;
  };
  // Both update and finish are tried with each bad time. The value 1.25 is finite but lies before
  // the last frame at 1.5.
  for (const Bad& bad : {Bad{kNaN, vostrel::kTimelineNotFinite}, Bad{kInf, vostrel::kTimelineNotFinite},
                         Bad{-kInf, vostrel::kTimelineNotFinite}, Bad{1.25, vostrel::kTimelineBackwards}}) {
    // A contrary frame would replace the pending verdict if it were taken.
    const PostureUpdate u = timeline.update(n.result, n.rc, bad.t);
    EXPECT_EQ(u.status, bad.status) << bad.t;
    EXPECT_TRUE(u.events.empty());
    // If this finish were taken it would drop the pending verdict, and the start at 2 below would
    // not come.
    const PostureUpdate f = timeline.finish(bad.t);
    EXPECT_EQ(f.status, bad.status) << bad.t;
    EXPECT_TRUE(f.events.empty());
  }
  // An equal timestamp is taken; the pending head-down survived the refusals.
  EXPECT_EQ(timeline.update(h.result, h.rc, 1.5).status, vostrel::kTimelineOk);
  // The start time of 0 proves that the run from before the refusals was kept: 2 s after 0 is just
  // the default stable time.
  const PostureUpdate u = timeline.update(h.result, h.rc, 2.0);
  ASSERT_EQ(u.events.size(), 1u);
  EXPECT_EQ(Describe(2.0, u.events[0]), "@2 started head_down_or_lying 0");

  // The very first timestamp may be anything finite, negative included.
  PostureTimeline fresh;
  EXPECT_EQ(fresh.update(h.result, h.rc, -100.0).status, vostrel::kTimelineOk);
  // Also after an accepted frame at a negative time, a non-finite finish is refused by its own
  // code and not as backwards.
  EXPECT_EQ(fresh.finish(kNaN).status, vostrel::kTimelineNotFinite);
}

TEST(Posture_Timeline, BadOptionsAreRefusedAndChangeNothing) {
  PostureTimeline timeline;
  // Values other than the defaults, so that a refused configure which reset the options would be
  // noticed.
  ASSERT_EQ(timeline.configure(Durations(3.0, 1.5)), vostrel::kTimelineOk);
  Feed(timeline, Case{"", "hhhhh", {}});  // pending since 0

  std::vector<PostureTimelineOptions> bad = {Durations(-1.0, 1.0), Durations(2.0, -0.001), Durations(kNaN, 1.0),
                                             Durations(2.0, kInf), Alerts({{2, -1.0}}), Alerts({{2, kNaN}}),
                                             Alerts({{2, kInf}})};
  // These codes have no alert: 0 is unknown, 4 is replaced by away in the timeline, and 6 and -2
  // lie outside the range of states.
  for (int32_t code : {0, 4, 6, -2}) bad.push_back(Alerts({{code, 5.0}}));
  for (const PostureTimelineOptions& o : bad) {
    EXPECT_EQ(timeline.configure(o), vostrel::kTimelineBadOptions)
        << o.stable_after_s << " " << o.survive_s << " " << o.alert_after_s.size();
  }
  EXPECT_EQ(timeline.options().stable_after_s, 3.0);
  EXPECT_EQ(timeline.options().survive_s, 1.5);
  const Frame h = MakeFrame('h', 0);
  // The last frame fed was at 2, so the gap of 1 s lies within the survive time of 1.5. A start at
  // 3, not earlier, shows that the stable time of 3 is still in force.
  const PostureUpdate u = timeline.update(h.result, h.rc, 3.0);
  ASSERT_EQ(u.events.size(), 1u);
  EXPECT_EQ(Describe(3.0, u.events[0]), "@3 started head_down_or_lying 0");

  // A good configure starts over: nothing stable, no time seen, totals zero.
  ASSERT_EQ(timeline.configure(Alerts({{-1, 0.0}, {1, 10.0}, {2, 60.0}, {3, 0.5}, {5, 600.0}})), vostrel::kTimelineOk);
  EXPECT_EQ(timeline.stable_posture(), vostrel::kPostureUnknown);
  EXPECT_EQ(timeline.totals(2).episodes, 0);
  // Time 0 lies before the frame at 3 and is accepted, which shows that the accepted configure
  // cleared the clock too.
  EXPECT_EQ(timeline.update(h.result, h.rc, 0.0).status, vostrel::kTimelineOk);
}

// Checks the defaults twice, in the options record itself and in a timeline that was never
// configured.
TEST(Posture_Timeline, Defaults) {
  const PostureTimelineOptions o;
  EXPECT_EQ(o.stable_after_s, 2.0);
  EXPECT_EQ(o.survive_s, 1.0);
  EXPECT_TRUE(o.alert_after_s.empty());
  EXPECT_TRUE(o.end_on_track_change);
  PostureTimeline timeline;
  EXPECT_EQ(timeline.options().stable_after_s, 2.0);
  EXPECT_EQ(timeline.options().survive_s, 1.0);
}

TEST(Posture_Timeline, CopiesAreIndependent) {
  PostureTimeline a;
  // Five frames at 2 per second reach 2 s, so the episode is confirmed and still open when the
  // copy is made.
  Feed(a, Case{"", "hhhhh", {}});
  PostureTimeline b(a);
  const Frame h = MakeFrame('h', 0), n = MakeFrame('n', 0);
  // The gap from 2 to 5 exceeds the survive time, so this single contrary frame ends the episode.
  a.update(n.result, n.rc, 5.0);  // ends head down in a only
  EXPECT_EQ(a.stable_posture(), vostrel::kPostureUnknown);
  EXPECT_EQ(b.stable_posture(), vostrel::kPostureHeadDownOrLying);
  b = a;
  EXPECT_EQ(b.stable_posture(), vostrel::kPostureUnknown);
  // Assignment carries the totals along with the open state.
  EXPECT_EQ(b.totals(2).episodes, 1);
  // Before the assignment b had seen nothing later than 2, so a refusal of 4 means that the clock
  // at 5 was copied as well.
  EXPECT_EQ(b.update(h.result, h.rc, 4.0).status, vostrel::kTimelineBackwards);
}

TEST(Posture_Timeline, FrameStates) {
  struct Row {
    char frame;
    int32_t state;
  };
  // The three away frames differ in code, person and return value and still give 5, while '?'
  // gives 0 although its record holds a head-down person.
  const Row rows[] = {{'n', -1}, {'c', 1}, {'h', 2}, {'u', 3}, {'a', 5}, {'A', 5}, {'e', 5}, {'?', 0}, {'f', 0}};
  for (const Row& r : rows) {
    const Frame f = MakeFrame(r.frame, 0);
    EXPECT_EQ(vostrel::posture_timeline_state(f.result, f.rc), r.state) << r.frame;
  }
  // A -2 other than "no usable person" (a detector that is not ready leaves
  // the record as it was) and codes inference never returns are unknown.
  EXPECT_EQ(vostrel::posture_timeline_state(WithPerson(2), -2), vostrel::kPostureUnknown);
  // Code 7 is no posture, and 0 is the unknown state itself, so a successful return code does not
  // make either a verdict.
  EXPECT_EQ(vostrel::posture_timeline_state(WithPerson(7), 0), vostrel::kPostureUnknown);
  EXPECT_EQ(vostrel::posture_timeline_state(WithPerson(0), 0), vostrel::kPostureUnknown);
  EXPECT_EQ(vostrel::posture_timeline_state(WithPerson(4), 0), vostrel::kPostureAway);
  // A positive return code is not success here: the record reads as none, but the state is
  // unknown.
  EXPECT_EQ(vostrel::posture_timeline_state(WithPerson(-1), 1), vostrel::kPostureUnknown);
}

TEST(Posture_Timeline, NamesAndParsing) {
  struct Row {
    int32_t code;
    const char* name;
  };
  const Row rows[] = {{-1, "none"},      {1, "cheek_on_hand"}, {2, "head_down_or_lying"},
                      {3, "uneven_shoulders"}, {4, "no_person"}, {5, "away"}};
  for (const Row& r : rows) {
    EXPECT_STREQ(vostrel::posture_name(r.code), r.name);
    // A value that is no posture code, so the check afterwards shows that the parser really wrote
    // its output.
    int32_t code = 99;
    EXPECT_TRUE(vostrel::parse_posture(r.name, code)) << r.name;
    EXPECT_EQ(code, r.code);
    code = 99;
    // The parser takes the decimal number as well as the name, with a minus sign for -1.
    EXPECT_TRUE(vostrel::parse_posture(std::to_string(r.code), code)) << r.code;
    EXPECT_EQ(code, r.code);
  }
  for (int32_t other : {0, -2, 6, 100, std::numeric_limits<int32_t>::min()}) {
    EXPECT_STREQ(vostrel::posture_name(other), "unknown") << other;
  }
  // Neither spaces, a plus sign nor other letter case is forgiven, and "0" is refused like
  // "unknown". 4294967297 is 2^32 + 1, which would become the valid code 1 if cut to 32 bits; the
  // last number does not fit 64 bits either.
  for (const char* bad : {"", "unknown", "0", "6", "-", "--1", "+1", " 1", "1 ", "1.0", "away ", "Away", "NONE",
                          "4294967297", "99999999999999999999"}) {
    int32_t code = 99;
    EXPECT_FALSE(vostrel::parse_posture(bad, code)) << '"' << bad << '"';
    // A failed parse must leave the caller's value untouched, so a default set beforehand survives
    // bad input.
    EXPECT_EQ(code, 99) << bad;
  }
  EXPECT_STREQ(vostrel::posture_event_name(PostureEventType::started), "started");
  EXPECT_STREQ(vostrel::posture_event_name(PostureEventType::ended), "ended");
  EXPECT_STREQ(vostrel::posture_event_name(PostureEventType::alert), "alert");
}

}  // namespace
