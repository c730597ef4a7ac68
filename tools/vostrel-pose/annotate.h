// Drawing of one frame's findings for the annotated output.
#ifndef VOSTREL_POSE_ANNOTATE_H
#define VOSTREL_POSE_ANNOTATE_H

#include <cstdint>
#include <optional>

#include <opencv2/core.hpp>
#include <vostrel/vostrel.h>

namespace vostrel_pose {

// The posture part of the banner: the frame's own verdict and the timeline's
// stable posture, on the input's timeline.
struct PostureBanner {
  int return_code = 0;             // of the frame's `inference` call
  std::optional<int32_t> stable;   // none while no posture is confirmed
  double stable_since_s = 0.0;     // first appearance of the stable posture
  double frame_s = 0.0;            // this frame's time
};

// Draws boxes with scores, track ids (when `tracking`), the skeletons of the
// 17 COCO keypoints (absent keypoints, score 0, are left out) and, with
// `posture`, a banner in the top-left corner: the stable posture and since
// when in bold on a colour of its own, and below it, smaller and plain, the
// frame's verdict with the face orientation. A person stored but too poorly
// seen to be judged (posture code 4) gets a dashed grey box marked "not judged".
// requires: `image` is 8-bit BGR in the coordinates of `result`.
void DrawAnnotations(cv::Mat& image, const PoseFrameResult& result, bool tracking, const PostureBanner* posture);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_ANNOTATE_H
