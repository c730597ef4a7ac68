#include "input_record.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace vostrel_pose {

void InputRecords::Configure(const PoseOptions& options, const std::string& model) {
  base_ = vostrel_lines::InputRecord{};
  base_.model = model;
  base_.stills_fps = options.stills_fps;
  if (options.posture) {
    vostrel_lines::TimelineSettings t;
    t.stable_after_s = options.timeline.stable_after_s;
    t.survive_s = options.timeline.survive_s;
    // A duration of 0 means no alert; only the alerts that can fire are named.
    for (const auto& [code, seconds] : options.timeline.alert_after_s) {
      if (seconds > 0.0) t.alert_after_s[code] = seconds;
    }
    base_.timeline = std::move(t);
  }
}

void InputRecords::SetRuntime(const vostrel::RuntimeReport& report) {
  base_.backend = report.backend;
  base_.backend_version = report.backend_version;
}

void InputRecords::BeginInput(const std::string& name, const char* kind) {
  current_ = base_;
  current_.name = name;
  current_.kind = kind;
  // The timeline of still pictures is their index over --fps; other inputs
  // carry their own timestamps.
  if (std::strcmp(kind, "image") != 0 && std::strcmp(kind, "folder") != 0) current_.stills_fps.reset();
  pending_ = true;
}

const vostrel_lines::InputRecord* InputRecords::ForFrame(const Frame& frame) {
  if (!pending_) return nullptr;
  pending_ = false;
  if (current_.name.empty()) current_.name = frame.source;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  current_.wall_clock_ms = std::round(std::chrono::duration<double, std::milli>(now).count());
  return &current_;
}

}  // namespace vostrel_pose
