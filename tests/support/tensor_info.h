// Tensor records for tests and benchmarks.
#ifndef VOSTREL_TESTS_TENSOR_INFO_H
#define VOSTREL_TESTS_TENSOR_INFO_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/model_infer_engine.h"

namespace test_support {

// A record with the given name, type and shape; `size` is the byte size the
// shape implies (non-positive dimensions count as 0).
inline ModelInferTensorInfo MakeInfo(const std::string& name, DataType type, std::vector<int32_t> shape) {
  ModelInferTensorInfo info;
  info.name = name;
  info.type = type;
  info.shape = std::move(shape);
  uint64_t count = 1;
  for (int32_t d : info.shape) count *= static_cast<uint64_t>(d > 0 ? d : 0);
  info.size = count * DataTypeSize(type);
  return info;
}

}  // namespace test_support

#endif  // VOSTREL_TESTS_TENSOR_INFO_H
