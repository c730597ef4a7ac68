/*
 * Turns the command line into ReportOptions and a result that tells the caller whether to run,
 * what to print and which status to exit with. CLI11 reports help, version and errors by throwing,
 * and the exceptions are turned into text here. `run` becomes true only at the end, so each early
 * return means stop.
 */
#include "report_options.h"

#include <exception>
#include <sstream>

#include <CLI/CLI.hpp>

#ifndef VOSTREL_VERSION
#define VOSTREL_VERSION "unknown"
#endif

namespace vostrel_report {

ParsedReportCommandLine ParseReportCommandLine(const std::vector<std::string>& args, ReportOptions& o) {
  ParsedReportCommandLine result;
  // Set up front, so the returns for a refused command line only need to fill in the message.
  result.exit_code = kReportBadOptions;
  try {
    CLI::App app{"Writes one self-contained HTML page about the posture of a vostrel-pose run, from its frame "
                 "lines and/or event lines (JSON Lines).",
                 "vostrel-report"};
    app.set_version_flag("--version", std::string("vostrel-report ") + VOSTREL_VERSION);
    app.get_formatter()->column_width(28);
    app.add_option("inputs", o.inputs,
                   "JSON Lines of one vostrel-pose run: frame lines, event lines (--events) or both, in one file or "
                   "several; - or none: standard input");
    app.add_option("-o,--output", o.output, "The HTML file to write; default: standard output");
    app.add_option("--title", o.title, "The page's title")->capture_default_str();
    app.add_option("--thumbnails", o.thumbnails,
                   "The run's annotated output (vostrel-pose -o: a video or a folder): a small picture of the "
                   "first frame of each episode; off by default, as the pictures show the person");
    // CLI11 takes a vector of arguments last first, without the program's name.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // For {program, a, b} the reversed list is {b, a, program}, so dropping the last entry removes
    // the program's name.
    if (!reversed.empty()) reversed.pop_back();
    std::ostringstream out;
    std::ostringstream err;
    try {
      app.parse(reversed);
    } catch (const CLI::Success& e) {
      result.exit_code = app.exit(e, out, err);
      result.out = out.str();
      return result;
    } catch (const CLI::ParseError& e) {
      result.err = std::string("vostrel-report: error: ") + e.what() + "\nRun with --help for the options.\n";
      return result;
    }
    // An empty name otherwise means that no thumbnails were asked for, so the count is what tells
    // `--thumbnails ""` from an absent option.
    if (o.thumbnails.empty() && app.count("--thumbnails") > 0) {
      result.err = "vostrel-report: error: --thumbnails: the annotated output's name is empty\n";
      return result;
    }
  } catch (const std::exception& e) {
    result.exit_code = kReportInternal;
    result.err = std::string("vostrel-report: error: ") + e.what() + "\n";
    return result;
  }
  result.run = true;
  result.exit_code = kReportOk;
  return result;
}

}  // namespace vostrel_report
