/*
 * Turns setting texts, given as options or environment variables, into one RuntimeSettings. A
 * table row ties each setting's key, variable, parser and refusal status together, and both Set
 * and Resolve work through that table. Set checks an option at once and stores its trimmed text;
 * Resolve later takes the stored option or else the environment, parses it over the defaults and
 * records where each value came from. RuntimeSettings::Text goes the other way, from a resolved
 * value back to text.
 */
#include "runtime_settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "engine/model_infer_engine.h"

namespace modelinfer {
namespace {

// The one reading rule: ASCII white space around a value is ignored (a value
// pasted from a script or a file often carries some), the rest must be a
// value of the setting as a whole, and nothing left means the default.
std::string Trimmed(const std::string& text) {
  const char* const blanks = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(blanks);
  // Text of blanks alone must stop here: substr throws when its start is npos.
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Decimal digits only (no sign), lo..hi.
bool ParseCount(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* value) {
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + digit <= hi before computing it, so n cannot wrap even with hi at UINT64_MAX.
    // With hi = 1024, "1025" reaches n = 102 and digit 5: (1024 - 5) / 10 is 101, so it is
    // refused, while "1024" gives 102 and passes. The subtraction needs hi >= 9.
    if (n > (hi - digit) / 10) return false;
    n = n * 10 + digit;
  }
  // The lower bound can be judged only on the finished number. Leading zeros are accepted: "007"
  // reads as 7.
  if (n < lo) return false;
  *value = n;
  return true;
}

bool ParseSwitch(const std::string& text, bool* value) {
  if (text != "0" && text != "1") return false;
  *value = text == "1";
  return true;
}

bool ParseBackend(const std::string& text, RuntimeSettings* s) {
  if (text != "auto" && text != "onnxruntime" && text != "opencv") return false;
  s->backend = text;
  return true;
}

// Takes text of any form; whether a library exists there is not checked at this point.
bool ParseLibrary(const std::string& text, RuntimeSettings* s) {
  s->onnxruntime_library = text;
  return true;
}

bool ParseThreads(const std::string& text, RuntimeSettings* s) {
  uint64_t n = 0;
  if (!ParseCount(text, 1, 1024, &n)) return false;
  // The bound of 1024 keeps this cast lossless.
  s->num_threads = static_cast<int>(n);
  return true;
}

// 0 is refused, so it cannot be used to mean "no limit".
bool ParseBytes(const std::string& text, uint64_t* bytes) { return ParseCount(text, 1, UINT64_MAX, bytes); }

bool ParseMaxTensorBytes(const std::string& text, RuntimeSettings* s) {
  return ParseBytes(text, &s->limits.max_tensor_bytes);
}

bool ParseMaxModelBytes(const std::string& text, RuntimeSettings* s) {
  return ParseBytes(text, &s->limits.max_model_bytes);
}

bool ParseMaxFileBytes(const std::string& text, RuntimeSettings* s) { return ParseBytes(text, &s->limits.max_file_bytes); }

bool ParseFuseSilu(const std::string& text, RuntimeSettings* s) { return ParseSwitch(text, &s->fuse_silu); }

bool ParseSharedPool(const std::string& text, RuntimeSettings* s) { return ParseSwitch(text, &s->shared_pool); }

bool ParseSpinning(const std::string& text, RuntimeSettings* s) { return ParseSwitch(text, &s->spinning); }

bool ParseMemoryArena(const std::string& text, RuntimeSettings* s) { return ParseSwitch(text, &s->memory_arena); }

bool ParseProfile(const std::string& text, RuntimeSettings* s) {
  if (text != "frugal" && text != "latency") return false;
  s->profile = text;
  return true;
}

struct SettingRow {
  const char* key;
  const char* environment;
  // Requires a trimmed, non-empty text. False when the setting refuses it.
  bool (*parse)(const std::string& text, RuntimeSettings* settings);
  int refused;  // Init's status for a refused environment value
};

// Indexed by SettingId.
const SettingRow kSettingRows[kSettingCount] = {
    {"backend", "MODELINFER_BACKEND", ParseBackend, MODEL_INFER_ERROR_INVALID_BACKEND_FLAG},
    {"onnxruntime_library", "MODELINFER_ONNXRUNTIME_LIBRARY", ParseLibrary, MODEL_INFER_ERROR_INVALID_ARGUMENT},
    {"num_threads", "MODELINFER_NUM_THREADS", ParseThreads, MODEL_INFER_ERROR_INVALID_ARGUMENT},
    {"fuse_silu", "MODELINFER_FUSE_SILU", ParseFuseSilu, MODEL_INFER_ERROR_INVALID_ARGUMENT},
    {"shared_pool", "MODELINFER_SHARED_POOL", ParseSharedPool, MODEL_INFER_ERROR_INVALID_ARGUMENT},
    {"spinning", "MODELINFER_SPINNING", ParseSpinning, MODEL_INFER_ERROR_INVALID_ARGUMENT},
    {"memory_arena", "MODELINFER_MEMORY_ARENA", ParseMemoryArena, MODEL_INFER_ERROR_INVALID_ARGUMENT},
    {"profile", "MODELINFER_PROFILE", ParseProfile, MODEL_INFER_ERROR_INVALID_ARGUMENT},
    {"max_tensor_bytes", "MODELINFER_MAX_TENSOR_BYTES", ParseMaxTensorBytes, MODEL_INFER_ERROR_INVALID_ARGUMENT},
    {"max_model_bytes", "MODELINFER_MAX_MODEL_BYTES", ParseMaxModelBytes, MODEL_INFER_ERROR_INVALID_ARGUMENT},
    {"max_file_bytes", "MODELINFER_MAX_FILE_BYTES", ParseMaxFileBytes, MODEL_INFER_ERROR_INVALID_ARGUMENT},
};

}  // namespace

const char* SettingSourceText(SettingSource source) {
  switch (source) {
    case SettingSource::kOption: return "option";
    case SettingSource::kEnvironment: return "environment";
    case SettingSource::kDefault: break;
  }
  return "default";
}

// The id indexes the table unchecked, so kSettingCount must not be passed.
const char* SettingKey(SettingId id) { return kSettingRows[id].key; }

const char* SettingEnvironmentVariable(SettingId id) { return kSettingRows[id].environment; }

// Gives numbers and switches in the form their parsers accept. A thread count of 0 or less becomes
// "", because ParseThreads takes no such number and empty text stands for the default.
std::string RuntimeSettings::Text(SettingId id) const {
  switch (id) {
    case kSettingBackend: return backend;
    case kSettingOnnxRuntimeLibrary: return onnxruntime_library;
    case kSettingNumThreads: return num_threads > 0 ? std::to_string(num_threads) : "";
    case kSettingFuseSilu: return fuse_silu ? "1" : "0";
    case kSettingSharedPool: return shared_pool ? "1" : "0";
    case kSettingSpinning: return spinning ? "1" : "0";
    case kSettingMemoryArena: return memory_arena ? "1" : "0";
    case kSettingProfile: return profile;
    case kSettingMaxTensorBytes: return std::to_string(limits.max_tensor_bytes);
    case kSettingMaxModelBytes: return std::to_string(limits.max_model_bytes);
    case kSettingMaxFileBytes: return std::to_string(limits.max_file_bytes);
    case kSettingCount: break;
  }
  return "";
}

// An unknown key and a refused value return the same status, and a refused value leaves the one
// stored earlier in place.
int RuntimeOptions::Set(const std::string& key, const std::string& value) {
  for (size_t id = 0; id < kSettingCount; ++id) {
    if (key != kSettingRows[id].key) continue;
    // The environment cannot carry a NUL; neither may an option.
    if (value.find('\0') != std::string::npos) return MODEL_INFER_ERROR_INVALID_ARGUMENT;
    const std::string text = Trimmed(value);
    // The parser writes into a throwaway object, so here it only validates; Resolve parses the
    // stored text again.
    RuntimeSettings scratch;
    if (!text.empty() && !kSettingRows[id].parse(text, &scratch)) return MODEL_INFER_ERROR_INVALID_ARGUMENT;
    // Empty text is stored too. It differs from an option never set: in Resolve it hides the
    // environment variable and selects the default.
    values_[id] = text;
    return MODEL_INFER_SUCCESS;
  }
  return MODEL_INFER_ERROR_INVALID_ARGUMENT;
}

// Works on a local copy, so *settings stays untouched when a value is refused. Rows are taken in
// table order, and the first refused one decides the status.
int RuntimeOptions::Resolve(RuntimeSettings* settings) const {
  RuntimeSettings resolved;
  for (size_t id = 0; id < kSettingCount; ++id) {
    std::string text;
    SettingSource source = SettingSource::kDefault;
    // An option wins by being present, even when empty. With num_threads set to "" and
    // MODELINFER_NUM_THREADS=8, the 8 is ignored: the default stays, source is kOption and given
    // is false.
    if (values_[id].has_value()) {
      text = *values_[id];
      source = SettingSource::kOption;
    } else if (const char* env = std::getenv(kSettingRows[id].environment)) {
      text = Trimmed(env);
      // A variable holding only blanks counts as unset, so its source remains kDefault.
      if (!text.empty()) source = SettingSource::kEnvironment;
    }
    resolved.source[id] = source;
    resolved.given[id] = !text.empty();
    // Text stored by Set has already passed this same parser, so a refusal here points to the
    // environment.
    if (!text.empty() && !kSettingRows[id].parse(text, &resolved)) return kSettingRows[id].refused;
  }
  *settings = std::move(resolved);
  return MODEL_INFER_SUCCESS;
}

}  // namespace modelinfer
