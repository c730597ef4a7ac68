#include "model_locator.h"

#include <filesystem>

namespace vostrel_pose {

namespace fs = std::filesystem;

std::vector<std::string> DefaultModelCandidates() {
  std::vector<std::string> candidates;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back((exe.parent_path() / ".." / "share" / "vostrel" / "models" / "default.onnx")
                             .lexically_normal()
                             .string());
  }
#ifdef VOSTREL_BUILD_MODEL_DIR
  candidates.push_back((fs::path(VOSTREL_BUILD_MODEL_DIR) / "default.onnx").string());
#endif
  return candidates;
}

std::string FindDefaultModel() {
  for (const std::string& path : DefaultModelCandidates()) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return {};
}

}  // namespace vostrel_pose
