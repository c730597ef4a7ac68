// The posture timeline of a run: stable posture per frame, event lines,
// alert lines and per-posture totals for the summary.
#ifndef VOSTREL_POSE_POSTURE_EVENTS_H
#define VOSTREL_POSE_POSTURE_EVENTS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vostrel/posture_timeline.h>
#include <vostrel/vostrel.h>

#include "frame_source.h"

namespace vostrel_pose {

// The stable posture after a frame, for its JSON line.
struct StablePosture {
  std::optional<int32_t> code;  // none before a posture is confirmed
  double since_ms = 0.0;
};

// What one frame (or the end of an input) produced.
struct PostureOutput {
  std::vector<std::string> event_lines;  // JSON Lines, in order
  std::vector<std::string> alerts;       // "alert: <name> for X.Y s since HH:MM:SS.mmm"
  std::string warning;                   // the first refused timestamp of an input
};

// Timeline seconds of a frame: its media or capture time, else (still
// images, folders) its index divided by `stills_fps`.
double TimelineSeconds(const Frame& frame, double stills_fps);

// One timeline per input: timestamps of different inputs are unrelated, so
// each input starts afresh and its open episode is closed at its end.
class PostureEvents {
 public:
  // requires: `options` accepted by PostureTimeline::configure.
  explicit PostureEvents(const vostrel::PostureTimelineOptions& options);

  // Starts an input. Its events name `source`, or when that is empty the
  // `source` of its frames (a folder's events name the folder, not a picture).
  void BeginInput(const std::string& source);
  // Feeds one processed frame of the current input.
  PostureOutput Feed(const Frame& frame, const PoseFrameResult& result, int code, double seconds);
  // Closes the current input at its last frame, if one was fed.
  PostureOutput EndInput();

  StablePosture Stable() const;
  // The source the last fed frame's events name.
  const std::string& source() const { return source_; }

  // Over all inputs so far (the open episode included):
  //   summary: stable_s none=X cheek_on_hand=X head_down_or_lying=X uneven_shoulders=X away=X
  //   summary: episodes none=N cheek_on_hand=N head_down_or_lying=N uneven_shoulders=N away=N
  // and, when there is no episode at all, a third line that says why:
  //   summary: no episodes: <reason>
  std::vector<std::string> SummaryLines() const;

 private:
  void Collect(const vostrel::PostureUpdate& update, PostureOutput& out) const;
  std::string NoEpisodeReason() const;

  vostrel::PostureTimelineOptions options_;
  vostrel::PostureTimeline timeline_;
  std::string fixed_source_;
  std::string source_;
  bool open_ = false;
  bool warned_ = false;
  double last_seconds_ = 0.0;
  // Judged frames (neither refused nor failed), for the reason of a run
  // without episodes: the current input's first and last, the longest span
  // of any input and the smallest step between two of one input.
  int64_t judged_ = 0;
  double first_judged_s_ = 0.0;
  double last_judged_s_ = 0.0;
  bool judged_in_input_ = false;
  double longest_span_s_ = 0.0;
  double smallest_step_s_ = -1.0;  // -1: no two judged frames yet
  // Totals of the inputs already closed, in the summary's order.
  std::array<vostrel::PostureTotals, 5> closed_{};
};

// The --events file: created (truncated) at the start of a run, one whole
// line per write, every write checked.
class EventsFile {
 public:
  EventsFile() = default;
  ~EventsFile();
  EventsFile(const EventsFile&) = delete;
  EventsFile& operator=(const EventsFile&) = delete;

  // ensures: false with `error` set when the file cannot be created.
  bool Open(const std::string& path, std::string& error);
  // ensures: false with `error` set when the line cannot be written.
  bool WriteLine(const std::string& line, std::string& error);
  // Closes the file; true when nothing was open. Safe to call twice.
  bool Close(std::string& error);

 private:
  std::string path_;
  int fd_ = -1;
};

// "HH:MM:SS.mmm" of a time in seconds (hours may exceed 99).
std::string ClockText(double seconds);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_POSTURE_EVENTS_H
