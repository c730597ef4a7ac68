// Vostrel: people pose and sitting-posture analysis for a desk camera.
//
// One `Vostrel` object serves one camera stream. `init` loads a pose model;
// each `inference` call takes one raw 8-bit frame (1, 3 or 4 interleaved
// channels, rows packed without padding, or a described frame with a row
// stride in BGR, BGRA, GRAY, RGB, RGBA, NV12 or NV21: vostrel/frame.h), finds
// the people in it, stores one box and its keypoints (17 COCO keypoints with
// the usual models) per person, optionally gives people stable track
// identities across frames (and smooths tracked keypoints over time:
// vostrel/smoothing.h), and optionally classifies the sitting posture of the
// most prominent person.
//
// Calling rule: all calls on one instance must come from one thread at a time
// (any thread, not necessarily the same one each time); separate instances may
// be used from separate threads at the same time.
//
// Threads, locks and what instances share. The library's own code starts no
// threads and takes no locks, and its own state (parameters, tracker, log
// route, runtime options, last error) belongs to each instance. The runtime
// under it runs the model on worker threads and keeps some state for the
// whole process: out of the box every instance on ONNX Runtime runs its model
// on its calling thread alone, an instance given `num_threads`
// (vostrel/runtime.h) has workers of its own, and with `profile` latency
// instances use one worker pool of the process; on OpenCV DNN the model runs
// on OpenCV's process-wide pool, which a `num_threads` setting resizes for
// every instance. Instances on one pool share its workers; apart from that,
// calls on separate instances wait for each other only for moments (loading
// the runtime library, parsing a model file, entering an OpenCV DNN call),
// and log lines that other code writes through OpenCV or protobuf in
// those moments may be dropped. Instances share the process's standard
// streams, and a log file when their VOSTREL_LOG names the same one. Which
// threads and locks exist, when they start and end, and what a setting that
// conflicts with another instance's pool does: docs/onnxruntime.md (What
// instances share).
// A log callback (vostrel/log.h) runs on the calling thread, inside the call.
//
// Normalisation: VOSTREL_MEAN and VOSTREL_STD (see `init`) are handed to the
// runtime, which records them and does not apply them: an ONNX model scales
// its input inside its own graph, and the library feeds it 0..1 floats or raw
// bytes as the model's input type says.
//
// Diagnostics are single lines on standard output (banners, device choice,
// tensor metadata, per-frame decoding lines) and standard error (failures);
// vostrel/log.h tells how a host or VOSTREL_LOG redirects them.
//
// Binary compatibility: a host built against any header of this major
// version (libvostrel.so.2) runs with every later library of it. The public
// records (this header's, and those of the other vostrel/ headers) keep
// their fields, order, types and defaults; new information comes in new
// records and new calls beside the old ones.
//
// Usage:
//   Vostrel det;
//   if (det.init("models/default.onnx") != 0) return 1;
//   VostrelParams p;            // defaults
//   p.enable_tracking = true;
//   det.set_param(p);
//   PoseFrameResult r;
//   int rc = det.inference(bgr, rows, cols, 3, r, /*classify_posture=*/true);
//   // rc 0: r.det / r.kpt / r.track_ids / r.posture_code are filled
//   det.uninit_model();
#ifndef VOSTREL_VOSTREL_H
#define VOSTREL_VOSTREL_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vostrel/error.h"
#include "vostrel/frame.h"
#include "vostrel/log.h"
#include "vostrel/runtime.h"
#include "vostrel/smoothing.h"

// VOSTREL_BUILDING is defined only while the library itself is compiled.
// ELF: the library is built with hidden visibility and exports exactly these
// declarations; a host built with hidden visibility must still see them as
// the library's, so they are default-visibility on both sides.
#if defined(_WIN32)
#if defined(VOSTREL_BUILDING)
#define VOSTREL_API __declspec(dllexport)
#else
#define VOSTREL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VOSTREL_API __attribute__((visibility("default")))
#else
#define VOSTREL_API
#endif

// One body keypoint in pixels of the frame given to `inference`.
// (0, 0, 0) marks an absent keypoint (score below `kpt_score_thresh`).
struct KptInf {
  float x;      // column, not rounded or clamped
  float y;      // row, not rounded or clamped
  float score;  // 0..1
};

// One person box; corners are inclusive pixels clamped into the frame.
struct DetInf {
  int32_t x1;
  int32_t y1;
  int32_t x2;  // right edge (a corner, not a width)
  int32_t y2;  // bottom edge (a corner, not a height)
  float score;
};

namespace vostrel {

// The codes of `PoseFrameResult::posture_code`.
inline constexpr int32_t kPostureNone = -1;  // nothing found, or not classified
inline constexpr int32_t kPostureCheekOnHand = 1;
inline constexpr int32_t kPostureHeadDownOrLying = 2;
inline constexpr int32_t kPostureUnevenShoulders = 3;
inline constexpr int32_t kPostureNoPerson = 4;  // no usable person (inference returned -2)

}  // namespace vostrel

// Everything found in one frame. The host owns it; `inference` resets every
// field except `frame_id` before filling it. A new record reads as a frame
// without people.
struct PoseFrameResult {
  std::string frame_id;          // host's label, never touched by the library
  bool has_person = false;       // kpt is not empty
  std::vector<int32_t> track_ids;  // one per det with tracking on (-1: none), else empty
  std::vector<DetInf> det;
  std::vector<std::vector<KptInf>> kpt;  // kpt[i] belongs to det[i], the model's
                                         // keypoints (17, COCO order, as a rule)
  int32_t posture_code = -1;  // -1 none, 1 cheek on hand, 2 head down / lying,
                              // 3 uneven shoulders, 4 no usable person
  bool side_face = false;     // false frontal, true side face
  std::unordered_map<std::string, float> measurements;
};

// Thresholds and switches, replaced as a whole by `set_param`.
struct VostrelParams {
  float det_conf_thresh = 0.25f;            // person score after sigmoid
  float kpt_score_thresh = 0.45f;           // weaker keypoints are zeroed
  int32_t min_visible_kpts = 5;             // for posture classification
  bool enable_tracking = false;             // run the box tracker
  float hand_face_ratio_thresh = 3.48f;     // wrist-nose / face width
  float wrist_elbow_angle_thresh = 30.0f;   // raised forearm, degrees
  float nose_shoulder_ratio_thresh = 0.9f;  // head down
  float hand_shoulder_ratio_thresh = 0.7f;  // lying on the desk
  float shoulder_angle_thresh = 10.0f;      // uneven shoulders, degrees
  float ear_shoulder_ratio_max = 0.6f;      // frontal face test
};

struct VostrelImpl;

class VOSTREL_API Vostrel {
 public:
  // Creates an empty, not-initialised instance; prints nothing.
  Vostrel();
  // Tears the instance down (as `uninit_model`) and frees everything.
  ~Vostrel();
  Vostrel(const Vostrel&) = delete;
  Vostrel& operator=(const Vostrel&) = delete;
  // Moves everything (model, parameters, tracks, log route, runtime options,
  // last error) to the new object. The moved-from object is left as a newly
  // created one: every call on it is safe and answers as on a fresh
  // instance, and `init` makes it usable again.
  Vostrel(Vostrel&& other) noexcept;
  // Tears this instance down first (as the destructor, its lines through its
  // own route), then moves `other` in as above. Self-assignment does nothing.
  Vostrel& operator=(Vostrel&& other) noexcept;

  // Loads the pose model at `model_path` and resets all thresholds to their
  // defaults. Returns 0 when ready, -1 on any failure (one line on stderr).
  // May be called again at any time; a failure past the path check leaves the
  // instance configured but not ready.
  // The environment variables VOSTREL_MEAN and VOSTREL_STD (comma-separated
  // numbers) replace the normalisation lists handed to the runtime. The
  // library itself applies no mean or deviation to the input, and the bundled
  // runtime records the lists without applying them. A piece
  // that holds no number, or one out of float range, makes `init` throw
  // std::invalid_argument or std::out_of_range; the instance is then
  // configured but not ready. VOSTREL_LOG is read first (vostrel/log.h). The
  // runtime options set on the instance go to the new engine before the model
  // loads (vostrel/runtime.h); the runtime's MODELINFER_* variables are read
  // by that load for every setting not set on the instance.
  // The model's outputs are recognised by count, names and shapes
  // (docs/models.md): three raw outputs, one dense or post-suppression output
  // with K keypoints per person, or the six heads of a centre-point network
  // (the shipped models). A model with K other than 17 prints a warning.
  int init(const char* model_path);

  // Releases the model and the parameter block. Always returns 0; harmless
  // when not initialised. `init` may be called again afterwards.
  int uninit_model();

  // Processes one frame of `height` x `width` pixels with `channels` (1 grey,
  // 3 BGR, 4 BGRA) interleaved bytes each. The buffer is only read, and only
  // during the call. Returns 0 on success; -2 when not ready, when the model
  // run fails, or when posture classification was asked for and no usable
  // person was found (posture_code 4); -3 for an unacceptable frame (null
  // data, a size below 1, a channel count other than 1, 3 or 4), in which case
  // `result` is left untouched. Posture classification needs the 17 COCO
  // keypoints: with a model of another keypoint count, `classify_posture`
  // true returns -2 with a line on stderr and `result` untouched.
  // A frame whose letterboxed side would be 0 pixels at the model's input
  // size (very elongated frames, e.g. 1 x 1000 or 4097 x 3 for a 640 x 640
  // input) cannot be letterboxed: -2 with "YOLO pose engine inference/decode
  // failed" on stderr, `result` reset; such a frame is refused before any of
  // it is converted. Never throws: a failure inside the call (no memory for
  // the frame's converted copy, an error of the image library) returns -2
  // with one line "pose inference failed: " and the reason on stderr,
  // `result` reset, and the instance takes the next frame as usual.
  int inference(const uint8_t* data, int height, int width, int channels,
                PoseFrameResult& result, bool classify_posture);

  // The same for a described frame (vostrel/frame.h): rows with a stride and
  // any PixelFormat, converted once into the instance's working image with
  // OpenCV's colour conversions (BGR frames are read in place). Same codes and
  // results as above for the same picture; -3, `result` untouched, for null
  // data, a size below 1, a stride (or chroma stride) smaller than a row,
  // planes beyond the address arithmetic (a stride times the rows, or luma
  // and a chroma plane that follows it together, above INT64_MAX bytes),
  // odd sizes for NV12 / NV21, or a format outside PixelFormat (the last with
  // a line on stderr).
  int inference(const vostrel::FrameView& frame, PoseFrameResult& result, bool classify_posture);

  // Replaces all ten thresholds and switches at once, without validation.
  // Only effective between `init` and teardown; prints an error otherwise.
  void set_param(const VostrelParams& params);

  // Option 0: 0 when ready, -1 otherwise. Any other option: -3 (and a line on
  // stderr).
  int get_status(int option);

  // Sends every diagnostic line of this instance to `callback` (with
  // `user_data`) instead of the standard streams or VOSTREL_LOG; a null
  // callback restores them. Kept across `init` and teardown. See
  // vostrel/log.h for the text, the precedence and the thread rules.
  void set_log_callback(vostrel::LogCallback callback, void* user_data);

  // Stores one runtime setting (keys and values: vostrel/runtime.h) for every
  // later `init`, which hands it to its new runtime engine before the model
  // loads. It overrides the setting's MODELINFER_* environment variable,
  // which stays the fallback for settings not set here; setting a key again
  // replaces its value. The runtime checks the key and value at once: 0, or
  // -1 with one line on stderr for an unknown key, a refused value or a null
  // argument, nothing stored. A loaded model keeps its settings until the
  // next `init`. Kept across `init` and teardown.
  int set_runtime_option(const char* key, const char* value);

  // Sets keypoint smoothing (vostrel/smoothing.h) for every later frame;
  // kept across `init` and teardown. Returns 0, or -1 (kind
  // InvalidArgument) with one line on stderr for settings out of range,
  // nothing changed. Smoothing needs
  // tracking; while tracking is off one line on stdout says it has no
  // effect (here, at `set_param` or at `init`).
  int set_keypoint_smoothing(const vostrel::KeypointSmoothing& smoothing);

  // What the runtime under this instance runs on: 0 with `report` filled
  // once `init` has loaded a model (also when a later check of that `init`
  // failed), -1 otherwise (before, after a failed load, after teardown),
  // `report` untouched.
  int get_runtime_report(vostrel::RuntimeReport& report);

  // The model file the runtime under this instance runs (the one given to
  // `init`, or the float twin an int8 model names on a backend without
  // integer kernels) and that file's precision: 0 with `model` filled, -1
  // with `model` untouched, under the same rule as `get_runtime_report`.
  int get_runtime_model(vostrel::RuntimeModel& model);

  // Why the last failing call on this instance failed: its kind and its
  // reason (the text of the line it wrote, or a short text of its own where
  // it writes none), cleared by the next successful call. Which calls set and
  // clear it, and the thread rule: vostrel/error.h. The return codes have
  // names there too (vostrel::kOk, kFailed, kInferenceFailed, kInvalidInput).
  vostrel::LastError last_error() const;

 private:
  // Owned: created by the constructor, deleted by the destructor; null after
  // a move until a call that keeps state (a setting, a model, a failure to
  // record) creates a fresh one.
  VostrelImpl* impl;
};

#endif  // VOSTREL_VOSTREL_H
