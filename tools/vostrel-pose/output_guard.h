// Refusal of outputs that would overwrite what the run reads.
#ifndef VOSTREL_POSE_OUTPUT_GUARD_H
#define VOSTREL_POSE_OUTPUT_GUARD_H

#include <string>
#include <vector>

#include "options.h"

namespace vostrel_pose {

// One thing a run writes.
struct PlannedOutput {
  std::string what;     // how messages name it, e.g. "the log file"
  std::string path;     // as given; unused with `fd`
  bool folder = false;  // a folder that receives annotated images, <stem>_<frame>.jpg
  int fd = -1;          // an open descriptor (standard output) in place of `path`
};

// Every output the options ask for, standard output included. An option
// that makes the run write a file belongs here, so that it is checked too.
std::vector<PlannedOutput> PlannedOutputs(const PoseOptions& options);

// Compares file identities (device and inode, symbolic links followed), so
// hard links, symbolic links and other spellings of a path are caught. Only
// an output that exists as a regular file or a folder can replace anything;
// devices and pipes are left alone.
// `inputs` are what the run reads: files, and folders, which stand for
// themselves and for the image files they list.
// Two outputs are compared the same way, and by their resolved absolute paths
// when neither exists yet.
// ensures: empty when no output is an input, no annotated image would replace
// one and no two outputs are one file; else one message naming the output and
// the input (or the other output).
std::string FindOutputOverInput(const std::vector<PlannedOutput>& outputs, const std::vector<std::string>& inputs);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_OUTPUT_GUARD_H
