#include "session.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <vostrel/posture_timeline.h>
#include <vostrel/vostrel.h>

namespace vostrel_report {

namespace {

// A frame's time on its input's timeline: its timestamp, else (pictures)
// its index over the stills rate, as vostrel-pose's timeline takes it.
double TimelineMs(const vostrel_lines::FrameRecord& f, const Section& s) {
  if (f.timestamp_ms) return *f.timestamp_ms;
  const double fps = s.input && s.input->stills_fps ? *s.input->stills_fps : 1.0;
  return static_cast<double>(f.frame) * 1000.0 / fps;
}

// The state the timeline gave the frame, by the library's own rule.
int32_t FrameState(const vostrel_lines::FrameRecord& f) {
  PoseFrameResult result{};
  const size_t people = static_cast<size_t>(std::min<int64_t>(f.people, 1));
  result.det.resize(people);
  result.kpt.resize(people);
  result.has_person = people > 0;
  result.posture_code = f.posture_code;
  return vostrel::posture_timeline_state(result, f.code);
}

// A folder's pictures are its listing's paths: the folder, then the name.
bool InFolder(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  return folder.back() == '/' || (path.size() > folder.size() && path[folder.size()] == '/');
}

bool IsStreamKind(const Section& s) { return s.input && (s.input->kind == "stream" || s.input->kind == "pipeline"); }

}  // namespace

int StateIndex(int32_t code) {
  for (size_t i = 0; i < kStates.size(); ++i) {
    if (kStates[i] == code) return static_cast<int>(i);
  }
  return -1;
}

SessionBuilder::SessionBuilder(bool keep_frames, bool annotated_folder)
    : keep_frames_(keep_frames), annotated_folder_(annotated_folder) {}

void SessionBuilder::BeginFile() { current_.reset(); }

size_t SessionBuilder::SectionFor(const std::string& name) {
  const auto found = by_name_.find(name);
  if (found != by_name_.end()) return found->second;
  states_.emplace_back();
  states_.back().section.name = name;
  by_name_[name] = states_.size() - 1;
  return states_.size() - 1;
}

size_t SessionBuilder::FrameSection(const vostrel_lines::FrameRecord& f) {
  if (f.input) {
    current_ = SectionFor(f.input->name);
    Section& s = states_[*current_].section;
    if (!s.input) s.input = f.input;
    return *current_;
  }
  if (current_) {
    const Section& s = states_[*current_].section;
    if (s.name == f.source || (s.input && s.input->kind == "folder" && InFolder(f.source, s.name))) return *current_;
  }
  current_ = SectionFor(f.source);
  return *current_;
}

std::string SessionBuilder::PictureName(const vostrel_lines::FrameRecord& f, const State& s) {
  // Streams' pictures are named after their frame_id label ("url0:12" -> url0).
  std::string stem;
  if (IsStreamKind(s.section)) {
    const size_t colon = f.frame_id.rfind(':');
    if (colon != std::string::npos) stem = f.frame_id.substr(0, colon);
  }
  return names_.Name(f.source, stem, f.frame);
}

void SessionBuilder::Derive(State& s, const vostrel_lines::FrameRecord& f, double t) {
  Derived& d = s.derived;
  const int32_t state = FrameState(f);
  const int index = StateIndex(state);
  if (index >= 0) s.last_seen[static_cast<size_t>(index)] = t;
  const bool same = d.open && f.stable && *f.stable == d.code && f.stable_since_ms == d.since_ms;
  if (!same) {
    if (d.open) {
      double end = d.confirms.back();
      // Replaced by a posture confirmed at this frame: the episode ends at its
      // last confirming frame before the new posture first appeared, unless
      // it was itself confirmed after that, or it had outlived its survival
      // time already (ended so before the new one was confirmed). Times in
      // the lines are whole microseconds.
      const std::optional<vostrel_lines::TimelineSettings>& settings =
          s.section.input ? s.section.input->timeline : std::nullopt;
      const bool outlived = settings && t - end > settings->survive_s * 1000.0 + 1e-3;
      if (f.stable && !outlived && d.confirmed_ms <= f.stable_since_ms) {
        const auto before = std::lower_bound(d.confirms.begin(), d.confirms.end(), f.stable_since_ms);
        if (before != d.confirms.begin()) end = *(before - 1);
      }
      s.derived_episodes.push_back({d.code, d.since_ms, end, false});
    }
    d = Derived{};
    if (f.stable) {
      d.open = true;
      d.code = *f.stable;
      d.since_ms = f.stable_since_ms;
      d.confirmed_ms = t;
      // The first appearance was a frame of the state, and so was the last
      // one seen before (or at) the confirmation.
      double last = f.stable_since_ms;
      const int stable_index = StateIndex(d.code);
      if (stable_index >= 0) {
        const std::optional<double>& seen = s.last_seen[static_cast<size_t>(stable_index)];
        if (seen && *seen >= d.since_ms) last = *seen;
      }
      d.confirms.push_back(last);
    }
  } else if (state == d.code && t > d.confirms.back()) {
    d.confirms.push_back(t);
  }
}

bool SessionBuilder::AddFrame(const vostrel_lines::FrameRecord& f) {
  State& s = states_[FrameSection(f)];
  Section& sec = s.section;
  const double t = TimelineMs(f, sec);
  if (!(std::fabs(t) <= vostrel_lines::kMaxMagnitude)) {
    ++ordinal_;
    return false;
  }
  ++sec.frames;
  sec.first_frame_ms = sec.first_frame_ms ? std::min(*sec.first_frame_ms, t) : t;
  sec.last_frame_ms = sec.last_frame_ms ? std::max(*sec.last_frame_ms, t) : t;
  if (f.has_posture) {
    ++sec.posture_frames;
    Derive(s, f, t);
  }
  if (keep_frames_) {
    FrameRef ref;
    ref.time_ms = t;
    ref.ordinal = ordinal_;
    if (annotated_folder_) ref.picture = PictureName(f, s);
    sec.frame_refs.push_back(std::move(ref));
  }
  ++ordinal_;
  return true;
}

void SessionBuilder::AddEvent(const vostrel_lines::EventRecord& e) {
  any_events_ = true;
  State& s = states_[SectionFor(e.source)];
  s.has_events = true;
  std::vector<Episode>& episodes = s.section.episodes;
  // The timeline starts no two episodes of a state at one time, nor alerts
  // twice in one: a line seen again (lines given twice) changes nothing.
  const auto same_start = [&](const auto& x) { return x.code == e.code && x.start_ms == e.start_ms; };
  if (e.event == "alert") {
    std::vector<Alert>& alerts = s.section.alerts;
    if (std::none_of(alerts.begin(), alerts.end(), same_start)) {
      alerts.push_back({e.code, e.start_ms, e.duration_ms.value_or(0.0)});
    }
  } else if (e.event == "started") {
    if (std::none_of(episodes.begin(), episodes.end(), same_start)) {
      episodes.push_back({e.code, e.start_ms, e.start_ms, true});
    }
  } else {
    // The open episode it ends; without one (its start was not in the lines)
    // the ended line alone says everything.
    auto open = std::find_if(episodes.rbegin(), episodes.rend(), [&](const Episode& ep) {
      return ep.open && ep.code == e.code && ep.start_ms == e.start_ms;
    });
    if (open != episodes.rend()) {
      open->end_ms = e.end_ms.value_or(e.start_ms);
      open->open = false;
    } else if (std::none_of(episodes.begin(), episodes.end(), same_start)) {
      episodes.push_back({e.code, e.start_ms, e.end_ms.value_or(e.start_ms), false});
    }
  }
}

std::vector<Section> SessionBuilder::Finish() {
  std::vector<Section> out;
  for (State& s : states_) {
    Section& sec = s.section;
    if (s.derived.open) {
      s.derived_episodes.push_back({s.derived.code, s.derived.since_ms, s.derived.confirms.back(), false});
    }
    s.derived = Derived{};
    sec.episodes_from_events = s.has_events;
    if (!s.has_events) {
      sec.episodes = std::move(s.derived_episodes);
    } else {
      // An episode whose ended line is missing (a run stopped while writing
      // it) ended where the frames say, when they are there.
      for (Episode& ep : sec.episodes) {
        if (!ep.open) continue;
        for (const Episode& d : s.derived_episodes) {
          if (d.code == ep.code && d.start_ms == ep.start_ms) {
            ep.end_ms = d.end_ms;
            ep.open = false;
          }
        }
      }
    }
    sec.alerts_known = any_events_;

    // The span: the frames' times, widened to what the events say.
    bool known = sec.first_frame_ms.has_value();
    double start = known ? *sec.first_frame_ms : 0.0, end = known ? *sec.last_frame_ms : 0.0;
    auto cover = [&](double a, double b) {
      start = known ? std::min(start, a) : a;
      end = known ? std::max(end, b) : b;
      known = true;
    };
    for (const Episode& ep : sec.episodes) cover(ep.start_ms, ep.end_ms);
    for (const Alert& a : sec.alerts) cover(a.start_ms, a.at_ms());
    sec.has_span = known;
    sec.start_ms = start;
    sec.end_ms = end;
    // An episode still open when the lines end lasts to the end of what is known.
    for (Episode& ep : sec.episodes) {
      if (ep.open) ep.end_ms = std::max(ep.start_ms, end);
    }
    std::stable_sort(sec.episodes.begin(), sec.episodes.end(),
                     [](const Episode& a, const Episode& b) { return a.start_ms < b.start_ms; });
    std::stable_sort(sec.alerts.begin(), sec.alerts.end(),
                     [](const Alert& a, const Alert& b) { return a.at_ms() < b.at_ms(); });
    std::stable_sort(sec.frame_refs.begin(), sec.frame_refs.end(),
                     [](const FrameRef& a, const FrameRef& b) { return a.time_ms < b.time_ms; });
    out.push_back(std::move(sec));
  }
  states_.clear();
  by_name_.clear();
  return out;
}

SectionTotals Totals(const Section& section) {
  SectionTotals t;
  if (!section.has_span) return t;
  t.span_ms = section.end_ms - section.start_ms;
  std::vector<std::pair<double, double>> covered;
  for (const Episode& ep : section.episodes) {
    const int i = StateIndex(ep.code);
    if (i < 0) continue;
    const double length = ep.end_ms - ep.start_ms;
    StateTotals& st = t.states[static_cast<size_t>(i)];
    st.time_ms += length;
    ++st.episodes;
    st.longest_ms = std::max(st.longest_ms, length);
    covered.emplace_back(ep.start_ms, ep.end_ms);
  }
  // Episodes of different states may overlap in time; what none covers is
  // the time without a stable posture.
  std::sort(covered.begin(), covered.end());
  double union_ms = 0.0, reach = section.start_ms;
  for (const auto& [a, b] : covered) {
    const double from = std::max(a, reach), to = std::min(b, section.end_ms);
    if (to > from) union_ms += to - from;
    reach = std::max(reach, b);
  }
  t.unknown_ms = std::max(0.0, t.span_ms - union_ms);
  return t;
}

}  // namespace vostrel_report
