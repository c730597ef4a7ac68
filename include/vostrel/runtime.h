// The model-inference runtime under a Vostrel instance: its settings and
// what it runs on.
//
// Settings are set per instance with `Vostrel::set_runtime_option(key,
// value)` and applied to the runtime engine that every later `init` creates,
// before the model is loaded. Each key has an environment variable as its
// fallback, read at that `init` for every setting not set on the instance:
//
//   key                  variable                         values
//   backend              MODELINFER_BACKEND               auto, onnxruntime, opencv
//   onnxruntime_library  MODELINFER_ONNXRUNTIME_LIBRARY   a file, or a folder holding libonnxruntime.so.1
//   num_threads          MODELINFER_NUM_THREADS           1..1024 (threads per model run; unset: 1
//                                                         on ONNX Runtime, the calling thread)
//   fuse_silu            MODELINFER_FUSE_SILU             1, 0
//   shared_pool          MODELINFER_SHARED_POOL           1, 0 (ONNX Runtime: the process's one pool;
//                                                         unset: 0)
//   spinning             MODELINFER_SPINNING              1, 0 (ONNX Runtime: idle workers busy-wait;
//                                                         unset: 0)
//   memory_arena         MODELINFER_MEMORY_ARENA          1, 0 (ONNX Runtime: keep freed memory for
//                                                         reuse; unset: 0)
//   profile              MODELINFER_PROFILE               frugal, latency (ONNX Runtime: the defaults
//                                                         of the four above; latency: one pool of 10
//                                                         spinning workers, every CPU on fewer,
//                                                         shared by all instances)
//   max_tensor_bytes     MODELINFER_MAX_TENSOR_BYTES      bytes (largest tensor: input, output or intermediate)
//   max_model_bytes      MODELINFER_MAX_MODEL_BYTES       bytes (all inputs and outputs)
//   max_file_bytes       MODELINFER_MAX_FILE_BYTES        bytes (the model file)
//
// The runtime's documentation (runtime/README.md in the source tree) is the
// full table, defaults included; keys the runtime adds work here unchanged,
// since the library hands every key to the runtime as it is. Values follow
// one rule: white space around them is ignored, an empty value means the
// default.
//
// The defaults spend the least CPU time per frame: one worker per instance,
// nothing spinning, which on shared or busy cores also gives the most frames
// per second. A host that wants one stream's lowest latency and has cores to
// spare sets `profile` to latency (2 to 5 times the CPU time per frame, more
// with more CPUs).
//
// Example, one camera on a host with cores to spare, at the lowest latency:
//   camera.set_runtime_option("profile", "latency");
//   camera.init("models/default.onnx");
//   vostrel::RuntimeReport report;
//   if (camera.get_runtime_report(report) == 0 && !report.fallback_reason.empty())
//     warn("running on " + report.backend + ": " + report.fallback_reason);
//   vostrel::RuntimeModel model;
//   if (camera.get_runtime_model(model) == 0)
//     note("runs " + model.model_file + " in " + model.precision);
#ifndef VOSTREL_RUNTIME_H
#define VOSTREL_RUNTIME_H

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

// One runtime setting as the loaded engine applies it.
struct RuntimeSetting {
  std::string key;      // as set_runtime_option takes it ("num_threads")
  std::string value;    // the value in effect
  std::string source;   // "option" (set on the instance), "environment" or "default"
  bool applies = true;  // false: the backend in use does not use this setting
};

// What an initialised instance's runtime runs on.
struct RuntimeReport {
  std::string backend;            // in use: "onnxruntime" or "opencv"
  std::string backend_version;    // that library's version ("1.31.1", "4.6.0")
  int32_t num_threads = 0;        // threads that run the model, the calling one included
  std::string requested_backend;  // "auto", "onnxruntime" or "opencv"
  // Why "auto" did not get ONNX Runtime (the loader's reason); empty when no
  // fallback happened.
  std::string fallback_reason;
  std::vector<RuntimeSetting> settings;  // every setting, in the runtime's table order
};

// The model file a runtime runs and what it computes in, for an initialised
// instance (`Vostrel::get_runtime_model`) or an inspected model
// (`vostrel::inspect_model`). A record of its own rather than more fields of
// RuntimeReport, which a host built against an earlier header allocates at
// its earlier size (binary compatibility: vostrel/vostrel.h).
struct RuntimeModel {
  // The model file the runtime runs: the one given to init, or the float
  // twin that an integer model names where the backend has no fast integer
  // kernels (OpenCV DNN runs default_float.onnx for the shipped default.onnx).
  std::string model_file;
  // What that file's weighted layers compute in: "int8", "float32",
  // "float16", or the share of each ("int8 for 52 of 83 weighted layers,
  // float32 for the rest").
  std::string precision;
};

}  // namespace vostrel

#endif  // VOSTREL_RUNTIME_H
