// Model inspection: what the library makes of a pose model file, without a
// detector and without running the model.
//
// A host or tool that is handed a model (an export of its own, say) can ask,
// before it sets up a `Vostrel`: which inputs and outputs does the file
// have, which output layout does the library recognise in them, how will
// frames be fed (input size, letterbox, value range) and will overlapping
// boxes be suppressed; or why the library refuses the model. The answer is
// the one `Vostrel::init` and `inference` act on: the same recognition code
// runs. The layouts are described in docs/models.md.
//
// Threads: `inspect_model` may be called from any thread; it uses its own
// runtime engine and shares nothing with any `Vostrel`.
//
// Usage:
//   vostrel::ModelInspection report;
//   vostrel::RuntimeModel runs;               // the file run and its precision
//   if (vostrel::inspect_model("my_pose.onnx", report, runs) != 0) {
//     std::cerr << report.problem << "\n";   // why the library refuses it
//   }
//   std::cout << vostrel::describe_model_inspection(report, runs);
#ifndef VOSTREL_MODEL_INFO_H
#define VOSTREL_MODEL_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "vostrel/vostrel.h"

namespace vostrel {

// One model input or output as the runtime reports it.
struct TensorSummary {
  std::string name;
  std::vector<int32_t> shape;
  int32_t type = 5;       // 0 float32, 1 float16, 2 uint8, 3 int8, 4 int32; other values are unsupported
  bool quantised = false;  // values are (q - zero_point) * scale
  float scale = 1.0f;
  int32_t zero_point = 0;
};

struct ModelInspection {
  std::string model_path;
  bool loaded = false;  // the runtime loaded the file: inputs and outputs are filled
  bool usable = false;  // `init` succeeds and frames can be processed
  std::string problem;  // why not usable, one line; empty when usable

  std::vector<TensorSummary> inputs;
  std::vector<TensorSummary> outputs;

  // The output layout recognised: "raw" (three outputs box_raw, cls_raw,
  // kpt_raw), "dense", "suppressed" or "heads" (the six heads of a
  // centre-point network, such as the default model); empty when none fits.
  std::string layout;
  int32_t keypoints = 0;  // per person
  bool posture = false;   // posture classification is possible (17 keypoints)

  // How frames are fed: letterboxed into input_width x input_height (aspect
  // kept, centred, padding colour 114), RGB, as planes (NCHW) or interleaved
  // (NHWC), as floats 0..1 or bytes 0..255. 0 x 0 when the input has no
  // usable shape.
  int32_t input_width = 0;
  int32_t input_height = 0;
  bool input_planar = true;
  bool input_float = true;

  bool suppression = false;         // greedy overlap suppression after decoding
  float nms_iou = 0.0f;             // its IoU threshold, when on
  bool nms_iou_from_model = false;  // the model's vostrel.nms_iou rather than the layout's default

  std::vector<std::string> warnings;  // the warning lines `init` prints for this model
};

// Loads `model_path` through the runtime as `Vostrel::init` does (device
// AUTO, else CPU; the default normalisation lists) and fills `inspection`
// with what the library would do with it. Prints nothing.
// Returns 0 when the model is usable; -1 otherwise, with `problem` set (an
// empty path, a file the runtime refuses, tensors that fit no layout, a bad
// vostrel.nms_iou, an input frames cannot be fed to).
VOSTREL_API int inspect_model(const char* model_path, ModelInspection& inspection);

// The same, and what the runtime runs for the model (vostrel/runtime.h):
// `runtime_model` gets the file it runs (`model_path`, or the float twin an
// int8 model names on a backend without integer kernels) and that file's
// precision, both empty when the file is not loaded.
VOSTREL_API int inspect_model(const char* model_path, ModelInspection& inspection, RuntimeModel& runtime_model);

// The inspection for people to read: one line per item, each ended by '\n'.
VOSTREL_API std::string describe_model_inspection(const ModelInspection& inspection);

// The same with a line on what the runtime runs after the outputs, when
// `runtime_model` has a precision: "precision: int8 for 52 of 83 weighted
// layers, float32 for the rest", or, where it runs another file than the
// inspected one, "precision: float32 (the runtime's backend runs the model's
// float twin <file>)".
VOSTREL_API std::string describe_model_inspection(const ModelInspection& inspection,
                                                  const RuntimeModel& runtime_model);

}  // namespace vostrel

#endif  // VOSTREL_MODEL_INFO_H
