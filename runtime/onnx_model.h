// Reads an ONNX model file and prepares it for a backend: the declared inputs
// and outputs as the engine reports them, and a graph without its trailing
// QuantizeLinear nodes (the front quantises those outputs itself).
#ifndef VOSTREL_RUNTIME_ONNX_MODEL_H
#define VOSTREL_RUNTIME_ONNX_MODEL_H

#include <cstddef>
#include <string>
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
};

// Ensures: 0 with *model filled; MODEL_INFER_ERROR_IO when the path is not a
// readable regular file; MODEL_INFER_ERROR_MODEL_INVALID when the bytes are
// not an ONNX model with fixed tensor shapes (a symbolic first dimension is
// taken as 1); MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE when an input is not
// float or uint8, or an output is neither float nor a quantised int8/uint8.
int PrepareModel(const std::string& path, PreparedModel* model);

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_ONNX_MODEL_H
