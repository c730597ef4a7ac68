// The command line of vostrel-report; its reference is docs/vostrel-report.md.
#ifndef VOSTREL_REPORT_OPTIONS_H
#define VOSTREL_REPORT_OPTIONS_H

#include <string>
#include <vector>

namespace vostrel_report {

// Exit statuses.
enum ReportExit : int {
  kReportOk = 0,          // report written from every line
  kReportInternal = 1,    // unexpected failure (e.g. out of memory)
  kReportBadOptions = 2,  // unknown option, the output is an input, a file given twice
  kReportPartial = 3,     // report written, but lines were left out (malformed, of another schema, cut short)
  kReportInput = 4,       // an input or the annotated output cannot be read, or no line could be
  kReportOutput = 5,      // the report cannot be written
};

struct ReportOptions {
  std::vector<std::string> inputs;  // JSON Lines files; "-": standard input; none: standard input
  std::string output;               // the HTML file; empty or "-": standard output
  std::string title = "Posture report";
  std::string thumbnails;           // the run's annotated output (video or folder); empty: no thumbnails
};

struct ParsedReportCommandLine {
  bool run = false;
  int exit_code = 0;
  std::string out;  // --help, --version
  std::string err;  // one error message
};

// Parses `args` (args[0] is the program name). Prints nothing, throws nothing.
ParsedReportCommandLine ParseReportCommandLine(const std::vector<std::string>& args, ReportOptions& options);

}  // namespace vostrel_report

#endif  // VOSTREL_REPORT_OPTIONS_H
