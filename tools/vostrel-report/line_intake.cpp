/*
 * Takes input line by line, passes parsed events and frames to the builder, and turns refused
 * lines into problem messages. For each input, BeginFile comes first, then Line for its lines,
 * then EndFile, which sums up the problems beyond the message limit. TakeMessages hands over what
 * has gathered so far.
 */
#include "line_intake.h"

#include <utility>

#include "pose_lines.h"

namespace vostrel_report {

namespace {

bool Blank(std::string_view text) { return text.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

void LineIntake::BeginFile(const std::string& name) {
  file_ = name;
  file_problems_ = 0;
  builder_.BeginFile();
}

void LineIntake::Problem(int64_t number, const std::string& text, bool count_as_frame) {
  // A frame line left out still had its picture in the annotated video.
  if (count_as_frame) builder_.SkipFrame();
  ++problems_;
  ++file_problems_;
  const std::string message = file_ + ":" + std::to_string(number) + ": " + text;
  // This list is capped across all files together, while messages_ is capped per file, since
  // file_problems_ restarts in BeginFile.
  if (first_problems_.size() < static_cast<size_t>(kMessagesPerFile)) first_problems_.push_back(message);
  if (file_problems_ <= kMessagesPerFile) messages_.push_back(message);
}

void LineIntake::Line(int64_t number, std::string_view text, bool unterminated) {
  if (Blank(text)) return;
  vostrel_lines::ParsedLine parsed;
  std::string error;
  const vostrel_lines::ParseStatus status = vostrel_lines::ParseLine(text, parsed, error);
  // Only a refused line needs it: a scan of every line for nothing otherwise.
  const auto frame_like = [text] { return text.find("\"frame_id\"") != std::string_view::npos; };
  // Must come before the general refusal below, which would otherwise report a cut-off last line
  // as an ordinary malformed one.
  if (status == vostrel_lines::ParseStatus::kMalformed && unterminated) {
    Problem(number,
            "the last line is cut short (the input ends inside it: was the run stopped while writing it?); it is "
            "left out",
            frame_like());
    return;
  }
  if (status == vostrel_lines::ParseStatus::kUnknownVersion) {
    Problem(number,
            error + " (written by a vostrel-pose newer than this vostrel-report, which reads version " +
                std::to_string(vostrel_lines::kSchemaVersion) + "); the line is left out",
            frame_like());
    return;
  }
  if (status != vostrel_lines::ParseStatus::kOk) {
    Problem(number, error + "; the line is left out", frame_like());
    return;
  }
  if (parsed.kind == vostrel_lines::LineKind::kEvent) {
    builder_.AddEvent(parsed.event);
  } else if (builder_.AddFrame(parsed.frame)) {
    ++frames_;
  } else {
    // The parser accepted this frame but the builder refused it, so false is passed and SkipFrame
    // is not called for it.
    Problem(number, "its time on the timeline (index over stills_fps) is out of range; the line is left out", false);
    return;
  }
  // Reached only by events and accepted frames; blank and refused lines return earlier.
  ++records_;
}

void LineIntake::EndFile() {
  if (file_problems_ > kMessagesPerFile) {
    messages_.push_back(file_ + ": " + std::to_string(file_problems_ - kMessagesPerFile) +
                        " more lines could not be read");
  }
}

std::vector<std::string> LineIntake::TakeMessages() {
  // Swapping empties messages_, so each message is handed out once, while the counts and
  // first_problems_ stay.
  std::vector<std::string> out;
  out.swap(messages_);
  return out;
}

}  // namespace vostrel_report
