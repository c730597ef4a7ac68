// The body of the model fuzz targets: one fuzz input is one model file, read
// by the runtime's model reader, loaded by ModelInferEngine::Init on one
// backend and, when it loads, run by Inference.
#ifndef VOSTREL_FUZZ_MODEL_HARNESS_H
#define VOSTREL_FUZZ_MODEL_HARNESS_H

#include <cstddef>
#include <cstdint>

namespace vostrel_fuzz {

// Byte budgets the harness sets on every engine. Far below the runtime's
// defaults: a fuzzed model may declare tensors right at the budget, and the
// fuzzer's memory limit must hold several of them under AddressSanitizer.
// The budget checks are the same code whatever the numbers.
constexpr uint64_t kFuzzTensorBytes = uint64_t{4} << 20;
constexpr uint64_t kFuzzModelBytes = uint64_t{16} << 20;

// Writes `data` to this process's scratch model file, loads it on `backend`
// ("opencv" or "onnxruntime") with one thread, and checks what the runtime
// documents: Init fails only with MODEL_INVALID or UNSUPPORTED_DATA_TYPE and
// leaves no model behind; a loaded model reports records within the budgets
// and the backend and thread count asked for; Inference returns 0 or
// RUNTIME_EXECUTION_FAILED, refuses miscounted, mistyped, short and null
// buffers, and writes outputs only when it succeeds. A broken promise aborts
// with a message.
void FuzzModelFile(const uint8_t* data, size_t size, const char* backend);

}  // namespace vostrel_fuzz

#endif  // VOSTREL_FUZZ_MODEL_HARNESS_H
