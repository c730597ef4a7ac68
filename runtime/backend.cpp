/*
 * Chooses which library will run models and hands back an object for it, trying ONNX Runtime
 * before OpenCV when the caller leaves the choice open.
 */
#include "backend.h"

#include "opencv_backend.h"
#ifdef VOSTREL_HAVE_ONNXRUNTIME
#include "onnxruntime_backend.h"
#endif

namespace modelinfer {

int CreateBackend(const std::string& requested, const std::string& onnxruntime_library,
                  std::unique_ptr<Backend>* backend, std::string* refused) {
  const bool automatic = requested.empty() || requested == "auto";
  if (automatic || requested == "onnxruntime") {
#ifdef VOSTREL_HAVE_ONNXRUNTIME
    std::string why;
    if (MakeOnnxRuntimeBackend(onnxruntime_library, backend, nullptr, &why) == MODEL_INFER_SUCCESS) return MODEL_INFER_SUCCESS;
    if (refused != nullptr) *refused = why;
#else
    (void)onnxruntime_library;
    if (refused != nullptr) *refused = "not built";
#endif
    // A forced "onnxruntime" ends here. "auto" goes on to OpenCV with *refused already filled, so
    // a successful return can still carry a reason.
    if (!automatic) return MODEL_INFER_ERROR_NO_BACKEND;
  }
  if (automatic || requested == "opencv") {
    *backend = MakeOpenCvBackend();
    return MODEL_INFER_SUCCESS;
  }
  return MODEL_INFER_ERROR_INVALID_BACKEND_FLAG;
}

}  // namespace modelinfer
