// The sessions of a report: one per input of the run, built from its frame
// lines and event lines, with their episodes, alerts and totals.
#ifndef VOSTREL_REPORT_SESSION_H
#define VOSTREL_REPORT_SESSION_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <vostrel/posture_timeline.h>

#include "annotated_names.h"
#include "pose_lines.h"

namespace vostrel_report {

// The timeline states a report shows, in its order: none, cheek on hand,
// head down or lying, uneven shoulders, away.
inline constexpr std::array<int32_t, 5> kStates = {vostrel::kPostureNone, vostrel::kPostureCheekOnHand,
                                                   vostrel::kPostureHeadDownOrLying, vostrel::kPostureUnevenShoulders,
                                                   vostrel::kPostureAway};
// Index of `code` in kStates; -1 for any other code.
int StateIndex(int32_t code);

struct Episode {
  int32_t code = 0;
  double start_ms = 0.0;  // the state's first appearance
  double end_ms = 0.0;    // its last confirming frame
  bool open = false;      // its end is in no line: drawn to the session's end
};

struct Alert {
  int32_t code = 0;
  double start_ms = 0.0;     // the episode's start
  double duration_ms = 0.0;  // fired at start + duration
  double at_ms() const { return start_ms + duration_ms; }
};

// A processed frame, kept only for thumbnails: where its annotated picture is.
struct FrameRef {
  double time_ms = 0.0;
  int64_t ordinal = 0;  // position among the run's frame lines, from 0 (a frame of the annotated video)
  std::string picture;  // the annotated picture's file name in an output folder
};

struct Section {
  std::string name;                                // the input
  std::optional<vostrel_lines::InputRecord> input;  // from its first frame line
  int64_t frames = 0;
  int64_t posture_frames = 0;  // frames with a posture object
  std::optional<double> first_frame_ms, last_frame_ms;  // the frames' timeline times
  std::vector<Episode> episodes;  // by start
  std::vector<Alert> alerts;      // by the time they fired
  bool episodes_from_events = false;
  bool alerts_known = false;  // event lines were read, so alerts are known (none or some)
  bool has_span = false;      // start and end below are known
  double start_ms = 0.0, end_ms = 0.0;
  std::vector<FrameRef> frame_refs;  // only when asked for
};

// Builds sections from lines in the order they were read.
//
// Sections are matched by the input's name: the `source` of event lines, the
// input record's `name` on frame lines. A frame line without a record belongs
// to the input of the last record of its file when its source is that
// input's name or a picture of that folder, else to the section named by its
// source.
// Episodes come from a section's event lines when it has any; else they are
// rebuilt from its frames' stable posture (`stable`, `stable_since_ms`): one
// episode per run of frames with the same stable posture and start, ending at
// its last frame whose own state is that posture (before the first appearance
// of a posture that replaces it, as the timeline ends it). Event lines seen twice
// count once. An episode whose ended line
// is missing (a run stopped while writing it) ends where the frames say, and
// without frames stays open: it lasts to the end of what the lines show.
class SessionBuilder {
 public:
  // `keep_frames`: keep a FrameRef of every frame; `annotated_folder`: with
  // the name of its picture in an annotated output folder (only counts with
  // `keep_frames`).
  explicit SessionBuilder(bool keep_frames = false, bool annotated_folder = false);

  // A new file: no input is current.
  void BeginFile();
  // ensures: false, and the frame left out, when its timeline time is beyond
  // vostrel_lines::kMaxMagnitude (a picture's index over a tiny --fps).
  bool AddFrame(const vostrel_lines::FrameRecord& frame);
  void AddEvent(const vostrel_lines::EventRecord& event);
  // Counts a line that was not read but may have been a frame, so that later
  // frames keep their place in the annotated video.
  void SkipFrame() { ++ordinal_; }

  std::vector<Section> Finish();

 private:
  // The episode being rebuilt from frames.
  struct Derived {
    bool open = false;
    int32_t code = 0;
    double since_ms = 0.0;
    double confirmed_ms = 0.0;    // the frame that first showed it stable
    std::vector<double> confirms;  // its confirming frames' times, rising
  };
  struct State {
    Section section;
    Derived derived;
    std::vector<Episode> derived_episodes;
    std::array<std::optional<double>, kStates.size()> last_seen{};  // each state's last frame
    bool has_events = false;
  };

  size_t SectionFor(const std::string& name);
  size_t FrameSection(const vostrel_lines::FrameRecord& frame);
  void Derive(State& s, const vostrel_lines::FrameRecord& frame, double t);
  std::string PictureName(const vostrel_lines::FrameRecord& frame, const State& s);

  bool keep_frames_;
  bool annotated_folder_;
  std::vector<State> states_;
  std::map<std::string, size_t> by_name_;
  std::optional<size_t> current_;
  int64_t ordinal_ = 0;
  bool any_events_ = false;
  vostrel_lines::AnnotatedPictureNames names_;
};

// Time, share and episodes of one state over a section's span.
struct StateTotals {
  double time_ms = 0.0;
  int64_t episodes = 0;
  double longest_ms = 0.0;
};

struct SectionTotals {
  std::array<StateTotals, kStates.size()> states{};
  double span_ms = 0.0;
  double unknown_ms = 0.0;  // span covered by no episode: nothing was stable
};

SectionTotals Totals(const Section& section);

}  // namespace vostrel_report

#endif  // VOSTREL_REPORT_SESSION_H
