/*
 * Turns the command line into a checked PoseOptions, or into the text and exit code to end with.
 * The Add functions register the options with CLI11, which fills texts and switches directly,
 * while numbers wait as text in NumericOptions. After parsing, CheckParsed merges the inputs into
 * one ordered list, converts the numbers and runs the checks up to the first problem. That order
 * matters: the range checks read converted numbers and the stream check reads the merged list.
 * ParseCommandLine prints nothing itself; ParseOptions writes its texts to the standard streams.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <CLI/CLI.hpp>

#include "exit_codes.h"
#include "option_numbers.h"
#include "stream_text.h"

#ifndef VOSTREL_VERSION
// Used by --version when the build does not define a version.
#define VOSTREL_VERSION "unknown"
#endif

namespace vostrel_pose {
namespace {

// A float option and the closed range it must lie in.
struct FloatRange {
  // `value` points into the PoseOptions under test, so a table of these is valid no longer than
  // those options. An infinite `hi` means there is no upper limit.
  const char* name;
  const float* value;
  float lo;
  float hi;
};

// Returns the message for the first value out of range, or an empty string. It must run after
// NumericOptions::Convert, because before that the fields still hold their defaults and a bad
// value would go unnoticed.
std::string CheckRanges(const PoseOptions& o) {
  const VostrelParams& p = o.params;
  const float kAny = INFINITY;
  // A new float parameter needs a row here as well as its registration in AddDetectorParameters,
  // whose help texts repeat some of these limits.
  const FloatRange ranges[] = {
      {"--det-conf-thresh", &p.det_conf_thresh, 0.0f, 1.0f},
      {"--kpt-score-thresh", &p.kpt_score_thresh, 0.0f, 1.0f},
      {"--hand-face-ratio-thresh", &p.hand_face_ratio_thresh, 0.0f, kAny},
      {"--wrist-elbow-angle-thresh", &p.wrist_elbow_angle_thresh, 0.0f, 90.0f},
      {"--nose-shoulder-ratio-thresh", &p.nose_shoulder_ratio_thresh, 0.0f, kAny},
      {"--hand-shoulder-ratio-thresh", &p.hand_shoulder_ratio_thresh, 0.0f, kAny},
      {"--shoulder-angle-thresh", &p.shoulder_angle_thresh, 0.0f, 90.0f},
      {"--ear-shoulder-ratio-max", &p.ear_shoulder_ratio_max, 0.0f, kAny},
  };
  std::ostringstream msg;
  for (const FloatRange& r : ranges) {
    const float v = *r.value;
    // NaN fails both comparisons, so it is rejected with the out-of-range values.
    if (!(std::isfinite(v) && v >= r.lo && v <= r.hi)) {
      msg << r.name << ": " << v;
      // An open range needs its own wording, or the message would end in "0..inf". A
      // --det-conf-thresh of 1.5 reads "1.5 is not a number in 0..1".
      if (std::isinf(r.hi)) {
        msg << " is not a finite number of at least " << r.lo;
      } else {
        msg << " is not a number in " << r.lo << ".." << r.hi;
      }
      return msg.str();
    }
  }
  if (p.min_visible_kpts < 0 || p.min_visible_kpts > 17) {
    msg << "--min-visible-kpts: " << p.min_visible_kpts << " is not in 0..17";
    return msg.str();
  }
  if (o.every < 1) {
    msg << "--every: " << o.every << " is not a positive count";
    return msg.str();
  }
  // 0 passes, as it stands for no limit.
  if (o.max_frames < 0) {
    msg << "--max-frames: " << o.max_frames << " is not a positive count";
    return msg.str();
  }
  // 0 passes here, unlike --fps below, which must be above 0. The isfinite test also turns away
  // "nan" and "inf", which ParseNumber accepts for real numbers.
  if (!(std::isfinite(o.output_fps) && o.output_fps >= 0.0 && o.output_fps <= 1000.0)) {
    msg << "--output-fps: " << o.output_fps << " is not a rate in 0..1000";
    return msg.str();
  }
  if (!(std::isfinite(o.stills_fps) && o.stills_fps > 0.0 && o.stills_fps <= 1000.0)) {
    msg << "--fps: " << o.stills_fps << " is not a rate above 0 and at most 1000";
    return msg.str();
  }
  // Covers the positional inputs; the texts of --url and --gst-pipeline are examined in
  // CheckStreams.
  for (const std::string& in : o.inputs) {
    if (in.empty()) return "input: an empty name is not a file, folder or camera";
  }
  return {};
}

// Durations of the posture timeline: finite, not negative.
std::string CheckDuration(const char* name, double seconds) {
  // NaN and infinity can arrive here, since ParseNumber reads "nan" and "inf" as real numbers.
  if (std::isfinite(seconds) && seconds >= 0.0) return {};
  std::ostringstream msg;
  msg << name << ": " << seconds << " is not a finite number of seconds of at least 0";
  return msg.str();
}

// Reads the --alert-after entries ("CODE_OR_NAME=SECONDS") into `timeline`.
std::string ReadAlerts(const std::vector<std::string>& entries, vostrel::PostureTimelineOptions& timeline) {
  // Entries are applied in order and a later one for the same posture replaces the earlier:
  // "away=10" followed by "5=20" leaves 20 seconds for code 5. On an error the entries before it
  // stay written, which does no harm as the run does not start.
  for (const std::string& entry : entries) {
    // Splits at the last '=', as the seconds cannot contain one. "a=b=5" gives the name "a=b",
    // which is then refused as a posture.
    const size_t eq = entry.rfind('=');
    if (eq == std::string::npos) return "--alert-after: \"" + entry + "\" is not POSTURE=SECONDS";
    const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    int32_t code = 0;
    if (!vostrel::parse_posture(name, code)) {
      return "--alert-after: \"" + name +
             "\" is not a posture (none, cheek_on_hand, head_down_or_lying, uneven_shoulders, away or their codes "
             "-1, 1, 2, 3, 5)";
    }
    // parse_posture knows this code too, but an alert on it is refused here with a pointer to the
    // code the timeline uses instead.
    if (code == vostrel::kPostureNoPerson) {
      return "--alert-after: " + name + " is a frame's verdict; the timeline calls a frame without a person away (5)";
    }
    double seconds = 0.0;
    const NumberError error = ParseNumber(value, seconds);
    if (error == NumberError::kNotANumber) return "--alert-after: \"" + value + "\" is not a number";
    if (error == NumberError::kOutOfRange) return "--alert-after: " + value + " is too large or too small to be represented";
    // A negative number such as "-3" parses well and is stopped here.
    const std::string problem = CheckDuration("--alert-after", seconds);
    if (!problem.empty()) return problem;
    timeline.alert_after_s[code] = seconds;
  }
  return {};
}

// `timeline_options_given` covers the four options named in the message; --fps may be given
// without --posture. The durations are checked in either case.
std::string CheckTimeline(PoseOptions& o, const std::vector<std::string>& alerts, bool timeline_options_given) {
  if (timeline_options_given && !o.posture) {
    return "--events, --stable-after, --survive and --alert-after need --posture";
  }
  std::string problem = CheckDuration("--stable-after", o.timeline.stable_after_s);
  if (problem.empty()) problem = CheckDuration("--survive", o.timeline.survive_s);
  if (problem.empty()) problem = ReadAlerts(alerts, o.timeline);
  // A temporary timeline is configured as a trial, so that limits known to the library alone are
  // reported now and not once the run has begun.
  if (problem.empty() && vostrel::PostureTimeline().configure(o.timeline) != vostrel::kTimelineOk) {
    problem = "the posture timeline refuses these durations";
  }
  return problem;
}

// Every input in the order the command line gave them: `given` is the parse
// order of all options, `options[k]` the option of `values[k]`, the kind
// InputKind(k).
void OrderSources(const std::vector<CLI::Option*>& given, const std::array<const CLI::Option*, 3>& options,
                  const std::array<const std::vector<std::string>*, 3>& values, std::vector<InputEntry>& sources) {
  // taken[k] counts the values of option k already placed. For a parse order of inputs, url,
  // inputs with the values {a, b} and {U}, the result is a, U, b.
  std::array<size_t, 3> taken{};
  for (const CLI::Option* option : given) {
    for (size_t k = 0; k < options.size(); ++k) {
      if (option == options[k] && taken[k] < values[k]->size()) {
        // The cast ties the position in the arrays to the InputKind values; reordering either one
        // alone would give sources the wrong kind.
        sources.push_back({static_cast<InputKind>(k), (*values[k])[taken[k]++]});
      }
    }
  }
  // The parser records every value it takes; this only guards the order.
  for (size_t k = 0; k < options.size(); ++k) {
    while (taken[k] < values[k]->size()) sources.push_back({static_cast<InputKind>(k), (*values[k])[taken[k]++]});
  }
}

// Reads o.sources, so OrderSources must have run. `timeout_given` tells a timeout the user typed
// from the default, which is no error without a stream.
std::string CheckStreams(const PoseOptions& o, bool timeout_given) {
  bool streams = false;
  for (const InputEntry& s : o.sources) {
    if (s.kind == InputKind::kUrl) {
      streams = true;
      if (!IsStreamUrl(s.text)) {
        // The URL may carry a user name and password, so it is masked before it goes into a
        // message.
        return "--url: \"" + MaskCredentials(s.text) + "\" is not an rtsp://, rtsps://, http:// or https:// URL";
      }
    } else if (s.kind == InputKind::kPipeline) {
      streams = true;
      // A pipeline made of blanks alone counts as empty.
      if (s.text.find_first_not_of(" \t\r\n") == std::string::npos) return "--gst-pipeline: the pipeline is empty";
    }
  }
  if (timeout_given && !streams) return "--stream-timeout needs --url or --gst-pipeline";
  const double t = o.stream_timeout_s;
  // Written as a negated range so that NaN, which fails every comparison, is refused as well.
  if (!(std::isfinite(t) && t > 0.0 && t <= 3600.0)) {
    std::ostringstream msg;
    msg << "--stream-timeout: " << t << " is not a number of seconds above 0 and at most 3600";
    return msg.str();
  }
  return {};
}

// CLI11 reads a number given to a switch (--posture=1) with std::stoll and
// lets the overflow of a longer one escape as std::out_of_range; this names
// the argument it came from.
std::string UnrepresentableSwitchValue(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t equals = arg.find('=');
    // Looks at the --name=value form alone; an argument without '=' has no value to blame.
    if (arg.compare(0, 2, "--") != 0 || equals == std::string::npos) continue;
    int64_t value = 0;
    const std::string text = arg.substr(equals + 1);
    // The first value that does not fit 64 bits is named. --posture=99999999999999999999 has 20
    // digits, above the largest value 9223372036854775807, and is reported as "--posture: ... is
    // too large or too small to be represented".
    if (ParseNumber(text, value) == NumberError::kOutOfRange) {
      return arg.substr(0, equals) + ": " + text + " is too large or too small to be represented";
    }
  }
  // Reached when no argument fits the pattern, so the user still gets a message.
  return "a switch's value is too large or too small to be represented";
}

// The options that the checks after parsing read, and the lists that CLI11
// fills; they live as long as the parse.
struct OptionHandles {
  // The handles belong to the CLI::App and are null until the Add functions set them. CheckParsed
  // uses their counts to tell an option that was given from one left at its default.
  CLI::Option* inputs = nullptr;
  CLI::Option* url = nullptr;
  CLI::Option* pipeline = nullptr;
  CLI::Option* stream_timeout = nullptr;
  CLI::Option* events = nullptr;
  CLI::Option* stable_after = nullptr;
  CLI::Option* survive = nullptr;
  CLI::Option* alert_after = nullptr;
  MqttOptionHandles mqtt;
  // CLI11 writes into these lists during the parse through references, so the struct must stay
  // where it is from registration until the checks are done.
  std::vector<std::string> urls;
  std::vector<std::string> pipelines;
  std::vector<std::string> alerts;
};

// What to read and with which model, the stream inputs among them.
void AddInputOptions(CLI::App& app, NumericOptions& numbers, const std::vector<std::string>& args, PoseOptions& o,
                     OptionHandles& h) {
  // Inputs are what a run needs; --inspect-model runs nothing.
  const bool inspecting = std::find(args.begin(), args.end(), "--inspect-model") != args.end();
  // A stream option is an input too (the checks after parsing make sure
  // that one input at least is given).
  const bool streaming = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    // A prefix test, so that both "--url X" and "--url=X" are recognised.
    return a.rfind("--url", 0) == 0 || a.rfind("--gst-pipeline", 0) == 0;
  });
  // Whether inputs are required must be settled before the parse, which is why the raw arguments
  // are searched above. The handle also serves the excludes call below, so this option is
  // registered first.
  h.inputs = app.add_option("inputs", o.inputs,
                            "Image files, folders of images, video files, camera indices (0, 1, ...) or camera "
                            "devices (/dev/video0); processed in order")
                 ->required(!inspecting && !streaming);
  app.add_option("-m,--model", o.model_path,
                 "Pose model file, or a shipped model by name: default (a desk camera, 256 x 320) or crowd "
                 "(many or small people, 384 x 480); default: the default model");
  app.add_flag("--inspect-model", o.inspect_model,
               "Describe the model (tensors, layout recognised, what the library does with it) and exit: 0 when "
               "usable, 3 when not")
      ->excludes(h.inputs);
  const char* stream_group = "Network cameras and GStreamer";
  // A list option would take all the values that follow it. With allow_extra_args(false) each
  // --url takes one, and in "--url U a.jpg" the file remains a positional input.
  h.url = app.add_option("--url", h.urls,
                         "Read a network stream (rtsp://, rtsps://, http://, https://); repeatable, processed in "
                         "order with the other inputs")
              ->type_name("URL")
              ->allow_extra_args(false)
              ->group(stream_group);
  h.pipeline = app.add_option("--gst-pipeline", h.pipelines,
                              "Read a GStreamer pipeline ending in appsink; repeatable, processed in order with the "
                              "other inputs")
                   ->type_name("PIPELINE")
                   ->allow_extra_args(false)
                   ->group(stream_group);
  // The number is kept as text until Convert runs, and its range is checked in CheckStreams.
  h.stream_timeout = numbers.Add(app, "--stream-timeout", o.stream_timeout_s,
                                 "Seconds a stream may take to open and to deliver each next frame", true)
                         ->group(stream_group);
}

// What the run does with each frame, and where its outputs and lines go.
void AddRunOptions(CLI::App& app, NumericOptions& numbers, PoseOptions& o) {
  app.add_flag("-p,--posture", o.posture, "Classify the posture of the most prominent person");
  app.add_flag("-t,--track", o.params.enable_tracking, "Give people stable track ids across frames");
  // The need for --track is not enforced by the parser but in CheckParsed.
  app.add_flag("--smooth", o.smooth, "Smooth each tracked person's keypoints over time (needs --track)");
  numbers.Add(app, "-e,--every", o.every, "Process every Nth frame of each input", true);
  numbers.Add(app, "-n,--max-frames", o.max_frames, "Stop after this many processed frames (0: no limit)", true);
  app.add_option("-o,--output", o.output,
                 "Annotated output: a video file (.avi, .mp4, .m4v, .mov, .mkv) or else a folder of images");
  // The default depends on the first video and on --every, so it is described in the text and not
  // shown as a value.
  numbers.Add(app, "--output-fps", o.output_fps,
              "Frame rate of an annotated video (default: the first video's rate over --every, else 10)", false);
  auto* log = app.add_option("--log", o.log_path, "Append the library's lines and OpenCV's log messages to this file");
  app.add_flag("-q,--quiet", o.quiet, "Discard the library's diagnostic lines")->excludes(log);
  // The leading '!' is CLI11's notation for a switch that stores false, so giving --no-progress
  // clears o.progress.
  app.add_flag("!--no-progress", o.progress, "Never draw the progress bar");
}

// The handles of the first four options are kept because giving any of them without --posture is
// an error; that of --fps is not kept.
void AddTimelineOptions(CLI::App& app, NumericOptions& numbers, PoseOptions& o, OptionHandles& h) {
  const char* posture_group = "Posture over time (with --posture)";
  vostrel::PostureTimelineOptions& tl = o.timeline;
  h.events = app.add_option("--events", o.events_path,
                            "Write the posture episodes' events as JSON Lines to FILE (- : standard output, between "
                            "the frame lines)")
                 ->type_name("FILE")
                 ->group(posture_group);
  h.stable_after = numbers.Add(app, "--stable-after", tl.stable_after_s,
                               "Seconds a new posture must hold before it is stable", true)
                       ->group(posture_group);
  h.survive = numbers.Add(app, "--survive", tl.survive_s,
                          "Seconds a stable posture survives contrary or missing frames", true)
                  ->group(posture_group);
  // Entries stay plain text here; ReadAlerts splits and checks them after the parse.
  h.alert_after = app.add_option("--alert-after", h.alerts,
                                 "Alert once per episode of POSTURE (a name or code) after SECONDS; repeatable")
                      ->type_name("POSTURE=SECONDS")
                      ->allow_extra_args(false)
                      ->group(posture_group);
  numbers.Add(app, "--fps", o.stills_fps, "Frame rate of still images and folders for the timeline", true)
      ->group(posture_group);
}

// The defaults shown in the help are the values `p` holds at this moment, so it must carry its
// defaults before registration. The limits in the help texts are enforced by CheckRanges, and both
// need changing together.
void AddDetectorParameters(CLI::App& app, NumericOptions& numbers, VostrelParams& p) {
  const char* group = "Detector parameters";
  numbers.Add(app, "--det-conf-thresh", p.det_conf_thresh, "Person score threshold, 0..1", true)->group(group);
  numbers.Add(app, "--kpt-score-thresh", p.kpt_score_thresh, "Weaker keypoints are zeroed, 0..1", true)->group(group);
  numbers.Add(app, "--min-visible-kpts", p.min_visible_kpts, "Visible keypoints needed for posture, 0..17", true)
      ->group(group);
  numbers.Add(app, "--hand-face-ratio-thresh", p.hand_face_ratio_thresh, "Hand near face: wrist-nose / face width",
              true)
      ->group(group);
  numbers.Add(app, "--wrist-elbow-angle-thresh", p.wrist_elbow_angle_thresh, "Raised forearm, degrees 0..90", true)
      ->group(group);
  numbers.Add(app, "--nose-shoulder-ratio-thresh", p.nose_shoulder_ratio_thresh, "Head down: nose / shoulder height",
              true)
      ->group(group);
  numbers.Add(app, "--hand-shoulder-ratio-thresh", p.hand_shoulder_ratio_thresh,
              "Lying: nearer wrist-nose / shoulder width", true)
      ->group(group);
  numbers.Add(app, "--shoulder-angle-thresh", p.shoulder_angle_thresh, "Uneven shoulders, degrees 0..90", true)
      ->group(group);
  numbers.Add(app, "--ear-shoulder-ratio-max", p.ear_shoulder_ratio_max, "Frontal face: ear distance / shoulder width",
              true)
      ->group(group);
}

// Runs the parser. ensures: true when the options are read; false with
// `result` filled for --help, --version or a parse error.
bool RunParser(CLI::App& app, const std::vector<std::string>& args, ParsedCommandLine& result) {
  // Holds pointers into `args`, which must stay unchanged during the parse.
  std::vector<const char*> argv;
  argv.push_back(args.empty() ? "vostrel-pose" : args[0].c_str());
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
  // Ends the array with a null pointer, as in main; the count passed below leaves it out.
  argv.push_back(nullptr);
  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(static_cast<int>(argv.size() - 1), argv.data());
  } catch (const CLI::Success& e) {  // --help or --version
    // CLI::Success derives from CLI::ParseError, so this handler must come first, or --help would
    // be reported as an error. exit writes the help or version text to `out` and returns the code
    // to end with.
    result.exit_code = app.exit(e, out, err);
    result.out = out.str();
    return false;
  } catch (const CLI::ParseError& e) {
    // The exit code is left alone: ParseCommandLine has already set it to kExitBadOptions.
    result.err = std::string("vostrel-pose: error: ") + e.what() + "\nRun with --help for the options.\n";
    return false;
  } catch (const std::out_of_range&) {
    result.err = "vostrel-pose: error: " + UnrepresentableSwitchValue(args) + "\nRun with --help for the options.\n";
    return false;
  }
  return true;
}

// The checks of the parsed options together; ensures: empty, or the
// message to print.
std::string CheckParsed(const CLI::App& app, const std::vector<std::string>& args, NumericOptions& numbers,
                        OptionHandles& h, PoseOptions& o) {
  // Checked here rather than by the parser, whose help would list several
  // excluded options in an order that changes from run to run.
  if (o.inspect_model && (h.url->count() + h.pipeline->count()) > 0) {
    return "vostrel-pose: error: --inspect-model excludes --url and --gst-pipeline\n";
  }
  const bool inspecting = std::find(args.begin(), args.end(), "--inspect-model") != args.end();
  // The parser may have been told that inputs are optional merely because an argument began with
  // the name of a stream option; this makes sure that some input did arrive.
  if (!inspecting && o.inputs.empty() && h.urls.empty() && h.pipelines.empty()) {
    // The wording of the parser's own message for a missing input.
    return "vostrel-pose: error: inputs is required\nRun with --help for the options.\n";
  }
  // The three options must stand in the order of InputKind, and the lists in the same order as the
  // options.
  OrderSources(app.parse_order(), {h.inputs, h.url, h.pipeline}, {&o.inputs, &h.urls, &h.pipelines}, o.sources);
  // From here on each step runs only while `problem` is empty, so the user sees one message, the
  // earliest. Conversion leads because the later checks read the converted numbers.
  std::string problem = numbers.Convert();
  if (problem.empty()) problem = CheckRanges(o);
  if (problem.empty()) problem = CheckStreams(o, h.stream_timeout->count() > 0);
  if (problem.empty() && o.smooth && !o.params.enable_tracking) problem = "--smooth needs --track";
  if (problem.empty()) {
    const bool given = h.events->count() + h.stable_after->count() + h.survive->count() + h.alert_after->count() > 0;
    problem = CheckTimeline(o, h.alerts, given);
  }
  // Besides checking, this fills in the broker's host, port and TLS flag from the URL.
  if (problem.empty()) problem = CheckMqttOptions(h.mqtt, o.posture, o.mqtt);
  return problem.empty() ? std::string() : "vostrel-pose: error: " + problem + "\n";
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, PoseOptions& o) {
  ParsedCommandLine result;
  // Failure is the starting value, so the early returns below need not set a code; --help and
  // --version replace it in RunParser.
  result.exit_code = kExitBadOptions;
  try {
    CLI::App app{
        "Finds people, their keypoints and their sitting posture in images, folders of images, videos or a "
        "camera, and writes one JSON object per frame to standard output.",
        "vostrel-pose"};
    app.set_version_flag("--version", std::string("vostrel-pose ") + VOSTREL_VERSION);
    app.get_formatter()->column_width(34);
    // Both objects must outlive the parse, as the app refers to the texts and lists inside them.
    NumericOptions numbers;
    OptionHandles handles;
    // The order of the help text.
    AddInputOptions(app, numbers, args, o, handles);
    AddRunOptions(app, numbers, o);
    AddTimelineOptions(app, numbers, o, handles);
    handles.mqtt = AddMqttOptions(app, numbers, o.mqtt);
    AddDetectorParameters(app, numbers, o.params);

    // Returns for --help and --version as well as for errors; `run` is still false in each case.
    if (!RunParser(app, args, result)) return result;
    result.err = CheckParsed(app, args, numbers, handles, o);
    if (!result.err.empty()) return result;
  } catch (const std::exception& e) {
    // Errors of the user are handled in RunParser and CheckParsed, so an exception that gets here,
    // such as a failed allocation or a faulty registration, is reported as internal.
    result.exit_code = kExitInternal;
    result.err = std::string("vostrel-pose: error: ") + e.what() + "\n";
    return result;
  }
  // Set after all checks have passed, so `run` is true just when `o` is complete.
  result.run = true;
  result.exit_code = kExitOk;
  return result;
}

// Returns whether the run should go on; if not, the caller ends with `exit_code`, which is not an
// error after --help. Either text may be empty, and both streams are flushed before returning.
bool ParseOptions(int argc, char** argv, PoseOptions& options, int& exit_code) {
  const ParsedCommandLine parsed = ParseCommandLine(std::vector<std::string>(argv, argv + argc), options);
  std::cout << parsed.out << std::flush;
  std::cerr << parsed.err << std::flush;
  exit_code = parsed.exit_code;
  return parsed.run;
}

}  // namespace vostrel_pose
