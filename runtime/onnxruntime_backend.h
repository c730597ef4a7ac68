// Backend on ONNX Runtime's CPU execution provider. The library is loaded at
// run time (dlopen + dlsym("OrtGetApiBase")): nothing of it is linked, so a
// build runs against any release whose C API reaches the headers' version,
// and runs on OpenCV DNN where the library is absent.
#ifndef VOSTREL_RUNTIME_ONNXRUNTIME_BACKEND_H
#define VOSTREL_RUNTIME_ONNXRUNTIME_BACKEND_H

#include <memory>
#include <string>

#include "backend.h"

namespace modelinfer {

// The file looked for in a directory and on the dynamic linker's path.
constexpr const char kOnnxRuntimeLibraryName[] = "libonnxruntime.so.1";

// Why the library could not be used.
enum class OnnxRuntimeLoadError {
  kNone = 0,
  kNotFound,            // no such file (or not found on the search path)
  kNotLoadable,         // the dynamic linker refused the file
  kNoEntryPoint,        // loaded, but exports no OrtGetApiBase
  kApiUnsupported,      // the library's C API is older than our headers'
  kOtherLibraryLoaded,  // the process already uses a different library file
};

// Short English text for `error`, for diagnostics by callers.
const char* OnnxRuntimeLoadErrorText(OnnxRuntimeLoadError error);

// Makes ONNX Runtime usable in this process. `location`:
//   ""          the directory of libmodelinfer.so, then the search path;
//   a directory <dir>/libonnxruntime.so.1;
//   otherwise   the library file itself.
// Ensures: kNone with the C API initialised; the library then stays loaded
// for the life of the process, and later calls with "" or with the same
// file return kNone at once. On an error nothing stays loaded. A process
// holds one library only: naming a different file later gives
// kOtherLibraryLoaded. Thread-safe; prints nothing.
OnnxRuntimeLoadError LoadOnnxRuntime(const std::string& location);

// Path and version string of the loaded library; "" when none is loaded.
std::string LoadedOnnxRuntimePath();
std::string LoadedOnnxRuntimeVersion();

// Creates a backend over the library at `location` (see LoadOnnxRuntime).
// Ensures: 0 with *backend set; or MODEL_INFER_ERROR_NO_BACKEND with
// *backend untouched, *why (when given) set to the cause and *reason (when
// given) to a line of text: the cause, then the file or the loader's words.
int MakeOnnxRuntimeBackend(const std::string& location, std::unique_ptr<Backend>* backend,
                           OnnxRuntimeLoadError* why = nullptr, std::string* reason = nullptr);

}  // namespace modelinfer

#endif  // VOSTREL_RUNTIME_ONNXRUNTIME_BACKEND_H
