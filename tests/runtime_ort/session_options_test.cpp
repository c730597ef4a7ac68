// ONNX Runtime session settings on the real libmodelinfer.so: the worker
// count in effect, the process's shared pool, spinning and the memory arena,
// each taken, run and reported; and engines on many threads making and
// dropping the process's environment at once.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/model_infer_engine.h"
#include "runtime_ort/thread_count.h"

namespace {

std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_MODEL_DIR");
  return std::string(dir == nullptr ? "" : dir) + "/fixtures/" + name + ".onnx";
}

using Options = std::vector<std::pair<std::string, std::string>>;

// An engine on ONNX Runtime with `options`; Init's status in *status.
std::unique_ptr<ModelInferEngine> MakeEngine(const Options& options, int* status) {
  auto engine = std::make_unique<ModelInferEngine>();
  EXPECT_EQ(engine->SetRuntimeOption("backend", "onnxruntime"), 0);
  for (const auto& o : options) EXPECT_EQ(engine->SetRuntimeOption(o.first, o.second), 0) << o.first;
  *status = engine->Init(FixturePath("pose_nchw_float"));
  return engine;
}

std::unique_ptr<ModelInferEngine> MakeEngine(const Options& options) {
  int status = 0;
  std::unique_ptr<ModelInferEngine> engine = MakeEngine(options, &status);
  EXPECT_EQ(status, 0);
  return engine;
}

std::string Setting(const ModelInferEngine& engine, const std::string& key) {
  ModelInferRuntimeReport report;
  EXPECT_EQ(engine.GetRuntimeReport(&report), 0);
  for (const ModelInferRuntimeSetting& s : report.settings) {
    if (s.key == key) return s.value;
  }
  ADD_FAILURE() << "no report entry for " << key;
  return "";
}

int Workers(const ModelInferEngine& engine) {
  ModelInferRuntimeReport report;
  EXPECT_EQ(engine.GetRuntimeReport(&report), 0);
  return report.num_threads;
}

// Black frame through pose_nchw_float: the number of output values that
// differ from the fixture's pattern, or -1 when the run fails.
int WrongOutputs(ModelInferEngine& engine) {
  std::vector<float> input(3 * 64 * 64, 0.0f);
  std::vector<std::vector<float>> out = {std::vector<float>(64 * 84), std::vector<float>(84),
                                         std::vector<float>(51 * 84)};
  std::vector<ModelInferTensor> inputs{ModelInferTensor(input)};
  std::vector<ModelInferTensor> outputs;
  for (std::vector<float>& o : out) outputs.emplace_back(o);
  if (engine.Inference(inputs, outputs) != 0) return -1;
  int wrong = 0;
  for (size_t j = 0; j < out.size(); ++j) {
    for (size_t i = 0; i < out[j].size(); ++i) {
      wrong += out[j][i] != 0.25f * static_cast<float>((i * 7 + j * 5) % 23) - 2.0f;
    }
  }
  return wrong;
}

int AvailableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  EXPECT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
  return CPU_COUNT(&cpus);
}

// The latency profile's shared pool: ten workers, every CPU on fewer.
int LatencyThreads() { return std::min(AvailableCpus(), 10); }

class OnnxRuntime_Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"MODELINFER_BACKEND", "MODELINFER_ONNXRUNTIME_LIBRARY", "MODELINFER_NUM_THREADS",
                             "MODELINFER_SHARED_POOL", "MODELINFER_SPINNING", "MODELINFER_MEMORY_ARENA",
                             "MODELINFER_PROFILE"}) {
      unsetenv(name);
    }
    // The library's first environment starts a thread of its own that stays
    // for the process: have it running before counting.
    MakeEngine({{"num_threads", "1"}});
  }
};

TEST_F(OnnxRuntime_Settings, SessionStartsItsWorkersAndStopsThemWithTheEngine) {
  std::unique_ptr<ModelInferEngine> keeper = MakeEngine({{"num_threads", "1"}});
  for (int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    const int before = ThreadCount();
    std::unique_ptr<ModelInferEngine> engine = MakeEngine({{"num_threads", std::to_string(threads)}});
    // The calling thread is one of the workers.
    EXPECT_EQ(ThreadCount() - before, threads - 1);
    EXPECT_EQ(Workers(*engine), threads);
    EXPECT_EQ(Setting(*engine, "shared_pool"), "0");
    EXPECT_EQ(WrongOutputs(*engine), 0);
    engine.reset();
    EXPECT_EQ(ThreadCountSettled(before), before);
  }
}

TEST_F(OnnxRuntime_Settings, SharedPoolServesEveryEngineThatAsksForIt) {
  const int before = ThreadCount();
  // The first engine makes the pool with its worker count.
  std::unique_ptr<ModelInferEngine> a = MakeEngine({{"shared_pool", "1"}, {"num_threads", "3"}});
  EXPECT_EQ(ThreadCount() - before, 2);
  // Later ones join it whatever count they ask for, and start nothing.
  std::unique_ptr<ModelInferEngine> b = MakeEngine({{"shared_pool", "1"}, {"num_threads", "2"}});
  EXPECT_EQ(ThreadCount() - before, 2);
  for (ModelInferEngine* e : {a.get(), b.get()}) {
    EXPECT_EQ(Workers(*e), 3);
    EXPECT_EQ(Setting(*e, "num_threads"), "3");
    EXPECT_EQ(Setting(*e, "shared_pool"), "1");
    EXPECT_EQ(WrongOutputs(*e), 0);
  }
  // An engine with a pool of its own beside them.
  std::unique_ptr<ModelInferEngine> own = MakeEngine({{"num_threads", "2"}});
  EXPECT_EQ(ThreadCount() - before, 3);
  EXPECT_EQ(Setting(*own, "shared_pool"), "0");
  EXPECT_EQ(WrongOutputs(*own), 0);

  // The pool lives as long as one engine on the environment does.
  a.reset();
  EXPECT_EQ(WrongOutputs(*b), 0);
  b.reset();
  own.reset();
  EXPECT_EQ(ThreadCountSettled(before), before);
}

TEST_F(OnnxRuntime_Settings, SharedPoolIsRefusedWhileTheEnvironmentHasNone) {
  std::unique_ptr<ModelInferEngine> plain = MakeEngine({{"num_threads", "1"}});
  int status = 0;
  std::unique_ptr<ModelInferEngine> shared = MakeEngine({{"shared_pool", "1"}}, &status);
  EXPECT_EQ(status, MODEL_INFER_ERROR_RUNTIME_INIT_FAILED);
  ModelInferRuntimeReport report;
  EXPECT_EQ(shared->GetRuntimeReport(&report), MODEL_INFER_ERROR_NOT_INITIALIZED);
  std::string why;
  EXPECT_EQ(shared->GetInitFailureReason(&why), 0);
  EXPECT_EQ(why,
            "shared_pool 1 needs the process's shared ONNX Runtime pool, and the environment in use was made without "
            "one by an engine still loaded (destroy that engine first, or set shared_pool on every engine)");
  // Once no engine holds the environment, it is made again with the pool.
  plain.reset();
  EXPECT_EQ(shared->Init(FixturePath("pose_nchw_float")), 0);
  EXPECT_EQ(Setting(*shared, "shared_pool"), "1");
  EXPECT_EQ(WrongOutputs(*shared), 0);
}

TEST_F(OnnxRuntime_Settings, SpinningAndArenaAreTakenAndReported) {
  for (const char* pool : {"0", "1"}) {
    for (const char* spinning : {"0", "1"}) {
      for (const char* arena : {"0", "1"}) {
        SCOPED_TRACE(std::string("shared_pool ") + pool + ", spinning " + spinning + ", memory_arena " + arena);
        std::unique_ptr<ModelInferEngine> engine = MakeEngine(
            {{"shared_pool", pool}, {"spinning", spinning}, {"memory_arena", arena}, {"num_threads", "2"}});
        EXPECT_EQ(Setting(*engine, "spinning"), spinning);
        EXPECT_EQ(Setting(*engine, "memory_arena"), arena);
        EXPECT_EQ(Setting(*engine, "shared_pool"), pool);
        for (int round = 0; round < 3; ++round) EXPECT_EQ(WrongOutputs(*engine), 0);
      }
    }
  }
  // Defaults: one worker of its own, asleep when idle, without the arena.
  std::unique_ptr<ModelInferEngine> engine = MakeEngine({});
  EXPECT_EQ(Setting(*engine, "num_threads"), "1");
  EXPECT_EQ(Setting(*engine, "spinning"), "0");
  EXPECT_EQ(Setting(*engine, "memory_arena"), "0");
  EXPECT_EQ(Setting(*engine, "shared_pool"), "0");
  EXPECT_EQ(Setting(*engine, "profile"), "frugal");
}

TEST_F(OnnxRuntime_Settings, OutOfTheBoxEnginesRunOnTheirCallingThreadsAlone) {
  const int before = ThreadCount();
  {
    std::unique_ptr<ModelInferEngine> a = MakeEngine({});
    std::unique_ptr<ModelInferEngine> b = MakeEngine({});
    // One worker is the calling thread: no thread is started.
    EXPECT_EQ(ThreadCount() - before, 0);
    for (ModelInferEngine* e : {a.get(), b.get()}) {
      EXPECT_EQ(Workers(*e), 1);
      EXPECT_EQ(Setting(*e, "shared_pool"), "0");
      EXPECT_EQ(Setting(*e, "spinning"), "0");
      EXPECT_EQ(WrongOutputs(*e), 0);
    }
    // A worker count of its own means workers of its own, asleep when
    // idle, unless spinning is asked for as well.
    std::unique_ptr<ModelInferEngine> own = MakeEngine({{"num_threads", "2"}});
    EXPECT_EQ(ThreadCount() - before, 1);
    EXPECT_EQ(Setting(*own, "shared_pool"), "0");
    EXPECT_EQ(Setting(*own, "spinning"), "0");
    EXPECT_EQ(WrongOutputs(*own), 0);
  }
  EXPECT_EQ(ThreadCountSettled(before), before);
  // Nor does the default join a shared pool that another engine made.
  std::unique_ptr<ModelInferEngine> pooled = MakeEngine({{"shared_pool", "1"}, {"num_threads", "3"}});
  std::unique_ptr<ModelInferEngine> plain = MakeEngine({});
  EXPECT_EQ(ThreadCount() - before, 2);
  EXPECT_EQ(Setting(*plain, "shared_pool"), "0");
  EXPECT_EQ(Workers(*plain), 1);
  EXPECT_EQ(WrongOutputs(*plain), 0);
}

TEST_F(OnnxRuntime_Settings, TheLatencyProfileSharesOneSpinningPool) {
  const int threads = LatencyThreads();
  const int before = ThreadCount();
  std::unique_ptr<ModelInferEngine> a = MakeEngine({{"profile", "latency"}});
  std::unique_ptr<ModelInferEngine> b = MakeEngine({{"profile", "latency"}});
  EXPECT_EQ(ThreadCount() - before, threads - 1);
  for (ModelInferEngine* e : {a.get(), b.get()}) {
    EXPECT_EQ(Workers(*e), threads);
    EXPECT_EQ(Setting(*e, "shared_pool"), "1");
    EXPECT_EQ(Setting(*e, "spinning"), "1");
    EXPECT_EQ(Setting(*e, "profile"), "latency");
    EXPECT_EQ(WrongOutputs(*e), 0);
  }
  // Settings given win over the profile's: workers of its own, asleep.
  std::unique_ptr<ModelInferEngine> calm =
      MakeEngine({{"profile", "latency"}, {"num_threads", "3"}, {"spinning", "0"}});
  EXPECT_EQ(Setting(*calm, "shared_pool"), "0");
  EXPECT_EQ(Setting(*calm, "spinning"), "0");
  EXPECT_EQ(Workers(*calm), 3);
  a.reset();
  b.reset();
  calm.reset();
  EXPECT_EQ(ThreadCountSettled(before), before);

  // The first engine's spinning setting is the pool's.
  std::unique_ptr<ModelInferEngine> first = MakeEngine({{"profile", "latency"}, {"spinning", "0"}});
  std::unique_ptr<ModelInferEngine> next = MakeEngine({{"profile", "latency"}});
  EXPECT_EQ(Setting(*first, "shared_pool"), "1");
  EXPECT_EQ(Setting(*next, "spinning"), "0");
}

TEST_F(OnnxRuntime_Settings, TheLatencyProfileTakesWorkersOfItsOwnWhenThePoolCannotBeHad) {
  // Made without a pool, the environment has none to offer: unlike an
  // explicit request, the profile does not fail for it.
  std::unique_ptr<ModelInferEngine> plain = MakeEngine({{"num_threads", "1"}});
  const int before = ThreadCount();
  std::unique_ptr<ModelInferEngine> engine = MakeEngine({{"profile", "latency"}});
  EXPECT_EQ(Setting(*engine, "shared_pool"), "0");
  EXPECT_EQ(Setting(*engine, "spinning"), "1");
  EXPECT_EQ(Workers(*engine), LatencyThreads());
  EXPECT_EQ(ThreadCount() - before, LatencyThreads() - 1);
  EXPECT_EQ(WrongOutputs(*engine), 0);
}

TEST_F(OnnxRuntime_Settings, SharedPoolKeepsTheSpinningItWasMadeWith) {
  std::unique_ptr<ModelInferEngine> first = MakeEngine({{"shared_pool", "1"}, {"spinning", "0"}});
  std::unique_ptr<ModelInferEngine> second = MakeEngine({{"shared_pool", "1"}, {"spinning", "1"}});
  EXPECT_EQ(Setting(*second, "spinning"), "0");
  EXPECT_EQ(WrongOutputs(*second), 0);
}

// Bytes the C heap holds from the system, all arenas and mapped blocks.
size_t HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.arena + info.hblkhd;
}

// Without the arena a session takes its working memory afresh in every run.
// A host keeps allocating between frames; the heap must give the session
// its freed block again instead of growing by one block per run.
TEST_F(OnnxRuntime_Settings, RunsWithoutTheArenaReuseTheirWorkingMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C heap measured here";
#endif
  std::unique_ptr<ModelInferEngine> engine = MakeEngine({{"memory_arena", "0"}, {"num_threads", "1"}});
  for (int run = 0; run < 20; ++run) ASSERT_EQ(WrongOutputs(*engine), 0);
  std::vector<std::unique_ptr<char[]>> kept;
  size_t kept_bytes = 0;
  const size_t before = HeapBytes();
  constexpr int kRuns = 300;
  for (int run = 0; run < kRuns; ++run) {
    ASSERT_EQ(WrongOutputs(*engine), 0);
    for (size_t size = 8; size <= 120; size += 8) {
      kept.emplace_back(new char[size]);
      kept_bytes += size + 16;  // with the heap's own header
    }
  }
  const size_t growth = HeapBytes() - before;
  EXPECT_LT(growth, kept_bytes + (1u << 20)) << "the heap grew by " << growth / kRuns << " bytes per run";
}

TEST_F(OnnxRuntime_Settings, EnginesOnManyThreadsMakeAndDropTheEnvironmentSafely) {
  // Each thread makes, runs and drops engines with and without the shared
  // pool, so the environment is made and destroyed under concurrent use. An
  // engine may be refused the pool when another holds the environment
  // without one; nothing else may fail.
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::vector<int> bad(kThreads, 0);
  std::vector<int> ran(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad, &ran] {
      for (int round = 0; round < kRounds; ++round) {
        const bool shared = (t + round) % 2 == 0;
        ModelInferEngine engine;
        engine.SetRuntimeOption("backend", "onnxruntime");
        engine.SetRuntimeOption("num_threads", "2");
        engine.SetRuntimeOption("shared_pool", shared ? "1" : "0");
        const int status = engine.Init(FixturePath("pose_nchw_float"));
        if (status != 0) {
          bad[t] += !(shared && status == MODEL_INFER_ERROR_RUNTIME_INIT_FAILED);
          continue;
        }
        ModelInferRuntimeReport report;
        bad[t] += engine.GetRuntimeReport(&report) != 0;
        for (const ModelInferRuntimeSetting& s : report.settings) {
          if (s.key == "shared_pool") bad[t] += s.value != (shared ? "1" : "0");
        }
        for (int k = 0; k < 3; ++k) bad[t] += WrongOutputs(engine) != 0;
        ++ran[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(bad[t], 0) << "thread " << t;
    total += ran[t];
  }
  // Engines without the pool are never refused: at least half ran.
  EXPECT_GE(total, kThreads * kRounds / 2);
}

}  // namespace
