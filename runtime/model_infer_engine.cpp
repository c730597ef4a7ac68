// The runtime's front: argument and state checks, device, metadata and
// output quantisation over a backend that runs the prepared graph.
#include "engine/model_infer_engine.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "onnx_model.h"
#include "runtime_settings.h"

namespace {

template <typename T>
T QuantiseOne(float x, float scale, int32_t zero_point, float lo, float hi) {
  // nearbyint rounds halves to even in the default rounding mode, as
  // QuantizeLinear does; NaN has no integer and maps to the zero point.
  if (std::isnan(x)) return static_cast<T>(zero_point);
  // Worked example: x = 1.25 with scale 0.5 gives 2.5, which rounds to the even 2; a zero point of
  // 3 makes it 5.
  float q = std::nearbyint(x / scale) + static_cast<float>(zero_point);
  // Clamp while still in float: casting a float outside T's range is undefined behaviour. With
  // uint8, scale 0.5 and zero point 0, x = 200 gives 400 and is stored as 255; infinities end at
  // lo or hi the same way.
  q = q < lo ? lo : (q > hi ? hi : q);
  return static_cast<T>(q);
}

// Writes one byte per element, so dst needs room for count bytes. info.type must be INT8 or UINT8,
// because anything that is not INT8 takes the uint8 branch.
void Quantise(const float* values, size_t count, const ModelInferTensorInfo& info, uint8_t* dst) {
  if (info.type == INT8) {
    int8_t* out = reinterpret_cast<int8_t*>(dst);
    for (size_t i = 0; i < count; ++i) out[i] = QuantiseOne<int8_t>(values[i], info.scale, info.zero_point, -128, 127);
  } else {
    for (size_t i = 0; i < count; ++i) dst[i] = QuantiseOne<uint8_t>(values[i], info.scale, info.zero_point, 0, 255);
  }
}

// Checks one caller tensor against its declared description.
int CheckTensor(const ModelInferTensor& tensor, const ModelInferTensorInfo& info) {
  if (tensor.data == nullptr) return MODEL_INFER_ERROR_NULL_BUFFER;
  if (tensor.type != info.type) return MODEL_INFER_ERROR_TYPE_MISMATCH;
  // The size is a lower bound: a larger buffer is accepted and the bytes past info.size are left
  // alone.
  if (tensor.size < info.size) return MODEL_INFER_ERROR_BUFFER_TOO_SMALL;
  return MODEL_INFER_SUCCESS;
}

// Where a model's float twin is: beside the model, under the file name its
// model key gives ("" when it names none). A name with a directory in it is
// refused: the key must not point the runtime at files elsewhere.
int FloatTwinPath(const std::string& path, const modelinfer::PreparedModel& model, std::string* twin) {
  twin->clear();
  for (const auto& entry : model.metadata) {
    if (entry.first != modelinfer::kFloatModelKey) continue;
    const std::string& name = entry.second;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return MODEL_INFER_ERROR_MODEL_INVALID;
    }
    const size_t slash = path.rfind('/');
    *twin = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
    return MODEL_INFER_SUCCESS;
  }
  return MODEL_INFER_SUCCESS;
}

bool SameTensor(const ModelInferTensorInfo& a, const ModelInferTensorInfo& b) {
  return a.name == b.name && a.type == b.type && a.shape == b.shape && a.has_quant == b.has_quant &&
         a.scale == b.scale && a.zero_point == b.zero_point;
}

bool SameTensors(const std::vector<ModelInferTensorInfo>& a, const std::vector<ModelInferTensorInfo>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameTensor);
}

// An integer model that names a float twin is replaced by it on a backend
// without fast integer kernels (`replace`): the twin must have the very same
// inputs and outputs, else the model is refused; with no twin file there, the
// model itself is loaded. The key is checked on every backend, so that a file
// that one refuses is refused by all. The model's own metadata stays, so that
// the host reads what the file it named says.
int ApplyFloatTwin(const std::string& path, const modelinfer::ModelLimits& limits, bool replace,
                   modelinfer::PreparedModel* prepared, std::string* model_file) {
  std::string twin;
  int status = FloatTwinPath(path, *prepared, &twin);
  if (status != MODEL_INFER_SUCCESS || twin.empty() || !replace) return status;
  if (access(twin.c_str(), F_OK) != 0) return MODEL_INFER_SUCCESS;
  modelinfer::PreparedModel replacement;
  status = modelinfer::PrepareModel(twin, limits, &replacement);
  if (status != MODEL_INFER_SUCCESS) return status;
  if (!SameTensors(replacement.backend.inputs, prepared->backend.inputs) ||
      !SameTensors(replacement.outputs, prepared->outputs)) {
    return MODEL_INFER_ERROR_MODEL_INVALID;
  }
  replacement.metadata = std::move(prepared->metadata);
  *prepared = std::move(replacement);
  *model_file = twin;
  return MODEL_INFER_SUCCESS;
}

// Loading needs several times what a loaded model keeps: the file, the
// parsed graph, its serialised copy and the backend's own parse and
// optimisation passes. The C library keeps those freed pages in the loading
// thread's heap, where nothing reuses them when each camera has a thread of
// its own; hand them back to the system.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  // The 0 asks for no spare room to be kept at the top of the heap.
  malloc_trim(0);
#endif
}

}  // namespace

struct ModelInferEngine::Impl {
  ModelInferRuntimeDevice device = AUTO;
  std::vector<float> means;
  std::vector<float> stds;

  modelinfer::RuntimeOptions runtime_options;

  bool ready = false;
  modelinfer::PreparedModel model;
  std::unique_ptr<modelinfer::Backend> backend;
  std::vector<std::vector<float>> fetched;  // one per backend output
  // What the last successful Init resolved, for the report.
  modelinfer::RuntimeSettings settings;
  std::string fallback_reason;
  std::string failure_reason;  // of the last Init, see GetInitFailureReason
  std::string model_file;  // the file the backend runs

  int Init(const std::string& path) {
    ready = false;
    backend.reset();
    model = modelinfer::PreparedModel();
    fetched.clear();
    failure_reason.clear();

    int status = runtime_options.Resolve(&settings);
    if (status != MODEL_INFER_SUCCESS) return status;
    std::unique_ptr<modelinfer::Backend> created;
    std::string refused;
    status = modelinfer::CreateBackend(settings.backend, settings.onnxruntime_library, &created, &refused);
    if (status == MODEL_INFER_ERROR_NO_BACKEND) {
      failure_reason = "the " + settings.backend + " backend cannot be used: " + refused;
    }
    if (status != MODEL_INFER_SUCCESS) return status;
    // Set only when ONNX Runtime was wanted and refused: with "auto" that is
    // a fallback (a forced ONNX Runtime has failed above).
    fallback_reason = refused;
    modelinfer::PreparedModel prepared;
    status = modelinfer::PrepareModel(path, settings.limits, &prepared);
    if (status != MODEL_INFER_SUCCESS) {
      failure_reason = prepared.refusal;
      return status;
    }
    std::string file = path;
    status = ApplyFloatTwin(path, settings.limits, !created->RunsIntegerModels(), &prepared, &file);
    if (status != MODEL_INFER_SUCCESS) return status;
    modelinfer::BackendOptions options;
    options.num_threads = settings.num_threads;
    options.fuse_silu = settings.fuse_silu;
    if (settings.given[modelinfer::kSettingSharedPool]) options.shared_pool = settings.shared_pool;
    if (settings.given[modelinfer::kSettingSpinning]) options.spinning = settings.spinning;
    if (settings.given[modelinfer::kSettingMemoryArena]) options.memory_arena = settings.memory_arena;
    options.latency_profile = settings.profile == "latency";
    status = created->Load(prepared.backend, options);
    if (status != MODEL_INFER_SUCCESS) {
      failure_reason = created->LoadFailureReason();
      return status;
    }

    model = std::move(prepared);
    model.backend.onnx.clear();
    model.backend.onnx.shrink_to_fit();
    fetched.resize(model.backend.outputs.size());
    for (size_t k = 0; k < fetched.size(); ++k) fetched[k].resize(model.backend.outputs[k].size / sizeof(float));
    backend = std::move(created);
    model_file = std::move(file);
    ready = true;
    ReturnFreedMemory();
    return MODEL_INFER_SUCCESS;
  }

  void Report(ModelInferRuntimeReport* report) const {
    const modelinfer::BackendFacts facts = backend->Facts();
    report->backend = backend->Name();
    report->backend_version = facts.version;
    report->num_threads = facts.num_threads;
    report->requested_backend = settings.backend;
    report->fallback_reason = fallback_reason;
    report->model_file = model_file;
    report->precision = model.precision;
    report->settings.clear();
    for (size_t k = 0; k < modelinfer::kSettingCount; ++k) {
      const auto id = static_cast<modelinfer::SettingId>(k);
      ModelInferRuntimeSetting entry;
      entry.key = modelinfer::SettingKey(id);
      entry.value = settings.Text(id);
      entry.source = modelinfer::SettingSourceText(settings.source[id]);
      for (const modelinfer::SettingId unused : facts.unused) entry.applies = entry.applies && unused != id;
      for (const auto& effective : facts.effective) {
        if (effective.first == id) entry.value = effective.second;
      }
      report->settings.push_back(std::move(entry));
    }
  }

  // Checks the counts and each tensor before running anything, and lets the backend write to
  // `fetched` rather than to the caller's buffers. A refused call or a failed run thus leaves the
  // caller's outputs untouched.
  int Inference(const std::vector<ModelInferTensor>& inputs, std::vector<ModelInferTensor>& outputs) {
    if (!ready) return MODEL_INFER_ERROR_NOT_INITIALIZED;
    const std::vector<ModelInferTensorInfo>& input_infos = model.backend.inputs;
    if (inputs.size() != input_infos.size() || outputs.size() != model.outputs.size()) {
      return MODEL_INFER_ERROR_COUNT_MISMATCH;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      const int status = CheckTensor(inputs[i], input_infos[i]);
      if (status != MODEL_INFER_SUCCESS) return status;
    }
    for (size_t j = 0; j < outputs.size(); ++j) {
      const int status = CheckTensor(outputs[j], model.outputs[j]);
      if (status != MODEL_INFER_SUCCESS) return status;
    }

    std::vector<const void*> in_views;
    for (const ModelInferTensor& t : inputs) in_views.push_back(t.data);
    std::vector<float*> out_views;
    for (std::vector<float>& f : fetched) out_views.push_back(f.data());
    const int status = backend->Run(in_views, out_views);
    if (status != MODEL_INFER_SUCCESS) return status;

    for (size_t j = 0; j < outputs.size(); ++j) {
      const ModelInferTensorInfo& info = model.outputs[j];
      // output_source maps a model output to the backend output holding its floats, so the two
      // lists need not agree in order or length.
      const std::vector<float>& values = fetched[model.output_source[j]];
      if (info.has_quant) {
        // The caller's buffer is smaller than the fetched one here: 1000 floats become 1000 bytes.
        Quantise(values.data(), values.size(), info, outputs[j].data);
      } else {
        std::memcpy(outputs[j].data, values.data(), values.size() * sizeof(float));
      }
    }
    return MODEL_INFER_SUCCESS;
  }
};

ModelInferEngine::ModelInferEngine() : impl_(std::make_unique<Impl>()) {}

// Out of line: Impl is complete only here.
ModelInferEngine::~ModelInferEngine() = default;

// A refused device leaves the earlier choice in place.
int ModelInferEngine::SetRuntimeDevice(ModelInferRuntimeDevice device) {
  if (device != AUTO && device != CPU) return MODEL_INFER_ERROR_INVALID_ARGUMENT;
  impl_->device = device;
  return MODEL_INFER_SUCCESS;
}

ModelInferRuntimeDevice ModelInferEngine::GetRuntimeDevice() const { return impl_->device; }

int ModelInferEngine::SetPreprocessParams(const std::vector<float>& means, const std::vector<float>& stds) {
  try {
    impl_->means = means;
    impl_->stds = stds;
  } catch (const std::exception&) {
    return MODEL_INFER_ERROR_INVALID_STATE;
  }
  return MODEL_INFER_SUCCESS;
}

// Options are resolved in Init, so a change made after loading takes effect at the next Init.
int ModelInferEngine::SetRuntimeOption(const std::string& key, const std::string& value) {
  try {
    return impl_->runtime_options.Set(key, value);
  } catch (const std::exception&) {
    return MODEL_INFER_ERROR_INVALID_STATE;
  }
}

int ModelInferEngine::GetRuntimeReport(ModelInferRuntimeReport* report) const {
  if (report == nullptr) return MODEL_INFER_ERROR_NULL_BUFFER;
  if (!impl_->ready) return MODEL_INFER_ERROR_NOT_INITIALIZED;
  try {
    impl_->Report(report);
  } catch (const std::exception&) {
    return MODEL_INFER_ERROR_INVALID_STATE;
  }
  return MODEL_INFER_SUCCESS;
}

// Turns exceptions, such as a failed allocation, into a status and leaves the engine not ready.
int ModelInferEngine::Init(const std::string& model_path) {
  try {
    return impl_->Init(model_path);
  } catch (const std::exception&) {
    impl_->ready = false;
    impl_->backend.reset();
    return MODEL_INFER_ERROR_RUNTIME_INIT_FAILED;
  }
}

int ModelInferEngine::GetInitFailureReason(std::string* reason) const {
  if (reason == nullptr) return MODEL_INFER_ERROR_NULL_BUFFER;
  try {
    *reason = impl_->failure_reason;
  } catch (const std::exception&) {
    return MODEL_INFER_ERROR_INVALID_STATE;
  }
  return MODEL_INFER_SUCCESS;
}

// Gives 0 before a successful Init, so a loop over the inputs simply does nothing.
uint64_t ModelInferEngine::GetInputCount() const { return impl_->ready ? impl_->model.backend.inputs.size() : 0; }

uint64_t ModelInferEngine::GetOutputCount() const { return impl_->ready ? impl_->model.outputs.size() : 0; }

// Valid indexes run from 0 to GetInputCount() - 1. On a failed check *info is not written.
int ModelInferEngine::GetInputInfo(uint64_t index, ModelInferTensorInfo* info) const {
  if (info == nullptr) return MODEL_INFER_ERROR_INVALID_ARGUMENT;
  if (!impl_->ready) return MODEL_INFER_ERROR_NOT_INITIALIZED;
  if (index >= impl_->model.backend.inputs.size()) return MODEL_INFER_ERROR_TENSOR_NOT_FOUND;
  try {
    *info = impl_->model.backend.inputs[index];
  } catch (const std::exception&) {
    return MODEL_INFER_ERROR_INVALID_STATE;
  }
  return MODEL_INFER_SUCCESS;
}

// Describes the tensor as the caller must supply it, with the quantised type where there is one,
// not the float tensor the backend produces.
int ModelInferEngine::GetOutputInfo(uint64_t index, ModelInferTensorInfo* info) const {
  if (info == nullptr) return MODEL_INFER_ERROR_INVALID_ARGUMENT;
  if (!impl_->ready) return MODEL_INFER_ERROR_NOT_INITIALIZED;
  if (index >= impl_->model.outputs.size()) return MODEL_INFER_ERROR_TENSOR_NOT_FOUND;
  try {
    *info = impl_->model.outputs[index];
  } catch (const std::exception&) {
    return MODEL_INFER_ERROR_INVALID_STATE;
  }
  return MODEL_INFER_SUCCESS;
}

// Searches in order, so the first entry wins if a key occurs twice. An absent key returns the same
// status as an index out of range and leaves *value alone.
int ModelInferEngine::GetModelMetadata(const std::string& key, std::string* value) const {
  if (value == nullptr) return MODEL_INFER_ERROR_INVALID_ARGUMENT;
  if (!impl_->ready) return MODEL_INFER_ERROR_NOT_INITIALIZED;
  for (const auto& entry : impl_->model.metadata) {
    if (entry.first != key) continue;
    try {
      *value = entry.second;
    } catch (const std::exception&) {
      return MODEL_INFER_ERROR_INVALID_STATE;
    }
    return MODEL_INFER_SUCCESS;
  }
  return MODEL_INFER_ERROR_TENSOR_NOT_FOUND;
}

// Unlike Init, an exception here does not clear `ready`: the model stays loaded and the next call
// tries again.
int ModelInferEngine::Inference(const std::vector<ModelInferTensor>& inputs, std::vector<ModelInferTensor>& outputs) {
  try {
    return impl_->Inference(inputs, outputs);
  } catch (const std::exception&) {
    return MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED;
  }
}
