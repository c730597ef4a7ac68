// Soak run: many frames with tracking and posture on, people moving, leaving
// and coming back; prints resident memory after warm-up and at the end.
// Usage: detector_soak [frames] [model]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/capture_output.h"
#include "vostrel/vostrel.h"

namespace {

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string model =
      argc > 2 ? argv[2] : std::string(VOSTREL_BUILD_MODEL_DIR) + "/detector/moving.onnx";
  const int warmup = frames / 10;
  Vostrel detector;
  std::vector<uint8_t> frame(512 * 512 * 3);
  PoseFrameResult result;
  long after_warmup = 0;
  int failures = 0;
  {
    // The library's per-frame lines would dominate the run; keep them out.
    CaptureOutput quiet;
    if (detector.init(model.c_str()) != 0) return 2;
    VostrelParams params;
    params.enable_tracking = true;
    detector.set_param(params);
    for (int i = 0; i < frames; ++i) {
      const uint8_t green = static_cast<uint8_t>((i * 13) % 256);
      const uint8_t blue = (i % 97) > 90 ? 255 : 0;  // everyone leaves now and then
      for (size_t p = 0; p < frame.size(); p += 3) {
        frame[p] = blue;
        frame[p + 1] = green;
        frame[p + 2] = static_cast<uint8_t>(i % 256);
      }
      const int rc = detector.inference(frame.data(), 512, 512, 3, result, true);
      if (rc != 0 && rc != -2) ++failures;
      if (i + 1 == warmup) after_warmup = ResidentKiB();
    }
  }
  const long end = ResidentKiB();
  {
    CaptureOutput quiet;
    detector.uninit_model();
  }
  std::printf("frames=%d rss_after_warmup_kib=%ld rss_end_kib=%ld growth_kib=%ld unexpected_codes=%d\n", frames,
              after_warmup, end, end - after_warmup, failures);
  return failures == 0 ? 0 : 1;
}
