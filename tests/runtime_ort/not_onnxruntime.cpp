// A well-formed shared library that is not ONNX Runtime.
extern "C" __attribute__((visibility("default"))) int not_onnxruntime();
extern "C" int not_onnxruntime() { return 1; }
