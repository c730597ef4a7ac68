// Interface of the model-inference runtime that runs the pose network.
// The SDK only calls it; the implementation lives in its own shared library
// (libmodelinfer.so), and tests link a scripted double of the same class.
#ifndef VOSTREL_MODEL_INFER_ENGINE_H
#define VOSTREL_MODEL_INFER_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#define MODEL_INFER_API __declspec(dllexport)
#else
#define MODEL_INFER_API __attribute__((visibility("default")))
#endif

// Element type of a tensor. The underlying type is fixed so that a record can
// carry any value a runtime reports, supported or not.
enum DataType : int32_t {
  FLOAT32 = 0,
  FLOAT16 = 1,
  UINT8 = 2,
  INT8 = 3,
  INT32 = 4,
  DATA_TYPE_UNDEFINED = 5,  // the default of a fresh record
};

// Bytes per element of a supported type; 0 for any other value.
inline size_t DataTypeSize(int32_t type) {
  switch (type) {
    case FLOAT32: return 4;
    case FLOAT16: return 2;
    case UINT8: return 1;
    case INT8: return 1;
    case INT32: return 4;
    default: return 0;
  }
}

enum ModelInferRuntimeDevice : int32_t {
  AUTO = 0,
  CPU = 4,
};

// Status codes; 0 is success.
enum ModelInferStatus : int32_t {
  MODEL_INFER_SUCCESS = 0,
  MODEL_INFER_ERROR_NO_BACKEND = -1,
  MODEL_INFER_ERROR_INVALID_BACKEND_FLAG = -2,
  MODEL_INFER_ERROR_BACKEND_MISMATCH = -3,
  MODEL_INFER_ERROR_INPUT = -4,
  MODEL_INFER_ERROR_OUTPUT = -5,
  MODEL_INFER_ERROR_INVALID_ARGUMENT = -10,
  MODEL_INFER_ERROR_NOT_INITIALIZED = -11,
  MODEL_INFER_ERROR_MODEL_INVALID = -13,
  MODEL_INFER_ERROR_RUNTIME_INIT_FAILED = -14,
  MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED = -15,
  MODEL_INFER_ERROR_TENSOR_NOT_FOUND = -16,
  MODEL_INFER_ERROR_BUFFER_TOO_SMALL = -17,
  MODEL_INFER_ERROR_TYPE_MISMATCH = -18,
  MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE = -19,
  MODEL_INFER_ERROR_INVALID_STATE = -20,
  MODEL_INFER_ERROR_IO = -21,
  MODEL_INFER_ERROR_COUNT_MISMATCH = -23,
  MODEL_INFER_ERROR_NULL_BUFFER = -24,
};

// The printed form of a status: "MODEL_INFER_ERROR_" and its text.
inline const char* ModelInferStatusMessage(int status) {
  switch (status) {
    case MODEL_INFER_ERROR_NULL_BUFFER: return "MODEL_INFER_ERROR_NULL_BUFFER: caller buffer is null";
    case MODEL_INFER_ERROR_COUNT_MISMATCH: return "MODEL_INFER_ERROR_COUNT_MISMATCH: tensor count mismatch";
    case MODEL_INFER_ERROR_IO: return "MODEL_INFER_ERROR_IO: file or system IO failure";
    case MODEL_INFER_ERROR_INVALID_STATE: return "MODEL_INFER_ERROR_INVALID_STATE: internal state is inconsistent";
    case MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE: return "MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE: unsupported data type";
    case MODEL_INFER_ERROR_TYPE_MISMATCH: return "MODEL_INFER_ERROR_TYPE_MISMATCH: input or output type mismatch";
    case MODEL_INFER_ERROR_BUFFER_TOO_SMALL: return "MODEL_INFER_ERROR_BUFFER_TOO_SMALL: caller buffer too small";
    case MODEL_INFER_ERROR_TENSOR_NOT_FOUND: return "MODEL_INFER_ERROR_TENSOR_NOT_FOUND: tensor or graph metadata missing";
    case MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED: return "MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED: runtime execution failed";
    case MODEL_INFER_ERROR_RUNTIME_INIT_FAILED: return "MODEL_INFER_ERROR_RUNTIME_INIT_FAILED: runtime initialization failed";
    case MODEL_INFER_ERROR_MODEL_INVALID: return "MODEL_INFER_ERROR_MODEL_INVALID: invalid model data or metadata";
    case MODEL_INFER_ERROR_NOT_INITIALIZED: return "MODEL_INFER_ERROR_NOT_INITIALIZED: engine not initialized";
    case MODEL_INFER_ERROR_INVALID_ARGUMENT: return "MODEL_INFER_ERROR_INVALID_ARGUMENT: invalid argument";
    case MODEL_INFER_ERROR_OUTPUT: return "MODEL_INFER_ERROR_OUTPUT: generic output error";
    case MODEL_INFER_ERROR_INPUT: return "MODEL_INFER_ERROR_INPUT: generic input error";
    case MODEL_INFER_ERROR_BACKEND_MISMATCH: return "MODEL_INFER_ERROR_BACKEND_MISMATCH: backend mismatch";
    case MODEL_INFER_ERROR_INVALID_BACKEND_FLAG: return "MODEL_INFER_ERROR_INVALID_BACKEND_FLAG: invalid backend flag";
    case MODEL_INFER_ERROR_NO_BACKEND: return "MODEL_INFER_ERROR_NO_BACKEND: no backend available";
    default: return "MODEL_INFER_ERROR_UNKNOWN: unknown model inference error";
  }
}

// Metadata of one model input or output, filled by the runtime.
struct ModelInferTensorInfo {
  std::string name;
  DataType type = DATA_TYPE_UNDEFINED;
  std::vector<int32_t> shape;
  int32_t layout = 0;  // 0 from shape, 1 NCHW, 2 NHWC
  bool has_quant = false;
  float scale = 1.0f;
  int32_t zero_point = 0;
  uint64_t size = 0;  // bytes; 0 when not given
};

// A view of a caller-owned buffer; the caller keeps the storage alive.
struct ModelInferTensor {
  uint8_t* data = nullptr;
  DataType type = DATA_TYPE_UNDEFINED;
  uint64_t size = 0;   // bytes
  int32_t count = 0;   // elements

  ModelInferTensor() = default;
  explicit ModelInferTensor(std::vector<float>& values)
      : data(reinterpret_cast<uint8_t*>(values.data())),
        type(FLOAT32),
        size(values.size() * sizeof(float)),
        count(static_cast<int32_t>(values.size())) {}
  explicit ModelInferTensor(std::vector<uint8_t>& bytes)
      : data(bytes.data()),
        type(UINT8),
        size(bytes.size()),
        count(static_cast<int32_t>(bytes.size())) {}
  ModelInferTensor(void* buffer, DataType element_type, uint64_t byte_size, int32_t element_count)
      : data(static_cast<uint8_t*>(buffer)), type(element_type), size(byte_size), count(element_count) {}
};

// One runtime setting as an initialised engine applies it.
struct ModelInferRuntimeSetting {
  std::string key;     // as SetRuntimeOption takes it ("num_threads")
  std::string value;   // the value in effect, in SetRuntimeOption's syntax
  std::string source;  // "option", "environment" or "default"
  bool applies = true;  // false: the backend in use does not use this setting
};

// What an initialised engine runs on, filled by GetRuntimeReport.
struct ModelInferRuntimeReport {
  std::string backend;            // in use: "onnxruntime" or "opencv"
  std::string backend_version;    // that library's version text ("1.31.1", "4.6.0")
  int32_t num_threads = 0;        // threads that run the model, the calling one included (a shared pool: its size)
  std::string requested_backend;  // "auto", "onnxruntime" or "opencv"
  // Why "auto" did not get ONNX Runtime (the loader's text, or "not built");
  // empty when no fallback happened.
  std::string fallback_reason;
  // Every setting, in the order of the settings table of the runtime's docs.
  std::vector<ModelInferRuntimeSetting> settings;
  // The file the backend runs: the path given to Init, or the float twin an
  // integer model names, on a backend without fast integer kernels.
  std::string model_file;
  // What that file's weighted layers compute in ("int8", "float32", or the
  // share of each).
  std::string precision;
};

// One loaded model. Calling order: device choice, SetPreprocessParams, Init,
// the count and info queries, then Inference once per frame. Not thread-safe:
// one call at a time per engine.
class MODEL_INFER_API ModelInferEngine {
 public:
  ModelInferEngine();
  ~ModelInferEngine();
  ModelInferEngine(const ModelInferEngine&) = delete;
  ModelInferEngine& operator=(const ModelInferEngine&) = delete;

  // Requests a device; the result is informational. GetRuntimeDevice reads
  // back the device actually in effect.
  int SetRuntimeDevice(ModelInferRuntimeDevice device);
  ModelInferRuntimeDevice GetRuntimeDevice() const;

  // Per-channel (R, G, B) means and deviations for runtimes that normalise.
  int SetPreprocessParams(const std::vector<float>& means, const std::vector<float>& stds);

  // Sets one runtime setting of this engine for its next Init. Keys and
  // values are those of the runtime's settings table, each the counterpart of
  // one MODELINFER_* environment variable, and a value is checked at once by
  // the rule that variable's value is read by (ASCII white space around it is
  // ignored; empty means the default). Ensures: 0, and this value replaces
  // the environment variable for this engine; or
  // MODEL_INFER_ERROR_INVALID_ARGUMENT for an unknown key or a bad value,
  // with nothing changed. A setting not set here comes from the environment
  // at Init, else its default. Some settings act on the whole process, not
  // on this engine alone: see the process-wide note at Init.
  int SetRuntimeOption(const std::string& key, const std::string& value);

  // Loads the model file; 0 or a status. Reads the runtime settings (see
  // SetRuntimeOption) and picks the backend.
  //
  // Process-wide state touched here and in Inference (shared by every engine
  // of the process, whatever thread it runs on):
  // - OpenCV DNN backend: num_threads calls cv::setNumThreads, whose pool is
  //   the process's: the latest Init that sets it wins for every engine and
  //   for the rest of the program's OpenCV calls. Without num_threads OpenCV
  //   keeps its own count (all cores unless the program changed it).
  //   OpenCV starts its workers on first use and keeps them for the process.
  // - OpenCV's log level is set to silent while any engine is inside an
  //   OpenCV call (Init, and every Inference on OpenCV DNN) and restored when
  //   the last one leaves; protobuf's log handler is swapped the same way
  //   while a model file is parsed (Init). Log lines other threads send
  //   through OpenCV or protobuf meanwhile are dropped. Each swap takes a
  //   process-wide lock for a moment.
  // - ONNX Runtime backend: the library is loaded once, under a process-wide
  //   lock, and stays loaded, with one thread of its own from its first use.
  //   The process has one ONNX Runtime environment (its log messages are
  //   dropped), made under a process-wide lock by the first engine that
  //   loads a model and destroyed with the last one that holds it. Without
  //   shared_pool, each engine's session starts its own worker threads
  //   (num_threads minus one: the calling thread works too), which live until
  //   the engine's next Init or its destruction. With shared_pool, engines
  //   run on one pool of the environment, sized by the num_threads (and
  //   spinning) of the engine that made the environment, and start no
  //   threads of their own; an engine asking for it while the environment
  //   was made without a pool gets MODEL_INFER_ERROR_RUNTIME_INIT_FAILED.
  // The runtime itself prints nothing. Separate engines may be used from
  // separate threads at the same time.
  int Init(const std::string& model_path);

  // After a failed Init: why, in words, where its status alone does not say
  // it (the backend asked for cannot be used, and why; a shared pool the
  // process's environment cannot give; a tensor dimension the runtime cannot
  // run, and what to do about it). Ensures: 0 with *reason set, empty
  // after a successful Init or when the status says it all;
  // MODEL_INFER_ERROR_NULL_BUFFER for a null reason.
  int GetInitFailureReason(std::string* reason) const;

  // After a successful Init: what this engine runs on and with which
  // settings. Ensures: 0 with *report filled;
  // MODEL_INFER_ERROR_NULL_BUFFER for a null report;
  // MODEL_INFER_ERROR_NOT_INITIALIZED before a successful Init or after a
  // failed one. OpenCV's thread count is read when asked, since any later
  // Init or any other OpenCV user in the process may have changed it.
  int GetRuntimeReport(ModelInferRuntimeReport* report) const;

  uint64_t GetInputCount() const;
  uint64_t GetOutputCount() const;
  // Fill `info` for the given index; 0 or a status.
  int GetInputInfo(uint64_t index, ModelInferTensorInfo* info) const;
  int GetOutputInfo(uint64_t index, ModelInferTensorInfo* info) const;
  // The model file's metadata entry `key` (ONNX metadata_props) into
  // `value`; MODEL_INFER_ERROR_TENSOR_NOT_FOUND when there is no such entry.
  int GetModelMetadata(const std::string& key, std::string* value) const;

  // Runs the model: one tensor per input, one per output in the runtime's
  // output order, each output buffer receiving raw values of its type.
  int Inference(const std::vector<ModelInferTensor>& inputs, std::vector<ModelInferTensor>& outputs);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

#endif  // VOSTREL_MODEL_INFER_ENGINE_H
