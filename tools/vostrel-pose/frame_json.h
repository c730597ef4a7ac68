// One JSON Lines record per processed frame.
#ifndef VOSTREL_POSE_FRAME_JSON_H
#define VOSTREL_POSE_FRAME_JSON_H

#include <string>

#include <vostrel/vostrel.h>

#include "frame_source.h"
#include "pose_lines.h"
#include "posture_events.h"

namespace vostrel_pose {

// Serialises one frame's result as a single-line JSON object with the keys
// source, frame, frame_id, timestamp_ms, code, latency_ms, people, posture,
// then `input` when `input` is given (the first frame of each input) and
// schema_version.
// `track_id` is null unless tracking is on and the tracker gave an id;
// `posture` is null unless `posture_requested`; it ends with `stable` (the
// stable posture's name, null before one is confirmed) and
// `stable_since_ms` (null likewise) from `stable`. Floats are written with the
// fewest digits that read back as the same single-precision value;
// non-finite measurements become null.
std::string FrameToJson(const Frame& frame, const PoseFrameResult& result, int code, double latency_ms,
                        bool tracking, bool posture_requested, const StablePosture& stable = {},
                        const vostrel_lines::InputRecord* input = nullptr);

// Writes `line` and a newline to standard output in one go: the JSON stream.
// ensures: false with `error` set when the stream cannot be written.
bool WriteJsonLine(const std::string& line, std::string& error);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_FRAME_JSON_H
