// Backend on OpenCV's DNN module (CPU, its own inference engine).
#ifndef VOSTREL_RUNTIME_OPENCV_BACKEND_H
#define VOSTREL_RUNTIME_OPENCV_BACKEND_H

#include <memory>

#include "backend.h"

namespace modelinfer {

// Always available: OpenCV is linked at build time.
std::unique_ptr<Backend> MakeOpenCvBackend();

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_OPENCV_BACKEND_H
