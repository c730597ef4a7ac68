// Placeholder until posture classification lands.
#include "posture/posture.h"

bool detectPosture(const cv::Mat&, PoseFrameResult& result, const VostrelHyperParameters&) {
  result.posture_code = 4;
  return false;
}
