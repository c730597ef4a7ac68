// Runtime settings through both channels, MODELINFER_* variables and
// SetRuntimeOption: one reading rule, option over environment over default,
// and what the engine's report says it applied. Runs on OpenCV DNN, which
// every build has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/model_infer_engine.h"

namespace {

// An unset VOSTREL_MODEL_DIR counts as an empty prefix, because a std::string must not be built
// from a null pointer.
std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir == nullptr ? "" : dir) + "/fixtures/" + name + ".onnx";
}

// Clear() unsets exactly these names. A setting whose variable is missing here would leak in from
// the caller's shell, or from one test into the next.
const char* const kVariables[] = {
    "MODELINFER_BACKEND",          "MODELINFER_ONNXRUNTIME_LIBRARY", "MODELINFER_NUM_THREADS",
    "MODELINFER_FUSE_SILU",        "MODELINFER_SHARED_POOL",         "MODELINFER_SPINNING",
    "MODELINFER_MEMORY_ARENA",     "MODELINFER_MAX_TENSOR_BYTES",    "MODELINFER_MAX_MODEL_BYTES",
    "MODELINFER_MAX_FILE_BYTES",   "MODELINFER_PROFILE"};

// The environment belongs to the whole process, so it is reset on both sides of each test: before,
// against what the shell exported, and after, against what the test itself set, even when an
// ASSERT ended it early.
class Runtime_Settings : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // Every variable unset, except the backend: OpenCV DNN.
  static void Clear() {
    for (const char* name : kVariables) unsetenv(name);
    // Must follow the loop, which unsets this variable too. As a result a backend that no option
    // replaces is reported with source "environment", where other untouched settings say
    // "default".
    setenv("MODELINFER_BACKEND", "opencv", 1);
  }
};

// The report's entry for `key`; fails the test when absent.
ModelInferRuntimeSetting Entry(const ModelInferEngine& engine, const std::string& key) {
  // Uses EXPECT and ADD_FAILURE because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one. When the key is absent the caller gets a
  // default-constructed entry and carries on with its own comparisons.
  ModelInferRuntimeReport report;
  EXPECT_EQ(engine.GetRuntimeReport(&report), 0);
  for (const ModelInferRuntimeSetting& s : report.settings) {
    if (s.key == key) return s;
  }
  ADD_FAILURE() << "no report entry for " << key;
  return ModelInferRuntimeSetting();
}

// One row drives both channels: value goes in unchanged through variable and then through key, and
// effective is the text the report must give back. For " 3" that is "3", since blanks around a
// value are dropped, while blanks inside it, as in "2 2", make it invalid.
struct Case {
  const char* key;
  const char* variable;
  const char* value;
  const char* effective;  // nullptr: the value is refused
};

// Fed to a model on OpenCV DNN, so backend values stay with it.
const Case kCases[] = {
    {"backend", "MODELINFER_BACKEND", "opencv", "opencv"},
    {"backend", "MODELINFER_BACKEND", " opencv\t", "opencv"},
    {"backend", "MODELINFER_BACKEND", "opencv ", "opencv"},
    {"backend", "MODELINFER_BACKEND", "OpenCV", nullptr},
    {"backend", "MODELINFER_BACKEND", "open cv", nullptr},
    {"num_threads", "MODELINFER_NUM_THREADS", "2", "2"},
    {"num_threads", "MODELINFER_NUM_THREADS", " 3", "3"},
    {"num_threads", "MODELINFER_NUM_THREADS", "3 ", "3"},
    {"num_threads", "MODELINFER_NUM_THREADS", "\t1\n", "1"},
    {"num_threads", "MODELINFER_NUM_THREADS", "0", nullptr},
    {"num_threads", "MODELINFER_NUM_THREADS", "1025", nullptr},
    {"num_threads", "MODELINFER_NUM_THREADS", "-2", nullptr},
    {"num_threads", "MODELINFER_NUM_THREADS", "+2", nullptr},
    {"num_threads", "MODELINFER_NUM_THREADS", "2x", nullptr},
    {"num_threads", "MODELINFER_NUM_THREADS", "2 2", nullptr},
    {"num_threads", "MODELINFER_NUM_THREADS", "99999999999999999999", nullptr},
    {"fuse_silu", "MODELINFER_FUSE_SILU", "0", "0"},
    {"fuse_silu", "MODELINFER_FUSE_SILU", " 1 ", "1"},
    {"fuse_silu", "MODELINFER_FUSE_SILU", "yes", nullptr},
    {"fuse_silu", "MODELINFER_FUSE_SILU", "2", nullptr},
    {"fuse_silu", "MODELINFER_FUSE_SILU", "00", nullptr},
    {"onnxruntime_library", "MODELINFER_ONNXRUNTIME_LIBRARY", "  /no/such/dir/lib.so.1 ", "/no/such/dir/lib.so.1"},
    {"shared_pool", "MODELINFER_SHARED_POOL", "1", "1"},
    {"shared_pool", "MODELINFER_SHARED_POOL", "on", nullptr},
    {"spinning", "MODELINFER_SPINNING", " 1", "1"},
    {"spinning", "MODELINFER_SPINNING", "true", nullptr},
    {"memory_arena", "MODELINFER_MEMORY_ARENA", "0\t", "0"},
    {"memory_arena", "MODELINFER_MEMORY_ARENA", "off", nullptr},
    {"profile", "MODELINFER_PROFILE", " latency", "latency"},
    {"profile", "MODELINFER_PROFILE", "frugal", "frugal"},
    {"profile", "MODELINFER_PROFILE", "Latency", nullptr},
    {"profile", "MODELINFER_PROFILE", "fast", nullptr},
    // The fixture's largest tensor, its input, is 49152 bytes.
    {"max_tensor_bytes", "MODELINFER_MAX_TENSOR_BYTES", " 49152 ", "49152"},
    {"max_tensor_bytes", "MODELINFER_MAX_TENSOR_BYTES", "0", nullptr},
    {"max_model_bytes", "MODELINFER_MAX_MODEL_BYTES", "1e9", nullptr},
    {"max_model_bytes", "MODELINFER_MAX_MODEL_BYTES", "1000000\n", "1000000"},
    {"max_file_bytes", "MODELINFER_MAX_FILE_BYTES", "18446744073709551615", "18446744073709551615"},
    {"max_file_bytes", "MODELINFER_MAX_FILE_BYTES", "18446744073709551616", nullptr},
};

// Each row runs twice with a fresh engine, first through the environment and then through
// SetRuntimeOption. The channels differ in when a bad value shows: a variable is refused by Init,
// an option at once by SetRuntimeOption, which leaves Init able to succeed.
TEST_F(Runtime_Settings, OneReadingRuleThroughEitherChannel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + "=\"" + c.value + "\"");
    {
      SCOPED_TRACE("environment");
      setenv(c.variable, c.value, 1);
      ModelInferEngine engine;
      if (c.effective == nullptr) {
        // Through the environment a bad backend has an error code of its own, and the other
        // settings share INVALID_ARGUMENT. The option channel below returns INVALID_ARGUMENT for
        // the backend as well.
        const int refused = std::string(c.key) == "backend" ? MODEL_INFER_ERROR_INVALID_BACKEND_FLAG
                                                            : MODEL_INFER_ERROR_INVALID_ARGUMENT;
        EXPECT_EQ(engine.Init(FixturePath("pose_nchw_float")), refused);
      } else {
        ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
        const ModelInferRuntimeSetting entry = Entry(engine, c.key);
        EXPECT_EQ(entry.value, c.effective);
        EXPECT_EQ(entry.source, "environment");
      }
      // Needed before the option half: a refused value left in the environment, such as "0" for
      // num_threads, would make the Init there fail although the option was rejected.
      Clear();
    }
    {
      SCOPED_TRACE("option");
      ModelInferEngine engine;
      EXPECT_EQ(engine.SetRuntimeOption(c.key, c.value),
                c.effective == nullptr ? MODEL_INFER_ERROR_INVALID_ARGUMENT : MODEL_INFER_SUCCESS);
      // A refused value changes nothing: Init runs on the default.
      ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
      const ModelInferRuntimeSetting entry = Entry(engine, c.key);
      if (c.effective != nullptr) {
        EXPECT_EQ(entry.value, c.effective);
        EXPECT_EQ(entry.source, "option");
      } else if (std::string(c.key) == "backend") {
        // Clear() keeps MODELINFER_BACKEND at "opencv", so a refused backend option falls back to
        // that variable and not to the built-in default.
        EXPECT_EQ(entry.source, "environment");
      } else {
        EXPECT_EQ(entry.source, "default");
      }
    }
  }
}

TEST_F(Runtime_Settings, OptionRefusesUnknownKeysAndBytesTheEnvironmentCannotHold) {
  ModelInferEngine engine;
  // Keys are matched exactly, without the trimming that values get: " num_threads" is unknown
  // although " 3" is a good value. Case matters, and the variable's name is not accepted as a key.
  for (const char* key : {"threads", "NUM_THREADS", " num_threads", "num_threads ", "", "MODELINFER_NUM_THREADS"}) {
    EXPECT_EQ(engine.SetRuntimeOption(key, "2"), MODEL_INFER_ERROR_INVALID_ARGUMENT) << "key \"" << key << "\"";
  }
  // The explicit length keeps the NUL byte in the string. Without it the constructor would stop at
  // the NUL and pass a plain "2", which is valid.
  EXPECT_EQ(engine.SetRuntimeOption("num_threads", std::string("2\0", 2)), MODEL_INFER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(engine.SetRuntimeOption("onnxruntime_library", std::string("a\0b", 3)), MODEL_INFER_ERROR_INVALID_ARGUMENT);
  // The upper bound is accepted (not run: it would start 1024 threads).
  EXPECT_EQ(engine.SetRuntimeOption("num_threads", "1024"), 0);
}

TEST_F(Runtime_Settings, OptionReplacesTheEnvironmentForItsEngineOnly) {
  // Either of these variables would make Init fail if it were used, so the successful Inits below
  // prove that an option shadows its variable completely, even an invalid one.
  setenv("MODELINFER_NUM_THREADS", "not a number", 1);
  setenv("MODELINFER_BACKEND", "no-such-backend", 1);
  ModelInferEngine engine;
  ASSERT_EQ(engine.SetRuntimeOption("num_threads", "2"), 0);
  ASSERT_EQ(engine.SetRuntimeOption("backend", "opencv"), 0);
  // Kept for every later Init of the engine.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
    EXPECT_EQ(Entry(engine, "num_threads").value, "2");
    EXPECT_EQ(Entry(engine, "num_threads").source, "option");
    EXPECT_EQ(Entry(engine, "backend").source, "option");
  }
  ModelInferEngine other;
  // No options were set on this engine, so it meets both bad variables, and the backend's error is
  // the one returned. Once the backend is corrected, the thread count's INVALID_ARGUMENT comes
  // through.
  EXPECT_EQ(other.Init(FixturePath("pose_nchw_float")), MODEL_INFER_ERROR_INVALID_BACKEND_FLAG);
  setenv("MODELINFER_BACKEND", "opencv", 1);
  EXPECT_EQ(other.Init(FixturePath("pose_nchw_float")), MODEL_INFER_ERROR_INVALID_ARGUMENT);
  // The same engine now succeeds, which shows that Init reads the environment anew on each call
  // and that earlier failures do not stick.
  setenv("MODELINFER_NUM_THREADS", "3", 1);
  ASSERT_EQ(other.Init(FixturePath("pose_nchw_float")), 0);
  EXPECT_EQ(Entry(other, "num_threads").value, "3");
  EXPECT_EQ(Entry(other, "num_threads").source, "environment");
}

TEST_F(Runtime_Settings, ByteBudgetOptionsBindInit) {
  // pose_nchw_float's input is its largest tensor: 49152 bytes.
  ModelInferEngine engine;
  // One byte under the largest tensor is refused and the exact size is accepted, so the limit is
  // inclusive. The second call also shows that a later option replaces an earlier one and that
  // Init can be retried after a refusal.
  ASSERT_EQ(engine.SetRuntimeOption("max_tensor_bytes", "49151"), 0);
  EXPECT_EQ(engine.Init(FixturePath("pose_nchw_float")), MODEL_INFER_ERROR_MODEL_INVALID);
  ASSERT_EQ(engine.SetRuntimeOption("max_tensor_bytes", "49152"), 0);
  EXPECT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
}

TEST_F(Runtime_Settings, EmptyMeansTheDefault) {
  // Through the environment an empty or blank value is as good as unset;
  // an empty option also replaces a variable that is set.
  setenv("MODELINFER_FUSE_SILU", " ", 1);
  ModelInferEngine engine;
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  // The blank variable yields the default "1" and is reported as "default", not "environment", as
  // if it had never been set.
  EXPECT_EQ(Entry(engine, "fuse_silu").value, "1");
  EXPECT_EQ(Entry(engine, "fuse_silu").source, "default");

  setenv("MODELINFER_FUSE_SILU", "0", 1);
  // The variable's "0" is valid and would win if the option were ignored. The empty option selects
  // the default "1" instead, yet the source reads "option", because that channel made the choice.
  ASSERT_EQ(engine.SetRuntimeOption("fuse_silu", ""), 0);
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  EXPECT_EQ(Entry(engine, "fuse_silu").value, "1");
  EXPECT_EQ(Entry(engine, "fuse_silu").source, "option");

  // Only the acceptance of a blank backend is checked here; the next call replaces it before Init,
  // so the model still runs on OpenCV DNN.
  ASSERT_EQ(engine.SetRuntimeOption("backend", "\t"), 0);
  ASSERT_EQ(engine.SetRuntimeOption("backend", "opencv"), 0);
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  EXPECT_EQ(Entry(engine, "backend").value, "opencv");
}

TEST_F(Runtime_Settings, ReportNeedsASuccessfulInit) {
  ModelInferEngine engine;
  ModelInferRuntimeReport report;
  EXPECT_EQ(engine.GetRuntimeReport(&report), MODEL_INFER_ERROR_NOT_INITIALIZED);
  // The null check comes before the state check: this engine is not initialized either, yet
  // NULL_BUFFER is returned. The same call after a successful Init gives the same code.
  EXPECT_EQ(engine.GetRuntimeReport(nullptr), MODEL_INFER_ERROR_NULL_BUFFER);
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  EXPECT_EQ(engine.GetRuntimeReport(nullptr), MODEL_INFER_ERROR_NULL_BUFFER);
  EXPECT_EQ(engine.GetRuntimeReport(&report), 0);
  // A failed Init also discards the model loaded before it, so the report that was available a
  // moment ago is refused again.
  EXPECT_EQ(engine.Init(FixturePath("no_such_model")), MODEL_INFER_ERROR_IO);
  EXPECT_EQ(engine.GetRuntimeReport(&report), MODEL_INFER_ERROR_NOT_INITIALIZED);
}

// What each backend applies is checked per backend in runtime_test.cpp.
TEST_F(Runtime_Settings, ReportListsEverySettingAndOpenCvsPoolAsItIsNow) {
  ModelInferEngine engine;
  ASSERT_EQ(engine.SetRuntimeOption("num_threads", "2"), 0);
  ASSERT_EQ(engine.Init(FixturePath("pose_nchw_float")), 0);
  ModelInferRuntimeReport report;
  ASSERT_EQ(engine.GetRuntimeReport(&report), 0);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test: "4.x"
  // passes and "14.x" does not.
  EXPECT_EQ(report.backend_version.rfind("4.", 0), 0u) << report.backend_version;
  EXPECT_EQ(report.num_threads, 2);
  std::vector<std::string> keys;
  for (const ModelInferRuntimeSetting& s : report.settings) keys.push_back(s.key);
  // Vector equality also checks order and duplicates, so a setting added to the report, or moved
  // within it, has to be changed here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "onnxruntime_library", "num_threads", "fuse_silu",
                                            "shared_pool", "spinning", "memory_arena", "profile", "max_tensor_bytes",
                                            "max_model_bytes", "max_file_bytes"}));

  // OpenCV's pool belongs to the process: another engine's Init moves it,
  // and the report says so.
  ModelInferEngine other;
  ASSERT_EQ(other.SetRuntimeOption("num_threads", "3"), 0);
  ASSERT_EQ(other.Init(FixturePath("pose_nchw_float")), 0);
  ASSERT_EQ(engine.GetRuntimeReport(&report), 0);
  // The first engine asked for 2 threads and was not initialized again, yet it now reports 3. The
  // field is therefore read from OpenCV when the report is made, not remembered from Init.
  EXPECT_EQ(report.num_threads, 3);
}

}  // namespace
