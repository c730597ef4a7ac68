// Drawing of one frame's findings for the annotated output.
#ifndef VOSTREL_POSE_ANNOTATE_H
#define VOSTREL_POSE_ANNOTATE_H

#include <opencv2/core.hpp>
#include <vostrel/vostrel.h>

namespace vostrel_pose {

// Draws boxes with scores, track ids (when `tracking`), the skeletons of the
// 17 COCO keypoints (absent keypoints, score 0, are left out) and, when
// `posture` is set, the posture label and the face orientation.
// requires: `image` is 8-bit BGR in the coordinates of `result`.
void DrawAnnotations(cv::Mat& image, const PoseFrameResult& result, bool tracking, bool posture);

}  // namespace vostrel_pose

#endif  // VOSTREL_POSE_ANNOTATE_H
