// Raw output values to floats: every type, built-in tables against record
// parameters, and bit-identity with (float(q) - z) * k.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/output_dequant.h"
#include "engine/yolo_pose_engine.h"
#include "support/model_infer_double.h"

namespace {

using model_infer_double::MakeInfo;
using yolo_pose_engine::DequantizeOutput;
using yolo_pose_engine::HalfToFloat;

// The copy follows memory representation, not numeric value: int8 -120 becomes the single byte
// 0x88, and two int32 values become 8 bytes in the host's byte order.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Comparing bit patterns tells +0 from -0 and one NaN from another, which == on floats cannot do.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The element count becomes the second dimension of {1, count}, so a matching raw buffer holds
// count elements of the type. With has_quant left false, scale and zero_point must have no effect
// on the result.
ModelInferTensorInfo Record(DataType type, int32_t count, bool has_quant = false, float scale = 1.0f,
                            int32_t zero_point = 0) {
  ModelInferTensorInfo info = MakeInfo("out", type, {1, count});
  info.has_quant = has_quant;
  info.scale = scale;
  info.zero_point = zero_point;
  return info;
}

TEST(Engine_Dequant, ExamplesOfEachParameterSource) {
  struct Case {
    DataType type;
    size_t position;
    bool has_quant;
    float scale;
    int32_t zero_point;
    int32_t raw;
    float expected;
  };
  // The INT8 row at position 0 shows the table at work: raw 0 minus a zero point of -120 gives
  // 120, times 0.09001297. The last row shows the int32 conversion rounding first: 16777217 has no
  // float and becomes 16777216, then 16777216 + 4 = 16777220, times 0.25 = 4194305.
  const Case cases[] = {
      {UINT8, 1, false, 0, 0, 121, 0.0f},
      {UINT8, 1, false, 0, 0, 125, 4.0f * 0.26618487f},
      {INT8, 0, false, 0, 0, -120, 0.0f},
      {INT8, 0, false, 0, 0, 0, 120.0f * 0.09001297f},
      {INT8, 0, true, 0.5f, 10, 14, 2.0f},  // the record's parameters replace the table
      {INT8, 2, false, 0, 0, 30, 2.0f * 0.10434836f},
      {INT32, 3, false, 0, 0, -70000, -70000.0f},  // beyond the table: z 0, k 1
      {INT32, 1, true, 0.25f, -4, 16777217, (16777216.0f + 4.0f) * 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " position " << c.position << " raw " << c.raw);
    std::vector<uint8_t> raw;
    if (c.type == UINT8) raw = {static_cast<uint8_t>(c.raw)};
    if (c.type == INT8) raw = Bytes(std::vector<int8_t>{static_cast<int8_t>(c.raw)});
    if (c.type == INT32) raw = Bytes(std::vector<int32_t>{c.raw});
    std::vector<float> values;
    ASSERT_TRUE(DequantizeOutput(Record(c.type, 1, c.has_quant, c.scale, c.zero_point), c.position, raw, values));
    ASSERT_EQ(values.size(), 1u);
    // Exact equality is possible because each expected value is built from the same float
    // operations, not from a decimal approximation.
    EXPECT_EQ(values[0], c.expected);
  }
}

// The order of operations matters on most 8-bit values: an affine form with
// beta = -z * k, or a fused multiply-add, fails here.
TEST(Engine_Dequant, EveryEightBitValueIsBitIdenticalToSubtractThenMultiply) {
  std::vector<uint8_t> raw(256 + 37);  // not a multiple of the block size
  // 7 is odd, so i * 7 modulo 256 visits each byte value once in the first 256 elements; the other
  // 37 repeat the start of the sequence and exercise the tail after the last full block.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
  struct Params {
    size_t position;
    bool has_quant;
    float scale;
    int32_t zero_point;
  };
  // Positions 0 to 2 read the tables and position 5 lies beyond them. The last two rows carry
  // their own parameters, one with a negative zero point and one with a negative scale.
  const Params params[] = {{0, false, 0, 0}, {1, false, 0, 0}, {2, false, 0, 0}, {5, false, 0, 0},
                           {0, true, 0.0123457f, -3}, {2, true, -1.7f, 200}};
  for (DataType type : {UINT8, INT8}) {
    for (const Params& p : params) {
      SCOPED_TRACE(::testing::Message() << "type " << type << " position " << p.position);
      const ModelInferTensorInfo info = Record(type, static_cast<int32_t>(raw.size()), p.has_quant, p.scale, p.zero_point);
      // The expected parameters are resolved in order of precedence: the record's own, then the
      // table for the first three positions, then z 0 and k 1, which leave the value as it is.
      float z = 0.0f;
      float k = 1.0f;
      if (p.has_quant) {
        z = static_cast<float>(p.zero_point);
        k = p.scale;
      } else if (p.position < 3) {
        z = yolo_pose_engine::K_OUT_ZP[p.position];
        k = yolo_pose_engine::K_OUT_SCALE[p.position];
      }
      std::vector<float> values;
      ASSERT_TRUE(DequantizeOutput(info, p.position, raw, values));
      ASSERT_EQ(values.size(), raw.size());
      for (size_t i = 0; i < raw.size(); ++i) {
        const float q = type == INT8 ? static_cast<float>(static_cast<int8_t>(raw[i])) : static_cast<float>(raw[i]);
        // The volatile store forces the difference into a float, so neither extra precision nor an
        // algebraic rewrite of the expression can change the reference value.
        const volatile float difference = q - z;  // rounded before the product
        // Bits also check the sign of zero: unsigned raw 200 with zero point 200 and scale -1.7
        // must give -0, which a plain float comparison would accept as +0.
        ASSERT_EQ(Bits(values[i]), Bits(difference * k)) << "index " << i;
      }
    }
  }
}

// Normal halves widen exactly, for example 0x0400 to 2^-14. Zeros of either sign and subnormals
// become +0, and infinities become quiet NaNs just as NaNs do.
TEST(Engine_Dequant, HalfFloatRules) {
  struct Case {
    uint16_t half;
    float expected;  // NaN: any quiet NaN
  };
  // This value only marks a row as expecting NaN; it is tested with isnan, since a NaN never
  // equals itself.
  const float nan = std::nanf("");
  const Case cases[] = {
      {0x3C00, 1.0f},     {0xC000, -2.0f},      {0x7BFF, 65504.0f},  {0x0400, 6.103515625e-05f},
      {0x3555, 0.333251953125f},                {0x0000, 0.0f},      {0x8000, 0.0f},
      {0x0001, 0.0f},     {0x83FF, 0.0f},       {0x7C00, nan},       {0xFC00, nan},
      {0x7E00, nan},      {0x7C01, nan},
  };
  std::vector<uint16_t> halves;
  for (const Case& c : cases) halves.push_back(c.half);
  std::vector<float> values;
  // Whatever the record says about quantisation, halves are only widened.
  ASSERT_TRUE(DequantizeOutput(Record(FLOAT16, static_cast<int32_t>(halves.size()), true, 3.0f, 5), 0, Bytes(halves),
                               values));
  for (size_t i = 0; i < halves.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << std::hex << halves[i]);
    // The single-value function and the buffer path must agree down to the sign and payload of a
    // NaN.
    EXPECT_EQ(Bits(HalfToFloat(halves[i])), Bits(values[i]));
    if (std::isnan(cases[i].expected)) {
      // The mask covers the exponent and the top mantissa bit, so the sign and the rest of the
      // payload stay free.
      EXPECT_EQ(Bits(values[i]) & 0x7FC00000u, 0x7FC00000u);  // quiet
    } else {
      EXPECT_EQ(Bits(values[i]), Bits(cases[i].expected));  // +0 for zeros and subnormals
    }
  }
}

TEST(Engine_Dequant, FloatsPassThroughBitForBit) {
  // The patterns are 1, -0, the smallest subnormal, +infinity, a signalling NaN and a negative
  // quiet NaN with a payload. Keeping them as integers means no float load in the test can quiet
  // the signalling one.
  const std::vector<uint32_t> bits = {0x3F800000u, 0x80000000u, 0x00000001u, 0x7F800000u, 0x7FA00001u, 0xFFC12345u};
  std::vector<float> values;
  ASSERT_TRUE(DequantizeOutput(Record(FLOAT32, 6, true, 0.5f, 10), 1, Bytes(bits), values));
  ASSERT_EQ(values.size(), bits.size());
  for (size_t i = 0; i < bits.size(); ++i) EXPECT_EQ(Bits(values[i]), bits[i]);
}

TEST(Engine_Dequant, UnusableRecordsOrBuffersFail) {
  // Four bytes would satisfy a shape of four 8-bit elements, so the shape and type rows fail for
  // their own reason. 65536 x 65536 is 2^32, which would wrap to 0 in 32-bit arithmetic; {1, 2} of
  // INT32 needs 8 bytes.
  const std::vector<uint8_t> four(4, 1);
  struct Case {
    const char* what;
    ModelInferTensorInfo info;
    std::vector<uint8_t> raw;
  };
  const Case cases[] = {
      {"empty shape", MakeInfo("o", UINT8, {}), four},
      {"zero dimension", MakeInfo("o", UINT8, {1, 0, 4}), four},
      {"negative dimension", MakeInfo("o", UINT8, {1, -4}), four},
      {"count beyond int32", MakeInfo("o", UINT8, {65536, 65536}), four},
      {"empty buffer", MakeInfo("o", UINT8, {1, 4}), {}},
      {"buffer shorter than the shape", MakeInfo("o", INT32, {1, 2}), four},
      {"undefined type", MakeInfo("o", DATA_TYPE_UNDEFINED, {1, 4}), four},
      {"negative type", MakeInfo("o", static_cast<DataType>(-1), {1, 4}), four},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values;
    EXPECT_FALSE(DequantizeOutput(c.info, 0, c.raw, values));
  }
}

}  // namespace
