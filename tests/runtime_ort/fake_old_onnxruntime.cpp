// Stands in for a library release older than our headers: it exports the
// entry point, but has no API table for the version we ask for.
#include <onnxruntime_c_api.h>

namespace {

const OrtApi* ORT_API_CALL GetApi(uint32_t) NO_EXCEPTION { return nullptr; }

const char* ORT_API_CALL GetVersionString() NO_EXCEPTION { return "1.0.0"; }

const OrtApiBase kBase = {GetApi, GetVersionString};

}  // namespace

extern "C" ORT_EXPORT const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION { return &kBase; }
