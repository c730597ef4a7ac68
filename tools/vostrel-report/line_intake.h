// The lines of the report's inputs, read into a SessionBuilder: every line
// that cannot be read is left out with a message naming the file and line.
#ifndef VOSTREL_REPORT_LINE_INTAKE_H
#define VOSTREL_REPORT_LINE_INTAKE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session.h"

namespace vostrel_report {

// Messages about one file's unreadable lines beyond this many are counted,
// not repeated.
inline constexpr int64_t kMessagesPerFile = 10;

class LineIntake {
 public:
  explicit LineIntake(SessionBuilder& builder) : builder_(builder) {}

  // `name` names the file in messages.
  void BeginFile(const std::string& name);
  // One line (LineSink). Blank lines are passed over.
  void Line(int64_t number, std::string_view text, bool unterminated);
  // Adds the count of the file's messages that were not given one by one.
  void EndFile();

  // Messages in order, each one line without a prefix:
  //   "frames.jsonl:17: not JSON: ...; the line is left out"
  //   "frames.jsonl:91: the last line is cut short (...); it is left out"
  //   "frames.jsonl:3: schema_version 2 is not 1 (...); the line is left out"
  //   "frames.jsonl: 120 more lines could not be read"
  // Taken and cleared by TakeMessages.
  std::vector<std::string> TakeMessages();

  int64_t records() const { return records_; }    // lines read
  int64_t frames() const { return frames_; }      // of them frame lines
  int64_t problems() const { return problems_; }  // lines left out
  // The first few problems, for the page.
  const std::vector<std::string>& first_problems() const { return first_problems_; }

 private:
  void Problem(int64_t number, const std::string& text, bool count_as_frame);

  SessionBuilder& builder_;
  std::string file_;
  int64_t file_problems_ = 0;
  int64_t records_ = 0;
  int64_t frames_ = 0;
  int64_t problems_ = 0;
  std::vector<std::string> messages_;
  std::vector<std::string> first_problems_;
};

}  // namespace vostrel_report

#endif  // VOSTREL_REPORT_LINE_INTAKE_H
