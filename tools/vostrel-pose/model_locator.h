// Where vostrel-pose looks for its default model.
#ifndef VOSTREL_POSE_MODEL_LOCATOR_H
#define VOSTREL_POSE_MODEL_LOCATOR_H

#include <string>
#include <vector>

namespace vostrel_pose {

// Candidate paths of the default model, in order: next to the installed
// program (<exe dir>/../share/vostrel/models/default.onnx), then the build
// tree's model folder.
std::vector<std::string> DefaultModelCandidates();

// The first candidate that is a regular file, or empty.
std::string FindDefaultModel();

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_MODEL_LOCATOR_H
