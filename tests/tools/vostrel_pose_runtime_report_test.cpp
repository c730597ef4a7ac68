// How vostrel-pose shows the runtime report, driven in process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_report.h"

namespace {

using vostrel_pose::FallbackWarning;
using vostrel_pose::RuntimeReportLines;
using vostrel_pose::RuntimeSummaryLine;

// Builds a report as the runtime would fill it. The version follows the backend, so "opencv" gives
// 4.6.0 and other names give 1.31.1. An empty fallback stands for a run that got the backend it
// chose.
vostrel::RuntimeReport Report(const std::string& backend, const std::string& fallback) {
  vostrel::RuntimeReport r;
  r.backend = backend;
  r.backend_version = backend == "opencv" ? "4.6.0" : "1.31.1";
  r.num_threads = 4;
  r.requested_backend = "auto";
  r.fallback_reason = fallback;
  // Each entry holds a name, a value, where the value came from and whether the backend uses it.
  // The last flag is false for shared_pool alone, which is what adds "unused by" and the backend's
  // name to its line.
  r.settings = {{"backend", "auto", "default", true},
                {"num_threads", "4", "option", true},
                {"shared_pool", "0", "environment", false}};
  return r;
}

TEST(VostrelPose_RuntimeReport, LinesWithAndWithoutAFallback) {
  const vostrel::RuntimeReport chosen = Report("onnxruntime", "");
  EXPECT_EQ(RuntimeSummaryLine(chosen), "summary: runtime backend=onnxruntime version=1.31.1 threads=4 requested=auto");
  EXPECT_EQ(FallbackWarning(chosen), "");
  EXPECT_EQ(RuntimeReportLines(chosen),
            (std::vector<std::string>{"runtime: backend onnxruntime 1.31.1, 4 threads (requested auto)",
                                      "runtime: setting backend=auto (default)",
                                      "runtime: setting num_threads=4 (option)",
                                      "runtime: setting shared_pool=0 (environment, unused by onnxruntime)"}));

  // A loader's reason may span lines; every output stays one line each.
  const vostrel::RuntimeReport fell = Report("opencv", "library not found: /x/libonnxruntime.so.1\nno such file");
  // The newline in the loader's text comes out as one space, in the summary, the warning and the
  // report lines alike.
  const std::string reason = "library not found: /x/libonnxruntime.so.1 no such file";
  EXPECT_EQ(RuntimeSummaryLine(fell),
            "summary: runtime backend=opencv version=4.6.0 threads=4 requested=auto fallback=\"" + reason + "\"");
  EXPECT_EQ(FallbackWarning(fell), "the runtime fell back from onnxruntime to opencv: " + reason);
  const std::vector<std::string> lines = RuntimeReportLines(fell);
  // Stops the test here on a wrong count, since lines up to index 4 are read next. Five is one
  // backend line, one fallback line and three settings.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "runtime: backend opencv 4.6.0, 4 threads (requested auto)");
  EXPECT_EQ(lines[1], "runtime: fallback: " + reason);
  EXPECT_EQ(lines[4], "runtime: setting shared_pool=0 (environment, unused by opencv)");

  // A copy of the first report with one thread, to check the singular "1 thread".
  vostrel::RuntimeReport single = chosen;
  single.num_threads = 1;
  EXPECT_EQ(RuntimeReportLines(single)[0], "runtime: backend onnxruntime 1.31.1, 1 thread (requested auto)");
}

}  // namespace
