// Placeholder until the runtime lands; nothing loads.
#include "engine/model_infer_engine.h"

struct ModelInferEngine::Impl {
  ModelInferRuntimeDevice device = AUTO;
};

ModelInferEngine::ModelInferEngine() : impl_(new Impl) {}
ModelInferEngine::~ModelInferEngine() { delete impl_; }
int ModelInferEngine::SetRuntimeDevice(ModelInferRuntimeDevice device) {
  impl_->device = device;
  return 0;
}
ModelInferRuntimeDevice ModelInferEngine::GetRuntimeDevice() const { return impl_->device; }
int ModelInferEngine::SetPreprocessParams(const std::vector<float>&, const std::vector<float>&) { return 0; }
int ModelInferEngine::Init(const std::string&) { return MODEL_INFER_ERROR_NO_BACKEND; }
uint64_t ModelInferEngine::GetInputCount() const { return 0; }
uint64_t ModelInferEngine::GetOutputCount() const { return 0; }
int ModelInferEngine::GetInputInfo(uint64_t, ModelInferTensorInfo*) const { return MODEL_INFER_ERROR_NOT_INITIALIZED; }
int ModelInferEngine::GetOutputInfo(uint64_t, ModelInferTensorInfo*) const { return MODEL_INFER_ERROR_NOT_INITIALIZED; }
int ModelInferEngine::Inference(const std::vector<ModelInferTensor>&, std::vector<ModelInferTensor>&) {
  return MODEL_INFER_ERROR_NOT_INITIALIZED;
}
