// vostreloverlay: draws the results vostrelpose attached to each buffer
// with the library's drawing call (vostrel/draw.h), in place.
#ifndef VOSTREL_GST_OVERLAY_ELEMENT_H
#define VOSTREL_GST_OVERLAY_ELEMENT_H

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define VOSTREL_TYPE_OVERLAY (vostrel_overlay_get_type())
G_DECLARE_FINAL_TYPE(VostrelOverlay, vostrel_overlay, VOSTREL, OVERLAY, GstVideoFilter)

G_END_DECLS

#endif  // VOSTREL_GST_OVERLAY_ELEMENT_H
