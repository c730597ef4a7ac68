// One frame through the pose engine: preprocessing, the runtime call,
// dequantisation of every output and decoding.
#include "engine/yolo_pose_engine.h"

#include <string>

#include "common/log_sink.h"
#include "engine/output_dequant.h"

namespace yolo_pose_engine {
namespace {

// Turns one frame into detections by passing caller-owned buffers through each stage, so their
// storage can be reused from frame to frame. Output tensors are built over those buffers before
// inference: float outputs land directly in the decoder's input, while integer outputs land in raw
// bytes and are converted afterwards. The order matters, because sizes and types are checked
// before the runtime gets pointers, and the detections are handed only to the final decoding step,
// so an earlier failure leaves them as they were.
bool Fail(const std::string& message) {
  log_sink::Error(message);
  return false;
}

bool HasNonPositiveDimension(const std::vector<int32_t>& shape) {
  for (int32_t d : shape)
    if (d <= 0) return true;
  return false;
}

}  // namespace

bool Run(ModelInferEngine& engine, const ModelInferTensorInfo& input_info,
         const std::vector<ModelInferTensorInfo>& output_infos, const OutputLayout& layout, const cv::Mat& image,
         float conf_thresh, std::vector<Detection>& detections, RunBuffers& buffers) {
  std::vector<float>& float_input = buffers.float_input;
  std::vector<uint8_t>& byte_input = buffers.byte_input;
  ImageInfo image_info;
  if (!Preprocess(image, input_info, float_input, byte_input, image_info, buffers.scratch)) return false;

  const size_t output_count = output_infos.size();
  std::vector<std::vector<uint8_t>>& raw = buffers.raw;
  std::vector<std::vector<float>>& values = buffers.values;
  // With an unchanged output count this keeps the inner vectors, and with them the capacity gained
  // on earlier frames.
  raw.resize(output_count);
  values.resize(output_count);

  std::vector<ModelInferTensor> inputs;
  if (input_info.type == FLOAT32) {
    inputs.emplace_back(float_input);
  } else if (input_info.type == UINT8) {
    inputs.emplace_back(byte_input);
  } else {
    // Preprocess has already refused and reported other types, so no second message is printed
    // here.
    return false;
  }
  // A recorded size of 0 skips the check. A 1x3x640x640 input takes 1228800 bytes as UINT8 and
  // 4915200 as FLOAT32.
  if (input_info.size != 0 && input_info.size != inputs[0].size) {
    return Fail("engine input byte size mismatch, expected=" + std::to_string(input_info.size) +
                ", actual=" + std::to_string(inputs[0].size));
  }

  std::vector<ModelInferTensor> tensors;
  tensors.reserve(output_count);
  for (size_t m = 0; m < output_count; ++m) {
    const ModelInferTensorInfo& info = output_infos[m];
    if (info.shape.empty() || HasNonPositiveDimension(info.shape)) return Fail("engine output has empty shape");
    // The range test relies on the enumerators' order, with FLOAT32 lowest and INT32 highest.
    if (info.type < FLOAT32 || info.type > INT32)
      return Fail("engine output type unsupported: " + std::to_string(static_cast<int32_t>(info.type)));
    // A count beyond int32 cannot be described by a tensor.
    const uint64_t count = TensorElementCount(info.shape);
    // Every dimension is positive by now, so a count of 0 can only signal the overflow.
    if (count == 0) return Fail("engine output element count exceeds 2147483647");
    if (info.type == FLOAT32) {
      // Float outputs need no conversion: the runtime writes them straight
      // into the buffer the decoder reads, which is the bit-for-bit copy.
      raw[m].clear();
      values[m].assign(static_cast<size_t>(count), 0.0f);
      tensors.emplace_back(values[m].data(), FLOAT32, static_cast<uint64_t>(count) * sizeof(float),
                           static_cast<int32_t>(count));
      continue;
    }
    raw[m].assign(static_cast<size_t>(count) * DataTypeSize(info.type), 0);
    tensors.emplace_back(raw[m].data(), info.type, raw[m].size(), static_cast<int32_t>(count));
  }

  const int status = engine.Inference(inputs, tensors);
  if (status != 0) return Fail(std::string("pose inference failed: ") + ModelInferStatusMessage(status));

  // The copy lets the types be rewritten to match the converted values while the caller's records
  // stay unchanged.
  std::vector<ModelInferTensorInfo> float_infos = output_infos;
  const bool built_in = UsesBuiltInQuantisation(layout);
  for (size_t m = 0; m < output_count; ++m) {
    const size_t constants = built_in ? m : kNoBuiltInConstants;
    // The type test comes first, so float outputs, whose raw buffer is empty, never reach the
    // conversion.
    if (output_infos[m].type != FLOAT32 && !DequantizeOutput(output_infos[m], constants, raw[m], values[m])) {
      return Fail("output[" + std::to_string(m) + "] dequant failed, type=" +
                  std::to_string(static_cast<int32_t>(output_infos[m].type)));
    }
    float_infos[m].type = FLOAT32;
  }
  return DecodeLayout(layout, float_infos, values, image_info, conf_thresh, detections);
}

}  // namespace yolo_pose_engine
