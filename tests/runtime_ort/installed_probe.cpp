// Run from an installed (and moved) lib folder: loads a model on ONNX Runtime
// and checks that the library came from beside libmodelinfer.so.
// Usage: installed_probe <model.onnx>; exit 0 when both hold.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/model_infer_engine.h"
#include "runtime_ort/mapped_files.h"

namespace {

// The folder of the first mapped library named `prefix`, or "".
std::string MappedDirectory(const std::string& prefix) {
  const std::vector<std::string> files = MappedFiles(prefix);
  return files.empty() ? "" : DirectoryOf(files.front());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ModelInferEngine engine;
  const int status = engine.Init(argv[1]);
  const std::string runtime_dir = MappedDirectory("libmodelinfer.so");
  const std::string ort_dir = MappedDirectory("libonnxruntime.so");
  std::printf("init %d, runtime in '%s', onnxruntime in '%s'\n", status, runtime_dir.c_str(), ort_dir.c_str());
  return status == 0 && !ort_dir.empty() && ort_dir == runtime_dir ? 0 : 1;
}
