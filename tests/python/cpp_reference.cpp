// Runs the C++ API on one picture and prints what it found, so that the
// Python tests can compare the binding with a plain C++ host on the same
// frames. Only the public header is used.
//
// Usage: cpp_reference MODEL IMAGE [--posture] [--track] [--repeat N]
//                      [--crop X Y W H]
// Output, one record per line after an @ marker (the library prints lines of
// its own on standard output too), floats with enough digits to read back the
// exact single-precision value:
//   @frame <code>
//   @person <x1> <y1> <x2> <y2> <score> <track id or -1 or none>
//   @kpt <x> <y> <score>            (per keypoint of the person above)
//   @posture <code> <side_face 0|1>
//   @measurement <key> <value>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <vostrel/vostrel.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL IMAGE [--posture] [--track] [--repeat N] [--crop X Y W H]\n", argv[0]);
    return 2;
  }
  bool posture = false;
  VostrelParams params;
  int repeat = 1;
  cv::Rect crop;
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--posture")) {
      posture = true;
    } else if (!std::strcmp(argv[i], "--track")) {
      params.enable_tracking = true;
    } else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--crop") && i + 4 < argc) {
      crop = cv::Rect(std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), std::atoi(argv[i + 3]), std::atoi(argv[i + 4]));
      i += 4;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  cv::Mat frame = cv::imread(argv[2], cv::IMREAD_COLOR);
  if (frame.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  if (crop.area() > 0) frame = frame(crop).clone();

  Vostrel detector;
  if (detector.init(argv[1]) != 0) return 1;
  detector.set_param(params);
  for (int n = 0; n < repeat; ++n) {
    PoseFrameResult r;
    const int rc = detector.inference(frame.data, frame.rows, frame.cols, 3, r, posture);
    std::printf("@frame %d\n", rc);
    for (size_t i = 0; i < r.det.size(); ++i) {
      const DetInf& d = r.det[i];
      std::printf("@person %d %d %d %d %.9g %s\n", d.x1, d.y1, d.x2, d.y2, d.score,
                  r.track_ids.empty() ? "none" : std::to_string(r.track_ids[i]).c_str());
      for (const KptInf& k : r.kpt[i]) std::printf("@kpt %.9g %.9g %.9g\n", k.x, k.y, k.score);
    }
    std::printf("@posture %d %d\n", r.posture_code, r.side_face ? 1 : 0);
    for (const auto& kv : r.measurements) std::printf("@measurement %s %.9g\n", kv.first.c_str(), kv.second);
    std::fflush(stdout);
  }
  return 0;
}
