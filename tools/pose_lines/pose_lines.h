// The JSON Lines of vostrel-pose as a schema: its version, the event lines,
// the input record on the first frame line of each input, and the reading of
// both kinds of line back into records. vostrel-pose writes with it and
// vostrel-report reads with it, so that the two cannot drift apart.
#ifndef VOSTREL_POSE_LINES_H
#define VOSTREL_POSE_LINES_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vostrel_lines {

using Json = nlohmann::ordered_json;

// Written as the last key of every frame and event line. A reader refuses
// lines of any other version; lines without the key come from vostrel-pose
// before it was added and are read as this version (their keys are the same).
inline constexpr int kSchemaVersion = 1;
inline constexpr const char* kSchemaVersionKey = "schema_version";

// The largest magnitude a reader takes for a time, duration or rate (in
// milliseconds, some 31,000 years): beyond it sums and differences of
// times could overflow.
inline constexpr double kMaxMagnitude = 1e15;

// One posture timeline event, as an event line holds it.
struct EventRecord {
  std::string event;                  // "started", "ended" or "alert"
  std::string posture;                // the state's name (vostrel::posture_name)
  int32_t code = 0;                   // -1, 1, 2, 3 or 5 (away)
  double start_ms = 0.0;              // first appearance of the state
  std::optional<double> end_ms;       // ended: the last confirming frame
  std::optional<double> duration_ms;  // ended: end - start; alert: the span so far
  std::optional<int32_t> track_id;
  std::string source;                 // the input (a folder, not its picture)
};

// The posture timeline's settings of a run.
struct TimelineSettings {
  double stable_after_s = 0.0;
  double survive_s = 0.0;
  std::map<int32_t, double> alert_after_s;  // state code -> seconds; only those set and > 0
};

// What a report needs to know about an input that its frames do not say:
// written under the key "input" on the first frame line of each input.
struct InputRecord {
  std::string name;             // the input as its events name it (a folder, not its picture)
  std::string kind;             // "image", "folder", "video", "camera", "stream" or "pipeline"
  std::string model;            // the model file that was loaded
  std::string backend;          // the runtime backend that ran it; empty when unknown
  std::string backend_version;  // empty when unknown
  double wall_clock_ms = 0.0;   // Unix time (ms) when the input's first frame was read
  std::optional<double> stills_fps;         // image and folder: timeline seconds are index / this
  std::optional<TimelineSettings> timeline;  // with posture classification
};

// True for the kinds whose timestamps run on a clock of the run (cameras,
// streams, pipelines) rather than on the media's own.
bool IsLiveKind(const std::string& kind);

// The event line (one JSON object, no newline), keys in this order: event,
// posture, code, start_ms, end_ms, duration_ms, track_id, source,
// schema_version. Invalid UTF-8 in the source is replaced.
std::string EventLine(const EventRecord& event);

// Adds the key "input" holding `input` to a frame line.
void AppendInput(Json& frame_line, const InputRecord& input);

// Adds the key "schema_version" as the line's last key.
void AppendSchemaVersion(Json& line);

// What a report reads of a frame line.
struct FrameRecord {
  std::string source;
  int64_t frame = 0;
  std::string frame_id;
  std::optional<double> timestamp_ms;  // null for still images
  int32_t code = 0;                    // return value of inference
  int64_t people = 0;                  // people stored
  std::optional<int32_t> track_id;     // the first person's
  bool has_posture = false;            // the posture object is there (posture classification on)
  int32_t posture_code = 0;            // with has_posture
  std::optional<int32_t> stable;       // the stable state after the frame
  double stable_since_ms = 0.0;        // with stable
  std::optional<InputRecord> input;    // the first frame line of an input
};

enum class LineKind { kFrame, kEvent };

struct ParsedLine {
  LineKind kind = LineKind::kFrame;
  FrameRecord frame;  // kind kFrame
  EventRecord event;  // kind kEvent
};

enum class ParseStatus {
  kOk,
  kMalformed,       // not JSON, not an object, or a key missing or of the wrong type
  kUnknownVersion,  // a schema_version this code does not read
};

// Reads one line (without its newline). An object with the key "event" is an
// event line, any other object a frame line; both are checked key by key
// against the documented schema (for frame lines the keys a report reads).
// Numbers must be finite and within kMaxMagnitude, stills_fps in (0, 1000].
// ensures: kOk with `out` filled, or the failure with `error` saying what
// is wrong in a few words ("not JSON: ...", "\"start_ms\" is not a number",
// "schema_version 2 is not 1").
ParseStatus ParseLine(std::string_view text, ParsedLine& out, std::string& error);

}  // namespace vostrel_lines

#endif  // VOSTREL_POSE_LINES_H
