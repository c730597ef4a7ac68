// The model-inference runtime under the detector, as vostrel-pose shows it:
// in the run's summary, in a warning after a fallback, and in detail for a
// model's inspection.
#ifndef VOSTREL_POSE_RUNTIME_REPORT_H
#define VOSTREL_POSE_RUNTIME_REPORT_H

#include <string>
#include <vector>

#include <vostrel/runtime.h>

namespace vostrel_pose {

// "summary: runtime backend=B version=V threads=N requested=R", followed by
// ` fallback="REASON"` when the requested backend was refused.
std::string RuntimeSummaryLine(const vostrel::RuntimeReport& report);

// "the runtime fell back from onnxruntime to B: REASON"; empty when no
// fallback happened.
std::string FallbackWarning(const vostrel::RuntimeReport& report);

// The whole report, one line each (no newlines), for people to read:
//   runtime: backend B V, N threads (requested R)
//   runtime: fallback: REASON                      (after a fallback)
//   runtime: setting KEY=VALUE (SOURCE)            (one per setting, in the runtime's order;
//                                                   ", unused by B" when the backend ignores it)
std::vector<std::string> RuntimeReportLines(const vostrel::RuntimeReport& report);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_RUNTIME_REPORT_H
