// The seam between the ModelInferEngine front and the library that actually
// runs a network. The front reads and checks the ONNX file, strips trailing
// QuantizeLinear nodes, validates every call and quantises outputs; a backend
// only loads the prepared graph and runs it on float or uint8 inputs,
// producing float outputs.
//
// Backend rules:
// - never print (lower the library's own log level around its calls);
// - return statuses from engine/model_infer_engine.h; exceptions are caught
//   by the front as a last resort, but a backend should not rely on that;
// - one call at a time per backend object (the engine is not thread-safe).
#ifndef VOSTREL_RUNTIME_BACKEND_H
#define VOSTREL_RUNTIME_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/model_infer_engine.h"

namespace modelinfer {

// A graph ready to run, prepared by the front.
struct BackendModel {
  // Serialised ONNX ModelProto whose graph outputs are exactly `outputs`.
  std::string onnx;
  // Graph inputs in graph order: name, type FLOAT32 or UINT8, fixed positive
  // shape (a symbolic batch already replaced by 1), size in bytes.
  std::vector<ModelInferTensorInfo> inputs;
  // Tensors to fetch, in this order: name, type FLOAT32, fixed positive shape.
  std::vector<ModelInferTensorInfo> outputs;
};

// Runtime settings a backend honours.
struct BackendOptions {
  int num_threads = 0;  // 0: the backend's default
  // A backend that does not fuse x * Sigmoid(x) itself may rewrite the graph
  // into a form it fuses (same values within float rounding).
  bool fuse_silu = true;
  // ONNX Runtime: run on the process's shared worker pool instead of the
  // session's own; let idle workers spin; keep a memory arena. Unset: the
  // backend's default, which may depend on the other settings.
  std::optional<bool> shared_pool;
  std::optional<bool> spinning;
  std::optional<bool> memory_arena;
  // The defaults of the settings left unset: false for those of the least
  // CPU per frame, true for the lowest latency of one stream.
  bool latency_profile = false;
};

enum SettingId : size_t;  // runtime_settings.h

// What a loaded backend runs with, for the engine's report.
struct BackendFacts {
  std::string version;  // the library's version text
  int num_threads = 0;  // threads that run the model, the calling one included
  // Values in effect that differ from, or resolve, what was asked
  // (a default thread count, the library file found), in setting syntax.
  std::vector<std::pair<SettingId, std::string>> effective;
  std::vector<SettingId> unused;  // settings this backend does not use
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Short lowercase name, as accepted by CreateBackend ("opencv").
  virtual const char* Name() const = 0;

  // Loads `model`. Requires: `model` as described above.
  // Ensures: 0 and ready to Run; or MODEL_INFER_ERROR_MODEL_INVALID when the
  // graph cannot be loaded or run, or when the shapes it produces disagree
  // with `model.outputs`; or another status.
  virtual int Load(const BackendModel& model, const BackendOptions& options) = 0;

  // After a failed Load: why, where its status alone does not say it;
  // empty otherwise.
  virtual std::string LoadFailureReason() const { return {}; }

  // Runs the loaded graph. Requires: a successful Load; inputs[i] points to
  // model.inputs[i]'s elements in its type and shape; outputs[j] has room for
  // the element count of model.outputs[j] as floats.
  // Ensures: 0 with every output written; or
  // MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED.
  virtual int Run(const std::vector<const void*>& inputs, const std::vector<float*>& outputs) = 0;

  // Requires a successful Load.
  virtual BackendFacts Facts() const = 0;

  // False for a backend without fast, exact integer kernels: it runs an
  // integer model's float twin instead when the model names one.
  virtual bool RunsIntegerModels() const { return true; }
};

// Elements of a shape the front has checked (fixed, positive dimensions).
inline size_t ElementCount(const std::vector<int32_t>& shape) {
  size_t count = 1;
  for (int32_t d : shape) count *= static_cast<size_t>(d);
  return count;
}

// Runs a loaded backend once on zero inputs: a backend that plans its work on
// the first run does so at load, and output shapes that differ from the
// declared ones are found then rather than on the first frame.
// Requires: `backend` has loaded `model` (a backend calls this at the end of
// its Load). Ensures: 0; or MODEL_INFER_ERROR_MODEL_INVALID when the run fails.
inline int RunOnZeros(Backend* backend, const BackendModel& model) {
  try {
    std::vector<std::vector<uint8_t>> zeros(model.inputs.size());
    std::vector<const void*> inputs;
    for (size_t i = 0; i < model.inputs.size(); ++i) {
      zeros[i].assign(ElementCount(model.inputs[i].shape) * DataTypeSize(model.inputs[i].type), 0);
      inputs.push_back(zeros[i].data());
    }
    std::vector<std::vector<float>> scratch(model.outputs.size());
    std::vector<float*> outputs;
    for (size_t j = 0; j < model.outputs.size(); ++j) {
      scratch[j].resize(ElementCount(model.outputs[j].shape));
      outputs.push_back(scratch[j].data());
    }
    const int status = backend->Run(inputs, outputs);
    return status == MODEL_INFER_SUCCESS ? MODEL_INFER_SUCCESS : MODEL_INFER_ERROR_MODEL_INVALID;
  } catch (const std::exception&) {
    return MODEL_INFER_ERROR_MODEL_INVALID;
  }
}

// Creates the backend named by `requested`: "" or "auto" picks ONNX Runtime
// when its library can be used, else OpenCV DNN; "onnxruntime" and "opencv"
// force one. `onnxruntime_library` says where the ONNX Runtime library is
// (see LoadOnnxRuntime in onnxruntime_backend.h; "" for the default).
// Ensures: 0 with *backend set; MODEL_INFER_ERROR_INVALID_BACKEND_FLAG for
// an unknown name; MODEL_INFER_ERROR_NO_BACKEND when the named backend cannot
// be used on this system (not built, or its library unusable). Whenever ONNX
// Runtime was wanted and refused, *refused (when given) says why.
int CreateBackend(const std::string& requested, const std::string& onnxruntime_library,
                  std::unique_ptr<Backend>* backend, std::string* refused = nullptr);

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_BACKEND_H
