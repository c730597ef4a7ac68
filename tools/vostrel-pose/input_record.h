// The input record of the JSON stream: what a report needs to know about an
// input that its frame lines do not say, written on its first frame line.
#ifndef VOSTREL_POSE_INPUT_RECORD_H
#define VOSTREL_POSE_INPUT_RECORD_H

#include <optional>
#include <string>

#include <vostrel/runtime.h>

#include "frame_source.h"
#include "options.h"
#include "pose_lines.h"

namespace vostrel_pose {

class InputRecords {
 public:
  // The run's settings: `model` is the file that was loaded.
  void Configure(const PoseOptions& options, const std::string& model);
  // The runtime that runs the model (empty backend until it is known).
  void SetRuntime(const vostrel::RuntimeReport& report);

  // Starts an input of `kind` (FrameSource::Kind). `name` is what its events
  // call it; empty: the source of its first frame.
  void BeginInput(const std::string& name, const char* kind);

  // The record for the line of `frame`: for the first frame of an input, the
  // record with the wall clock of now; null for every later frame.
  const vostrel_lines::InputRecord* ForFrame(const Frame& frame);

 private:
  vostrel_lines::InputRecord base_;
  vostrel_lines::InputRecord current_;
  bool pending_ = false;
};

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_INPUT_RECORD_H
