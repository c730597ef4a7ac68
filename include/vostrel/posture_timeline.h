// Posture over time: turns the per-frame posture verdicts of one stream into
// stable episodes with start times, durations and alerts.
//
// A frame's verdict flickers; what a person at a desk wants to hear is "your
// head has been down for 10 minutes". One `vostrel::PostureTimeline` serves
// one stream: after each `Vostrel::inference` call (with posture
// classification) the host feeds it the frame's result, the call's return
// code and the frame's timestamp in seconds, and gets back the events of that
// frame. Everything is computed from those three values: the timeline starts
// no threads, reads no clock, prints nothing and touches no `Vostrel`.
//
// Threads: one instance must be used from one thread at a time; separate
// instances are independent.
//
// Usage:
//   vostrel::PostureTimeline timeline;          // default options
//   ...
//   int rc = det.inference(bgr, rows, cols, 3, r, /*classify_posture=*/true);
//   vostrel::PostureUpdate u = timeline.update(r, rc, seconds);
//   for (const vostrel::PostureEvent& e : u.events) { /* started, ended, alert */ }
//   ...
//   timeline.finish(last_seconds);             // closes the open episode
//
// States. Every frame is judged as one state:
//   - a posture code of `PoseFrameResult` (-1 none, 1 cheek on hand, 2 head
//     down or lying, 3 uneven shoulders) when `inference` returned 0;
//   - `kPostureAway` when nobody usable was there: return -2 with posture
//     code 4, or return 0 without any person stored (a call without posture
//     classification on an empty frame);
//   - `kPostureUnknown` for everything else: a refused frame (-3), a failed
//     run or a not-ready detector (-2 with a posture code other than 4).
// Unknown frames neither confirm nor break anything; only time passes.
//
// Rules, with T_stable = `stable_after_s` and T_survive = `survive_s`:
//   1. Runs. A state other than the stable posture may become it through a
//      run. A judged frame of such a state opens its run (the state's first
//      appearance) unless one is open already; a state has at most one run,
//      and several states may have runs at once. From then on the run counts
//      the judged frames and those of its state. It closes, leaving no
//      trace, when its state falls below half of the judged frames since its
//      first appearance, or when its last frame is more than T_survive old
//      (tested before the frame is applied, as in rule 3). So a run tolerates
//      brief contrary and unknown frames, as the stable posture does, while
//      a state that only flickers now and then closes its run within a frame
//      or two.
//   2. Confirmation. A run becomes the stable posture at a frame of its state
//      where (frame time - first appearance) >= T_stable and its state is at
//      least 60 % of the judged frames since its first appearance (the margin
//      over half keeps two evenly alternating states from taking turns). Its
//      `started` event carries the first appearance as `start_s`, not the
//      time of confirmation. With T_stable 0 a state is confirmed at its
//      first frame. A stable posture still open at that moment ends first,
//      at its last confirming frame before the run's first appearance (at its
//      last confirming frame when it was confirmed after the run opened).
//   3. Survival. The stable posture survives contrary and unknown frames: at
//      each update, if (frame time - its last confirming frame) > T_survive,
//      it ends. A confirming frame is a frame of the stable posture's state
//      (and person). Because the test comes before the frame is applied, a
//      frame after a longer gap starts afresh even when it shows the same
//      state.
//   4. Ending. Every `ended` event ends the episode at its last confirming
//      frame (before the new posture's first appearance, rule 2): `end_s` is
//      that frame's time, `duration_s` = end - start. The episode's time and
//      count go into `totals`. An episode ended by rule 3 may end after the
//      first appearance of the posture confirmed next (its run began among
//      the old posture's last frames); those moments then count for both.
//   5. Person. A frame's track id is that of its first stored person (with
//      posture classification the only one). With `end_on_track_change` on,
//      the stable posture and each run belong to the first track id among
//      the frames of their state. A frame whose id differs from the stable
//      posture's ends it at once (at its last confirming frame, no survival);
//      one whose id differs from a run's closes that run, and opens a run of
//      its own state starting at this frame, even for the same posture.
//      Frames without an id (tracking off, -1 from the tracker, away and
//      unknown frames) never count as a change. With the option off ids are
//      only reported.
//   6. Alert. An episode whose state has an alert duration A > 0 gets one
//      `alert` event, at the first confirming frame (the confirmation frame
//      included) where (frame time - start) >= A; `duration_s` is that span.
//   7. Time. Timestamps must be finite and must not go backwards (equal is
//      fine); anything else is refused with an error status and changes
//      nothing. Comparisons with T_stable, T_survive and A treat differences
//      within 1 ns of the threshold as equal to it, so that times computed as
//      frame / fps meet the thresholds they exactly reach.
//   8. Finish. `finish` ends the stable posture, if any, at its last
//      confirming frame and closes every run without an event (none was
//      ever stable). Updates may follow; they start with nothing stable and
//      no run, and their timestamps must not precede the finish time.
// Events of one update come in this order: `ended`, `started`, `alert`.
//
// Worked examples (defaults: T_stable 2 s, T_survive 1 s; a frame every
// 0.5 s; n = none, 2 = head down or lying).
// A flicker before confirmation:
//   t      0  0.5  1  1.5  2
//   state  2  2    n  2    2
//   t 1    n opens a run; the run of 2 has 2 of 3 judged frames and stays.
//   t 1.5  the run of n has 1 of 2 frames: half, it stays.
//   t 2    the run of n has 1 of 3 and closes; 2 has 4 of 5 frames (80 %)
//          and has held 2 s: started head_down_or_lying, start 0.
// A flicker inside an episode, then a change:
//   t      0  0.5  1  1.5  2  2.5  3  3.5  4  4.5  5  5.5  6
//   state  n  n    n  n    n  2    n  n    2  2    2  2    2
//   t 2    "none" has held 2 s: started none, start 0.
//   t 2.5  2 opens a run; the "none" at 3 confirms the stable posture, and at
//          3.5 the run of 2 has 1 of 3 frames and closes: the flicker ends
//          nothing.
//   t 4    2 opens a run again, from 4.
//   t 5    the last "none" (3.5) is 1.5 s old: ended none, start 0, end 3.5,
//          duration 3.5. Nothing is stable now.
//   t 6    2 has held 2 s with every frame: started head_down_or_lying,
//          start 4.
#ifndef VOSTREL_POSTURE_TIMELINE_H
#define VOSTREL_POSTURE_TIMELINE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vostrel/vostrel.h"

namespace vostrel {

// Besides the posture codes of `PoseFrameResult::posture_code`
// (vostrel::kPostureNone ... kPostureNoPerson, vostrel/vostrel.h), the two
// states only the timeline uses.
inline constexpr int32_t kPostureAway = 5;     // nobody usable in the frame
inline constexpr int32_t kPostureUnknown = 0;  // the frame could not be judged; also "nothing stable"

// Name of a code: -1 "none", 1 "cheek_on_hand", 2 "head_down_or_lying",
// 3 "uneven_shoulders", 4 "no_person", 5 "away"; "unknown" for 0 and every
// other value. The pointer is to static storage.
VOSTREL_API const char* posture_name(int32_t code);

// Reads a posture given by one of the names above (exact spelling) or by its
// code in decimal ("-1", "2", ...). Returns true and sets `code` for -1 and
// 1 to 5; returns false and leaves `code` alone for anything else, "unknown"
// and "0" included.
VOSTREL_API bool parse_posture(const std::string& text, int32_t& code);

// The state a frame counts as (see "States" above): -1, 1, 2, 3,
// kPostureAway or kPostureUnknown. `result` is not read for return code -3.
VOSTREL_API int32_t posture_timeline_state(const PoseFrameResult& result, int return_code);

// Status values of `PostureUpdate::status` and `configure`.
inline constexpr int kTimelineOk = 0;
inline constexpr int kTimelineNotFinite = -1;   // timestamp is NaN or infinite
inline constexpr int kTimelineBackwards = -2;   // timestamp before the previous one
inline constexpr int kTimelineBadOptions = -3;  // see PostureTimelineOptions

struct PostureTimelineOptions {
  // How long a new state must hold before it becomes the stable posture.
  double stable_after_s = 2.0;
  // How long the stable posture survives contrary or unknown frames.
  double survive_s = 1.0;
  // Alert duration per state code (-1, 1, 2, 3 or kPostureAway), seconds;
  // a missing entry or 0 means no alert for that state.
  std::map<int32_t, double> alert_after_s;
  // A change of the selected person's track id ends the episode (only when
  // the results carry track ids).
  bool end_on_track_change = true;
};
// Accepted options: every duration finite and >= 0, every alert key one of
// -1, 1, 2, 3, kPostureAway.

enum class PostureEventType : int32_t { started = 0, ended = 1, alert = 2 };

// "started", "ended" or "alert".
VOSTREL_API const char* posture_event_name(PostureEventType type);

struct PostureEvent {
  PostureEventType type = PostureEventType::started;
  int32_t code = kPostureUnknown;  // -1, 1, 2, 3 or kPostureAway
  const char* name = "unknown";    // posture_name(code)
  double start_s = 0.0;            // first appearance of the state
  double end_s = 0.0;              // ended: last confirming frame; else 0
  double duration_s = 0.0;         // ended: end - start; alert: span so far; started: 0
  int32_t track_id = -1;           // first track id among the episode's frames; -1 none
};

struct PostureUpdate {
  int status = kTimelineOk;          // kTimelineOk, or why nothing changed
  std::vector<PostureEvent> events;  // this frame's events, in order
};

// Time and episodes of one state so far: ended episodes plus the open one
// (its start to its last confirming frame).
struct PostureTotals {
  double time_s = 0.0;
  int64_t episodes = 0;
};

struct PostureTimelineState;

class VOSTREL_API PostureTimeline {
 public:
  // A timeline with the default options: nothing stable, no run,
  // no time seen yet.
  PostureTimeline();
  ~PostureTimeline();
  PostureTimeline(const PostureTimeline& other);
  PostureTimeline& operator=(const PostureTimeline& other);

  // Starts over with `options` (as a new timeline). Returns kTimelineOk, or
  // kTimelineBadOptions and changes nothing.
  int configure(const PostureTimelineOptions& options);
  const PostureTimelineOptions& options() const;

  // Feeds one frame: its result, the return code of `inference` and its
  // timestamp in seconds. Returns the frame's events, or a refusal status
  // (kTimelineNotFinite, kTimelineBackwards) with no events and no change.
  PostureUpdate update(const PoseFrameResult& result, int return_code, double timestamp_s);

  // Closes the stream at `timestamp_s` (rule 8). Refuses a timestamp like
  // `update` does.
  PostureUpdate finish(double timestamp_s);

  // The stable posture's state, or kPostureUnknown when none is confirmed.
  int32_t stable_posture() const;
  // When the stable posture first appeared; 0 when none is confirmed.
  double stable_since_s() const;
  // The stable posture's track id; -1 without one.
  int32_t stable_track_id() const;

  // Totals of `code` (-1, 1, 2, 3 or kPostureAway); zeros for other codes.
  PostureTotals totals(int32_t code) const;

 private:
  std::unique_ptr<PostureTimelineState> state_;
};

}  // namespace vostrel

#endif  // VOSTREL_POSTURE_TIMELINE_H
