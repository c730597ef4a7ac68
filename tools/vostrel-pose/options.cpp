#include "options.h"

#include <cmath>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "exit_codes.h"

#ifndef VOSTREL_VERSION
#define VOSTREL_VERSION "unknown"
#endif

namespace vostrel_pose {
namespace {

// A float option and the closed range it must lie in.
struct FloatRange {
  const char* name;
  const float* value;
  float lo;
  float hi;
};

std::string CheckRanges(const PoseOptions& o) {
  const VostrelParams& p = o.params;
  const float kAny = INFINITY;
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
  if (o.max_frames < 0) {
    msg << "--max-frames: " << o.max_frames << " is not a positive count";
    return msg.str();
  }
  if (!(std::isfinite(o.output_fps) && o.output_fps >= 0.0 && o.output_fps <= 1000.0)) {
    msg << "--output-fps: " << o.output_fps << " is not a rate in 0..1000";
    return msg.str();
  }
  for (const std::string& in : o.inputs) {
    if (in.empty()) return "input: an empty name is not a file, folder or camera";
  }
  return {};
}

}  // namespace

bool ParseOptions(int argc, char** argv, PoseOptions& o, int& exit_code) {
  CLI::App app{
      "Finds people, their keypoints and their sitting posture in images, folders of images, videos or a "
      "camera, and writes one JSON object per frame to standard output.",
      "vostrel-pose"};
  app.set_version_flag("--version", std::string("vostrel-pose ") + VOSTREL_VERSION);
  app.get_formatter()->column_width(34);

  app.add_option("inputs", o.inputs,
                 "Image files, folders of images, video files, camera indices (0, 1, ...) or camera devices "
                 "(/dev/video0); processed in order")
      ->required();
  app.add_option("-m,--model", o.model_path, "Pose model file (default: the installed default model)");
  app.add_flag("-p,--posture", o.posture, "Classify the posture of the most prominent person");
  app.add_flag("-t,--track", o.params.enable_tracking, "Give people stable track ids across frames");
  app.add_option("-e,--every", o.every, "Process every Nth frame of each input")->capture_default_str();
  app.add_option("-n,--max-frames", o.max_frames, "Stop after this many processed frames (0: no limit)")
      ->capture_default_str();
  app.add_option("-o,--output", o.output,
                 "Annotated output: a video file (.avi, .mp4, .m4v, .mov, .mkv) or else a folder of images");
  app.add_option("--output-fps", o.output_fps,
                 "Frame rate of an annotated video (default: the first video's rate over --every, else 10)");
  auto* log = app.add_option("--log", o.log_path, "Append everything the library prints (both streams) to this file");
  app.add_flag("-q,--quiet", o.quiet, "Discard the library's diagnostic lines")->excludes(log);
  app.add_flag("!--no-progress", o.progress, "Never draw the progress bar");

  const char* group = "Detector parameters";
  VostrelParams& p = o.params;
  app.add_option("--det-conf-thresh", p.det_conf_thresh, "Person score threshold, 0..1")
      ->group(group)->capture_default_str();
  app.add_option("--kpt-score-thresh", p.kpt_score_thresh, "Weaker keypoints are zeroed, 0..1")
      ->group(group)->capture_default_str();
  app.add_option("--min-visible-kpts", p.min_visible_kpts, "Visible keypoints needed for posture, 0..17")
      ->group(group)->capture_default_str();
  app.add_option("--hand-face-ratio-thresh", p.hand_face_ratio_thresh, "Hand near face: wrist-nose / face width")
      ->group(group)->capture_default_str();
  app.add_option("--wrist-elbow-angle-thresh", p.wrist_elbow_angle_thresh, "Raised forearm, degrees 0..90")
      ->group(group)->capture_default_str();
  app.add_option("--nose-shoulder-ratio-thresh", p.nose_shoulder_ratio_thresh, "Head down: nose / shoulder height")
      ->group(group)->capture_default_str();
  app.add_option("--hand-shoulder-ratio-thresh", p.hand_shoulder_ratio_thresh,
                 "Lying: nearer wrist-nose / shoulder width")
      ->group(group)->capture_default_str();
  app.add_option("--shoulder-angle-thresh", p.shoulder_angle_thresh, "Uneven shoulders, degrees 0..90")
      ->group(group)->capture_default_str();
  app.add_option("--ear-shoulder-ratio-max", p.ear_shoulder_ratio_max, "Frontal face: ear distance / shoulder width")
      ->group(group)->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    exit_code = app.exit(e);
    return false;
  } catch (const CLI::CallForAllHelp& e) {
    exit_code = app.exit(e);
    return false;
  } catch (const CLI::CallForVersion& e) {
    exit_code = app.exit(e);
    return false;
  } catch (const CLI::ParseError& e) {
    std::cerr << "vostrel-pose: error: " << e.what() << "\nRun with --help for the options." << std::endl;
    exit_code = kExitBadOptions;
    return false;
  }
  const std::string problem = CheckRanges(o);
  if (!problem.empty()) {
    std::cerr << "vostrel-pose: error: " << problem << std::endl;
    exit_code = kExitBadOptions;
    return false;
  }
  exit_code = kExitOk;
  return true;
}

}  // namespace vostrel_pose
