/*
 * Turns a requested model into the path of an existing file, or an empty string with an error
 * text. ResolveModelPath tries the request as a file first, then as a shipped name through
 * FindShippedModel. The error text lists the same ShippedModelCandidates that the search walks, so
 * it reports exactly the places tried.
 */
#include "model_locator.h"

#include <algorithm>
#include <filesystem>

namespace vostrel_pose {

namespace fs = std::filesystem;

const std::vector<std::string>& ShippedModelNames() {
  static const std::vector<std::string> names = {"default", "crowd"};
  return names;
}

std::vector<std::string> ShippedModelCandidates(const std::string& name) {
  std::vector<std::string> candidates;
  const std::string file = name + ".onnx";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For a program at /opt/v/bin/vostrel-pose, normalising folds the ".." and gives
    // /opt/v/share/vostrel/models/default.onnx, independent of the working folder.
    candidates.push_back(
        (exe.parent_path() / ".." / "share" / "vostrel" / "models" / file).lexically_normal().string());
  }
#ifdef VOSTREL_BUILD_MODEL_DIR
  candidates.push_back((fs::path(VOSTREL_BUILD_MODEL_DIR) / file).string());
#endif
  return candidates;
}

std::string FindShippedModel(const std::string& name) {
  for (const std::string& path : ShippedModelCandidates(name)) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return {};
}

std::string ResolveModelPath(const std::string& requested, std::string& error) {
  const std::vector<std::string>& names = ShippedModelNames();
  const bool named = std::find(names.begin(), names.end(), requested) != names.end();
  if (!requested.empty()) {
    std::error_code ec;
    // A file of that name in the working folder comes first.
    if (fs::is_regular_file(requested, ec)) return requested;
    if (!named) {
      error = "model file not found: " + requested;
      return {};
    }
  }
  // From here the request is either empty or a shipped name, so the message below can build a
  // target name from it.
  const std::string name = requested.empty() ? "default" : requested;
  const std::string found = FindShippedModel(name);
  if (found.empty()) {
    std::string looked;
    for (const std::string& c : ShippedModelCandidates(name)) looked += "\n  " + c;
    error = "the " + name + " model was not found; looked at:" + looked + "\nBuild the CMake target vostrel_" + name +
            "_model, install the package, or pass --model.";
  }
  return found;
}

}  // namespace vostrel_pose
