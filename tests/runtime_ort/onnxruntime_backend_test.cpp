// The ONNX Runtime backend on its own: finding and refusing libraries, and
// running a graph. Tests that expect nothing to be loaded come first, so the
// binary also passes when run as one process (ctest runs each test alone).
#include "onnxruntime_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime_ort/thread_count.h"
#include "support/capture_output.h"
#include "support/tensor_info.h"

namespace {

using modelinfer::LoadOnnxRuntime;
using modelinfer::OnnxRuntimeLoadError;

// The library bundled into the build tree; "" when the build has none.
const std::string kRealLibrary = VOSTREL_TEST_ONNXRUNTIME_LIBRARY;

std::string TempPath(const std::string& name) { return ::testing::TempDir() + "ort_test_" + name; }

// Replaces an existing file of that name. The temporary stream is closed before the path is
// returned, so the caller can load the file at once.
std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = TempPath(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A file that cannot be opened yields an empty string, not an error; the caller has to check for
// it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs each location through both LoadOnnxRuntime and MakeOnnxRuntimeBackend, which must agree on
// the cause. It needs a process with no library loaded yet, since a loaded one changes the
// answers, as KeepsOneLibraryPerProcess shows.
TEST(OnnxRuntime_Load, RefusesWhatIsNotAUsableLibrary) {
  const std::string text_file = WriteFile("text.so", "this is not a shared library\n");
  // The folder may remain from an earlier run, so the result of mkdir is not checked; the case
  // only needs it to hold no library.
  const std::string empty_dir = TempPath("empty_dir");
  ::mkdir(empty_dir.c_str(), 0700);
  struct Case {
    const char* what;
    std::string location;
    OnnxRuntimeLoadError expected;
  };
  // The cases follow the stages of loading: finding the file, opening it, finding the entry point,
  // then asking for the API version. Locations are given both as folders and as files.
  const Case cases[] = {
      {"missing file", TempPath("does_not_exist.so.1"), OnnxRuntimeLoadError::kNotFound},
      {"directory without the library", empty_dir, OnnxRuntimeLoadError::kNotFound},
      {"text file", text_file, OnnxRuntimeLoadError::kNotLoadable},
      {"library without the entry point", VOSTREL_TEST_NOT_ORT_DIR, OnnxRuntimeLoadError::kNoEntryPoint},
      {"library with an older C API", VOSTREL_TEST_OLD_ORT_DIR "/libonnxruntime.so.1",
       OnnxRuntimeLoadError::kApiUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureOutput capture;
    EXPECT_EQ(LoadOnnxRuntime(c.location), c.expected);
    std::unique_ptr<modelinfer::Backend> backend;
    // Starts at kNone, which no case expects, so a call that fails without setting the cause is
    // noticed.
    OnnxRuntimeLoadError why = OnnxRuntimeLoadError::kNone;
    EXPECT_EQ(modelinfer::MakeOnnxRuntimeBackend(c.location, &backend, &why), MODEL_INFER_ERROR_NO_BACKEND);
    EXPECT_EQ(why, c.expected);
    EXPECT_EQ(backend, nullptr);
    // A refused library must not be recorded as the loaded one, or the later cases would be
    // measured against it.
    EXPECT_EQ(modelinfer::LoadedOnnxRuntimePath(), "");
    capture.stop();
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "");
  }
}

TEST(OnnxRuntime_Load, KeepsOneLibraryPerProcess) {
  if (kRealLibrary.empty()) GTEST_SKIP() << "no ONNX Runtime library in this build";
  // A directory naming the library through a link: the same file as the
  // library itself.
  const std::string dir = TempPath("link_dir");
  ::mkdir(dir.c_str(), 0700);
  // symlink fails when the name already exists, so a link left by an earlier run is removed first.
  // unlink may fail on the first run, which does no harm.
  const std::string link = dir + "/libonnxruntime.so.1";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(kRealLibrary.c_str(), link.c_str()), 0);

  // The first load goes through the link and the next names the target directly. Both must
  // succeed, so the libraries have to be compared as files and not as path strings.
  EXPECT_EQ(LoadOnnxRuntime(dir), OnnxRuntimeLoadError::kNone);
  const std::string version = modelinfer::LoadedOnnxRuntimeVersion();
  EXPECT_EQ(version.rfind("1.", 0), 0u) << version;
  EXPECT_NE(modelinfer::LoadedOnnxRuntimePath(), "");

  EXPECT_EQ(LoadOnnxRuntime(kRealLibrary), OnnxRuntimeLoadError::kNone);
  EXPECT_EQ(LoadOnnxRuntime(""), OnnxRuntimeLoadError::kNone);
  // In a fresh process this location gives kApiUnsupported; once a library is loaded, being a
  // different file is what gets reported.
  EXPECT_EQ(LoadOnnxRuntime(VOSTREL_TEST_OLD_ORT_DIR), OnnxRuntimeLoadError::kOtherLibraryLoaded);
  // A missing file is still reported as such, so the search comes before the comparison with the
  // loaded library.
  EXPECT_EQ(LoadOnnxRuntime(TempPath("does_not_exist.so.1")), OnnxRuntimeLoadError::kNotFound);
  // The two refusals above must leave the first library in place.
  EXPECT_EQ(modelinfer::LoadedOnnxRuntimeVersion(), version);
}

// pose_nchw_float: input "images" (1,3,64,64) float; outputs box_raw, cls_raw
// and kpt_raw over 84 anchors, equal to the fixture pattern for a black frame.
struct Fixture {
  modelinfer::BackendModel model;
  // expected[k] belongs to model.outputs[k]; the tests pair them by index.
  std::vector<std::vector<float>> expected;
};

using test_support::MakeInfo;

// The same formula as in the backend selection test, with k as the output's index: k = 2, i = 3
// gives (21 + 10) % 23 = 8, so 2.0 - 2.0 = 0.
std::vector<float> Pattern(int k, size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = 0.25f * static_cast<float>((i * 7 + k * 5) % 23) - 2.0f;
  return values;
}

// Describes the graph by hand, so names, types and shapes must match the generated fixture or Load
// refuses it. A missing fixture file leaves model.onnx empty instead of failing here.
Fixture PoseFixture() {
  Fixture f;
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  f.model.onnx = ReadFile(std::string(dir == nullptr ? "." : dir) + "/fixtures/pose_nchw_float.onnx");
  f.model.inputs = {MakeInfo("images", FLOAT32, {1, 3, 64, 64})};
  f.model.outputs = {MakeInfo("box_raw", FLOAT32, {1, 64, 84}), MakeInfo("cls_raw", FLOAT32, {1, 1, 84}),
                     MakeInfo("kpt_raw", FLOAT32, {1, 51, 84})};
  for (size_t k = 0; k < f.model.outputs.size(); ++k) {
    // Sizes are in bytes: box_raw has 64 * 84 = 5376 floats, so 21504 bytes.
    f.expected.push_back(Pattern(static_cast<int>(k), f.model.outputs[k].size / sizeof(float)));
  }
  return f;
}

// ASSERT cannot be used in a function that returns a value, so a failure is recorded and a null
// backend may come back; callers check for that before using it.
std::unique_ptr<modelinfer::Backend> MakeBackend() {
  std::unique_ptr<modelinfer::Backend> backend;
  OnnxRuntimeLoadError why = OnnxRuntimeLoadError::kNone;
  EXPECT_EQ(modelinfer::MakeOnnxRuntimeBackend(kRealLibrary, &backend, &why), MODEL_INFER_SUCCESS)
      << modelinfer::OnnxRuntimeLoadErrorText(why);
  return backend;
}

TEST(OnnxRuntime_Backend, RunsIntoTheCallersBuffersSilently) {
  if (kRealLibrary.empty()) GTEST_SKIP() << "no ONNX Runtime library in this build";
  Fixture f = PoseFixture();
  ASSERT_FALSE(f.model.onnx.empty()) << "fixture models not generated";

  CaptureOutput capture;
  std::unique_ptr<modelinfer::Backend> backend = MakeBackend();
  ASSERT_NE(backend, nullptr);
  EXPECT_STREQ(backend->Name(), "onnxruntime");
  modelinfer::BackendOptions options;
  options.num_threads = 1;
  ASSERT_EQ(backend->Load(f.model, options), MODEL_INFER_SUCCESS);

  const std::vector<float> black(3 * 64 * 64, 0.0f);
  std::vector<std::vector<float>> outputs;
  std::vector<float*> views;
  // 99 lies outside the pattern's range of -2.0 to 3.5, so an element Run leaves unwritten shows
  // up in the comparison.
  for (const std::vector<float>& e : f.expected) outputs.emplace_back(e.size(), 99.0f);
  // Run receives bare pointers without lengths, in the order of model.outputs, so the buffers must
  // already have the full size the model describes.
  for (std::vector<float>& o : outputs) views.push_back(o.data());
  ASSERT_EQ(backend->Run({black.data()}, views), MODEL_INFER_SUCCESS);
  capture.stop();
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
  for (size_t k = 0; k < outputs.size(); ++k) EXPECT_EQ(outputs[k], f.expected[k]) << f.model.outputs[k].name;
}

TEST(OnnxRuntime_Backend, StartsTheRequestedNumberOfWorkers) {
  if (kRealLibrary.empty()) GTEST_SKIP() << "no ONNX Runtime library in this build";
  Fixture f = PoseFixture();
  // The first environment starts a thread of the library's own that stays
  // for the process; a second backend keeps the environment alive.
  std::unique_ptr<modelinfer::Backend> keeper = MakeBackend();
  ASSERT_NE(keeper, nullptr);
  modelinfer::BackendOptions one;
  one.num_threads = 1;
  // Load the keeper before taking the base count, so that whatever it starts is part of the
  // baseline. With one thread it needs no extra workers of its own.
  ASSERT_EQ(keeper->Load(f.model, one), MODEL_INFER_SUCCESS);
  std::unique_ptr<modelinfer::Backend> backend = MakeBackend();
  ASSERT_NE(backend, nullptr);
  const int base = ThreadCount();
  // One thread must add no worker and three must add two.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    // The previous round's pool is gone.
    const int before = ThreadCountSettled(base);
    modelinfer::BackendOptions options;
    options.num_threads = threads;
    // Reloading replaces only the session and its pool.
    ASSERT_EQ(backend->Load(f.model, options), MODEL_INFER_SUCCESS);
    // If the first load's pool survived, three threads would show four extra workers here instead
    // of two.
    ASSERT_EQ(backend->Load(f.model, options), MODEL_INFER_SUCCESS);
    // The first load's pool is gone too.
    const int during = ThreadCountSettled(before + threads - 1);
    // The calling thread is one of the intra-op threads.
    EXPECT_EQ(during - before, threads - 1);
    // Destroy the old backend before making the next, so that its workers can end; assigning
    // directly would keep both alive for a moment. The keeper holds the environment meanwhile.
    backend.reset();
    backend = MakeBackend();
  }
}

TEST(OnnxRuntime_Backend, RefusesADescriptionTheGraphDoesNotBear) {
  if (kRealLibrary.empty()) GTEST_SKIP() << "no ONNX Runtime library in this build";
  std::unique_ptr<modelinfer::Backend> backend = MakeBackend();
  ASSERT_NE(backend, nullptr);
  // These buffers have the sizes of the correct description, so a refused Run cannot be put down
  // to them.
  std::vector<float> in(3 * 64 * 64), box(64 * 84), cls(84), kpt(51 * 84);
  const std::vector<float*> outs = {box.data(), cls.data(), kpt.data()};
  EXPECT_EQ(backend->Run({in.data()}, outs), MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED) << "before Load";

  struct Case {
    const char* what;
    void (*change)(modelinfer::BackendModel*);
  };
  // Most cases alter one property of one tensor. {1, 1, 83} changes the element count, while {1,
  // 84, 1} keeps the 84 elements, so only a comparison of the dimensions can catch it.
  const Case cases[] = {
      {"not ONNX", [](modelinfer::BackendModel* m) { m->onnx = "not a model"; }},
      {"unknown output", [](modelinfer::BackendModel* m) { m->outputs[1].name = "score"; }},
      {"wrong output size", [](modelinfer::BackendModel* m) { m->outputs[1] = MakeInfo("cls_raw", FLOAT32, {1, 1, 83}); }},
      {"same size, other shape", [](modelinfer::BackendModel* m) { m->outputs[1] = MakeInfo("cls_raw", FLOAT32, {1, 84, 1}); }},
      {"uint8 input for a float graph", [](modelinfer::BackendModel* m) { m->inputs[0].type = UINT8; }},
      {"unknown input", [](modelinfer::BackendModel* m) { m->inputs[0].name = "frame"; }},
  };
  const Fixture good = PoseFixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Work on a copy, so that changes do not add up from case to case and the good model stays
    // intact for the last Load.
    modelinfer::BackendModel model = good.model;
    c.change(&model);
    CaptureOutput capture;
    EXPECT_EQ(backend->Load(model, modelinfer::BackendOptions()), MODEL_INFER_ERROR_MODEL_INVALID);
    // A refused Load must leave nothing to run, with the same error as before the first Load.
    EXPECT_EQ(backend->Run({in.data()}, outs), MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED);
    capture.stop();
    EXPECT_EQ(capture.out() + capture.err(), "");
  }
  // A refused description leaves the backend able to load a good one.
  EXPECT_EQ(backend->Load(good.model, modelinfer::BackendOptions()), MODEL_INFER_SUCCESS);
}

}  // namespace
