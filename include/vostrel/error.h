// Return codes of the public calls, and why an instance's last call failed.
//
// Every call of `Vostrel` that can fail returns an int code (below). The
// code says what the caller must do; `Vostrel::last_error()` says why: the
// kind of failure and its reason, which is the text of the line the call
// wrote to standard error (or to the instance's log route, vostrel/log.h),
// or a short text of its own where the call writes no line (an inference
// before init, most refused frames).
//
// What sets and clears it: `init`, `inference`, `set_param`,
// `set_runtime_option` and `set_keypoint_smoothing` record their failure and
// clear it (kind None, empty reason) when they succeed; `get_status` records an unknown option;
// `uninit_model` clears it. `get_status(0)`, `get_runtime_report`,
// `get_runtime_model`, `set_log_callback` and `last_error` itself leave it as
// it is, so a host can ask for the status and the runtime report before it
// reads why `init` failed. An `init` that throws because VOSTREL_MEAN or
// VOSTREL_STD cannot be read records that too (kind InvalidEnvironment)
// before the exception leaves it.
//
// Threads: it belongs to the instance and follows the instance's rule (one
// thread at a time); `last_error()` returns a copy, so it stays valid
// whatever the instance does next. Separate instances have separate records.
#ifndef VOSTREL_ERROR_H
#define VOSTREL_ERROR_H

#include <cstdint>
#include <string>

namespace vostrel {

// The codes the public calls return. The values are fixed; the names say
// which calls return them.
inline constexpr int kOk = 0;
// `init`: not ready (any failure); `set_runtime_option`,
// `set_keypoint_smoothing`: refused;
// `get_runtime_report`, `get_runtime_model`: no loaded model;
// `get_status(0)`: not ready.
inline constexpr int kFailed = -1;
// `inference`: not ready, the model run failed, or posture classification
// was asked for and no usable person was found (posture_code 4); the kind
// tells them apart.
inline constexpr int kInferenceFailed = -2;
// `inference`: an unacceptable frame, the result untouched; `get_status`: an
// option other than 0.
inline constexpr int kInvalidInput = -3;

// What went wrong, one kind per cause a host may handle differently.
enum class ErrorKind : int32_t {
  None = 0,            // the last call that records succeeded (or none failed yet)
  InvalidArgument,     // a null or empty argument, a refused runtime setting
                       // or smoothing setting, an unknown status option
  InvalidEnvironment,  // VOSTREL_MEAN or VOSTREL_STD cannot be read (init threw)
  RuntimeSetup,        // init: the new engine refused a stored runtime setting,
                       // or no runtime device could be chosen
  ModelLoad,           // init: the runtime could not load the model or
                       // describe its tensors
  UnsupportedModel,    // init: inputs, outputs or model metadata that no
                       // layout accepts;
                       // inference: posture classification with a model whose
                       // keypoints are not the 17 COCO ones
  NotReady,            // inference, set_param: no model is loaded
  InvalidFrame,        // inference: the frame was refused (code -3)
  ModelRun,            // inference: the model run or the decoding failed, the
                       // frame cannot be letterboxed, or the call met an
                       // exception (no memory for the frame's copies)
  NoUsablePerson,      // inference: posture classification found no usable person
};

// The last failure of one instance.
struct LastError {
  ErrorKind kind = ErrorKind::None;
  std::string reason;  // empty with ErrorKind::None
  // What to do about it, where the library can say more than the reason
  // (the output layouts a model may have when its output count fits none).
  // Written as an information line right after the failure's line; empty
  // otherwise.
  std::string hint;
};

}  // namespace vostrel

#endif  // VOSTREL_ERROR_H
