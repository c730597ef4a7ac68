// vostrel-pose --inspect-model: what the library makes of a model file.
#ifndef VOSTREL_POSE_MODEL_INFO_REPORT_H
#define VOSTREL_POSE_MODEL_INFO_REPORT_H

#include <string>

#include "console.h"

namespace vostrel_pose {

// Describes the model at `model_path` (empty: the default model) on
// standard output and returns the exit status: kExitOk when the library can
// use it, kExitModel when it refuses it or the file is not there (then with
// a line on the console). Runs no frame.
int InspectModel(const std::string& model_path, Console& console);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_MODEL_INFO_REPORT_H
