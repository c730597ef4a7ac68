// A scripted ModelInferEngine for tests: every answer comes from script().
#ifndef VOSTREL_TESTS_MODEL_INFER_DOUBLE_H
#define VOSTREL_TESTS_MODEL_INFER_DOUBLE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/model_infer_engine.h"
#include "support/tensor_info.h"

namespace model_infer_double {

struct Script {
  // Device read-back: the mapped value for a requested device, else the request.
  std::map<int, int> readback;
  int set_device_ret = 0;
  int init_status = 0;
  std::string init_failure_reason;  // GetInitFailureReason answers this
  uint64_t input_count = 1;
  uint64_t output_count = 3;
  int input_info_status = 0;
  int output_info_fail_index = -1;  // this index answers output_info_status
  int output_info_status = MODEL_INFER_ERROR_TENSOR_NOT_FOUND;
  ModelInferTensorInfo input_info;
  std::vector<ModelInferTensorInfo> output_infos;
  // Model metadata entries; a key not listed answers TENSOR_NOT_FOUND, and a
  // non-zero metadata_status answers every query.
  std::map<std::string, std::string> metadata;
  int metadata_status = 0;

  // SetRuntimeOption answers this; GetRuntimeReport answers report_status,
  // and on 0 copies `report` (a null report is NULL_BUFFER first).
  int set_option_status = 0;
  int report_status = 0;
  ModelInferRuntimeReport report;

  int inference_status = 0;
  // Raw bytes copied into output buffer i (at most the buffer's size).
  std::vector<std::vector<uint8_t>> output_bytes;
  // When set, replaces the scripted Inference entirely.
  std::function<int(const std::vector<ModelInferTensor>&, std::vector<ModelInferTensor>&)> on_inference;

  // What the engine saw (inputs are copied only while record_inputs is set).
  bool record_inputs = true;
  std::vector<int> set_device_calls;
  std::vector<float> means;
  std::vector<float> stds;
  std::string init_path;
  // Every SetRuntimeOption call as (key, value), in order, refused ones too.
  std::vector<std::pair<std::string, std::string>> runtime_options;
  int inference_calls = 0;
  std::vector<std::vector<uint8_t>> last_inputs;  // bytes of each input tensor
  std::vector<ModelInferTensor> last_outputs;     // output tensor views of the last call
};

// The one script all engines read; reset() restores the defaults.
Script& script();
void reset();
// Engines constructed and not yet destroyed.
int live_engines();

using test_support::MakeInfo;

}  // namespace model_infer_double

#endif  // VOSTREL_TESTS_MODEL_INFER_DOUBLE_H
