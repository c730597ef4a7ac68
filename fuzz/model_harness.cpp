/*
 * Runs one fuzz input as a model file through the inference engine and aborts when the engine's
 * answers break its contract. The bytes go to a scratch file that the process reuses, a fresh
 * engine loads it, and the result decides the path: a failed load must leave the engine empty,
 * while a loaded model has its tensor records checked and is then run. That order matters, because
 * the run's buffers are sized from records whose limits were just checked. After the run come
 * calls that must be refused without touching the outputs.
 */
#include "model_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/model_infer_engine.h"
#include "fuzz_check.h"

namespace vostrel_fuzz {
namespace {

// One scratch folder per process (libFuzzer's fork and jobs modes run
// several), removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vostrel-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    FUZZ_CHECK(::mkdtemp(buffer.data()) != nullptr, "cannot make a scratch folder from " + pattern);
    dir_ = buffer.data();
    path_ = dir_ + "/model.onnx";
  }
  // The file goes first because rmdir removes only an empty folder. std::abort runs no static
  // destructors, so the folder and the model stay on disk after a broken contract.
  ~ScratchFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& Write(const uint8_t* data, size_t size) {
    // O_TRUNC matters because the path is reused: without it a shorter model would keep the tail
    // of the longer one before it.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot write " + path_);
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues from `done`. With size 0 it
    // never runs and the file is left empty.
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      // Must come before the cast below, which would turn a -1 into a huge count.
      FUZZ_CHECK(n > 0, "short write to " + path_);
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path_;
  }

 private:
  std::string dir_;
  std::string path_;
};

ScratchFile& Scratch() {
  static ScratchFile file;
  return file;
}

std::string Describe(const ModelInferTensorInfo& info) {
  std::string text = "'" + info.name + "' type " + std::to_string(info.type) + " shape (";
  for (size_t i = 0; i < info.shape.size(); ++i) text += (i ? "," : "") + std::to_string(info.shape[i]);
  return text + ") size " + std::to_string(info.size);
}

// Elements of a reported shape, 0 when a dimension is not positive.
uint64_t Elements(const std::vector<int32_t>& shape) {
  // An empty shape counts as 0 elements, so the callers' `count > 0` check rejects it.
  if (shape.empty()) return 0;
  uint64_t count = 1;
  for (int32_t d : shape) {
    if (d <= 0) return 0;
    // Cannot wrap: `count` is at most 2^24 here and `d` is below 2^31, so the product stays under
    // 2^55.
    count *= static_cast<uint64_t>(d);
    if (count > kFuzzModelBytes) return 0;  // larger than any budget allows
  }
  return count;
}

// A loaded model's records: fixed positive shapes, sizes that match them,
// types the runtime documents, budgets kept.
void CheckRecords(const ModelInferEngine& engine, std::vector<ModelInferTensorInfo>& inputs,
                  std::vector<ModelInferTensorInfo>& outputs) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < engine.GetInputCount(); ++i) {
    ModelInferTensorInfo info;
    FUZZ_CHECK(engine.GetInputInfo(i, &info) == MODEL_INFER_SUCCESS, "input " + std::to_string(i));
    FUZZ_CHECK(info.type == FLOAT32 || info.type == UINT8, Describe(info));
    const uint64_t count = Elements(info.shape);
    // For example, shape (1,3,4) has 12 elements, so with 4-byte elements the record must say 48
    // bytes.
    FUZZ_CHECK(count > 0 && info.size == count * DataTypeSize(info.type), Describe(info));
    FUZZ_CHECK(info.size <= kFuzzTensorBytes && info.layout == 0 && !info.has_quant, Describe(info));
    total += info.size;
    inputs.push_back(info);
  }
  for (uint64_t j = 0; j < engine.GetOutputCount(); ++j) {
    ModelInferTensorInfo info;
    FUZZ_CHECK(engine.GetOutputInfo(j, &info) == MODEL_INFER_SUCCESS, "output " + std::to_string(j));
    const uint64_t count = Elements(info.shape);
    FUZZ_CHECK(count > 0 && info.size == count * DataTypeSize(info.type), Describe(info));
    // The budget counts the float tensor behind a quantised output.
    FUZZ_CHECK(count * sizeof(float) <= kFuzzTensorBytes, Describe(info));
    if (info.type == FLOAT32) {
      FUZZ_CHECK(!info.has_quant, Describe(info));
    } else {
      FUZZ_CHECK(info.type == INT8 || info.type == UINT8, Describe(info));
      FUZZ_CHECK(info.has_quant && std::isfinite(info.scale) && info.scale > 0.0f,
                 Describe(info) + " scale " + std::to_string(info.scale));
      // Gives the range -128 to 127 for INT8 and 0 to 255 for UINT8.
      const int32_t lo = info.type == INT8 ? -128 : 0;
      FUZZ_CHECK(info.zero_point >= lo && info.zero_point <= lo + 255,
                 Describe(info) + " zero point " + std::to_string(info.zero_point));
    }
    // A quantised output of 1000 elements has a size of 1000 bytes but adds 4000 to the total.
    total += count * sizeof(float);
    outputs.push_back(info);
  }
  FUZZ_CHECK(total <= kFuzzModelBytes, "declared tensors take " + std::to_string(total) + " bytes");
  // Valid indexes end at size() - 1, so size() itself is the first one that must be refused.
  ModelInferTensorInfo none;
  FUZZ_CHECK(engine.GetInputInfo(inputs.size(), &none) == MODEL_INFER_ERROR_TENSOR_NOT_FOUND, "input past the end");
  FUZZ_CHECK(engine.GetOutputInfo(outputs.size(), &none) == MODEL_INFER_ERROR_TENSOR_NOT_FOUND, "output past the end");
}

// Exactly sized buffers, so that AddressSanitizer sees any write past a
// declared size.
struct Buffers {
  // `tensors` holds pointers into these inner vectors. Growing the outer vector moves them without
  // moving their heap bytes, so the pointers stay valid, but resizing an inner vector after Add
  // could break them.
  std::vector<std::vector<uint8_t>> storage;
  std::vector<ModelInferTensor> tensors;

  void Add(const ModelInferTensorInfo& info) {
    storage.emplace_back(static_cast<size_t>(info.size));
    tensors.emplace_back(storage.back().data(), info.type, info.size,
                         static_cast<int32_t>(info.size / DataTypeSize(info.type)));
  }
};

// Input values from the model's own bytes: different for every input, the
// same for every run of one input.
void FillInputs(const std::vector<ModelInferTensorInfo>& infos, Buffers& buffers, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < infos.size(); ++i) {
    std::vector<uint8_t>& bytes = buffers.storage[i];
    if (infos[i].type == UINT8) {
      // The stride of 7 and the offset i give each tensor its own walk through the file. With size
      // 10 and i = 1, the first indexes are 1, 8 and 5. An empty file gives zeros and avoids a
      // modulo by zero.
      for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = size ? data[(k * 7 + i) % size] : 0;
    } else {
      // CheckRecords admits no input type but FLOAT32 and UINT8, so this branch is always float.
      // Values fall in 0 to 1: byte 51 becomes 0.2.
      float* values = reinterpret_cast<float*>(bytes.data());
      const size_t count = bytes.size() / sizeof(float);
      for (size_t k = 0; k < count; ++k) values[k] = size ? static_cast<float>(data[(k * 7 + i) % size]) / 255.0f : 0;
    }
  }
}

void CheckRuns(ModelInferEngine& engine, const std::vector<ModelInferTensorInfo>& inputs,
               const std::vector<ModelInferTensorInfo>& outputs, const uint8_t* data, size_t size) {
  Buffers in;
  for (const ModelInferTensorInfo& info : inputs) in.Add(info);
  Buffers out;
  for (const ModelInferTensorInfo& info : outputs) out.Add(info);
  FillInputs(inputs, in, data, size);
  // Outputs are written only on success: a pattern shows any other write.
  for (std::vector<uint8_t>& bytes : out.storage) std::fill(bytes.begin(), bytes.end(), uint8_t{0xA5});
  // A deep copy of the pattern, compared byte for byte if the run fails.
  const std::vector<std::vector<uint8_t>> untouched = out.storage;

  const int status = engine.Inference(in.tensors, out.tensors);
  FUZZ_CHECK(status == MODEL_INFER_SUCCESS || status == MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED,
             "Inference returned " + std::to_string(status));
  if (status != MODEL_INFER_SUCCESS) FUZZ_CHECK(out.storage == untouched, "a failed Inference wrote outputs");
  // Taken after the run whether it succeeded or not, so the last check below covers just the
  // refused calls.
  const std::vector<std::vector<uint8_t>> written = out.storage;

  // Refusals, each before anything runs.
  std::vector<ModelInferTensor> extra = in.tensors;
  extra.push_back(ModelInferTensor());
  FUZZ_CHECK(engine.Inference(extra, out.tensors) == MODEL_INFER_ERROR_COUNT_MISMATCH, "one input too many");
  for (size_t j = 0; j < outputs.size(); ++j) {
    std::vector<ModelInferTensor> short_out = out.tensors;
    // One byte short is the smallest shortfall. It cannot wrap, since CheckRecords has shown that
    // the size is at least 1.
    short_out[j].size -= 1;
    FUZZ_CHECK(engine.Inference(in.tensors, short_out) == MODEL_INFER_ERROR_BUFFER_TOO_SMALL,
               "short buffer for " + Describe(outputs[j]));
    std::vector<ModelInferTensor> mistyped = out.tensors;
    // Always differs from the real type: a float output is offered as UINT8, a quantised one as
    // FLOAT32.
    mistyped[j].type = outputs[j].type == FLOAT32 ? UINT8 : FLOAT32;
    FUZZ_CHECK(engine.Inference(in.tensors, mistyped) == MODEL_INFER_ERROR_TYPE_MISMATCH,
               "mistyped buffer for " + Describe(outputs[j]));
  }
  // CheckRecords accepts a model without inputs, and then there is no tensor to make null.
  if (!inputs.empty()) {
    std::vector<ModelInferTensor> null_in = in.tensors;
    null_in[0].data = nullptr;
    FUZZ_CHECK(engine.Inference(null_in, out.tensors) == MODEL_INFER_ERROR_NULL_BUFFER, "null input");
  }
  FUZZ_CHECK(out.storage == written, "a refused Inference wrote outputs");
}

}  // namespace

void FuzzModelFile(const uint8_t* data, size_t size, const char* backend) {
  const std::string& path = Scratch().Write(data, size);

  // A new engine for every input, so no state from one model can affect the next and a crash can
  // be reproduced from its file alone.
  ModelInferEngine engine;
  const std::pair<const char*, std::string> options[] = {
      {"backend", backend},
      {"num_threads", "1"},
      {"max_tensor_bytes", std::to_string(kFuzzTensorBytes)},
      {"max_model_bytes", std::to_string(kFuzzModelBytes)},
  };
  for (const auto& option : options) {
    FUZZ_CHECK(engine.SetRuntimeOption(option.first, option.second) == MODEL_INFER_SUCCESS, option.first);
  }

  const int status = engine.Init(path);
  if (status != MODEL_INFER_SUCCESS) {
    // Any other code, such as one for a missing file or a bad option, would mean the harness or
    // the engine went wrong, not the model.
    FUZZ_CHECK(status == MODEL_INFER_ERROR_MODEL_INVALID || status == MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE,
               "Init returned " + std::to_string(status) + " (" + ModelInferStatusMessage(status) + ")");
    FUZZ_CHECK(engine.GetInputCount() == 0 && engine.GetOutputCount() == 0, "a failed Init left tensors");
    ModelInferRuntimeReport report;
    FUZZ_CHECK(engine.GetRuntimeReport(&report) == MODEL_INFER_ERROR_NOT_INITIALIZED, "report after a failed Init");
    std::vector<ModelInferTensor> none;
    FUZZ_CHECK(engine.Inference({}, none) == MODEL_INFER_ERROR_NOT_INITIALIZED, "Inference after a failed Init");
    return;
  }

  ModelInferRuntimeReport report;
  // Comparing both names catches a silent switch to another backend, which would leave the wanted
  // one untested.
  FUZZ_CHECK(engine.GetRuntimeReport(&report) == MODEL_INFER_SUCCESS && report.backend == backend &&
                 report.requested_backend == backend && report.num_threads == 1,
             "report names backend '" + report.backend + "' with " + std::to_string(report.num_threads) + " threads");
  std::vector<ModelInferTensorInfo> inputs;
  std::vector<ModelInferTensorInfo> outputs;
  CheckRecords(engine, inputs, outputs);
  CheckRuns(engine, inputs, outputs, data, size);
}

}  // namespace vostrel_fuzz
