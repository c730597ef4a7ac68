/*
 * Turns records into JSON Lines and checks such lines back into records. ParseLine settles syntax
 * first, then the schema version, then picks ReadEvent or ReadFrame by the presence of the key
 * "event"; ReadFrame hands an "input" object to ReadInput, which hands its "timeline" to
 * ReadTimeline. These readers go through Reader, whose first failure sticks, so values read after
 * it are mere placeholders until ok() has been checked. When writing, AppendSchemaVersion has to
 * come after AppendInput, because the ordered JSON type keeps keys in order of insertion.
 */
#include "pose_lines.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <vostrel/posture_timeline.h>

namespace vostrel_lines {

namespace {

constexpr const char* kLiveKinds[] = {"camera", "stream", "pipeline"};
// ReadInput refuses a kind that is not listed here, so a kind added to kLiveKinds has to be added
// here as well.
constexpr const char* kKinds[] = {"image", "folder", "video", "camera", "stream", "pipeline"};

// The states that form episodes, in the timeline's summary order.
bool IsTimelineState(int32_t code) {
  // Reader::State refuses a name whose code is not in this list, even if parse_posture knows it.
  return code == vostrel::kPostureNone || code == vostrel::kPostureCheekOnHand ||
         code == vostrel::kPostureHeadDownOrLying || code == vostrel::kPostureUnevenShoulders ||
         code == vostrel::kPostureAway;
}

Json Optional(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Checks of one object's keys; the first failure is kept and later checks
// do nothing, so that a parser reads as a list of keys.
class Reader {
 public:
  // The object is held by reference and must outlive the Reader. The prefix only shapes messages:
  // "input." with the key "name" is reported as "input.name".
  explicit Reader(const Json& object, std::string prefix = {}) : object_(object), prefix_(std::move(prefix)) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void Fail(const std::string& key, const std::string& what) {
    if (ok()) error_ = "\"" + prefix_ + key + "\" " + what;
  }

  // Null means an absent key or an earlier failure; for an optional key only ok() tells the two
  // apart. Otherwise the pointer refers into the object given to the constructor.
  const Json* Get(const char* key, bool required = true) {
    if (!ok()) return nullptr;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) Fail(key, "is missing");
      return nullptr;
    }
    return &*it;
  }

  std::string String(const char* key) {
    const Json* v = Get(key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Fail(key, "is not a string");
      return {};
    }
    return v->get<std::string>();
  }

  template <typename T>
  T Integer(const char* key, T low, T high) {
    const Json* v = Get(key);
    return v == nullptr ? T{} : IntegerOf(key, *v, low, high);
  }

  template <typename T>
  T IntegerOf(const char* key, const Json& v, T low, T high) {
    // A count or code written as 3.0 is not what the writer writes.
    if (v.is_number_unsigned()) {
      // The parser stores non-negative whole numbers as unsigned. Only `high` is compared, which
      // relies on `low` being zero or negative, as it is in the calls here. For an int32_t,
      // 3000000000 exceeds 2147483647 and falls through to "is out of range".
      const auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(high)) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
      // Negative numbers arrive here: -1 passes for "code", whose low is the int32_t minimum, but
      // fails for "frame", whose low is 0.
      const auto i = v.get<int64_t>();
      if (i >= static_cast<int64_t>(low) && i <= static_cast<int64_t>(high)) return static_cast<T>(i);
    } else {
      Fail(key, "is not a whole number");
      return T{};
    }
    Fail(key, "is out of range");
    return T{};
  }

  // A finite number; null only when `nullable`.
  std::optional<double> Number(const char* key, bool nullable, bool required = true) {
    const Json* v = Get(key, required);
    if (v == nullptr) return std::nullopt;
    if (v->is_null()) {
      // A permitted null and a failure both return nullopt, so callers that care must look at
      // ok().
      if (!nullable) Fail(key, "is null");
      return std::nullopt;
    }
    if (!v->is_number()) {
      Fail(key, "is not a number");
      return std::nullopt;
    }
    const double d = v->get<double>();
    if (!std::isfinite(d)) {
      Fail(key, "is not a finite number");
      return std::nullopt;
    }
    if (std::fabs(d) > kMaxMagnitude) {
      Fail(key, "is out of range");
      return std::nullopt;
    }
    return d;
  }

  // A timeline state given by its name (vostrel::parse_posture).
  int32_t State(const char* key, const std::string& name) {
    int32_t code = vostrel::kPostureUnknown;
    // Comparing the name with posture_name(code) admits only the spelling the writer uses,
    // whatever else parse_posture might accept. After an earlier failure nothing is parsed and
    // kPostureUnknown comes back.
    if (ok() && !(vostrel::parse_posture(name, code) && IsTimelineState(code) && name == vostrel::posture_name(code))) {
      Fail(key, "is not a posture of the timeline");
    }
    return code;
  }

 private:
  const Json& object_;
  std::string prefix_;
  std::string error_;
};

bool ReadTimeline(const Json& j, TimelineSettings& t, std::string& error) {
  if (!j.is_object()) {
    error = "\"input.timeline\" is not an object";
    return false;
  }
  Reader r(j, "input.timeline.");
  // The 0.0 only stands in after a failure, which the final r.ok() reports; an absent or null key
  // is not read as zero.
  t.stable_after_s = r.Number("stable_after_s", false).value_or(0.0);
  t.survive_s = r.Number("survive_s", false).value_or(0.0);
  const Json* alerts = r.Get("alert_after_s");
  if (alerts != nullptr && !alerts->is_object()) r.Fail("alert_after_s", "is not an object");
  if (r.ok()) {
    for (const auto& [name, value] : alerts->items()) {
      const int32_t code = r.State("alert_after_s", name);
      // The type test must come first, because get<double>() throws on a value that is not a
      // number. Zero is accepted.
      if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0.0) {
        r.Fail("alert_after_s", "holds a value that is not a duration");
      }
      // Leaving before the assignment keeps an entry with a bad name or duration out of the map.
      if (!r.ok()) break;
      t.alert_after_s[code] = value.get<double>();
    }
  }
  error = r.error();
  return r.ok();
}

bool ReadInput(const Json& j, InputRecord& in, std::string& error) {
  if (!j.is_object()) {
    error = "\"input\" is not an object";
    return false;
  }
  Reader r(j, "input.");
  in.name = r.String("name");
  in.kind = r.String("kind");
  if (r.ok()) {
    bool known = false;
    for (const char* k : kKinds) known = known || in.kind == k;
    if (!known) r.Fail("kind", "is not a kind of input");
  }
  in.model = r.String("model");
  in.backend = r.String("backend");
  in.backend_version = r.String("backend_version");
  in.wall_clock_ms = r.Number("wall_clock_ms", false).value_or(0.0);
  // The key may be absent, but an explicit null is a failure.
  in.stills_fps = r.Number("stills_fps", false, false);
  if (in.stills_fps && !(*in.stills_fps > 0.0 && *in.stills_fps <= 1000.0)) r.Fail("stills_fps", "is not a rate");
  const Json* timeline = r.Get("timeline", false);
  if (!r.ok()) {
    error = r.error();
    return false;
  }
  if (timeline != nullptr) {
    // Filled separately so that in.timeline is set only once the whole object has passed.
    TimelineSettings t;
    if (!ReadTimeline(*timeline, t, error)) return false;
    in.timeline = std::move(t);
  }
  return true;
}

bool ReadEvent(const Json& j, EventRecord& e, std::string& error) {
  Reader r(j);
  e.event = r.String("event");
  if (r.ok() && e.event != "started" && e.event != "ended" && e.event != "alert") {
    r.Fail("event", "is not started, ended or alert");
  }
  e.posture = r.String("posture");
  const int32_t named = r.State("posture", e.posture);
  e.code = r.Integer<int32_t>("code", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (r.ok() && e.code != named) r.Fail("code", "is not the code of \"" + e.posture + "\"");
  e.start_ms = r.Number("start_ms", false).value_or(0.0);
  // The event decides what may be null: "started" has neither end nor duration, "alert" has a
  // duration but no end, and "ended" has both.
  const bool ended = e.event == "ended";
  e.end_ms = r.Number("end_ms", !ended);
  if (r.ok() && !ended && e.end_ms) r.Fail("end_ms", "is not null");
  e.duration_ms = r.Number("duration_ms", e.event == "started");
  if (r.ok() && e.event == "started" && e.duration_ms) r.Fail("duration_ms", "is not null");
  // Dereferencing end_ms relies on r.ok(): for "ended" a null or absent end_ms has already failed
  // above. An end equal to the start is accepted.
  if (r.ok() && ended && *e.end_ms < e.start_ms) r.Fail("end_ms", "is before start_ms");
  if (r.ok() && e.duration_ms && *e.duration_ms < 0.0) r.Fail("duration_ms", "is negative");
  const Json* track = r.Get("track_id");
  if (track != nullptr && !track->is_null()) {
    e.track_id = r.IntegerOf<int32_t>("track_id", *track, 0, std::numeric_limits<int32_t>::max());
  }
  e.source = r.String("source");
  error = r.error();
  return r.ok();
}

bool ReadFrame(const Json& j, FrameRecord& f, std::string& error) {
  Reader r(j);
  f.source = r.String("source");
  f.frame = r.Integer<int64_t>("frame", 0, std::numeric_limits<int64_t>::max());
  f.frame_id = r.String("frame_id");
  f.timestamp_ms = r.Number("timestamp_ms", true);
  f.code = r.Integer<int32_t>("code", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  const Json* people = r.Get("people");
  if (people != nullptr && !people->is_array()) r.Fail("people", "is not an array");
  if (r.ok()) {
    // The count is the array's size; of the people themselves only the first is examined, and only
    // for its track id.
    f.people = static_cast<int64_t>(people->size());
    if (!people->empty()) {
      const Json& first = people->front();
      if (!first.is_object()) {
        r.Fail("people", "holds a person that is not an object");
      } else {
        Reader p(first, "people[0].");
        const Json* track = p.Get("track_id");
        if (track != nullptr && !track->is_null()) {
          f.track_id = p.IntegerOf<int32_t>("track_id", *track, 0, std::numeric_limits<int32_t>::max());
        }
        // The nested Reader keeps its own error, which `r` does not know of, so it has to be
        // passed on here.
        if (!p.ok()) {
          error = p.error();
          return false;
        }
      }
    }
  }
  // The key is required but may be null, which leaves has_posture false.
  const Json* posture = r.Get("posture");
  if (posture != nullptr && !posture->is_null()) {
    if (!posture->is_object()) {
      r.Fail("posture", "is not an object");
    } else {
      Reader p(*posture, "posture.");
      f.has_posture = true;
      f.posture_code = p.Integer<int32_t>("code", std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max());
      const Json* stable = p.Get("stable");
      if (stable != nullptr && !stable->is_null()) {
        if (!stable->is_string()) {
          p.Fail("stable", "is not a string");
        } else {
          f.stable = p.State("stable", stable->get<std::string>());
          // Required only beside a stable state; when "stable" is null this key is not looked at.
          f.stable_since_ms = p.Number("stable_since_ms", false).value_or(0.0);
        }
      }
      if (!p.ok()) {
        error = p.error();
        return false;
      }
    }
  }
  if (!r.ok()) {
    error = r.error();
    return false;
  }
  // Looked up directly because most records do without it: absence leaves f.input empty, while a
  // null is refused by ReadInput as not an object.
  const auto input = j.find("input");
  if (input != j.end()) {
    InputRecord in;
    if (!ReadInput(*input, in, error)) return false;
    f.input = std::move(in);
  }
  return true;
}

}  // namespace

bool IsLiveKind(const std::string& kind) {
  for (const char* k : kLiveKinds) {
    if (kind == k) return true;
  }
  return false;
}

void AppendSchemaVersion(Json& line) { line[kSchemaVersionKey] = kSchemaVersion; }

std::string EventLine(const EventRecord& e) {
  Json j;
  j["event"] = e.event;
  j["posture"] = e.posture;
  j["code"] = e.code;
  j["start_ms"] = e.start_ms;
  // Absent values are written as null instead of being dropped, since ReadEvent requires these
  // keys to be present.
  j["end_ms"] = Optional(e.end_ms);
  j["duration_ms"] = Optional(e.duration_ms);
  j["track_id"] = e.track_id ? Json(*e.track_id) : Json(nullptr);
  j["source"] = e.source;
  AppendSchemaVersion(j);
  // The indent of -1 keeps the object on one line. With the default error handler, dump would
  // throw on invalid UTF-8.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void AppendInput(Json& frame_line, const InputRecord& in) {
  Json j;
  j["name"] = in.name;
  j["kind"] = in.kind;
  j["model"] = in.model;
  j["backend"] = in.backend;
  j["backend_version"] = in.backend_version;
  j["wall_clock_ms"] = in.wall_clock_ms;
  // Left out when unset, because ReadInput accepts an absent stills_fps but not a null one.
  if (in.stills_fps) j["stills_fps"] = *in.stills_fps;
  if (in.timeline) {
    Json t;
    t["stable_after_s"] = in.timeline->stable_after_s;
    t["survive_s"] = in.timeline->survive_s;
    // Starting from an explicit object makes an empty map come out as {}; a default Json would be
    // null, which ReadTimeline refuses.
    Json alerts = Json::object();
    for (const auto& [code, seconds] : in.timeline->alert_after_s) alerts[vostrel::posture_name(code)] = seconds;
    t["alert_after_s"] = std::move(alerts);
    j["timeline"] = std::move(t);
  }
  frame_line["input"] = std::move(j);
}

ParseStatus ParseLine(std::string_view text, ParsedLine& out, std::string& error) {
  Json j;
  try {
    j = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the part after
    // the tag. A number too large for a double is refused the same way.
    const char* what = e.what();
    const char* tail = std::strchr(what, ']');
    // Skips "] " after the tag; if that pair is not found, the whole message is used.
    error = std::string("not JSON: ") + (tail != nullptr && tail[1] == ' ' ? tail + 2 : what);
    return ParseStatus::kMalformed;
  }
  if (!j.is_object()) {
    error = "not a JSON object";
    return ParseStatus::kMalformed;
  }
  const auto version = j.find(kSchemaVersionKey);
  if (version != j.end()) {
    // Tested before the comparison below, so 1.0 is malformed instead of passing as equal to 1.
    if (!version->is_number_integer()) {
      error = std::string("\"") + kSchemaVersionKey + "\" is not a whole number";
      return ParseStatus::kMalformed;
    }
    if (*version != kSchemaVersion) {
      error = std::string(kSchemaVersionKey) + " " + version->dump() + " is not " + std::to_string(kSchemaVersion);
      return ParseStatus::kUnknownVersion;
    }
  }
  // Reset only after syntax and version have passed: earlier failures leave `out` untouched, later
  // ones can leave it partly filled.
  out = ParsedLine{};
  // Presence alone decides, so {"event": 5} is judged as an event line and fails there, not as a
  // frame line.
  if (j.contains("event")) {
    out.kind = LineKind::kEvent;
    return ReadEvent(j, out.event, error) ? ParseStatus::kOk : ParseStatus::kMalformed;
  }
  out.kind = LineKind::kFrame;
  return ReadFrame(j, out.frame, error) ? ParseStatus::kOk : ParseStatus::kMalformed;
}

}  // namespace vostrel_lines
