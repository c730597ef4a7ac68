/*
 * Builds the JSON Lines output: FrameToJson turns one frame's detections and posture into a single
 * line of text, and WriteJsonLine sends such a line to standard output. Scores, keypoints and
 * measurements pass through FloatValue, so a non-finite one becomes null. Neither function keeps
 * state between calls, so the order of the records is the order in which the caller writes them.
 */
#include "frame_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vostrel/posture_timeline.h>

#include "write_fully.h"

namespace vostrel_pose {

namespace {

using Json = nlohmann::ordered_json;

// The shortest decimal of a float, as a double, so that 0.45f reads 0.45 and
// not 0.44999998807907104.
Json FloatValue(float v) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) return nullptr;
  char buf[32];
  // The last byte is held back for the terminator that strtod needs.
  const auto res = std::to_chars(buf, buf + sizeof buf - 1, v);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

std::string FrameToJson(const Frame& frame, const PoseFrameResult& result, int code, double latency_ms,
                        bool tracking, bool posture_requested, const StablePosture& stable,
                        const vostrel_lines::InputRecord* input) {
  // ordered_json keeps keys in the order they are inserted, so moving an assignment below also
  // moves its key in the output.
  Json j;
  j["source"] = frame.source;
  j["frame"] = frame.index;
  j["frame_id"] = frame.frame_id;
  if (frame.timestamp_ms) {
    // Keeps three decimals: 33.3667 becomes 33367 and then 33.367.
    j["timestamp_ms"] = std::round(*frame.timestamp_ms * 1000.0) / 1000.0;
  } else {
    j["timestamp_ms"] = nullptr;
  }
  j["code"] = code;
  j["latency_ms"] = std::round(latency_ms * 1000.0) / 1000.0;

  Json people = Json::array();
  // Ids are matched to detections by position, so they are used only when both lists have the same
  // length; otherwise every track_id is null.
  const bool ids = tracking && result.track_ids.size() == result.det.size();
  for (size_t i = 0; i < result.det.size(); ++i) {
    const DetInf& d = result.det[i];
    Json person;
    person["box"] = Json::array({d.x1, d.y1, d.x2, d.y2});
    person["score"] = FloatValue(d.score);
    if (ids && result.track_ids[i] >= 0) {
      person["track_id"] = result.track_ids[i];
    } else {
      person["track_id"] = nullptr;
    }
    Json kpts = Json::array();
    // A detection without a keypoint entry gets an empty array, so the key is present for each
    // person.
    if (i < result.kpt.size()) {
      for (const KptInf& k : result.kpt[i]) {
        kpts.push_back(Json::array({FloatValue(k.x), FloatValue(k.y), FloatValue(k.score)}));
      }
    }
    person["keypoints"] = std::move(kpts);
    people.push_back(std::move(person));
  }
  j["people"] = std::move(people);

  if (posture_requested) {
    Json posture;
    posture["code"] = result.posture_code;
    posture["name"] = vostrel::posture_name(result.posture_code);
    posture["side_face"] = result.side_face;
    // Sorting a copy by key fixes the key order in the output, whatever order the container
    // yields.
    std::vector<std::pair<std::string, float>> sorted(result.measurements.begin(), result.measurements.end());
    std::sort(sorted.begin(), sorted.end());
    Json m = Json::object();
    for (const auto& [key, value] : sorted) m[key] = FloatValue(value);
    posture["measurements"] = std::move(m);
    posture["stable"] = stable.code ? Json(vostrel::posture_name(*stable.code)) : Json(nullptr);
    posture["stable_since_ms"] = stable.code ? Json(stable.since_ms) : Json(nullptr);
    j["posture"] = std::move(posture);
  } else {
    j["posture"] = nullptr;
  }
  if (input != nullptr) vostrel_lines::AppendInput(j, *input);
  vostrel_lines::AppendSchemaVersion(j);
  // Replace invalid UTF-8 in file names instead of throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool WriteJsonLine(const std::string& line, std::string& error) {
  // The newline is joined to the line first, so both go out in the same WriteFully call.
  const int failure = WriteFully(STDOUT_FILENO, line + "\n");
  if (failure != 0) {
    error = std::string("cannot write the JSON stream on standard output: ") + std::strerror(failure);
    return false;
  }
  return true;
}

}  // namespace vostrel_pose
