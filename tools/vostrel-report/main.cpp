// vostrel-report: one self-contained HTML page about the posture of a
// vostrel-pose run, from its frame lines and/or event lines.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "html_report.h"
#include "line_intake.h"
#include "line_reader.h"
#include "report_options.h"
#include "session.h"
#include "thumbnails.h"
#include "write_fully.h"

namespace vostrel_report {
namespace {

// Goes to standard error, since standard output may be carrying the page itself.
void Say(const std::string& kind, const std::string& text) {
  std::cerr << "vostrel-report: " << kind << ": " << text << "\n" << std::flush;
}

std::string Shown(const std::string& file) { return file == "-" ? "standard input" : file; }

// Device and inode together identify a file whatever path leads to it, so a link or a differently
// spelled path still compares equal.
struct Identity {
  bool regular = false;  // a regular file, which an output could replace
  dev_t dev = 0;
  ino_t ino = 0;
};

// Standard input, a path that cannot be examined and anything but a regular file give an Identity
// that Same never matches. A report that does not exist yet therefore clashes with nothing.
Identity RegularFile(const std::string& path) {
  struct stat st {};
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return Identity{true, st.st_dev, st.st_ino};
}

bool Same(const Identity& a, const Identity& b) { return a.regular && b.regular && a.dev == b.dev && a.ino == b.ino; }

// Refusals before anything is read or written.
std::string CheckFiles(const ReportOptions& o, const std::vector<std::string>& files) {
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Two "-" need a test of their own, because RegularFile gives standard input no identity to
      // compare.
      if ((files[i] == "-" && files[j] == "-") || Same(RegularFile(files[i]), RegularFile(files[j]))) {
        return Shown(files[i]) + " is given twice: its lines would be counted twice";
      }
    }
  }
  const bool to_stdout = o.output.empty() || o.output == "-";
  const Identity output = to_stdout ? Identity{} : RegularFile(o.output);
  for (const std::string& f : files) {
    if (Same(output, RegularFile(f))) {
      return "the report " + o.output + " is the same file as the input " + Shown(f) + "; refusing to overwrite an input";
    }
  }
  if (!o.thumbnails.empty() && Same(output, RegularFile(o.thumbnails))) {
    return "the report " + o.output + " is the same file as the annotated output " + o.thumbnails +
           "; refusing to overwrite an input";
  }
  return {};
}

bool WriteReport(const ReportOptions& o, const std::string& html) {
  const bool to_stdout = o.output.empty() || o.output == "-";
  const std::string name = to_stdout ? "standard output" : o.output;
  // O_TRUNC empties an existing report at once, so CheckFiles has to have run before this and the
  // page has to be complete.
  const int fd = to_stdout ? STDOUT_FILENO : vostrel_pose::OpenForWriting(o.output, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    Say("error", "cannot create the report " + name + ": " + vostrel_pose::OpenErrorText(errno));
    return false;
  }
  int failure = vostrel_pose::WriteFully(fd, html);
  // A failed write may show only at close, so its result counts too, but it does not replace an
  // earlier write error. Standard output is not closed here.
  if (!to_stdout && ::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  if (failure != 0) {
    Say("error", "cannot write the report " + name + ": " + std::strerror(failure));
    return false;
  }
  return true;
}

int Run(const ReportOptions& o) {
  const std::vector<std::string> files = o.inputs.empty() ? std::vector<std::string>{"-"} : o.inputs;
  const std::string clash = CheckFiles(o, files);
  if (!clash.empty()) {
    Say("error", clash);
    return kReportBadOptions;
  }
  // Every input is opened before any is read, so that a missing one costs no work.
  std::vector<int> fds;
  // Descriptors are pushed in the order of the files, so fds[i] belongs to files[i] in the reading
  // loop below.
  for (const std::string& f : files) {
    const int fd = f == "-" ? STDIN_FILENO : ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Say("error", "cannot open " + f + ": " + std::strerror(errno));
      return kReportInput;
    }
    fds.push_back(fd);
  }
  ThumbnailSource thumbnails;
  if (!o.thumbnails.empty()) {
    std::string error;
    if (!thumbnails.Open(o.thumbnails, error)) {
      Say("error", error);
      return kReportInput;
    }
  }

  // Frame references cost memory for each frame, so they are kept only with --thumbnails, and
  // picture names only when the annotated output is a folder.
  SessionBuilder builder(!o.thumbnails.empty(), !o.thumbnails.empty() && ThumbnailSource::IsFolder(o.thumbnails));
  LineIntake intake(builder);
  PageInfo page;
  page.title = o.title;
  for (size_t i = 0; i < files.size(); ++i) {
    page.files.push_back(Shown(files[i]));
    intake.BeginFile(Shown(files[i]));
    std::string error;
    const bool read = ReadLines(
        fds[i], [&](int64_t n, std::string_view text, bool cut) { intake.Line(n, text, cut); }, error);
    // Must come before TakeMessages, so that the count of messages not given one by one is among
    // those printed. Both happen before the read result is looked at, so warnings about lines
    // already read are shown even when reading then fails.
    intake.EndFile();
    for (const std::string& m : intake.TakeMessages()) Say("warning", m);
    if (fds[i] != STDIN_FILENO) ::close(fds[i]);
    if (!read) {
      Say("error", "cannot read " + Shown(files[i]) + ": " + error + "; no report written");
      return kReportInput;
    }
  }
  // Input without any records or problems, such as an empty file, passes and still gets a report.
  // With 0 lines read and 3 left out, the run stops here.
  if (intake.records() == 0 && intake.problems() > 0) {
    Say("error", "no line of the input could be read; no report written");
    return kReportInput;
  }
  page.problems = intake.first_problems();
  page.problem_count = intake.problems();

  // Finish also sorts each section's frame references by time, which the binary search in
  // ThumbnailSource::For relies on.
  const std::vector<Section> sections = builder.Finish();
  ThumbnailFor thumbnail;
  if (!o.thumbnails.empty()) {
    if (intake.frames() == 0) {
      Say("warning", "--thumbnails: the input holds no frame lines, which place the annotated pictures; no thumbnails");
    } else {
      // Captures the local thumbnail source by reference, so the callback must not outlive this
      // function; it is handed to RenderReport just below.
      thumbnail = [&](const Section& s, const Episode& e) { return thumbnails.For(s, e); };
    }
  }
  // The page is rendered in full before WriteReport opens the output, so an exception while
  // rendering leaves an existing report untouched.
  if (!WriteReport(o, RenderReport(page, sections, thumbnail))) return kReportOutput;
  // A report with gaps is still written but has its own status: 100 lines read and 2 left out
  // gives kReportPartial.
  return intake.problems() > 0 ? kReportPartial : kReportOk;
}

}  // namespace
}  // namespace vostrel_report

int main(int argc, char** argv) {
  using namespace vostrel_report;
  // A reader of standard output that goes away is a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  ReportOptions options;
  const ParsedReportCommandLine parsed =
      ParseReportCommandLine(std::vector<std::string>(argv, argv + argc), options);
  std::cout << parsed.out << std::flush;
  std::cerr << parsed.err << std::flush;
  // Covers both --help or --version and a refused command line; the parser has already chosen the
  // status for each.
  if (!parsed.run) return parsed.exit_code;
  try {
    return Run(options);
  } catch (const std::bad_alloc&) {
    Say("error", "out of memory");
  } catch (const std::exception& e) {
    Say("error", e.what());
  }
  return kReportInternal;
}
