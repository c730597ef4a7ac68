/*
 * Implements ModelInferEngine without a model or backend, for tests of code that uses the engine.
 * Calls record their arguments in one process-wide Script and take their statuses and results from
 * it. A test resets the script, fills in the answers, runs its code and then reads the records.
 * Engines alive together share the script; only the device is kept per engine. Nothing is locked,
 * so concurrent calls would race.
 */
#include "support/model_infer_double.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace model_infer_double {
namespace {
Script g_script;
int g_live = 0;
}  // namespace

Script& script() { return g_script; }
// Leaves the live count alone, so engines that outlive a reset are still counted.
void reset() { g_script = Script(); }
int live_engines() { return g_live; }

}  // namespace model_infer_double

using model_infer_double::Script;
using model_infer_double::script;

struct ModelInferEngine::Impl {
  ModelInferRuntimeDevice device = AUTO;
};

ModelInferEngine::ModelInferEngine() : impl_(std::make_unique<Impl>()) { ++model_infer_double::g_live; }
ModelInferEngine::~ModelInferEngine() { --model_infer_double::g_live; }

int ModelInferEngine::SetRuntimeDevice(ModelInferRuntimeDevice device) {
  script().set_device_calls.push_back(device);
  // An entry in readback makes GetRuntimeDevice report another device than the one requested. The
  // device is stored even when the scripted status is an error.
  auto it = script().readback.find(device);
  impl_->device = static_cast<ModelInferRuntimeDevice>(it == script().readback.end() ? device : it->second);
  return script().set_device_ret;
}

ModelInferRuntimeDevice ModelInferEngine::GetRuntimeDevice() const { return impl_->device; }

int ModelInferEngine::SetPreprocessParams(const std::vector<float>& means, const std::vector<float>& stds) {
  script().means = means;
  script().stds = stds;
  return 0;
}

int ModelInferEngine::SetRuntimeOption(const std::string& key, const std::string& value) {
  script().runtime_options.emplace_back(key, value);
  return script().set_option_status;
}

int ModelInferEngine::GetRuntimeReport(ModelInferRuntimeReport* report) const {
  // The null check comes before the scripted status, so a null report gets this error whatever the
  // script says.
  if (report == nullptr) return MODEL_INFER_ERROR_NULL_BUFFER;
  if (script().report_status != 0) return script().report_status;
  *report = script().report;
  return 0;
}

int ModelInferEngine::Init(const std::string& model_path) {
  script().init_path = model_path;
  return script().init_status;
}

int ModelInferEngine::GetInitFailureReason(std::string* reason) const {
  if (reason == nullptr) return MODEL_INFER_ERROR_NULL_BUFFER;
  *reason = script().init_failure_reason;
  return 0;
}

uint64_t ModelInferEngine::GetInputCount() const { return script().input_count; }
uint64_t ModelInferEngine::GetOutputCount() const { return script().output_count; }

int ModelInferEngine::GetInputInfo(uint64_t, ModelInferTensorInfo* info) const {
  if (script().input_info_status != 0) return script().input_info_status;
  *info = script().input_info;
  return 0;
}

int ModelInferEngine::GetOutputInfo(uint64_t index, ModelInferTensorInfo* info) const {
  if (static_cast<int>(index) == script().output_info_fail_index) return script().output_info_status;
  // An index past the scripted infos still returns 0 and leaves *info as the caller had it.
  if (index < script().output_infos.size()) *info = script().output_infos[index];
  return 0;
}

int ModelInferEngine::GetModelMetadata(const std::string& key, std::string* value) const {
  if (script().metadata_status != 0) return script().metadata_status;
  const auto it = script().metadata.find(key);
  if (it == script().metadata.end()) return MODEL_INFER_ERROR_TENSOR_NOT_FOUND;
  *value = it->second;
  return 0;
}

int ModelInferEngine::Inference(const std::vector<ModelInferTensor>& inputs, std::vector<ModelInferTensor>& outputs) {
  Script& s = script();
  ++s.inference_calls;
  s.last_inputs.clear();
  if (s.record_inputs) {
    // A null data pointer is recorded as an empty entry, which keeps the positions in last_inputs
    // equal to those in inputs.
    for (const ModelInferTensor& t : inputs) s.last_inputs.emplace_back(t.data, t.data + (t.data ? t.size : 0));
  }
  s.last_outputs = outputs;
  // The callback replaces both the scripted status and the scripted bytes. It runs after the
  // recording, so it can already read this call's records.
  if (s.on_inference) return s.on_inference(inputs, outputs);
  if (s.inference_status != 0) return s.inference_status;
  for (size_t i = 0; i < outputs.size() && i < s.output_bytes.size(); ++i) {
    // Copies what fits: 12 scripted bytes for an 8-byte output are cut to 8, while 4 bytes leave
    // the output's last 4 untouched.
    const size_t n = std::min<size_t>(outputs[i].size, s.output_bytes[i].size());
    if (n) std::memcpy(outputs[i].data, s.output_bytes[i].data(), n);
  }
  return 0;
}
