/*
 * Maps a GStreamer pixel format to the library's and points the view at the mapped frame's own
 * memory, so the view is usable only until the frame is unmapped. On an unsupported format `view`
 * is left untouched.
 */
#include "frame_view.h"

namespace vostrel_gst {

bool ViewOf(const GstVideoFrame& frame, vostrel::FrameView& view) {
  using vostrel::PixelFormat;
  switch (GST_VIDEO_FRAME_FORMAT(&frame)) {
    case GST_VIDEO_FORMAT_BGR: view.format = PixelFormat::BGR; break;
    case GST_VIDEO_FORMAT_RGB: view.format = PixelFormat::RGB; break;
    // The fourth byte is ignored by the analysis and written as 255 by the
    // drawing: padding or opaque alpha.
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA: view.format = PixelFormat::BGRA; break;
    case GST_VIDEO_FORMAT_RGBx:
    case GST_VIDEO_FORMAT_RGBA: view.format = PixelFormat::RGBA; break;
    case GST_VIDEO_FORMAT_GRAY8: view.format = PixelFormat::GRAY; break;
    case GST_VIDEO_FORMAT_NV12: view.format = PixelFormat::NV12; break;
    case GST_VIDEO_FORMAT_NV21: view.format = PixelFormat::NV21; break;
    default: return false;
  }
  view.data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  view.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  view.width = GST_VIDEO_FRAME_WIDTH(&frame);
  view.height = GST_VIDEO_FRAME_HEIGHT(&frame);
  if (view.format == PixelFormat::NV12 || view.format == PixelFormat::NV21) {
    // Clearing the lowest bit rounds down to even: 641x479 becomes 640x478. The strides stay as
    // they are, so rows are still found correctly.
    view.width &= ~1;
    view.height &= ~1;
    // Plane 1 holds both chroma components interleaved, so one pointer and one stride cover them.
    view.chroma = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1));
    view.chroma_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1);
  }
  return true;
}

}  // namespace vostrel_gst
