// Run from an installed (and moved) lib folder: loads a model on ONNX Runtime
// and checks that the library came from beside libmodelinfer.so.
// Usage: installed_probe <model.onnx>; exit 0 when both hold.
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/model_infer_engine.h"

namespace {

std::string MappedDirectory(const std::string& prefix) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const size_t base = path.rfind('/') + 1;
    if (path.compare(base, prefix.size(), prefix) == 0) return path.substr(0, base);
  }
  return "";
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
