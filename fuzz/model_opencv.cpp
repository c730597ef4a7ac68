// Fuzz target: a model file through the model reader and the OpenCV DNN
// backend (Init, its warm-up run, Inference).
#include <cstddef>
#include <cstdint>

#include "model_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vostrel_fuzz::FuzzModelFile(data, size, "opencv");
  return 0;
}
