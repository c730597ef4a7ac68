// A mapped GStreamer video frame as the library's frame view.
#ifndef VOSTREL_GST_FRAME_VIEW_H
#define VOSTREL_GST_FRAME_VIEW_H

#include <gst/video/video.h>
#include <vostrel/frame.h>

namespace vostrel_gst {

// The frame's planes with their strides, no copy. NV12 / NV21 of odd sizes
// lose their last column or row: 4:2:0 chroma has no sample for a half
// pixel, and the library takes even sizes only.
// ensures: false for a format outside the elements' caps.
bool ViewOf(const GstVideoFrame& frame, vostrel::FrameView& view);

}  // namespace vostrel_gst

#endif  // VOSTREL_GST_FRAME_VIEW_H
