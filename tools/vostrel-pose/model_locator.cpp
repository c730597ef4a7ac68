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

std::string ResolveModelPath(const std::string& requested, std::string& error) {
  if (!requested.empty()) {
    std::error_code ec;
    if (fs::is_regular_file(requested, ec)) return requested;
    error = "model file not found: " + requested;
    return {};
  }
  const std::string found = FindDefaultModel();
  if (found.empty()) {
    std::string looked;
    for (const std::string& c : DefaultModelCandidates()) looked += "\n  " + c;
    error = "the default model was not found; looked at:" + looked +
            "\nBuild the CMake target vostrel_default_model, install the package, or pass --model.";
  }
  return found;
}

}  // namespace vostrel_pose
