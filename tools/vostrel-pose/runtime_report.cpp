/*
 * Formats a vostrel::RuntimeReport as text in three forms. The functions read the report alone and
 * keep no state, and all three take an empty fallback_reason to mean that no fallback happened.
 */
#include "runtime_report.h"

#include <algorithm>

namespace vostrel_pose {

namespace {

// The loader's reason comes from outside (a dlerror text); one line it stays.
std::string OneLine(std::string text) {
  // Characters are replaced one for one, so a carriage return with a newline leaves two spaces.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

}  // namespace

std::string RuntimeSummaryLine(const vostrel::RuntimeReport& report) {
  std::string line = "summary: runtime backend=" + report.backend + " version=" + report.backend_version +
                     " threads=" + std::to_string(report.num_threads) + " requested=" + report.requested_backend;
  if (!report.fallback_reason.empty()) line += " fallback=\"" + OneLine(report.fallback_reason) + "\"";
  return line;
}

std::string FallbackWarning(const vostrel::RuntimeReport& report) {
  if (report.fallback_reason.empty()) return {};
  // Only ONNX Runtime is ever refused in favour of another backend.
  return "the runtime fell back from onnxruntime to " + report.backend + ": " + OneLine(report.fallback_reason);
}

std::vector<std::string> RuntimeReportLines(const vostrel::RuntimeReport& report) {
  std::vector<std::string> lines;
  lines.push_back("runtime: backend " + report.backend + " " + report.backend_version + ", " +
                  std::to_string(report.num_threads) + (report.num_threads == 1 ? " thread" : " threads") +
                  " (requested " + report.requested_backend + ")");
  if (!report.fallback_reason.empty()) lines.push_back("runtime: fallback: " + OneLine(report.fallback_reason));
  for (const vostrel::RuntimeSetting& s : report.settings) {
    // The bracket opened here is closed only after the optional note. A setting a=1 from "env"
    // reads "runtime: setting a=1 (env)", or "runtime: setting a=1 (env, unused by B)" when it
    // does not apply to backend B.
    std::string line = "runtime: setting " + s.key + "=" + s.value + " (" + s.source;
    if (!s.applies) line += ", unused by " + report.backend;
    lines.push_back(line + ")");
  }
  return lines;
}

}  // namespace vostrel_pose
