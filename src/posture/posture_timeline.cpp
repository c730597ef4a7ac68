// Stable posture episodes from per-frame verdicts; the rules are documented
// in the public header.
#include "vostrel/posture_timeline.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace vostrel {

namespace {

// Differences this close to a threshold count as reaching it, so that
// timestamps computed as frame / fps behave like the exact values.
constexpr double kTimeTolerance = 1e-9;

// The states that form episodes, in slot order.
constexpr std::array<int32_t, 5> kEpisodeStates = {kPostureNone, kPostureCheekOnHand, kPostureHeadDownOrLying,
                                                   kPostureUnevenShoulders, kPostureAway};

// Slot of an episode state in per-state tables, -1 for any other code.
int Slot(int32_t code) {
  // A linear search is enough for five states. End and MaybeAlert index their tables with this
  // result unchecked, which holds because update passes Apply only states posture_timeline_state
  // can return other than unknown, and each of those has a slot.
  for (size_t i = 0; i < kEpisodeStates.size(); ++i) {
    if (kEpisodeStates[i] == code) return static_cast<int>(i);
  }
  return -1;
}

bool NonNegativeFinite(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

const char* posture_name(int32_t code) {
  switch (code) {
    case kPostureNone: return "none";
    case kPostureCheekOnHand: return "cheek_on_hand";
    case kPostureHeadDownOrLying: return "head_down_or_lying";
    case kPostureUnevenShoulders: return "uneven_shoulders";
    case kPostureNoPerson: return "no_person";
    case kPostureAway: return "away";
    default: return "unknown";
  }
}

// Accepts a name from posture_name or the decimal value of the same six codes. On failure code
// keeps its old value. The text "unknown" is refused because it belongs to no listed code.
bool parse_posture(const std::string& text, int32_t& code) {
  static constexpr int32_t kNamed[] = {kPostureNone,           kPostureCheekOnHand, kPostureHeadDownOrLying,
                                       kPostureUnevenShoulders, kPostureNoPerson,    kPostureAway};
  for (int32_t c : kNamed) {
    if (text == posture_name(c)) {
      code = c;
      return true;
    }
  }
  // A decimal code: optional minus sign and digits only, nothing around them.
  if (text.empty() || text.size() > 11) return false;
  const size_t first = text[0] == '-' ? 1 : 0;
  if (first == text.size()) return false;
  for (size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // The checks above leave at most 11 characters, so strtol sees a plain number. Leading zeros
  // pass, and a value that is no listed code falls through to false.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  for (int32_t c : kNamed) {
    if (value == c) {
      code = c;
      return true;
    }
  }
  return false;
}

// Reduces a frame to an episode state or to unknown, which update treats as no evidence either
// way. A failed call counts as away only for -2 together with the no-person code; any other
// failure says nothing about the person.
int32_t posture_timeline_state(const PoseFrameResult& result, int return_code) {
  if (return_code == 0) {
    switch (result.posture_code) {
      case kPostureCheekOnHand:
      case kPostureHeadDownOrLying:
      case kPostureUnevenShoulders:
        return result.posture_code;
      case kPostureNoPerson:
        return kPostureAway;
      case kPostureNone:
        // No finding with no keypoint lists means nobody was there, so it must not count as time
        // spent sitting without a finding.
        return result.kpt.empty() ? kPostureAway : kPostureNone;
      default:
        return kPostureUnknown;
    }
  }
  if (return_code == -2 && result.posture_code == kPostureNoPerson) return kPostureAway;
  return kPostureUnknown;
}

const char* posture_event_name(PostureEventType type) {
  switch (type) {
    case PostureEventType::started: return "started";
    case PostureEventType::ended: return "ended";
    case PostureEventType::alert: return "alert";
  }
  return "unknown";
}

// A state seen over a span of frames: the stable episode or a run of a
// state that may become it.
struct Span {
  bool open = false;
  int32_t code = kPostureUnknown;
  double start_s = 0.0;  // first appearance
  double last_s = 0.0;   // last frame of this state (for the episode: last confirming frame)
  int32_t track_id = -1;
  bool alerted = false;
  // Runs only: judged frames since the first appearance, and those of this state.
  int64_t judged = 0;
  int64_t own = 0;
  // Runs only: the stable episode open when the run began (0: none) and its
  // last confirming frame then, where that episode ends if the run replaces it.
  uint64_t episode_then = 0;
  double episode_last_then = 0.0;
};

namespace {

// Fills only what all event types share; End and MaybeAlert add the end and duration themselves.
PostureEvent SpanEvent(PostureEventType type, const Span& span) {
  PostureEvent e;
  e.type = type;
  e.code = span.code;
  e.name = posture_name(span.code);
  e.start_s = span.start_s;
  e.track_id = span.track_id;
  return e;
}

// A run is kept while its state makes up at least half of the judged frames
// since its first appearance, and confirmed only while it makes up 60 % or
// more: the margin keeps two states that alternate evenly from taking turns.
bool KeepsHalf(const Span& run) { return 2 * run.own >= run.judged; }
bool HoldsMajority(const Span& run) { return 5 * run.own >= 3 * run.judged; }

}  // namespace

struct PostureTimelineState {
  PostureTimelineOptions options;
  std::array<double, kEpisodeStates.size()> alert_after_s{};  // 0: off
  bool seen_time = false;
  double last_time_s = 0.0;
  Span stable;
  uint64_t episode = 0;  // serial of the stable episode, counted from 1
  std::array<Span, kEpisodeStates.size()> runs{};
  std::array<PostureTotals, kEpisodeStates.size()> ended_totals{};

  // Whether a frame of `track_id` belongs to a span of `span_track`.
  bool SamePerson(int32_t span_track, int32_t track_id) const {
    // A negative id fits anyone, so frames without ids never split an episode. Only two known,
    // different ids do, and only with end_on_track_change set.
    return !options.end_on_track_change || span_track < 0 || track_id < 0 || span_track == track_id;
  }

  // Ends the stable episode at `end_s`, one of its confirming frames.
  void End(double end_s, std::vector<PostureEvent>& events) {
    PostureEvent e = SpanEvent(PostureEventType::ended, stable);
    e.end_s = end_s;
    e.duration_s = end_s - stable.start_s;
    events.push_back(e);
    PostureTotals& t = ended_totals[static_cast<size_t>(Slot(stable.code))];
    t.time_s += e.duration_s;
    ++t.episodes;
    stable = Span{};
  }
  void End(std::vector<PostureEvent>& events) { End(stable.last_s, events); }

  void MaybeAlert(double now_s, std::vector<PostureEvent>& events) {
    const double after = alert_after_s[static_cast<size_t>(Slot(stable.code))];
    // One alert per episode, counted from the first appearance and not from the moment it became
    // stable. The tolerance matters for cases such as 0.3 - 0.2, which in double falls just below
    // 0.1.
    if (stable.alerted || after <= 0.0 || now_s - stable.start_s < after - kTimeTolerance) return;
    stable.alerted = true;
    PostureEvent e = SpanEvent(PostureEventType::alert, stable);
    e.duration_s = now_s - stable.start_s;
    events.push_back(e);
  }

  // Survival of the stable episode and of the runs up to `now_s`.
  void Expire(double now_s, std::vector<PostureEvent>& events) {
    const double survive = options.survive_s + kTimeTolerance;
    if (stable.open && now_s - stable.last_s > survive) End(events);
    for (Span& run : runs) {
      if (run.open && now_s - run.last_s > survive) run = Span{};
    }
  }

  // The run of `state` replaces the stable episode, which ends at its last
  // confirming frame before the run's first appearance.
  void Confirm(Span& run, double now_s, std::vector<PostureEvent>& events) {
    if (stable.open) End(run.episode_then == episode ? run.episode_last_then : stable.last_s, events);
    stable = run;
    stable.judged = stable.own = 0;
    run = Span{};
    ++episode;
    events.push_back(SpanEvent(PostureEventType::started, stable));
    MaybeAlert(now_s, events);
  }

  void Apply(int32_t state, int32_t track_id, double now_s, std::vector<PostureEvent>& events) {
    if (stable.open && !SamePerson(stable.track_id, track_id)) End(events);
    // The frame counts for every run of the same person; another person's
    // frame closes the runs it does not belong to.
    for (Span& run : runs) {
      if (!run.open) continue;
      if (!SamePerson(run.track_id, track_id)) {
        run = Span{};
        continue;
      }
      ++run.judged;
      if (run.code == state) {
        ++run.own;
        run.last_s = now_s;
        if (run.track_id < 0) run.track_id = track_id;
      }
      if (!KeepsHalf(run)) run = Span{};
    }
    if (stable.open && state == stable.code) {
      stable.last_s = now_s;
      if (stable.track_id < 0) stable.track_id = track_id;
      MaybeAlert(now_s, events);
      return;
    }
    Span& run = runs[static_cast<size_t>(Slot(state))];
    if (!run.open) {
      run.open = true;
      run.code = state;
      run.start_s = now_s;
      run.last_s = now_s;
      run.track_id = track_id;
      run.judged = run.own = 1;
      run.episode_then = stable.open ? episode : 0;
      run.episode_last_then = stable.last_s;
    }
    if (now_s - run.start_s >= options.stable_after_s - kTimeTolerance && HoldsMajority(run)) {
      Confirm(run, now_s, events);
    }
  }

  // kTimelineOk when `t` may be taken now.
  int CheckTime(double t) const {
    if (!std::isfinite(t)) return kTimelineNotFinite;
    // Equal timestamps are accepted; only a step back is refused.
    if (seen_time && t < last_time_s) return kTimelineBackwards;
    return kTimelineOk;
  }

  void Accept(double t) {
    seen_time = true;
    last_time_s = t;
  }
};

namespace {

// Track id of the person the frame's posture belongs to: the first stored
// one (with posture classification the only one), -1 without ids.
int32_t SelectedTrack(const PoseFrameResult& result) {
  // Ids are used only when they pair one to one with the boxes.
  if (result.det.empty() || result.track_ids.size() != result.det.size()) return -1;
  return result.track_ids.front() >= 0 ? result.track_ids.front() : -1;
}

}  // namespace

PostureTimeline::PostureTimeline() : state_(std::make_unique<PostureTimelineState>()) {}

PostureTimeline::~PostureTimeline() = default;

PostureTimeline::PostureTimeline(const PostureTimeline& other)
    : state_(std::make_unique<PostureTimelineState>(*other.state_)) {}

PostureTimeline& PostureTimeline::operator=(const PostureTimeline& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}

// Builds the new state aside, so bad options leave the running timeline untouched. Success also
// discards totals, the clock and any open episode, without an ended event.
int PostureTimeline::configure(const PostureTimelineOptions& options) {
  if (!NonNegativeFinite(options.stable_after_s) || !NonNegativeFinite(options.survive_s)) {
    return kTimelineBadOptions;
  }
  PostureTimelineState fresh;
  for (const auto& [code, seconds] : options.alert_after_s) {
    const int slot = Slot(code);
    if (slot < 0 || !NonNegativeFinite(seconds)) return kTimelineBadOptions;
    fresh.alert_after_s[static_cast<size_t>(slot)] = seconds;
  }
  fresh.options = options;
  *state_ = std::move(fresh);
  return kTimelineOk;
}

const PostureTimelineOptions& PostureTimeline::options() const { return state_->options; }

PostureUpdate PostureTimeline::update(const PoseFrameResult& result, int return_code, double timestamp_s) {
  PostureUpdate out;
  PostureTimelineState& s = *state_;
  out.status = s.CheckTime(timestamp_s);
  if (out.status != kTimelineOk) return out;
  s.Accept(timestamp_s);
  // Expiry comes before the new frame is applied; otherwise a frame after a long gap would extend
  // the old episode across it. It also runs on unknown frames.
  s.Expire(timestamp_s, out.events);
  const int32_t state = posture_timeline_state(result, return_code);
  if (state != kPostureUnknown) {
    const int32_t track = state == kPostureAway ? -1 : SelectedTrack(result);
    s.Apply(state, track, timestamp_s, out.events);
  }
  return out;
}

PostureUpdate PostureTimeline::finish(double timestamp_s) {
  PostureUpdate out;
  PostureTimelineState& s = *state_;
  out.status = s.CheckTime(timestamp_s);
  if (out.status != kTimelineOk) return out;
  s.Accept(timestamp_s);
  if (s.stable.open) s.End(out.events);
  s.runs = {};
  return out;
}

int32_t PostureTimeline::stable_posture() const { return state_->stable.open ? state_->stable.code : kPostureUnknown; }

// 0.0 can also be a real start time; stable_posture tells the two apart.
double PostureTimeline::stable_since_s() const { return state_->stable.open ? state_->stable.start_s : 0.0; }

int32_t PostureTimeline::stable_track_id() const { return state_->stable.open ? state_->stable.track_id : -1; }

PostureTotals PostureTimeline::totals(int32_t code) const {
  const int slot = Slot(code);
  if (slot < 0) return {};
  PostureTotals t = state_->ended_totals[static_cast<size_t>(slot)];
  const Span& open = state_->stable;
  // The running episode counts up to its last confirming frame, the same amount End books later,
  // so totals do not jump when it closes.
  if (open.open && open.code == code) {
    t.time_s += open.last_s - open.start_s;
    ++t.episodes;
  }
  return t;
}

}  // namespace vostrel
