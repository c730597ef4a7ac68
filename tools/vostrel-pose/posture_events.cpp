/*
 * Turns per-frame posture codes into event lines, alert texts, a current stable posture and run
 * totals, and writes lines to an events file. A PostureEvents object wraps one timeline that is
 * reused for successive inputs: BeginInput, then Feed for each frame, then EndInput. EndInput
 * moves the timeline's totals into closed_ before configuring it again, so SummaryLines can add
 * finished inputs to the running one. Counters of judged frames span the whole run and serve only
 * to explain a summary without episodes. EventsFile is independent of the timeline and reports
 * failures through its error strings.
 */
#include "posture_events.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "pose_lines.h"
#include "write_fully.h"

namespace vostrel_pose {

namespace {

// The states that form episodes, in the summary's order.
constexpr int32_t kSummaryStates[] = {vostrel::kPostureNone, vostrel::kPostureCheekOnHand,
                                      vostrel::kPostureHeadDownOrLying, vostrel::kPostureUnevenShoulders,
                                      vostrel::kPostureAway};

// Milliseconds to three decimals, like the frames' timestamps.
double Millis(double seconds) { return std::round(seconds * 1e6) / 1000.0; }

// Optional fields depend on the event type: only an ended event has an end time, a started one has
// no duration yet, and a negative track id is left out.
std::string EventLine(const vostrel::PostureEvent& e, const std::string& source) {
  vostrel_lines::EventRecord r;
  r.event = vostrel::posture_event_name(e.type);
  r.posture = e.name;
  r.code = e.code;
  r.start_ms = Millis(e.start_s);
  if (e.type == vostrel::PostureEventType::ended) r.end_ms = Millis(e.end_s);
  if (e.type != vostrel::PostureEventType::started) r.duration_ms = Millis(e.duration_s);
  if (e.track_id >= 0) r.track_id = e.track_id;
  r.source = source;
  return vostrel_lines::EventLine(r);
}

// The name is appended as a string, so the fixed buffer bounds only the number and its surrounding
// words.
std::string AlertText(const vostrel::PostureEvent& e) {
  char text[64];
  std::snprintf(text, sizeof text, " for %.1f s since ", e.duration_s);
  return std::string("alert: ") + e.name + text + ClockText(e.start_s);
}

}  // namespace

// With no timestamp, index 3 at stills_fps 2 gives 1.5 s; stills_fps must therefore be above zero.
double TimelineSeconds(const Frame& frame, double stills_fps) {
  if (frame.timestamp_ms) return *frame.timestamp_ms / 1000.0;
  return static_cast<double>(frame.index) / stills_fps;
}

// Rounds to whole milliseconds before splitting, so a carry reaches every field: 59.9996 s becomes
// 60000 ms and prints 00:01:00.000. Negative times print as zero.
std::string ClockText(double seconds) {
  const long long total_ms = std::llround(std::max(seconds, 0.0) * 1000.0);
  const long long ms = total_ms % 1000, s = total_ms / 1000 % 60, m = total_ms / 60000 % 60, h = total_ms / 3600000;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", h, m, s, ms);
  return text;
}

PostureEvents::PostureEvents(const vostrel::PostureTimelineOptions& options) : options_(options) {
  timeline_.configure(options_);
}

// Events are labelled with source_, so Feed must set it before calling this; EndInput reuses the
// value from the last fed frame.
void PostureEvents::Collect(const vostrel::PostureUpdate& update, PostureOutput& out) const {
  for (const vostrel::PostureEvent& e : update.events) {
    out.event_lines.push_back(EventLine(e, source_));
    if (e.type == vostrel::PostureEventType::alert) out.alerts.push_back(AlertText(e));
  }
}

void PostureEvents::BeginInput(const std::string& source) { fixed_source_ = source; }

PostureOutput PostureEvents::Feed(const Frame& frame, const PoseFrameResult& result, int code, double seconds) {
  PostureOutput out;
  source_ = fixed_source_.empty() ? frame.source : fixed_source_;
  const vostrel::PostureUpdate update = timeline_.update(result, code, seconds);
  // A refused frame returns before open_, last_seconds_ and the judged counters change, so
  // EndInput still closes at the last accepted time.
  if (update.status != vostrel::kTimelineOk) {
    if (warned_) return out;
    warned_ = true;
    out.warning = frame.source + ": frame " + std::to_string(frame.index) + ": its timestamp " +
                  (update.status == vostrel::kTimelineBackwards ? "goes backwards" : "is not finite") +
                  "; it and any later such frame of this input are left out of the posture timeline";
    return out;
  }
  open_ = true;
  last_seconds_ = seconds;
  // Frames of unknown state still reach the timeline above, but do not count as judged.
  if (vostrel::posture_timeline_state(result, code) != vostrel::kPostureUnknown) {
    ++judged_;
    if (!judged_in_input_) {
      judged_in_input_ = true;
      first_judged_s_ = seconds;
    } else {
      // Judged times 2.0, 2.5 and 4.0 give steps 0.5 and 1.5 and a span of 2.0. The first judged
      // frame of an input takes the other branch, so no step is measured across two inputs.
      const double step = seconds - last_judged_s_;
      if (smallest_step_s_ < 0.0 || step < smallest_step_s_) smallest_step_s_ = step;
    }
    last_judged_s_ = seconds;
    longest_span_s_ = std::max(longest_span_s_, last_judged_s_ - first_judged_s_);
  }
  Collect(update, out);
  return out;
}

PostureOutput PostureEvents::EndInput() {
  PostureOutput out;
  if (!open_) return out;
  // The order matters: finish closes the open episode, the totals are then read into closed_, and
  // only afterwards does configure start the timeline afresh.
  Collect(timeline_.finish(last_seconds_), out);
  for (size_t i = 0; i < closed_.size(); ++i) {
    const vostrel::PostureTotals t = timeline_.totals(kSummaryStates[i]);
    closed_[i].time_s += t.time_s;
    closed_[i].episodes += t.episodes;
  }
  timeline_.configure(options_);
  open_ = false;
  warned_ = false;
  judged_in_input_ = false;
  return out;
}

// While the timeline reports unknown, code stays empty and since_ms stays 0.
StablePosture PostureEvents::Stable() const {
  StablePosture s;
  const int32_t code = timeline_.stable_posture();
  if (code != vostrel::kPostureUnknown) {
    s.code = code;
    s.since_ms = Millis(timeline_.stable_since_s());
  }
  return s;
}

std::vector<std::string> PostureEvents::SummaryLines() const {
  std::string time = "summary: stable_s", episodes = "summary: episodes";
  int64_t total = 0;
  for (size_t i = 0; i < closed_.size(); ++i) {
    const int32_t code = kSummaryStates[i];
    // Covers the input still in progress; after EndInput its share is already in closed_.
    const vostrel::PostureTotals open = timeline_.totals(code);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", closed_[i].time_s + open.time_s);
    time += std::string(" ") + vostrel::posture_name(code) + "=" + seconds;
    episodes += std::string(" ") + vostrel::posture_name(code) + "=" + std::to_string(closed_[i].episodes + open.episodes);
    total += closed_[i].episodes + open.episodes;
  }
  if (total > 0) return {time, episodes};
  return {time, episodes, "summary: no episodes: " + NoEpisodeReason()};
}

// Tests run from the most basic cause to the least, and the first match wins: with a
// stable_after_s of 3, a longest span of 2.0 s is reported before any step is looked at.
std::string PostureEvents::NoEpisodeReason() const {
  char text[160];
  if (judged_ == 0) return "no frame could be judged (every frame was refused or its run failed)";
  if (longest_span_s_ < options_.stable_after_s) {
    std::snprintf(text, sizeof text, "the judged frames of an input span at most %.3f s, less than --stable-after %g",
                  longest_span_s_, options_.stable_after_s);
  } else if (smallest_step_s_ > options_.survive_s) {
    std::snprintf(text, sizeof text,
                  "judged frames are never closer than %.3f s, more than --survive %g, so every one starts afresh",
                  smallest_step_s_, options_.survive_s);
  } else {
    std::snprintf(text, sizeof text,
                  "no posture held for --stable-after %g with 60 %% of the frames or more (the verdicts changed too "
                  "often)",
                  options_.stable_after_s);
  }
  return text;
}

EventsFile::~EventsFile() {
  std::string ignored;
  Close(ignored);
}

bool EventsFile::Open(const std::string& path, std::string& error) {
  fd_ = OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd_ < 0) {
    error = "cannot create the events file " + path + ": " + OpenErrorText(errno);
    return false;
  }
  path_ = path;
  return true;
}

bool EventsFile::WriteLine(const std::string& line, std::string& error) {
  // The newline joins the line in a single call, whose nonzero result is used as an errno value.
  const int failure = WriteFully(fd_, line + "\n");
  if (failure != 0) {
    error = "cannot write the events file " + path_ + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

bool EventsFile::Close(std::string& error) {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  // Cleared whatever close returned, so a second call, such as the destructor's, does not close a
  // descriptor number that may since have been reused.
  fd_ = -1;
  if (rc != 0 && errno != EINTR) {
    error = "cannot write the events file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vostrel_pose
