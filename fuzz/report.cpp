// Fuzz target: vostrel-report on one input file, in process. The input is
// the file's bytes: lines of JSON ('\n'-separated, the last one perhaps cut
// short), read into sessions and rendered as the page.
//
// Checked: every non-blank line is either read or reported once, never
// both; the page is one whole document with its policy, no script and one
// section per session; every number it draws is finite; the same input
// always gives the same page.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "html_report.h"
#include "line_intake.h"
#include "line_reader.h"
#include "session.h"

namespace {

struct Outcome {
  std::string page;
  int64_t lines = 0, records = 0, problems = 0;
  std::vector<vostrel_report::Section> sections;
};

Outcome Report(std::string_view bytes) {
  Outcome out;
  vostrel_report::SessionBuilder builder(true, true);
  vostrel_report::LineIntake intake(builder);
  intake.BeginFile("fuzz.jsonl");
  // Through the tool's own reader, from a file, as the tool reads its inputs.
  const int fd = ::memfd_create("fuzz.jsonl", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "no memory file");
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(wrote > 0, "the memory file took no bytes");
    done += static_cast<size_t>(wrote);
  }
  ::lseek(fd, 0, SEEK_SET);
  std::string error;
  const bool read = vostrel_report::ReadLines(
      fd,
      [&](int64_t number, std::string_view line, bool cut) {
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) ++out.lines;
        intake.Line(number, line, cut);
      },
      error);
  ::close(fd);
  FUZZ_CHECK(read, "reading failed: " + error);
  intake.EndFile();
  out.records = intake.records();
  out.problems = intake.problems();
  out.sections = builder.Finish();
  vostrel_report::PageInfo page;
  page.files = {"fuzz.jsonl"};
  page.problems = intake.first_problems();
  page.problem_count = intake.problems();
  out.page = vostrel_report::RenderReport(page, out.sections, {});
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

FUZZ_UNGUIDED void CheckPage(const Outcome& o) {
  FUZZ_CHECK(o.records + o.problems == o.lines,
             std::to_string(o.records) + " read + " + std::to_string(o.problems) + " refused of " +
                 std::to_string(o.lines) + " lines");
  const std::string& p = o.page;
  FUZZ_CHECK(p.rfind("<!DOCTYPE html>\n", 0) == 0 && p.size() > 16 && p.compare(p.size() - 8, 8, "</html>\n") == 0,
             "not one whole document");
  FUZZ_CHECK(Count(p, "Content-Security-Policy") == 1, "the policy is not there once");
  FUZZ_CHECK(Count(p, "<script") == 0 && Count(p, "<SCRIPT") == 0, "a script in the page");
  FUZZ_CHECK(Count(p, "<section") == o.sections.size(), "sections drawn: " + std::to_string(Count(p, "<section")));
  FUZZ_CHECK(Count(p, "</section>") == o.sections.size(), "sections closed");
  // No drawn number went infinite or undefined on the way.
  FUZZ_CHECK(Count(p, "=\"nan") + Count(p, "=\"-nan") + Count(p, "=\"inf") + Count(p, "=\"-inf") == 0,
             "a coordinate or time that is not finite");
  for (const vostrel_report::Section& s : o.sections) {
    const vostrel_report::SectionTotals t = vostrel_report::Totals(s);
    FUZZ_CHECK(std::isfinite(t.span_ms) && t.span_ms >= 0.0, "span " + std::to_string(t.span_ms));
    FUZZ_CHECK(std::isfinite(t.unknown_ms) && t.unknown_ms >= 0.0 && t.unknown_ms <= t.span_ms,
               "unknown " + std::to_string(t.unknown_ms) + " of " + std::to_string(t.span_ms));
    for (const vostrel_report::Episode& e : s.episodes) {
      FUZZ_CHECK(e.end_ms >= e.start_ms && e.start_ms >= s.start_ms && e.end_ms <= s.end_ms,
                 "an episode outside its session or ending before it starts");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Outcome first = Report(bytes);
  CheckPage(first);
  FUZZ_CHECK(Report(bytes).page == first.page, "a second report of the same lines differs");
  return 0;
}
