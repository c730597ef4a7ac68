// A host program built against the installed package only.
#include <vostrel/draw.h>
#include <vostrel/error.h>
#include <vostrel/frame.h>
#include <vostrel/log.h>
#include <vostrel/model_info.h>
#include <vostrel/posture_timeline.h>
#include <vostrel/runtime.h>
#include <vostrel/vostrel.h>

#include <cstdio>
#include <string>
#include <utility>

namespace {

// The void pointer is the address given to set_log_callback, here the counter in main, so that int
// has to live as long as the callback is registered.
void CountErrors(vostrel::LogLevel level, const char*, void* errors) {
  if (level == vostrel::LogLevel::Error) ++*static_cast<int*>(errors);
}

}  // namespace

// A nonzero exit code points to the check that failed. The optional argument is a path that init
// must refuse as a model; without it the load checks are skipped.
int main(int argc, char** argv) {
  Vostrel detector;
  if (detector.get_status(0) != -1) return 10;
  vostrel::RuntimeReport report;
  if (detector.get_runtime_report(report) != -1) return 18;
  vostrel::RuntimeModel runs;
  if (detector.get_runtime_model(runs) != -1) return 23;
  vostrel::ModelInspection inspection;
  if (vostrel::inspect_model("", inspection, runs) != -1 || inspection.problem.empty()) return 24;
  if (vostrel::describe_model_inspection(inspection, runs) != vostrel::describe_model_inspection(inspection)) return 25;
  int errors = 0;
  detector.set_log_callback(CountErrors, &errors);
  if (detector.set_runtime_option("num_threads", "1") != 0) return 19;
  if (argc > 1 && detector.init(argv[1]) != -1) return 11;
  if (argc > 1 && errors != 1) return 13;  // the init failure reached the callback
  if (argc > 1 && (detector.last_error().kind != vostrel::ErrorKind::ModelLoad || detector.last_error().reason.empty()))
    return 20;
  // Locals are destroyed in reverse order, so the counter dies before the detector; unregistering
  // here keeps later messages from writing through a dead pointer.
  detector.set_log_callback(nullptr, nullptr);
  PoseFrameResult result;
  result.frame_id = "host";
  const uint8_t pixel[3] = {0, 0, 0};
  if (detector.inference(pixel, 1, 1, 3, result, false) != -2) return 12;
  vostrel::FrameView frame;
  frame.data = pixel;
  frame.height = 1;
  frame.width = 1;
  // Both inference overloads must answer -2 while no model is loaded, and the NotReady check below
  // reads the error left by this second call.
  if (detector.inference(frame, result, false) != -2) return 17;
  if (detector.last_error().kind != vostrel::ErrorKind::NotReady) return 21;
  Vostrel moved(std::move(detector));
  // The error state travels with the move, while the moved-from object must still answer calls
  // with a failure code.
  if (moved.last_error().kind != vostrel::ErrorKind::NotReady || detector.get_status(0) != vostrel::kFailed) return 22;
  vostrel::PostureTimeline timeline;
  if (timeline.update(PoseFrameResult{}, -3, 0.0).status != vostrel::kTimelineOk) return 14;
  if (timeline.stable_posture() != vostrel::kPostureUnknown) return 15;
  if (std::string(vostrel::posture_name(vostrel::kPostureAway)) != "away") return 16;
  uint8_t canvas[8 * 8 * 3] = {};
  vostrel::FrameView drawable;
  drawable.data = canvas;
  drawable.height = 8;
  drawable.width = 8;
  PoseFrameResult drawn;
  drawn.det.push_back({1, 1, 6, 6, 0.5f});
  // Byte (3 * 8 + 1) * 3 + 1 = 76 is the green one of the pixel at row 3, column 1, on the left
  // edge of the box; the canvas starts all zero.
  if (vostrel::draw_result(drawable, drawn) != vostrel::kDrawOk || canvas[(3 * 8 + 1) * 3 + 1] == 0) return 20;
  std::printf("host ok\n");
  // The moved-from detector is shut down here, and its return value becomes the exit code, so it
  // has to be 0 for success.
  return detector.uninit_model();
}
