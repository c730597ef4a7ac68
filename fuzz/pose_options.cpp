// Fuzz target: the option parser of vostrel-pose, in process. One input is
// one command line, its arguments separated by NUL bytes (the program name
// comes first, as in argv).
//
// Checked: the parser ends in exactly one of three documented ways — go on
// (exit code 0, nothing to print, every option inside its documented range,
// every input named), stop after --help or --version (exit code 0, text for
// standard output only) or refuse (exit code 2, one error message for
// standard error only); an internal error (exit code 1) is a finding; the
// same command line always gives the same outcome.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "fuzz_check.h"
#include "options.h"
#include "stream_text.h"

namespace {

using vostrel_pose::ParsedCommandLine;
using vostrel_pose::PoseOptions;

constexpr size_t kMaxArguments = 64;

bool InRange(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

void CheckRunnable(const PoseOptions& o) {
  const VostrelParams& p = o.params;
  const float kAny = 3.4e38f;
  FUZZ_CHECK(InRange(p.det_conf_thresh, 0.0f, 1.0f), "--det-conf-thresh " + std::to_string(p.det_conf_thresh));
  FUZZ_CHECK(InRange(p.kpt_score_thresh, 0.0f, 1.0f), "--kpt-score-thresh " + std::to_string(p.kpt_score_thresh));
  FUZZ_CHECK(InRange(p.hand_face_ratio_thresh, 0.0f, kAny), "--hand-face-ratio-thresh");
  FUZZ_CHECK(InRange(p.wrist_elbow_angle_thresh, 0.0f, 90.0f), "--wrist-elbow-angle-thresh");
  FUZZ_CHECK(InRange(p.nose_shoulder_ratio_thresh, 0.0f, kAny), "--nose-shoulder-ratio-thresh");
  FUZZ_CHECK(InRange(p.hand_shoulder_ratio_thresh, 0.0f, kAny), "--hand-shoulder-ratio-thresh");
  FUZZ_CHECK(InRange(p.shoulder_angle_thresh, 0.0f, 90.0f), "--shoulder-angle-thresh");
  FUZZ_CHECK(InRange(p.ear_shoulder_ratio_max, 0.0f, kAny), "--ear-shoulder-ratio-max");
  FUZZ_CHECK(p.min_visible_kpts >= 0 && p.min_visible_kpts <= 17, "--min-visible-kpts");
  FUZZ_CHECK(o.every >= 1, "--every " + std::to_string(o.every));
  FUZZ_CHECK(o.max_frames >= 0, "--max-frames " + std::to_string(o.max_frames));
  FUZZ_CHECK(std::isfinite(o.output_fps) && o.output_fps >= 0.0 && o.output_fps <= 1000.0, "--output-fps");
  // --inspect-model describes the model and reads no input.
  FUZZ_CHECK(o.inspect_model || !o.sources.empty(), "a run without inputs");
  if (!o.mqtt.url.empty()) {
    FUZZ_CHECK(!o.mqtt.host.empty() && o.mqtt.port >= 1 && o.mqtt.port <= 65535, "--mqtt " + o.mqtt.url);
    FUZZ_CHECK(o.mqtt.frames_hz >= 0.0 && o.mqtt.frames_hz <= 100.0, "--mqtt-frames");
    FUZZ_CHECK(o.mqtt.queue_limit >= 1 && o.mqtt.queue_limit <= 1000000, "--mqtt-queue");
    FUZZ_CHECK(o.mqtt.timeout_s > 0.0 && o.mqtt.timeout_s <= 3600.0, "--mqtt-timeout");
    FUZZ_CHECK(o.mqtt.url.find('@') == std::string::npos, "credentials in --mqtt");
  }
  FUZZ_CHECK(o.sources.size() >= o.inputs.size(), "a positional input left out of the run");
  for (const std::string& input : o.inputs) FUZZ_CHECK(!input.empty(), "an empty input name");
  for (const vostrel_pose::InputEntry& s : o.sources) {
    FUZZ_CHECK(s.kind != vostrel_pose::InputKind::kUrl || vostrel_pose::IsStreamUrl(s.text), "--url " + s.text);
  }
  FUZZ_CHECK(std::isfinite(o.stream_timeout_s) && o.stream_timeout_s > 0.0 && o.stream_timeout_s <= 3600.0,
             "--stream-timeout");
}

bool SameOutcome(const ParsedCommandLine& a, const ParsedCommandLine& b) {
  return a.run == b.run && a.exit_code == b.exit_code && a.out == b.out && a.err == b.err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1, "vostrel-pose");
  std::string current;
  for (size_t i = 0; i < size && args.size() <= kMaxArguments; ++i) {
    if (data[i] == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0 && args.size() <= kMaxArguments) args.push_back(current);

  PoseOptions options;
  const ParsedCommandLine parsed = vostrel_pose::ParseCommandLine(args, options);
  FUZZ_CHECK(parsed.exit_code != vostrel_pose::kExitInternal, "internal error: " + parsed.err);
  if (parsed.run) {
    FUZZ_CHECK(parsed.exit_code == vostrel_pose::kExitOk && parsed.out.empty() && parsed.err.empty(),
               "a run with exit code " + std::to_string(parsed.exit_code) + ", out '" + parsed.out + "', err '" +
                   parsed.err + "'");
    CheckRunnable(options);
  } else if (parsed.exit_code == vostrel_pose::kExitOk) {
    FUZZ_CHECK(!parsed.out.empty() && parsed.err.empty(), "help or version without its text");
  } else {
    FUZZ_CHECK(parsed.exit_code == vostrel_pose::kExitBadOptions, "exit code " + std::to_string(parsed.exit_code));
    const std::string prefix = "vostrel-pose: error: ";
    FUZZ_CHECK(parsed.out.empty() && parsed.err.compare(0, prefix.size(), prefix) == 0 && parsed.err.back() == '\n',
               "refusal printed out '" + parsed.out + "', err '" + parsed.err + "'");
  }

  PoseOptions again;
  FUZZ_CHECK(SameOutcome(parsed, vostrel_pose::ParseCommandLine(args, again)), "a second parse differs");
  return 0;
}
