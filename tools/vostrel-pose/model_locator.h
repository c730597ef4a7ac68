// Where vostrel-pose looks for its models.
#ifndef VOSTREL_POSE_MODEL_LOCATOR_H
#define VOSTREL_POSE_MODEL_LOCATOR_H

#include <string>
#include <vector>

namespace vostrel_pose {

// The models installed with the library, selectable by name with --model:
// "default" (256 x 320, a desk camera) and "crowd" (384 x 480, many or small
// people).
const std::vector<std::string>& ShippedModelNames();

// Candidate paths of a shipped model, in order: next to the installed
// program (<exe dir>/../share/vostrel/models/<name>.onnx), then the build
// tree's model folder.
std::vector<std::string> ShippedModelCandidates(const std::string& name);

// The first candidate that is a regular file, or empty.
std::string FindShippedModel(const std::string& name);

// The model a run uses: `requested` when it is a regular file, else the
// shipped model of that name, else the default model when nothing was
// requested. Empty, with `error` telling why (the message after "error: "),
// when there is none.
std::string ResolveModelPath(const std::string& requested, std::string& error);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_MODEL_LOCATOR_H
