#include "onnxruntime_backend.h"

#include "runtime_settings.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// The C++ wrapper must not look the API up by itself: OrtGetApiBase is
// resolved from the dlopen'ed library, never linked.
#ifndef ORT_API_MANUAL_INIT
#define ORT_API_MANUAL_INIT
#endif
#include <onnxruntime_cxx_api.h>

namespace modelinfer {
namespace {

using GetApiBaseFn = const OrtApiBase* (*)();

// The one library this process uses, once loaded. It is never closed:
// sessions, their thread pools and the environment live inside it, and its
// own destructors run at exit.
struct LoadedLibrary {
  bool loaded = false;
  std::string path;
  std::string version;
  dev_t device = 0;
  ino_t inode = 0;
};

// Closes a library that was opened but refused.
struct CloseLibrary {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, CloseLibrary>;

std::mutex& LibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

LoadedLibrary& Library() {
  static LoadedLibrary library;
  return library;
}

bool StatFile(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// Directory of the shared object that holds this code (libmodelinfer.so),
// with a trailing slash; "" when the loader cannot tell.
std::string OwnDirectory() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&LoadOnnxRuntime), &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string self = info.dli_fname;
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash + 1);
}

// The dynamic loader's last error text; "" when it has none.
std::string LoaderError() {
  const char* text = ::dlerror();
  return text == nullptr ? "" : text;
}

// Loads one candidate; `name` is a path (with a slash) or a bare file name
// for the dynamic linker's search. *detail names the file or quotes the
// loader on failure. Requires the library mutex held.
OnnxRuntimeLoadError TryLoad(const std::string& name, std::string* detail) {
  const bool is_path = name.find('/') != std::string::npos;
  struct stat st {};
  if (is_path && !StatFile(name, &st)) {
    *detail = name;
    return OnnxRuntimeLoadError::kNotFound;
  }

  LibraryHandle handle(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (handle == nullptr) {
    *detail = LoaderError();
    return is_path ? OnnxRuntimeLoadError::kNotLoadable : OnnxRuntimeLoadError::kNotFound;
  }
  const auto get_api_base = reinterpret_cast<GetApiBaseFn>(::dlsym(handle.get(), "OrtGetApiBase"));
  if (get_api_base == nullptr) {
    *detail = name;
    return OnnxRuntimeLoadError::kNoEntryPoint;
  }
  const OrtApiBase* base = get_api_base();
  // A library older than the headers answers null for our API version, and
  // the wrapper would dereference that null on its first call.
  const OrtApi* api = base == nullptr ? nullptr : base->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    *detail = name + " (C API version " + std::to_string(ORT_API_VERSION) + " needed)";
    return OnnxRuntimeLoadError::kApiUnsupported;
  }

  LoadedLibrary& library = Library();
  Dl_info info{};
  std::string path = name;
  if (::dladdr(reinterpret_cast<const void*>(get_api_base), &info) != 0 && info.dli_fname != nullptr) {
    path = info.dli_fname;
  }
  if (StatFile(path, &st)) {
    library.device = st.st_dev;
    library.inode = st.st_ino;
  }
  const char* version = base->GetVersionString == nullptr ? nullptr : base->GetVersionString();
  library.version = version == nullptr ? "" : version;
  library.path = path;
  library.loaded = true;
  handle.release();  // kept open for the life of the process, see LoadedLibrary
  Ort::InitApi(api);
  return OnnxRuntimeLoadError::kNone;
}

// Requires the library mutex held.
OnnxRuntimeLoadError LoadLocked(const std::string& location, std::string* detail) {
  LoadedLibrary& library = Library();
  if (location.empty()) {
    if (library.loaded) return OnnxRuntimeLoadError::kNone;
    const std::string own_dir = OwnDirectory();
    if (!own_dir.empty()) {
      std::string beside_detail;
      const OnnxRuntimeLoadError beside = TryLoad(own_dir + kOnnxRuntimeLibraryName, &beside_detail);
      if (beside == OnnxRuntimeLoadError::kNone) return beside;
      const OnnxRuntimeLoadError searched = TryLoad(kOnnxRuntimeLibraryName, detail);
      // A broken file beside us says more than an empty search path.
      if (searched == OnnxRuntimeLoadError::kNotFound && beside != OnnxRuntimeLoadError::kNotFound) {
        *detail = beside_detail;
        return beside;
      }
      return searched;
    }
    return TryLoad(kOnnxRuntimeLibraryName, detail);
  }

  std::string file = location;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (file.back() != '/') file += '/';
    file += kOnnxRuntimeLibraryName;
  }
  // A bare name would be searched for; a setting names a file, so anchor it.
  if (file.find('/') == std::string::npos) file = "./" + file;
  if (library.loaded) {
    if (!StatFile(file, &st)) {
      *detail = file;
      return OnnxRuntimeLoadError::kNotFound;
    }
    if (st.st_dev == library.device && st.st_ino == library.inode) return OnnxRuntimeLoadError::kNone;
    *detail = file + " while " + library.path + " is loaded";
    return OnnxRuntimeLoadError::kOtherLibraryLoaded;
  }
  return TryLoad(file, detail);
}

// ORT logs through its environment; every message is dropped so that the
// runtime stays silent.
void DiscardLog(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// CPUs this process may run on: "all threads" for a default thread count.
int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// What an engine gets for the settings it leaves unset, by profile (figures:
// docs/onnxruntime.md, bench/detector/runtime_defaults.sh).
//
// frugal, the default: one worker per engine, asleep when idle, no pool to
// share. Any second worker costs CPU time at once (the calling thread
// busy-waits for its share at every operator), gains a lone stream little
// with the int8 default model, and makes cameras fight for cores a board
// also needs for capture and decoding; one worker each wins once the cores
// are shared.
//
// latency: the process's shared pool of kLatencyThreads workers (every CPU
// when fewer), spinning: the lowest latency of one stream where cores are
// free, at about 5 times the CPU time per frame. On a quiet machine every
// CPU was fastest on 4 and 8 CPUs, ten of fifteen on 15 (4.8-4.9 ms against
// 5.3-5.7 with eight, 6.1-6.6 with eleven); one pool keeps several cameras
// from multiplying spinning threads.
constexpr int kLatencyThreads = 10;
// The arena gave no steady gain with either shipped file (a quiet re-run on
// 2, 4 and 15 CPUs: 0.69-1.35x the frames/s of plain allocation, behind in
// 10 of 12 eight-camera cases) and costs 4 MiB per instance with the int8
// file, 30 MiB with the float one; without it a session's blocks go through
// our own allocator, which reuses them.
constexpr bool kDefaultMemoryArena = false;

struct ProfileDefaults {
  int num_threads;
  bool shared_pool;
  bool spinning;
};

ProfileDefaults DefaultsOf(bool latency_profile) {
  if (latency_profile) return {std::min(AvailableCpus(), kLatencyThreads), true, true};
  return {1, false, false};
}

// The CPU allocator of every session that runs without ONNX Runtime's arena.
// ONNX Runtime's own takes each block with an aligned operator new, which
// glibc serves by carving an oversized chunk and handing the cut-off tail
// to its small-chunk caches: the freed block is then exactly its own size,
// walled in by that tail, while the next request of the same size needs
// more. Without an arena a session allocates its whole working memory (17
// MB for the default model) in every run, so each run took fresh heap and
// resident memory grew by that much per frame whenever anything of the
// host's lived on between runs. A block taken with plain malloc and aligned
// here fits its own freed chunk again.
class PlainCpuAllocator {
 public:
  // The allocator to register with a new environment; null when the
  // library cannot describe CPU memory. Requires the library loaded.
  static OrtAllocator* Get() {
    static PlainCpuAllocator* const instance = Make();  // lives as long as the loaded library
    return instance == nullptr ? nullptr : &instance->base_;
  }

 private:
  // What ONNX Runtime's kernels expect of every block they are given.
  static constexpr size_t kAlignment = 64;

  static PlainCpuAllocator* Make() {
    OrtMemoryInfo* info = nullptr;
    OrtStatus* status = Ort::GetApi().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info);
    if (status != nullptr) {
      Ort::GetApi().ReleaseStatus(status);
      return nullptr;
    }
    auto* allocator = new (std::nothrow) PlainCpuAllocator();
    if (allocator == nullptr) {
      Ort::GetApi().ReleaseMemoryInfo(info);
      return nullptr;
    }
    allocator->info_ = info;
    return allocator;
  }

  PlainCpuAllocator() {
    base_.version = ORT_API_VERSION;
    base_.Alloc = &Alloc;
    base_.Free = &Free;
    base_.Info = &Info;
  }

  // Throws std::bad_alloc as ONNX Runtime's own allocator does: a null block
  // is not checked everywhere it is used.
  static void* ORT_API_CALL Alloc(OrtAllocator*, size_t size) {
    if (size == 0) return nullptr;
    if (size > SIZE_MAX - kAlignment - sizeof(void*)) throw std::bad_alloc();
    void* raw = std::malloc(size + kAlignment + sizeof(void*));
    if (raw == nullptr) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
    void** block = reinterpret_cast<void**>((start + kAlignment - 1) & ~uintptr_t{kAlignment - 1});
    block[-1] = raw;
    return block;
  }

  static void ORT_API_CALL Free(OrtAllocator*, void* block) {
    if (block != nullptr) std::free(static_cast<void**>(block)[-1]);
  }

  static const OrtMemoryInfo* ORT_API_CALL Info(const OrtAllocator* self) {
    return reinterpret_cast<const PlainCpuAllocator*>(self)->info_;
  }

  OrtAllocator base_{};  // first: ONNX Runtime hands back its address as the allocator's
  OrtMemoryInfo* info_ = nullptr;
};
static_assert(std::is_standard_layout_v<PlainCpuAllocator>, "Info casts the OrtAllocator back to its holder");

// The worker pool of the process's environment, when it has one.
struct SharedPool {
  bool present = false;
  int num_threads = 0;  // the calling thread included
  bool spinning = false;
};

// The process's one ONNX Runtime environment (the library holds a single one
// per process and hands out that one to every later request, whatever
// threading it asks for). Made when the first backend loads a model and
// destroyed when the last one lets go, so that whether it carries a shared
// pool, and of what size, is decided afresh once no session is left.
class Environment {
 public:
  // One backend's hold on the environment, let go when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Reset(); }

    void Reset() {
      if (env_ == nullptr) return;
      env_ = nullptr;
      Environment::Release();
    }
    Ort::Env& env() const { return *env_; }
    const SharedPool& pool() const { return pool_; }
    // Whether the environment carries PlainCpuAllocator for its sessions.
    bool plain_allocator() const { return plain_allocator_; }

   private:
    friend class Environment;
    Ort::Env* env_ = nullptr;  // a view of the environment, which it does not own
    SharedPool pool_;
    bool plain_allocator_ = false;
  };

  // Requires `lease` empty. Ensures: true with `lease` holding the
  // environment (made now with `wanted` as its pool when none exists); false,
  // with *why saying which, when the environment cannot be made, or when a
  // pool is wanted and the environment in use has none.
  static bool Acquire(const SharedPool& wanted, Lease* lease, std::string* why) {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.users == 0) {
      try {
        if (wanted.present) {
          Ort::ThreadingOptions threading;
          threading.SetGlobalIntraOpNumThreads(wanted.num_threads);
          threading.SetGlobalInterOpNumThreads(1);
          threading.SetGlobalSpinControl(wanted.spinning ? 1 : 0);
          state.env.emplace(threading, DiscardLog, nullptr, ORT_LOGGING_LEVEL_FATAL, "modelinfer");
        } else {
          state.env.emplace(ORT_LOGGING_LEVEL_FATAL, "modelinfer", DiscardLog, nullptr);
        }
      } catch (const std::exception& e) {
        state.env.reset();
        *why = std::string("ONNX Runtime's environment cannot be made: ") + e.what();
        return false;
      }
      state.pool = wanted.present ? wanted : SharedPool();
      // Without it sessions keep ONNX Runtime's own allocator: they run, only
      // with the heap growth described at PlainCpuAllocator.
      state.plain_allocator = false;
      if (OrtAllocator* plain = PlainCpuAllocator::Get()) {
        OrtStatus* status = Ort::GetApi().RegisterAllocator(*state.env, plain);
        state.plain_allocator = status == nullptr;
        if (status != nullptr) Ort::GetApi().ReleaseStatus(status);
      }
    } else if (wanted.present && !state.pool.present) {
      *why =
          "shared_pool 1 needs the process's shared ONNX Runtime pool, and the environment in use was made without "
          "one by an engine still loaded (destroy that engine first, or set shared_pool on every engine)";
      return false;
    }
    ++state.users;
    lease->env_ = &*state.env;
    lease->pool_ = state.pool;
    lease->plain_allocator_ = state.plain_allocator;
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Ort::Env> env;
    int users = 0;
    SharedPool pool;
    bool plain_allocator = false;
    // At exit, with engines never destroyed, the library's own statics may
    // already be gone: leave the environment to the end of the process.
    ~State() {
      if (users > 0 && env.has_value()) env->release();
    }
  };

  static State& TheState() {
    static State state;
    return state;
  }

  static void Release() {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.users == 0) {
      state.env.reset();
      state.pool = SharedPool();
    }
  }
};

ONNXTensorElementDataType ElementTypeOf(DataType type) {
  switch (type) {
    case FLOAT32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case UINT8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
    default: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  }
}

// One tensor the session reads or writes, over a caller's buffer.
struct TensorPlan {
  std::string name;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;
  size_t count = 0;
};

TensorPlan PlanOf(const ModelInferTensorInfo& info, ONNXTensorElementDataType element_type) {
  TensorPlan plan;
  plan.name = info.name;
  plan.element_type = element_type;
  plan.shape.assign(info.shape.begin(), info.shape.end());
  plan.count = ElementCount(info.shape);
  return plan;
}

// The element type the session declares for each named input or output;
// UNDEFINED where the name is absent or the value is not a tensor.
std::vector<ONNXTensorElementDataType> DeclaredTypes(const Ort::Session& session, bool inputs,
                                                     const std::vector<TensorPlan>& wanted) {
  Ort::AllocatorWithDefaultOptions allocator;
  const size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<ONNXTensorElementDataType> types(wanted.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED);
  for (size_t k = 0; k < count; ++k) {
    const Ort::AllocatedStringPtr name =
        inputs ? session.GetInputNameAllocated(k, allocator) : session.GetOutputNameAllocated(k, allocator);
    // The tensor info is a view into the type info: keep that alive.
    const Ort::TypeInfo type_info = inputs ? session.GetInputTypeInfo(k) : session.GetOutputTypeInfo(k);
    if (type_info.GetONNXType() != ONNX_TYPE_TENSOR) continue;
    const ONNXTensorElementDataType type = type_info.GetTensorTypeAndShapeInfo().GetElementType();
    for (size_t w = 0; w < wanted.size(); ++w) {
      if (wanted[w].name == name.get()) types[w] = type;
    }
  }
  return types;
}

class OnnxRuntimeBackend final : public Backend {
 public:
  OnnxRuntimeBackend(std::string version, std::string library)
      : version_(std::move(version)), library_(std::move(library)) {}

  const char* Name() const override { return "onnxruntime"; }

  int Load(const BackendModel& model, const BackendOptions& options) override {
    session_ = Ort::Session(nullptr);
    lease_.Reset();
    const ProfileDefaults defaults = DefaultsOf(options.latency_profile);
    const int threads = options.num_threads > 0 ? options.num_threads : defaults.num_threads;
    // An engine joins the process's shared pool by default only when its
    // profile has one and no worker count of its own is asked for.
    const bool pool_by_default = defaults.shared_pool && !options.shared_pool.has_value() && options.num_threads <= 0;
    SharedPool wanted;
    wanted.present = options.shared_pool.value_or(pool_by_default);
    wanted.num_threads = threads;
    wanted.spinning = options.spinning.value_or(defaults.spinning);
    failure_reason_.clear();
    bool acquired = Environment::Acquire(wanted, &lease_, &failure_reason_);
    if (!acquired && pool_by_default) {
      // The environment in use has no pool: workers of its own, as an
      // engine that asks for a count gets.
      wanted.present = false;
      failure_reason_.clear();
      acquired = Environment::Acquire(wanted, &lease_, &failure_reason_);
    }
    if (!acquired) return MODEL_INFER_ERROR_RUNTIME_INIT_FAILED;
    // A shared pool keeps the size and spinning it was made with.
    shared_pool_ = wanted.present;
    num_threads_ = shared_pool_ ? lease_.pool().num_threads : threads;
    spinning_ = shared_pool_ ? lease_.pool().spinning : wanted.spinning;
    memory_arena_ = options.memory_arena.value_or(kDefaultMemoryArena);
    try {
      inputs_.clear();
      outputs_.clear();
      for (const ModelInferTensorInfo& in : model.inputs) inputs_.push_back(PlanOf(in, ElementTypeOf(in.type)));
      for (const ModelInferTensorInfo& out : model.outputs) outputs_.push_back(PlanOf(out, ElementTypeOf(FLOAT32)));
      input_names_.clear();
      output_names_.clear();
      for (const TensorPlan& s : inputs_) input_names_.push_back(s.name.c_str());
      for (const TensorPlan& s : outputs_) output_names_.push_back(s.name.c_str());

      Ort::SessionOptions session_options;
      if (shared_pool_) {
        session_options.DisablePerSessionThreads();
      } else {
        session_options.SetIntraOpNumThreads(threads);
        session_options.SetInterOpNumThreads(1);
        const char* spin = spinning_ ? "1" : "0";
        session_options.AddConfigEntry("session.intra_op.allow_spinning", spin);
        session_options.AddConfigEntry("session.inter_op.allow_spinning", spin);
      }
      if (memory_arena_) {
        session_options.EnableCpuMemArena();
      } else {
        session_options.DisableCpuMemArena();
        if (lease_.plain_allocator()) session_options.AddConfigEntry("session.use_env_allocators", "1");
      }
      session_options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
      session_options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
      Ort::Session session(lease_.env(), model.onnx.data(), model.onnx.size(), session_options);

      // Every tensor the front names must exist in the session with the
      // element type the front will hand over or expects back.
      const std::vector<ONNXTensorElementDataType> in_types = DeclaredTypes(session, true, inputs_);
      for (size_t i = 0; i < inputs_.size(); ++i) {
        if (inputs_[i].element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED || in_types[i] != inputs_[i].element_type) {
          return MODEL_INFER_ERROR_MODEL_INVALID;
        }
      }
      const std::vector<ONNXTensorElementDataType> out_types = DeclaredTypes(session, false, outputs_);
      for (size_t j = 0; j < outputs_.size(); ++j) {
        if (out_types[j] != outputs_[j].element_type) return MODEL_INFER_ERROR_MODEL_INVALID;
      }
      session_ = std::move(session);
    } catch (const std::exception&) {
      session_ = Ort::Session(nullptr);
      return MODEL_INFER_ERROR_MODEL_INVALID;
    }

    // The session refuses an output buffer whose shape differs from what the
    // graph computes, so a declared shape that does not hold is found here.
    if (RunOnZeros(this, model) != MODEL_INFER_SUCCESS) {
      session_ = Ort::Session(nullptr);
      return MODEL_INFER_ERROR_MODEL_INVALID;
    }
    return MODEL_INFER_SUCCESS;
  }

  int Run(const std::vector<const void*>& inputs, const std::vector<float*>& outputs) override {
    if (session_ == nullptr || inputs.size() != inputs_.size() || outputs.size() != outputs_.size()) {
      return MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED;
    }
    try {
      std::vector<Ort::Value> in_values;
      in_values.reserve(inputs_.size());
      for (size_t i = 0; i < inputs_.size(); ++i) {
        const TensorPlan& s = inputs_[i];
        // The session only reads its inputs; the C API takes them non-const.
        void* data = const_cast<void*>(inputs[i]);
        const size_t bytes = s.count * (s.element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 ? 1 : sizeof(float));
        in_values.push_back(Ort::Value::CreateTensor(memory_, data, bytes, s.shape.data(), s.shape.size(), s.element_type));
      }
      // Outputs are written straight into the front's buffers.
      std::vector<Ort::Value> out_values;
      out_values.reserve(outputs_.size());
      for (size_t j = 0; j < outputs_.size(); ++j) {
        const TensorPlan& s = outputs_[j];
        out_values.push_back(Ort::Value::CreateTensor<float>(memory_, outputs[j], s.count, s.shape.data(), s.shape.size()));
      }
      session_.Run(run_options_, input_names_.data(), in_values.data(), in_values.size(), output_names_.data(),
                   out_values.data(), out_values.size());
    } catch (const std::exception&) {
      return MODEL_INFER_ERROR_RUNTIME_EXECUTION_FAILED;
    }
    return MODEL_INFER_SUCCESS;
  }

  std::string LoadFailureReason() const override { return failure_reason_; }

  BackendFacts Facts() const override {
    BackendFacts facts;
    facts.version = version_;
    facts.num_threads = num_threads_;
    facts.effective = {
        {kSettingOnnxRuntimeLibrary, library_},
        {kSettingNumThreads, std::to_string(num_threads_)},
        {kSettingSharedPool, shared_pool_ ? "1" : "0"},
        {kSettingSpinning, spinning_ ? "1" : "0"},
        {kSettingMemoryArena, memory_arena_ ? "1" : "0"},
    };
    // ONNX Runtime fuses x * Sigmoid(x) by itself.
    facts.unused = {kSettingFuseSilu};
    return facts;
  }

 private:
  std::string version_;
  std::string library_;
  int num_threads_ = 0;
  bool shared_pool_ = false;
  bool spinning_ = false;
  bool memory_arena_ = true;
  std::string failure_reason_;  // of the last Load, when its status does not say it
  // Declared before the session, which must go first.
  Environment::Lease lease_;
  Ort::Session session_{nullptr};
  Ort::RunOptions run_options_;
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<TensorPlan> inputs_;
  std::vector<TensorPlan> outputs_;
  std::vector<const char*> input_names_;   // views of inputs_[i].name
  std::vector<const char*> output_names_;  // views of outputs_[j].name
};

}  // namespace

const char* OnnxRuntimeLoadErrorText(OnnxRuntimeLoadError error) {
  switch (error) {
    case OnnxRuntimeLoadError::kNone: return "loaded";
    case OnnxRuntimeLoadError::kNotFound: return "library not found";
    case OnnxRuntimeLoadError::kNotLoadable: return "file is not a loadable shared library";
    case OnnxRuntimeLoadError::kNoEntryPoint: return "library exports no OrtGetApiBase";
    case OnnxRuntimeLoadError::kApiUnsupported: return "library's C API is older than required";
    case OnnxRuntimeLoadError::kOtherLibraryLoaded: return "another ONNX Runtime library is already in use";
  }
  return "unknown";
}

OnnxRuntimeLoadError LoadOnnxRuntime(const std::string& location) {
  try {
    std::lock_guard<std::mutex> lock(LibraryMutex());
    std::string detail;
    return LoadLocked(location, &detail);
  } catch (const std::exception&) {
    return OnnxRuntimeLoadError::kNotLoadable;
  }
}

std::string LoadedOnnxRuntimePath() {
  std::lock_guard<std::mutex> lock(LibraryMutex());
  return Library().path;
}

std::string LoadedOnnxRuntimeVersion() {
  std::lock_guard<std::mutex> lock(LibraryMutex());
  return Library().version;
}

int MakeOnnxRuntimeBackend(const std::string& location, std::unique_ptr<Backend>* backend, OnnxRuntimeLoadError* why,
                           std::string* reason) {
  OnnxRuntimeLoadError error = OnnxRuntimeLoadError::kNone;
  std::string detail;
  try {
    std::lock_guard<std::mutex> lock(LibraryMutex());
    error = LoadLocked(location, &detail);
    if (error == OnnxRuntimeLoadError::kNone) {
      *backend = std::make_unique<OnnxRuntimeBackend>(Library().version, Library().path);
    }
  } catch (const std::exception& e) {
    error = OnnxRuntimeLoadError::kNotLoadable;
    detail = e.what();
  }
  if (why != nullptr) *why = error;
  if (reason != nullptr && error != OnnxRuntimeLoadError::kNone) {
    *reason = OnnxRuntimeLoadErrorText(error);
    if (!detail.empty()) *reason += ": " + detail;
  }
  return error == OnnxRuntimeLoadError::kNone ? MODEL_INFER_SUCCESS : MODEL_INFER_ERROR_NO_BACKEND;
}

}  // namespace modelinfer
