/*
 * Turns the requested model into a path that exists, trying it first as a file and then, for the
 * two shipped names, in each folder Candidates lists.
 */
#include "model_path.h"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

namespace vostrel_gst {

namespace fs = std::filesystem;

namespace {

bool IsFile(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as no file.
  return fs::is_regular_file(path, ec);
}

std::vector<std::string> Candidates(const std::string& name) {
  std::vector<std::string> candidates;
  const std::string file = name + ".onnx";
  Dl_info info{};
  // The address of a function in this binary leads dladdr to the file it was loaded from.
  if (dladdr(reinterpret_cast<void*>(&ResolveModel), &info) != 0 && info.dli_fname != nullptr) {
    const fs::path plugin = fs::absolute(info.dli_fname).parent_path();
    candidates.push_back((plugin / VOSTREL_GST_PLUGIN_TO_MODELS / file).lexically_normal().string());
  }
  candidates.push_back((fs::path(VOSTREL_GST_BUILD_MODEL_DIR) / file).string());
  return candidates;
}

}  // namespace

std::string ResolveModel(const std::string& requested, std::string& error) {
  // A file named "default" in the working directory wins over the shipped model.
  if (!requested.empty() && IsFile(requested)) return requested;
  if (requested != "default" && requested != "crowd") {
    error = "no model file " + requested + " (a path, or a shipped model: default, crowd)";
    return {};
  }
  std::string looked;
  for (const std::string& candidate : Candidates(requested)) {
    if (IsFile(candidate)) return candidate;
    looked += (looked.empty() ? "" : ", ") + candidate;
  }
  error = "the shipped " + requested + " model was not found (looked at " + looked + ")";
  return {};
}

}  // namespace vostrel_gst
