#include "backend.h"

#include "opencv_backend.h"

namespace modelinfer {

int CreateBackend(const std::string& requested, std::unique_ptr<Backend>* backend) {
  if (requested.empty() || requested == "auto" || requested == "opencv") {
    *backend = MakeOpenCvBackend();
    return MODEL_INFER_SUCCESS;
  }
  return MODEL_INFER_ERROR_INVALID_BACKEND_FLAG;
}

}  // namespace modelinfer
