// Fuzz target: a model file through the model reader and the ONNX Runtime
// backend (Init, its warm-up run, Inference). The library is loaded at run
// time from beside libmodelinfer.so, as in any build.
#include <cstddef>
#include <cstdint>

#include "model_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vostrel_fuzz::FuzzModelFile(data, size, "onnxruntime");
  return 0;
}
