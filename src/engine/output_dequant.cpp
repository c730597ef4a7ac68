/*
 * Turns a model's raw output bytes into floats, one tensor per call. DequantizeOutput first checks
 * the shape, the element type and the buffer length, and only then touches the data. It gets zero
 * point and scale from OutputQuantFor and picks one conversion loop by element type. Only the
 * integer loops use those two parameters; FLOAT32 is copied and FLOAT16 goes through HalfToFloat.
 * Nothing is kept between calls.
 */
#include "engine/output_dequant.h"

#include <cstring>

#include "engine/yolo_pose_engine.h"

namespace yolo_pose_engine {
namespace {

// Values per block: a fixed trip count lets the compiler vectorise the inner
// loops even at -O2, where it refuses loops that need a scalar epilogue.
constexpr size_t kBlock = 64;

// With INT8, q = -100, z = -128 and k = 0.5 this gives (-100 + 128) * 0.5 = 14. INT32 values
// beyond 2^24 in magnitude may already be rounded by the cast to float.
template <typename Q>
inline float Affine(const uint8_t* raw, size_t i, float z, float k) {
  Q q;
  // The byte buffer need not be aligned for Q, so the value is copied out rather than read through
  // a cast pointer.
  std::memcpy(&q, raw + i * sizeof(Q), sizeof(Q));
  // Two roundings, subtraction first: an affine (alpha, beta) form differs.
  return (static_cast<float>(q) - z) * k;
}

template <typename Q>
void DequantizeIntegers(const uint8_t* __restrict raw, float* __restrict out, size_t count, float z, float k) {
  size_t i = 0;
  // For count = 150 the blocks start at 0 and 64, and the last loop converts the remaining 22
  // values.
  for (; i + kBlock <= count; i += kBlock) {
    for (size_t j = 0; j < kBlock; ++j) out[i + j] = Affine<Q>(raw, i + j, z, k);
  }
  for (; i < count; ++i) out[i] = Affine<Q>(raw, i, z, k);
}

inline float HalfAt(const uint8_t* raw, size_t i) {
  uint16_t h;
  std::memcpy(&h, raw + 2 * i, 2);
  return HalfToFloat(h);
}

void DequantizeHalves(const uint8_t* __restrict raw, float* __restrict out, size_t count) {
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    for (size_t j = 0; j < kBlock; ++j) out[i + j] = HalfAt(raw, i + j);
  }
  for (; i < count; ++i) out[i] = HalfAt(raw, i);
}

}  // namespace

uint64_t TensorElementCount(const std::vector<int32_t>& shape) {
  if (shape.empty()) return 0;
  uint64_t count = 1;
  for (int32_t d : shape) {
    if (d <= 0) return 0;
    // Dividing before multiplying keeps the running product within the limit, so it cannot wrap.
    if (count > kMaxTensorElements / static_cast<uint64_t>(d)) return 0;
    count *= static_cast<uint64_t>(d);
  }
  return count;
}

float HalfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  const uint32_t mantissa = half & 0x3FFu;
  // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127 and
  // yields 0x3F800000, or 1.0.
  uint32_t bits = sign | ((exponent + (127 - 15)) << 23) | (mantissa << 13);
  if (exponent == 0) bits = 0;
  // Without this case exponent 31 would become 143 and read as an ordinary finite number.
  if (exponent == 0x1F) bits = 0x7FC00000u;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

OutputQuant OutputQuantFor(const ModelInferTensorInfo& info, size_t position) {
  OutputQuant quant;
  if (info.has_quant) {
    quant.zero_point = static_cast<float>(info.zero_point);
    quant.scale = info.scale;
  } else if (position < 3) {
    quant.zero_point = K_OUT_ZP[position];
    quant.scale = K_OUT_SCALE[position];
  }
  return quant;
}

bool DequantizeOutput(const ModelInferTensorInfo& info, size_t position, const std::vector<uint8_t>& raw,
                      std::vector<float>& values) {
  const uint64_t count = TensorElementCount(info.shape);
  const size_t element_size = DataTypeSize(info.type);
  if (count == 0 || raw.empty() || element_size == 0) return false;
  // Whole elements are counted by division, so no byte count can overflow. Ten bytes of FLOAT32
  // hold two elements; surplus bytes are ignored.
  if (raw.size() / element_size < count) return false;
  values.resize(static_cast<size_t>(count));

  const OutputQuant quant = OutputQuantFor(info, position);
  const float z = quant.zero_point;
  const float k = quant.scale;

  const uint8_t* in = raw.data();
  float* out = values.data();
  switch (info.type) {
    case FLOAT32: std::memcpy(out, in, static_cast<size_t>(count) * sizeof(float)); break;
    case FLOAT16: DequantizeHalves(in, out, count); break;
    case UINT8: DequantizeIntegers<uint8_t>(in, out, count, z, k); break;
    case INT8: DequantizeIntegers<int8_t>(in, out, count, z, k); break;
    case INT32: DequantizeIntegers<int32_t>(in, out, count, z, k); break;
    default: return false;
  }
  return true;
}

}  // namespace yolo_pose_engine
