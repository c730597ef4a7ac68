// Command-line options of vostrel-pose.
#ifndef VOSTREL_POSE_OPTIONS_H
#define VOSTREL_POSE_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include <vostrel/posture_timeline.h>
#include <vostrel/vostrel.h>

#include "mqtt_options.h"

namespace vostrel_pose {

// How an input was given: a name (a file, folder or camera), or text that
// only --url and --gst-pipeline make a URL or a pipeline.
enum class InputKind { kPath, kUrl, kPipeline };

struct InputEntry {
  InputKind kind = InputKind::kPath;
  std::string text;
};

struct PoseOptions {
  std::vector<std::string> inputs;  // files, folders, camera indices or devices
  std::vector<InputEntry> sources;   // every input in command-line order: `inputs`, --url, --gst-pipeline
  double stream_timeout_s = 10.0;   // longest wait for a stream to open and for each of its frames
  std::string model_path;           // empty: the default model
  bool inspect_model = false;       // describe the model and stop: no inputs, nothing runs
  bool posture = false;             // classify the selected person's posture
  VostrelParams params;             // handed to Vostrel::set_param as a whole
  bool smooth = false;              // keypoint smoothing (needs params.enable_tracking)
  int64_t every = 1;                // process every Nth frame of each input
  int64_t max_frames = 0;           // stop after this many processed frames; 0: no limit
  std::string output;               // annotated output: video file or image folder
  double output_fps = 0.0;          // 0: the first video's rate over `every`, else 10
  std::string log_path;             // library stdout lines go here (appended)
  bool quiet = false;               // discard the library's stdout lines
  bool progress = true;             // progress bar when stderr is a terminal
  // The posture timeline (with `posture`): durations and alerts.
  vostrel::PostureTimelineOptions timeline;
  std::string events_path;          // JSON Lines of its events; "-": standard output
  double stills_fps = 1.0;          // timeline seconds of still images: index / this
  MqttOptions mqtt;                 // events to a broker (--mqtt)
};

// What parsing a command line decided.
struct ParsedCommandLine {
  bool run = false;  // the options are complete: go on with the run
  int exit_code = 0;  // the status to end with when not `run`
  std::string out;    // text for standard output (--help, --version)
  std::string err;    // text for standard error (the error message)
};

// Parses `args` (args[0] is the program name, as in main's argv) into
// `options`. Prints nothing, exits nothing and throws nothing, so that tests
// and fuzzers can drive it in process.
// ensures: `run` with `exit_code` 0 when the run should go on; otherwise
// `exit_code` is 0 after --help/--version (the text in `out`) or
// kExitBadOptions after an error (one message in `err`). Numbers must be
// plain decimal text (a sign, digits, for real numbers a fraction and an
// exponent) and lie in each option's documented range.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, PoseOptions& options);

// ParseCommandLine on main's arguments, printing `out` and `err` to the
// standard streams.
// ensures: true when the run should go on; false when it should stop with
// `exit_code`.
bool ParseOptions(int argc, char** argv, PoseOptions& options, int& exit_code);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_OPTIONS_H
