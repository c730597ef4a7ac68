// Process exit statuses of vostrel-pose; documented in docs/vostrel-pose.md.
#ifndef VOSTREL_POSE_EXIT_CODES_H
#define VOSTREL_POSE_EXIT_CODES_H

namespace vostrel_pose {

enum ExitCode : int {
  kExitOk = 0,
  kExitInternal = 1,     // unexpected failure (e.g. out of memory)
  kExitBadOptions = 2,   // unknown option, missing input, value out of range, output that is an input,
                         // two outputs in one file
  kExitModel = 3,        // model not found or rejected by the detector
  kExitInput = 4,        // input missing, unreadable, or camera not openable
  kExitOutput = 5,       // annotated output, log file or JSON stream not writable
  kExitBroker = 6,       // --mqtt: the broker unusable at the start, or events dropped or left unsent
};
// A run stopped by SIGINT, SIGTERM or SIGHUP finishes cleanly and exits 128 + signal.

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_EXIT_CODES_H
