// A host program built against the installed package only.
#include <vostrel/vostrel.h>

#include <cstdio>

int main(int argc, char** argv) {
  Vostrel detector;
  if (detector.get_status(0) != -1) return 10;
  if (argc > 1 && detector.init(argv[1]) != -1) return 11;
  PoseFrameResult result;
  result.frame_id = "host";
  const uint8_t pixel[3] = {0, 0, 0};
  if (detector.inference(pixel, 1, 1, 3, result, false) != -2) return 12;
  std::printf("host ok\n");
  return detector.uninit_model();
}
