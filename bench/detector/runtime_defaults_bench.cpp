// The runtime settings that matter for speed and memory, measured through
// Vostrel::inference on real video frames (tracking and posture on), so that
// the runtime's defaults can be chosen by figures instead of by guess:
//   - total frames/s of N instances on N host threads, for every candidate
//     setting and for the out-of-the-box one (no option set);
//   - per-frame latency of each of them (median and p90; single stream is N=1);
//   - CPU time per frame: the process's CPU time over the run, per frame of
//     all instances;
//   - resident memory per extra instance after init and warm-up, measured in
//     a fresh child process per setting;
// each quiet or under background load: busy processes of our own on half
// the CPUs this process may use (the other programs of a board); then a
// summary per condition: medians and spreads over the repetitions, each
// setting as a ratio of the best one found for its N, and the default's
// goals (CPU per frame against the most frugal setting, frames/s against the
// best, one stream against the fastest).
//
// Run it interleaved and repeated, pinned to the CPUs to measure on, e.g.
//   taskset -c 0-3 detector_runtime_defaults_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
// (bench/detector/runtime_defaults.sh does that on 2, 4 and all CPUs.)
// Own flags (after Google Benchmark's): --model=FILE --video=FILE
//   --instances=1,2,4,8 --workers=1,2,all (counts; all: one per CPU; unset:
//   the runtime's default) --pool=0,1 --spin=0,1 --arena=0,1
//   --load=0,1 (0 quiet, 1 with the background load)
//   --frames=40 (per instance and repetition) --warmup=5
//   --memory_instances=5 (below 2: no memory cases) --memory_threads=own|one
//   --summary_only=1
//   --candidates=NAME,... (in place of the grid: settings by the names the
//   summary prints, e.g. wall-pool1-spin1-arena0, or a profile as
//   profile-latency; "default" is always run)
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "vostrel/vostrel.h"

namespace {

// CPUs this process may run on (what `taskset` leaves it).
int AvailableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

constexpr int kUnsetWorkers = 0;  // the runtime's default count
constexpr int kAllWorkers = -1;   // one per CPU the process may use

// One candidate runtime setting; `out_of_the_box` sets no option at all, a
// `profile` only that.
struct Candidate {
  bool out_of_the_box = false;
  int workers = kAllWorkers;  // a count, kUnsetWorkers or kAllWorkers
  int pool = 0;
  int spin = 0;
  int arena = 1;
  std::string profile;

  static Candidate OutOfTheBox() {
    Candidate c;
    c.out_of_the_box = true;
    return c;
  }

  std::string Name() const {
    if (out_of_the_box) return "default";
    if (!profile.empty()) return "profile-" + profile;
    const std::string w =
        workers == kAllWorkers ? "all" : workers == kUnsetWorkers ? "unset" : std::to_string(workers);
    return "w" + w + "-pool" + std::to_string(pool) + "-spin" + std::to_string(spin) + "-arena" +
           std::to_string(arena);
  }

  std::vector<std::pair<std::string, std::string>> Options() const {
    if (out_of_the_box) return {};
    if (!profile.empty()) return {{"profile", profile}};
    std::vector<std::pair<std::string, std::string>> options = {
        {"shared_pool", std::to_string(pool)}, {"spinning", std::to_string(spin)}, {"memory_arena", std::to_string(arena)}};
    // An empty value asks for the runtime's default count.
    const int count = workers == kAllWorkers ? AvailableCpus() : workers;
    options.emplace_back("num_threads", count == kUnsetWorkers ? "" : std::to_string(count));
    return options;
  }
};

struct Config {
  std::string model = std::string(VOSTREL_BUILD_MODEL_DIR) + "/default.onnx";
  std::string video = std::string(VOSTREL_SAMPLE_DIR) + "/vtest.avi";
  std::vector<int> instances = {1, 2, 4, 8};
  std::vector<int> workers = {1, 2, kAllWorkers};
  std::vector<int> pool = {0, 1};
  std::vector<int> spin = {0, 1};
  std::vector<int> arena = {0, 1};
  std::vector<int> load = {0, 1};
  int frames = 40;
  int warmup = 5;
  int memory_instances = 5;
  bool memory_own_threads = true;
  bool summary_only = false;
  std::vector<std::string> candidates;  // named settings in place of the grid
  std::string memory_child;  // internal: run as the memory child of this setting
};

Config& TheConfig() {
  static Config config;
  return config;
}

// Decoded frames shared read-only by every instance.
std::vector<cv::Mat>& Frames() {
  static std::vector<cv::Mat> frames;
  return frames;
}

bool LoadFrames(const std::string& video, int count) {
  cv::VideoCapture capture(video);
  if (!capture.isOpened()) return false;
  cv::Mat frame;
  while (static_cast<int>(Frames().size()) < count && capture.read(frame)) Frames().push_back(frame.clone());
  return !Frames().empty();
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Keeps an instance's failure lines for the benchmark's error text; the
// per-frame lines are dropped.
void KeepErrors(vostrel::LogLevel level, const char* text, void* user_data) {
  if (level == vostrel::LogLevel::Error) *static_cast<std::string*>(user_data) += text;
}

// One camera: an initialised instance with tracking on, walking the frames
// from its own offset.
class Camera {
 public:
  // "" when ready, else why not.
  std::string Open(const Candidate& candidate, int index) {
    detector_.set_log_callback(KeepErrors, &errors_);
    for (const auto& option : candidate.Options()) {
      if (detector_.set_runtime_option(option.first.c_str(), option.second.c_str()) != 0) return errors_;
    }
    if (detector_.init(TheConfig().model.c_str()) != 0) return "init failed: " + errors_;
    VostrelParams params;
    params.enable_tracking = true;
    detector_.set_param(params);
    next_ = static_cast<size_t>(index) * 17;
    return "";
  }

  // False when a frame fails for another reason than "no usable person".
  bool Step() {
    const std::vector<cv::Mat>& frames = Frames();
    const cv::Mat& frame = frames[next_++ % frames.size()];
    const int rc = detector_.inference(frame.data, frame.rows, frame.cols, 3, result_, true);
    return rc == 0 || rc == -2;
  }

  int Workers() {
    vostrel::RuntimeReport report;
    return detector_.get_runtime_report(report) == 0 ? report.num_threads : 0;
  }

 private:
  std::string errors_;
  Vostrel detector_;
  PoseFrameResult result_;
  size_t next_ = 0;
};

// ---- background load ----

// The CPUs this process may use, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::vector<int> list;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return list;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &cpus)) list.push_back(c);
  }
  return list;
}

std::vector<pid_t>& LoadProcesses() {
  static std::vector<pid_t> pids;
  return pids;
}

// Busy processes on half the CPUs (at least one), each pinned to its own:
// what else a board runs beside the cameras. Started before a loaded case
// (Google Benchmark's Setup, with the load flag as the case's argument).
void StartLoad(const benchmark::State& state) {
  if (state.range(0) == 0) return;
  const std::vector<int> cpus = AllowedCpus();
  const size_t count = std::max<size_t>(1, cpus.size() / 2);
  for (size_t k = 0; k < count && k < cpus.size(); ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[k], &one);
      sched_setaffinity(0, sizeof(one), &one);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) LoadProcesses().push_back(pid);
  }
}

void StopLoad(const benchmark::State&) {
  for (pid_t pid : LoadProcesses()) kill(pid, SIGKILL);
  for (pid_t pid : LoadProcesses()) waitpid(pid, nullptr, 0);
  LoadProcesses().clear();
}

// The system's load averages (1, 5, 15 minutes), as uptime prints them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The nearest-rank value at `q` (0..1) of the samples.
double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5));
  return values[k];
}

// The middle value; the mean of the two middle ones for an even count.
double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t half = v.size() / 2;
  return v.size() % 2 == 1 ? v[half] : 0.5 * (v[half - 1] + v[half]);
}

// Runs on each of N host threads; every thread owns one instance. The
// argument is the load condition (StartLoad).
void BM_Throughput(benchmark::State& state, Candidate candidate) {
  Camera camera;
  const std::string why = camera.Open(candidate, state.thread_index());
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  for (int i = 0; i < TheConfig().warmup; ++i) camera.Step();
  std::vector<double> latency_ms;
  latency_ms.reserve(static_cast<size_t>(state.max_iterations));
  bool failed = false;
  double cpu_start = 0.0;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      cpu_start = ProcessCpuSeconds();
      first = false;
    }
    const auto start = std::chrono::steady_clock::now();
    failed |= !camera.Step();
    latency_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const double cpu = ProcessCpuSeconds() - cpu_start;
  if (failed) state.SkipWithError("an inference call failed");
  state.SetItemsProcessed(state.iterations());
  using benchmark::Counter;
  state.counters["lat_med_ms"] = Counter(Median(latency_ms), Counter::kAvgThreads);
  state.counters["lat_p90_ms"] = Counter(Percentile(latency_ms, 0.9), Counter::kAvgThreads);
  // Every thread saw about the whole run's process CPU: the average over
  // threads, per frame of all instances.
  state.counters["cpu_ms_per_frame"] = Counter(
      1000.0 * cpu / static_cast<double>(state.iterations() * state.threads()), Counter::kAvgThreads);
  state.counters["workers"] = Counter(camera.Workers(), Counter::kAvgThreads);
}

// The memory child: instances added one at a time, each initialised and
// warmed up before the resident size is read. With `own_threads` each one
// lives on a host thread of its own that stays, as a host's camera threads
// do (so each has its own malloc arena); otherwise all are made and run on
// this thread. Prints one line: "rss_kib <before> <after 1> <after 2> ...".
int RunMemoryChild(const Candidate& candidate, int instances, bool own_threads) {
  std::vector<long> rss = {ResidentKiB()};
  if (!own_threads) {
    std::vector<std::unique_ptr<Camera>> cameras;
    for (int k = 0; k < instances; ++k) {
      cameras.push_back(std::make_unique<Camera>());
      if (!cameras.back()->Open(candidate, k).empty()) return 1;
      for (int i = 0; i < TheConfig().warmup; ++i) cameras.back()->Step();
      rss.push_back(ResidentKiB());
    }
  } else {
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    bool done = false;
    bool failed = false;
    std::vector<std::thread> threads;
    for (int k = 0; k < instances; ++k) {
      threads.emplace_back([&, k] {
        Camera camera;
        const bool ok = camera.Open(candidate, k).empty();
        for (int i = 0; ok && i < TheConfig().warmup; ++i) camera.Step();
        std::unique_lock<std::mutex> lock(mutex);
        failed |= !ok;
        ++ready;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
      });
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return ready == k + 1; });
      rss.push_back(ResidentKiB());
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
    if (failed) return 1;
  }
  std::printf("rss_kib");
  for (long r : rss) std::printf(" %ld", r);
  std::printf("\n");
  return 0;
}

std::string SelfPath() {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : "";
}

// Runs the memory child for `candidate` and reads its line.
bool MeasureInChild(const Candidate& candidate, std::vector<long>* rss) {
  const Config& c = TheConfig();
  std::ostringstream command;
  command << "'" << SelfPath() << "' --memory_child=" << candidate.Name() << " --memory_instances=" << c.memory_instances
          << " --memory_threads=" << (c.memory_own_threads ? "own" : "one") << " --warmup=" << c.warmup
          << " '--model=" << c.model << "' '--video=" << c.video << "'";
  FILE* pipe = popen(command.str().c_str(), "r");
  if (pipe == nullptr) return false;
  char line[1024] = {};
  std::string text;
  while (std::fgets(line, sizeof(line), pipe) != nullptr) text += line;
  const int status = pclose(pipe);
  if (status != 0 || text.rfind("rss_kib", 0) != 0) return false;
  std::istringstream in(text.substr(7));
  long value = 0;
  while (in >> value) rss->push_back(value);
  return rss->size() == static_cast<size_t>(c.memory_instances) + 1;
}

void BM_Memory(benchmark::State& state, Candidate candidate) {
  std::vector<long> rss;
  for (auto _ : state) {
    if (!MeasureInChild(candidate, &rss)) {
      state.SkipWithError("memory child failed");
      return;
    }
  }
  // The least-squares slope over instances 1..K: one instance's reading
  // moves by a few MiB with what the C library happens to keep.
  const size_t k = rss.size() - 1;
  double mean_x = 0.0, mean_y = 0.0;
  for (size_t i = 1; i <= k; ++i) {
    mean_x += static_cast<double>(i) / static_cast<double>(k);
    mean_y += static_cast<double>(rss[i]) / static_cast<double>(k);
  }
  double sxy = 0.0, sxx = 0.0;
  for (size_t i = 1; i <= k; ++i) {
    sxy += (static_cast<double>(i) - mean_x) * (static_cast<double>(rss[i]) - mean_y);
    sxx += (static_cast<double>(i) - mean_x) * (static_cast<double>(i) - mean_x);
  }
  state.counters["first_MiB"] = static_cast<double>(rss[1] - rss[0]) / 1024.0;
  state.counters["per_extra_MiB"] = sxy / sxx / 1024.0;
}

// ---- summary ----

struct Samples {
  std::map<std::string, std::vector<double>> values;  // counter -> one per repetition
};

// Keeps every repetition's counters beside the console output.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run reads as text.
  explicit Collector(bool quiet)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), quiet_(quiet) {}

  bool ReportContext(const Context& context) override { return quiet_ || ConsoleReporter::ReportContext(context); }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) {
        errors_.push_back(run.benchmark_name() + ": " + run.error_message);
        continue;
      }
      std::string name = run.run_name.function_name;
      Samples& s = samples_[name];
      for (const auto& counter : run.counters) s.values[counter.first].push_back(counter.second.value);
    }
    if (!quiet_) ConsoleReporter::ReportRuns(runs);
  }

  const std::map<std::string, Samples>& samples() const { return samples_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  bool quiet_;
  std::map<std::string, Samples> samples_;
  std::vector<std::string> errors_;
};


// "median (min-max)" of a counter's repetitions.
std::string Spread(const std::vector<double>& v, int digits) {
  if (v.empty()) return "-";
  char text[96];
  std::snprintf(text, sizeof(text), "%.*f (%.*f-%.*f)", digits, Median(v), digits, *std::min_element(v.begin(), v.end()),
                digits, *std::max_element(v.begin(), v.end()));
  return text;
}

const std::vector<double>* Counter(const std::map<std::string, Samples>& all, const std::string& name,
                                   const std::string& counter) {
  const auto it = all.find(name);
  if (it == all.end()) return nullptr;
  const auto c = it->second.values.find(counter);
  return c == it->second.values.end() || c->second.empty() ? nullptr : &c->second;
}

std::string ThroughputName(int n, int load, const Candidate& c) {
  return "fps/N:" + std::to_string(n) + "/load" + std::to_string(load) + "/" + c.Name();
}
std::string MemoryName(const Candidate& c) { return "memory/" + c.Name(); }

// The median of a counter of a case, or -1 without results.
double MedianOf(const std::map<std::string, Samples>& all, const std::string& name, const std::string& counter) {
  const std::vector<double>* v = Counter(all, name, counter);
  return v == nullptr ? -1.0 : Median(*v);
}

void PrintCondition(const Collector& collector, const std::vector<Candidate>& candidates, int load) {
  const Config& config = TheConfig();
  const auto& all = collector.samples();
  std::printf("\n== %s ==\n", load == 0 ? "quiet (no load of our own)"
                                         : "background load: busy processes on half the CPUs");
  for (int n : config.instances) {
    double best_fps = 0.0;
    std::string best;
    for (const Candidate& c : candidates) {
      const double fps = MedianOf(all, ThroughputName(n, load, c), "items_per_second");
      if (!c.out_of_the_box && fps > best_fps) {
        best_fps = fps;
        best = c.Name();
      }
    }
    std::printf("\nN=%d instances on %d threads; best: %s\n", n, n, best.c_str());
    std::printf("  %-26s %-24s %-8s %-22s %-22s %-10s %s\n", "setting", "total frames/s", "ratio", "latency median ms",
                "latency p90 ms", "CPU ms/fr", "workers");
    std::vector<std::pair<double, const Candidate*>> order;
    for (const Candidate& c : candidates) order.emplace_back(MedianOf(all, ThroughputName(n, load, c), "items_per_second"), &c);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& entry : order) {
      const std::string name = ThroughputName(n, load, *entry.second);
      const std::vector<double>* fps = Counter(all, name, "items_per_second");
      if (fps == nullptr) {
        std::printf("  %-26s (no result)\n", entry.second->Name().c_str());
        continue;
      }
      std::printf("  %-26s %-24s %-8.3f %-22s %-22s %-10.1f %.0f\n", entry.second->Name().c_str(),
                  Spread(*fps, 1).c_str(), best_fps > 0 ? entry.first / best_fps : 0.0,
                  Spread(*Counter(all, name, "lat_med_ms"), 1).c_str(), Spread(*Counter(all, name, "lat_p90_ms"), 1).c_str(),
                  MedianOf(all, name, "cpu_ms_per_frame"), MedianOf(all, name, "workers"));
    }
  }

  // The default's goals: CPU per frame against the most frugal setting,
  // frames/s against the best, one stream against the fastest.
  std::printf("\ndefault against the others (%s):\n", load == 0 ? "quiet" : "loaded");
  for (int n : config.instances) {
    double best_fps = 0.0, least_cpu = 0.0, best_latency = 0.0;
    std::string frugal, fastest;
    for (const Candidate& c : candidates) {
      if (c.out_of_the_box) continue;
      const std::string name = ThroughputName(n, load, c);
      const double fps = MedianOf(all, name, "items_per_second");
      const double cpu = MedianOf(all, name, "cpu_ms_per_frame");
      const double latency = MedianOf(all, name, "lat_med_ms");
      if (fps < 0) continue;
      best_fps = std::max(best_fps, fps);
      if (frugal.empty() || cpu < least_cpu) least_cpu = cpu, frugal = c.Name();
      if (fastest.empty() || latency < best_latency) best_latency = latency, fastest = c.Name();
    }
    const std::string name = ThroughputName(n, load, Candidate::OutOfTheBox());
    const double fps = MedianOf(all, name, "items_per_second");
    if (fps < 0 || best_fps <= 0) continue;
    std::printf("  N=%d: frames/s %.3f of the best; CPU per frame %.2f of the most frugal (%s)", n, fps / best_fps,
                MedianOf(all, name, "cpu_ms_per_frame") / least_cpu, frugal.c_str());
    if (n == 1) {
      std::printf("; latency %.2f of the fastest (%s, %.1f ms)", MedianOf(all, name, "lat_med_ms") / best_latency,
                  fastest.c_str(), best_latency);
    }
    std::printf("\n");
  }
}

void PrintSummary(const Collector& collector, const std::vector<Candidate>& candidates, const std::string& load_before) {
  const Config& config = TheConfig();
  const auto& all = collector.samples();
  std::printf("\n== summary: medians over repetitions (min-max); ratio against the best candidate of the same N ==\n");
  std::printf("CPUs this process may use: %d; frames per instance and repetition: %d; model: %s\n", AvailableCpus(),
              config.frames, config.model.c_str());
  std::printf("load average before the run: %s; after: %s\n", load_before.c_str(), LoadAverage().c_str());
  for (int load : config.load) PrintCondition(collector, candidates, load);

  if (config.memory_instances >= 2) {
    std::printf("\nresident memory, %d instances %s, each after init + %d warm-up frames\n", config.memory_instances,
                config.memory_own_threads ? "on their own threads" : "on one thread", config.warmup);
    std::printf("  %-26s %-24s %s\n", "setting", "per extra instance MiB", "first instance MiB");
    for (const Candidate& c : candidates) {
      const std::vector<double>* extra = Counter(all, MemoryName(c), "per_extra_MiB");
      const std::vector<double>* first = Counter(all, MemoryName(c), "first_MiB");
      if (extra == nullptr) continue;
      std::printf("  %-26s %-24s %s\n", c.Name().c_str(), Spread(*extra, 1).c_str(), Spread(*first, 1).c_str());
    }
  }
  for (const std::string& e : collector.errors()) std::printf("error: %s\n", e.c_str());
}

// ---- flags ----

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> values;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    values.push_back(item == "all" ? kAllWorkers : item == "unset" ? kUnsetWorkers : std::atoi(item.c_str()));
  }
  return values;
}

bool ParseFlag(const char* arg, const char* name, std::string* value) {
  const std::string prefix = std::string("--") + name + "=";
  if (std::strncmp(arg, prefix.c_str(), prefix.size()) != 0) return false;
  *value = arg + prefix.size();
  return true;
}

bool ParseOwnFlags(int argc, char** argv) {
  Config& c = TheConfig();
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (ParseFlag(argv[i], "model", &v)) {
      c.model = v;
    } else if (ParseFlag(argv[i], "video", &v)) {
      c.video = v;
    } else if (ParseFlag(argv[i], "instances", &v)) {
      c.instances = ParseList(v);
    } else if (ParseFlag(argv[i], "workers", &v)) {
      c.workers = ParseList(v);
    } else if (ParseFlag(argv[i], "pool", &v)) {
      c.pool = ParseList(v);
    } else if (ParseFlag(argv[i], "spin", &v)) {
      c.spin = ParseList(v);
    } else if (ParseFlag(argv[i], "arena", &v)) {
      c.arena = ParseList(v);
    } else if (ParseFlag(argv[i], "load", &v)) {
      c.load = ParseList(v);
    } else if (ParseFlag(argv[i], "frames", &v)) {
      c.frames = std::max(1, std::atoi(v.c_str()));
    } else if (ParseFlag(argv[i], "warmup", &v)) {
      c.warmup = std::max(0, std::atoi(v.c_str()));
    } else if (ParseFlag(argv[i], "memory_instances", &v)) {
      c.memory_instances = std::atoi(v.c_str());
    } else if (ParseFlag(argv[i], "memory_threads", &v)) {
      c.memory_own_threads = v != "one";
    } else if (ParseFlag(argv[i], "summary_only", &v)) {
      c.summary_only = v == "1";
    } else if (ParseFlag(argv[i], "candidates", &v)) {
      std::istringstream in(v);
      std::string name;
      while (std::getline(in, name, ',')) c.candidates.push_back(name);
    } else if (ParseFlag(argv[i], "memory_child", &v)) {
      c.memory_child = v;
    } else {
      std::fprintf(stderr, "unknown flag: %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// The inverse of Candidate::Name.
bool ParseCandidate(const std::string& name, Candidate* candidate) {
  if (name == "default") {
    *candidate = Candidate::OutOfTheBox();
    return true;
  }
  Candidate c;
  if (name.rfind("profile-", 0) == 0 && name.size() > 8) {
    c.profile = name.substr(8);
    *candidate = c;
    return true;
  }
  char workers[16] = {};
  if (std::sscanf(name.c_str(), "w%15[^-]-pool%d-spin%d-arena%d", workers, &c.pool, &c.spin, &c.arena) != 4) return false;
  const std::string w = workers;
  c.workers = w == "all" ? kAllWorkers : w == "unset" ? kUnsetWorkers : std::atoi(workers);
  *candidate = c;
  return true;
}

// The named settings, or else the grid of the list flags; false for a name
// that is not a setting.
bool Candidates(std::vector<Candidate>* out) {
  const Config& config = TheConfig();
  std::vector<Candidate>& candidates = *out;
  candidates = {Candidate::OutOfTheBox()};
  if (!config.candidates.empty()) {
    for (const std::string& name : config.candidates) {
      Candidate c;
      if (!ParseCandidate(name, &c)) {
        std::fprintf(stderr, "not a setting: %s\n", name.c_str());
        return false;
      }
      if (!c.out_of_the_box) candidates.push_back(c);
    }
    return true;
  }
  for (int w : config.workers) {
    for (int p : config.pool) {
      for (int s : config.spin) {
        for (int a : config.arena) candidates.push_back(Candidate{false, w, p, s, a, ""});
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!ParseOwnFlags(argc, argv)) return 2;
  Config& config = TheConfig();
  // Out of the box means no MODELINFER_* setting from the caller's shell.
  for (const char* name : {"MODELINFER_BACKEND", "MODELINFER_NUM_THREADS", "MODELINFER_SHARED_POOL",
                           "MODELINFER_SPINNING", "MODELINFER_MEMORY_ARENA", "MODELINFER_PROFILE"}) {
    unsetenv(name);
  }
  std::vector<Candidate> candidates;
  if (!Candidates(&candidates)) return 2;

  if (!config.memory_child.empty()) {
    if (!LoadFrames(config.video, std::max(config.warmup, 1))) return 3;
    Candidate named;
    if (!ParseCandidate(config.memory_child, &named)) return 2;
    return RunMemoryChild(named, config.memory_instances, config.memory_own_threads);
  }

  if (!std::ifstream(config.model).good()) {
    std::fprintf(stderr, "model missing: %s\n", config.model.c_str());
    return 3;
  }
  if (!LoadFrames(config.video, 120)) {
    std::fprintf(stderr, "cannot read frames from %s\n", config.video.c_str());
    return 3;
  }

  for (int load : config.load) {
    for (int n : config.instances) {
      for (const Candidate& c : candidates) {
        benchmark::RegisterBenchmark(ThroughputName(n, load, c).c_str(), BM_Throughput, c)
            ->Arg(load)
            ->Setup(StartLoad)
            ->Teardown(StopLoad)
            ->Threads(n)
            ->Iterations(config.frames)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  if (config.memory_instances >= 2) {
    for (const Candidate& c : candidates) {
      // Spinning changes no allocation.
      if (c.spin != 0) continue;
      benchmark::RegisterBenchmark(MemoryName(c).c_str(), BM_Memory, c)->Iterations(1)->UseRealTime()->Unit(
          benchmark::kMillisecond);
    }
  }
  const std::string load_before = LoadAverage();
  Collector collector(config.summary_only);
  benchmark::RunSpecifiedBenchmarks(&collector);
  PrintSummary(collector, candidates, load_before);
  benchmark::Shutdown();
  return 0;
}
