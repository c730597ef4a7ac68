// The exported detector: lifecycle, parameters and the per-frame pipeline.
#include "vostrel/vostrel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/log_sink.h"
#include "detector/frame_intake.h"
#include "detector/vostrel_impl.h"
#include "engine/yolo_pose_engine.h"
#include "posture/posture.h"
#include "tracking/keypoint_smoothing.h"

namespace {

struct DeviceName {
  const char* name;
  ModelInferRuntimeDevice value;
};
constexpr DeviceName kNames[] = {{"AUTO", AUTO}, {"CPU", CPU}};

const std::vector<float> kDefaultMeans = {123.675f, 116.28f, 103.53f};
const std::vector<float> kDefaultStds = {58.395f, 57.12f, 57.375f};

void PrintOut(const std::string& line) { log_sink::Info(line); }
void PrintErr(const std::string& line) { log_sink::Error(line); }

using vostrel::ErrorKind;

// A failed call: its reason kept for last_error, returned as `code`.
int Record(VostrelImpl& impl, ErrorKind kind, std::string reason, int code) {
  impl.last_error.kind = kind;
  impl.last_error.reason = std::move(reason);
  impl.last_error.hint.clear();
  return code;
}

// What to do about the failure just recorded: an information line after its
// own, kept with it.
void Hint(VostrelImpl& impl, const std::string& line) {
  PrintOut(line);
  impl.last_error.hint = line;
}

// The same, for a failure that writes its reason as a line.
int Fail(VostrelImpl& impl, ErrorKind kind, const std::string& line, int code) {
  PrintErr(line);
  return Record(impl, kind, line, code);
}

// A successful call clears what an earlier one recorded.
int Succeed(VostrelImpl& impl, int code = vostrel::kOk) {
  impl.last_error.kind = ErrorKind::None;
  impl.last_error.reason.clear();
  impl.last_error.hint.clear();
  return code;
}

// The private state of an object that may have been moved from.
VostrelImpl& StateOf(VostrelImpl*& impl) {
  if (impl == nullptr) impl = new VostrelImpl;
  return *impl;
}

// Every public call makes its instance's log route current for its length.
const log_sink::Route* RouteOf(const VostrelImpl* impl) { return impl ? &impl->log : nullptr; }

// Floats in the default stream notation, whatever the host did to std::cout.
std::string JoinFloats(const std::vector<float>& values) {
  std::ostringstream s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s << ',';
    s << values[i];
  }
  return s.str();
}

// Splits at every comma (a trailing comma adds no piece) and converts each
// piece with std::stof, whose invalid_argument / out_of_range reach the host.
std::vector<float> ParseFloatList(const std::string& text) {
  std::vector<float> values;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ',')) values.push_back(std::stof(piece));
  return values;
}

std::string DescribeTensor(const ModelInferTensorInfo& info) {
  std::ostringstream s;
  // Every dim is followed by a space, as the line has always been.
  s << info.name << " shape=" << yolo_pose_engine::ShapeText(info.shape) << (info.shape.empty() ? "" : " ");
  s << "type=" << static_cast<int32_t>(info.type);
  return s.str();
}

int VostrelUninit(VostrelImpl* impl) {
  if (impl == nullptr || impl->shared_params == nullptr) return 0;
  impl->shared_params->ready = false;
  delete impl->shared_params;
  impl->shared_params = nullptr;
  impl->engine.reset();
  PrintOut("\nVostrel SDK uninit success\n");
  return 0;
}

std::string DescribeOption(const char* key, const char* value) {
  return std::string("invalid runtime option: ") + (key ? key : "(null)") + "=" + (value ? value : "(null)");
}

// The instance's runtime options, in the order they were set, onto a new
// engine. They were accepted by an engine when set; a refusal here is
// reported all the same rather than loading the model with other settings.
// ensures: empty, or the failure line of the first refused option.
std::string ApplyRuntimeOptions(const std::vector<std::pair<std::string, std::string>>& options,
                                ModelInferEngine& engine) {
  for (const auto& [key, value] : options) {
    if (engine.SetRuntimeOption(key, value) != 0) return DescribeOption(key.c_str(), value.c_str());
  }
  return {};
}

vostrel::RuntimeReport ToPublic(const ModelInferRuntimeReport& from) {
  vostrel::RuntimeReport to;
  to.backend = from.backend;
  to.backend_version = from.backend_version;
  to.num_threads = from.num_threads;
  to.requested_backend = from.requested_backend;
  to.fallback_reason = from.fallback_reason;
  to.settings.reserve(from.settings.size());
  for (const ModelInferRuntimeSetting& s : from.settings)
    to.settings.push_back(vostrel::RuntimeSetting{s.key, s.value, s.source, s.applies});
  return to;
}

bool Ready(const VostrelImpl* impl) {
  return impl != nullptr && impl->shared_params != nullptr && impl->shared_params->ready && impl->engine;
}

// Everything but the host's frame_id, before the engine runs.
void ResetResult(PoseFrameResult& result) {
  result.has_person = false;
  result.track_ids.clear();
  result.det.clear();
  result.kpt.clear();
  result.posture_code = -1;
  result.side_face = false;
  result.measurements.clear();
}

float BoxArea(const yolo_pose_engine::Detection& d) {
  return std::max(d.x2 - d.x1, 0.0f) * std::max(d.y2 - d.y1, 0.0f);
}

// The person posture classification is about. The largest box on the
// decoder's float edges; an exact tie goes to the higher score, then to the
// earlier detection. This differs from detectPosture's own choice (int32
// areas, ties to the earlier box, area 0 never chosen), which runs later on
// the rounded boxes: both rules are part of the contract, so both are kept.
size_t MostProminent(const std::vector<yolo_pose_engine::Detection>& detections) {
  size_t choice = 0;
  float choice_area = BoxArea(detections[0]);
  for (size_t i = 1; i < detections.size(); ++i) {
    const float area = BoxArea(detections[i]);
    if (area > choice_area || (area == choice_area && detections[i].score > detections[choice].score)) {
      choice = i;
      choice_area = area;
    }
  }
  return choice;
}

// Keypoint scores as decoded, before weak keypoints are zeroed.
void PrintSelection(const yolo_pose_engine::Detection& chosen) {
  if (!log_sink::Enabled(vostrel::LogLevel::Info)) return;
  std::ostringstream line;
  line << "selected detection score=" << chosen.score << ", kpt_scores=[";
  for (size_t k = 0; k < chosen.keypoints.size(); ++k) line << (k ? "," : "") << chosen.keypoints[k].score;
  line << "]";
  PrintOut(line.str());
}

// With several people, only the most prominent one is kept (and printed).
void KeepMostProminent(std::vector<yolo_pose_engine::Detection>& detections) {
  if (detections.size() <= 1) return;
  const size_t choice = MostProminent(detections);
  PrintSelection(detections[choice]);
  yolo_pose_engine::Detection kept = std::move(detections[choice]);
  detections.clear();
  detections.push_back(std::move(kept));
}

// Nearest integer with halves away from zero, limited to 0..hi.
int32_t RoundClamp(float value, int32_t hi) {
  const float r = std::round(value);
  if (!(r >= 0.0f)) return 0;
  if (r >= static_cast<float>(hi)) return hi;
  return static_cast<int32_t>(r);
}

// Rounded, clamped boxes and thresholded keypoints into the result, in the
// decoder's order; empty or inverted boxes are skipped.
void Store(std::vector<yolo_pose_engine::Detection>& detections, int height, int width, float kpt_thresh,
           PoseFrameResult& result) {
  for (yolo_pose_engine::Detection& d : detections) {
    if (d.x2 <= d.x1 || d.y2 <= d.y1) continue;
    DetInf box;
    box.x1 = RoundClamp(d.x1, width - 1);
    box.y1 = RoundClamp(d.y1, height - 1);
    box.x2 = RoundClamp(d.x2, width - 1);
    box.y2 = RoundClamp(d.y2, height - 1);
    box.score = d.score;
    std::vector<KptInf> keypoints = std::move(d.keypoints);
    ZeroWeakKeypoints(keypoints, kpt_thresh);
    result.det.push_back(box);
    result.kpt.push_back(std::move(keypoints));
  }
  result.has_person = !result.kpt.empty();
}

void Track(BBoxTracker* tracker, PoseFrameResult& result) {
  if (tracker == nullptr) return;
  std::vector<int> ids = tracker->update(result.det, false);
  result.track_ids.assign(ids.begin(), ids.end());
}

// Smoothing without tracking does nothing: said once each time the settings
// come to that.
void NoteIdleSmoothing(VostrelImpl& impl) {
  const bool tracking = impl.shared_params != nullptr && impl.shared_params->params.enable_tracking;
  const bool idle = impl.smoothing.enabled && !tracking;
  if (idle && !impl.smoothing_idle_noted) {
    PrintOut("keypoint smoothing has no effect while tracking is off (VostrelParams::enable_tracking)");
  }
  impl.smoothing_idle_noted = idle;
}

// Refuses, before a frame is converted, the calls that cannot succeed
// whatever its pixels: converting first cost seconds and gigabytes for a
// frame the letterbox then refused.
int RefuseBeforeConversion(VostrelImpl& impl, PoseFrameResult& result, bool classify_posture, int height,
                           int width) {
  // The posture rules read keypoints by their COCO-17 index.
  if (classify_posture && impl.layout.keypoints != 17) {
    return Fail(impl, ErrorKind::UnsupportedModel,
                "posture classification needs the 17 COCO keypoints, the pose model has " +
                    std::to_string(impl.layout.keypoints),
                vostrel::kInferenceFailed);
  }
  if (!yolo_pose_engine::CanLetterbox(height, width, impl.input_info)) {
    ResetResult(result);
    return Fail(impl, ErrorKind::ModelRun, "YOLO pose engine inference/decode failed", vostrel::kInferenceFailed);
  }
  return 0;
}

// A ready instance's work on an accepted frame, from the reset result to
// the return code.
int RunFrame(VostrelImpl& impl, const cv::Mat& image, PoseFrameResult& result, bool classify_posture) {
  ++impl.frames;
  ResetResult(result);
  const VostrelHyperParameters& block = *impl.shared_params;
  std::vector<yolo_pose_engine::Detection> detections;
  if (!yolo_pose_engine::Run(*impl.engine, impl.input_info, impl.output_infos, impl.layout, image,
                             block.params.det_conf_thresh, detections, impl.run_buffers)) {
    return Fail(impl, ErrorKind::ModelRun, "YOLO pose engine inference/decode failed", vostrel::kInferenceFailed);
  }
  if (classify_posture) KeepMostProminent(detections);
  // Smoothing filters the scores too and thresholds afterwards, so that it
  // sees the keypoints as decoded.
  const bool smooth = block.params.enable_tracking && impl.smoothing.enabled && impl.tracker;
  const float kpt_thresh = block.params.kpt_score_thresh;
  Store(detections, image.rows, image.cols, smooth ? -std::numeric_limits<float>::infinity() : kpt_thresh, result);
  if (block.params.enable_tracking) Track(impl.tracker.get(), result);
  // Between tracking and posture, so that the rules see what is stored.
  if (smooth) SmoothTrackedKeypoints(*impl.tracker, impl.smoothing, impl.frames, kpt_thresh, result);

  if (!classify_posture || detectPosture(image, result, block)) return Succeed(impl);
  return Fail(impl, ErrorKind::NoUsablePerson, "姿态检测失败！", vostrel::kInferenceFailed);
}

// What inference answers before a successful init, after teardown or after
// a failed init; the call writes no line.
int NotReady(VostrelImpl& impl) {
  return Record(impl, ErrorKind::NotReady, "the detector is not ready: no model is loaded",
                vostrel::kInferenceFailed);
}

// A frame intake's answer, recorded.
int Refused(VostrelImpl& impl, int intake, std::string reason) {
  return Record(impl, ErrorKind::InvalidFrame, std::move(reason), intake);
}

// The line of a call that ended in an exception, the result reset as for a
// failed model run. Must not throw itself: it runs inside a catch.
int ReportFailure(VostrelImpl& impl, PoseFrameResult& result, const char* why, const char* detail = "") noexcept {
  ResetResult(result);
  try {
    return Fail(impl, ErrorKind::ModelRun, std::string("pose inference failed: ") + why + detail,
                vostrel::kInferenceFailed);
  } catch (...) {
    // No memory even for the line: the return code still tells.
    return vostrel::kInferenceFailed;
  }
}

// One inference call behind its readiness check: `intake` takes the frame
// (with the gate, the instance's working image and the refusal's reason),
// then the frame is run. No exception may reach the host through a call
// that reports by return code: one that gets here (no memory for a frame's
// copies, an error of the image library) ends the call as a failed model
// run, result reset.
template <typename Intake>
int Infer(VostrelImpl& state, PoseFrameResult& result, bool classify_posture, Intake intake) {
  if (!Ready(&state)) return NotReady(state);
  try {
    // One reference captured, so the gate needs no heap block per frame.
    struct GateContext {
      VostrelImpl& state;
      PoseFrameResult& result;
      bool classify_posture;
    } context{state, result, classify_posture};
    const FrameGate gate = [&context](int height, int width) {
      return RefuseBeforeConversion(context.state, context.result, context.classify_posture, height, width);
    };
    cv::Mat image;
    std::string reason;
    const int code = intake(gate, state.working_image, image, reason);
    if (code == vostrel::kInvalidInput) return Refused(state, code, std::move(reason));
    if (code != 0) return code;
    return RunFrame(state, image, result, classify_posture);
  } catch (const std::bad_alloc&) {
    return ReportFailure(state, result, "out of memory");
  } catch (const cv::Exception& e) {
    return ReportFailure(state, result, "OpenCV: ", e.err.c_str());
  } catch (const std::exception& e) {
    return ReportFailure(state, result, e.what());
  } catch (...) {
    return ReportFailure(state, result, "unknown exception");
  }
}

// VOSTREL_MEAN or VOSTREL_STD as the runtime's normalisation list; what
// std::stof throws for a bad piece is recorded before it reaches the host.
std::vector<float> NormalisationList(VostrelImpl& impl, const char* variable, const std::vector<float>& fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] == '\0') return fallback;
  try {
    return ParseFloatList(value);
  } catch (const std::out_of_range& e) {
    Record(impl, ErrorKind::InvalidEnvironment,
           std::string("VOSTREL_MEAN or VOSTREL_STD holds a number out of range (") + e.what() + ")",
           vostrel::kFailed);
    throw;
  } catch (const std::invalid_argument& e) {
    Record(impl, ErrorKind::InvalidEnvironment,
           std::string("VOSTREL_MEAN or VOSTREL_STD is not a comma-separated list of numbers (") + e.what() + ")",
           vostrel::kFailed);
    throw;
  }
}

// The steps of init, in their order. Each returns kOk or kFailed with the
// failure written and recorded.

// A new parameter block with the default thresholds, replacing the old one.
VostrelHyperParameters& FreshParameters(VostrelImpl& state, const char* model_path) {
  // Held by a unique_ptr until installed, so a failed copy of the path
  // cannot leak it.
  std::unique_ptr<VostrelHyperParameters> fresh(new VostrelHyperParameters);
  fresh->model_path = model_path;
  delete state.shared_params;
  state.shared_params = fresh.release();
  return *state.shared_params;
}

// A new engine with the instance's runtime options.
int FreshEngine(VostrelImpl& state) {
  state.engine = std::make_shared<ModelInferEngine>();
  const std::string refused = ApplyRuntimeOptions(state.runtime_options, *state.engine);
  if (!refused.empty()) return Fail(state, ErrorKind::RuntimeSetup, refused, vostrel::kFailed);
  return vostrel::kOk;
}

// The first device of kNames that reads back as set.
int ChooseDevice(VostrelImpl& state, ModelInferEngine& engine) {
  for (const DeviceName& device : kNames) {
    const int ret = engine.SetRuntimeDevice(device.value);
    const int readback = static_cast<int>(engine.GetRuntimeDevice());
    PrintOut(std::string("try ") + device.name + ": SetRuntimeDevice(" + std::to_string(device.value) +
             ") ret=" + std::to_string(ret) + ", readback=" + std::to_string(readback));
    if (readback == static_cast<int>(device.value)) {
      PrintOut(std::string("pose runtime device: ") + device.name);
      return vostrel::kOk;
    }
    PrintOut(std::string(device.name) + ": readback mismatch, skip");
  }
  return Fail(state, ErrorKind::RuntimeSetup, "no usable runtime device on this board", vostrel::kFailed);
}

// The normalisation lists to the runtime; throws for unreadable variables.
void HandNormalisation(VostrelImpl& state, ModelInferEngine& engine) {
  const std::vector<float> means = NormalisationList(state, "VOSTREL_MEAN", kDefaultMeans);
  const std::vector<float> stds = NormalisationList(state, "VOSTREL_STD", kDefaultStds);
  engine.SetPreprocessParams(means, stds);
  PrintOut("SetPreprocessParams(mean=[" + JoinFloats(means) + "], std=[" + JoinFloats(stds) + "])");
}

int LoadModel(VostrelImpl& state, ModelInferEngine& engine, const std::string& model_path) {
  PrintOut("pose engine path: " + model_path);
  const int status = engine.Init(model_path);
  if (status == 0) return vostrel::kOk;
  // The runtime's words where its status alone does not say why.
  std::string why;
  engine.GetInitFailureReason(&why);
  return Fail(state, ErrorKind::ModelLoad,
              std::string("people pose init failed: ") + ModelInferStatusMessage(status) +
                  (why.empty() ? "" : " (" + why + ")"),
              vostrel::kFailed);
}

// One input and an output count some layout takes; their records kept and
// printed.
int ReadTensors(VostrelImpl& state, ModelInferEngine& engine) {
  // Three outputs are the raw contract; one output is one of the decoded layouts.
  const bool outputs_fit = yolo_pose_engine::AcceptsOutputCount(engine.GetOutputCount());
  if (engine.GetInputCount() != 1 || !outputs_fit) {
    Fail(state, ErrorKind::UnsupportedModel,
         "pose engine requires 1 input and 3 outputs, actual input=" + std::to_string(engine.GetInputCount()) +
             ", output=" + std::to_string(engine.GetOutputCount()),
         vostrel::kFailed);
    if (!outputs_fit) Hint(state, "pose model layouts accepted: " + yolo_pose_engine::AcceptedLayouts());
    return vostrel::kFailed;
  }
  if (engine.GetInputInfo(0, &state.input_info) != 0)
    return Fail(state, ErrorKind::ModelLoad, "failed to query pose input metadata", vostrel::kFailed);
  state.output_infos.resize(engine.GetOutputCount());
  for (uint64_t i = 0; i < state.output_infos.size(); ++i) {
    if (engine.GetOutputInfo(i, &state.output_infos[i]) != 0)
      return Fail(state, ErrorKind::ModelLoad, "failed to query pose output metadata " + std::to_string(i),
                  vostrel::kFailed);
  }
  PrintOut("pose input " + DescribeTensor(state.input_info));
  for (size_t i = 0; i < state.output_infos.size(); ++i)
    PrintOut("pose output[" + std::to_string(i) + "] " + DescribeTensor(state.output_infos[i]));
  return vostrel::kOk;
}

// How the outputs are decoded, from their shapes and the model's key.
int ChooseLayout(VostrelImpl& state, ModelInferEngine& engine) {
  yolo_pose_engine::OutputLayout layout;
  std::vector<std::string> warnings;
  std::string problem;
  if (!yolo_pose_engine::ChooseOutputLayout(engine, state.input_info, state.output_infos, layout, warnings, problem))
    return Fail(state, ErrorKind::UnsupportedModel, problem, vostrel::kFailed);
  for (const std::string& warning : warnings) PrintErr(warning);
  if (layout.kind != yolo_pose_engine::OutputLayoutKind::kRaw || layout.suppress)
    PrintOut(yolo_pose_engine::DescribeLayout(layout));
  state.layout = layout;
  return vostrel::kOk;
}

}  // namespace

Vostrel::Vostrel() : impl(new VostrelImpl) {}

Vostrel::~Vostrel() {
  {
    const log_sink::Scope scope(RouteOf(impl));
    VostrelUninit(impl);
  }
  delete impl;
}

Vostrel::Vostrel(Vostrel&& other) noexcept : impl(other.impl) { other.impl = nullptr; }

Vostrel& Vostrel::operator=(Vostrel&& other) noexcept {
  if (this == &other) return *this;
  {
    const log_sink::Scope scope(RouteOf(impl));
    VostrelUninit(impl);
  }
  delete impl;
  impl = other.impl;
  other.impl = nullptr;
  return *this;
}

vostrel::LastError Vostrel::last_error() const { return impl ? impl->last_error : vostrel::LastError(); }

void Vostrel::set_log_callback(vostrel::LogCallback callback, void* user_data) {
  StateOf(impl).log.set_callback(callback, user_data);
}

int Vostrel::init(const char* model_path) {
  VostrelImpl& state = StateOf(impl);
  // Read first, so that the banner already follows it.
  state.log.configure(std::getenv("VOSTREL_LOG"));
  const log_sink::Scope scope(&state.log);
  PrintOut("\nVostrel SDK Version: v_2.4-people-pose\n");
  if (model_path == nullptr || model_path[0] == '\0')
    return Fail(state, ErrorKind::InvalidArgument, "people pose engine path is empty", vostrel::kFailed);

  VostrelHyperParameters& block = FreshParameters(state, model_path);
  if (FreshEngine(state) != vostrel::kOk) return vostrel::kFailed;
  ModelInferEngine& engine = *state.engine;
  if (ChooseDevice(state, engine) != vostrel::kOk) return vostrel::kFailed;
  HandNormalisation(state, engine);
  if (LoadModel(state, engine, block.model_path) != vostrel::kOk) return vostrel::kFailed;
  if (ReadTensors(state, engine) != vostrel::kOk) return vostrel::kFailed;
  if (ChooseLayout(state, engine) != vostrel::kOk) return vostrel::kFailed;

  state.tracker = std::make_shared<BBoxTracker>(30, 1, 250);
  block.ready = true;
  NoteIdleSmoothing(state);
  return Succeed(state);
}

int Vostrel::set_keypoint_smoothing(const vostrel::KeypointSmoothing& smoothing) {
  VostrelImpl& state = StateOf(impl);
  const log_sink::Scope scope(&state.log);
  std::string problem;
  if (!ValidKeypointSmoothing(smoothing, problem)) {
    return Fail(state, ErrorKind::InvalidArgument, problem, vostrel::kFailed);
  }
  state.smoothing = smoothing;
  NoteIdleSmoothing(state);
  return Succeed(state);
}

int Vostrel::set_runtime_option(const char* key, const char* value) {
  VostrelImpl& state = StateOf(impl);
  const log_sink::Scope scope(&state.log);
  // The runtime is the judge of keys and values, so new settings need no
  // change here; a fresh engine checks without touching the loaded one.
  ModelInferEngine judge;
  if (key == nullptr || value == nullptr || judge.SetRuntimeOption(key, value) != 0)
    return Fail(state, ErrorKind::InvalidArgument, DescribeOption(key, value), vostrel::kFailed);
  auto& options = state.runtime_options;
  const auto same_key = std::find_if(options.begin(), options.end(), [key](const auto& o) { return o.first == key; });
  if (same_key != options.end()) {
    same_key->second = value;
  } else {
    options.emplace_back(key, value);
  }
  return Succeed(state);
}

int Vostrel::get_runtime_report(vostrel::RuntimeReport& report) {
  const log_sink::Scope scope(RouteOf(impl));
  if (impl == nullptr || !impl->engine) return vostrel::kFailed;
  ModelInferRuntimeReport runtime_report;
  if (impl->engine->GetRuntimeReport(&runtime_report) != 0) return vostrel::kFailed;
  report = ToPublic(runtime_report);
  return vostrel::kOk;
}

int Vostrel::get_runtime_model(vostrel::RuntimeModel& model) {
  const log_sink::Scope scope(RouteOf(impl));
  if (impl == nullptr || !impl->engine) return vostrel::kFailed;
  ModelInferRuntimeReport runtime_report;
  if (impl->engine->GetRuntimeReport(&runtime_report) != 0) return vostrel::kFailed;
  model = vostrel::RuntimeModel{std::move(runtime_report.model_file), std::move(runtime_report.precision)};
  return vostrel::kOk;
}

int Vostrel::uninit_model() {
  if (impl == nullptr) return vostrel::kOk;
  const log_sink::Scope scope(&impl->log);
  VostrelUninit(impl);
  return Succeed(*impl);
}

void Vostrel::set_param(const VostrelParams& params) {
  VostrelImpl& state = StateOf(impl);
  const log_sink::Scope scope(&state.log);
  if (state.shared_params == nullptr) {
    Fail(state, ErrorKind::NotReady, "Error: Vostrel::set_param failed, impl or shared_params is null",
         vostrel::kFailed);
    return;
  }
  state.shared_params->params = params;
  NoteIdleSmoothing(state);
  Succeed(state);
}

int Vostrel::get_status(int option) {
  if (option == 0) return impl && impl->shared_params && impl->shared_params->ready ? vostrel::kOk : vostrel::kFailed;
  VostrelImpl& state = StateOf(impl);
  const log_sink::Scope scope(&state.log);
  return Fail(state, ErrorKind::InvalidArgument, "people pose invalid status query option: " + std::to_string(option),
              vostrel::kInvalidInput);
}

int Vostrel::inference(const uint8_t* data, int height, int width, int channels, PoseFrameResult& result,
                       bool classify_posture) {
  VostrelImpl& state = StateOf(impl);
  const log_sink::Scope scope(&state.log);
  return Infer(state, result, classify_posture,
               [&](const FrameGate& gate, cv::Mat& working, cv::Mat& image, std::string& reason) {
                 return TakePackedFrame(data, height, width, channels, gate, working, image, reason);
               });
}

int Vostrel::inference(const vostrel::FrameView& frame, PoseFrameResult& result, bool classify_posture) {
  VostrelImpl& state = StateOf(impl);
  const log_sink::Scope scope(&state.log);
  return Infer(state, result, classify_posture,
               [&](const FrameGate& gate, cv::Mat& working, cv::Mat& image, std::string& reason) {
                 return TakeFrame(frame, gate, working, image, reason);
               });
}
