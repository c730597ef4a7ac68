// Command-line options of vostrel-pose.
#ifndef VOSTREL_POSE_OPTIONS_H
#define VOSTREL_POSE_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include <vostrel/vostrel.h>

namespace vostrel_pose {

struct PoseOptions {
  std::vector<std::string> inputs;  // files, folders, camera indices or devices
  std::string model_path;           // empty: the default model
  bool posture = false;             // classify the selected person's posture
  VostrelParams params;             // handed to Vostrel::set_param as a whole
  int64_t every = 1;                // process every Nth frame of each input
  int64_t max_frames = 0;           // stop after this many processed frames; 0: no limit
  std::string output;               // annotated output: video file or image folder
  double output_fps = 0.0;          // 0: the first video's rate over `every`, else 10
  std::string log_path;             // library stdout lines go here (appended)
  bool quiet = false;               // discard the library's stdout lines
  bool progress = true;             // progress bar when stderr is a terminal
};

// Parses argv into `options`.
// ensures: true when the run should go on; false when it should stop with
// `exit_code` (0 after --help/--version, kExitBadOptions after an error, with
// the message already printed to stderr).
bool ParseOptions(int argc, char** argv, PoseOptions& options, int& exit_code);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_OPTIONS_H
