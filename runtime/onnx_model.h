// Reads an ONNX model file and prepares it for a backend: the declared inputs
// and outputs as the engine reports them, and a graph without its trailing
// QuantizeLinear nodes (the front quantises those outputs itself).
#ifndef VOSTREL_RUNTIME_ONNX_MODEL_H
#define VOSTREL_RUNTIME_ONNX_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"

namespace modelinfer {

struct PreparedModel {
  BackendModel backend;
  // Declared outputs in graph order; a QuantizeLinear output carries its
  // integer type, has_quant, scale and zero point.
  std::vector<ModelInferTensorInfo> outputs;
  // For each declared output, the index of the float tensor in
  // backend.outputs that it is copied or quantised from.
  std::vector<size_t> output_source;
  // The file's metadata_props entries, in file order.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Set when the model is refused for a reason a status cannot name: a
  // tensor dimension the runtime cannot run, with what to do about it.
  std::string refusal;
  // The numbers its weighted layers compute in: "float32", "float16",
  // "int8", or the share of each ("int8 for 52 of 83 weighted layers, float
  // for the rest").
  std::string precision;
};

// The model key by which an integer model names its float twin: a file name
// in the model's own folder that a backend without fast integer kernels runs
// in its place.
constexpr const char* kFloatModelKey = "modelinfer.float_model";

// What a model may cost before anything is allocated for it. A tensor's bytes
// are its elements times its element size; an output counts as the float
// tensor the backend computes (4 bytes per element, also when it is reported
// quantised), since that is what the runtime holds.
struct ModelLimits {
  uint64_t max_tensor_bytes = uint64_t{256} << 20;  // any one input or output
  uint64_t max_model_bytes = uint64_t{1} << 30;     // all inputs and outputs together
  uint64_t max_file_bytes = uint64_t{2} << 30;      // the model file, checked before reading
};

// Ensures: 0 with *model filled; MODEL_INFER_ERROR_IO when the path is not a
// readable regular file (never blocks on a FIFO or device);
// MODEL_INFER_ERROR_MODEL_INVALID when the file is larger than
// limits.max_file_bytes, when the bytes are not an ONNX model with fixed
// tensor shapes (a symbolic first dimension is taken as 1), or when the
// declared inputs and outputs exceed a byte budget of `limits` (a symbolic
// dimension elsewhere also leaves its tensor and dimension in
// model->refusal);
// MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE when an input is not float or
// uint8, or an output is neither float nor a quantised int8/uint8.
int PrepareModel(const std::string& path, const ModelLimits& limits, PreparedModel* model);

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_ONNX_MODEL_H
