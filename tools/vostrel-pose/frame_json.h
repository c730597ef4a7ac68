// One JSON Lines record per processed frame.
#ifndef VOSTREL_POSE_FRAME_JSON_H
#define VOSTREL_POSE_FRAME_JSON_H

#include <string>

#include <vostrel/vostrel.h>

#include "frame_source.h"

namespace vostrel_pose {

// Name of a posture code: -1 "none", 1 "cheek_on_hand", 2
// "head_down_or_lying", 3 "uneven_shoulders", 4 "no_person"; "unknown" else.
const char* PostureName(int code);

// Serialises one frame's result as a single-line JSON object with the keys
// source, frame, frame_id, timestamp_ms, code, latency_ms, people, posture.
// `track_id` is null unless tracking is on and the tracker gave an id;
// `posture` is null unless `posture_requested`. Floats are written with the
// fewest digits that read back as the same single-precision value;
// non-finite measurements become null.
std::string FrameToJson(const Frame& frame, const PoseFrameResult& result, int code, double latency_ms,
                        bool tracking, bool posture_requested);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_FRAME_JSON_H
