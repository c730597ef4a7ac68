/*
 * Runs a prepared ONNX model on the CPU through OpenCV's DNN module. Load parses the model bytes
 * to vet and perhaps rewrite the graph, hands the bytes to OpenCV's importer and finishes with a
 * pass over zeros; Run then binds inputs by name, runs the network and copies each result into the
 * caller's buffer. The two share the network and the tensor descriptions that Load stores, so a
 * successful Load has to come before Run. Both hold a log guard and turn standard exceptions into
 * status codes.
 */
#include "opencv_backend.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "quiet_log.h"
#include "runtime_settings.h"
#include "opencv_graph.h"

namespace modelinfer {
namespace {

// OpenCV logs through one process-wide level; nothing of OpenCV's may reach
// the standard streams.
struct OpenCvLog {
  using Saved = cv::utils::logging::LogLevel;
  // setLogLevel returns the level it replaces, which is what QuietLog keeps and later passes to
  // Restore.
  static Saved Silence() { return cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); }
  static void Restore(Saved saved) { cv::utils::logging::setLogLevel(saved); }
};
using QuietOpenCv = QuietLog<OpenCvLog>;

// A shape of {10} may come back as a 1x10 Mat: the totals match and the ranks differ, so it
// passes. At equal rank a 3x2 blob is refused for {2, 3} although both hold 6 elements.
bool SameShape(const cv::Mat& blob, const std::vector<int32_t>& shape) {
  if (blob.total() != ElementCount(shape)) return false;
  // OpenCV keeps at least two dimensions; compare them only at equal rank.
  if (blob.dims != static_cast<int>(shape.size())) return true;
  for (int i = 0; i < blob.dims; ++i) {
    if (blob.size[i] != shape[i]) return false;
  }
  return true;
}

class OpenCvBackend final : public Backend {
 public:
  const char* Name() const override { return "opencv"; }

  int Load(const BackendModel& model, const BackendOptions& options) override {
    QuietOpenCv quiet;
    try {
      if (options.num_threads > 0) cv::setNumThreads(options.num_threads);
      onnx::ModelProto graph;
      // ParseFromArray takes an int length, so the size test must come first or the cast could
      // lose bits.
      if (model.onnx.size() > static_cast<size_t>(INT_MAX) ||
          !graph.ParseFromArray(model.onnx.data(), static_cast<int>(model.onnx.size())) ||
          !OpenCvCanImport(graph.graph())) {
        return MODEL_INFER_ERROR_MODEL_INVALID;
      }
      if (options.fuse_silu && FuseSilu(graph.mutable_graph()) > 0) {
        std::string rewritten;
        if (!graph.SerializeToString(&rewritten)) return MODEL_INFER_ERROR_MODEL_INVALID;
        // Frees the parsed graph before the importer builds its own copy, so that both are not
        // held at once.
        graph = onnx::ModelProto();
        net_ = cv::dnn::readNetFromONNX(rewritten.data(), rewritten.size());
      } else {
        graph = onnx::ModelProto();
        net_ = cv::dnn::readNetFromONNX(model.onnx.data(), model.onnx.size());
      }
      if (net_.empty()) return MODEL_INFER_ERROR_MODEL_INVALID;
      net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
      net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
      inputs_ = model.inputs;
      outputs_ = model.outputs;
      output_names_.clear();
      // Keeps the order of outputs_, so that blobs[j] in Run belongs to outputs_[j].
      for (const ModelInferTensorInfo& out : outputs_) output_names_.push_back(out.name);

    } catch (const std::exception&) {
      net_ = cv::dnn::Net();
      return MODEL_INFER_ERROR_MODEL_INVALID;
    }
    // OpenCV plans the network on its first forward pass: take that cost now.
    const int status = RunOnZeros(this, model);
    if (status != MODEL_INFER_SUCCESS) net_ = cv::dnn::Net();
    return status;
  }

  // Expects pointers in the order of the model's inputs and outputs, each output buffer holding
  // its full element count. A failure at a later output leaves earlier buffers already written.
  int Run(const std::vector<const void*>& inputs, const std::vector<float*>& outputs) override {
    QuietOpenCv quiet;
    try {
      SetInputs(inputs);
      std::vector<cv::Mat> blobs;
      net_.forward(blobs, output_names_);
      if (blobs.size() != outputs.size()) return MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED;
      for (size_t j = 0; j < blobs.size(); ++j) {
        if (blobs[j].type() != CV_32F || !SameShape(blobs[j], outputs_[j].shape)) {
          return MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED;
        }
        const size_t count = ElementCount(outputs_[j].shape);
        // memcpy needs one unbroken block; a Mat with gaps between rows is first cloned into a
        // dense one.
        const cv::Mat dense = blobs[j].isContinuous() ? blobs[j] : blobs[j].clone();
        std::memcpy(outputs[j], dense.ptr<float>(), count * sizeof(float));
      }
    } catch (const std::exception&) {
      return MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED;
    }
    return MODEL_INFER_SUCCESS;
  }

  BackendFacts Facts() const override {
    BackendFacts facts;
    facts.version = CV_VERSION;
    // The pool is process-wide: read it now, not as Load left it.
    facts.num_threads = cv::getNumThreads();
    facts.effective = {{kSettingNumThreads, std::to_string(facts.num_threads)}};
    // Load reads only num_threads and fuse_silu from its options, so none of these takes effect
    // here.
    facts.unused = {kSettingOnnxRuntimeLibrary, kSettingSharedPool, kSettingSpinning, kSettingMemoryArena,
                    kSettingProfile};
    return facts;
  }

  // OpenCV 4.6 refuses per-channel DequantizeLinear weights, and computes
  // its own int8 layers with other rounding than the graph's.
  bool RunsIntegerModels() const override { return false; }

 private:
  // OpenCV computes in float: uint8 inputs are widened (values unchanged),
  // which is what the graph's own Cast would do.
  void SetInputs(const std::vector<const void*>& inputs) {
    for (size_t i = 0; i < inputs_.size(); ++i) {
      const ModelInferTensorInfo& info = inputs_[i];
      const std::vector<int> dims(info.shape.begin(), info.shape.end());
      cv::Mat blob;
      if (info.type == UINT8) {
        // Only a header over the caller's bytes; convertTo allocates the float blob, so the
        // const_cast leads to no write.
        const cv::Mat bytes(static_cast<int>(dims.size()), dims.data(), CV_8U, const_cast<void*>(inputs[i]));
        bytes.convertTo(blob, CV_32F);
      } else if (reinterpret_cast<uintptr_t>(inputs[i]) % alignof(float) != 0) {
        // A byte buffer need not be float-aligned; OpenCV reads floats directly.
        blob.create(static_cast<int>(dims.size()), dims.data(), CV_32F);
        std::memcpy(blob.data, inputs[i], blob.total() * sizeof(float));
      } else {
        blob = cv::Mat(static_cast<int>(dims.size()), dims.data(), CV_32F, const_cast<void*>(inputs[i]));
      }
      net_.setInput(blob, info.name);
    }
  }

  cv::dnn::Net net_;
  std::vector<ModelInferTensorInfo> inputs_;
  std::vector<ModelInferTensorInfo> outputs_;
  std::vector<cv::String> output_names_;
};

}  // namespace

std::unique_ptr<Backend> MakeOpenCvBackend() { return std::make_unique<OpenCvBackend>(); }

}  // namespace modelinfer
