// The JSON Lines schema shared by vostrel-pose and vostrel-report: reading
// lines back (every documented rule, every refusal), and the input record and
// schema version as vostrel-pose writes them.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "pose_lines.h"
#include "pose_process.h"
#include "posture_media.h"

namespace {

using vostrel_lines::LineKind;
using vostrel_lines::ParsedLine;
using vostrel_lines::ParseLine;
using vostrel_lines::ParseStatus;
using Json = nlohmann::ordered_json;

// A valid frame line with posture, stable posture, input record and timeline filled in, so that
// the refusal cases can spoil one key at a time. It has no stills_fps, as its input is a video.
const char* const kFrameLine =
    R"({"source":"desk.avi","frame":7,"frame_id":"desk.avi:7","timestamp_ms":700.0,"code":0,"latency_ms":3.2,)"
    R"("people":[{"box":[1,2,3,4],"score":0.9,"track_id":4,"keypoints":[]}],)"
    R"("posture":{"code":2,"name":"head_down_or_lying","side_face":false,"measurements":{},)"
    R"("stable":"head_down_or_lying","stable_since_ms":300.0},)"
    R"("input":{"name":"desk.avi","kind":"video","model":"m.onnx","backend":"onnxruntime","backend_version":"1.2",)"
    R"("wall_clock_ms":1767225600000.0,"timeline":{"stable_after_s":2.0,"survive_s":1.0,)"
    R"("alert_after_s":{"head_down_or_lying":600.0}}},"schema_version":1})";

// A valid ended event whose numbers agree: 2500 - 100 = 2400 ms. Its track_id is null, which the
// schema allows.
const char* const kEventLine =
    R"({"event":"ended","posture":"away","code":5,"start_ms":100.0,"end_ms":2500.0,"duration_ms":2400.0,)"
    R"("track_id":null,"source":"desk.avi","schema_version":1})";

// kFrameLine or kEventLine with one key replaced (or removed, for a null `value`).
std::string With(const char* line, const std::string& pointer, const Json* value) {
  // Parses the text afresh for each call, so changes never add up between cases. The ordered JSON
  // type keeps the other keys in their places.
  Json j = Json::parse(line);
  const Json::json_pointer at(pointer);
  if (value == nullptr) {
    // For "/input/model" the parent pointer is "/input" and the last part is "model", so the key
    // is erased from the object that holds it.
    j[at.parent_pointer()].erase(at.back());
  } else {
    // Assigning through the pointer also creates a key that is absent, as with
    // "/input/stills_fps". A pointer to a JSON null lands here and writes null, which is a
    // different case from removing the key.
    j[at] = *value;
  }
  return j.dump();
}

// Compares the parsed fields with the two sample lines, then covers the looser forms: no version
// key, null values, an empty people array and no input record.
TEST(PoseLines_Parse, FrameAndEventLinesAreRead) {
  ParsedLine p;
  std::string error;
  // Stops the test on failure, since the fields below would mean nothing after a refused line.
  ASSERT_EQ(ParseLine(kFrameLine, p, error), ParseStatus::kOk) << error;
  EXPECT_EQ(p.kind, LineKind::kFrame);
  EXPECT_EQ(p.frame.source, "desk.avi");
  EXPECT_EQ(p.frame.frame, 7);
  EXPECT_EQ(p.frame.timestamp_ms, 700.0);
  EXPECT_EQ(p.frame.code, 0);
  // The people array is reduced to its length, and the track id is that of the one person in it.
  EXPECT_EQ(p.frame.people, 1);
  EXPECT_EQ(p.frame.track_id, 4);
  EXPECT_TRUE(p.frame.has_posture);
  EXPECT_EQ(p.frame.posture_code, 2);
  // The stable posture is a name in the text but a code in the record: "head_down_or_lying"
  // becomes 2, the same number as posture_code.
  EXPECT_EQ(p.frame.stable, 2);
  EXPECT_EQ(p.frame.stable_since_ms, 300.0);
  // The record is optional, so it has to be present before the lines below dereference it.
  ASSERT_TRUE(p.frame.input);
  EXPECT_EQ(p.frame.input->name, "desk.avi");
  EXPECT_EQ(p.frame.input->kind, "video");
  EXPECT_EQ(p.frame.input->model, "m.onnx");
  EXPECT_EQ(p.frame.input->backend, "onnxruntime");
  EXPECT_EQ(p.frame.input->backend_version, "1.2");
  EXPECT_EQ(p.frame.input->wall_clock_ms, 1767225600000.0);
  // An absent key gives an empty optional rather than a rate of 0.
  EXPECT_FALSE(p.frame.input->stills_fps);
  ASSERT_TRUE(p.frame.input->timeline);
  EXPECT_EQ(p.frame.input->timeline->stable_after_s, 2.0);
  // The alert limits are keyed by name in the line and by posture code in the record, with values
  // still in seconds.
  EXPECT_EQ(p.frame.input->timeline->alert_after_s, (std::map<int32_t, double>{{2, 600.0}}));

  // Parses into the same object as before, so the kind must change from frame to event.
  ASSERT_EQ(ParseLine(kEventLine, p, error), ParseStatus::kOk) << error;
  EXPECT_EQ(p.kind, LineKind::kEvent);
  EXPECT_EQ(p.event.event, "ended");
  EXPECT_EQ(p.event.code, 5);
  EXPECT_EQ(p.event.start_ms, 100.0);
  EXPECT_EQ(p.event.end_ms, 2500.0);
  EXPECT_EQ(p.event.duration_ms, 2400.0);
  // A null track id is read as no value, not as 0 or -1.
  EXPECT_FALSE(p.event.track_id);
  EXPECT_EQ(p.event.source, "desk.avi");

  // Lines written before the version key existed have the same keys.
  const std::string unversioned = With(kEventLine, "/schema_version", nullptr);
  // A missing version is accepted, whereas a version of 2 is refused in the table of bad lines
  // further down.
  EXPECT_EQ(ParseLine(unversioned, p, error), ParseStatus::kOk) << error;
  // Without posture classification, and an empty frame.
  Json bare = Json::parse(kFrameLine);
  // Posture and timestamp are set to null while input is removed, so both ways of leaving
  // something out are read.
  bare["posture"] = nullptr;
  bare["people"] = Json::array();
  bare["timestamp_ms"] = nullptr;
  bare.erase("input");
  // The object was last filled as a frame from the complete line, so the checks below also show
  // that no posture, timestamp or input is left over from it.
  ASSERT_EQ(ParseLine(bare.dump(), p, error), ParseStatus::kOk) << error;
  EXPECT_FALSE(p.frame.has_posture);
  EXPECT_FALSE(p.frame.timestamp_ms);
  EXPECT_EQ(p.frame.people, 0);
  EXPECT_FALSE(p.frame.input);
}

// Writes an event, checks the exact text and reads it back, so that writer and reader cannot drift
// apart unnoticed.
TEST(PoseLines_Parse, EventLineRoundTrips) {
  vostrel_lines::EventRecord e;
  e.event = "alert";
  e.posture = "head_down_or_lying";
  e.code = 2;
  // An alert is raised while the posture still lasts, so end_ms stays unset and must appear as
  // null in the text.
  e.start_ms = 3100.0;
  e.duration_ms = 600000.0;
  e.track_id = 3;
  e.source = "camera:0";
  const std::string line = vostrel_lines::EventLine(e);
  // Comparing the whole string pins the key order, the nulls and the number format: 3100.0 keeps
  // its decimal, while the code and the track id are written as whole numbers.
  EXPECT_EQ(line,
            R"({"event":"alert","posture":"head_down_or_lying","code":2,"start_ms":3100.0,"end_ms":null,)"
            R"("duration_ms":600000.0,"track_id":3,"source":"camera:0","schema_version":1})");
  ParsedLine p;
  std::string error;
  ASSERT_EQ(ParseLine(line, p, error), ParseStatus::kOk) << error;
  EXPECT_EQ(p.event.event, e.event);
  EXPECT_EQ(p.event.duration_ms, e.duration_ms);
  EXPECT_EQ(p.event.track_id, e.track_id);
  EXPECT_EQ(p.event.source, e.source);
}

// Checks status and message for each refusal. An unsupported version has a status of its own, so a
// caller can tell it from a damaged line.
TEST(PoseLines_Parse, BadLinesAreRefusedWithTheReason) {
  const Json null = nullptr;
  struct Case {
    std::string line;
    ParseStatus status;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  // With takes a pointer, so each replacement needs a named object. The extremes are chosen for
  // narrowing: 4294967296 is 2^32, whose low 32 bits are 0, and 18446744073709551615 is 2^64 - 1,
  // which would turn into -1 as a signed 64-bit number. Both must be refused, not wrapped.
  const Json two = 2, text_one = "1", neg = -1, half = 1.5, str0 = "0", sitting = "sitting", tape = "tape",
             nobody = "no_person", five = 5, none_code = -1, big = 4294967296LL, obj = Json::object(),
             bad_alerts = {{"sitting", 3}}, not_array = "x", huge_frame = Json::parse("18446744073709551615"),
             far = 2e15, far_back = -2e15, fast = 1001.0;
  // Only the event name and end_ms are changed, so duration_ms keeps its 2400 and is the one thing
  // wrong for a started event.
  Json started = Json::parse(kEventLine);
  started["event"] = "started";
  started["end_ms"] = nullptr;
  const std::string started_with_duration = started.dump();
  // Changing the name alone leaves end_ms at 2500, which an alert must not have.
  Json alert = Json::parse(kEventLine);
  alert["event"] = "alert";
  const std::string alert_with_end = alert.dump();
  // Nested keys are reported by their path, as in "people[0].track_id". Some values are valid by
  // themselves and wrong only beside another key: an end_ms of 5 lies before the start_ms of 100,
  // and a code of -1 does not belong to "away". The number 1e400 does not fit a double, so the
  // JSON parser itself rejects it.
  const Case cases[] = {
      {R"({"source":"desk.avi","frame":7)", ParseStatus::kMalformed, "not JSON: parse error..."},
      {"", ParseStatus::kMalformed, "not JSON: ..."},
      {"[1,2]", ParseStatus::kMalformed, "not a JSON object"},
      {R"({"start_ms":1e400})", ParseStatus::kMalformed, "not JSON: ..."},
      {With(kEventLine, "/schema_version", &two), ParseStatus::kUnknownVersion, "schema_version 2 is not 1"},
      {With(kFrameLine, "/schema_version", &two), ParseStatus::kUnknownVersion, "schema_version 2 is not 1"},
      {With(kFrameLine, "/schema_version", &text_one), ParseStatus::kMalformed,
       "\"schema_version\" is not a whole number"},
      {With(kEventLine, "/event", &tape), ParseStatus::kMalformed, "\"event\" is not started, ended or alert"},
      {With(kEventLine, "/posture", &nobody), ParseStatus::kMalformed, "\"posture\" is not a posture of the timeline"},
      {With(kEventLine, "/code", &none_code), ParseStatus::kMalformed, "\"code\" is not the code of \"away\""},
      {With(kEventLine, "/code", &big), ParseStatus::kMalformed, "\"code\" is out of range"},
      {With(kEventLine, "/start_ms", &str0), ParseStatus::kMalformed, "\"start_ms\" is not a number"},
      {With(kEventLine, "/end_ms", &null), ParseStatus::kMalformed, "\"end_ms\" is null"},
      {With(kEventLine, "/end_ms", &five), ParseStatus::kMalformed, "\"end_ms\" is before start_ms"},
      {With(kEventLine, "/track_id", &neg), ParseStatus::kMalformed, "\"track_id\" is out of range"},
      {With(kEventLine, "/source", nullptr), ParseStatus::kMalformed, "\"source\" is missing"},
      {started_with_duration, ParseStatus::kMalformed, "\"duration_ms\" is not null"},
      {alert_with_end, ParseStatus::kMalformed, "\"end_ms\" is not null"},
      {With(kFrameLine, "/frame", &neg), ParseStatus::kMalformed, "\"frame\" is out of range"},
      {With(kFrameLine, "/frame", &half), ParseStatus::kMalformed, "\"frame\" is not a whole number"},
      {With(kFrameLine, "/frame", &huge_frame), ParseStatus::kMalformed, "\"frame\" is out of range"},
      {With(kFrameLine, "/people", &not_array), ParseStatus::kMalformed, "\"people\" is not an array"},
      {With(kFrameLine, "/people/0/track_id", &text_one), ParseStatus::kMalformed,
       "\"people[0].track_id\" is not a whole number"},
      {With(kFrameLine, "/posture/stable", &sitting), ParseStatus::kMalformed,
       "\"posture.stable\" is not a posture of the timeline"},
      {With(kFrameLine, "/posture/stable_since_ms", &null), ParseStatus::kMalformed,
       "\"posture.stable_since_ms\" is null"},
      {With(kFrameLine, "/input/kind", &tape), ParseStatus::kMalformed, "\"input.kind\" is not a kind of input"},
      {With(kFrameLine, "/input/model", nullptr), ParseStatus::kMalformed, "\"input.model\" is missing"},
      {With(kFrameLine, "/input/timeline/alert_after_s", &bad_alerts), ParseStatus::kMalformed,
       "\"input.timeline.alert_after_s\" is not a posture of the timeline"},
      {With(kFrameLine, "/input/timeline", &two), ParseStatus::kMalformed, "\"input.timeline\" is not an object"},
      {With(kFrameLine, "/input", &obj), ParseStatus::kMalformed, "\"input.name\" is missing"},
      {With(kFrameLine, "/timestamp_ms", &str0), ParseStatus::kMalformed, "\"timestamp_ms\" is not a number"},
      {With(kFrameLine, "/timestamp_ms", &far), ParseStatus::kMalformed, "\"timestamp_ms\" is out of range"},
      {With(kEventLine, "/start_ms", &far_back), ParseStatus::kMalformed, "\"start_ms\" is out of range"},
      {With(kFrameLine, "/input/stills_fps", &fast), ParseStatus::kMalformed, "\"input.stills_fps\" is not a rate"},
  };
  for (const Case& c : cases) {
    // A fresh record and message for each case, so no text from the case before can satisfy the
    // comparison.
    ParsedLine p;
    std::string error;
    EXPECT_EQ(ParseLine(c.line, p, error), c.status) << c.line;
    // The parser library's own wording is matched only by its start. "not JSON: ..." is cut to
    // "not JSON: " and the rest of the message is free. The length check keeps the subtraction
    // from wrapping on short texts.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.line;
    }
  }
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Uses the system clock, because the result is compared with the wall_clock_ms written by another
// process. A steady clock has no such common epoch.
double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the real program once over a folder, a single image and a video, and puts each output line
// through ParseLine. The order of the arguments decides the order of the expected records.
TEST(VostrelPose_Lines, FirstLineOfEachInputCarriesItsRecordAndEveryLineReadsBack) {
  ScratchDir dir;
  const std::string folder = dir.path("shots");
  std::filesystem::create_directory(folder);
  // Three images in one folder count as one input with three frames.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cv::imwrite(folder + "/" + std::to_string(i) + ".png", PostureFrame('U')));
  const std::string still = dir.path("one.png");
  ASSERT_TRUE(cv::imwrite(still, PostureFrame('N')));
  const std::string video = WritePostureVideo(dir, "clip.avi", Repeat('H', 25));
  const std::string model = CliFixture("posture.onnx");
  // Taken right before and after the run, these two bracket the start time of each input.
  const double before = NowMs();
  // Sending events to "-" mixes them with the frame lines on standard output, so the loop below
  // has to tell the two kinds apart.
  const PoseRun run = RunPose({"-m", model, "--posture", "--quiet", "--fps", "2", "--stable-after", "1",
                               "--alert-after", "head_down_or_lying=2", "--alert-after", "none=0", "--events", "-",
                               folder, still, video});
  const double after = NowMs();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.stdout_is_json_lines);

  struct Want {
    std::string name, kind;
    bool stills;
  };
  // Only the folder and the image are stills, so only they should carry the rate given by --fps.
  const std::vector<Want> want = {{folder, "folder", true}, {still, "image", true}, {video, "video", false}};
  std::vector<vostrel_lines::InputRecord> records;
  size_t frames = 0, events = 0, frames_of_input = 0;
  // Reads the raw text rather than the already parsed run.lines, because ParseLine takes the text
  // of a line.
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    ParsedLine p;
    std::string error;
    ASSERT_EQ(ParseLine(line, p, error), ParseStatus::kOk) << error << ": " << line;
    // The closing brace in the searched text makes the version the last key of the line.
    EXPECT_TRUE(Has(line, ",\"schema_version\":1}")) << line;
    if (p.kind == LineKind::kEvent) {
      ++events;
      // An event may only follow a frame of its input. The check also protects the call to back()
      // below.
      ASSERT_FALSE(records.empty());
      // Events carry no input record, so their source must name the input whose record came last.
      EXPECT_EQ(p.event.source, records.back().name) << line;
      continue;
    }
    ++frames;
    // A new input starts where the frame index does not follow on.
    const bool first = records.empty() || p.frame.frame == 0;
    if (first) frames_of_input = 0;
    ++frames_of_input;
    // Checks both directions: the first frame of an input has the record and the later ones do
    // not. This also makes the dereference below valid.
    ASSERT_EQ(p.frame.input.has_value(), first) << line;
    if (first) records.push_back(*p.frame.input);
  }
  // Three images in the folder, one single image and 25 video frames make 29 lines.
  EXPECT_EQ(frames, 3u + 1u + 25u);
  EXPECT_GE(events, 4u);
  // Has to hold before the loop indexes both lists with the same number.
  ASSERT_EQ(records.size(), want.size());
  const size_t at = run.err.find("summary: runtime backend=");
  ASSERT_NE(at, std::string::npos) << run.err;
  for (size_t i = 0; i < want.size(); ++i) {
    const vostrel_lines::InputRecord& r = records[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(r.name, want[i].name);
    EXPECT_EQ(r.kind, want[i].kind);
    EXPECT_EQ(r.model, model);
    // The backend in the record must agree with the summary on standard error. The trailing space
    // ends the version, so "1.2" would not match a summary that says "1.20".
    EXPECT_TRUE(Has(run.err, "summary: runtime backend=" + r.backend + " version=" + r.backend_version + " "))
        << r.backend;
    EXPECT_FALSE(r.backend.empty());
    // Rounding outwards allows for a time written in whole milliseconds: with before at 1000.7, a
    // record of 1000 still passes.
    EXPECT_GE(r.wall_clock_ms, std::floor(before));
    EXPECT_LE(r.wall_clock_ms, std::ceil(after));
    EXPECT_EQ(r.stills_fps.has_value(), want[i].stills);
    if (r.stills_fps) {
      EXPECT_EQ(*r.stills_fps, 2.0);
    }
    ASSERT_TRUE(r.timeline);
    // This comes from --stable-after. The survive_s below is not named by any argument of the run.
    EXPECT_EQ(r.timeline->stable_after_s, 1.0);
    EXPECT_EQ(r.timeline->survive_s, 1.0);
    // An alert of 0 s is none and is left out.
    EXPECT_EQ(r.timeline->alert_after_s, (std::map<int32_t, double>{{2, 2.0}}));
  }
  // Inputs come one after the other.
  EXPECT_LE(records[0].wall_clock_ms, records[2].wall_clock_ms);

  // Without posture classification there is no timeline to describe.
  const PoseRun plain = RunPose({"-m", model, "--quiet", still});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // One image without --events gives exactly one line, so index 0 below is valid.
  ASSERT_EQ(plain.lines.size(), 1u);
  EXPECT_FALSE(plain.lines[0]["input"].contains("timeline"));
  // The record itself is still written without --posture; only its timeline is left out.
  EXPECT_EQ(plain.lines[0]["input"]["kind"], "image");
}

}  // namespace
