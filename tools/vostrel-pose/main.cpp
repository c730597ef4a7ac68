// vostrel-pose: runs the Vostrel detector over images, folders, videos or a
// camera and writes one JSON object per frame to standard output.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <vostrel/draw.h>
#include <vostrel/vostrel.h>

#include "annotated_writer.h"
#include "console.h"
#include "exit_codes.h"
#include "frame_json.h"
#include "frame_source.h"
#include "input_record.h"
#include "model_info_report.h"
#include "library_log.h"
#include "model_locator.h"
#include "mqtt_reporter.h"
#include "options.h"
#include "output_guard.h"
#include "posture_events.h"
#include "run_summary.h"
#include "runtime_report.h"
#include "stream_source.h"

namespace vostrel_pose {
namespace {

namespace fs = std::filesystem;

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int signal) { g_stop = signal; }

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A hangup ends the run like SIGTERM, but a program started with it
  // ignored (nohup) must keep ignoring it.
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
}

// Inputs that get a progress bar, judged before they are opened so that the
// streams are in place before OpenCV may print anything.
bool AnyProgressInput(const std::vector<std::string>& inputs) {
  for (const std::string& in : inputs) {
    std::error_code ec;
    const fs::file_status st = fs::status(in, ec);
    if (fs::is_directory(st) || (fs::is_regular_file(st) && !HasImageExtension(in))) return true;
  }
  return false;
}

std::string ResolveModel(const PoseOptions& opts, Console& console, int& exit_code) {
  exit_code = kExitOk;
  std::string error;
  const std::string found = ResolveModelPath(opts.model_path, error);
  if (found.empty()) {
    console.Message("error: " + error);
    exit_code = kExitModel;
  }
  return found;
}

class PoseRun {
 public:
  PoseRun(const PoseOptions& opts, Console& console) : opts_(opts), console_(console), log_(console) {}

  int Execute() {
    int code = kExitOk;
    const std::string model = ResolveModel(opts_, console_, code);
    if (code != kExitOk) return code;
    records_.Configure(opts_, model);
    code = CheckBeforeOpening(model);
    if (code == kExitOk) code = OpenInputsAndOutputs();
    if (code == kExitOk) code = LoadDetector(model);
    if (code != kExitOk) return code;

    InstallStopHandlers();
    return Finish(ProcessAll());
  }

 private:
  // Before anything is opened for writing: no output may replace what the
  // run is about to read, and a closed descriptor would be handed to the
  // next file opened, which would then receive the JSON stream or the
  // messages.
  int CheckBeforeOpening(const std::string& model) {
    std::vector<std::string> read = opts_.inputs;
    read.push_back(model);
    const std::string clash = FindOutputOverInput(PlannedOutputs(opts_), read);
    if (!clash.empty()) {
      console_.Message("error: " + clash);
      return kExitBadOptions;
    }
    for (const auto& [fd, name] : {std::pair{STDOUT_FILENO, "standard output"}, {STDERR_FILENO, "standard error"}}) {
      if (::fcntl(fd, F_GETFD) < 0) {
        console_.Message(std::string("error: ") + name + " is not open");
        return kExitOutput;
      }
    }
    return kExitOk;
  }

  // The library's log, the inputs, the annotated output and the events file.
  int OpenInputsAndOutputs() {
    const bool progress = opts_.progress && ::isatty(STDERR_FILENO) && AnyProgressInput(opts_.inputs);
    const auto mode = opts_.quiet              ? LibraryLog::Mode::kQuiet
                      : !opts_.log_path.empty() ? LibraryLog::Mode::kFile
                                                : LibraryLog::Mode::kConsole;
    std::string error;
    if (!log_.Open(mode, opts_.log_path, error)) {
      console_.Message("error: " + error);
      return kExitOutput;
    }
    log_.Attach(detector_);
    console_.EnableProgress(progress);

    const WarningSink warn = [this](const std::string& text) { console_.Message("warning: " + text); };
    PrepareStreams(opts_.sources);
    for (const InputEntry& input : opts_.sources) {
      std::unique_ptr<FrameSource> source = OpenInput(input, warn, error);
      if (!source) {
        console_.Message("error: " + error);
        return kExitInput;
      }
      sources_.push_back(std::move(source));
    }

    if (!opts_.output.empty() && !writer_.Prepare(opts_.output, error)) {
      console_.Message("error: " + error);
      return kExitOutput;
    }
    if (opts_.posture) events_.emplace(opts_.timeline);
    if (!opts_.events_path.empty() && opts_.events_path != "-" && !events_file_.Open(opts_.events_path, error)) {
      console_.Message("error: " + error);
      return kExitOutput;
    }
    output_fps_ = opts_.output_fps;
    for (const auto& s : sources_) {
      if (output_fps_ <= 0.0 && s->Fps() > 0.0) output_fps_ = s->Fps() / static_cast<double>(opts_.every);
    }
    if (output_fps_ <= 0.0) output_fps_ = 10.0;
    return kExitOk;
  }

  // The model and the parameters, the runtime's report, then the MQTT client.
  int LoadDetector(const std::string& model) {
    int init_rc = vostrel::kFailed;
    try {
      init_rc = detector_.init(model.c_str());
    } catch (const std::logic_error&) {
      // std::stof's invalid_argument / out_of_range for VOSTREL_MEAN or
      // VOSTREL_STD: the detector has recorded which.
      if (detector_.last_error().kind != vostrel::ErrorKind::InvalidEnvironment) throw;
      console_.Message("error: " + detector_.last_error().reason);
      return kExitModel;
    }
    if (init_rc != vostrel::kOk) {
      console_.Message("error: cannot load the model " + model);
      return kExitModel;
    }
    detector_.set_param(opts_.params);
    ReportRuntime();
    // The library has written its first lines; a log that cannot take them
    // ends the run before the first frame.
    if (!CheckLog()) return kExitOutput;
    if (!opts_.mqtt.url.empty()) {
      int mqtt_code = kExitOk;
      std::string error;
      mqtt_ = MqttReporter::Open(opts_, [this](const std::string& line) { console_.Message(line); }, error, mqtt_code);
      if (!mqtt_) {
        console_.Message("error: " + error);
        return mqtt_code;
      }
    }
    return kExitOk;
  }

  // After the frames: every output finished, the summary, the exit status.
  int Finish(int code) {
    // Streams' readers stop now, not after the summary.
    sources_.clear();
    detector_.uninit_model();
    std::string video_error;
    const bool video_ok = writer_.Close(video_error);
    std::string error;
    if (!events_file_.Close(error) && code == kExitOk) {
      console_.Message("error: " + error);
      code = kExitOutput;
    }
    std::vector<std::string> mqtt_lines;
    if (mqtt_) {
      const int mqtt_code = mqtt_->Finish(mqtt_lines);
      if (code == kExitOk) code = mqtt_code;
    }
    PrintSummary(mqtt_lines);
    if (!video_ok) {
      console_.Message("error: " + video_error);
      code = kExitOutput;
    } else if (writer_.frames_written() > 0) {
      console_.Message("annotated output: " + opts_.output + " (" + std::to_string(writer_.frames_written()) +
                       " frames)");
      if (!writer_.codec().empty()) console_.Message("annotated output codec: " + writer_.codec());
    }
    std::string log_error;
    if (!log_.Finish(log_error)) {
      if (!log_reported_) console_.Message("error: " + log_error);
      code = kExitOutput;
    }
    if (code == kExitOk && g_stop) code = 128 + g_stop;
    return code;
  }

  void PrintSummary(const std::vector<std::string>& mqtt_lines) {
    console_.ClearProgress();
    if (writer_.resized_any()) {
      console_.Message("warning: frames of other sizes were resized to the output video's first frame size");
    }
    for (const std::string& line : summary_.Lines(opts_.posture)) console_.Message(line);
    if (events_) {
      for (const std::string& line : events_->SummaryLines()) console_.Message(line);
    }
    if (runtime_) console_.Message(RuntimeSummaryLine(*runtime_));
    for (const std::string& line : mqtt_lines) console_.Message(line);
  }

  int ProcessAll() {
    int64_t processed = 0;
    for (size_t i = 0; i < sources_.size(); ++i) {
      const auto& source = sources_[i];
      std::error_code ec;
      const InputEntry& input = opts_.sources[i];
      const bool folder = input.kind == InputKind::kPath && fs::is_directory(input.text, ec);
      if (events_) events_->BeginInput(folder ? input.text : std::string());
      records_.BeginInput(folder ? input.text : std::string(), source->Kind());
      if (mqtt_) mqtt_->BeginInput(i);
      if (opts_.smooth) SetSmoothing(*source);
      const int64_t count = source->FrameCount();
      // Rounded up without count + every - 1, which overflows for a huge --every.
      int64_t total = count > 0 ? count / opts_.every + (count % opts_.every != 0) : -1;
      if (opts_.max_frames != 0) {
        const int64_t left = opts_.max_frames - processed;
        total = total > 0 ? std::min(total, left) : left;
      }
      const bool bar = source->ShowsProgress();
      Frame frame;
      while (!g_stop && (opts_.max_frames == 0 || processed < opts_.max_frames) && source->Next(frame)) {
        const int rc = ProcessFrame(frame);
        if (rc != kExitOk) return rc;
        ++processed;
        if (bar) console_.Progress(source->label(), frame.index / opts_.every + 1, total);
      }
      // Each input has a timeline of its own: its open episode ends here.
      if (events_) {
        const int rc = EmitPosture(events_->EndInput());
        if (rc != kExitOk) return rc;
      }
      if (mqtt_) mqtt_->EndInput();
      summary_.AddBroken(source->broken_frames());
      console_.ClearProgress();
      if (g_stop || (opts_.max_frames != 0 && processed >= opts_.max_frames)) break;
    }
    return kExitOk;
  }

  int ProcessFrame(const Frame& frame) {
    PoseFrameResult result{};
    result.has_person = false;
    result.posture_code = -1;
    result.side_face = false;
    result.frame_id = frame.frame_id;
    const vostrel_lines::InputRecord* input_record = records_.ForFrame(frame);

    const auto start = std::chrono::steady_clock::now();
    // The frame as it was read: the detector converts it once, if at all.
    const int code = detector_.inference(ViewOf(frame), result, opts_.posture);
    const double latency =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    summary_.Add(code, latency, result.has_person, result.posture_code);

    PostureOutput posture;
    StablePosture stable;
    const double seconds = TimelineSeconds(frame, opts_.stills_fps);
    if (events_) {
      posture = events_->Feed(frame, result, code, seconds);
      stable = events_->Stable();
      if (!posture.warning.empty()) console_.Message("warning: " + posture.warning);
    }
    const bool tracking = opts_.params.enable_tracking;
    std::string error;
    if (!WriteJsonLine(FrameToJson(frame, result, code, latency, tracking, opts_.posture, stable, input_record),
                       error)) {
      console_.Message("error: " + error);
      return kExitOutput;
    }
    if (!CheckLog()) return kExitOutput;
    const int posture_rc = EmitPosture(posture);
    if (posture_rc != kExitOk) return posture_rc;
    if (mqtt_) {
      if (events_) mqtt_->Stable(stable, events_->source());
      mqtt_->Frame(frame, result, code, opts_.posture, stable);
    }
    if (!opts_.output.empty()) {
      cv::Mat annotated = BgrCopy(frame);
      vostrel::DrawOptions draw;
      draw.track_ids = tracking;
      vostrel::DrawPosture banner = vostrel::draw_posture(code);
      banner.timeline = true;
      banner.stable_posture = stable.code.value_or(vostrel::kPostureUnknown);
      banner.stable_since_s = stable.since_ms / 1000.0;
      banner.now_s = seconds;
      vostrel::draw_result(ViewOfBgr(annotated), result, draw, opts_.posture ? &banner : nullptr);
      if (!writer_.Write(annotated, frame, output_fps_, error)) {
        console_.Message("error: " + error);
        return kExitOutput;
      }
    }
    return kExitOk;
  }

  // Event lines go to the events file or, for "-", between the frame lines;
  // alerts go to standard error unless --quiet.
  int EmitPosture(const PostureOutput& out) {
    if (mqtt_) mqtt_->Events(out.event_lines);
    std::string error;
    for (const std::string& line : out.event_lines) {
      bool written = true;
      if (opts_.events_path == "-") {
        written = WriteJsonLine(line, error);
      } else if (!opts_.events_path.empty()) {
        written = events_file_.WriteLine(line, error);
      }
      if (!written) {
        console_.Message("error: " + error);
        return kExitOutput;
      }
    }
    if (!opts_.quiet) {
      for (const std::string& alert : out.alerts) console_.Message(alert);
    }
    return kExitOk;
  }

  std::unique_ptr<FrameSource> OpenInput(const InputEntry& input, const WarningSink& warn, std::string& error) {
    if (input.kind == InputKind::kPath) return OpenFrameSource(input.text, opts_.every, warn, error);
    StreamRequest request;
    request.kind = input.kind;
    request.text = input.text;
    request.ordinal = input.kind == InputKind::kUrl ? urls_opened_++ : pipelines_opened_++;
    request.timeout_s = opts_.stream_timeout_s;
    return OpenStreamSource(request, opts_.every, warn, [] { return g_stop != 0; }, error);
  }

  // The smoothing filter's clock follows the frames the detector is given:
  // the input's rate over --every, for pictures --fps.
  void SetSmoothing(const FrameSource& source) {
    vostrel::KeypointSmoothing smoothing;
    smoothing.enabled = true;
    double interval = smoothing.frame_interval_s;  // streams without a rate
    if (source.Fps() > 0.0) {
      interval = static_cast<double>(opts_.every) / source.Fps();
    } else if (source.FrameCount() > 0) {
      interval = static_cast<double>(opts_.every) / opts_.stills_fps;
    }
    if (std::isfinite(interval) && interval > 0.0) smoothing.frame_interval_s = interval;
    detector_.set_keypoint_smoothing(smoothing);
  }

  // Keeps the runtime's report for the summary; a fallback to a slower
  // backend is worth a warning before the first frame.
  void ReportRuntime() {
    vostrel::RuntimeReport report;
    if (detector_.get_runtime_report(report) != 0) return;
    const std::string warning = FallbackWarning(report);
    if (!warning.empty()) console_.Message("warning: " + warning);
    records_.SetRuntime(report);
    runtime_ = std::move(report);
  }

  // ensures: false, with the error printed once, when the log lost a line.
  bool CheckLog() {
    std::string error;
    if (log_.Check(error)) return true;
    if (!log_reported_) console_.Message("error: " + error);
    log_reported_ = true;
    return false;
  }

  const PoseOptions& opts_;
  Console& console_;
  // Declared before the detector, whose destructor may still log a line.
  LibraryLog log_;
  Vostrel detector_;
  std::vector<std::unique_ptr<FrameSource>> sources_;
  AnnotatedWriter writer_;
  RunSummary summary_;
  std::optional<PostureEvents> events_;  // with --posture
  EventsFile events_file_;
  InputRecords records_;
  std::optional<vostrel::RuntimeReport> runtime_;
  std::unique_ptr<MqttReporter> mqtt_;  // with --mqtt
  double output_fps_ = 10.0;
  bool log_reported_ = false;
  int urls_opened_ = 0;
  int pipelines_opened_ = 0;
};

}  // namespace
}  // namespace vostrel_pose

int main(int argc, char** argv) {
  using namespace vostrel_pose;
  // A reader that goes away (`| head`) must end the run through the write
  // failure path, with the outputs finished and the summary printed.
  std::signal(SIGPIPE, SIG_IGN);
  PoseOptions opts;
  int exit_code = kExitOk;
  if (!ParseOptions(argc, argv, opts, exit_code)) return exit_code;
  Console console(STDERR_FILENO);
  if (opts.inspect_model) return InspectModel(opts.model_path, console);
  int code = kExitInternal;
  try {
    PoseRun run(opts, console);
    code = run.Execute();
  } catch (const std::exception& e) {
    console.Message(std::string("error: ") + e.what());
  } catch (...) {
    console.Message("error: unexpected failure");
  }
  // Every output is finished by now. A stream's reader still blocked in its
  // back end (a stalled pipeline) must not meet the static destructors.
  if (!WaitForStreamReaders(std::chrono::seconds(1)) || MqttThreadsLeftBehind()) _exit(code);
  return code;
}
