// Output tensors for benchmarks that call a loaded ModelInferEngine directly.
#ifndef VOSTREL_BENCH_FLOAT_OUTPUTS_H
#define VOSTREL_BENCH_FLOAT_OUTPUTS_H

#include <vector>

#include "engine/model_infer_engine.h"

// One float tensor per output of `engine`, over storage kept in `buffers`
// (which must outlive the tensors).
inline std::vector<ModelInferTensor> MakeFloatOutputs(const ModelInferEngine& engine,
                                                      std::vector<std::vector<float>>& buffers) {
  buffers.assign(engine.GetOutputCount(), {});
  std::vector<ModelInferTensor> outputs;
  for (uint64_t i = 0; i < engine.GetOutputCount(); ++i) {
    ModelInferTensorInfo info;
    engine.GetOutputInfo(i, &info);
    buffers[i].resize(info.size / sizeof(float));
    outputs.emplace_back(buffers[i]);
  }
  return outputs;
}

#endif  // VOSTREL_BENCH_FLOAT_OUTPUTS_H
