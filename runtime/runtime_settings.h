// The runtime's settings: one table of keys, their MODELINFER_* environment
// variables and defaults, one rule for reading a value whichever way it
// came, and the order option > environment > default.
#ifndef VOSTREL_RUNTIME_RUNTIME_SETTINGS_H
#define VOSTREL_RUNTIME_RUNTIME_SETTINGS_H

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "onnx_model.h"

namespace modelinfer {

enum class SettingSource { kDefault, kEnvironment, kOption };

// Text of a source as the engine's report gives it ("option", ...).
const char* SettingSourceText(SettingSource source);

// Index of each setting in the table.
enum SettingId : size_t {
  kSettingBackend,
  kSettingOnnxRuntimeLibrary,
  kSettingNumThreads,
  kSettingFuseSilu,
  kSettingSharedPool,
  kSettingSpinning,
  kSettingMemoryArena,
  kSettingProfile,
  kSettingMaxTensorBytes,
  kSettingMaxModelBytes,
  kSettingMaxFileBytes,
  kSettingCount,
};

// Key (as SetRuntimeOption takes it) and environment variable of a setting.
const char* SettingKey(SettingId id);
const char* SettingEnvironmentVariable(SettingId id);

// The settings of one Init, resolved and checked.
struct RuntimeSettings {
  std::string backend = "auto";     // "auto", "onnxruntime" or "opencv"
  std::string onnxruntime_library;  // "" for the default search
  int num_threads = 0;              // 0: the backend's default
  bool fuse_silu = true;
  bool shared_pool = false;
  bool spinning = false;
  bool memory_arena = false;
  std::string profile = "frugal";   // "frugal" or "latency": the defaults of the ONNX Runtime settings
  ModelLimits limits;               // the three byte budgets
  std::array<SettingSource, kSettingCount> source{};
  // True where a value was set (an empty one selects the default): a
  // backend may choose some defaults by what else was set.
  std::array<bool, kSettingCount> given{};

  // A setting's value in the syntax it is set with ("4", "1", "auto").
  std::string Text(SettingId id) const;
};

// Values given through SetRuntimeOption; each one replaces the environment
// variable of its setting.
class RuntimeOptions {
 public:
  // Ensures: 0 with the value kept; or MODEL_INFER_ERROR_INVALID_ARGUMENT
  // for an unknown key or a value its setting refuses, nothing changed.
  int Set(const std::string& key, const std::string& value);

  // Each setting from its option, else its environment variable, else its
  // default. Ensures: 0 with *settings filled; or the status of the first
  // setting whose environment value is refused
  // (MODEL_INFER_ERROR_INVALID_BACKEND_FLAG for the backend,
  // MODEL_INFER_ERROR_INVALID_ARGUMENT for the others).
  int Resolve(RuntimeSettings* settings) const;

 private:
  std::array<std::optional<std::string>, kSettingCount> values_;
};

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_RUNTIME_SETTINGS_H
