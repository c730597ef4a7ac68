#include "model_info_report.h"

#include <exception>
#include <string>
#include <vector>

#include <unistd.h>

#include <vostrel/model_info.h>
#include <vostrel/vostrel.h>

#include "exit_codes.h"
#include "model_locator.h"
#include "runtime_report.h"
#include "write_fully.h"

namespace vostrel_pose {

namespace {

void Discard(vostrel::LogLevel, const char*, void*) {}

// The runtime a run would get for this model: a detector loads it (its lines
// discarded, the description is the output) and reports what it runs on.
std::vector<std::string> RuntimeLines(const std::string& model) {
  Vostrel detector;
  detector.set_log_callback(&Discard, nullptr);
  vostrel::RuntimeReport report;
  bool loaded = false;
  try {
    detector.init(model.c_str());
    loaded = detector.get_runtime_report(report) == 0;
  } catch (const std::exception&) {
    // VOSTREL_MEAN / VOSTREL_STD that cannot be read: no report.
  }
  if (!loaded) return {"runtime: none, the runtime did not load the model"};
  return RuntimeReportLines(report);
}

}  // namespace

int InspectModel(const std::string& model_path, Console& console) {
  std::string error;
  const std::string model = ResolveModelPath(model_path, error);
  if (model.empty()) {
    console.Message("error: " + error);
    return kExitModel;
  }
  vostrel::ModelInspection inspection;
  vostrel::RuntimeModel runs;
  const bool usable = vostrel::inspect_model(model.c_str(), inspection, runs) == 0;
  std::string text = vostrel::describe_model_inspection(inspection, runs);
  // The runtime's lines go before the verdict, which stays the last line.
  std::string runtime;
  for (const std::string& line : RuntimeLines(model)) runtime += line + "\n";
  const size_t verdict = text.size() < 2 ? 0 : text.rfind('\n', text.size() - 2) + 1;
  text.insert(verdict, runtime);
  if (WriteFully(STDOUT_FILENO, text) != 0) {
    console.Message("error: cannot write the model description");
    return kExitOutput;
  }
  return usable ? kExitOk : kExitModel;
}

}  // namespace vostrel_pose
