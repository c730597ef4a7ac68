// Conversion of raw model outputs to 32-bit floats.
#ifndef VOSTREL_OUTPUT_DEQUANT_H
#define VOSTREL_OUTPUT_DEQUANT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/model_infer_engine.h"

namespace yolo_pose_engine {

// Largest element count of one tensor: a tensor's count is an int32.
constexpr uint64_t kMaxTensorElements = 2147483647u;

// A position past the built-in constants: (q - 0) * 1 without quantisation
// parameters.
constexpr size_t kNoBuiltInConstants = static_cast<size_t>(-1);

// Product of the dimensions. 0 when `shape` is empty, a dimension is not
// positive, or the product exceeds kMaxTensorElements.
uint64_t TensorElementCount(const std::vector<int32_t>& shape);

// One FLOAT16 value as a float: zero and subnormals give +0, infinities and
// NaNs a quiet NaN, every other value is exact.
float HalfToFloat(uint16_t half);

// The affine parameters an integer output at `position` is read with:
// z, k from the record when `has_quant`, else K_OUT_ZP / K_OUT_SCALE at
// positions 0..2, else 0 and 1.
struct OutputQuant {
  float zero_point = 0.0f;
  float scale = 1.0f;
};
OutputQuant OutputQuantFor(const ModelInferTensorInfo& info, size_t position);

// Converts the raw buffer of the output at `position`, whose type and shape
// are those of `info`, to floats.
// requires: `raw` holds the output's values, element type `info.type`.
// ensures: on true, `values` has one float per element: FLOAT32 bit for bit,
//   FLOAT16 by HalfToFloat, UINT8/INT8/INT32 as (float(q) - z) * k, the
//   subtraction rounded first, with z, k from OutputQuantFor.
//   False (values in no particular state) for an unusable shape, an empty or too short
//   buffer, or a type without a conversion.
bool DequantizeOutput(const ModelInferTensorInfo& info, size_t position, const std::vector<uint8_t>& raw,
                      std::vector<float>& values);

}  // namespace yolo_pose_engine

#endif  // VOSTREL_OUTPUT_DEQUANT_H
