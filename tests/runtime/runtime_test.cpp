// The real runtime on fixture models (tools/models/make_fixtures.py), run once
// per backend through the MODELINFER_BACKEND setting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/model_infer_engine.h"
#include "support/capture_output.h"

namespace {

// When the variable is unset the path becomes "/fixtures/<name>.onnx". That makes Init fail in the
// test that uses it, where building a string from a null pointer would be undefined behaviour.
std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir == nullptr ? "" : dir) + "/fixtures/" + name + ".onnx";
}

// An empty TMPDIR counts as unset, so files never land in the root directory by accident. Callers
// add the separating slash themselves.
std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The fixture generator's constant values: pattern(k, i) for role k
// (box 0, cls 1, kpt 2) and flat element index i.
float Pattern(int k, size_t i) { return 0.25f * static_cast<float>((i * 7 + k * 5) % 23) - 2.0f; }

// The product starts at 1, so an empty shape counts as one element; a {1, 64, 84} tensor gives
// 5376. Dimensions must not be negative, because the cast to size_t would turn them into huge
// factors.
size_t Elements(const ModelInferTensorInfo& info) {
  size_t n = 1;
  for (int32_t d : info.shape) n *= static_cast<size_t>(d);
  return n;
}

// Caller buffers sized and typed as the engine describes its tensors.
struct Buffers {
  // These two vectors own the bytes. The tensors in `inputs` and `outputs` only point into them,
  // so a resize here must be followed by Views().
  std::vector<std::vector<uint8_t>> in;
  std::vector<std::vector<uint8_t>> out;
  std::vector<ModelInferTensorInfo> in_info;
  std::vector<ModelInferTensorInfo> out_info;
  // Descriptors handed to Inference. Tests may alter them freely, since Views() rebuilds them from
  // the buffers and the recorded tensor descriptions.
  std::vector<ModelInferTensor> inputs;
  std::vector<ModelInferTensor> outputs;

  // The engine must have been initialised, as the counts and sizes come from the loaded model. The
  // checks are EXPECT because GoogleTest's fatal assertions return from the function and cannot be
  // used in a constructor.
  explicit Buffers(const ModelInferEngine& engine) {
    for (uint64_t i = 0; i < engine.GetInputCount(); ++i) {
      ModelInferTensorInfo info;
      EXPECT_EQ(engine.GetInputInfo(i, &info), 0);
      in_info.push_back(info);
      // A vector built from a size is filled with zeros. Tests that run without filling an input
      // rely on this: a zero input adds nothing, so the outputs are the bare pattern.
      in.emplace_back(info.size);
    }
    for (uint64_t j = 0; j < engine.GetOutputCount(); ++j) {
      ModelInferTensorInfo info;
      EXPECT_EQ(engine.GetOutputInfo(j, &info), 0);
      out_info.push_back(info);
      out.emplace_back(info.size);
    }
    Views();
  }
  // Call this after any buffer is resized, and to undo changes made to the descriptors. It leaves
  // the bytes alone, so input values and earlier results survive.
  void Views() {
    inputs.clear();
    outputs.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      // The third argument is a size in bytes and the last a number of elements: a 1x3x32x32 float
      // input passes 12288 and 3072.
      inputs.emplace_back(in[i].data(), in_info[i].type, in[i].size(), static_cast<int32_t>(Elements(in_info[i])));
    }
    for (size_t j = 0; j < out.size(); ++j) {
      outputs.emplace_back(out[j].data(), out_info[j].type, out[j].size(),
                           static_cast<int32_t>(Elements(out_info[j])));
    }
  }
  // Fills input i uniformly; channel c at the position of its layout.
  void FillFloat(size_t i, const float rgb[3]) {
    float* p = reinterpret_cast<float*>(in[i].data());
    // Needs a float tensor of shape 1x3xHxW. For 1x3x64x64 a plane is 12288 / 3 = 4096 elements,
    // so red fills 0 to 4095, green 4096 to 8191 and blue the rest.
    const size_t plane = Elements(in_info[i]) / 3;
    for (size_t c = 0; c < 3; ++c) {
      for (size_t k = 0; k < plane; ++k) p[c * plane + k] = rgb[c];
    }
  }
  void FillBytesNhwc(size_t i, const uint8_t rgb[3]) {
    // With channels last the three bytes of a pixel are adjacent, so the byte index modulo 3
    // selects the channel.
    for (size_t k = 0; k < in[i].size(); ++k) in[i][k] = rgb[k % 3];
  }
  // Returns a copy, so the values outlive the next Inference. Output j must hold floats: the copy
  // length is the buffer's byte size, which has to be a multiple of four to fit the vector.
  std::vector<float> Floats(size_t j) const {
    std::vector<float> v(out[j].size() / sizeof(float));
    std::memcpy(v.data(), out[j].data(), out[j].size());
    return v;
  }
};

// The test parameter is the backend's name. The engine takes its settings from environment
// variables, which belong to the whole process, so each test sets them up before its body and
// clears them afterwards.
class Runtime_Engine : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Has to come before the probe, because Init reads the backend from the environment.
    Settings();
    // A backend whose library is absent on this machine is skipped, not failed.
    ModelInferEngine probe;
    // Only the missing-backend status skips the test. Any other failure of the probe is left for
    // the test body to meet and report.
    if (probe.Init(FixturePath("two_inputs")) == MODEL_INFER_ERROR_NO_BACKEND) {
      GTEST_SKIP() << GetParam() << " backend not available";
    }
  }
  // The suite's runtime settings: this backend, everything else default.
  void Settings() {
    // The final 1 makes setenv overwrite an existing value, so a backend chosen in the caller's
    // environment does not leak into the suite.
    setenv("MODELINFER_BACKEND", GetParam(), 1);
    UnsetTunables();
  }
  // GoogleTest runs this even when the body left early through a failed ASSERT or was skipped. A
  // variable that such a test had set is therefore gone before the next one starts.
  void TearDown() override {
    unsetenv("MODELINFER_BACKEND");
    UnsetTunables();
  }
  // Init of `fixture` with one setting changed; the suite's settings after.
  int InitWithSetting(const char* name, const std::string& value, const char* fixture) {
    // May replace MODELINFER_BACKEND itself, which is why the full set of suite settings is put
    // back below and not just this one variable removed.
    setenv(name, value.c_str(), 1);
    ModelInferEngine engine;
    const int status = engine.Init(FixturePath(fixture));
    // Restored before returning, so a caller can loop over many settings and each Init sees
    // exactly one change from the defaults.
    Settings();
    return status;
  }
  static void UnsetTunables() {
    // A test that sets a further variable needs its name added here, or the value carries over
    // into later tests. The backend is left out because Settings() assigns it and TearDown()
    // removes it.
    for (const char* name : {"MODELINFER_NUM_THREADS", "MODELINFER_FUSE_SILU", "MODELINFER_MAX_TENSOR_BYTES",
                             "MODELINFER_MAX_MODEL_BYTES", "MODELINFER_MAX_FILE_BYTES"}) {
      unsetenv(name);
    }
  }
};

struct ExpectedTensor {
  const char* name;
  DataType type;
  std::vector<int32_t> shape;
  // Size in bytes, not elements: the same 1x1x21 tensor is 84 as float and 21 as uint8.
  uint64_t size;
  // When false, the engine is still expected to report the neutral values, scale 1.0 and zero
  // point 0.
  bool has_quant;
  float scale;
  int32_t zero_point;
};

// Both lists are in the order the engine must report, since they are compared index by index.
struct ExpectedModel {
  const char* fixture;
  std::vector<ExpectedTensor> inputs;
  std::vector<ExpectedTensor> outputs;
};

void ExpectInfo(const ModelInferTensorInfo& got, const ExpectedTensor& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.shape, want.shape);
  // Layout is expected to be 0 for every tensor, including the channels-last ones; the order of
  // the axes shows only in the shape.
  EXPECT_EQ(got.layout, 0);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.has_quant, want.has_quant);
  // Exact comparison works here because the scales used, 1.0, 0.5 and 0.25, have exact float
  // representations.
  EXPECT_EQ(got.scale, want.scale);
  EXPECT_EQ(got.zero_point, want.zero_point);
}

TEST_P(Runtime_Engine, ReportsDeclaredTensorsInGraphOrder) {
  // Length of the long output axis for 64x64, 32x32 and 32x64 inputs. It grows with the pixel
  // count: 84 is four times 21, and 42 is twice 21.
  const int n64 = 84, n32 = 21, n32x64 = 42;
  const std::vector<ExpectedModel> models = {
      {"pose_nchw_float",
       {{"images", FLOAT32, {1, 3, 64, 64}, 3 * 64 * 64 * 4, false, 1.0f, 0}},
       {{"box_raw", FLOAT32, {1, 64, n64}, 64u * n64 * 4, false, 1.0f, 0},
        {"cls_raw", FLOAT32, {1, 1, n64}, 1u * n64 * 4, false, 1.0f, 0},
        {"kpt_raw", FLOAT32, {1, 51, n64}, 51u * n64 * 4, false, 1.0f, 0}}},
      // Outputs deliberately not in name order.
      {"pose_nhwc_uint8",
       {{"images", UINT8, {1, 32, 64, 3}, 32 * 64 * 3, false, 1.0f, 0}},
       {{"kpt_raw", FLOAT32, {1, 51, n32x64, 1}, 51u * n32x64 * 4, false, 1.0f, 0},
        {"box_raw", FLOAT32, {1, n32x64, 64}, 64u * n32x64 * 4, false, 1.0f, 0},
        {"cls_raw", FLOAT32, {1, n32x64, 1}, 1u * n32x64 * 4, false, 1.0f, 0}}},
      {"pose_quantised",
       {{"images", FLOAT32, {1, 3, 32, 32}, 3 * 32 * 32 * 4, false, 1.0f, 0}},
       {{"box_raw", INT8, {1, 4, n32}, 4u * n32, true, 0.5f, -3},
        {"cls_raw", UINT8, {1, 1, n32}, 1u * n32, true, 0.25f, 128},
        {"kpt_raw", FLOAT32, {1, 51, n32}, 51u * n32 * 4, false, 1.0f, 0}}},
      // A symbolic batch is taken as 1.
      {"symbolic_batch",
       {{"images", FLOAT32, {1, 3, 32, 32}, 3 * 32 * 32 * 4, false, 1.0f, 0}},
       {{"box_raw", FLOAT32, {1, 64, n32}, 64u * n32 * 4, false, 1.0f, 0},
        {"cls_raw", FLOAT32, {1, 1, n32}, 1u * n32 * 4, false, 1.0f, 0},
        {"kpt_raw", FLOAT32, {1, 51, n32}, 51u * n32 * 4, false, 1.0f, 0}}},
      {"two_inputs",
       {{"a", FLOAT32, {1, 3, 16, 16}, 3 * 16 * 16 * 4, false, 1.0f, 0},
        {"b", UINT8, {1, 3, 16, 16}, 3 * 16 * 16, false, 1.0f, 0}},
       {{"y", FLOAT32, {1, 2, 3}, 6 * 4, false, 1.0f, 0}}},
      {"two_outputs",
       {{"images", FLOAT32, {1, 3, 32, 32}, 3 * 32 * 32 * 4, false, 1.0f, 0}},
       {{"box_raw", FLOAT32, {1, 64, n32}, 64u * n32 * 4, false, 1.0f, 0},
        {"cls_raw", FLOAT32, {1, 1, n32}, 1u * n32 * 4, false, 1.0f, 0}}},
  };
  for (const ExpectedModel& m : models) {
    SCOPED_TRACE(m.fixture);
    ModelInferEngine engine;
    ASSERT_EQ(engine.Init(FixturePath(m.fixture)), 0);
    // The counts are fatal checks, so a model with a missing tensor stops here and is not compared
    // entry by entry.
    ASSERT_EQ(engine.GetInputCount(), m.inputs.size());
    ASSERT_EQ(engine.GetOutputCount(), m.outputs.size());
    for (size_t i = 0; i < m.inputs.size(); ++i) {
      ModelInferTensorInfo info;
      ASSERT_EQ(engine.GetInputInfo(i, &info), 0);
      ExpectInfo(info, m.inputs[i]);
    }
    for (size_t j = 0; j < m.outputs.size(); ++j) {
      ModelInferTensorInfo info;
      ASSERT_EQ(engine.GetOutputInfo(j, &info), 0);
      ExpectInfo(info, m.outputs[j]);
    }
    ModelInferTensorInfo info;
    // The index equal to the count is the first one out of range, so this catches an off-by-one in
    // the bounds check.
    EXPECT_EQ(engine.GetInputInfo(m.inputs.size(), &info), MODEL_INFER_ERROR_TENSOR_NOT_FOUND);
    EXPECT_EQ(engine.GetOutputInfo(m.outputs.size(), &info), MODEL_INFER_ERROR_TENSOR_NOT_FOUND);
    // Index 0 is valid here, so the null pointer alone must produce the error.
    EXPECT_EQ(engine.GetOutputInfo(0, nullptr), MODEL_INFER_ERROR_INVALID_ARGUMENT);
  }
}

TEST_P(Runtime_Engine, FloatNchwOutputsAreExactAndMoveWithColour) {
  for (const char* fixture : {"pose_nchw_float", "symbolic_batch"}) {
    SCOPED_TRACE(fixture);
    ModelInferEngine engine;
    ASSERT_EQ(engine.Init(FixturePath(fixture)), 0);
    Buffers b(engine);
    // The buffers are still all zero, so the colour terms vanish and each output must equal its
    // pattern.
    ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
    for (int k = 0; k < 3; ++k) {
      const std::vector<float> v = b.Floats(k);
      // Exact equality is possible because every pattern value is a multiple of 0.25 between -2.0
      // and 3.5, which a float holds exactly. Output index and role number coincide, as these
      // fixtures list box, cls, kpt in that order.
      for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], Pattern(k, i)) << "output " << k << " element " << i;
    }
  }
  // cls_raw carries weights (1, 2, 4) on the mean R, G, B; box_raw none.
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  Buffers b(engine);
  const float colours[][3] = {{0.5f, 0.0f, 0.0f}, {0.0f, 0.5f, 0.0f}, {0.0f, 0.0f, 0.5f}, {0.25f, 0.75f, 1.0f}};
  for (const auto& rgb : colours) {
    b.FillFloat(0, rgb);
    ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
    // The last colour gives 0.25 + 2 * 0.75 + 4 * 1.0 = 5.75. The weights differ, so swapped
    // channels change the sum: pure red adds 0.5, pure blue 2.0.
    const float shift = rgb[0] + 2.0f * rgb[1] + 4.0f * rgb[2];
    const std::vector<float> cls = b.Floats(1);
    // The tolerance leaves room for rounding while the channel means are summed. The box output
    // below has no colour term and must stay exact.
    for (size_t i = 0; i < cls.size(); ++i) ASSERT_NEAR(cls[i], Pattern(1, i) + shift, 1e-5f) << i;
    const std::vector<float> box = b.Floats(0);
    for (size_t i = 0; i < box.size(); ++i) ASSERT_EQ(box[i], Pattern(0, i)) << i;
  }
}

TEST_P(Runtime_Engine, Uint8NhwcInputReadsChannelsLast) {
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("pose_nhwc_uint8")), 0);
  Buffers b(engine);
  // Output order is kpt, box, cls; cls weights (0.5, 0.25, 0.125) on byte means.
  const struct {
    uint8_t rgb[3];
    float shift;
  } cases[] = {{{0, 0, 0}, 0.0f}, {{40, 0, 0}, 20.0f}, {{0, 40, 0}, 10.0f}, {{0, 0, 40}, 5.0f}, {{255, 255, 255}, 223.125f}};
  // Red 40 must add 40 * 0.5 = 20. If the bytes were read as planes, each channel would average
  // about 13.3 and the shift would be about 11.7, so a layout mix-up shows. White adds 255 * 0.875
  // = 223.125.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift);
    b.FillBytesNhwc(0, c.rgb);
    ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
    const std::vector<float> kpt = b.Floats(0), box = b.Floats(1), cls = b.Floats(2);
    for (size_t i = 0; i < kpt.size(); ++i) ASSERT_EQ(kpt[i], Pattern(2, i)) << i;
    for (size_t i = 0; i < box.size(); ++i) ASSERT_EQ(box[i], Pattern(0, i)) << i;
    // The tolerance is wider than in the float test because the sums reach beyond 223, where
    // neighbouring floats are already about 1.5e-5 apart.
    for (size_t i = 0; i < cls.size(); ++i) ASSERT_NEAR(cls[i], Pattern(1, i) + c.shift, 1e-4f) << i;
  }
}

TEST_P(Runtime_Engine, QuantisedOutputsAreExactIntegers) {
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("pose_quantised")), 0);
  Buffers b(engine);
  ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
  // int8, scale 0.5, zero point -3, values 1.25 1.75 -1.25 -1.75 0 100 -100
  // 0.2 -0.3 62 62.5 -64.5 repeated: halves round to even, ends saturate.
  const int8_t box_q[] = {-1, 1, -5, -7, -3, 127, -128, -3, -4, 121, 122, -128};
  // Points into the output buffer, which is not resized in this test, so the same pointer shows
  // the new values after the second Inference.
  const int8_t* box = reinterpret_cast<const int8_t*>(b.out[0].data());
  // Stored value = round(value / 0.5) - 3, clamped to -128..127. So 1.25 -> 2.5 -> 2 -> -1, 1.75
  // -> 3.5 -> 4 -> 1, and 100 -> 200 -> 197 -> 127. The twelve results repeat, hence the modulo.
  for (size_t i = 0; i < b.out[0].size(); ++i) ASSERT_EQ(box[i], box_q[i % 12]) << i;
  // uint8, scale 0.25, zero point 128, values 0.125 0.375 -0.125 -0.375 0 -40
  // 40 31.625 -32 0.3 repeated.
  const uint8_t cls_q[] = {128, 130, 128, 126, 128, 0, 255, 254, 0, 129};
  // Here it is round(value / 0.25) + 128, clamped to 0..255: 0.375 -> 1.5 -> 2 -> 130, 31.625 ->
  // 126.5 -> 126 -> 254, and -40 -> -160 -> -32 -> 0.
  for (size_t i = 0; i < b.out[1].size(); ++i) ASSERT_EQ(b.out[1][i], cls_q[i % 10]) << i;
  const std::vector<float> kpt = b.Floats(2);
  for (size_t i = 0; i < kpt.size(); ++i) ASSERT_EQ(kpt[i], Pattern(2, i)) << i;

  // cls_raw has weight 4 on red: red 0.5 adds 2.0 before quantisation, so
  // 0.125 -> 8.5 -> 8 and 0.375 -> 9.5 -> 10 (plus the zero point).
  const float red[3] = {0.5f, 0.0f, 0.0f};
  b.FillFloat(0, red);
  ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
  EXPECT_EQ(b.out[1][0], 136);
  EXPECT_EQ(b.out[1][1], 138);
  // The box output has no colour term, so its first value is the same as before the red input.
  EXPECT_EQ(box[0], -1);
}

TEST_P(Runtime_Engine, FeedsEveryInputOfATwoInputModel) {
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("two_inputs")), 0);
  Buffers b(engine);
  const float quarter[3] = {0.25f, 0.25f, 0.25f};
  b.FillFloat(0, quarter);
  // The second input holds plain bytes of value 2, so its mean is 2. If it were not fed the shift
  // would be 0.75 and without the first input it would be 6, so either omission misses the
  // expected 6.75.
  std::fill(b.in[1].begin(), b.in[1].end(), 2);
  ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
  // y = pattern + (1, 1, 1) . (mean(a) + mean(b)) = pattern + 3 * 2.25
  const std::vector<float> y = b.Floats(0);
  ASSERT_EQ(y.size(), 6u);
  for (size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], Pattern(0, i) + 6.75f) << i;
}

TEST_P(Runtime_Engine, SiluGivesTheSameValuesWithOrWithoutFusion) {
  // y = silu(pattern + 0.5 * mean R); MODELINFER_FUSE_SILU=0 runs the graph as
  // written, 1 (the default) lets the backend rewrite it.
  for (const char* fuse : {"0", "1"}) {
    SCOPED_TRACE(fuse);
    // Set before Init, which is where the settings are read, and removed straight after it. If the
    // ASSERT in between fails, TearDown clears it.
    setenv("MODELINFER_FUSE_SILU", fuse, 1);
    ModelInferEngine engine;
    ASSERT_EQ(engine.Init(FixturePath("silu")), 0);
    unsetenv("MODELINFER_FUSE_SILU");
    Buffers b(engine);
    for (float red : {0.0f, 0.8f}) {
      const float rgb[3] = {red, 0.0f, 0.0f};
      b.FillFloat(0, rgb);
      ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
      const std::vector<float> y = b.Floats(0);
      ASSERT_EQ(y.size(), 32u);
      for (size_t i = 0; i < y.size(); ++i) {
        // The reference is computed in double from the formula x / (1 + e^-x). For element 0 with
        // red 0.8, x = -2 + 0.4 = -1.6 and the result is about -0.269.
        const double x = Pattern(0, i) + 0.5 * red;
        EXPECT_NEAR(y[i], x / (1.0 + std::exp(-x)), 4e-6) << i;  // a few float ulps
      }
    }
  }
}

// The length is passed explicitly, so zero bytes inside the content are written too. An existing
// file is replaced.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty string and no error, so the caller has to check the
// size.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_P(Runtime_Engine, InitRefusesBadFilesAndModelsCleanly) {
  // The process id keeps test runs that share a temporary directory apart. mkdir fails if the
  // directory already exists, so leftovers are never mixed into the cases.
  const std::string base = TempDir() + "/modelinfer_test_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  const std::string good = ReadFile(FixturePath("pose_nchw_float"));
  // Guards the cuts below: an unreadable fixture would otherwise produce empty files that are
  // refused for the wrong reason.
  ASSERT_GT(good.size(), 100u);
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  WriteFile(base + "/empty.onnx", "");
  WriteFile(base + "/head.onnx", good.substr(0, 10));
  WriteFile(base + "/half.onnx", good.substr(0, good.size() / 2));
  WriteFile(base + "/last_byte_missing.onnx", good.substr(0, good.size() - 1));
  WriteFile(base + "/noise.onnx", noise);
  WriteFile(base + "/text.onnx", "this is not a model\n");

  // The expected status separates two kinds of failure. A missing path, a directory, an empty name
  // or a device gives the IO error; a file that was read but does not hold a usable model gives
  // the invalid-model error. Tensor types the engine does not handle have their own status.
  std::vector<std::pair<std::string, int>> cases = {
      {base + "/missing.onnx", MODEL_INFER_ERROR_IO},
      {base, MODEL_INFER_ERROR_IO},
      {"", MODEL_INFER_ERROR_IO},
      {base + "/empty.onnx", MODEL_INFER_ERROR_MODEL_INVALID},
      {base + "/head.onnx", MODEL_INFER_ERROR_MODEL_INVALID},
      {base + "/half.onnx", MODEL_INFER_ERROR_MODEL_INVALID},
      {base + "/last_byte_missing.onnx", MODEL_INFER_ERROR_MODEL_INVALID},
      {base + "/noise.onnx", MODEL_INFER_ERROR_MODEL_INVALID},
      {base + "/text.onnx", MODEL_INFER_ERROR_MODEL_INVALID},
      {"/dev/zero", MODEL_INFER_ERROR_IO},
      {FixturePath("symbolic_height"), MODEL_INFER_ERROR_MODEL_INVALID},
      {FixturePath("unknown_output_dim"), MODEL_INFER_ERROR_MODEL_INVALID},
      {FixturePath("zero_output_dim"), MODEL_INFER_ERROR_MODEL_INVALID},
      {FixturePath("declared_shape_mismatch"), MODEL_INFER_ERROR_MODEL_INVALID},
      {FixturePath("unknown_operator"), MODEL_INFER_ERROR_MODEL_INVALID},
      {FixturePath("int32_input"), MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE},
      {FixturePath("int64_output"), MODEL_INFER_ERROR_UNSUPPORTED_DATA_TYPE},
  };
  // Graphs the front must refuse before a backend reads them (OpenCV's
  // importer over-reads or dereferences null on several).
  const char* const malformed[] = {
      "weight_short_raw_data", "weight_dims_inflated", "weight_without_data", "weight_negative_dim",
      "bias_short_float_data", "bias_raw_and_float_data", "constant_short_raw_data", "external_weight",
      "sparse_weight", "argmax_reads_nothing", "argmax_input_empty", "slice_axis_out_of_range",
      "expand_beyond_budget", "conv_group_zero", "conv_reads_nothing", "nodes_out_of_order", "value_defined_twice",
      "graph_output_names_nothing", "if_reads_later_value", "if_reads_nothing", "conv_rank_mismatch",
      "conv_rank_mismatch_computed_weights", "opset_version_zero", "conv_weight_zero_dim",
  };
  for (const char* name : malformed) cases.emplace_back(FixturePath(name), MODEL_INFER_ERROR_MODEL_INVALID);
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    ModelInferEngine engine;
    CaptureOutput capture;
    const int status = engine.Init(path);
    // Stopped before the first check, so that the captured text holds only what Init printed and
    // no failure messages of the test itself.
    capture.stop();
    EXPECT_EQ(status, expected);
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(engine.GetInputCount(), 0u);
    EXPECT_EQ(engine.GetOutputCount(), 0u);
    ModelInferTensorInfo info;
    // After a failed Init the status must say that there is no model. Index 0 is also out of range
    // by then, so this fixes which of the two errors is reported.
    EXPECT_EQ(engine.GetInputInfo(0, &info), MODEL_INFER_ERROR_NOT_INITIALIZED);
    std::vector<ModelInferTensor> in, out;
    EXPECT_EQ(engine.Inference(in, out), MODEL_INFER_ERROR_NOT_INITIALIZED);
  }
  // rmdir removes only an empty directory, so each file written above must be listed here. The
  // loop above uses EXPECT and not ASSERT, which lets a failing case still reach this cleanup.
  for (const char* name : {"empty", "head", "half", "last_byte_missing", "noise", "text"}) {
    std::remove((base + "/" + name + ".onnx").c_str());
  }
  rmdir(base.c_str());
}

// A dimension the runtime cannot run is named, with what to do; the other
// outcomes of these Inits leave the reason empty.
TEST_P(Runtime_Engine, ASymbolicDimensionIsNamedAfterTheFailedInit) {
  struct Case {
    const char* fixture;
    int status;
    const char* reason;  // the start of it; "": none
  };
  // The order matters because one engine runs all the cases. The successful symbolic_batch follows
  // two failures that left a reason, so it proves that a new Init clears the old text.
  const Case cases[] = {
      {"symbolic_height", MODEL_INFER_ERROR_MODEL_INVALID,
       "input images: dimension 2 is symbolic (\"height\"); the runtime runs fixed sizes only"},
      {"unknown_output_dim", MODEL_INFER_ERROR_MODEL_INVALID, "output cls_raw: dimension 2 has no size; "},
      {"symbolic_batch", MODEL_INFER_SUCCESS, ""},
      {"unknown_operator", MODEL_INFER_ERROR_MODEL_INVALID, ""},
      {"no_such_model", MODEL_INFER_ERROR_IO, ""},
  };
  ModelInferEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    ASSERT_EQ(engine.Init(FixturePath(c.fixture)), c.status);
    // The starting text tells an engine that writes an empty reason from one that leaves the
    // string untouched.
    std::string why = "unchanged";
    ASSERT_EQ(engine.GetInitFailureReason(&why), MODEL_INFER_SUCCESS);
    if (c.reason[0] == '\0') {
      EXPECT_EQ(why, "");
    } else {
      // rfind with position 0 can match only at the start of the string, so this is a prefix test.
      EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
      EXPECT_NE(why.find("docs/models.md"), std::string::npos) << why;
    }
  }
}

TEST_P(Runtime_Engine, InitOnAFifoReturnsWithoutWaitingForAWriter) {
  const std::string fifo = TempDir() + "/modelinfer_fifo_" + std::to_string(getpid()) + ".onnx";
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and
  // nothing here does so unless Init gets stuck.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ModelInferEngine engine;
  // launch::async forces a real thread. A deferred call would run only inside get(), and wait_for
  // could not time it.
  std::future<int> init = std::async(std::launch::async, [&] { return engine.Init(fifo); });
  const bool returned = init.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) {
    // Release a reader stuck in open() so that the test fails instead of hanging.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // The open does not block and fails when no reader is there. When it succeeds it wakes the
    // waiting reader, and closing at once gives that reader an end of file.
    if (writer >= 0) close(writer);
  }
  // Must follow the release above, because get() waits for Init without a limit. Whether Init came
  // back by itself was recorded earlier, so a released call still fails the test.
  const int status = init.get();
  unlink(fifo.c_str());
  EXPECT_TRUE(returned) << "Init blocked on a FIFO";
  EXPECT_EQ(status, MODEL_INFER_ERROR_IO);
  EXPECT_EQ(engine.GetInputCount(), 0u);
}

// On Linux ru_maxrss is in KiB. It is the highest value the process has ever reached and does not
// fall, so a difference of two readings shows only growth beyond the earlier peak.
long PeakResidentKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_P(Runtime_Engine, HugeDeclaredShapesAndFilesAreRefusedBeforeAllocating) {
  // A 4 GiB file that costs no disk: over the default 2 GiB cap.
  const std::string sparse = TempDir() + "/modelinfer_sparse_" + std::to_string(getpid()) + ".onnx";
  const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Extending an empty file this way leaves a hole that takes no data blocks. The shift is done in
  // off_t because 4 << 30 does not fit in a 32-bit int.
  ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
  close(fd);
  // Reading the 4 GiB file into memory would raise the peak by 4194304 KiB, 32 times the 131072
  // KiB allowed below, so normal test overhead cannot hide it.
  const long before = PeakResidentKiB();
  for (const std::string& path : {FixturePath("huge_input"), FixturePath("huge_output"), sparse}) {
    SCOPED_TRACE(path);
    ModelInferEngine engine;
    // The sparse file can be opened and has a regular size, so exceeding the cap is reported as an
    // invalid model and not as an IO error.
    EXPECT_EQ(engine.Init(path), MODEL_INFER_ERROR_MODEL_INVALID);
  }
  unlink(sparse.c_str());
  // Each would cost gigabytes if allocated or read.
  EXPECT_LT(PeakResidentKiB() - before, 128 * 1024);
}

TEST_P(Runtime_Engine, ByteBudgetsAreInclusiveBounds) {
  // pose_quantised: input 1x3x32x32 float (12288 bytes); outputs fetched as
  // floats: box 1x4x21 (336, reported int8), cls 1x1x21 (84, reported uint8),
  // kpt 1x51x21 (4284); together 16992. Counted as reported, the outputs
  // would make 16677.
  struct stat st {};
  ASSERT_EQ(stat(FixturePath("pose_quantised").c_str(), &st), 0);
  // Taken from the file on disk, so the bound stays right when the fixtures are generated again
  // with another size.
  const std::string file_bytes = std::to_string(st.st_size);
  const std::string file_bytes_less = std::to_string(st.st_size - 1);
  // Each limit is tried at the exact need and one byte below it. The input is the largest tensor,
  // 3 * 32 * 32 * 4 = 12288. The model limit of 16991 lies above 16677, so it fails only if the
  // quantised outputs are counted as floats.
  const struct {
    const char* name;
    std::string value;
    int status;
  } cases[] = {
      {"MODELINFER_MAX_TENSOR_BYTES", "12288", 0},
      {"MODELINFER_MAX_TENSOR_BYTES", "12287", MODEL_INFER_ERROR_MODEL_INVALID},
      {"MODELINFER_MAX_MODEL_BYTES", "16992", 0},
      {"MODELINFER_MAX_MODEL_BYTES", "16991", MODEL_INFER_ERROR_MODEL_INVALID},
      {"MODELINFER_MAX_FILE_BYTES", file_bytes, 0},
      {"MODELINFER_MAX_FILE_BYTES", file_bytes_less, MODEL_INFER_ERROR_MODEL_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(InitWithSetting(c.name, c.value, "pose_quantised"), c.status);
  }
}

TEST_P(Runtime_Engine, ConstantOnlyInputsOpenCvCannotImportAreRefusedThere) {
  // Valid graphs (ONNX Runtime runs them) that OpenCV 4.6's importer turns
  // into a null dereference: an ArgMax, or a Less, reading only constants.
  const bool opencv = std::string(GetParam()) == "opencv";
  // The other backend must accept the same files. That keeps the refusal tied to OpenCV and stops
  // it from becoming a general rule.
  for (const char* fixture : {"argmax_of_weights", "less_of_constants"}) {
    SCOPED_TRACE(fixture);
    ModelInferEngine engine;
    EXPECT_EQ(engine.Init(FixturePath(fixture)), opencv ? MODEL_INFER_ERROR_MODEL_INVALID : 0);
  }
}

TEST_P(Runtime_Engine, FailedInitDropsThePreviousModel) {
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  // The second Init is given to an engine that already holds a working model. Afterwards the
  // engine must be empty, with no return to the earlier model.
  EXPECT_EQ(engine.Init(FixturePath("unknown_operator")), MODEL_INFER_ERROR_MODEL_INVALID);
  EXPECT_EQ(engine.GetOutputCount(), 0u);
  // A failed Init does not use up the engine: the same object must load and run another model.
  ASSERT_EQ(engine.Init(FixturePath("pose_quantised")), 0);
  EXPECT_EQ(engine.GetOutputCount(), 3u);
  Buffers b(engine);
  EXPECT_EQ(engine.Inference(b.inputs, b.outputs), 0);
}

TEST_P(Runtime_Engine, InitReadsRuntimeSettings) {
  // An accepted value must also be large enough for the model: pose_nchw_float needs 49152 input
  // and 38976 output bytes, well under 1000000. The last two rows straddle the 64-bit limit:
  // 18446744073709551615 is 2^64 - 1 and passes, while the longer run of nines overflows and is
  // refused.
  const struct {
    const char* name;
    const char* value;
    int status;
  } cases[] = {
      {"MODELINFER_BACKEND", "no-such-backend", MODEL_INFER_ERROR_INVALID_BACKEND_FLAG},
      {"MODELINFER_NUM_THREADS", "0", MODEL_INFER_ERROR_INVALID_ARGUMENT},
      {"MODELINFER_NUM_THREADS", "-2", MODEL_INFER_ERROR_INVALID_ARGUMENT},
      {"MODELINFER_NUM_THREADS", "2x", MODEL_INFER_ERROR_INVALID_ARGUMENT},
      {"MODELINFER_NUM_THREADS", "2", 0},
      {"MODELINFER_FUSE_SILU", "yes", MODEL_INFER_ERROR_INVALID_ARGUMENT},
      {"MODELINFER_FUSE_SILU", "0", 0},
      {"MODELINFER_MAX_TENSOR_BYTES", "0", MODEL_INFER_ERROR_INVALID_ARGUMENT},
      {"MODELINFER_MAX_TENSOR_BYTES", "-1", MODEL_INFER_ERROR_INVALID_ARGUMENT},
      // Blanks around a value are ignored, as for every setting.
      {"MODELINFER_MAX_MODEL_BYTES", " 1000000", 0},
      {"MODELINFER_MAX_MODEL_BYTES", "1 000 000", MODEL_INFER_ERROR_INVALID_ARGUMENT},
      {"MODELINFER_MAX_MODEL_BYTES", "1e9", MODEL_INFER_ERROR_INVALID_ARGUMENT},
      {"MODELINFER_MAX_FILE_BYTES", "99999999999999999999", MODEL_INFER_ERROR_INVALID_ARGUMENT},
      {"MODELINFER_MAX_FILE_BYTES", "18446744073709551615", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // InitWithSetting restores the suite's settings after each row, so the invalid backend name in
    // the first row does not affect the following ones.
    EXPECT_EQ(InitWithSetting(c.name, c.value, "pose_nchw_float"), c.status);
  }
}

TEST_P(Runtime_Engine, InferenceValidatesEveryTensor) {
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("pose_quantised")), 0);
  Buffers b(engine);
  using Mutate = void (*)(std::vector<ModelInferTensor>&, std::vector<ModelInferTensor>&);
  // Each row breaks one thing in the descriptors and leaves the buffers as they are. The lambdas
  // capture nothing, which lets them convert to the plain function pointer type.
  const struct {
    const char* what;
    Mutate mutate;
    int status;
  } cases[] = {
      {"no input", [](auto& in, auto&) { in.clear(); }, MODEL_INFER_ERROR_COUNT_MISMATCH},
      {"two inputs", [](auto& in, auto&) { in.push_back(in[0]); }, MODEL_INFER_ERROR_COUNT_MISMATCH},
      {"two outputs", [](auto&, auto& out) { out.pop_back(); }, MODEL_INFER_ERROR_COUNT_MISMATCH},
      {"input null", [](auto& in, auto&) { in[0].data = nullptr; }, MODEL_INFER_ERROR_NULL_BUFFER},
      {"output null", [](auto&, auto& out) { out[2].data = nullptr; }, MODEL_INFER_ERROR_NULL_BUFFER},
      {"input type", [](auto& in, auto&) { in[0].type = UINT8; }, MODEL_INFER_ERROR_TYPE_MISMATCH},
      {"int8 output as float", [](auto&, auto& out) { out[0].type = FLOAT32; }, MODEL_INFER_ERROR_TYPE_MISMATCH},
      {"uint8 output as int8", [](auto&, auto& out) { out[1].type = INT8; }, MODEL_INFER_ERROR_TYPE_MISMATCH},
      {"input short", [](auto& in, auto&) { in[0].size -= 1; }, MODEL_INFER_ERROR_BUFFER_TOO_SMALL},
      {"output short", [](auto&, auto& out) { out[1].size -= 1; }, MODEL_INFER_ERROR_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the descriptors so that the fault of the previous row is gone and each status has a
    // single cause.
    b.Views();
    c.mutate(b.inputs, b.outputs);
    EXPECT_EQ(engine.Inference(b.inputs, b.outputs), c.status);
  }
  // Larger buffers than needed are fine; the tail is left alone.
  b.out[2].resize(b.out[2].size() + 8, 0xAB);
  // Resizing may have moved the bytes, so the old descriptor could point to freed memory. The
  // rebuilt one also carries the larger byte size, while the element count stays that of the
  // model.
  b.Views();
  ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
  // The last of the eight added bytes must keep its fill value, which shows that the run did not
  // write to the end of the buffer.
  EXPECT_EQ(b.out[2].back(), 0xAB);
}

TEST_P(Runtime_Engine, PrintsNothingWhileLoadingAndRunning) {
  CaptureOutput capture;
  for (const char* fixture : {"pose_nchw_float", "pose_nhwc_uint8", "pose_quantised", "unknown_operator",
                              "declared_shape_mismatch"}) {
    ModelInferEngine engine;
    // The last two fixtures are expected to fail here. They are in the list because a refused
    // model must be as silent as a good one.
    if (engine.Init(FixturePath(fixture)) != 0) continue;
    Buffers b(engine);
    engine.Inference(b.inputs, b.outputs);
  }
  capture.stop();
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
}

TEST_P(Runtime_Engine, SeparateEnginesRunOnSeparateThreads) {
  // Each call owns its engine and buffers, so the threads share no objects. Results go back
  // through the pointer and are read only after the join.
  auto run = [](const char* fixture, int k, int* bad) {
    ModelInferEngine engine;
    // -1 marks a failed Init and is reported without running; otherwise the value counts failed
    // runs and wrong elements.
    if (engine.Init(FixturePath(fixture)) != 0) {
      *bad = -1;
      return;
    }
    Buffers b(engine);
    for (int round = 0; round < 20; ++round) {
      if (engine.Inference(b.inputs, b.outputs) != 0) ++*bad;
      const std::vector<float> v = b.Floats(k);
      // The comparison yields 0 or 1, so each wrong element adds one. The inputs stay zero, and
      // the expected values are the kpt pattern for both models.
      for (size_t i = 0; i < v.size(); ++i) *bad += v[i] != Pattern(2, i);
    }
  };
  int bad_a = 0, bad_b = 0;
  // kpt_raw is output 0 of the NHWC model and output 2 of the NCHW one.
  std::thread a(run, "pose_nchw_float", 2, &bad_a);
  std::thread b(run, "pose_nhwc_uint8", 0, &bad_b);
  // Both joins must come before the checks: they make the counters safe to read and keep them
  // alive while the threads still write to them.
  a.join();
  b.join();
  EXPECT_EQ(bad_a, 0);
  EXPECT_EQ(bad_b, 0);
}

TEST_P(Runtime_Engine, ReportNamesTheBackendItsVersionAndWorkers) {
  ModelInferEngine engine;
  // Given before Init, so the model is loaded with it. The fixture has removed the environment
  // variable for the thread count, which leaves this option as the source of the 2 checked below.
  ASSERT_EQ(engine.SetRuntimeOption("num_threads", "2"), 0);
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  ModelInferRuntimeReport report;
  ASSERT_EQ(engine.GetRuntimeReport(&report), 0);
  EXPECT_EQ(report.backend, GetParam());
  EXPECT_EQ(report.requested_backend, GetParam());
  // "major.minor.patch" of the library that runs the model.
  const std::string& v = report.backend_version;
  // The version needs a character before the first dot, a second dot, and only digits and dots:
  // "1.2.3" passes, "1.2" and "1.2.3-dev" do not.
  const size_t dot = v.find('.');
  EXPECT_TRUE(dot != std::string::npos && dot > 0 && v.find('.', dot + 1) != std::string::npos &&
              v.find_first_not_of("0123456789.") == std::string::npos)
      << v;
  EXPECT_EQ(report.num_threads, 2);
  // The backend that was asked for is the one that ran, so there is no fallback to explain.
  EXPECT_EQ(report.fallback_reason, "");
  // Each backend leaves out the settings that concern the other.
  const std::vector<std::string> foreign =
      std::string(GetParam()) == "opencv"
          ? std::vector<std::string>{"onnxruntime_library", "shared_pool", "spinning", "memory_arena", "profile"}
          : std::vector<std::string>{"fuse_silu"};
  for (const ModelInferRuntimeSetting& s : report.settings) {
    // Checked in both directions: a listed key must be marked as not applying, and every other
    // reported key as applying.
    EXPECT_EQ(s.applies, std::find(foreign.begin(), foreign.end(), s.key) == foreign.end()) << s.key;
  }
}

// An integer model that names a float twin runs as itself where the backend
// has integer kernels (ONNX Runtime) and as the twin where it has none
// (OpenCV DNN); the twin's values are 0.5 above the integer file's.
TEST_P(Runtime_Engine, AnIntegerModelsFloatTwinRunsWhereIntegerKernelsAreMissing) {
  const bool twin_runs = std::string(GetParam()) == "opencv";
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("twin_int8")), 0);
  ModelInferRuntimeReport report;
  ASSERT_EQ(engine.GetRuntimeReport(&report), 0);
  // The report names the file that really runs, so it changes with the backend even though the
  // same path was given to Init.
  EXPECT_EQ(report.model_file, FixturePath(twin_runs ? "twin_float" : "twin_int8"));
  EXPECT_EQ(report.precision, twin_runs ? "float32" : "int8");
  // The file named keeps its word on metadata, whichever runs.
  std::string value;
  EXPECT_EQ(engine.GetModelMetadata("modelinfer.float_model", &value), 0);
  EXPECT_EQ(value, "twin_float.onnx");
  Buffers b(engine);
  ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
  for (size_t k = 0; k < 3; ++k) {
    const std::vector<float> v = b.Floats(k);
    // A sample is enough here. As 97 leaves remainder 5 when divided by 23, successive samples
    // fall on different places of the 23-step pattern.
    for (size_t i = 0; i < v.size(); i += 97) {
      ASSERT_EQ(v[i], Pattern(static_cast<int>(k), i) + (twin_runs ? 0.5f : 0.0f)) << k << " " << i;
    }
  }

  // A key that leaves the model's folder is refused by every backend; a twin
  // with other tensors where it would run; a twin that is not there leaves
  // the named file to run.
  const struct {
    const char* fixture;
    int status;
    // Fixture whose file the report must name, or null where no backend gets as far as a report.
    const char* runs;
  } cases[] = {
      {"twin_outside", MODEL_INFER_ERROR_MODEL_INVALID, nullptr},
      {"twin_dot_dot", MODEL_INFER_ERROR_MODEL_INVALID, nullptr},
      {"twin_mismatch", twin_runs ? MODEL_INFER_ERROR_MODEL_INVALID : MODEL_INFER_SUCCESS, "twin_mismatch"},
      {"twin_missing", MODEL_INFER_SUCCESS, "twin_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ModelInferEngine other;
    ASSERT_EQ(other.Init(FixturePath(c.fixture)), c.status);
    // Skips the rows without a loaded model. This also keeps a null `runs` from reaching
    // FixturePath, where making a string from it would be undefined.
    if (c.status != 0) continue;
    ASSERT_EQ(other.GetRuntimeReport(&report), 0);
    EXPECT_EQ(report.model_file, FixturePath(c.runs));
  }
}

// Every backend this build can run; ONNX Runtime where its library is bundled.
#ifdef VOSTREL_TEST_ONNXRUNTIME
const char* const kBackends[] = {"opencv", "onnxruntime"};
#else
const char* const kBackends[] = {"opencv"};
#endif

// The generator puts the backend's name into the test name, so results and filters show which
// backend ran. GoogleTest requires these names to be unique and to consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, Runtime_Engine, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<const char*>& backend) { return std::string(backend.param); });

TEST(Runtime_Device, AcceptsAutoAndCpuOnly) {
  ModelInferEngine engine;
  EXPECT_EQ(engine.GetRuntimeDevice(), AUTO);
  EXPECT_EQ(engine.SetRuntimeDevice(CPU), 0);
  EXPECT_EQ(engine.GetRuntimeDevice(), CPU);
  // None of these values is accepted, and a refused call must leave the earlier choice in place;
  // that is why CPU is set first and read back each time.
  for (int other : {1, 2, 3, 5, -1}) {
    EXPECT_NE(engine.SetRuntimeDevice(static_cast<ModelInferRuntimeDevice>(other)), 0) << other;
    EXPECT_EQ(engine.GetRuntimeDevice(), CPU);
  }
  EXPECT_EQ(engine.SetRuntimeDevice(AUTO), 0);
  EXPECT_EQ(engine.GetRuntimeDevice(), AUTO);
}

// This suite does not use the fixture class, so no backend is named here and the engine makes its
// own default choice.
TEST(Runtime_Device, PreprocessParamsDoNotChangeResults) {
  ModelInferEngine engine;
  EXPECT_EQ(engine.SetPreprocessParams({0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}), 0);
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  Buffers b(engine);
  ASSERT_EQ(engine.Inference(b.inputs, b.outputs), 0);
  // One element serves as the sample: 0.25 * (35 % 23) - 2 = 0.25 * 12 - 2 = 1.0, the same value
  // as without the parameters.
  EXPECT_EQ(b.Floats(0)[5], Pattern(0, 5));
}

}  // namespace
