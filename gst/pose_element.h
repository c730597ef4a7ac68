// vostrelpose: analyses each video buffer with the library and attaches the
// results as metas (results_meta.h); the pixels pass through untouched.
#ifndef VOSTREL_GST_POSE_ELEMENT_H
#define VOSTREL_GST_POSE_ELEMENT_H

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define VOSTREL_TYPE_POSE (vostrel_pose_get_type())
G_DECLARE_FINAL_TYPE(VostrelPose, vostrel_pose, VOSTREL, POSE, GstVideoFilter)

G_END_DECLS

// The formats of video/x-raw that both elements take (the library's frame
// view formats), as a caps list; a literal for GST_VIDEO_CAPS_MAKE.
#define VOSTREL_GST_FORMATS "{ BGR, BGRx, BGRA, RGB, RGBx, RGBA, GRAY8, NV12, NV21 }"

#endif  // VOSTREL_GST_POSE_ELEMENT_H
