// Backend choice through the runtime settings, on the real libmodelinfer.so:
// "auto" prefers ONNX Runtime, falls back to OpenCV DNN when the library is
// missing or unusable, and "onnxruntime" then reports NO_BACKEND.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/model_infer_engine.h"
#include "runtime_ort/mapped_files.h"
#include "support/capture_output.h"

namespace {

// A null pointer must not reach std::string, so an unset variable counts as an empty folder and
// the path starts at "/fixtures/".
std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir == nullptr ? "" : dir) + "/fixtures/" + name + ".onnx";
}

std::string TempPath(const std::string& name) { return ::testing::TempDir() + "ort_selection_" + name; }

// Black frame through pose_nchw_float: every output equals the generator's
// pattern(k, i), the same on both backends.
void ExpectExactPoseOutputs(ModelInferEngine& engine) {
  // The ASSERT macros here return from this helper only. A calling test goes on with its own
  // checks after a failure.
  ASSERT_EQ(engine.GetInputCount(), 1u);
  ASSERT_EQ(engine.GetOutputCount(), 3u);
  ModelInferTensorInfo in_info;
  ASSERT_EQ(engine.GetInputInfo(0, &in_info), 0);
  // The reported size is in bytes, hence the division.
  std::vector<float> input(in_info.size / sizeof(float), 0.0f);
  std::vector<std::vector<float>> out(3);
  std::vector<ModelInferTensor> inputs{ModelInferTensor(input)};
  std::vector<ModelInferTensor> outputs;
  for (size_t j = 0; j < 3; ++j) {
    ModelInferTensorInfo info;
    ASSERT_EQ(engine.GetOutputInfo(j, &info), 0);
    // The pattern runs from -2.0 to 3.5, so 99 can't occur in it and an element that Inference
    // leaves unwritten shows up as a mismatch.
    out[j].assign(info.size / sizeof(float), 99.0f);
    // The tensor refers to the buffer of out[j], which is read back below, so the vector must have
    // its final size before this point.
    outputs.emplace_back(out[j]);
  }
  ASSERT_EQ(engine.Inference(inputs, outputs), 0);
  for (size_t j = 0; j < 3; ++j) {
    for (size_t i = 0; i < out[j].size(); ++i) {
      // For output 1, element 3: (21 + 5) % 23 is 3, and 0.75 - 2 gives -1.25. All the values are
      // multiples of 0.25, which float holds exactly, so the comparison needs no tolerance.
      const float want = 0.25f * static_cast<float>((i * 7 + j * 5) % 23) - 2.0f;
      if (out[j][i] != want) {
        ADD_FAILURE() << "output " << j << " element " << i << ": " << out[j][i] << " != " << want;
        return;
      }
    }
  }
}

class OnnxRuntime_Selection : public ::testing::Test {
 protected:
  // The environment belongs to the whole process. Clearing it here, which also happens after a
  // failed ASSERT, keeps one test's choice out of the next, where defaults may be expected.
  void TearDown() override {
    unsetenv("MODELINFER_BACKEND");
    unsetenv("MODELINFER_ONNXRUNTIME_LIBRARY");
  }
};

struct Unusable {
  const char* what;
  // Either a file or a folder. For a folder, the expected reason names libonnxruntime.so.1 inside
  // it.
  std::string location;
  std::string reason;  // how the report's fallback reason starts
};

std::vector<Unusable> UnusableLibraries() {
  const std::string text = TempPath("text.so.1");
  // The temporary stream closes at the end of this statement, so the text is on disk before an
  // engine tries to load it.
  std::ofstream(text) << "not a library\n";
  const std::string missing = TempPath("missing/libonnxruntime.so.1");
  return {
      {"missing file", missing, "library not found: " + missing},
      // The loader's own words follow, naming the file.
      {"text file", text, "file is not a loadable shared library: " + text},
      {"library without the entry point", VOSTREL_TEST_NOT_ORT_DIR,
       std::string("library exports no OrtGetApiBase: ") + VOSTREL_TEST_NOT_ORT_DIR + "/libonnxruntime.so.1"},
      {"library with an older C API", VOSTREL_TEST_OLD_ORT_DIR,
       std::string("library's C API is older than required: ") + VOSTREL_TEST_OLD_ORT_DIR + "/libonnxruntime.so.1"},
  };
}

TEST_F(OnnxRuntime_Selection, AutoFallsBackToOpenCvSilentlyAndReportsWhy) {
  for (const Unusable& u : UnusableLibraries()) {
    // The environment pass comes first and leaves its variable set. The option pass has to clear
    // it, so that the option alone supplies the location.
    for (const bool as_option : {false, true}) {
      SCOPED_TRACE(std::string(u.what) + (as_option ? ", option" : ", environment"));
      setenv("MODELINFER_BACKEND", "auto", 1);
      ModelInferEngine engine;
      if (as_option) {
        // Replaces a variable that names the real library.
        unsetenv("MODELINFER_ONNXRUNTIME_LIBRARY");
        ASSERT_EQ(engine.SetRuntimeOption("onnxruntime_library", u.location), 0);
      } else {
        setenv("MODELINFER_ONNXRUNTIME_LIBRARY", u.location.c_str(), 1);
      }
      // Covers both loading and running. If an ASSERT leaves the loop early, the destructor ends
      // the capture.
      CaptureOutput capture;
      ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
      ExpectExactPoseOutputs(engine);
      // Stopped before the remaining checks, so that their failure messages are printed and not
      // captured.
      capture.stop();
      EXPECT_EQ(capture.out() + capture.err(), "");
      // This looks at the whole process, so it also needs every earlier engine to have let go of
      // the real library.
      EXPECT_EQ(MappedFiles("libonnxruntime.so"), std::vector<std::string>());

      ModelInferRuntimeReport report;
      ASSERT_EQ(engine.GetRuntimeReport(&report), 0);
      EXPECT_EQ(report.backend, "opencv");
      EXPECT_EQ(report.requested_backend, "auto");
      // rfind with position 0 tests only the start of the string, so whatever follows the expected
      // prefix, such as the loader's message, may vary.
      EXPECT_EQ(report.fallback_reason.rfind(u.reason, 0), 0u) << report.fallback_reason;
    }
  }
}

// A backend asked for by name has no fallback: Init fails, the engine shows no inputs and gives no
// report, and the cause is available only through GetInitFailureReason.
TEST_F(OnnxRuntime_Selection, ForcedOnnxRuntimeReportsAnUnusableLibrary) {
  for (const Unusable& u : UnusableLibraries()) {
    SCOPED_TRACE(u.what);
    setenv("MODELINFER_BACKEND", "onnxruntime", 1);
    setenv("MODELINFER_ONNXRUNTIME_LIBRARY", u.location.c_str(), 1);
    ModelInferEngine engine;
    CaptureOutput capture;
    EXPECT_EQ(engine.Init(FixturePath("pose_nchw_float")), MODEL_INFER_ERROR_NO_BACKEND);
    EXPECT_EQ(engine.GetInputCount(), 0u);
    ModelInferRuntimeReport report;
    EXPECT_EQ(engine.GetRuntimeReport(&report), MODEL_INFER_ERROR_NOT_INITIALIZED);
    capture.stop();
    EXPECT_EQ(capture.out() + capture.err(), "");
    // Why, in the fallback report's words.
    std::string why;
    EXPECT_EQ(engine.GetInitFailureReason(&why), 0);
    EXPECT_EQ(why.rfind("the onnxruntime backend cannot be used: " + u.reason, 0), 0u) << why;
    EXPECT_EQ(engine.GetInitFailureReason(nullptr), MODEL_INFER_ERROR_NULL_BUFFER);
    // A later Init that succeeds has no reason left.
    unsetenv("MODELINFER_BACKEND");
    // The library variable still names the unusable file. This Init of the same engine succeeds
    // because the default choice is "auto", which can fall back to OpenCV.
    EXPECT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
    // The string still holds the earlier reason, so the check below also proves that the call
    // overwrites it.
    EXPECT_EQ(engine.GetInitFailureReason(&why), 0);
    EXPECT_EQ(why, "");
  }
}

TEST_F(OnnxRuntime_Selection, FindsTheLibraryBesideTheRuntime) {
  for (const char* requested : {"auto", "onnxruntime", ""}) {
    SCOPED_TRACE(requested);
    setenv("MODELINFER_BACKEND", requested, 1);
    unsetenv("MODELINFER_ONNXRUNTIME_LIBRARY");
    ModelInferEngine engine;
    ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
    ExpectExactPoseOutputs(engine);
    // Read while the engine is alive and holds the library. Exactly one path each also rules out a
    // second copy loaded from another folder.
    const std::vector<std::string> runtime = MappedFiles("libmodelinfer.so");
    const std::vector<std::string> ort = MappedFiles("libonnxruntime.so");
    ASSERT_EQ(runtime.size(), 1u);
    ASSERT_EQ(ort.size(), 1u);
    EXPECT_EQ(DirectoryOf(ort[0]), DirectoryOf(runtime[0]));
  }
}

// Sets no variable and no option, so it relies on the earlier tests' TearDown to see the defaults.
TEST_F(OnnxRuntime_Selection, ReportNamesTheLoadedLibraryAndTheDefaultThreadCount) {
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  ModelInferRuntimeReport report;
  ASSERT_EQ(engine.GetRuntimeReport(&report), 0);
  EXPECT_EQ(report.backend, "onnxruntime");
  EXPECT_EQ(report.requested_backend, "auto");
  EXPECT_EQ(report.fallback_reason, "");
  // One worker, whatever the CPUs.
  EXPECT_EQ(report.num_threads, 1);
  const std::vector<std::string> ort = MappedFiles("libonnxruntime.so");
  ASSERT_EQ(ort.size(), 1u);
  // Without this flag, a report lacking the entry would pass, as the loop would check nothing.
  bool named = false;
  for (const ModelInferRuntimeSetting& s : report.settings) {
    if (s.key != "onnxruntime_library") continue;
    named = true;
    EXPECT_EQ(s.value, ort[0]);
    EXPECT_EQ(s.source, "default");
    EXPECT_TRUE(s.applies);
  }
  EXPECT_TRUE(named);
}

TEST_F(OnnxRuntime_Selection, OpenCvForcedLeavesTheLibraryUnloaded) {
  setenv("MODELINFER_BACKEND", "opencv", 1);
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  ExpectExactPoseOutputs(engine);
  // The outputs match on either backend, so only the mappings show that ONNX Runtime was not
  // loaded.
  EXPECT_EQ(MappedFiles("libonnxruntime.so"), std::vector<std::string>());
}

}  // namespace
