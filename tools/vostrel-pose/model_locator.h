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

// The model a run uses: `requested` when it is a regular file, else the
// default model when nothing was requested. Empty, with `error` telling why
// (the message after "error: "), when there is none.
std::string ResolveModelPath(const std::string& requested, std::string& error);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_MODEL_LOCATOR_H
