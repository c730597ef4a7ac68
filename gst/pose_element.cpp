/*
 * Finds people and, on request, their sitting posture in every Nth video buffer, attaches the
 * latest results to each buffer and posts posture episodes on the bus. Property writes land in
 * `settings`; the streaming thread copies them to `applied` before a buffer, so they never wait
 * for a running analysis. Start resolves the model and builds the detector; TransformIp then runs
 * ApplySettings, Analyse when the buffer is due, and AttachResults. Analyse feeds the timeline
 * with running time, and its events are posted at once. Where both locks are needed, the stream
 * lock is taken before the settings lock.
 */
#include "pose_element.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gst/video/video.h>
#include <vostrel/posture_timeline.h>
#include <vostrel/runtime.h>
#include <vostrel/vostrel.h>

#include "frame_view.h"
#include "model_path.h"
#include "results_meta.h"

GST_DEBUG_CATEGORY_STATIC(vostrel_pose_debug);
#define GST_CAT_DEFAULT vostrel_pose_debug
// The library's own diagnostic lines.
GST_DEBUG_CATEGORY_STATIC(vostrel_library_debug);

namespace vostrel_gst {

namespace {

// What the properties say. Copied as a whole into the streaming thread
// between buffers.
struct PoseSettings {
  std::string model = "default";
  bool posture = false;
  bool tracking = false;
  // The numeric defaults are read from the library's own default objects, so the element follows
  // the library if those change.
  float det_conf_thresh = VostrelParams().det_conf_thresh;
  float kpt_score_thresh = VostrelParams().kpt_score_thresh;
  int min_visible_kpts = VostrelParams().min_visible_kpts;
  guint interval = 1;
  double stable_after_s = vostrel::PostureTimelineOptions().stable_after_s;
  double survive_s = vostrel::PostureTimelineOptions().survive_s;
  // Kept as the text that was set and parsed only when it is applied. The property therefore reads
  // back what was written, even if that was refused.
  std::string alert_after;
  bool end_on_track_change = vostrel::PostureTimelineOptions().end_on_track_change;
  int num_threads = 0;
  std::string runtime_options;
};

// The non-empty entries of a comma-separated list, white space stripped.
std::vector<std::string> Entries(const std::string& text) {
  // "a, ,b" gives "a" and "b". An empty text gives no entries, which is how an empty property
  // clears its list.
  std::vector<std::string> entries;
  gchar** items = g_strsplit(text.c_str(), ",", -1);
  for (gchar** item = items; *item != nullptr; ++item) {
    // g_strstrip trims inside the string and returns the same pointer, so the array still owns it
    // and g_strfreev frees it once.
    std::string entry = g_strstrip(*item);
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  g_strfreev(items);
  return entries;
}

// "head_down_or_lying=600,away=60" as the timeline's alert table.
// ensures: false with `error` set for a name or duration that is not one.
bool ParseAlerts(const std::string& text, std::map<int32_t, double>& alerts, std::string& error) {
  alerts.clear();
  for (const std::string& entry : Entries(text)) {
    // "away=60" has its '=' at 4: the name is "away" and the number "60". Without a '=' the name
    // is the whole entry, and the npos test below rejects it before `eq + 1` is used.
    const size_t eq = entry.find('=');
    int32_t code = 0;
    const std::string name = entry.substr(0, eq);
    if (eq == std::string::npos || !vostrel::parse_posture(name, code) || code == vostrel::kPostureNoPerson) {
      error = "'" + entry + "' is not <posture>=<seconds> with a posture of none, cheek_on_hand, head_down_or_lying, "
              "uneven_shoulders or away";
      return false;
    }
    const std::string number = entry.substr(eq + 1);
    char* end = nullptr;
    // strtod reports a number out of range only through errno and never clears it, so it is
    // cleared first.
    errno = 0;
    const double seconds = std::strtod(number.c_str(), &end);
    // Each test catches what the others let through: an empty text leaves `end` on the terminator,
    // "60s" stops at the "s", 1e999 sets errno, and strtod itself accepts "inf" and "nan".
    if (number.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds < 0.0) {
      error = "'" + entry + "': the alert duration must be a number of seconds, 0 or more";
      return false;
    }
    // A posture named twice keeps the last duration: "away=60,away=90" alerts after 90 seconds.
    alerts[code] = seconds;
  }
  return true;
}

// "key=value,key=value" as runtime settings, in order.
bool ParseRuntimeOptions(const std::string& text, std::vector<std::pair<std::string, std::string>>& options,
                         std::string& error) {
  options.clear();
  for (const std::string& entry : Entries(text)) {
    // Split at the first '=', so a value may contain more of them: "a=b=c" is key "a" with value
    // "b=c". An empty value is accepted, an empty key is not.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      error = "runtime-options: '" + entry + "' is not key=value";
      return false;
    }
    options.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return true;
}

// Milliseconds to three decimals, as vostrel-pose writes its events.
double Millis(double seconds) { return std::round(seconds * 1e6) / 1000.0; }

// The fields depend on the event: a start has neither end nor duration, an end has both, and any
// other type has only the duration so far. Readers must expect fields to be missing. The caller
// owns the returned structure.
GstStructure* EventStructure(const vostrel::PostureEvent& e) {
  GstStructure* s = gst_structure_new("vostrel-posture-event", "event", G_TYPE_STRING,
                                      vostrel::posture_event_name(e.type), "posture", G_TYPE_STRING, e.name, "code",
                                      G_TYPE_INT, e.code, "start-ms", G_TYPE_DOUBLE, Millis(e.start_s), nullptr);
  if (e.type == vostrel::PostureEventType::ended) gst_structure_set(s, "end-ms", G_TYPE_DOUBLE, Millis(e.end_s), nullptr);
  if (e.type != vostrel::PostureEventType::started) {
    gst_structure_set(s, "duration-ms", G_TYPE_DOUBLE, Millis(e.duration_s), nullptr);
  }
  // A negative id means no track, and the field is left out rather than sent as a negative number.
  if (e.track_id >= 0) gst_structure_set(s, "track-id", G_TYPE_INT, e.track_id, nullptr);
  return s;
}

}  // namespace

// The element's C++ state, owned by the GObject instance.
struct PoseState {
  // Properties, written by any thread; `changed` tells the streaming thread
  // to take them before its next buffer.
  std::mutex settings_lock;
  // The values as last written by the application, which may be ahead of `applied`.
  PoseSettings settings;
  bool params_changed = true;
  // Separate from `params_changed` because applying it closes the open episode, which a change of,
  // say, a threshold must not do.
  bool timeline_changed = true;
  // Formats already refused with a warning.
  std::set<std::string> refused;

  // The stream: touched by the streaming thread, and by start and stop.
  std::mutex stream_lock;
  // The settings in force. The model, thread count and runtime options in it stay those of the
  // last Start, whatever `settings` says meanwhile.
  PoseSettings applied;
  // Null until Start succeeds and again after Stop; TransformIp refuses buffers while it is null.
  std::unique_ptr<Vostrel> detector;
  vostrel::PostureTimeline timeline;
  // True once the timeline has accepted a frame since it was last started afresh. Only then is
  // there something to finish and a valid `last_time_s`.
  bool timeline_fed = false;
  double last_time_s = 0.0;
  // Results of the last analysed buffer, attached again to the buffers that are skipped.
  FrameResults last;
  // Buffers since the last reset; its remainder by the interval picks those to analyse.
  guint64 buffers = 0;
  // Limits the refused-frame warning to one per start, since every later frame would likely repeat
  // it.
  bool warned_refusal = false;
};

}  // namespace vostrel_gst

using vostrel_gst::PoseSettings;
using vostrel_gst::PoseState;

struct _VostrelPose {
  GstVideoFilter parent;
  // A pointer for the same reason as any C++ state in a GObject: the instance is zeroed memory
  // whose members are not constructed.
  PoseState* state;
};

// GObject's type boilerplate casts function pointers the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(VostrelPose, vostrel_pose, GST_TYPE_VIDEO_FILTER)
#pragma GCC diagnostic pop

namespace {

enum Property {
  PROP_0,
  PROP_MODEL,
  PROP_POSTURE,
  PROP_TRACKING,
  PROP_DET_CONF_THRESH,
  PROP_KPT_SCORE_THRESH,
  PROP_MIN_VISIBLE_KPTS,
  PROP_INTERVAL,
  PROP_STABLE_AFTER,
  PROP_SURVIVE,
  PROP_ALERT_AFTER,
  PROP_END_ON_TRACK_CHANGE,
  PROP_NUM_THREADS,
  PROP_RUNTIME_OPTIONS,
};

// Valid from the instance init, which creates the state, until Finalize deletes it.
PoseState& StateOf(gpointer object) { return *VOSTREL_POSE(object)->state; }

// The library's lines as debug messages: its banners are framed by blank
// lines, which a debug log does not want. Its failure lines come at INFO,
// not ERROR: one of them is written for every frame without a usable person
// ("no one at the desk" is no fault), and the failures that matter reach
// the bus as element errors or the frame meta as a status.
void OnLibraryLine(vostrel::LogLevel level, const char* text, void* element) {
  // Nothing to copy for a category that shows neither (the per-frame line).
  const GstDebugLevel wanted = level == vostrel::LogLevel::Error ? GST_LEVEL_INFO : GST_LEVEL_DEBUG;
  // Thresholds grow with verbosity, INFO being below DEBUG, so a category set to INFO stops the
  // ordinary lines here and lets the library's failures pass.
  if (gst_debug_category_get_threshold(vostrel_library_debug) < wanted) return;
  std::string line = text;
  const size_t first = line.find_first_not_of("\r\n");
  const size_t last = line.find_last_not_of("\r\n");
  // "\nready\n" gives first 1 and last 5, so five characters are kept. A text of line breaks alone
  // has no first character, and substr would throw on npos, hence the separate case.
  line = first == std::string::npos ? std::string() : line.substr(first, last + 1 - first);
  if (level == vostrel::LogLevel::Error) {
    GST_CAT_INFO_OBJECT(vostrel_library_debug, element, "%s", line.c_str());
  } else if (!line.empty()) {
    GST_CAT_DEBUG_OBJECT(vostrel_library_debug, element, "%s", line.c_str());
  }
}

// Only stores the value and raises flags; the detector and the timeline are touched later, by the
// streaming thread in ApplySettings. Text is not checked here, so a bad list is reported when it
// is applied, not when it is set.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* param) {
  PoseState& st = StateOf(object);
  std::lock_guard<std::mutex> lock(st.settings_lock);
  PoseSettings& s = st.settings;
  switch (id) {
    case PROP_MODEL: {
      const gchar* text = g_value_get_string(value);
      // A string property may be set to NULL, from which a std::string must not be built.
      s.model = text != nullptr ? text : "";
      break;
    }
    case PROP_POSTURE: s.posture = g_value_get_boolean(value); break;
    case PROP_TRACKING: s.tracking = g_value_get_boolean(value); break;
    case PROP_DET_CONF_THRESH: s.det_conf_thresh = g_value_get_float(value); break;
    case PROP_KPT_SCORE_THRESH: s.kpt_score_thresh = g_value_get_float(value); break;
    case PROP_MIN_VISIBLE_KPTS: s.min_visible_kpts = g_value_get_int(value); break;
    case PROP_INTERVAL: s.interval = g_value_get_uint(value); break;
    case PROP_STABLE_AFTER: s.stable_after_s = g_value_get_double(value); break;
    case PROP_SURVIVE: s.survive_s = g_value_get_double(value); break;
    case PROP_ALERT_AFTER: {
      const gchar* text = g_value_get_string(value);
      s.alert_after = text != nullptr ? text : "";
      break;
    }
    case PROP_END_ON_TRACK_CHANGE: s.end_on_track_change = g_value_get_boolean(value); break;
    case PROP_NUM_THREADS: s.num_threads = g_value_get_int(value); break;
    case PROP_RUNTIME_OPTIONS: {
      const gchar* text = g_value_get_string(value);
      s.runtime_options = text != nullptr ? text : "";
      break;
    }
    // Returns rather than breaks, so an unknown id raises no change flag.
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); return;
  }
  st.params_changed = true;
  // These are the settings that go into the timeline's options, plus posture itself: switching it
  // must end the episode that was running.
  if (id == PROP_POSTURE || id == PROP_STABLE_AFTER || id == PROP_SURVIVE || id == PROP_ALERT_AFTER ||
      id == PROP_END_ON_TRACK_CHANGE) {
    st.timeline_changed = true;
  }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* param) {
  PoseState& st = StateOf(object);
  // Reads the requested values, so a change shows at once, even before the streaming thread has
  // taken it.
  std::lock_guard<std::mutex> lock(st.settings_lock);
  const PoseSettings& s = st.settings;
  switch (id) {
    case PROP_MODEL: g_value_set_string(value, s.model.c_str()); break;
    case PROP_POSTURE: g_value_set_boolean(value, s.posture); break;
    case PROP_TRACKING: g_value_set_boolean(value, s.tracking); break;
    case PROP_DET_CONF_THRESH: g_value_set_float(value, s.det_conf_thresh); break;
    case PROP_KPT_SCORE_THRESH: g_value_set_float(value, s.kpt_score_thresh); break;
    case PROP_MIN_VISIBLE_KPTS: g_value_set_int(value, s.min_visible_kpts); break;
    case PROP_INTERVAL: g_value_set_uint(value, s.interval); break;
    case PROP_STABLE_AFTER: g_value_set_double(value, s.stable_after_s); break;
    case PROP_SURVIVE: g_value_set_double(value, s.survive_s); break;
    case PROP_ALERT_AFTER: g_value_set_string(value, s.alert_after.c_str()); break;
    case PROP_END_ON_TRACK_CHANGE: g_value_set_boolean(value, s.end_on_track_change); break;
    case PROP_NUM_THREADS: g_value_set_int(value, s.num_threads); break;
    case PROP_RUNTIME_OPTIONS: g_value_set_string(value, s.runtime_options.c_str()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); break;
  }
}

// The timeline's options from the settings. False with `error` set when
// they are refused.
bool TimelineOptions(const PoseSettings& s, vostrel::PostureTimelineOptions& options, std::string& error) {
  options.stable_after_s = s.stable_after_s;
  options.survive_s = s.survive_s;
  options.end_on_track_change = s.end_on_track_change;
  return vostrel_gst::ParseAlerts(s.alert_after, options.alert_after_s, error);
}

void PostEvents(VostrelPose* self, const vostrel::PostureUpdate& update) {
  for (const vostrel::PostureEvent& e : update.events) {
    // Ownership moves along: the message takes the structure and posting takes the message. The
    // structure must therefore be turned into text before the message is made, and nothing is
    // freed here.
    GstStructure* s = vostrel_gst::EventStructure(e);
    // The text costs an allocation per event, so it is built only if the category would show it.
    if (gst_debug_category_get_threshold(GST_CAT_DEFAULT) >= GST_LEVEL_DEBUG) {
      gchar* text = gst_structure_to_string(s);
      GST_DEBUG_OBJECT(self, "posture event %s", text);
      g_free(text);
    }
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
  }
}

// Ends the open episode (its `ended` event on the bus) and starts the
// timeline afresh. Stream lock held.
void CloseTimeline(VostrelPose* self, PoseState& st) {
  // The episode ends at the time of the last accepted frame, because no later time is known to
  // belong to it.
  if (st.timeline_fed) PostEvents(self, st.timeline.finish(st.last_time_s));
  st.timeline_fed = false;
  // The options are copied out first, so configure is not handed something that lives in the
  // object it resets. Configuring with the same options is what clears the timeline.
  const vostrel::PostureTimelineOptions in_force = st.timeline.options();
  st.timeline.configure(in_force);
}

// Takes changed properties between buffers. Stream lock held.
void ApplySettings(VostrelPose* self, PoseState& st) {
  bool params, timeline;
  PoseSettings wanted;
  {
    // Held only for the copy. The warnings below are posted without it, because a synchronous bus
    // handler may set a property in this same thread and would block on the lock.
    std::lock_guard<std::mutex> lock(st.settings_lock);
    params = st.params_changed;
    timeline = st.timeline_changed;
    if (!params && !timeline) return;
    wanted = st.settings;
    // Cleared in the same locked section as the copy: a write that comes later raises its flag
    // again and is taken before the next buffer, so none is lost.
    st.params_changed = st.timeline_changed = false;
  }
  if (timeline) {
    vostrel::PostureTimelineOptions options;
    std::string error;
    // Parsed into a local first, so a bad alert list never reaches the running timeline and its
    // episode goes on undisturbed.
    if (TimelineOptions(wanted, options, error)) {
      // The open episode is finished under the old options, before the new ones replace them.
      if (st.timeline_fed) PostEvents(self, st.timeline.finish(st.last_time_s));
      st.timeline_fed = false;
      if (st.timeline.configure(options) != vostrel::kTimelineOk) {
        GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("Posture timeline settings refused; the previous ones stay"),
                            ("stable-after and survive must be finite and 0 or more"));
        // A refused configure changes nothing: start afresh on what is in force.
        const vostrel::PostureTimelineOptions in_force = st.timeline.options();
        st.timeline.configure(in_force);
      }
    } else {
      GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("alert-after refused; the previous alerts stay"), ("%s", error.c_str()));
    }
  }
  // The model and the runtime settings wait for the next start.
  wanted.model = st.applied.model;
  // Putting back the values in force keeps `applied` true to the running detector. A new
  // num-threads of 8 stays in `settings` until Start copies it.
  wanted.num_threads = st.applied.num_threads;
  wanted.runtime_options = st.applied.runtime_options;
  st.applied = wanted;
  // The first buffer after Start also comes through here, because Start raises `params_changed`:
  // this is how the thresholds and tracking reach a new detector.
  if (params && st.detector) {
    VostrelParams p;
    p.det_conf_thresh = st.applied.det_conf_thresh;
    p.kpt_score_thresh = st.applied.kpt_score_thresh;
    p.min_visible_kpts = st.applied.min_visible_kpts;
    p.enable_tracking = st.applied.tracking;
    st.detector->set_param(p);
  }
}

void ResetStream(PoseState& st) {
  // Back at 0, the next buffer is due for analysis whatever the interval, so the cleared results
  // below are replaced before anything is attached.
  st.buffers = 0;
  st.last = vostrel_gst::FrameResults{};
}

// Each failure posts an element error and returns FALSE, which stops the state change. The new
// detector stays in a local until everything has worked, so a failed start leaves none half set up
// behind.
gboolean Start(GstBaseTransform* trans) {
  VostrelPose* self = VOSTREL_POSE(trans);
  PoseState& st = *self->state;
  std::lock_guard<std::mutex> stream(st.stream_lock);
  {
    std::lock_guard<std::mutex> lock(st.settings_lock);
    st.applied = st.settings;
    // The detector made below starts with the library's parameters; the flag makes ApplySettings
    // give it this element's at the first buffer.
    st.params_changed = true;
    st.timeline_changed = false;  // configured below
  }
  std::string error;
  // The name is resolved at every start, so a model changed while the element was stopped is
  // picked up.
  const std::string path = vostrel_gst::ResolveModel(st.applied.model, error);
  if (path.empty()) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Could not find the pose model: %s", error.c_str()),
                      ("model property: '%s'", st.applied.model.c_str()));
    return FALSE;
  }
  std::vector<std::pair<std::string, std::string>> runtime;
  if (!vostrel_gst::ParseRuntimeOptions(st.applied.runtime_options, runtime, error)) {
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("%s", error.c_str()), (NULL));
    return FALSE;
  }
  vostrel::PostureTimelineOptions timeline;
  // Short-circuit order matters: the timeline is configured only with options that parsed. An
  // empty `error` below therefore means that configure refused the numbers.
  if (!TimelineOptions(st.applied, timeline, error) || st.timeline.configure(timeline) != vostrel::kTimelineOk) {
    if (error.empty()) error = "stable-after and survive must be finite and 0 or more";
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Posture timeline settings refused: %s", error.c_str()), (NULL));
    return FALSE;
  }
  st.timeline_fed = false;

  // A fresh instance for every start: runtime options set on an earlier one
  // must not outlive their property.
  auto detector = std::make_unique<Vostrel>();
  // Installed before the options and the model, so that the lines written while they are set and
  // loaded are logged too. The bare pointer stays valid because the element's state owns the
  // detector.
  detector->set_log_callback(OnLibraryLine, self);
  // Placed in front, so a num_threads entry in runtime-options is set after it. With 4 threads and
  // "spinning=0" the detector gets num_threads=4, then spinning=0. The value 0 sets nothing and
  // leaves the runtime's default.
  if (st.applied.num_threads > 0) runtime.insert(runtime.begin(), {"num_threads", std::to_string(st.applied.num_threads)});
  for (const auto& [key, value] : runtime) {
    if (detector->set_runtime_option(key.c_str(), value.c_str()) != 0) {
      GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Runtime option %s=%s refused: %s", key.c_str(), value.c_str(),
                                                  detector->last_error().reason.c_str()),
                        (NULL));
      return FALSE;
    }
  }
  // Starts as a failure, so an exception from init, which never assigns it, ends in the error
  // branch below.
  int rc = -1;
  std::string reason;
  try {
    rc = detector->init(path.c_str());
  } catch (const std::exception& e) {
    // Malformed VOSTREL_MEAN / VOSTREL_STD.
    reason = e.what();
  }
  // The exception's text is kept if there is one; otherwise the library is asked for its reason.
  if (rc != 0 && reason.empty()) reason = detector->last_error().reason;
  if (rc != 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not load the pose model %s: %s", path.c_str(),
                                                  reason.empty() ? "see the vostrel debug category" : reason.c_str()),
                      ("model property: '%s'", st.applied.model.c_str()));
    return FALSE;
  }
  vostrel::RuntimeReport report;
  // For the log only: a report that cannot be had does not fail the start.
  if (detector->get_runtime_report(report) == 0) {
    GST_INFO_OBJECT(self, "model %s on %s %s, %d threads", path.c_str(), report.backend.c_str(),
                    report.backend_version.c_str(), report.num_threads);
  }
  st.detector = std::move(detector);
  ResetStream(st);
  st.warned_refusal = false;
  return TRUE;
}

gboolean Stop(GstBaseTransform* trans) {
  PoseState& st = StateOf(trans);
  // Waits for a buffer still being analysed, so the detector is not destroyed while inference uses
  // it.
  std::lock_guard<std::mutex> stream(st.stream_lock);
  st.detector.reset();
  st.timeline_fed = false;
  ResetStream(st);
  return TRUE;
}

// Seconds of the buffer's running time; NaN without one.
double RunningSeconds(GstBaseTransform* trans, GstBuffer* buffer) {
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  // Running time exists only for a time segment and a buffer with a timestamp. NaN tells Analyse
  // to leave the timeline alone for this buffer.
  if (!GST_CLOCK_TIME_IS_VALID(pts) || trans->segment.format != GST_FORMAT_TIME) return NAN;
  const GstClockTime running = gst_segment_to_running_time(&trans->segment, GST_FORMAT_TIME, pts);
  // A timestamp outside the segment has no running time either.
  if (!GST_CLOCK_TIME_IS_VALID(running)) return NAN;
  // GStreamer counts nanoseconds: 1500000000 gives 1.5.
  return static_cast<double>(running) / GST_SECOND;
}

// Feeds the timeline one analysed frame. A timestamp that goes backwards
// (a new segment) closes the episode and starts afresh.
void FeedTimeline(VostrelPose* self, PoseState& st, double seconds) {
  vostrel_gst::FrameResults& f = st.last;
  // The timeline gets the status along with the result, so a frame without a usable person counts
  // as well.
  vostrel::PostureUpdate update = st.timeline.update(f.result, f.status, seconds);
  if (update.status == vostrel::kTimelineBackwards) {
    // Closing ends the old episode at its own last time; the same frame is then offered again and
    // becomes the first of the fresh timeline.
    CloseTimeline(self, st);
    update = st.timeline.update(f.result, f.status, seconds);
  }
  // A frame that is still not accepted leaves `last_time_s` alone, so a later close uses a time
  // the timeline has seen.
  if (update.status != vostrel::kTimelineOk) return;
  st.timeline_fed = true;
  st.last_time_s = seconds;
  PostEvents(self, update);
}

// Writes straight into `st.last`, which TransformIp attaches to this buffer and to the skipped
// ones after it. Returns FALSE only when the frame cannot be mapped, and then the previous results
// are unchanged. A refused frame is no such failure: it is reported as a status and the stream
// goes on.
gboolean Analyse(VostrelPose* self, PoseState& st, GstBuffer* buffer) {
  GstVideoFilter* filter = GST_VIDEO_FILTER(self);
  GstVideoFrame frame;
  // Read only: the pixels are not touched, and shared memory is not copied.
  if (!gst_video_frame_map(&frame, &filter->in_info, buffer, GST_MAP_READ)) return FALSE;
  vostrel::FrameView view;
  vostrel_gst::FrameResults& f = st.last;
  const bool described = vostrel_gst::ViewOf(frame, view);
  // A format ViewOf cannot describe gets the same status, -3, that the warning below looks for, so
  // both kinds of refusal are announced alike.
  f.status = described ? st.detector->inference(view, f.result, st.applied.posture) : -3;
  // The view points into the mapped memory, so the frame stays mapped until inference has
  // returned.
  gst_video_frame_unmap(&frame);
  if (f.status == -3 && !st.warned_refusal) {
    st.warned_refusal = true;
    GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("The library refused a frame of %dx%d",
                                               GST_VIDEO_INFO_WIDTH(&filter->in_info),
                                               GST_VIDEO_INFO_HEIGHT(&filter->in_info)),
                        ("%s", st.detector->last_error().reason.c_str()));
  }
  // Taken from the caps, not from the view, which may be a pixel smaller for NV12 and NV21 of odd
  // size.
  f.width = GST_VIDEO_INFO_WIDTH(&filter->in_info);
  f.height = GST_VIDEO_INFO_HEIGHT(&filter->in_info);
  f.analysed = true;
  f.tracking = st.applied.tracking;
  f.posture = st.applied.posture;
  f.time_s = RunningSeconds(GST_BASE_TRANSFORM(self), buffer);
  // The stable-posture fields mean something only when this is true; otherwise they may still hold
  // values from an earlier buffer.
  f.timeline = false;
  // Without posture or without a running time there is nothing to place on the timeline, but the
  // people found are still attached.
  if (f.posture && std::isfinite(f.time_s)) {
    FeedTimeline(self, st, f.time_s);
    f.timeline = true;
    // Read after the feed, so a posture that has become stable with this very frame is already
    // shown on it.
    f.stable_posture = st.timeline.stable_posture();
    f.stable_since_s = st.timeline.stable_since_s();
    f.stable_track_id = st.timeline.stable_track_id();
  }
  return TRUE;
}

GstFlowReturn TransformIp(GstBaseTransform* trans, GstBuffer* buffer) {
  VostrelPose* self = VOSTREL_POSE(trans);
  PoseState& st = *self->state;
  // Held for the whole buffer: Stop, EOS and flush handling wait until the analysis and its events
  // are complete.
  std::lock_guard<std::mutex> stream(st.stream_lock);
  // No detector means that the element is not started, so the buffer is turned away without an
  // error on the bus.
  if (!st.detector) return GST_FLOW_FLUSHING;
  ApplySettings(self, st);
  // Keeps the remainder below from dividing by zero; the property's own range starts at 1.
  const guint interval = std::max<guint>(st.applied.interval, 1);
  // The first buffer of a stream (buffers 0) is always analysed.
  if (st.buffers % interval == 0) {
    if (!Analyse(self, st, buffer)) {
      GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Could not map a video buffer for reading"), (NULL));
      return GST_FLOW_ERROR;
    }
  } else {
    // Only the flag changes: the results, their time and the stable posture remain those of the
    // last analysed buffer.
    st.last.analysed = false;
  }
  // Counted only after success; a buffer that could not be mapped has returned already.
  ++st.buffers;
  vostrel_gst::AttachResults(buffer, st.last);
  return GST_FLOW_OK;
}

// Ends the episode where the stream breaks off, then passes the event to the parent class. The
// lock guards sit inside the cases, so the lock is free again before the event travels on.
gboolean SinkEvent(GstBaseTransform* trans, GstEvent* event) {
  VostrelPose* self = VOSTREL_POSE(trans);
  PoseState& st = *self->state;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS: {
      // The open episode ends with the stream, before EOS reaches the sink.
      std::lock_guard<std::mutex> stream(st.stream_lock);
      CloseTimeline(self, st);
      break;
    }
    case GST_EVENT_FLUSH_STOP: {
      std::lock_guard<std::mutex> stream(st.stream_lock);
      // After a flush the next buffers may come from another place in the stream. Without the
      // reset a skipped buffer could carry people from before the flush, and the count would not
      // restart with an analysis.
      CloseTimeline(self, st);
      ResetStream(st);
      break;
    }
    default: break;
  }
  return GST_BASE_TRANSFORM_CLASS(vostrel_pose_parent_class)->sink_event(trans, event);
}

// Negotiation that finds no common format says why, once per format: the
// usual fault is a decoder's or camera's format without a videoconvert.
gboolean Query(GstBaseTransform* trans, GstPadDirection direction, GstQuery* query) {
  // The parent answers first, because the checks below read the result it puts into the query. The
  // answer itself is never changed.
  const gboolean handled = GST_BASE_TRANSFORM_CLASS(vostrel_pose_parent_class)->query(trans, direction, query);
  if (direction != GST_PAD_SINK) return handled;
  GstCaps* offered = nullptr;
  bool refused = false;
  if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
    GstCaps* result = nullptr;
    // The filter caps, null when the peer sent none. Like the result, they still belong to the
    // query and are not released here.
    gst_query_parse_caps(query, &offered);
    gst_query_parse_caps_result(query, &result);
    // An empty result counts as a refusal only if something definite was offered. Empty or ANY
    // caps are left out because they have no first structure to name in the warning.
    refused = offered != nullptr && !gst_caps_is_empty(offered) && !gst_caps_is_any(offered) && result != nullptr &&
              gst_caps_is_empty(result);
  } else if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
    gboolean accepted = TRUE;
    gst_query_parse_accept_caps(query, &offered);
    gst_query_parse_accept_caps_result(query, &accepted);
    refused = offered != nullptr && !gst_caps_is_empty(offered) && !accepted;
  }
  if (refused) {
    const GstStructure* s = gst_caps_get_structure(offered, 0);
    // Null when the field is missing or is a list of formats; the text is then just the media
    // type. With a single format it reads like "video/x-raw format I420".
    const gchar* format = gst_structure_get_string(s, "format");
    std::string what = gst_structure_get_name(s);
    if (format != nullptr) what += std::string(" format ") + format;
    PoseState& st = StateOf(trans);
    bool first;
    {
      // Queries can come from other threads than the streaming one, so the set shares the settings
      // lock. The warning is posted after release, as a bus handler may set properties.
      std::lock_guard<std::mutex> lock(st.settings_lock);
      // insert reports whether the text was new, so a format that is asked about again stays
      // quiet.
      first = st.refused.insert(what).second;
    }
    if (first) {
      gchar* text = gst_caps_to_string(offered);
      GST_ELEMENT_WARNING(trans, CORE, NEGOTIATION,
                          ("vostrelpose cannot take %s: it takes video/x-raw in system memory, format %s; put "
                           "videoconvert before it",
                           what.c_str(), VOSTREL_GST_FORMATS),
                          ("offered caps: %s", text));
      g_free(text);
    }
  }
  return handled;
}

void Finalize(GObject* object) {
  // Deleting the state also destroys a detector that is still there, while the GObject part of the
  // element is intact for its log callback.
  delete VOSTREL_POSE(object)->state;
  G_OBJECT_CLASS(vostrel_pose_parent_class)->finalize(object);
}

}  // namespace

static void vostrel_pose_class_init(VostrelPoseClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass* transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(vostrel_pose_debug, "vostrelpose", 0, "Vostrel pose analysis element");
  // A category of its own, so the library's lines can be shown or silenced apart from the
  // element's messages.
  GST_DEBUG_CATEGORY_INIT(vostrel_library_debug, "vostrel", 0, "Diagnostic lines of the Vostrel library");

  object_class->set_property = SetProperty;
  object_class->get_property = GetProperty;
  object_class->finalize = Finalize;

  // The same struct that every new element starts from, so the advertised defaults match the real
  // ones. The two text lists use \"\" below, equal to their empty strings here.
  const PoseSettings defaults;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // These can change while playing because ApplySettings takes them between buffers. Those marked
  // `ready` are used only in Start.
  const auto playing = static_cast<GParamFlags>(flags | GST_PARAM_MUTABLE_PLAYING);
  const auto ready = static_cast<GParamFlags>(flags | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      object_class, PROP_MODEL,
      g_param_spec_string("model", "Model",
                          "Pose model: a file, or a model shipped with the library by name (default, crowd). Read when "
                          "the element starts (READY to PAUSED)",
                          defaults.model.c_str(), ready));
  g_object_class_install_property(
      object_class, PROP_POSTURE,
      g_param_spec_boolean("posture", "Posture",
                           "Classify the most prominent person's sitting posture (only that person is kept) and run "
                           "the posture timeline, whose events go to the bus",
                           defaults.posture, playing));
  g_object_class_install_property(
      object_class, PROP_TRACKING,
      g_param_spec_boolean("tracking", "Tracking", "Give people stable track ids across buffers", defaults.tracking,
                           playing));
  g_object_class_install_property(
      object_class, PROP_DET_CONF_THRESH,
      g_param_spec_float("det-conf-thresh", "Detection threshold", "Lowest person score kept", 0.0f, 1.0f,
                         defaults.det_conf_thresh, playing));
  g_object_class_install_property(
      object_class, PROP_KPT_SCORE_THRESH,
      g_param_spec_float("kpt-score-thresh", "Keypoint threshold",
                         "Keypoints scored lower are absent: (0, 0, 0) in the metas", 0.0f, 1.0f,
                         defaults.kpt_score_thresh, playing));
  g_object_class_install_property(
      object_class, PROP_MIN_VISIBLE_KPTS,
      g_param_spec_int("min-visible-kpts", "Visible keypoints for posture",
                       "Fewest present keypoints a person needs for posture classification", 0, 1000,
                       defaults.min_visible_kpts, playing));
  g_object_class_install_property(
      object_class, PROP_INTERVAL,
      g_param_spec_uint("interval", "Interval",
                        "Analyse every Nth buffer; the buffers between carry the last analysed buffer's results "
                        "(analysed=false in VostrelFrameMeta)",
                        1, G_MAXUINT, defaults.interval, playing));
  g_object_class_install_property(
      object_class, PROP_STABLE_AFTER,
      g_param_spec_double("stable-after", "Stable after",
                          "Seconds a new posture must hold to become the stable posture (timeline on running time)",
                          0.0, 1e9, defaults.stable_after_s, playing));
  g_object_class_install_property(
      object_class, PROP_SURVIVE,
      g_param_spec_double("survive", "Survive", "Seconds the stable posture survives contrary or unjudged frames", 0.0,
                          1e9, defaults.survive_s, playing));
  g_object_class_install_property(
      object_class, PROP_ALERT_AFTER,
      g_param_spec_string("alert-after", "Alert after",
                          "Alerts per posture, comma-separated <posture>=<seconds> (none, cheek_on_hand, "
                          "head_down_or_lying, uneven_shoulders, away), e.g. head_down_or_lying=600",
                          "", playing));
  g_object_class_install_property(
      object_class, PROP_END_ON_TRACK_CHANGE,
      g_param_spec_boolean("end-on-track-change", "End on track change",
                           "With tracking, another person ends the posture episode", defaults.end_on_track_change,
                           playing));
  g_object_class_install_property(
      object_class, PROP_NUM_THREADS,
      g_param_spec_int("num-threads", "Threads",
                       "Threads that run the model (0: the runtime's default, one: the streaming thread alone). "
                       "Read when the element starts",
                       0, 1024, defaults.num_threads, ready));
  g_object_class_install_property(
      object_class, PROP_RUNTIME_OPTIONS,
      g_param_spec_string("runtime-options", "Runtime options",
                          "Further settings of the model-inference runtime, comma-separated key=value (keys of "
                          "vostrel/runtime.h, e.g. backend=opencv,spinning=0). Read when the element starts",
                          "", ready));

  gst_element_class_set_static_metadata(
      element_class, "Vostrel pose analysis", "Filter/Analyzer/Video",
      "Finds people, their 17 body keypoints and their sitting posture; attaches them to each buffer as "
      "GstVideoRegionOfInterestMeta and VostrelFrameMeta, posts posture episodes as element messages",
      "Vostrel developers <dev@vostrel.example.org>");
  GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE(VOSTREL_GST_FORMATS));
  gst_element_class_add_pad_template(element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_element_class_add_pad_template(element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);

  transform_class->start = Start;
  transform_class->stop = Stop;
  // Overrides the video filter's own transform_ip, which would map every frame before calling a
  // subclass; here only the buffers that are analysed are mapped.
  transform_class->transform_ip = TransformIp;
  transform_class->sink_event = SinkEvent;
  transform_class->query = Query;
}

static void vostrel_pose_init(VostrelPose* self) {
  // Must exist before any property is set. Finalize deletes it.
  self->state = new PoseState();
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
  // Results are attached to the buffer itself, so it has to be writable. In passthrough the base
  // class would hand buffers on without making them so.
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), FALSE);
}
